// A block's translation: what it takes, what it costs, which registers live in
// host registers and which flags are ever seen, the ways in and the ways out.
#include "cpu/thumb/jit/translator.h"

#include <cstring>

#include "cpu/thumb/jit/layout.h"
#include "cpu/thumb/thumb_ops.h"

namespace vb::thumb {

using namespace x64;
using namespace layout;

namespace {

constexpr int kMaxInsns = 64;

// A block's last instruction: one that writes the PC.
bool ends_block(const Uop& u) {
    return u.kind == Uop::Branch || u.kind == Uop::Bx || u.kind == Uop::TableBranch ||
           ((u.kind == Uop::Pop || u.kind == Uop::Multiple) && (u.imm >> 15 & 1));
}

// A branch that may fall through: the block goes on after it, the taken way leaves (or loops).
bool conditional(const Uop& u) { return u.kind == Uop::Branch && !u.link && (u.cond != 14 || u.cbz >= 0); }

uint8_t advance_it(uint8_t it) { return (it & 7) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0) | ((it << 1) & 0x1F)); }

// The flags an instruction sets whatever they were (writes), those it reads,
// and whether every flag must be in the Machine before it (it may leave the block).
struct FlagUse {
    uint8_t writes = 0, reads = 0, maybe = 0;  // maybe: set only for some operands (a shift by a register)
    bool barrier = false;
};

FlagUse flag_use(const Uop& u) {
    FlagUse f;
    switch (u.kind) {
    case Uop::Dp: {
        if (u.op == Uop::Adc || u.op == Uop::Sbc || u.shift == RRX) f.reads |= kFlagC;
        if (u.flags == Uop::NZ || u.flags == Uop::NZC) f.writes = kFlagN | kFlagZ;
        if (u.flags == Uop::NZCV) f.writes = kAllFlags;
        if (u.flags == Uop::NZC) {
            // C from the shifter, the immediate, or left as it was.
            const bool by_reg = u.op >= Uop::Lsl && u.op <= Uop::Ror;
            const bool shifts = u.rm >= 0 && !by_reg && !((u.shift == LSL || u.shift == ROR) && u.amount == 0);
            if (shifts || (u.rm < 0 && u.imm_carry >= 0)) f.writes |= kFlagC;
            if (by_reg) f.reads |= kFlagC, f.maybe = kFlagC;  // a shift by 0 keeps C
        }
        break;
    }
    case Uop::Nop: break;
    case Uop::It: f.reads = kAllFlags; break;
    case Uop::Divide:
    case Uop::LongMul:
    default: f.barrier = true; break;
    }
    if (u.cond != 14) {
        // Under a condition: read, and written only if it passes.
        f.reads = kAllFlags;
        f.maybe |= f.writes;
        f.writes = 0;
    }
    if (u.kind == Uop::Divide || u.kind == Uop::LongMul) f.barrier = true;
    return f;
}

}  // namespace

bool Translator::takes(const Uop& u, const Slot& s, bool in_it) {
    if (u.kind == Uop::Unsupported) return false;
    if (in_it) return !s.jumps && (u.kind == Uop::Dp || u.kind == Uop::Nop || u.kind == Uop::Mem);
    return !s.jumps || ends_block(u);
}

// The whole IT block, if the translator takes each of its instructions: each
// then runs under its condition. A way out inside it (after a load or store
// the core saw, or at its fault) leaves ITSTATE as the interpreter has it there.
bool Translator::collect_it(uint32_t& pc, const Slot& s, const Uop& u) {
    const uint32_t page = start_ >> kPageBits;
    std::vector<Insn> body;
    uint32_t q = pc + s.len;
    for (uint8_t it = static_cast<uint8_t>(u.imm); it; it = advance_it(it)) {
        const Slot* t = (q >> kPageBits) == page ? j_.host_.plain_slot(q) : nullptr;
        if (!t) return false;
        Uop v = describe(*t, q, true);
        if (!takes(v, *t, true)) return false;
        v.cond = static_cast<uint8_t>(it >> 4);
        body.push_back({t, v, q, it});
        q += t->len;
    }
    if ((q >> kPageBits) != page || insns_.size() + 1 + body.size() > kMaxInsns) return false;
    insns_.push_back({&s, u, pc});
    insns_.insert(insns_.end(), body.begin(), body.end());
    pc = q;
    return true;
}

