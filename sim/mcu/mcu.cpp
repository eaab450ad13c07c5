#include "mcu/mcu.h"

#include <algorithm>
#include <cstring>

#include "mcu/adc.h"
#include "mcu/rtc.h"
#include "mcu/tim.h"

namespace vb {

namespace {
const MemRegion& region(MemRegion::Type type, const char* name) {
    const MemRegion* r = find_region(chip_memory_map(), type, name);
    if (!r) throw Error(std::string("the chip's table has no ") + name);
    return *r;
}

const char* const kEnableRegs[] = {"", "AHBENR", "APB1ENR", "APB2ENR"};
}  // namespace

Mcu::Mcu(Clock& clock, Log& log, McuConfig cfg)
    : clock_(clock),
      log_(log),
      flash_region_(&region(MemRegion::Flash, "flash")),
      ram_region_(&region(MemRegion::Ram, "SRAM")),
      sysmem_region_(&region(MemRegion::Rom, "system memory")),
      flash_(flash_region_->size, 0xFF),
      ram_(ram_region_->size, 0),
      sysmem_(sysmem_region_->size, 0),
      flash_if_(clock, log),
      rcc_(clock, log, flash_if_, Rcc::Config{cfg.crystal}),
      systick_(clock, log),
      nvic_(clock, log),
      scb_(clock, log, nvic_),
      exti_(clock, log, nvic_),
      afio_(clock, log),
      demcr_(clock, log, nvic_, DebugRegs::Demcr),
      dwt_(clock, log, nvic_, DebugRegs::Dwt, &demcr_),
      stir_(clock, log, nvic_, DebugRegs::Stir, &demcr_),
      fsmc_(clock, log),
      strict_(cfg.strict),
      stop_on_reset_(cfg.stop_on_reset) {
    for (int i = 0; i < 7; ++i) gpio_[i] = std::make_unique<GpioPort>(static_cast<char>('A' + i), clock, log);
    systick_.attach(sched_, [this] { nvic_.set_pending(Nvic::kSysTick, true); });
    scb_.on_reset_request = [this] { request_reset(ResetCause::Software); };
    rcc_.attach(sched_);
    bind_models(clock, log);
    // The RTC alarm is EXTI line 17.
    if (Rtc* rtc = model<Rtc>("RTC")) rtc->on_alarm([this](bool level) { exti_.edge(17, level); });
    link_timer_pins(*this);
    link_dma(*this);
    link_adc(*this);
    // GPIO edges reach EXTI through AFIO's EXTICR.
    for (int i = 0; i < 7; ++i)
        gpio_[i]->on_edge([this, i](int pin, bool level) {
            if (afio_.port_of(pin) == i) exti_.edge(pin, level);
        });
    exti_.on_config_change([this] { route_edges(); });
    // Events for WFE: an EMR line's edge; under SCR.SEVONPEND, an interrupt becoming pending.
    exti_.on_event([this] { core_->signal_event(); });
    nvic_.on_pended([this] {
        if (scb_.scr() & 0x10) core_->signal_event();
    });
    afio_.on_config_change([this] { route_edges(); });
    rcc_.on_gates_changed([this] { gates_changed(); });
    rcc_.on_peripheral_reset([this](uint32_t apb2, uint32_t apb1) { peripheral_reset(apb2, apb1); });
    const uint32_t sysmem = sysmem_region_->base;
    sysmem_[0] = 0xFE;  // b .: where called functions return to
    sysmem_[1] = 0xE7;
    // The device electronic signature: flash size in KB, and the 96-bit unique ID
    // (lot and wafer coordinates on silicon; a fixed one here).
    sysmem_[kFlashSizeReg - sysmem] = static_cast<uint8_t>(flash_.size() / 1024);
    sysmem_[kFlashSizeReg - sysmem + 1] = static_cast<uint8_t>(flash_.size() / 1024 >> 8);
    static constexpr uint8_t kUid[12] = {0x36, 0xFF, 0xD6, 0x05, 0x42, 0x4E, 0x33, 0x38, 0x31, 0x56, 0x12, 0x43};
    std::memcpy(&sysmem_[kUniqueIdReg - sysmem], kUid, sizeof kUid);

    std::memcpy(&sysmem_[FlashIf::kOptionBase - sysmem], FlashIf::kFactoryOptions, FlashIf::kOptionSize);

    cfg.core.memory = chip_memory_map();
    core_ = std::make_unique<Core>(clock, log, *this, cfg.core);
    // Code the FPEC rewrote, at its address and through the alias at 0.
    flash_if_.attach(sched_, nvic_, flash_.data(), static_cast<uint32_t>(flash_.size()),
                     &sysmem_[FlashIf::kOptionBase - sysmem], [this](uint32_t addr, uint32_t len) {
                         core_->code_changed(addr, len);
                         core_->code_changed(addr - flash_region_->base, len);
                     });
    Engine& e = core_->engine();
    for (const MemRegion& m : chip_memory_map()) {
        if (m.type == MemRegion::Io) continue;
        // Booting from flash aliases it at address 0.
        uint8_t* at = m.type == MemRegion::Ram ? ram_.data() : m.base == sysmem ? sysmem_.data() : flash_.data();
        e.map_memory(m.base, m.size, at, m.type == MemRegion::Ram);
    }
    // Stores into flash and the option bytes reach the FPEC.
    e.store_through_bus(flash_region_->base, flash_region_->size);
    e.store_through_bus(FlashIf::kOptionBase, FlashIf::kOptionSize);
    build_regions();
    // The engine sees runs of adjacent regions as one: fewer mappings, a faster
    // lookup. Reserved runs below the peripherals stay unmapped: the engine
    // reports those accesses as faults at the exact instruction all the same.
    for (size_t i = 0; i < regions_.size();) {
        if (regions_[i].base < 0x40000000 && regions_[i].kind == kHole) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < regions_.size() && regions_[j].base == regions_[j - 1].base + regions_[j - 1].size) ++j;
        e.map_io(regions_[i].base, regions_[j - 1].base + regions_[j - 1].size - regions_[i].base);
        i = j;
    }
}

