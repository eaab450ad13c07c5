#include "cpu/arch/core.h"

#include <algorithm>
#include <cstring>

#include "cpu/thumb/thumb.h"
#include "io/error.h"

namespace vb {

namespace {
// The registers an exception frame holds below its return address and xPSR.
constexpr Reg kFrameRegs[6] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::LR};

// The memory of `type` in the chip's map, whose code the core keeps flags for.
const MemRegion& code_memory(const MemoryMap& map, MemRegion::Type type) {
    const MemRegion* r = find_region(map, type);
    if (!r) throw Error("core: the memory map has no flash or no RAM");
    return *r;
}

}  // namespace

Core::Core(Clock& clock, Log& log, SystemBus& bus, const CoreConfig& cfg)
    : clock_(clock),
      log_(log),
      bus_(bus),
      cfg_(cfg),
      kFlashBase(code_memory(cfg.memory, MemRegion::Flash).base),
      kFlashSize(code_memory(cfg.memory, MemRegion::Flash).size),
      kRamBase(code_memory(cfg.memory, MemRegion::Ram).base),
      kRamSize(code_memory(cfg.memory, MemRegion::Ram).size),
      flash_flags_(kFlashSize / 2, 0),
      ram_flags_(kRamSize / 2, 0),
      loop_end_(kFlashSize / 2, 0) {
    if (cfg_.reference) cfg_.fast_forward = false;
    gate_.flash_flags = flash_flags_.data();
    gate_.flash_base = kFlashBase;
    gate_.flash_size = kFlashSize;
    // Our engine keeps the IT state across a stop: an IT block needs the core only
    // on Unicorn (and in lockstep, whose Unicorn steps start outside blocks).
    gate_.mask = cfg_.engine == EngineKind::Thumb ? kAttention & ~kIt : kAttention;
    gate_.plain = kDecoded;
    gate_.deadline = UINT64_MAX;
    // The reference path takes every instruction through the core, one by one.
    gate_.ram_flags = ram_flags_.data();
    gate_.ram_base = kRamBase;
    gate_.ram_size = kRamSize;
    if (cfg_.reference) gate_.flash_size = gate_.ram_size = 0;
    gate_.loop_span = cfg_.fast_forward ? kLoopSpan : 0;
    gate_.skips_loop = &Core::skips_loop;
    gate_.client = this;
    switch (cfg_.engine) {
    case EngineKind::Thumb: engine_ = make_thumb_engine(*this, gate_); break;
    case EngineKind::Unicorn: engine_ = make_unicorn_engine(*this, gate_); break;
    case EngineKind::Lockstep: engine_ = make_lockstep_engine(*this, gate_); break;
    }
    timing_.model = engine_->has_manual_timing() ? cfg_.cycle_model : CycleModel::Simple;
    timing_.flash_size = kFlashSize;
    engine_->set_cycle_timing(timing_);
}

void Core::set_flash_timing(uint32_t latency, bool prefetch) {
    CycleTiming t = timing_;
    t.flash_latency = latency;
    t.prefetch = prefetch;
    if (t == timing_) return;
    timing_ = t;
    engine_->set_cycle_timing(timing_);
}

Core::~Core() = default;

uint8_t* Core::code_flags(uint32_t addr) {
    uint32_t off = addr - kFlashBase;
    if (off < kFlashSize) return &flash_flags_[off >> 1];
    if (addr < kFlashSize) return &flash_flags_[addr >> 1];
    off = addr - kRamBase;
    if (off < kRamSize) return &ram_flags_[off >> 1];
    return nullptr;
}

