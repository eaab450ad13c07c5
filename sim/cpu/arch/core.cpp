#include "cpu/arch/core.h"

#include <algorithm>
#include <cstring>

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

// Thumb-2: a halfword whose top five bits are 11101, 11110 or 11111 starts a 32-bit instruction.
inline unsigned insn_len(uint16_t h) { return (h >> 11) >= 0x1D ? 4 : 2; }

// Instructions that leave registers and memory as they found them when run again
// on the same state: loads, compares, branches. A self-loop made only of these,
// with its registers unchanged after a pass, can only be released by an exception.
bool is_pure(uint16_t h, uint16_t h2) {
    if (insn_len(h) == 4) return (h & 0xFFF0) == 0xF8D0 && (h2 & 0xF000) != 0xF000;  // LDR.W Rt, [Rn, #imm12]
    if ((h & 0xF800) == 0x6800 || (h & 0xF800) == 0x7800 || (h & 0xF800) == 0x8800) return true;  // LDR/LDRB/LDRH imm
    if ((h & 0xF800) == 0x4800 || (h & 0xF800) == 0x9800) return true;  // LDR literal, SP-relative
    if ((h & 0xF800) == 0x2800 || (h & 0xFFC0) == 0x4280 || (h & 0xFF00) == 0x4500 || (h & 0xFFC0) == 0x4200)
        return true;  // CMP imm, CMP reg, CMP high, TST
    if ((h & 0xF000) == 0xD000 && (h & 0x0E00) != 0x0E00) return true;  // B<cond>
    if ((h & 0xF800) == 0xE000 || (h & 0xF500) == 0xB100 || h == 0xBF00) return true;  // B, CBZ/CBNZ, NOP
    return false;
}

// A poll of a counter until a due value: `1: ldr rT, [rC]; subs rT, rT, rD;
// bmi 1b`. Its registers T, C, D, or false.
bool poll_regs(uint16_t h0, uint16_t h1, uint16_t h2, int& t, int& c, int& d) {
    if ((h0 & 0xFFC0) != 0x6800 || (h1 & 0xFE00) != 0x1A00 || h2 != 0xD4FC) return false;
    t = h0 & 7;
    c = (h0 >> 3) & 7;
    d = (h1 >> 6) & 7;
    return (h1 & 7) == t && ((h1 >> 3) & 7) == t && d != t && c != t;
}

constexpr uint32_t kCycleCounter = 0xE0001004;  // DWT CYCCNT

// `subs rd, #1` (or `subs rd, rd, #1`) followed by `bne` back to it: the
// register it counts down, or -1.
int countdown_reg(uint16_t h, uint16_t h2) {
    if (h2 != 0xD1FD) return -1;
    if ((h & 0xF8FF) == 0x3801) return (h >> 8) & 7;
    if ((h & 0xFFC0) == 0x1E40 && ((h >> 3) & 7) == (h & 7)) return h & 7;
    return -1;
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
    gate_.loop_span = cfg_.fast_forward ? 24 : 0;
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
        if (addr < last_pc_ && last_pc_ - addr <= 24 && cfg_.fast_forward) loop_closed(addr, now);
        last_pc_ = addr;
        return true;
    }
    return on_insn_slow(addr, f, now);
}

bool Core::on_insn_slow(uint32_t addr, uint8_t* f, uint64_t now) {
    if (f && !(*f & kDecoded)) {
        const uint16_t h = code16(addr);
        const int rd = countdown_reg(h, code16(addr + 2));
        *f |= kDecoded | (rd >= 0 && cfg_.fast_forward ? kCountdown : 0);
        if ((h & 0xFF00) == 0xBF00 && (h & 0xF)) *f |= kIt;  // IT with a mask (not a hint)
        if ((h & 0xFFEC) == 0xB660 || ((h & 0xFFE0) == 0xF380 && (code16(addr + 2) & 0xD000) == 0x8000))
            *f |= kMaskOp;  // CPS, MSR
    }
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
        const uint16_t h = code16(addr);
        uint32_t a = addr + 2;
        for (int i = 0, n = 4 - __builtin_ctz(h & 0xF); i < n; ++i) a += insn_len(code16(a));
        it_start_ = addr;
        it_end_ = a;
    }
    // CPS or MSR may unmask a pending exception: the run loop looks before the next instruction.
    if (fl & kMaskOp) deadline_ = std::min(deadline_, now + 1);
    if ((fl & kCountdown) && !in_it && countdown(addr, now)) {
        last_pc_ = addr;
        return true;
    }
    if (addr < last_pc_ && last_pc_ - addr <= 24 && cfg_.fast_forward) loop_closed(addr, now);
    last_pc_ = addr;
    return true;
}