// Each row's model: made by the row, or one of the microcontroller's own.
void Mcu::bind_models(Clock& clock, Log& log) {
    const struct {
        const char* name;
        Peripheral* model;
    } own[] = {
        {"GPIOA", gpio_[0].get()}, {"GPIOB", gpio_[1].get()}, {"GPIOC", gpio_[2].get()}, {"GPIOD", gpio_[3].get()},
        {"GPIOE", gpio_[4].get()}, {"GPIOF", gpio_[5].get()}, {"GPIOG", gpio_[6].get()}, {"RCC", &rcc_},
        {"FLASH", &flash_if_},     {"FSMC", &fsmc_},          {"DWT", &dwt_},            {"SysTick", &systick_},
        {"NVIC", &nvic_},          {"SCB", &scb_},            {"DEMCR", &demcr_},        {"STIR", &stir_},
        {"EXTI", &exti_},          {"AFIO", &afio_},
    };
    for (const ChipRow& row : chip_rows()) {
        Peripheral* m = nullptr;
        if (row.make) {
            owned_.push_back(row.make(ModelContext{clock, log, sched_, nvic_, rcc_, row,
                                                   [this](ResetCause c) { request_reset(c); }}));
            m = owned_.back().get();
        }
        for (const auto& o : own)
            if (std::strcmp(o.name, row.name) == 0) m = o.model;
        if (m) bound_.push_back({&row, m});
    }
}