uint16_t Core::code16(uint32_t addr) {
    const uint8_t* p = bus_.memory(addr, 2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

void Core::reset(uint32_t sp, uint32_t pc) {
    code_changed(0, 0);
    retired_ = extra_ = skipped_ = skipped_insns_ = 0;
    asleep_ = false;
    bus_free_ = 0;
    returned_at_ = UINT64_MAX;
    cd_head_ = poll_head_ = 1;
    exc_count_.fill(0);
    active_.clear();
    io_fault_.reset();
    fault_.reset();
    last_fault_.reset();
    lockup_fault_.reset();
    fault_count_ = 0;
    fault_stop_ = false;
    entered_ps_.fill(0);
    hit_break_ = returned_ = stop_req_ = false;
    last_pc_ = loop_head_ = 1;
    loop_regs_valid_ = false;
    stray_count_ = 0;
    strays_.clear();
    for (auto& [addr, n] : entries_) n = 0;
    set_reg(Reg::SP, sp);
    engine_->reset_stack_low_water();
    set_reg(Reg::LR, 0xFFFFFFFF);
    set_reg(Reg::XPSR, 1u << 24);
    set_reg(Reg::PRIMASK, 0);
    set_reg(Reg::CONTROL, 0);
    set_reg(Reg::PC, pc | 1);
}

void Core::system_reset(uint32_t sp, uint32_t pc) {
    asleep_ = false;
    returned_at_ = UINT64_MAX;
    active_.clear();
    io_fault_.reset();
    it_start_ = it_end_ = 0;
    last_pc_ = loop_head_ = 1;
    loop_regs_valid_ = false;
    set_reg(Reg::CONTROL, 0);  // the main stack, privileged
    set_reg(Reg::MSP, sp);
    set_reg(Reg::LR, 0xFFFFFFFF);
    set_reg(Reg::XPSR, 1u << 24);
    set_reg(Reg::PRIMASK, 0);
    set_reg(Reg::FAULTMASK, 0);
    set_reg(Reg::BASEPRI, 0);
    set_reg(Reg::PC, pc | 1);
}

void Core::code_changed(uint32_t addr, uint32_t len) {
    it_start_ = it_end_ = 0;
    poll_shapes_.fill({});
    // What was learnt of the code may no longer hold; breakpoints and watched entries stay.
    constexpr uint8_t keep = kWatched | kBreak;
    for (auto& f : flash_flags_) f &= keep;
    for (auto& f : ram_flags_) f &= keep;
    if (len) engine_->invalidate(addr, len);
    else engine_->invalidate_all();
}

void Core::ram_changed(uint32_t addr, uint32_t len) {
    // What was learnt of this code no longer holds; breakpoints and watched entries stay.
    constexpr uint8_t keep = kWatched | kBreak;
    for (uint64_t a = (addr & ~1u) - 2; a < uint64_t{addr} + len; a += 2)
        if (uint8_t* f = code_flags(static_cast<uint32_t>(a))) *f &= keep;
    it_start_ = it_end_ = 0;
    engine_->invalidate(addr, len);
}

void Core::add_breakpoint(uint32_t addr) {
    addr &= ~1u;
    uint8_t* f = code_flags(addr);
    if (!f) throw Error("no breakpoint possible at " + hex(addr));
    *f |= kBreak;
    breakpoints_.push_back(addr);
    engine_->invalidate(addr, 2);
}

void Core::remove_breakpoint(uint32_t addr) {
    addr &= ~1u;
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr);
    if (it == breakpoints_.end()) return;
    breakpoints_.erase(it);
    if (std::find(breakpoints_.begin(), breakpoints_.end(), addr) == breakpoints_.end())
        if (uint8_t* f = code_flags(addr)) {
            *f &= static_cast<uint8_t>(~kBreak);
            engine_->invalidate(addr, 2);
        }
}

void Core::on_entry(uint32_t addr, std::function<void()> fn) {
    addr &= ~1u;
    uint8_t* f = code_flags(addr);
    if (!f) throw Error(hex(addr) + " is not in code memory");
    *f |= kWatched;
    engine_->invalidate(addr, 2);
    entries_.try_emplace(addr, 0);
    if (fn) watchers_[addr].push_back(std::move(fn));
}

uint64_t Core::entries(uint32_t addr) const {
    auto it = entries_.find(addr & ~1u);
    return it == entries_.end() ? 0 : it->second;
}

void Core::check_ram_writes(uint32_t lo, uint32_t hi) {
    own_lo_ = lo;
    own_hi_ = hi;
    engine_->watch_ram_writes(lo == hi ? 0 : kRamBase, lo == hi ? 0 : kRamBase + kRamSize);
}

// --- per instruction -----------------------------------------------------------

bool Core::on_insn(uint32_t addr) {
    const uint64_t now = retired_ + extra_;
    uint8_t* f = code_flags(addr);
    // The common case in one test: known code, nothing to do at it, no stop due.
    if (f && (*f & gate_.mask) == kDecoded && now < deadline_) {
        ++retired_;
        if (gate_.loop_back(last_pc_, addr)) loop_closed(addr, now);
        last_pc_ = addr;
        return true;
    }
    return on_insn_slow(addr, f, now);
}

bool Core::on_insn_slow(uint32_t addr, uint8_t* f, uint64_t now) {
    if (f && !(*f & kDecoded)) *f |= learn(addr);
    const uint8_t fl = f ? *f : 0;
    const bool in_it = addr > it_start_ && addr < it_end_;
    if (!in_it) it_start_ = it_end_ = 0;
    // A stop for time is put off to the end of an IT block; a breakpoint is not.
    if (((fl & kBreak) && !skip_break_once_) || addr == kReturnTrap ||
        (!in_it && (stop_req_ || now >= deadline_))) {
        // Stopped before this instruction runs; it starts again on the next run.
        hit_break_ = (fl & kBreak) != 0 && !stop_req_ && now < deadline_;
        returned_ = addr == kReturnTrap;
        return false;
    }
    skip_break_once_ = false;
    ++retired_;
    if (fl & kWatched) {
        clock_.set_cycles(now);
        ++entries_[addr];
        auto it = watchers_.find(addr);
        if (it != watchers_.end())
            for (const auto& fn : it->second) fn();
    }
    if ((fl & kIt) && (gate_.mask & kIt)) {
        // The block: the next 1 to 4 instructions, as many as the mask says.
        uint32_t a = addr + 2;
        for (int i = 0, n = 4 - __builtin_ctz(code16(addr) & 0xF); i < n; ++i) a += thumb::insn_len(code16(a));
        it_start_ = addr;
        it_end_ = a;
    }
    // CPS or MSR may unmask a pending exception: the run loop looks before the next instruction.
    if (fl & kMaskOp) deadline_ = std::min(deadline_, now + 1);
    if ((fl & kCountdown) && !in_it && countdown(addr, now)) {
        last_pc_ = addr;
        return true;
    }
    if (gate_.loop_back(last_pc_, addr)) loop_closed(addr, now);
    last_pc_ = addr;
    return true;
}

// --- I/O -----------------------------------------------------------------------

// Under the manual model a store to a peripheral or the FSMC goes through the
// write buffer: the core goes on while its bus transfer runs, and the next
// such access waits until the transfer is done. The stall is counted, and the
// clock set to when the access reaches the bus.
uint64_t Core::bus_wait(uint64_t now) {
    if (!manual() || bus_free_ <= now) return 0;
    const uint64_t stall = bus_free_ - now;
    extra_ += stall;
    clock_.set_cycles(now + stall);
    return stall;
}

uint32_t Core::io_read(uint32_t addr, unsigned size) {
    sync_clock();
    bus_wait(clock_.cycles());
    io_since_loop_ = true;
    last_read_ = addr;
    if (addr == kCycleCounter && size == 4) return bus_.cycle_counter();
    uint32_t v = 0, wait = 0;
    if (!bus_.io_read(addr, size, v, wait)) {
        io_bus_error(addr, false);
        return 0;
    }
    extra_ += wait;
    return v;
}

void Core::io_write(uint32_t addr, unsigned size, uint32_t value) {
    sync_clock();
    const uint64_t start = clock_.cycles() + bus_wait(clock_.cycles());
    io_since_loop_ = true;
    uint32_t wait = 0;
    bool reschedule = false;
    if (!bus_.io_write(addr, size, value, wait, reschedule)) {
        io_bus_error(addr, true);
        return;
    }
    if (manual()) bus_free_ = start + wait + 1;
    else extra_ += wait;
    // Timer, interrupt and clock changes move the next event: let the run loop look again.
    if (reschedule) request_stop();
}

// One dispatch for BKPT: a debugger first, then semihosting, then the fault.
void Core::on_bkpt(uint32_t pc) {
    const uint16_t insn = code16(pc);
    // A semihosting call is answered with a debugger attached too: the host is
    // the debugger's side, as a probe with semihosting enabled answers it.
    if (debugger_attached_ && !(semihosting_ && insn == 0xBEAB)) {
        hit_bkpt_ = true;
        set_reg(Reg::PC, pc | 1);
        request_stop();
        return;
    }
    if (semihosting_ && insn == 0xBEAB) {
        SemihostingCall call{reg(Reg::R0), reg(Reg::R1)};
        clock_.set_cycles(cycles());
        const uint32_t r0 = semihosting_(call);
        set_reg(Reg::R0, r0);
        set_reg(Reg::PC, (pc + 2) | 1);
        if (call.exit) {
            exit_status_ = call.exit_status;
            exit_req_ = true;
        }
        request_stop();
        return;
    }
    FaultInfo f{"breakpoint instruction with no debugger attached", pc, 0, 0, 0, 0};
    f.hfsr = 1u << 31;  // DEBUGEVT
    raise_fault(f);
}

void Core::on_mem_access(uint32_t addr, unsigned size, bool write) { check_watch(addr, size, write); }

void Core::check_watch(uint32_t addr, unsigned size, bool write) {
    for (const Watchpoint& w : watchpoints_) {
        if (!(w.kind & (write ? Watchpoint::Write : Watchpoint::Read))) continue;
        if (addr < w.addr + w.len && w.addr < addr + size) {
            hit_watch_ = true;
            watch_hit_ = w;
            watch_addr_ = addr;
            // The access completes; the stop comes before the next instruction.
            request_stop();
            return;
        }
    }
}

void Core::add_watchpoint(Watchpoint w) {
    watchpoints_.push_back(w);
    watch_ranges_changed();
}

void Core::watch_ranges_changed() {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const Watchpoint& x : watchpoints_) ranges.push_back({x.addr, x.len});
    engine_->watch_accesses(ranges);
}

