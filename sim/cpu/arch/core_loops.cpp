// Loop skipping: the loops the core recognises from their decoded
// instructions (countdowns, polls of the cycle counter, busy-waits of pure
// instructions), and how a pass of each is skipped without the firmware
// seeing a difference.
#include <algorithm>

#include "cpu/arch/core.h"
#include "cpu/thumb/thumb.h"

namespace vb {

using thumb::kNone;
using thumb::Slot;
using thumb::Uop;

namespace {

// Instructions that leave registers and memory as they found them when run again
// on the same state: loads, compares and tests, branches, hints. A self-loop made
// only of these, with its registers unchanged after a pass, can only be released
// by an exception.
bool is_pure(const Slot& s) {
    switch (s.kind) {
    case Uop::Mem: return s.load && !s.writeback;
    case Uop::Dp: return s.rd == kNone;
    case Uop::Branch: return !s.link;
    case Uop::Nop: return true;
    default: return false;
    }
}

// `subs rD, rD, #1` (or `subs rD, #1`), setting the flags.
bool decrements(const Slot& s) {
    return s.kind == Uop::Dp && s.op == Uop::Sub && s.flags == Uop::NZCV && s.rd < 13 && s.rn == s.rd &&
           s.rm == kNone && s.imm == 1;
}

// A conditional branch (not CBZ/CBNZ) on `cond` from `at` back to `head`.
bool branches_back(const Slot& s, uint32_t at, unsigned cond, uint32_t head) {
    return s.kind == Uop::Branch && s.cond == cond && s.rn == kNone && thumb::branch_target(s, at) == head;
}

constexpr unsigned kNe = 1, kMi = 4;

}  // namespace

Slot Core::decoded(uint32_t addr) {
    Slot s;
    thumb::decode(code16(addr), code16(addr + 2), s);
    return s;
}

// What the core keeps per instruction, learnt the first time it is reached.
uint8_t Core::learn(uint32_t addr) {
    const Slot s = decoded(addr);
    uint8_t f = kDecoded;
    if (cfg_.fast_forward && countdown_reg(addr) >= 0) f |= kCountdown;
    if (s.cost.kind == thumb::Cost::It) f |= kIt;  // IT with a mask (not a hint)
    if (s.masks) f |= kMaskOp;  // CPS, MSR
    return f;
}

// A countdown, `subs rD, #1` followed by `bne` back to it: rD, or -1.
int Core::countdown_reg(uint32_t head) {
    const Slot s = decoded(head);
    if (!decrements(s) || !branches_back(decoded(head + s.len), head + s.len, kNe, head)) return -1;
    return s.rd;
}

// A poll of a counter until a due value: `1: ldr rT, [rC]; subs rT, rT, rD;
// bmi 1b`. Its registers T, C, D, or false.
bool Core::poll_regs(uint32_t head, int& t, int& c, int& d) {
    const Slot ld = decoded(head);
    if (ld.kind != Uop::Mem || !ld.load || ld.sign || ld.size != 4 || ld.rm != kNone || ld.imm || !ld.index ||
        ld.writeback || ld.rn >= 13 || ld.rd >= 13)
        return false;
    const uint32_t at = head + ld.len;
    const Slot sub = decoded(at);
    if (sub.kind != Uop::Dp || sub.op != Uop::Sub || sub.flags != Uop::NZCV || sub.rd != ld.rd || sub.rn != ld.rd ||
        sub.rm >= 13 || sub.shift || sub.amount)
        return false;
    if (!branches_back(decoded(at + sub.len), at + sub.len, kMi, head)) return false;
    t = ld.rd;
    c = ld.rn;
    d = sub.rm;
    return d != t && c != t;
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
    const int r = countdown_reg(pc);
    if (r < 0) return false;
    const Reg rd = static_cast<Reg>(r);
    const uint32_t n = engine_->reg(rd);
    // Each pass is two instructions; under the manual model what they cost
    // (the branch, the flash) is measured on one pass first. Not the first:
    // that one was entered in sequence, and a head reached by the branch may
    // cost more (a 32-bit instruction off a word boundary is two fetches). A
    // head seen once is kept with bit 0 set.
    uint64_t pass = 2;
    if (manual()) {
        const bool follows = (cd_head_ | 1) == (pc | 1) && retired_ - cd_retired_ == 2 && n == cd_count_ - 1;
        const bool measured = follows && cd_head_ == pc;
        pass = now - cd_cycles_;
        cd_head_ = follows ? pc : pc | 1;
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
        shape.poll = poll_regs(pc, rt, rc, rd);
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
    return c.countdown_reg(head) >= 0 || c.poll_regs(head, t, r, d) || c.loop_pure(head, end);
}

// A backward loop of loads, compares, branches and hints only, up to its closing branch.
bool Core::loop_pure(uint32_t head, uint32_t end) {
    uint32_t off = head - kFlashBase;
    if (off >= kFlashSize || end - kFlashBase >= kFlashSize) return false;
    uint8_t& f = flash_flags_[off / 2];
    if (!(f & kLoopKnown) || loop_end_[off / 2] != end) {
        bool pure = true;
        for (uint32_t a = head; a <= end && pure;) {
            const thumb::Slot s = decoded(a);
            pure = is_pure(s);
            a += s.len;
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


}  // namespace vb
