// Data processing: the result in eax, the second operand in ecx; a flag is
// stored only where the block's plan says something sees it.
#include "cpu/thumb/jit/layout.h"
#include "cpu/thumb/jit/translator.h"
#include "cpu/thumb/thumb_ops.h"

namespace vb::thumb {

using namespace x64;
using namespace layout;

namespace {
bool logical(Uop::Op op) { return op <= Uop::Eor || op == Uop::Mov || op == Uop::Mvn; }
}  // namespace

void Translator::set_nz(uint8_t keep) {
    if (!(keep & (kFlagN | kFlagZ))) return;
    e_.test(RAX, RAX);
    if (keep & kFlagN) e_.setcc(S, kN);
    if (keep & kFlagZ) e_.setcc(E, kZ);
}

// After an add or a subtract on x86, which borrows where ARM carries.
void Translator::set_nzcv(bool add, uint8_t keep) {
    if (keep & kFlagN) e_.setcc(S, kN);
    if (keep & kFlagZ) e_.setcc(E, kZ);
    if (keep & kFlagC) e_.setcc(add ? B : AE, kC);
    if (keep & kFlagV) e_.setcc(O, kV);
}

// The second operand into ecx; for a logical op that sets C, the shifter's carry into C.
void Translator::operand2(const Uop& u, bool carry, uint8_t keep) {
    carry = carry && (keep & kFlagC);
    if (u.rm < 0) {
        e_.mov(RCX, u.imm);
        return;
    }
    rc_.get(e_, RCX, u.rm);
    const uint8_t n = u.amount;
    switch (u.shift) {
    case LSL:
        if (n == 0) return;
        e_.shl(RCX, n);
        break;
    case LSR:
    case ASR:
        if (n == 32) {
            e_.bt(RCX, 31);
            if (carry) e_.setcc(B, kC);
            if (u.shift == LSR) e_.xor_(RCX, RCX);
            else e_.sar(RCX, 31);
            return;
        }
        if (u.shift == LSR) e_.shr(RCX, n);
        else e_.sar(RCX, n);
        break;
    case ROR:
        if (n == 0) return;
        e_.ror(RCX, n);
        break;
    default:  // RRX: C in, bit 0 out
        e_.cmp8(kC, 1);
        e_.cmc();
        e_.rcr1(RCX);
        break;
    }
    if (carry) e_.setcc(B, kC);
}

// LSL, LSR, ASR, ROR by the bottom byte of rm, as ARM has them past 31: done
// in 64 bits with the count held at 33, the carry then in a bit of its own. A
// count of 0 leaves C as it was.
void Translator::register_shift(const Uop& u, bool carry, uint8_t keep) {
    carry = carry && (keep & kFlagC);
    rc_.get(e_, RCX, u.rm);
    e_.and_(RCX, 0xFF);
    rc_.get(e_, RAX, u.rn);
    if (u.op == Uop::Ror) {
        uint8_t* zero = carry ? (e_.test(RCX, RCX), e_.jcc(E)) : nullptr;
        e_.ror_cl(RAX);
        if (carry) {
            e_.bt(RAX, 31);
            e_.setcc(B, kC);
            e_.here(zero);
        }
        return;
    }
    e_.cmp(RCX, 33);
    uint8_t* small = e_.jcc(B);
    e_.mov(RCX, 33u);
    e_.here(small);
    if (u.op == Uop::Lsl) {
        e_.shl64_cl(RAX);  // C: bit 32
    } else {
        if (u.op == Uop::Asr) e_.movsxd(RAX, RAX);
        e_.shl64(RAX, 1);  // C: bit 0 after the shift
        if (u.op == Uop::Asr) e_.sar64_cl(RAX);
        else e_.shr64_cl(RAX);
    }
    if (carry) {
        e_.test(RCX, RCX);
        uint8_t* zero = e_.jcc(E);
        e_.mov64(RDX, RAX);
        e_.shr64(RDX, u.op == Uop::Lsl ? 32 : 0);
        e_.bt(RDX, 0);
        e_.setcc(B, kC);
        e_.here(zero);
    }
    if (u.op != Uop::Lsl) e_.shr64(RAX, 1);
    e_.mov(RAX, RAX);  // the low word
}

// Bit fields, bit and byte reversals, CLZ: the result in eax.
void Translator::bit_op(const Uop& u) {
    const unsigned lsb = u.shift, width = u.amount;
    const uint32_t mask = width >= 32 ? ~0u : (1u << width) - 1;
    switch (u.op) {
    case Uop::Ubfx:
        rc_.get(e_, RAX, u.rn);
        if (lsb) e_.shr(RAX, static_cast<uint8_t>(lsb));
        if (width < 32) e_.and_(RAX, mask);
        break;
    case Uop::Sbfx:
        rc_.get(e_, RAX, u.rn);
        if (32 - lsb - width) e_.shl(RAX, static_cast<uint8_t>(32 - lsb - width));
        if (width < 32) e_.sar(RAX, static_cast<uint8_t>(32 - width));
        break;
    case Uop::Bfi:
    case Uop::Bfc:
        rc_.get(e_, RAX, u.rd);
        e_.and_(RAX, ~(mask << lsb));
        if (u.op == Uop::Bfi) {
            rc_.get(e_, RCX, u.rn);
            e_.and_(RCX, mask);
            if (lsb) e_.shl(RCX, static_cast<uint8_t>(lsb));
            e_.or_(RAX, RCX);
        }
        break;
    case Uop::Clz: {
        rc_.get(e_, RCX, u.rm);
        e_.mov(RAX, 32u);
        e_.test(RCX, RCX);
        uint8_t* zero = e_.jcc(E);
        e_.bsr(RAX, RCX);
        e_.xor_(RAX, 31u);
        e_.here(zero);
        break;
    }
    case Uop::Rev:
        rc_.get(e_, RAX, u.rm);
        e_.bswap(RAX);
        break;
    case Uop::Revsh:
        rc_.get(e_, RCX, u.rm);
        e_.mov(RAX, RCX);
        e_.shl(RAX, 24);
        e_.sar(RAX, 16);
        e_.shr(RCX, 8);
        e_.and_(RCX, 0xFF);
        e_.or_(RAX, RCX);
        break;
    default: {  // Rev16, Rbit: swaps of ever smaller groups
        rc_.get(e_, RAX, u.rm);
        struct Swap {
            uint8_t by;
            uint32_t mask;
        };
        static constexpr Swap kSwaps[] = {{8, 0x00FF00FF}, {4, 0x0F0F0F0F}, {2, 0x33333333}, {1, 0x55555555}};
        if (u.op == Uop::Rbit) e_.bswap(RAX);
        for (size_t n = u.op == Uop::Rbit ? 1 : 0; n < (u.op == Uop::Rbit ? 4u : 1u); ++n) {
            const Swap& s = kSwaps[n];
            e_.mov(RCX, RAX);
            e_.shr(RCX, s.by);
            e_.and_(RCX, s.mask);
            e_.and_(RAX, s.mask);
            e_.shl(RAX, s.by);
            e_.or_(RAX, RCX);
        }
        break;
    }
    }
}

void Translator::emit_dp(size_t i) {
    const Uop& u = insns_[i].u;
    const uint8_t keep = keep_flags_[i];
    switch (u.op) {
    case Uop::Mul:
    case Uop::Mla:
    case Uop::Mls:
        rc_.get(e_, RAX, u.rn);
        rc_.get(e_, RCX, u.rm);
        e_.imul(RAX, RCX);
        if (u.op != Uop::Mul) {
            rc_.get(e_, RDX, u.ra);
            if (u.op == Uop::Mla) {
                e_.add(RAX, RDX);
            } else {
                e_.sub(RDX, RAX);
                e_.mov(RAX, RDX);
            }
        }
        if (u.flags != Uop::NoFlags) set_nz(keep);
        break;
    case Uop::Movt:
        rc_.get(e_, RAX, u.rd);
        e_.and_(RAX, 0xFFFF);
        e_.or_(RAX, u.imm << 16);
        break;
    case Uop::Sxth:
    case Uop::Sxtb:
    case Uop::Uxth:
    case Uop::Uxtb:
        operand2(u, false, 0);
        if (u.op == Uop::Sxth) e_.movsx16(RAX, RCX);
        else if (u.op == Uop::Sxtb) e_.movsx8(RAX, RCX);
        else if (u.op == Uop::Uxth) e_.movzx16(RAX, RCX);
        else e_.movzx8(RAX, RCX);
        break;
    case Uop::Lsl:
    case Uop::Lsr:
    case Uop::Asr:
    case Uop::Ror:
        register_shift(u, u.flags == Uop::NZC, keep);
        if (u.flags != Uop::NoFlags) set_nz(keep);
        break;
    case Uop::Ubfx:
    case Uop::Sbfx:
    case Uop::Bfi:
    case Uop::Bfc:
    case Uop::Clz:
    case Uop::Rbit:
    case Uop::Rev:
    case Uop::Rev16:
    case Uop::Revsh: bit_op(u); break;
    default: {
        operand2(u, u.flags == Uop::NZC && logical(u.op), keep);
        if (u.op != Uop::Mov && u.op != Uop::Mvn) {
            if (u.rn >= 0) rc_.get(e_, RAX, u.rn);
            else e_.mov(RAX, u.k);
        }
        switch (u.op) {
        case Uop::And: e_.and_(RAX, RCX); break;
        case Uop::Bic:
            e_.not_(RCX);
            e_.and_(RAX, RCX);
            break;
        case Uop::Orr: e_.or_(RAX, RCX); break;
        case Uop::Orn:
            e_.not_(RCX);
            e_.or_(RAX, RCX);
            break;
        case Uop::Eor: e_.xor_(RAX, RCX); break;
        case Uop::Mov: e_.mov(RAX, RCX); break;
        case Uop::Mvn:
            e_.not_(RCX);
            e_.mov(RAX, RCX);
            break;
        case Uop::Add: e_.add(RAX, RCX); break;
        case Uop::Adc:
            e_.cmp8(kC, 1);
            e_.cmc();
            e_.adc(RAX, RCX);
            break;
        case Uop::Sbc:
            e_.cmp8(kC, 1);  // CF = borrow in = !C
            e_.sbb(RAX, RCX);
            break;
        case Uop::Sub: e_.sub(RAX, RCX); break;
        default:  // Rsb
            e_.sub(RCX, RAX);
            e_.mov(RAX, RCX);
            break;
        }
        if (u.flags == Uop::NZCV) {
            set_nzcv(u.op == Uop::Add || u.op == Uop::Adc, keep);
        } else if (u.flags != Uop::NoFlags) {
            set_nz(keep);
            if (u.flags == Uop::NZC && u.imm_carry >= 0 && u.rm < 0 && (keep & kFlagC))
                e_.mov8(kC, static_cast<uint8_t>(u.imm_carry));
        }
        break;
    }
    }
    if (u.rd >= 0) rc_.put(e_, u.rd, RAX);
}

// UDIV/SDIV take the interpreter's own handler, which knows their cycles (they
// depend on the operands), the divide-by-zero trap and SDIV's one overflow: the
// registers it reads go to the Machine first, and the deadline is looked at
// again after its cycles.
void Translator::emit_divide(size_t i) {
    const Insn& in = insns_[i];
    const Uop& u = in.u;
    rc_.write_back(e_, live_regs(i) | written_before_[i]);
    e_.mov64(RDI, R12);
    e_.mov64(RSI, reinterpret_cast<uint64_t>(in.s));
    e_.call(reinterpret_cast<const void*>(&Jit::handler_helper));
    rc_.reload(e_, live_regs(i));
    if (rc_.cached(u.rd)) e_.mov(rc_.host(u.rd), RegCache::reg_mem(u.rd));
    // Trapped: the instruction did not complete; the engine raises the fault at it.
    e_.cmp8(kPending, 0);
    uint8_t* go = e_.jcc(E);
    rc_.write_back(e_);
    count(static_cast<uint32_t>(i), before_[i + 1], in.pc);
    e_.mov(kPc, in.pc);
    e_.mov(kNext, in.pc + in.s->len);
    e_.mov(RAX, 0u);
    e_.jmp(j_.epilogue_);
    e_.here(go);
    stall_check(i);
}

// Cycles beyond the block's plan were spent: out after this instruction if
// the next would start at the deadline.
void Translator::stall_check(size_t i) {
    if (!manual() || i + 1 >= k_) return;
    e_.mov64(RDX, kRetired);
    e_.add64(RDX, kExtra);
    e_.add64(RDX, static_cast<int32_t>(static_cast<int64_t>(i) + before_[i] + rest(i)));
    e_.cmp64(RDX, kDeadline);
    exits_.push_back({e_.jcc(AE), i});
}

// UMULL/SMULL/UMLAL/SMLAL in 64 bits; under the manual model their cycles by
// the multiplier's width, as long_multiply_cycles has them: a cycle more for
// each byte of it past the first (past the second without accumulation).
void Translator::emit_long_multiply(size_t i) {
    const Uop& u = insns_[i].u;
    if (manual()) {
        rc_.get(e_, RCX, u.rm);
        if (u.sign) {  // the bits that differ from the sign, one more
            e_.mov(RDX, RCX);
            e_.sar(RDX, 31);
            e_.xor_(RCX, RDX);
        }
        e_.mov(RDX, u.accumulate ? 3u : 2u);
        const unsigned shift = u.sign ? 1 : 0;
        for (unsigned bits : {8u, 16u, 24u}) {
            if (bits == 8 && !u.accumulate) continue;
            e_.cmp(RCX, 1u << (bits - shift));
            e_.sbb(RDX, 0xFFFFFFFFu);  // +1 unless below
        }
        e_.add64(kExtra, RDX);
    }
    rc_.get(e_, RAX, u.rn);
    rc_.get(e_, RCX, u.rm);
    if (u.sign) {
        e_.movsxd(RAX, RAX);
        e_.movsxd(RCX, RCX);
    }
    e_.imul64(RAX, RCX);
    if (u.accumulate) {
        rc_.get(e_, RDX, u.ra);
        e_.shl64(RDX, 32);
        rc_.get(e_, RCX, u.rd);
        e_.or64(RDX, RCX);
        e_.add64(RAX, RDX);
    }
    rc_.put(e_, u.rd, RAX);
    e_.shr64(RAX, 32);
    rc_.put(e_, u.ra, RAX);
    stall_check(i);
}

}  // namespace vb::thumb