// Every address the core can reach outside memory is I/O: a model, a block
// the board does not model (it answers and says so), or reserved space, which
// answers with a bus error at the exact instruction. Space between the rows
// inside the peripheral buses answers as an unmodelled block does.
void Mcu::build_regions() {
    auto in_window = [](uint32_t a) {
        for (const MemRegion& m : chip_memory_map())
            if (m.type == MemRegion::Io && m.contains(a, 1)) return true;
        return false;
    };
    uint64_t end = 0;
    for (const ChipRow& row : chip_rows()) {
        if (row.base > end) {
            // One region per gap: the windows' edges fall on rows.
            const uint32_t gap = static_cast<uint32_t>(end);
            regions_.push_back({gap, row.base - gap, in_window(gap) && in_window(row.base - 1) ? kUnimp : kHole});
        }
        end = uint64_t{row.base} + row.size;
        if (row.kind == ChipRow::Memory) continue;
        Region r{row.base, row.size, row.kind == ChipRow::BitBand ? kBitBand : row.kind == ChipRow::Bank ? kBank4 : kUnimp};
        r.row = &row;
        for (const Bound& b : bound_)
            if (b.row == &row) {
                r.kind = kModel;
                r.model = b.model;
                r.span = row.span ? row.span : row.size;
            }
        // Writes there may pend an exception or change a clock: the core looks again.
        r.reschedule = r.model == &systick_ || r.model == &nvic_ || r.model == &scb_ || r.model == &stir_ || r.model == &rcc_;
        if (row.bus != Bus::None && row.enable_bit >= 0) {
            r.gate = &rcc_.enable_register(static_cast<int>(row.bus) - 1);
            r.gate_mask = 1u << row.enable_bit;
        }
        regions_.push_back(r);
    }
}

// Each port watches the pins whose EXTI line is routed to it and has a trigger.
void Mcu::route_edges() {
    std::array<uint32_t, 7> pins{};
    const uint32_t lines = exti_.watched();
    for (int line = 0; line < 16; ++line)
        if (lines >> line & 1 && afio_.port_of(line) < 7) pins[afio_.port_of(line)] |= 1u << line;
    for (int i = 0; i < 7; ++i)
        if (gpio_[i]->watched_edges() != pins[i]) gpio_[i]->watch_edges(pins[i]);
}

void Mcu::gates_changed() {
    for (const Region& r : regions_)
        if (r.model && r.gate) r.model->set_clock_enabled(*r.gate & r.gate_mask);
}

void Mcu::peripheral_reset(uint32_t apb2, uint32_t apb1) {
    for (const Region& r : regions_) {
        if (!r.model || r.row->reset_bit < 0) continue;
        const uint32_t bits = r.row->bus == Bus::Apb2 ? apb2 : r.row->bus == Bus::Apb1 ? apb1 : 0;
        if (bits >> r.row->reset_bit & 1) r.model->reset();
    }
}

// A block whose clock is gated keeps its registers from the firmware: writes
// are lost and reads give 0.
bool Mcu::gated(const Region& r, uint32_t addr, bool write) {
    if (!r.gate || (*r.gate & r.gate_mask)) return false;
    log_.guest_error_with(clock_.ps(), [&] {
        return std::string(r.row->name) + ": " + (write ? "write to " : "read of ") + hex(addr) +
               " with its clock off (RCC " + kEnableRegs[static_cast<int>(r.row->bus)] + " bit " +
               std::to_string(r.row->enable_bit) + ")" + (write ? ", ignored" : ", reads 0");
    });
    return true;
}

Mcu::~Mcu() = default;

void Mcu::power_on(uint32_t ram_paint) {
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    std::memcpy(memory(FlashIf::kOptionBase, FlashIf::kOptionSize), FlashIf::kFactoryOptions, FlashIf::kOptionSize);
    for (size_t a = 0; a + 4 <= ram_.size(); a += 4) std::memcpy(&ram_[a], &ram_paint, 4);
    sched_.reset();
    rcc_.reset();
    reset_peripherals();
    rcc_.reset();  // re-applies the clock gates to the ports
    demcr_.reset();  // and the DWT and STIR, which share its state: the debug domain
    resets_.fill(0);
    reset_requested_ = false;
    dma_ahb_until_ = 0;
    unmodelled_used_.clear();
    unmodelled_seen_.clear();
}