bool Translator::collect() {
    uint32_t pc = start_;
    const uint32_t page = start_ >> kPageBits;
    while (insns_.size() < kMaxInsns) {
        const Slot* s = j_.host_.plain_slot(pc);
        if (!s) break;
        const Uop u = describe(*s, pc, false);
        if (u.kind == Uop::It) {
            if (!collect_it(pc, *s, u)) break;
            continue;
        }
        if (!takes(u, *s, false)) break;
        insns_.push_back({s, u, pc});
        pc += s->len;
        if ((ends_block(u) && !conditional(u)) || (pc >> kPageBits) != page) break;
    }
    k_ = insns_.size();
    return k_ > 1 || (k_ == 1 && insns_[0].s->jumps);
}

void Translator::plan_counts() {
    const uint32_t flash_wait = manual() ? j_.timing_.flash_latency : 0;
    pre_.assign(k_, 0);
    before_.assign(k_ + 1, 0);
    for (size_t i = 0; i < k_; ++i) {
        const Uop& u = insns_[i].u;
        // (Under a condition, the wait is counted when the load runs.)
        if (u.kind == Uop::Mem && u.load && u.rn < 0 && (u.k & ~0x08000000u) < j_.timing_.flash_size && !insns_[i].it)
            pre_[i] = flash_wait;
        before_[i + 1] = before_[i] + pre_[i] + insns_[i].s->cyc;
    }
    cost_ = static_cast<uint64_t>(static_cast<int64_t>(k_ - 1) + before_[k_ - 1]);
}

// After instruction i's access (with `extra` as the interpreter has it then):
// the cycles to the start of the last instruction.
uint32_t Translator::rest(size_t i) const {
    const int64_t r = insns_[i].s->cyc +
                      (i + 1 < k_ ? static_cast<int64_t>(k_ - 2 - i) + before_[k_ - 1] - before_[i + 1] : 0);
    return static_cast<uint32_t>(r < 0 ? 0 : r);
}

void Translator::plan_registers() {
    written_before_.assign(k_ + 1, 0);
    touched_from_.assign(k_ + 1, 0);
    int uses[16] = {};
    uint16_t written = 0, touched = 0;
    auto use = [&](int r) {
        if (r >= 0 && r < 15) ++uses[r], touched = static_cast<uint16_t>(touched | 1u << r);
    };
    auto write = [&](int r) {
        if (r >= 0 && r < 15) {
            written = static_cast<uint16_t>(written | 1u << r);
            rc_.set_written(r);
        }
    };
    for (size_t i = 0; i < k_; ++i) {
        const Uop& u = insns_[i].u;
        touched = 0;
        written_before_[i] = written;
        use(u.rd), use(u.rn), use(u.rm), use(u.ra), use(u.cbz);
        switch (u.kind) {
        case Uop::Dp:
        case Uop::Divide: write(u.rd); break;
        case Uop::LongMul: write(u.rd), write(u.ra); break;
        case Uop::Mem:
            if (u.load) write(u.rd);
            if (u.writeback) write(u.rn);
            break;
        case Uop::Dual:
            if (u.load) write(u.rd), write(u.ra);
            if (u.writeback) write(u.rn);
            break;
        case Uop::Push:
        case Uop::Pop:
        case Uop::Multiple: {
            const int base = u.kind == Uop::Multiple ? u.rn : 13;
            use(base), use(base);
            if (u.kind != Uop::Multiple || u.writeback) write(base);
            const bool load = u.kind == Uop::Pop || (u.kind == Uop::Multiple && u.load);
            for (int r = 0; r < 15; ++r)
                if (u.imm >> r & 1) {
                    use(r);
                    if (load) write(r);
                }
            break;
        }
        default: break;
        }
        if (u.link) use(14), write(14);
        touched_from_[i] = touched;
    }
    for (size_t i = k_; i-- > 0;) touched_from_[i] = static_cast<uint16_t>(touched_from_[i] | touched_from_[i + 1]);
    rc_.assign(uses);
}

