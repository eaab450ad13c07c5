// Branches and the ways out: counting, leaving for the dispatcher, chaining
// into the target's block, and loops back into the block's own code.
#include "cpu/thumb/jit/layout.h"
#include "cpu/thumb/jit/translator.h"
#include "cpu/thumb/thumb_timing.h"

namespace vb::thumb {

using namespace x64;
using namespace layout;

// A jump taken when the condition passes, on the flags as they are.
uint8_t* Translator::jump_if(unsigned cond) {
    const Mem f[4] = {kZ, kC, kN, kV};
    switch (cond >> 1) {
    case 0: case 1: case 2: case 3:
        e_.cmp8(f[cond >> 1], 0);
        return e_.jcc((cond & 1) ? E : NE);
    case 4:  // HI: C and not Z
        e_.movzx8(RAX, kZ);
        e_.xor_(RAX, 1u);
        e_.and8(RAX, kC);
        return e_.jcc((cond & 1) ? E : NE);
    case 5:  // GE: N == V
        e_.movzx8(RAX, kN);
        e_.cmp8(RAX, kV);
        return e_.jcc((cond & 1) ? NE : E);
    default:  // GT: not Z and N == V
        e_.movzx8(RAX, kN);
        e_.xor8(RAX, kV);
        e_.or8(RAX, kZ);
        return e_.jcc((cond & 1) ? NE : E);
    }
}

// The counts of the instructions done (the first was counted on the way in),
// and the last of them for the core's loop detection.
void Translator::count(uint32_t d_retired, int64_t d_extra, uint32_t last) {
    if (d_retired) e_.add64(kRetired, static_cast<int32_t>(d_retired));
    if (d_extra) e_.add64(kExtra, static_cast<int32_t>(d_extra));
    e_.mov(kLastPc, last);
}

// Out to the dispatcher, to go on at `next`: 0 in sequence, 1 after a taken branch, 3 at a fault.
void Translator::exit_to(uint32_t next, uint32_t code) {
    e_.mov(kPc, next);
    e_.mov(kNext, next);
    e_.mov(RAX, code);
    e_.jmp(j_.epilogue_);
}

// Out after instruction i.
void Translator::leave(size_t i, uint32_t next, uint32_t code, bool back) {
    if (back) rc_.write_back(e_);
    const uint8_t it = insns_[i].it;
    if (it && (it & 7)) e_.mov8(kIt, static_cast<uint8_t>((it & 0xE0) | ((it << 1) & 0x1F)));  // the rest of the IT block
    count(static_cast<uint32_t>(i), before_[i + 1], insns_[i].pc);
    exit_to(next, code);
}

// The instruction a taken branch lands on in this block, or -1 (also for one
// inside an IT block, which would run there without its condition).
int Translator::index_of(uint32_t target) const {
    for (size_t t = 0; t < k_; ++t)
        if (insns_[t].pc == target) return insns_[t].u.kind != Uop::Branch && insns_[t].u.cond != 14 ? -1 : static_cast<int>(t);
    return -1;
}

// A short jump back that closes a loop the core skips goes to the core; any other loop runs on here.
bool Translator::to_core(size_t i, uint32_t target) const {
    const uint32_t pc = insns_[i].pc;
    const InsnGate& g = j_.g_;
    return g.loop_back(pc, target) && g.skips_loop && g.skips_loop(g.client, target, pc);
}

// Back to instruction t of this block: the counts go on as if the block had
// been entered there, and the registers stay where they are.
void Translator::loop_back(size_t i, size_t t, int64_t taken_cost) {
    loops_ = true;
    const Slot& head = *insns_[t].s;
    const int64_t adj = manual() ? head.jumped : 0;
    const int64_t to_last = static_cast<int64_t>(k_ - 1 - t) + before_[k_ - 1] - before_[t];
    // The instruction at t must start, and the last one after it, before the deadline.
    e_.mov64(RAX, kRetired);
    e_.add64(RAX, kExtra);
    e_.add64(RAX, static_cast<int32_t>(static_cast<int64_t>(i) + before_[i + 1] + taken_cost + adj + to_last));
    e_.cmp64(RAX, kDeadline);
    uint8_t* late = e_.jcc(AE);
    e_.add64(kRetired, static_cast<int32_t>(i + 1 - t));
    e_.add64(kExtra, static_cast<int32_t>(before_[i + 1] + taken_cost + adj - before_[t]));
    e_.jmp(code_at_[t]);
    e_.here(late);
}

// A taken (or fall-through) way to `target` after instruction i.
void Translator::chain(size_t i, uint32_t target, uint32_t extra_cost, bool taken) {
    const bool core = to_core(i, target);
    const int t = taken && !core ? index_of(target) : -1;
    if (t >= 0 && t <= static_cast<int>(i)) loop_back(i, static_cast<size_t>(t), extra_cost);
    rc_.write_back(e_);
    count(static_cast<uint32_t>(i), before_[i + 1] + extra_cost, insns_[i].pc);
    uint8_t* no_chain[2] = {nullptr, nullptr};
    if (!core) {
        Jit::Page& tp = j_.page_of(target);
        e_.cmp8(kPending, 0);
        no_chain[0] = e_.jcc(NE);
        e_.mov64(RAX, reinterpret_cast<uint64_t>(&tp.entry[(target & (kPageSize - 1)) >> 1]));
        e_.mov64(RAX, Mem{RAX});
        e_.test64(RAX, RAX);
        no_chain[1] = e_.jcc(E);
        if (!taken) e_.add64(RAX, Jit::kStub);
        e_.jmp(RAX);
    }
    e_.here({no_chain[0], no_chain[1]});
    exit_to(target, taken ? 1 : 0);
}

void Translator::emit_branch(size_t i) {
    const Insn& in = insns_[i];
    const Uop& u = in.u;
    const uint32_t fall = in.pc + in.s->len;
    if (u.link) {
        e_.mov(RAX, fall | 1);
        rc_.put(e_, 14, RAX);
    }
    const bool taken_is_fall = u.target == fall;
    const uint32_t taken_cost = manual() ? refill_cycles(j_.timing_, in.s->cost.taken, u.target) : 0;
    uint8_t* to_taken = nullptr;
    if (taken_is_fall) {
        // Both ways are the fall-through (no refill): nothing to test.
    } else if (u.cbz >= 0) {
        rc_.get(e_, RAX, u.cbz);
        e_.test(RAX, RAX);
        to_taken = e_.jcc(u.cbnz ? NE : E);
    } else if (u.cond != 14) {
        to_taken = jump_if(u.cond);
    }
    if (!taken_is_fall && u.cbz < 0 && u.cond == 14) {
        chain(i, u.target, taken_cost, true);
        return;
    }
    if (i + 1 < k_) {
        // Not the block's last: when not taken, on into the next instruction's code.
        if (to_taken) {
            uint8_t* on = e_.jmp();
            e_.here(to_taken);
            chain(i, u.target, taken_cost, true);
            e_.here(on);
        }
        return;
    }
    chain(i, fall, 0, false);
    if (to_taken) {
        e_.here(to_taken);
        chain(i, u.target, taken_cost, true);
    }
}

void Translator::emit_bx(size_t i) {
    const Insn& in = insns_[i];
    rc_.get(e_, RAX, in.u.rm);
    if (in.u.link) {
        e_.mov(RCX, (in.pc + 2) | 1);
        rc_.put(e_, 14, RCX);
    }
    dynamic_branch(i, in.s->cost.taken);
}

// TBB/TBH: the table's entry (through the same access as a load), then on to
// the PC plus twice it.
void Translator::emit_table_branch(size_t i) {
    const Insn& in = insns_[i];
    const Uop& u = in.u;
    if (u.rn == 15) e_.mov(RAX, in.pc + 4);  // a table right after the instruction
    else rc_.get(e_, RAX, u.rn);
    rc_.get(e_, RCX, u.rm);
    if (u.size == 2) e_.add(RCX, RCX);
    e_.add(RAX, RCX);
    access(i, true, u.size, false, -1, true);
    e_.add(RAX, RAX);
    e_.add(RAX, in.pc + 4);
    e_.or_(RAX, 1u);
    dynamic_branch(i, in.s->cost.taken);
}

// A branch to a register's value (in eax), as BX does it: interworking and
// exception returns through the Machine, the refill, then on into the block there.
void Translator::dynamic_branch(size_t i, uint32_t taken) {
    const CycleTiming& tm = j_.timing_;
    const uint32_t pc_i = insns_[i].pc, fall = pc_i + insns_[i].s->len;
    rc_.write_back(e_);
    e_.mov(kNext, fall);
    e_.test_al(1);
    uint8_t* slow1 = e_.jcc(E);
    e_.cmp(kIpsr, 0);
    uint8_t* plain = e_.jcc(E);
    e_.cmp(RAX, 0xF0000000);
    uint8_t* slow2 = e_.jcc(AE);
    e_.here(plain);
    e_.and_(RAX, ~1u);
    e_.mov(kNext, RAX);
    uint8_t* done = e_.jmp();
    e_.here({slow1, slow2});
    e_.mov64(RDI, R12);
    e_.mov(RSI, RAX);
    e_.call(reinterpret_cast<const void*>(&Jit::bx_helper));
    e_.here(done);
    count(static_cast<uint32_t>(i), before_[i + 1], pc_i);
    e_.mov(RDX, kNext);
    e_.mov(kPc, RDX);
    e_.cmp(RDX, fall);
    uint8_t* not_taken = e_.jcc(E);
    if (manual()) {
        if (taken) e_.add64(kExtra, static_cast<int32_t>(taken));
        if (tm.flash_latency) {
            e_.mov(RCX, kNext);
            e_.and_(RCX, 0xF7FFFFFF);
            e_.cmp(RCX, tm.flash_size);
            uint8_t* nf = e_.jcc(AE);
            uint8_t* nf2 = nullptr;
            if (!tm.prefetch) {
                e_.mov(RCX, kNext);
                e_.and_(RCX, 7u);
                nf2 = e_.jcc(E);
            }
            e_.add64(kExtra, static_cast<int32_t>(tm.flash_latency));
            e_.here({nf, nf2});
        }
    }
    // On into the target's block: not with an event pending, nor on a short jump back.
    e_.cmp8(kPending, 0);
    uint8_t* no1 = e_.jcc(NE);
    e_.cmp8(kExit, 0);
    uint8_t* no2 = e_.jcc(NE);
    e_.mov(RDX, kNext);
    e_.cmp(RDX, pc_i);
    uint8_t* ahead = e_.jcc(AE);
    e_.mov(RCX, pc_i);
    e_.sub(RCX, RDX);
    e_.cmp(RCX, j_.g_.loop_span);
    uint8_t* no3 = e_.jcc(BE);
    e_.here(ahead);
    e_.mov(RCX, RDX);
    e_.shr(RCX, kPageBits);
    e_.mov64(RAX, reinterpret_cast<uint64_t>(j_.pages_.data()));
    e_.mov64(RAX, Mem{RAX, 0, RCX, 8});
    e_.test64(RAX, RAX);
    uint8_t* no4 = e_.jcc(E);
    e_.mov(RCX, RDX);
    e_.and_(RCX, kPageSize - 2);
    e_.mov64(RAX, Mem{RAX, static_cast<int32_t>(offsetof(Jit::Page, entry)), RCX, 4});
    e_.test64(RAX, RAX);
    uint8_t* no5 = e_.jcc(E);
    e_.jmp(RAX);
    e_.here({no1, no2, no3, no4, no5});
    e_.mov(RAX, 1u);
    e_.jmp(j_.epilogue_);
    e_.here(not_taken);
    e_.mov(RAX, 0u);
    e_.jmp(j_.epilogue_);
}

}  // namespace vb::thumb