// Every model but RCC and the debug registers, to its reset values.
void Mcu::reset_peripherals() {
    flash_if_.reset();
    for (auto& g : gpio_) g->reset();
    systick_.reset();
    scb_.reset();
    core_->engine().set_usage_traps(false, false);
    core_->set_flash_timing(flash_if_.latency(), flash_if_.acr() & 0x10);
    nvic_.reset();
    fsmc_.reset();
    afio_.reset();
    exti_.reset();
    for (auto& m : owned_) m->reset();
}

void Mcu::request_reset(ResetCause cause) {
    if (reset_requested_) return;
    reset_requested_ = true;
    reset_cause_ = cause;
}

// RAM stays as it was (a firmware may keep state across a reset there); the
// clock and the debugger's breakpoints run on.
void Mcu::system_reset() {
    reset_requested_ = false;
    ++resets_[static_cast<int>(reset_cause_)];
    static const char* const kCauses[] = {"the reset pin", "power", "software (SYSRESETREQ)", "the IWDG", "the WWDG"};
    log_.info(clock_.ps(), std::string("system reset by ") + kCauses[static_cast<int>(reset_cause_)]);
    if (stop_on_reset_) {
        core_->request_halt();
        return;
    }
    static const uint32_t kFlags[] = {0, 1u << 27, 1u << 28, 1u << 29, 1u << 30};
    rcc_.system_reset(kFlags[static_cast<int>(reset_cause_)]);
    reset_peripherals();
    uint32_t sp, pc;
    std::memcpy(&sp, &flash_[0], 4);
    std::memcpy(&pc, &flash_[4], 4);
    core_->system_reset(sp, pc);
}

void Mcu::state(StateIO& io) {
    io.tag("MCU");
    // In place: the engine maps these buffers.
    io.bytes(flash_.data(), flash_.size()).bytes(ram_.data(), ram_.size());
    sched_.state(io);
    io(dma_ahb_until_);
    for (const Bound& b : bound_)
        if (b.model != &dwt_ && b.model != &stir_) b.model->state(io);  // DEMCR's holds theirs
    if (io.loading()) {
        core_->code_changed(0, 0);
        core_->engine().set_usage_traps(scb_.ccr() & 0x10, scb_.ccr() & 0x8);
        core_->set_flash_timing(flash_if_.latency(), flash_if_.acr() & 0x10);
    }
}

void Mcu::reset_core() {
    uint32_t sp, pc;
    std::memcpy(&sp, &flash_[0], 4);
    std::memcpy(&pc, &flash_[4], 4);
    core_->reset(sp, pc);
}

uint8_t* Mcu::memory(uint32_t addr, uint32_t len) {
    // [addr, addr + len) inside [base, base + size), without overflow.
    auto inside = [addr, len](uint32_t base, uint32_t size) {
        return addr - base < size && len <= size - (addr - base);
    };
    const uint32_t flash = flash_region_->base, ram = ram_region_->base, sysmem = sysmem_region_->base;
    const uint32_t flash_size = static_cast<uint32_t>(flash_.size()), ram_size = static_cast<uint32_t>(ram_.size());
    if (inside(flash, flash_size)) return &flash_[addr - flash];
    if (inside(0, flash_size)) return &flash_[addr];
    if (inside(ram, ram_size)) return &ram_[addr - ram];
    if (inside(sysmem, static_cast<uint32_t>(sysmem_.size()))) return &sysmem_[addr - sysmem];
    return nullptr;
}