void Core::remove_watchpoint(Watchpoint w) {
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                           [&](const Watchpoint& x) { return x.addr == w.addr && x.len == w.len && x.kind == w.kind; });
    if (it == watchpoints_.end()) return;
    watchpoints_.erase(it);
    watch_ranges_changed();
}

StopReason Core::step() {
    // One instruction: the deadline one cycle on lets exactly one start; a
    // breakpoint where the step starts is stepped over, as a debugger expects.
    stepping_ = true;
    skip_break_once_ = true;
    asleep_ = false;  // a debugger's step wakes the core
    const StopReason r = run(cycles() + 1);
    stepping_ = false;
    skip_break_once_ = false;
    return r;
}

void Core::on_ram_write(uint32_t a, unsigned size) {
    if (a >= own_lo_ && a + size <= own_hi_) return;
    if (++stray_count_ <= 100) strays_.push_back({reg(Reg::PC), a, size});
}

void Core::on_event(CpuEvent e, uint32_t pc, uint32_t number) {
    switch (e) {
    case CpuEvent::ExceptionExit: exception_return(pc | 1); break;
    case CpuEvent::Svc:
        // An SVC that cannot be taken now (masked, or not above the execution
        // priority) escalates to HardFault.
        if (bus_.priority(kSvc) >= exec_priority()) raise_fault({"SVC with the exception masked or at a priority that cannot preempt", pc, 0, 0, 0, 0});
        else take_exception(kSvc, pc);
        break;

    case CpuEvent::Bkpt: on_bkpt(pc); break;
    case CpuEvent::Undefined: raise_fault({"undefined instruction", pc, 0, 1u << 16, 0, 0}); break;
    case CpuEvent::NoCoprocessor: raise_fault({"no coprocessor", pc, 0, 1u << 19, 0, 0}); break;
    case CpuEvent::InvalidState: raise_fault({"invalid state", pc, 0, 1u << 17, 0, 0}); break;
    case CpuEvent::Sleep: sleep(code16(pc - 2) == 0xBF20 || (code16(pc - 4) == 0xF3AF && code16(pc - 2) == 0x8002)); break;
    case CpuEvent::DivideByZero: raise_fault({"division by zero (CCR.DIV_0_TRP)", pc, 0, 1u << 25, 0, 0}); break;
    case CpuEvent::Other: raise_fault({"CPU exception " + std::to_string(number), pc, 0, 0, 0, 0}); break;
    }
}

