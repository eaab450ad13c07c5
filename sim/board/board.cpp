// The board's public interface over its wiring: power, running, state.
#include "board/board.h"

#include "board/board_impl.h"

namespace vb {

Board::Board(BoardConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(*this)) {
    core().set_fault_hook([this](const FaultInfo& f) { return fault_stops(f); });
    // A pen moved by hand (the virtual user's) is an input; one from the board's own queue is not.
    impl_->stylus.on_change([this] {
        if (!impl_->in_due) input_done();
    });
}

// Every listener hears of the fault; the run stops at it to end (stop_on_fault,
// a listener's wish), for a call (which fails), or for a debugger's vector catch.
bool Board::fault_stops(const FaultInfo& f) {
    bool end = cfg_.stop_on_fault;
    if (!replaying_)
        for (const auto& fn : fault_listeners_) end = fn(f) || end;
    if (end) fault_ended_ = true;
    return end || calling_ || (debugger_ && (vector_catch_bit(f) & vector_catch_));
}
Board::~Board() = default;

void Board::load_elf(const std::string& path) {
    elf_ = std::make_unique<ElfImage>(ElfImage::load(path, memory_map()));
    power_on();
}

const MemoryMap& Board::memory_map() { return chip_memory_map(); }

void Board::reset_keep_flash() {
    const MemRegion& f = impl_->mcu.flash();
    std::vector<uint8_t> flash(f.size);
    std::memcpy(flash.data(), impl_->mcu.memory(f.base, f.size), f.size);
    uint8_t options[FlashIf::kOptionSize];
    std::memcpy(options, impl_->mcu.memory(FlashIf::kOptionBase, sizeof options), sizeof options);
    power_on();
    std::memcpy(impl_->mcu.memory(f.base, f.size), flash.data(), f.size);
    std::memcpy(impl_->mcu.memory(FlashIf::kOptionBase, sizeof options), options, sizeof options);
    impl_->mcu.flash_if().load_options();
    impl_->mcu.reset_core();
}

void Board::state(StateIO& io) {
    Impl& s = *impl_;
    clock_.state(io);
    s.mcu.state(io);
    s.mcu.core().state(io);
    s.lcd.state(io);
    s.stylus.state(io);
    s.panel.state(io);
    s.ads.state(io);
    s.leds.state(io);
    io.tag("BOARD");
    snapshot::events_state(io, s.pen_events);
    // Bytes for the serial ports not yet due, and what the ports sent.
    uint64_t n = s.uart_inputs.size();
    io(n);
    if (io.loading()) {
        if (n > 1'000'000) throw Error("state: too many serial inputs");
        s.uart_inputs.assign(n, UartInput{1, 0, {}, {}});
    }
    for (UartInput& u : s.uart_inputs) {
        io(u.port)(u.ps)(u.bytes)(u.where);
        if (u.port < 1 || u.port > 5) throw Error("state: a serial input for no port");
    }
    for (std::string& t : s.uart_text) io(t);
    io(s.last_pen)(fault_ended_);
    // The pins the user drives, read through the ports' input callbacks.
    io(s.user_pins)(s.user_connected);
    if (io.loading()) s.connect_user_pins();
}

std::vector<uint8_t> Board::save_state() {
    if (!elf_) throw Error("no firmware loaded");
    StateIO io;
    snapshot::write_header(io, snapshot::firmware_hash(*elf_));
    state(io);
    return io.take();
}

void Board::load_state(const std::vector<uint8_t>& bytes) {
    if (!elf_) throw Error("no firmware loaded");
    StateIO check(bytes);
    snapshot::check_header(check, snapshot::firmware_hash(*elf_));
    // Walked twice: into a copy of the state first, so that a file broken
    // half-way leaves the board as it was.
    const std::vector<uint8_t> before = save_state();
    try {
        StateIO io(bytes);
        snapshot::check_header(io, snapshot::firmware_hash(*elf_));
        state(io);
        if (!io.at_end()) throw Error("state: trailing bytes");
    } catch (const Error& e) {
        StateIO undo(before);
        snapshot::check_header(undo, snapshot::firmware_hash(*elf_));
        state(undo);
        throw Error(std::string("corrupt state file: ") + e.what());
    }
}

void Board::save_state_file(const std::string& path) { snapshot::write_file(path, save_state()); }

void Board::load_state_file(const std::string& path) {
    try {
        load_state(snapshot::read_file(path));
    } catch (const Error& e) {
        throw Error(path + ": " + e.what());
    }
}

void Board::power_on() {
    if (!elf_) throw Error("no firmware loaded");
    Impl& s = *impl_;
    clock_.reset(Rcc::kHsiHz);
    log_.clear();
    s.mcu.power_on(cfg_.ram_paint);
    s.dout_changes.clear();
    s.arm_pen_events();
    for (const auto& seg : elf_->segments()) {
        if (seg.bytes.empty()) continue;
        uint8_t* p = s.mcu.memory(seg.paddr, static_cast<uint32_t>(seg.bytes.size()));
        if (p) std::memcpy(p, seg.bytes.data(), seg.bytes.size());
    }
    fault_ended_ = false;
    s.lcd.reset();
    s.ads.reset();
    s.leds.reset();
    for (auto& t : s.uart_text) t.clear();
    for (auto& t : s.spi_sent) t.clear();
    s.spi_fast_reported = false;
    s.vcd_initial();

    // The stack: the demo's own reserve when it names one; else from the end of
    // .bss (the linker's symbols) up to the initial SP in the vector table.
    stack_base_ = stack_size_ = 0;
    uint32_t initial_sp = 0;
    std::memcpy(&initial_sp, s.mcu.memory(s.mcu.flash().base, 4), 4);
    initial_sp_ = initial_sp & ~3u;
    if (auto st = elf_->find("pulStack")) {
        stack_base_ = st->value;
        stack_size_ = st->size;
    } else {
        for (const char* name : {"_ebss", "__bss_end__", "_end", "end"})
            if (auto sym = elf_->find(name)) {
                const uint32_t bottom = (static_cast<uint32_t>(sym->value) + 3) & ~3u;
                if (s.mcu.is_ram(bottom, 4) && initial_sp > bottom && s.mcu.is_ram(initial_sp - 4, 4)) {
                    stack_base_ = bottom;
                    stack_size_ = initial_sp - bottom;
                }
                break;
            }
    }
    s.mcu.reset_core();
    input_done();
    if (cfg_.check_ram_writes) {
        auto sdata = elf_->find("_sdata");
        const MemRegion& ram = s.mcu.ram();
        s.mcu.core().check_ram_writes(sdata ? sdata->value : ram.base, stack_size_ ? stack_base_ + stack_size_ : ram.base + ram.size);
    }
}

uint32_t Board::symbol(const std::string& name) const {
    if (!elf_) throw Error("no firmware loaded");
    auto s = elf_->find(name);
    if (!s) throw Error(elf_->path() + ": no symbol '" + name + "'");
    return s->value;
}

void Board::run_to_main(uint64_t max_cycles) {
    Core& core = impl_->mcu.core();
    const uint32_t main_addr = symbol("main") & ~1u;
    core.add_breakpoint(main_addr);
    calling_ = true;
    StopReason r = core.run(core.cycles() + max_cycles);
    calling_ = false;
    core.remove_breakpoint(main_addr);
    if (r == StopReason::Fault || r == StopReason::Lockup)
        throw Error("fault before main: " + fault()->kind + " at " + describe_pc(fault()->pc));
    if (r != StopReason::Breakpoint) throw Error("the reset routine did not reach main");
}

uint32_t Board::call(const std::string& function, std::initializer_list<uint32_t> args, uint64_t max_cycles) {
    return call_at(symbol(function), std::vector<uint32_t>(args), max_cycles, function);
}

uint32_t Board::call_at(uint32_t fn, const std::vector<uint32_t>& a, uint64_t max_cycles, const std::string& function) {
    Core& core = impl_->mcu.core();
    const uint32_t saved_sp = core.reg(Reg::SP), saved_pc = core.reg(Reg::PC);
    uint32_t sp = saved_sp;
    // Arguments past the fourth go on the stack, which stays 8-byte aligned at the call.
    if (a.size() > 4) {
        uint32_t extra = static_cast<uint32_t>(a.size() - 4) * 4;
        sp = (sp - extra) & ~7u;
        for (size_t i = 4; i < a.size(); ++i) write32(sp + 4 * static_cast<uint32_t>(i - 4), a[i]);
    } else {
        sp &= ~7u;
    }
    for (size_t i = 0; i < a.size() && i < 4; ++i) core.set_reg(static_cast<Reg>(i), a[i]);
    core.set_reg(Reg::SP, sp);
    core.set_reg(Reg::LR, Core::kReturnTrap | 1);
    core.set_reg(Reg::PC, fn | 1);
    calling_ = true;
    StopReason r = core.run(core.cycles() + max_cycles);
    calling_ = false;
    if (r == StopReason::Fault || r == StopReason::Lockup) {
        const FaultInfo& f = r == StopReason::Lockup ? *lockup() : *fault();
        throw Error(function + ": fault: " + f.kind + " at " + describe_pc(f.pc));
    }
    if (r != StopReason::Returned)
        throw Error(function + ": did not return within " + std::to_string(max_cycles) + " cycles");
    const uint32_t ret = core.reg(Reg::R0);
    core.set_reg(Reg::SP, saved_sp);
    core.set_reg(Reg::PC, saved_pc | 1);
    return ret;
}

// Goes straight to the core, so pen events falling due in these cycles wait for the next
// run_until() or add_stylus_events().
StopReason Board::run_cycles(uint64_t cycles) { return impl_->run(impl_->mcu.core().cycles() + cycles); }

StopReason Board::run_for_seconds(double seconds) {
    // Written as a negated test so that NaN is refused too.
    if (!(seconds >= 0)) throw Error("negative run time");
    return run_until(nullptr, seconds, 0);
}

StopReason Board::run_until(const std::function<bool()>& cond, double timeout_s, double check_s) {
    Core& core = impl_->mcu.core();
    if (!(timeout_s >= 0)) throw Error("negative run time");
    // Virtual picoseconds are 64-bit: about 200 days of virtual time.
    if (timeout_s > 1e7) throw Error("run time above 10,000,000 s");
    const uint64_t end_ps = clock_.ps() + static_cast<uint64_t>(timeout_s * 1e12);
    for (;;) {
        // The frequency may change during the run: re-aim at the end time in slices.
        const uint64_t slice = clock_.cycles_until_ps(end_ps);
        const uint64_t check = check_s > 0 ? std::max<uint64_t>(1, static_cast<uint64_t>(check_s * clock_.hz())) : 0;
        const uint64_t chunk = std::min<uint64_t>(slice, static_cast<uint64_t>(clock_.hz()) / 100 + 1);
        if (slice == 0) return StopReason::Time;
        if (debugger_) debugger_->poll();
        if (slice_) slice_();
        if (interrupted()) return StopReason::Halted;
        StopReason r = core.run(core.cycles() + chunk, cond, check);
        const bool fault_stop = r == StopReason::Fault || r == StopReason::Lockup;
        if (debugger_ && (r == StopReason::Breakpoint || r == StopReason::Watchpoint || fault_stop)) {
            debugger_->stopped(r);
            // A vector catch: the handler runs when the debugger lets the board go on.
            if (fault_stop && run_ended()) return r;
            continue;
        }
        if (r != StopReason::Time) return r;
    }
}

}  // namespace vb
