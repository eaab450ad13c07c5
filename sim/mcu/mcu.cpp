#include "mcu/mcu.h"

#include <algorithm>
#include <cstring>

namespace vb {

namespace {
// The STM32F103xE's peripherals and debug components by base address (RM0008's
// memory map), for naming what the board does not model.
struct Named {
    uint32_t base, size;
    const char* name;
};
constexpr Named kPeripherals[] = {
    {0x40000000, 0x400, "TIM2"},    {0x40000400, 0x400, "TIM3"},    {0x40000800, 0x400, "TIM4"},
    {0x40000C00, 0x400, "TIM5"},    {0x40001000, 0x400, "TIM6"},    {0x40001400, 0x400, "TIM7"},
    {0x40001800, 0x400, "TIM12"},   {0x40001C00, 0x400, "TIM13"},   {0x40002000, 0x400, "TIM14"},
    {0x40002800, 0x400, "RTC"},     {0x40002C00, 0x400, "WWDG"},    {0x40003000, 0x400, "IWDG"},
    {0x40003800, 0x400, "SPI2"},    {0x40003C00, 0x400, "SPI3"},    {0x40004400, 0x400, "USART2"},
    {0x40004800, 0x400, "USART3"},  {0x40004C00, 0x400, "UART4"},   {0x40005000, 0x400, "UART5"},
    {0x40005400, 0x400, "I2C1"},    {0x40005800, 0x400, "I2C2"},    {0x40005C00, 0x400, "USB"},
    {0x40006000, 0x400, "USB/CAN SRAM"}, {0x40006400, 0x400, "CAN1"}, {0x40006C00, 0x400, "BKP"},
    {0x40007000, 0x400, "PWR"},     {0x40007400, 0x400, "DAC"},     {0x40010000, 0x400, "AFIO"},
    {0x40010400, 0x400, "EXTI"},    {0x40012400, 0x400, "ADC1"},    {0x40012800, 0x400, "ADC2"},
    {0x40012C00, 0x400, "TIM1"},    {0x40013000, 0x400, "SPI1"},    {0x40013400, 0x400, "TIM8"},
    {0x40013800, 0x400, "USART1"},  {0x40013C00, 0x400, "ADC3"},    {0x40014C00, 0x400, "TIM9"},
    {0x40015000, 0x400, "TIM10"},   {0x40015400, 0x400, "TIM11"},   {0x40018000, 0x400, "SDIO"},
    {0x40020000, 0x400, "DMA1"},    {0x40020400, 0x400, "DMA2"},    {0x40023000, 0x400, "CRC"},
    {0x22000000, 0x02000000, "SRAM bit-band alias"}, {0x42000000, 0x02000000, "peripheral bit-band alias"},
    {0xE0000000, 0x1000, "ITM"},    {0xE0001000, 0x1000, "DWT"},    {0xE0002000, 0x1000, "FPB"},
    {0xE000E000, 0x10, "SCS (ICTR, ACTLR)"}, {0xE000EF00, 0x100, "SCS (STIR, ID registers)"},
    {0xE0040000, 0x1000, "TPIU"},   {0xE0041000, 0x1000, "ETM"},    {0xE0042000, 0x1000, "DBGMCU"},
};

constexpr uint32_t kApb2Base = 0x40010000, kApb2Size = 0x4000;
constexpr uint32_t kRccBase = 0x40021000, kFlashIfBase = 0x40022000;
constexpr uint32_t kFsmcRegBase = 0xA0000000;
constexpr uint32_t kScsBase = 0xE000E000;
}  // namespace

Mcu::Mcu(Clock& clock, Log& log, McuConfig cfg)
    : clock_(clock),
      log_(log),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0),
      sysmem_(kSysMemSize, 0),
      flash_if_(clock, log),
      rcc_(clock, log, flash_if_, Rcc::Config{cfg.crystal}),
      systick_(clock, log),
      scb_(clock, log),
      nvic_(clock, log),
      demcr_(clock, log, nvic_, DebugRegs::Demcr),
      dwt_(clock, log, nvic_, DebugRegs::Dwt, &demcr_),
      stir_(clock, log, nvic_, DebugRegs::Stir, &demcr_),
      fsmc_(clock, log),
      strict_(cfg.strict) {
    for (int i = 0; i < 7; ++i) gpio_[i] = std::make_unique<GpioPort>(static_cast<char>('A' + i), clock, log);
    rcc_.on_gates_changed([this] {
        for (int i = 0; i < 7; ++i) gpio_[i]->set_clock_enabled((rcc_.apb2enr() >> (2 + i)) & 1);
        fsmc_.set_clock_enabled((rcc_.ahbenr() >> 8) & 1);
    });
    // The ports' reset bits; the other peripherals the board has are not on APB.
    rcc_.on_peripheral_reset([this](uint32_t apb2, uint32_t) {
        for (int i = 0; i < 7; ++i)
            if ((apb2 >> (2 + i)) & 1) gpio_[i]->reset();
    });
    sysmem_[0] = 0xFE;  // b .: where called functions return to
    sysmem_[1] = 0xE7;
    // The device electronic signature: flash size in KB, and the 96-bit unique ID
    // (lot and wafer coordinates on silicon; a fixed one here).
    sysmem_[kFlashSizeReg - kSysMemBase] = static_cast<uint8_t>(kFlashSize / 1024);
    sysmem_[kFlashSizeReg - kSysMemBase + 1] = static_cast<uint8_t>(kFlashSize / 1024 >> 8);
    static constexpr uint8_t kUid[12] = {0x36, 0xFF, 0xD6, 0x05, 0x42, 0x4E, 0x33, 0x38, 0x31, 0x56, 0x12, 0x43};
    std::memcpy(&sysmem_[kUniqueIdReg - kSysMemBase], kUid, sizeof kUid);

    core_ = std::make_unique<Core>(clock, log, *this, cfg.core);
    scb_.pending_state = [this] {
        return static_cast<uint32_t>(best_pending(0x7FFFFFFF)) << 12 | (nvic_.next_pending() >= 0 ? 1u << 22 : 0);
    };
    Engine& e = core_->engine();
    e.map_memory(kFlashBase, kFlashSize, flash_.data(), false);
    // Booting from flash aliases it at address 0.
    e.map_memory(0, kFlashSize, flash_.data(), false);
    e.map_memory(kRamBase, kRamSize, ram_.data(), true);
    e.map_memory(kSysMemBase, kSysMemSize, sysmem_.data(), false);

    // Every other address the core can reach is I/O: a model, a peripheral the
    // board does not model (it answers and says so), or reserved space, which
    // answers with a bus error at the exact instruction.
    regions_ = {
        {0x00080000, 0x08000000 - 0x00080000, kHole},
        {0x08080000, kSysMemBase - 0x08080000, kHole},
        {0x20010000, 0x22000000 - 0x20010000, kHole},
        {0x22000000, 0x02000000, kBitBand},  // SRAM bit-band alias
        {0x24000000, 0x40000000 - 0x24000000, kHole},
        {0x40000000, 0x10000, kUnimp},
        {kApb2Base, 0x800, kUnimp},  // AFIO, EXTI
    };
    for (int i = 0; i < 7; ++i)
        regions_.push_back({kApb2Base + 0x800 + 0x400 * static_cast<uint32_t>(i), 0x400, kModel, gpio_[i].get(), 0x400});
    const Region rest[] = {
        {kApb2Base + 0x2400, kApb2Size - 0x2400, kUnimp},
        {0x40014000, kRccBase - 0x40014000, kUnimp},
        {kRccBase, 0x1000, kModel, &rcc_, 0x400, true},
        {kFlashIfBase, 0x1000, kModel, &flash_if_, 0x400},
        {0x40023000, 0x0D000, kUnimp},
        {0x40030000, 0x42000000 - 0x40030000, kHole},
        {0x42000000, 0x02000000, kBitBand},  // peripheral bit-band alias
        {0x44000000, 0x60000000 - 0x44000000, kHole},
        {0x60000000, kBank4Base - 0x60000000, kHole},
        {kBank4Base, kBank4Size, kBank4},
        {0x70000000, kFsmcRegBase - 0x70000000, kHole},
        {kFsmcRegBase, 0x1000, kModel, &fsmc_, 0x1000},
        {0xA0001000, 0xE0000000 - 0xA0001000, kHole},
        {0xE0000000, 0x1000, kUnimp},  // ITM
        {0xE0001000, 0x1000, kModel, &dwt_, 0x8},
        {0xE0002000, kScsBase - 0xE0002000, kUnimp},
        {kScsBase, 0x10, kUnimp},
        {kScsBase + 0x010, 0x10, kModel, &systick_, 0x10, true},
        {kScsBase + 0x020, 0xE0, kUnimp},
        {kScsBase + 0x100, 0x400, kModel, &nvic_, 0x400, true},
        {kScsBase + 0x500, 0x800, kUnimp},
        {kScsBase + 0xD00, 0x40, kModel, &scb_, 0x40, true},
        {kScsBase + 0xD40, 0xB0, kUnimp},
        {kScsBase + 0xDF0, 0x10, kModel, &demcr_, 0x10},
        {kScsBase + 0xE00, 0x100, kUnimp},
        {kScsBase + 0xF00, 0x100, kModel, &stir_, 0x4, true},
        {0xE000F000, 0xF1000, kUnimp},
    };
    regions_.insert(regions_.end(), std::begin(rest), std::end(rest));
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

Mcu::~Mcu() = default;

void Mcu::power_on(uint32_t ram_paint) {
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    for (uint32_t a = 0; a < kRamSize; a += 4) std::memcpy(&ram_[a], &ram_paint, 4);
    rcc_.reset();
    flash_if_.reset();
    for (auto& g : gpio_) g->reset();
    rcc_.reset();  // re-applies the clock gates to the ports
    systick_.reset();
    scb_.reset();
    core_->engine().set_usage_traps(false, false);
    core_->set_flash_timing(flash_if_.latency(), flash_if_.acr() & 0x10);
    nvic_.reset();
    demcr_.reset();  // and the DWT and STIR, which share its state
    fsmc_.reset();
    active_stack_.clear();
    unmodelled_used_.clear();
    unmodelled_seen_.clear();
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
    if (inside(kFlashBase, kFlashSize)) return &flash_[addr - kFlashBase];
    if (inside(0, kFlashSize)) return &flash_[addr];
    if (inside(kRamBase, kRamSize)) return &ram_[addr - kRamBase];
    if (inside(kSysMemBase, kSysMemSize)) return &sysmem_[addr - kSysMemBase];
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
    const Named* n = nullptr;
    for (const Named& p : kPeripherals)
        if (addr - p.base < p.size) n = &p;
    const uint32_t base = n ? n->base : addr & ~0x3FFu;
    if (std::find(unmodelled_seen_.begin(), unmodelled_seen_.end(), base) == unmodelled_seen_.end()) {
        unmodelled_seen_.push_back(base);
        const std::string name = (n ? std::string(n->name) : std::string("unknown peripheral")) + " (" + hex(base) + ")";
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
    value = p->read(rel, size);
    wait = p->wait_cycles(false);
    return true;
}

bool Mcu::io_write(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait, bool& reschedule) {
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
    p->write(rel, size, value);
    wait = p->wait_cycles(true);
    reschedule = r->reschedule;
    if (p == &scb_) core_->engine().set_usage_traps(scb_.ccr() & 0x10, scb_.ccr() & 0x8);
    if (p == &flash_if_) core_->set_flash_timing(flash_if_.latency(), flash_if_.acr() & 0x10);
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
    if (systick_.update()) scb_.systick_pending = true;
}

int Mcu::full_priority(int exc) {
    if (exc == Core::kNmi) return -2;
    if (exc == Core::kHardFault) return -1;
    if (exc >= 4 && exc < 16) return scb_.shp(exc);
    if (exc >= Core::kIrq0) return nvic_.priority(exc - Core::kIrq0);
    return 0;
}

int Mcu::take_pending(int below) {
    const int best = best_pending(below);
    mark_pending(best, false);
    return best;
}

void Mcu::set_pending(int exc) { mark_pending(exc, true); }

// Where each exception keeps its pending state: ICSR's bits, SHCSR's, the NVIC's.
void Mcu::mark_pending(int exc, bool on) {
    if (exc == Core::kNmi) scb_.nmi_pending = on;
    if (exc == Core::kSysTick) scb_.systick_pending = on;
    if (exc == Core::kPendSv) scb_.pendsv_pending = on;
    scb_.set_pended(exc, on);
    if (exc >= Core::kIrq0) nvic_.set_pending(exc - Core::kIrq0, on);
}

int Mcu::best_pending(int below) {
    int best = 0, best_prio = 0x7FFFFFFF;
    // In exception-number order: of equal priorities the lower number wins.
    auto consider = [&](int exc, bool pend) {
        const int p = full_priority(exc);
        if (pend && group(p) < below && p < best_prio) best = exc, best_prio = p;
    };
    consider(Core::kNmi, scb_.nmi_pending);
    for (int exc : {Core::kMemManage, Core::kBusFault, Core::kUsageFault, Core::kSvc}) consider(exc, scb_.pended(exc));
    consider(Core::kPendSv, scb_.pendsv_pending);
    consider(Core::kSysTick, scb_.systick_pending);
    const int irq = nvic_.next_pending();
    if (irq >= 0) consider(Core::kIrq0 + irq, true);
    return best;
}

void Mcu::set_active(int exc, bool on) {
    if (exc >= Core::kIrq0) nvic_.set_active(exc - Core::kIrq0, on);
    if (on) {
        scb_.vectactive = static_cast<uint32_t>(exc);
        active_stack_.push_back(exc);
    } else {
        if (!active_stack_.empty()) active_stack_.pop_back();
        scb_.vectactive = active_stack_.empty() ? 0 : static_cast<uint32_t>(active_stack_.back());
    }
    scb_.active_count = static_cast<uint32_t>(active_stack_.size());
    scb_.active_mask = 0;
    for (int e : active_stack_)
        if (e < 32) scb_.active_mask |= 1u << e;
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