// WFI, WFE and sleep-on-exit: the run loop idles the clock on from event to
// event (counted as skipped) until an exception wakes the core.
void Core::sleep(bool wfe) {
    asleep_ = true;
    wfe_ = wfe;
    woken_ = false;
    request_stop();
}

// PM0056 4.2 (WFE): an event while the core waits in WFE wakes it and is
// spent; any other time it stays in the event register for the next WFE.
void Core::signal_event() {
    if (asleep_ && wfe_) woken_ = true;
    else engine_->signal_event();
}

// --- exceptions -----------------------------------------------------------------

// The execution priority: the active exceptions' group priorities, boosted by
// BASEPRI (as a group priority), PRIMASK (to 0) and FAULTMASK (to -1: all but NMI).
int Core::exec_priority(bool primask) {
    int p = 256;
    for (int e : active_) p = std::min(p, bus_.priority(e));
    const uint32_t basepri = reg(Reg::BASEPRI) & 0xF0;
    if (basepri) p = std::min(p, bus_.group(static_cast<int>(basepri)));
    if (primask && (reg(Reg::PRIMASK) & 1)) p = std::min(p, 0);
    if (reg(Reg::FAULTMASK) & 1) p = std::min(p, -1);
    return p;
}

uint32_t Core::mem32(uint32_t a) {
    uint32_t v = 0;
    if (const uint8_t* p = bus_.memory(a, 4)) std::memcpy(&v, p, 4);
    return v;
}