// A jump back by a few instructions closes a loop: maybe a busy-wait.
void Core::loop_closed(uint32_t addr, uint64_t now) {
    loop_len_ = retired_ - loop_start_retired_;
    loop_start_retired_ = retired_;
    loop_cycles_ = now - loop_start_cycles_;
    loop_start_cycles_ = now;
    if (addr == loop_head_ && !io_since_loop_ && loop_pure(addr, last_pc_)) {
        try_fast_forward(now);
    } else {
        if (addr == loop_head_ && last_read_ == kCycleCounter && loop_len_ == 3) cycle_poll(addr, now);
        loop_regs_valid_ = false;
    }
    loop_head_ = addr;
    io_since_loop_ = false;
}

// At the head of a countdown loop with n passes to go, all but the last are
// skipped (short of the next deadline); the last runs, so the exit is the
// loop's own. The flags the skipped passes would leave are never seen: the
// subs about to run sets all four.
bool Core::countdown(uint32_t pc, uint64_t now) {
    // The code may have changed under the flag (a store into code in RAM).
    const int r = countdown_reg(code16(pc), code16(pc + 2));
    if (r < 0) return false;
    const Reg rd = static_cast<Reg>(r);
    const uint32_t n = engine_->reg(rd);
    // Each pass is two instructions; under the manual model what they cost
    // (the branch, the flash) is measured on one pass first.
    uint64_t pass = 2;
    if (manual()) {
        const bool measured = cd_head_ == pc && retired_ - cd_retired_ == 2 && n == cd_count_ - 1;
        pass = now - cd_cycles_;
        cd_head_ = pc;
        cd_retired_ = retired_;
        cd_cycles_ = now;
        cd_count_ = n;
        if (!measured || pass < 2) return false;
    }
    const uint64_t passes = n ? n : 1ull << 32;
    // The pass starting now must still start before the deadline.
    uint64_t k = passes - 1;
    if (deadline_ != UINT64_MAX) k = std::min<uint64_t>(k, (deadline_ - now - 1) / pass);
    if (k == 0) return false;
    engine_->set_reg(rd, static_cast<uint32_t>(n - k));
    retired_ += 2 * k;
    extra_ += (pass - 2) * k;
    skipped_ += pass * k;
    skipped_insns_ += 2 * k;
    cd_head_ = 1;
    return true;
}

// At the head of a poll of the DWT cycle counter: rT holds what the last pass
// read less the due value. Once two passes have shown the reads as far apart
// as their cycles, the passes whose read still falls short are skipped (short
// of the next deadline), leaving rT and the flags as the last of them would;
// the pass that reads the due value runs.
bool Core::cycle_poll(uint32_t pc, uint64_t now) {
    // What each recent loop head is, decoded once (code in RAM, which the
    // firmware may rewrite, every time).
    PollShape& shape = poll_shapes_[(pc >> 1) & (poll_shapes_.size() - 1)];
    if (shape.head != pc || pc - kRamBase < kRamSize) {
        int rt = 0, rc = 0, rd = 0;
        shape.head = pc;
        shape.poll = poll_regs(code16(pc), code16(pc + 2), code16(pc + 4), rt, rc, rd);
        shape.t = static_cast<uint8_t>(rt);
        shape.c = static_cast<uint8_t>(rc);
        shape.d = static_cast<uint8_t>(rd);
    }
    if (!shape.poll) return false;
    const int t = shape.t, c = shape.c, d = shape.d;
    if (engine_->reg(static_cast<Reg>(c)) != kCycleCounter) return false;
    const uint32_t diff = engine_->reg(static_cast<Reg>(t)), due = engine_->reg(static_cast<Reg>(d));
    const uint64_t pass = now - poll_cycles_;
    const bool measured = poll_head_ == pc && retired_ - poll_retired_ == 3 && due == poll_due_ &&
                          diff - poll_diff_ == pass && static_cast<int32_t>(diff) < 0;
    poll_head_ = pc;
    poll_retired_ = retired_;
    poll_cycles_ = now;
    poll_diff_ = diff;
    poll_due_ = due;
    if (!measured || pass < 3) return false;
    // The next read comes `pass` after the last; the first to reach the due value ends the loop.
    const uint64_t short_by = 0u - static_cast<uint64_t>(static_cast<int32_t>(diff));
    uint64_t k = (short_by + pass - 1) / pass - 1;
    if (deadline_ != UINT64_MAX) k = std::min<uint64_t>(k, (deadline_ - now - 1) / pass);
    if (k == 0) return false;
    const uint32_t left = diff + static_cast<uint32_t>(k * pass), read = left + due;
    engine_->set_reg(static_cast<Reg>(t), left);
    const bool n = left >> 31, z = left == 0, carry = read >= due, overflow = (((read ^ due) & (read ^ left)) >> 31) != 0;
    const uint32_t xpsr = engine_->reg(Reg::XPSR) & 0x0FFFFFFF;
    engine_->set_reg(Reg::XPSR, xpsr | (n ? 1u << 31 : 0) | (z ? 1u << 30 : 0) | (carry ? 1u << 29 : 0) |
                                    (overflow ? 1u << 28 : 0));
    retired_ += 3 * k;
    extra_ += (pass - 3) * k;
    skipped_ += pass * k;
    skipped_insns_ += 3 * k;
    poll_head_ = 1;
    return true;
}