// A flag an instruction sets is stored only if something sees it: an
// instruction after it that reads it, or a way out before another sets it.
void Translator::plan_flags() {
    keep_flags_.assign(k_, 0);
    uint8_t live = kAllFlags;  // at the block's end every flag is seen
    for (size_t i = k_; i-- > 0;) {
        const FlagUse f = flag_use(insns_[i].u);
        keep_flags_[i] = (f.writes | f.maybe) & live;
        live = static_cast<uint8_t>((live & ~f.writes) | f.reads);
        if (f.barrier) live = kAllFlags;
    }
}

// Whether a branch jumps back into the block's own code: then any register it
// writes may be in its host register only, at any instruction.
void Translator::plan_loops() {
    for (size_t i = 0; i < k_; ++i) {
        const Uop& u = insns_[i].u;
        if (u.kind != Uop::Branch || to_core(i, u.target)) continue;
        const int t = index_of(u.target);
        if (t >= 0 && t <= static_cast<int>(i)) loops_ = true;
    }
}

// The registers to write back before a call at instruction i, and to load again after it.
uint16_t Translator::live_regs(size_t i) const {
    return loops_ ? 0xFFFF : static_cast<uint16_t>(written_before_[i] | touched_from_[i]);
}

// The two ways in from another block: after a taken branch (with what the
// first instruction costs more when not reached in sequence, Slot::jumped)
// and in sequence.
void Translator::emit_stubs(uint8_t* entry, uint8_t* body) {
    const Slot& first = *insns_[0].s;
    const uint32_t taken_adj = manual() ? static_cast<uint32_t>(first.jumped) : 0u;
    for (int which = 0; which < 2; ++which) {
        Emitter s(entry + which * Jit::kStub);
        const uint32_t adj = which == 0 ? taken_adj : 0;
        s.mov64(RAX, kRetired);
        s.add64(RAX, kExtra);
        s.add64(RAX, static_cast<int32_t>(cost_ + adj));
        s.cmp64(RAX, kDeadline);
        uint8_t* bail = s.jcc(AE);
        s.add64(kRetired, 1);
        if (adj) s.add64(kExtra, static_cast<int32_t>(adj));
        s.jmp(body);
        s.here(bail);
        s.mov(kPc, start_);
        s.mov(kNext, start_);
        s.mov(RAX, which == 0 ? 1u : 0u);
        s.jmp(j_.epilogue_);
        while (s.p < entry + (which + 1) * Jit::kStub) s.int3();
    }
}

void Translator::emit_insn(size_t i) {
    static constexpr Emit kEmit[] = {
        nullptr,                        // Unsupported
        &Translator::emit_dp,           // Dp
        &Translator::emit_mem,          // Mem
        &Translator::emit_branch,       // Branch
        &Translator::emit_nop,          // Nop
        &Translator::emit_push_pop,     // Push
        &Translator::emit_push_pop,     // Pop
        &Translator::emit_bx,           // Bx
        &Translator::emit_nop,          // It
        &Translator::emit_multiple,     // Multiple
        &Translator::emit_dual,         // Dual
        &Translator::emit_table_branch, // TableBranch
        &Translator::emit_divide,       // Divide
        &Translator::emit_long_multiply // LongMul
    };
    const Insn& in = insns_[i];
    const Uop& u = in.u;
    code_at_[i] = e_.p;
    // Inside an IT block: an instruction whose condition fails takes one cycle.
    uint8_t* cond_end = nullptr;
    if (u.kind != Uop::Branch && u.cond != 14) {
        uint8_t* run = jump_if(u.cond);
        if (in.s->cyc) e_.sub64(kExtra, in.s->cyc);
        cond_end = e_.jmp();
        e_.here(run);
    }
    (this->*kEmit[u.kind])(i);
    e_.here(cond_end);
    if (!ends_block(u) && i + 1 == k_) {
        // The run ends before an instruction the block leaves to the interpreter.
        rc_.write_back(e_);
        count(static_cast<uint32_t>(i), before_[i + 1], in.pc);
        exit_to(in.pc + in.s->len, 0);
    }
}