void Core::take_exception(int exc, uint32_t return_pc) {
    const bool handler = !active_.empty();
    const bool psp = !handler && (reg(Reg::CONTROL) & 2);
    const uint32_t sp = reg(psp ? Reg::PSP : Reg::SP);
    const uint32_t xpsr = reg(Reg::XPSR);
    uint32_t frame = sp - 32;
    const bool realign = bus_.stack_align8() && (frame & 4);
    if (realign) frame -= 4;
    uint8_t* mem = bus_.memory(frame, 32);
    const bool stacked = mem && frame >= kRamBase;
    if (stacked) {
        uint32_t words[8];
        for (int i = 0; i < 6; ++i) words[i] = reg(kFrameRegs[i]);
        words[6] = return_pc & ~1u;
        words[7] = (xpsr & ~(1u << 9)) | (realign ? 1u << 9 : 0);
        std::memcpy(mem, words, sizeof words);
    }
    // The stack pointer moves before the pushes, whether or not they land.
    set_reg(psp ? Reg::PSP : Reg::SP, frame);
    const uint32_t exc_return = handler ? 0xFFFFFFF1 : psp ? 0xFFFFFFFD : 0xFFFFFFF9;
    if (!stacked) {
        stacking_error(exc, return_pc, frame, exec_priority(), exc_return);  // `exc` not active yet
        return;
    }
    enter(exc, exc_return);
    extra_ += kEntryCycles;
    // Straight from a return to the next handler: the frame stays, and the
    // core tail-chains in 6 cycles instead of unstacking and stacking again.
    if (manual() && cycles() == returned_at_ + kEntryCycles) extra_ -= kReturnCycles + kEntryCycles - kTailChainCycles;
    returned_at_ = UINT64_MAX;
    late_arrival(exc);
}