// The loops loop_closed may skip, known from their code: countdowns, polls of
// the cycle counter, busy-waits of pure instructions.
bool Core::skips_loop(void* core, uint32_t head, uint32_t end) {
    Core& c = *static_cast<Core*>(core);
    int t = 0, r = 0, d = 0;
    const uint16_t h0 = c.code16(head), h1 = c.code16(head + 2);
    return countdown_reg(h0, h1) >= 0 || poll_regs(h0, h1, c.code16(head + 4), t, r, d) || c.loop_pure(head, end);
}

// A backward loop of loads, compares and branches only, up to its closing branch.
bool Core::loop_pure(uint32_t head, uint32_t end) {
    uint32_t off = head - kFlashBase;
    if (off >= kFlashSize || end - kFlashBase >= kFlashSize) return false;
    uint8_t& f = flash_flags_[off / 2];
    if (!(f & kLoopKnown) || loop_end_[off / 2] != end) {
        bool pure = true;
        for (uint32_t a = head; a <= end && pure;) {
            uint16_t h = code16(a);
            pure = is_pure(h, code16(a + 2));
            a += insn_len(h);
        }
        loop_end_[off / 2] = end;
        f = static_cast<uint8_t>((f & ~kLoopPure) | kLoopKnown | (pure ? kLoopPure : 0));
    }
    return f & kLoopPure;
}

// A pass of a pure loop that left every register as it was will repeat
// identically until an exception changes memory: skip to just before the next event.
void Core::try_fast_forward(uint64_t now) {
    static constexpr Reg kRegs[17] = {Reg::R0, Reg::R1, Reg::R2,  Reg::R3,  Reg::R4,  Reg::R5,   Reg::R6,
                                      Reg::R7, Reg::R8, Reg::R9,  Reg::R10, Reg::R11, Reg::R12,  Reg::SP,
                                      Reg::LR, Reg::XPSR, Reg::PRIMASK};
    std::array<uint32_t, 17> r;
    for (int i = 0; i < 17; ++i) r[i] = engine_->reg(kRegs[i]);
    // Two passes alike: code the core did not see between two closes (a loop
    // around this one, run on by the engine) is not taken for a pass.
    const bool alike = loop_len_ == pass_len_ && loop_cycles_ == pass_cycles_;
    pass_len_ = loop_len_;
    pass_cycles_ = loop_cycles_;
    if (loop_regs_valid_ && alike && r == loop_regs_ && deadline_ != UINT64_MAX && loop_cycles_ >= loop_len_ &&
        deadline_ > now + 2 * loop_cycles_) {
        uint64_t k = (deadline_ - now) / loop_cycles_ - 1;
        retired_ += k * loop_len_;
        extra_ += k * (loop_cycles_ - loop_len_);
        skipped_ += k * loop_cycles_;
        skipped_insns_ += k * loop_len_;
        loop_start_cycles_ = now + k * loop_cycles_;
    }
    loop_regs_ = r;
    loop_regs_valid_ = true;
    loop_start_retired_ = retired_;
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
    case CpuEvent::Sleep: sleep(); break;
    case CpuEvent::DivideByZero: raise_fault({"division by zero (CCR.DIV_0_TRP)", pc, 0, 1u << 25, 0, 0}); break;
    case CpuEvent::Other: raise_fault({"CPU exception " + std::to_string(number), pc, 0, 0, 0, 0}); break;
    }
}

// WFI, WFE and sleep-on-exit: the run loop idles the clock on from event to
// event (counted as skipped) until an exception wakes the core.
void Core::sleep() {
    asleep_ = true;
    request_stop();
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
    if (active_.empty() && bus_.sleep_on_exit()) sleep();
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
        // exception wakes it, and so does one PRIMASK alone holds off (the
        // core then runs on without taking it).
        if (asleep_ && !stepping_ && bus_.peek_pending(exec_priority(false))) asleep_ = false;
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