void Translator::emit_nop(size_t) {}

// Ways out in the middle, after an access the core saw.
void Translator::emit_exits() {
    for (const Exit& x : exits_) {
        e_.here(x.at);
        leave(x.i, insns_[x.i].pc + insns_[x.i].s->len, 0, true);
    }
}

// The slow paths: the counts as the interpreter has them at this instruction,
// the PC the core may look at, the access, then back or out at a fault.
void Translator::emit_colds() {
    for (const Cold& c : colds_) {
        const Insn& in = insns_[c.i];
        const int32_t dr = static_cast<int32_t>(c.i), dx = static_cast<int32_t>(before_[c.i] + pre_[c.i]);
        e_.here(c.at);
        if (!c.resume) {
            rc_.write_back(e_);
            if (in.it) e_.mov8(kIt, in.it);
            e_.mov64(RDI, R12);
            e_.mov(RSI, RAX);
            e_.call(reinterpret_cast<const void*>(&Jit::unaligned_helper));
            count(static_cast<uint32_t>(c.i), dx, in.pc);
            exit_to(in.pc, 3);
            continue;
        }
        if (dr) e_.add64(kRetired, dr);
        if (dx) e_.add64(kExtra, dx);
        if (in.it) e_.mov8(kIt, in.it);
        e_.mov(kPc, in.pc);
        e_.mov(kLastPc, in.pc);
        if (!c.load) rc_.get(e_, RCX, c.value);
        rc_.write_back(e_, loops_ ? 0xFFFF : written_before_[c.i]);
        e_.mov64(RDI, R12);
        e_.mov(RSI, RAX);
        e_.mov(RDX, static_cast<uint32_t>(c.size));
        if (c.load) {
            e_.mov(RCX, rest(c.i));
            e_.call(reinterpret_cast<const void*>(&Jit::read_helper));
        } else {
            e_.mov(R8, rest(c.i));
            e_.call(reinterpret_cast<const void*>(&Jit::write_helper));
        }
        if (dr) e_.sub64(kRetired, dr);
        if (dx) e_.sub64(kExtra, dx);
        e_.mov(RDX, RAX);  // the value read, past the reloads
        rc_.reload(e_, live_regs(c.i));
        e_.mov(RAX, RDX);
        e_.cmp8(kExit, 2);
        uint8_t* fault = e_.jcc(E);
        if (in.it) e_.mov8(kIt, 0);
        if (c.load && c.sign) {
            if (c.size == 1) e_.movsx8(RAX, RAX);
            else e_.movsx16(RAX, RAX);
        }
        e_.jmp(c.resume);
        e_.here(fault);
        count(static_cast<uint32_t>(c.i), dx, in.pc);
        exit_to(in.pc, 3);
    }
}

uint8_t* Translator::translate(uint8_t*& end) {
    if (!collect()) return nullptr;
    plan_counts();
    plan_registers();
    plan_flags();
    plan_loops();
    e_.d64(cost_);
    uint8_t* const entry = e_.p;
    uint8_t* const body = entry + 2 * Jit::kStub;
    emit_stubs(entry, body);
    e_.p = body;
    rc_.load_all(e_);
    code_at_.assign(k_, nullptr);
    for (size_t i = 0; i < k_; ++i) emit_insn(i);
    emit_exits();
    emit_colds();
    end = e_.p;
    return entry;
}

}  // namespace vb::thumb