// Into the handler of `exc` on the main stack (CONTROL.SPSEL reads 0 inside),
// with `exc_return` in LR; the frame is already where it will be.
void Core::enter(int exc, uint32_t exc_return) {
    set_reg(Reg::CONTROL, reg(Reg::CONTROL) & ~2u);
    set_reg(Reg::LR, exc_return);
    set_reg(Reg::XPSR, (1u << 24) | static_cast<uint32_t>(exc));
    set_reg(Reg::PC, mem32(bus_.vtor() + 4 * static_cast<uint32_t>(exc)) | 1);
    active_.push_back(exc);
    bus_.set_active(exc, true);
    ++exc_count_[exc & 127];
    if (exc >= kHardFault && exc <= kUsageFault) {
        clock_.set_cycles(cycles());
        entered_ps_[exc] = clock_.ps();
    }
    loop_regs_valid_ = false;
}

// Late arrival: an exception pending by the last cycle of an entry that would
// preempt the one being entered is taken instead, on the same frame; the first
// stays pending, to tail-chain after it. (A HardFault gives way only to NMI,
// which nothing raises at a time of its own here, so it is not looked at.)
void Core::late_arrival(int entered) {
    if (stepping_ || entered == kHardFault || entered == kNmi) return;
    clock_.set_cycles(cycles() - 1);
    bus_.update();
    const int late = bus_.take_pending(bus_.priority(entered));
    clock_.set_cycles(cycles());
    if (!late) return;
    active_.pop_back();
    bus_.set_active(entered, false);
    --exc_count_[entered & 127];
    bus_.set_pending(entered);
    enter(late, reg(Reg::LR));
}

void Core::exception_return(uint32_t exc_return) {
    if (active_.empty()) {
        raise_fault({"exception return in thread mode", reg(Reg::PC), 0, 1u << 18, 0, 0});
        return;
    }
    // INVPC: an EXC_RETURN that is none of the three, or one whose mode does not
    // match the nesting (thread mode from a nested handler, a handler from the last).
    const bool to_thread = exc_return == 0xFFFFFFF9 || exc_return == 0xFFFFFFFD;
    if ((!to_thread && exc_return != 0xFFFFFFF1) || to_thread != (active_.size() == 1)) {
        raise_fault({"exception return with EXC_RETURN " + hex(exc_return) +
                         (to_thread || exc_return == 0xFFFFFFF1 ? " that does not match the nesting" : " (not a valid value)"),
                     reg(Reg::PC), 0, 1u << 18, 0, 0});
        return;
    }
    const int exc = active_.back();
    active_.pop_back();
    bus_.set_active(exc, false);
    // Tail-chaining: an exception pending that would preempt the context being
    // returned to is entered on the frame as it stands, nothing unstacked.
    if (!stepping_)
        if (const int next = bus_.take_pending(exec_priority())) {
            enter(next, exc_return);
            extra_ += manual() ? kTailChainCycles : kReturnCycles + kEntryCycles;
            returned_at_ = UINT64_MAX;
            late_arrival(next);
            request_stop();
            return;
        }
    const bool psp = (exc_return & 0xF) == 0xD;
    uint32_t sp = reg(psp ? Reg::PSP : Reg::SP);
    const uint8_t* mem = bus_.memory(sp, 32);
    if (!mem || sp < kRamBase) return unstacking_error(exc_return, sp);
    uint32_t words[8];
    std::memcpy(words, mem, sizeof words);
    for (int i = 0; i < 6; ++i) set_reg(kFrameRegs[i], words[i]);
    const uint32_t pc = words[6], xpsr = words[7];
    sp += 32 + ((xpsr & (1u << 9)) ? 4 : 0);
    // Back to the stack the frame came from; thread mode on the process stack sets SPSEL again.
    if (psp) {
        set_reg(Reg::PSP, sp);
        set_reg(Reg::CONTROL, reg(Reg::CONTROL) | 2u);
    } else {
        set_reg(Reg::SP, sp);  // handler mode: the main stack
    }
    // The stacked xPSR as it is: a T bit clear makes the next instruction an INVSTATE UsageFault.
    set_reg(Reg::XPSR, xpsr & ~(1u << 9));
    set_reg(Reg::PC, pc | 1);
    extra_ += kReturnCycles;
    returned_at_ = cycles();
    loop_regs_valid_ = false;
    // Sleep-on-exit: thread mode does not run until an exception wakes the
    // core; it is taken from the thread's frame as it stands.
    if (active_.empty() && bus_.sleep_on_exit()) sleep(false);
    request_stop();  // a pending exception may tail-chain
}