const Mcu::Region* Mcu::find(uint32_t addr) const {
    const Region*& hit = recent_[(addr >> 10) & 63];
    if (hit && addr - hit->base < hit->size) return hit;
    auto it = std::upper_bound(regions_.begin(), regions_.end(), addr,
                               [](uint32_t a, const Region& r) { return a < r.base; });
    if (it == regions_.begin()) return nullptr;
    --it;
    if (addr - it->base >= it->size) return nullptr;
    return hit = &*it;
}

// A peripheral the board does not model reads as zero (the reset value of
// nearly every register) and ignores writes; its first access is named once.
// Strict: that access is a bus error instead.
bool Mcu::unmodelled(uint32_t addr, bool write) {
    const Region* r = find(addr);
    const bool named = r && r->row;
    const uint32_t base = named ? r->base : addr & ~0x3FFu;
    if (std::find(unmodelled_seen_.begin(), unmodelled_seen_.end(), base) == unmodelled_seen_.end()) {
        unmodelled_seen_.push_back(base);
        const std::string name = (named ? std::string(r->row->name) : std::string("unknown peripheral")) + " (" + hex(base) + ")";
        unmodelled_used_.push_back(name);
        log_.guest_warning(clock_.ps(), std::string(write ? "write to " : "read of ") + hex(addr) + ": " + name +
                                            " is not modelled" +
                                            (strict_ ? "; --strict makes this a bus error" : "; reads 0, writes ignored"));
    }
    return !strict_;
}

// The FSMC answers an access to a bank it does not drive with an AHB error.
bool Mcu::bank4_error(uint32_t addr, bool write) {
    if (bank4_driven()) return false;
    log_.guest_error(clock_.ps(), std::string("FSMC: ") + (write ? "write" : "read") + " of " + hex(addr) +
                                      " before the FSMC clock and bank 4 are enabled");
    return true;
}

// A bit-band alias word stands for one bit of the region 32 MB below it: a read
// gives the bit, a write of bit 0 sets or clears it by a read-modify-write of
// the word that holds it (peripheral registers take words).
bool Mcu::bit_band(const Region& r, uint32_t addr, bool write, uint32_t& value, uint32_t& wait) {
    const uint32_t off = addr - r.base, target = (r.base - 0x02000000) + (off >> 7 << 2), bit = (off >> 2) & 31;
    if (uint8_t* p = memory(target, 4)) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        if (!write) {
            value = w >> bit & 1;
            return true;
        }
        w = (value & 1) ? w | 1u << bit : w & ~(1u << bit);
        std::memcpy(p, &w, 4);
        core_->ram_changed(target, 4);
        return true;
    }
    uint32_t w = 0, w1 = 0, w2 = 0;
    if (!io_read(target, 4, w, w1)) return false;
    if (!write) {
        value = w >> bit & 1;
        wait = w1;
        return true;
    }
    bool reschedule = false;
    if (!io_write(target, 4, (value & 1) ? w | 1u << bit : w & ~(1u << bit), w2, reschedule)) return false;
    wait = w1 + w2;
    return true;
}

// A store into flash or the option bytes reaches the FPEC: it programs, or
// answers with a bus error.
bool Mcu::flash_store(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait) {
    uint64_t ps = 0;
    if (!flash_if_.store(addr, size, value, ps)) return false;
    wait = flash_stall(ps);
    return true;
}

// While BSY the flash answers no read: a core fetching its code from there
// stalls until the operation ends. Code in RAM runs on (its reads of flash
// are not held back: the engine reads flash directly).
uint32_t Mcu::flash_stall(uint64_t ps) {
    const uint32_t pc = core_->reg(Reg::PC);
    if (!ps || !(is_flash(pc, 2) || pc < flash_.size())) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(clock_.cycles_until_ps(clock_.ps() + ps), UINT32_MAX));
}