// --- the run loop ------------------------------------------------------------------

StopReason Core::run(uint64_t end_cycle, const std::function<bool()>& cond, uint64_t check_cycles) {
    for (;;) {
        clock_.set_cycles(cycles());
        bus_.update();
        // A fault that stopped the run comes before any exception it let in.
        if (lockup_fault_) return StopReason::Lockup;
        if (fault_stop_) {
            fault_stop_ = false;
            return StopReason::Fault;
        }
        if (!stepping_)
            if (int exc = bus_.take_pending(exec_priority())) {
                take_exception(exc, reg(Reg::PC));
                asleep_ = false;
            }
        if (lockup_fault_) return StopReason::Lockup;
        if (fault_stop_) {
            fault_stop_ = false;
            return StopReason::Fault;
        }
        bus_.after_look();
        if (halt_req_) {
            halt_req_ = false;
            return StopReason::Halted;
        }
        if (exit_req_) {
            exit_req_ = false;
            return StopReason::Semihosting;
        }
        if (hit_break_ || hit_bkpt_) {
            hit_break_ = hit_bkpt_ = false;
            return StopReason::Breakpoint;
        }
        if (hit_watch_) {
            hit_watch_ = false;
            return StopReason::Watchpoint;
        }
        if (returned_) {
            returned_ = false;
            return StopReason::Returned;
        }
        if (cond && cond()) return StopReason::Condition;
        if (cycles() >= end_cycle) return StopReason::Time;
        deadline_ = std::min({end_cycle, bus_.next_event_cycle(), check_cycles ? cycles() + check_cycles : UINT64_MAX});
        // Asleep: the clock runs on to the next event as the core idles. An
        // exception wakes it, and after WFI so does one PRIMASK alone holds
        // off (the core then runs on without taking it); WFE wakes on an event.
        if (asleep_ && !stepping_ && (wfe_ ? woken_ : bus_.peek_pending(exec_priority(false)) != 0)) asleep_ = false;
        if (asleep_ && deadline_ != UINT64_MAX) {
            const uint64_t idle = std::max<uint64_t>(deadline_ - std::min(deadline_, cycles()), 1);
            skipped_ += idle;
            extra_ += idle;
            continue;
        }
        asleep_ = false;  // nothing could ever wake it: run on rather than hang
        stop_req_ = false;
        last_pc_ = 1;
        const CpuError e = engine_->run(reg(Reg::PC));
        clock_.set_cycles(cycles());
        // A bus error on an I/O access came first: what followed it is moot.
        if (io_fault_) {
            FaultInfo f = *io_fault_;
            io_fault_.reset();
            raise_fault(f);
        } else if (e != CpuError::None) {
            memory_fault(e);
        }
    }
}

}  // namespace vb