bool Mcu::io_read(uint32_t addr, unsigned size, uint32_t& value, uint32_t& wait) {
    const Region* r = find(addr);
    if (!r || r->kind == kHole) return false;
    if (r->kind == kBitBand) return bit_band(*r, addr, false, value, wait);
    if (r->kind == kBank4 && !bank4_driven() && bank4_error(addr, false)) return false;
    const uint32_t rel = addr - r->base;
    Peripheral* p = route(*r, rel);
    if (!p) {
        value = 0;
        return unmodelled(addr, false);
    }
    if (gated(*r, addr, false)) {
        value = 0;
        return true;
    }
    value = p->read(rel, size);
    wait = p->wait_cycles(false) + ahb_contention();
    return p != &flash_if_ || !flash_if_.take_bus_error();
}

bool Mcu::io_write(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait, bool& reschedule) {
    if (is_flash(addr, 1) || addr - FlashIf::kOptionBase < FlashIf::kOptionSize) {
        const bool ok = flash_store(addr, size, value, wait);
        reschedule = sched_.take_moved() | nvic_.take_raised();
        return ok;
    }
    const Region* r = find(addr);
    if (!r || r->kind == kHole) return false;
    if (r->kind == kBitBand) {
        reschedule = true;  // the target may be a timer or interrupt register
        return bit_band(*r, addr, true, value, wait);
    }
    if (r->kind == kBank4 && !bank4_driven() && bank4_error(addr, true)) return false;
    const uint32_t rel = addr - r->base;
    Peripheral* p = route(*r, rel);
    if (!p) return unmodelled(addr, true);
    if (gated(*r, addr, true)) return true;
    p->write(rel, size, value);
    wait = p->wait_cycles(true) + ahb_contention();
    // The write asked for an earlier wake-up, or raised an interrupt line.
    reschedule = r->reschedule | sched_.take_moved() | nvic_.take_raised() | reset_requested_;
    if (p == &scb_) core_->engine().set_usage_traps(scb_.ccr() & 0x10, scb_.ccr() & 0x8);
    if (p == &flash_if_) {
        core_->set_flash_timing(flash_if_.latency(), flash_if_.acr() & 0x10);
        if (flash_if_.take_bus_error()) return false;
        wait = flash_stall(flash_if_.started_ps());
    }
    return true;
}

bool Mcu::peek(uint32_t addr, unsigned size, uint32_t& value) {
    const Region* r = find(addr);
    if (r && r->kind == kBitBand) {
        const uint32_t off = addr - r->base, target = (r->base - 0x02000000) + (off >> 7 << 2);
        uint32_t w = 0;
        if (const uint8_t* p = memory(target, 4)) std::memcpy(&w, p, 4);
        else if (!peek(target, 4, w)) return false;
        value = w >> ((off >> 2) & 31) & 1;
        return true;
    }
    if (!r || r->kind == kHole || (r->kind == kBank4 && !bank4_driven())) return false;
    const uint32_t rel = addr - r->base;
    Peripheral* p = route(*r, rel);
    const bool muted = log_.set_muted(true);
    value = p ? p->peek(rel, size) : 0;
    log_.set_muted(muted);
    return true;
}

bool Mcu::poke(uint32_t addr, unsigned size, uint32_t value) {
    uint32_t wait = 0;
    bool reschedule = false;
    return io_write(addr, size, value, wait, reschedule);
}

void Mcu::update() {
    rcc_.update();
    if (sched_.next() <= clock_.cycles()) sched_.run_due(clock_.cycles());
    // The core works out its deadline after this look.
    sched_.take_moved();
    nvic_.take_raised();
}

void Mcu::record_fault(uint32_t cfsr, uint32_t hfsr, uint32_t bfar) {
    scb_.cfsr |= cfsr;
    scb_.hfsr |= hfsr;
    if (cfsr & (1u << 15)) scb_.bfar = bfar;
}

void Mcu::fault_status(uint32_t& cfsr, uint32_t& hfsr, uint32_t& bfar) {
    cfsr = scb_.cfsr;
    hfsr = scb_.hfsr;
    bfar = scb_.bfar;
}

}  // namespace vb
