// The 32-bit Thumb-2 instructions of ARMv7-M without the DSP extension (the
// Cortex-M3's set): data processing, branches and control, multiplies.
#include <array>
#include <utility>

#include "cpu/thumb/thumb_ops.h"
#include "cpu/thumb/thumb_timing.h"

namespace vb::thumb {
namespace {

// Data processing on (Rn, second operand), one handler per opcode of both
// the register and the immediate forms; 0x12 and 0x13 are ORR and ORN with no
// Rn: MOV and MVN. `sc` is the shifter's carry out.
template <int Op>
inline void dp(Machine& m, const Slot& s, uint32_t x, uint32_t y, bool sc) {
    uint32_t r = 0;
    // The carry starts as the shifter's and V as its current value, so a logical op that sets
    // flags writes V back unchanged; the adder cases overwrite both.
    bool c = sc, v = m.v, write = true;
    switch (Op) {
    // A test form has rd == kNone, which is no index into m.r, so the result serves the flags
    // alone.
    case 0x0: r = x & y, write = s.rd != kNone; break;  // AND, TST
    case 0x1: r = x & ~y; break;
    case 0x2: r = x | y; break;
    case 0x3: r = x | ~y; break;
    case 0x4: r = x ^ y, write = s.rd != kNone; break;  // EOR, TEQ
    case 0x8: r = add_with_carry(x, y, false, c, v), write = s.rd != kNone; break;  // ADD, CMN
    // The carry in is the flag m.c, not the shifter's sc, which the arithmetic cases discard.
    case 0xA: r = add_with_carry(x, y, m.c, c, v); break;
    // Subtraction adds the complement, so carry set means no borrow: 5 - 3 with C set is 5 +
    // 0xFFFFFFFC + 1, giving 2 and carry out 1.
    case 0xB: r = add_with_carry(x, ~y, m.c, c, v); break;
    case 0xD: r = add_with_carry(x, ~y, true, c, v), write = s.rd != kNone; break;  // SUB, CMP
    case 0x12: r = y; break;
    case 0x13: r = ~y; break;
    // y - x as ~x + y + 1. The table slots of unassigned opcodes also instantiate this case, but
    // dp_valid keeps decoding from selecting them.
    default: r = add_with_carry(~x, y, true, c, v); break;  // RSB
    }
    if (write) m.r[s.rd] = r;
    if (s.sets_flags()) {
        m.set_nz(r);
        m.c = c;
        m.v = v;
    }
}

template <int Op>
void dp_shifted(Machine& m, const Slot& s) {
    // Set by shift_c, and seen in the flags only when dp runs a logical op that sets them.
    bool c;
    const uint32_t y = shift_c(m.r[s.rm], static_cast<Shift>(s.shift), s.amount, m.c, c);
    // MOV and MVN carry kNone in rn, so the register must not be read for them; Op is a constant,
    // so the choice is fixed per handler.
    dp<Op>(m, s, Op >= 0x10 ? 0 : m.r[s.rn], y, c);
}

template <int Op>
void dp_imm(Machine& m, const Slot& s) {
    // An expansion that sets the carry gives bit 31 of the immediate, so 0x80000000 gives 1;
    // otherwise the current carry passes through and a logical op leaves C alone.
    dp<Op>(m, s, Op >= 0x10 ? 0 : m.r[s.rn], s.imm, s.carry_imm ? (s.imm >> 31) != 0 : m.c);
}

// One handler per opcode, MOV and MVN after the sixteen.
template <typename T, T... I>
constexpr std::array<Handler, sizeof...(I)> dp_imm_table(std::integer_sequence<T, I...>) {
    return {dp_imm<I>...};
}
template <typename T, T... I>
constexpr std::array<Handler, sizeof...(I)> dp_shifted_table(std::integer_sequence<T, I...>) {
    return {dp_shifted<I>...};
}
// Twenty entries reach index 0x13, the highest form decode_dp builds (0x10 + 3 for MVN).
constexpr auto kDpImm = dp_imm_table(std::make_integer_sequence<int, 20>{});
constexpr auto kDpShifted = dp_shifted_table(std::make_integer_sequence<int, 20>{});

template <bool Sub>
void addw(Machine& m, const Slot& s) {
    // A PC base is rounded down to a word, so 0x1002 counts as 0x1000. No flags change in either
    // direction.
    const uint32_t base = s.rn == 15 ? m.r[15] & ~3u : m.r[s.rn];
    m.r[s.rd] = Sub ? base - s.imm : base + s.imm;
}
void movw(Machine& m, const Slot& s) { m.r[s.rd] = s.imm; }
// Only the top half is replaced: rd 0x00005678 with imm 0x1234 becomes 0x12345678.
void movt(Machine& m, const Slot& s) { m.r[s.rd] = (m.r[s.rd] & 0xFFFF) | s.imm << 16; }

// SSAT (sign) and USAT to imm bits, of rn shifted.
void sat(Machine& m, const Slot& s) {
    const uint32_t x = shift(m.r[s.rn], static_cast<Shift>(s.shift), s.amount, m.c);
    // The operand is signed for USAT too, so a negative value clamps to 0. Sixty-four bits leave
    // room for the bounds of a 32-bit saturation.
    const int64_t v = static_cast<int32_t>(x);
    // The decoder gives 1 to 32 for SSAT and 0 to 31 for USAT, which keeps the n - 1 below from
    // going negative.
    const unsigned n = s.imm;
    int64_t lo, hi;
    if (!s.sign) {
        lo = 0;
        hi = n ? (int64_t{1} << n) - 1 : 0;
    } else {
        // For n = 8 the bounds are 127 and -128; the unsigned branch gives 255 and 0.
        hi = (int64_t{1} << (n - 1)) - 1;
        lo = -(int64_t{1} << (n - 1));
    }
    int64_t r = v;
    if (v < lo) r = lo;
    if (v > hi) r = hi;
    // Q is sticky: a result that fits leaves it as it was, and an APSR write through msr can clear
    // it.
    if (r != v) m.q = true;
    m.r[s.rd] = static_cast<uint32_t>(r);
}

void bitfield(Machine& m, const Slot& s) {
    // These fields are reused for the lowest bit and the width. The decoder ensures a width of 1
    // to 32 and a field that ends at bit 31 or below.
    const unsigned lsb = s.shift, w = s.amount;
    // Shifting a 32-bit value by 32 is undefined in C++, so the full-width mask is a case of its
    // own.
    const uint32_t field = w == 32 ? ~0u : (1u << w) - 1;
    switch (s.op) {
    // With rn 0xF50, lsb 8 and width 4 the field is 0xF: SBFX gives 0xFFFFFFFF and UBFX gives 0xF.
    case Uop::Sbfx: m.r[s.rd] = sign_extend((m.r[s.rn] >> lsb) & field, w); break;
    case Uop::Ubfx: m.r[s.rd] = (m.r[s.rn] >> lsb) & field; break;
    default: {  // BFI, BFC (no Rn)
        // For lsb 8 and width 4 the mask is 0xF00: rd 0x12345678 takes 0xA from rn and becomes
        // 0x12345A78, while BFC inserts zeros and gives 0x12345078.
        const uint32_t mask = field << lsb;
        const uint32_t src = s.rn == kNone ? 0 : m.r[s.rn] << lsb;
        m.r[s.rd] = (m.r[s.rd] & ~mask) | (src & mask);
        break;
    }
    }
}

void b_cond32(Machine& m, const Slot& s) {
    // The handlers expect r15 to read as this instruction's address plus 4. Backward offsets are
    // sign-extended, and the unsigned addition wraps to the lower address.
    if (condition_passed(m, s.cond)) m.branch(m.r[15] + s.imm);
}
void b32(Machine& m, const Slot& s) { m.branch(m.r[15] + s.imm); }
void bl(Machine& m, const Slot& s) {
    // The PC value, 4 past this instruction, is also the address after it, hence the return
    // address; bit 0 marks Thumb state. It must be saved before the branch changes r15.
    m.r[14] = m.r[15] | 1;
    m.branch(m.r[15] + s.imm);
}

// Handler mode is privileged whatever CONTROL says; thread mode is privileged while CONTROL bit 0
// is clear.
bool privileged(const Machine& m) { return m.handler_mode() || !(m.control & 1); }

// MSR of SYSm (imm) from rn; the APSR takes NZCVQ (the only mask decoded).
void msr(Machine& m, const Slot& s) {
    const uint32_t v = m.r[s.rn];
    const unsigned sysm = s.imm;
    // The flags are handled ahead of the privilege check because unprivileged code may write them.
    if (sysm <= 3) {
        m.n = v >> 31 & 1;
        m.z = v >> 30 & 1;
        m.c = v >> 29 & 1;
        m.v = v >> 28 & 1;
        m.q = v >> 27 & 1;
        return;
    }
    // An unprivileged write to the other registers is ignored without a fault.
    if (!privileged(m)) return;
    switch (sysm) {
    case 8: m.set_msp(v); break;
    case 9: m.set_psp(v); break;
    case 16: m.primask = v & 1; break;
    case 17: m.basepri = v & 0xFF; break;
    case 18:
        // This form can only tighten the mask. A lower number is a higher priority and 0 means no
        // masking: from 0x40, 0x20 is taken while 0x60 and 0 are ignored; from 0, 0x60 is taken.
        if ((v & 0xFF) && ((v & 0xFF) < m.basepri || !m.basepri)) m.basepri = v & 0xFF;
        break;
    case 19:
        if (m.ipsr != 2) m.faultmask = v & 1;  // not in NMI
        break;
    case 20:
        m.control = (m.control & ~1u) | (v & 1);
        // The stack selection bit changes in thread mode only. bank_sp comes after it, once
        // CONTROL holds its final value.
        if (!m.handler_mode()) m.control = (m.control & ~2u) | (v & 2);
        m.bank_sp();
        break;
    default: break;
    }
}

void mrs(Machine& m, const Slot& s) {
    uint32_t v = 0;
    const unsigned sysm = s.imm;
    switch (sysm) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7:
        // Bit 0 of the number adds the IPSR and a clear bit 2 adds the APSR: 3 reads both, 5 the
        // IPSR alone, 6 zero.
        if (sysm & 1) v |= m.ipsr & 0x1FF;
        if (!(sysm & 4)) v |= m.apsr();
        break;  // EPSR reads as zero
    case 8: v = m.msp(); break;
    case 9: v = m.psp(); break;
    case 16: v = m.primask; break;
    case 17: case 18: v = m.basepri; break;
    case 19: v = m.faultmask; break;
    case 20: v = m.control; break;
    default: break;
    }
    // Unprivileged reads give zero instead of faulting, except for CONTROL, which stays readable.
    if (sysm >= 8 && !privileged(m)) v = sysm == 20 ? m.control : 0;
    m.r[s.rd] = v;
}

void nop32(Machine&, const Slot&) {}
void hint32(Machine& m, const Slot& s) { hint(m, s.imm); }
// With the reservation dropped, the next STREX stores nothing and reports 1.
void clrex(Machine& m, const Slot&) { m.excl = false; }

void shift_reg(Machine& m, const Slot& s) {
    bool c;
    // The shift type is the op's distance from Uop::Lsl, so Uop and Shift must list LSL, LSR, ASR
    // and ROR in the same order. Only the low byte of rm counts: 0x101 shifts by 1.
    const uint32_t r = shift_c(m.r[s.rn], static_cast<Shift>(s.op - Uop::Lsl), m.r[s.rm] & 0xFF, m.c, c);
    m.r[s.rd] = r;
    if (s.sets_flags()) {
        m.set_nz(r);
        m.c = c;
    }
}

// The rotation brings the wanted byte or halfword to the bottom first: UXTB of 0x11223344 rotated
// by 16 extends 0x22.
void extend32(Machine& m, const Slot& s) { m.r[s.rd] = extended(s.op, shift(m.r[s.rm], ROR, s.amount, false)); }

void misc32(Machine& m, const Slot& s) { m.r[s.rd] = rearranged(s.op, m.r[s.rm]); }

// MUL, MLA, MLS (accumulator ra).
void mul32(Machine& m, const Slot& s) {
    // The low 32 bits of a product are the same for signed and unsigned operands, so one multiply
    // serves both.
    const uint32_t p = m.r[s.rn] * m.r[s.rm];
    m.r[s.rd] = s.op == Uop::Mul ? p : s.op == Uop::Mla ? m.r[s.ra] + p : m.r[s.ra] - p;
}

// SDIV, UDIV: rd = rn / rm.
void divide(Machine& m, const Slot& s) {
    const uint32_t x = m.r[s.rn], y = m.r[s.rm];
    // With the trap enabled, rd keeps its value and no stall is charged; without it, a zero
    // divisor gives quotient 0.
    if (y == 0 && m.div0_trap) {
        m.pending = Machine::DivZero;
        return;
    }
    m.stall(divide_cycles(x, y, s.sign) - 1);
    uint32_t q = 0;
    if (y != 0) {
        // 0x80000000 / -1 overflows int32_t, which C++ leaves undefined, so that case returns the
        // wrapped quotient 0x80000000 directly.
        if (!s.sign) q = x / y;
        else if (x == 0x80000000 && y == 0xFFFFFFFF) q = x;
        else q = static_cast<uint32_t>(static_cast<int32_t>(x) / static_cast<int32_t>(y));
    }
    m.r[s.rd] = q;
}

// SMULL, UMULL, SMLAL, UMLAL: ra:rd = rn * rm (plus ra:rd).
void long_mul(Machine& m, const Slot& s) {
    // Both operands are copied before rd and ra are written, since either destination may also be
    // a source.
    const uint32_t x = m.r[s.rn], y = m.r[s.rm];
    m.stall(long_multiply_cycles(y, s.sign, s.accumulate) - 1);
    const int64_t sx = static_cast<int32_t>(x), sy = static_cast<int32_t>(y);
    uint64_t p = uint64_t{x} * y;
    // Signedness alters the upper half: 0xFFFFFFFF times 2 gives ra 0xFFFFFFFF when signed and 1
    // when unsigned, with rd 0xFFFFFFFE both times. The accumulation below wraps at 64 bits.
    if (s.sign) p = static_cast<uint64_t>(sx * sy);
    if (s.accumulate) p += (uint64_t{m.r[s.ra]} << 32) | m.r[s.rd];
    m.r[s.rd] = static_cast<uint32_t>(p);
    m.r[s.ra] = static_cast<uint32_t>(p >> 32);
}

// --- decoding --------------------------------------------------------------------------

// SP and PC as operands: UNPREDICTABLE in most Thumb-2 encodings.
inline bool bad(unsigned r) { return r == 13 || r == 15; }

// Register 15 is not a real operand here: as rd it selects a test form, as rn the one-operand
// form. A false result leaves the slot undefined.
bool dp_valid(unsigned op, uint8_t rd, uint8_t rn, bool sflag) {
    switch (op) {
    case 0x0: case 0x4: case 0x8: case 0xD:
        if (rd == 15 && !sflag) return false;  // TST/TEQ/CMN/CMP need S
        break;
    case 0x1: case 0x2: case 0x3: case 0xA: case 0xB: case 0xE: break;
    default: return false;
    }
    // SP may be the destination of ADD, SUB and MOV only.
    if (rd == 13 && !(op == 0x8 || op == 0xD || (op == 0x2 && rn == 15))) return false;
    if (rd == 15 && !(op == 0x0 || op == 0x4 || op == 0x8 || op == 0xD)) return false;
    if (rn == 15 && !(op == 0x2 || op == 0x3)) return false;
    return true;
}

// Fills what these forms share. Flags, immediate, shift and accumulator remain for the caller to
// set afterwards.
void dp32_form(Slot& s, Handler fn, Uop::Op op, unsigned rd, unsigned rn, unsigned rm) {
    s.fn = fn;
    s.kind = Uop::Dp;
    s.op = op;
    s.rd = static_cast<uint8_t>(rd);
    s.rn = static_cast<uint8_t>(rn);
    s.rm = static_cast<uint8_t>(rm);
}

// Data processing with a modified immediate or a shifted register.
void decode_dp(uint16_t h1, uint16_t h2, Slot& s, bool imm_form) {
    // The -1 entries match opcodes dp_valid has already turned down, so none is cast to an op.
    static constexpr int8_t kOps[16] = {Uop::And, Uop::Bic, Uop::Orr, Uop::Orn, Uop::Eor, -1, -1, -1,
                                        Uop::Add, -1,       Uop::Adc, Uop::Sbc, -1,       Uop::Sub, Uop::Rsb, -1};
    const unsigned op = (h1 >> 5) & 15;
    const bool sflag = h1 & 0x10;
    const uint8_t rd = (h2 >> 8) & 15, rn = h1 & 15, rm = h2 & 15;
    if (!dp_valid(op, rd, rn, sflag)) return;
    if (!imm_form && (rm == 15 || (h2 & 0x8000))) return;
    // TST, TEQ, CMN, CMP keep no result; ORR and ORN with no Rn are MOV and MVN.
    const bool test = rd == 15, unary = rn == 15;
    // MOV.W r1, #1 is F04F 0101: op is 2 and rn is 15, so the form is 0x12, the MOV entry of
    // either table.
    const unsigned form = unary ? 0x10 + op : op;
    Uop::Op uop = static_cast<Uop::Op>(kOps[op]);
    if (unary) uop = op == 2 ? Uop::Mov : Uop::Mvn;
    dp32_form(s, imm_form ? kDpImm[form] : kDpShifted[form], uop, test ? kNone : rd, unary ? kNone : rn,
              imm_form ? kNone : rm);
    // Opcodes below 8 are logical and keep V, in line with dp.
    s.flags = !sflag ? Uop::NoFlags : op < 8 ? Uop::NZC : Uop::NZCV;
    if (imm_form) {
        bool sets_carry;
        // The immediate is scattered over both halfwords as i:imm3:imm8: F44F 7180 has i 1, imm3 7
        // and imm8 0x80, giving 0xF80 for expand_imm.
        const uint32_t imm12 = ((h1 >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
        s.imm = expand_imm(imm12, sets_carry);
        // Arithmetic takes its carry from the adder; logical ops from the expansion.
        s.carry_imm = sets_carry && op < 8;
        return;
    }
    Shift t;
    unsigned amount;
    // The five-bit amount is split too: imm3 of 2 and imm2 of 1 make 9.
    decode_imm_shift((h2 >> 4) & 3, ((h2 >> 12) & 7u) << 2 | ((h2 >> 6) & 3u), t, amount);
    s.shift = t;
    s.amount = static_cast<uint8_t>(amount);
}

// ADDW, SUBW, MOVW, MOVT, saturation, bit fields.
void decode_plain_imm(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned op = (h1 >> 4) & 31;
    const uint8_t rn = h1 & 15, rd = (h2 >> 8) & 15;
    const uint32_t imm12 = ((h1 >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
    const unsigned imm5 = ((h2 >> 12) & 7u) << 2 | ((h2 >> 6) & 3u);
    // SP is accepted as destination only when ADDW or SUBW also starts from SP.
    if (bad(rd) && !(rd == 13 && rn == 13 && (op == 0x00 || op == 0x0A))) return;
    switch (op) {
    case 0x00: case 0x0A:
        dp32_form(s, op == 0x0A ? addw<true> : addw<false>, op == 0x0A ? Uop::Sub : Uop::Add, rd, rn, kNone);
        s.imm = imm12;
        return;
    case 0x04: case 0x0C:
        dp32_form(s, op == 0x04 ? movw : movt, op == 0x04 ? Uop::Mov : Uop::Movt, rd, kNone, kNone);
        // The low four bits of h1 top the immediate: 1 above 0x234 makes 0x1234.
        s.imm = (h1 & 15u) << 12 | imm12;
        return;
    case 0x10: case 0x12: case 0x18: case 0x1A:
        if (bad(rn) || (h1 & 0x400) || (h2 & 0x20)) return;
        if ((op & 2) && imm5 == 0) return;  // SSAT16/USAT16: DSP
        s.fn = sat;
        s.rd = rd;
        s.rn = rn;
        s.shift = (op & 2) ? ASR : LSL;
        s.amount = static_cast<uint8_t>(imm5);
        s.sign = !(op & 8);
        // SSAT encodes its width less one, so a field of 7 saturates to 8 bits; USAT encodes the
        // width itself, and 0 is valid.
        s.imm = (h2 & 31) + ((op & 8) ? 0 : 1);
        return;
    case 0x14: case 0x1C: {
        if (bad(rn) || (h1 & 0x400) || (h2 & 0x20)) return;
        const unsigned width = (h2 & 31) + 1;
        // The field must fit the register: lsb 24 with width 9 would need 33 bits.
        if (imm5 + width > 32) return;
        dp32_form(s, bitfield, op == 0x14 ? Uop::Sbfx : Uop::Ubfx, rd, rn, kNone);
        s.shift = static_cast<uint8_t>(imm5);
        s.amount = static_cast<uint8_t>(width);
        return;
    }
    case 0x16: {
        const unsigned msb = h2 & 31;
        // An msb below the lsb would make the width zero or negative. The PC as rn is let through
        // because it denotes BFC.
        if (rn == 13 || (h1 & 0x400) || (h2 & 0x20) || msb < imm5) return;
        dp32_form(s, bitfield, rn == 15 ? Uop::Bfc : Uop::Bfi, rd, rn == 15 ? kNone : rn, kNone);
        s.shift = static_cast<uint8_t>(imm5);
        s.amount = static_cast<uint8_t>(msb - imm5 + 1);
        return;
    }
    default: return;
    }
}

// MSR, the hints, the barriers, CLREX, MRS (the branches' space with op1 0).
void decode_misc_control(uint16_t h1, uint16_t h2, Slot& s) {
    if ((h1 & 0xFFE0) == 0xF380) {
        // Set on the encoding alone, so it remains on the slot even when the checks below reject
        // the instruction.
        s.masks = true;
        if ((h2 & 0x0300) || (h2 & 0x2000)) return;
        s.fn = msr;
        s.rn = h1 & 15;
        s.imm = h2 & 0xFF;
        if (bad(s.rn)) s.fn = undefined;
        if (s.imm <= 3 && ((h2 >> 10) & 3) != 2) s.fn = undefined;  // APSR needs mask 0b10 on the M profile
        return;
    }
    if (h1 == 0xF3AF && (h2 & 0x2700) == 0) {  // hints
        s.fn = hint32;
        // Hint numbers from 5 up are unallocated and run as NOP.
        s.imm = (h2 & 0xFF) < 5 ? h2 & 0xFF : 0;
        if (s.imm == 0 || s.imm == 1) s.kind = Uop::Nop;
        return;
    }
    if ((h1 & 0xFFF0) == 0xF3B0 && (h2 & 0x2F00) == 0x0F00) {
        switch ((h2 >> 4) & 15) {
        case 2: s.fn = clrex; return;
        case 4: case 5: case 6:  // DSB, DMB, ISB
            s.fn = nop32;
            s.kind = Uop::Nop;
            return;
        default: return;
        }
    }
    if ((h1 & 0xFFE0) == 0xF3E0 && (h2 & 0x2000) == 0) {
        s.fn = mrs;
        s.rd = (h2 >> 8) & 15;
        s.imm = h2 & 0xFF;
        if (bad(s.rd)) s.fn = undefined;
    }
}

void decode_branch_misc(uint16_t h1, uint16_t h2, Slot& s) {
    // Marked for the whole space, system instructions and undefined encodings included.
    s.may_branch = true;
    // The mask 5 skips bit 13, which is J1 of the offset. That leaves 0 for conditional and
    // system, 1 for B.W, 4 for BLX and 5 for BL.
    const unsigned op1 = (h2 >> 12) & 5, op = (h1 >> 4) & 0x7F;
    // B.W, BL and B<cond>.W are speculated from the encoding; MSR, MRS and ISB
    // (which refills the pipeline) take two cycles.
    if ((h2 & 0x1000) || (op & 0x38) != 0x38) s.cost.taken = 1;
    else if (op == 0x38 || op == 0x39 || op >= 0x3E || (op == 0x3B && ((h2 >> 4) & 15) == 6)) s.cost.cycles = 2;
    const uint32_t sbit = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    if (op1 == 0) {
        // A condition starting with 111 marks the system instructions, so b_cond32 gets conditions
        // 0 to 13 only.
        if (((h1 >> 7) & 7) != 7) {  // B<cond>.W
            s.fn = b_cond32;
            s.kind = Uop::Branch;
            s.cond = (h1 >> 6) & 15;
            // Here J2 sits above J1 and both are used as they stand, unlike in the longer form
            // below. The reach is about 1 MB either way.
            s.imm = sign_extend(sbit << 20 | j2 << 19 | j1 << 18 | (h1 & 63u) << 12 | (h2 & 0x7FFu) << 1, 21);
            return;
        }
        decode_misc_control(h1, h2, s);
        return;
    }
    // J1 and J2 are stored combined with the sign: BL F000 F800 has S 0 and both J bits 1, so i1
    // and i2 are 0 and the offset is 0. The reach is about 16 MB either way.
    const uint32_t i1 = !(j1 ^ sbit), i2 = !(j2 ^ sbit);
    s.imm = sign_extend(sbit << 24 | i1 << 23 | i2 << 22 | (h1 & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1, 25);
    if (op1 == 4) return;  // BLX (immediate): ARM state
    s.fn = op1 == 1 ? b32 : bl;
    s.kind = Uop::Branch;
    s.link = op1 == 5;
}

// Shifts by a register, the extends, REV, RBIT, CLZ.
void decode_dp_reg(uint16_t h1, uint16_t h2, Slot& s) {
    if ((h2 & 0xF000) != 0xF000) return;
    const unsigned op1 = (h1 >> 4) & 15, op2 = (h2 >> 4) & 15;
    const uint8_t rn = h1 & 15, rd = (h2 >> 8) & 15, rm = h2 & 15;
    if (bad(rd) || bad(rm)) return;
    if (op1 < 8 && op2 == 0) {  // LSL, LSR, ASR, ROR (register)
        if (bad(rn)) return;
        // op1 holds the shift type above its S bit, so 5 is ASR setting flags.
        dp32_form(s, shift_reg, static_cast<Uop::Op>(Uop::Lsl + (op1 >> 1)), rd, rn, rm);
        s.flags = op1 & 1 ? Uop::NZC : Uop::NoFlags;
        return;
    }
    // An rn other than 15 would add a register, which belongs to the DSP extension, as do op1 2
    // and 3. Table entries 2 and 3 are therefore fillers that are not read.
    if (op1 < 6 && (op2 & 8) && rn == 15 && op1 != 2 && op1 != 3) {  // SXTH, UXTH, SXTB, UXTB
        if (op2 & 4) return;
        static constexpr Uop::Op kOps[6] = {Uop::Sxth, Uop::Uxth, Uop::Sxth, Uop::Sxth, Uop::Sxtb, Uop::Uxtb};
        dp32_form(s, extend32, kOps[op1], rd, kNone, rm);
        s.shift = ROR;
        s.amount = static_cast<uint8_t>(((h2 >> 4) & 3) * 8);
        return;
    }
    // These encodings hold Rm twice, and a mismatch leaves the slot undefined.
    if ((op1 & 0xC) == 8 && (op2 & 0xC) == 8 && rn == rm) {
        static constexpr Uop::Op kOps[4] = {Uop::Rev, Uop::Rev16, Uop::Rbit, Uop::Revsh};
        if (op1 == 9) dp32_form(s, misc32, kOps[op2 & 3], rd, kNone, rm);
        else if (op1 == 0xB && op2 == 8) dp32_form(s, misc32, Uop::Clz, rd, kNone, rm);
    }
}

void decode_mul(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned op1 = (h1 >> 4) & 7, op2 = (h2 >> 4) & 3;
    const uint8_t rn = h1 & 15, ra = (h2 >> 12) & 15, rd = (h2 >> 8) & 15, rm = h2 & 15;
    // Set ahead of the checks, so a rejected encoding with an accumulator field carries this cost
    // as well.
    if (ra != 15) s.cost.cycles = 2;  // MLA, MLS
    if (op1 != 0 || op2 > 1 || ((h2 >> 6) & 3)) return;
    if (bad(rd) || bad(rn) || bad(rm) || ra == 13) return;
    // MLS has no form without an accumulator, whereas ra 15 turns MLA into MUL.
    if (op2 == 1 && ra == 15) return;
    dp32_form(s, mul32, op2 == 1 ? Uop::Mls : ra == 15 ? Uop::Mul : Uop::Mla, rd, rn, rm);
    if (ra != 15) s.ra = ra;
}

void decode_long_mul(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned op1 = (h1 >> 4) & 7, op2 = (h2 >> 4) & 15;
    const uint8_t rn = h1 & 15, rlo = (h2 >> 12) & 15, rhi = (h2 >> 8) & 15, rm = h2 & 15;
    s.cost.least = op1 == 1 || op1 == 3 ? 2 : op1 >= 4 ? 4 : 3;  // SDIV/UDIV, UMLAL/SMLAL, UMULL/SMULL
    if (bad(rn) || bad(rm)) return;
    s.rn = rn;
    s.rm = rm;
    if (op2 == 15 && (op1 == 1 || op1 == 3)) {
        // A divide has one result, so the low destination field must be all ones and the quotient
        // goes to the register in the high field.
        if (rlo != 15 || bad(rhi)) return;
        s.fn = divide;
        s.kind = Uop::Divide;
        s.rd = rhi;
        s.sign = op1 == 1;
        return;
    }
    // Equal destinations are refused because long_mul writes the two halves one after the other
    // and the second would replace the first.
    if (op2 != 0 || (op1 & 1) || bad(rlo) || bad(rhi) || rlo == rhi) return;
    s.fn = long_mul;
    s.kind = Uop::LongMul;
    s.rd = rlo;
    s.ra = rhi;
    // Bit 1 of op1 selects unsigned and bit 2 accumulation: 0 is SMULL, 2 UMULL, 4 SMLAL and 6
    // UMLAL.
    s.sign = !(op1 & 2);
    s.accumulate = op1 >= 4;
}

void nocp(Machine& m, const Slot&) { m.pending = Machine::NoCp; }

}  // namespace

void decode32(uint16_t h1, uint16_t h2, Slot& s) {
    // Installed first so that a decoder can reject an encoding by just returning. Fields it has
    // already filled, such as the cost, stay on the slot.
    s.fn = undefined;
    // Coprocessor instructions raise an event: there is none.
    if ((h1 & 0xEC00) == 0xEC00) s.may_branch = true;
    // Expects h1 to be the first half of a 32-bit instruction, for which these bits are 1, 2 or 3;
    // 0 would be a 16-bit branch.
    const unsigned op1 = (h1 >> 11) & 3;
    if (op1 == 1) {
        if ((h1 & 0xFE40) == 0xE800) decode_ldst_multiple(h1, h2, s);
        else if ((h1 & 0xFE40) == 0xE840) decode_dual_excl(h1, h2, s);
        else if ((h1 & 0xFE00) == 0xEA00) decode_dp(h1, h2, s, false);
        else if ((h1 & 0xFC00) == 0xEC00) s.fn = nocp;
        return;
    }
    if (op1 == 2) {
        // Bit 15 of the second halfword separates branches and control from the immediates, then
        // bit 9 of the first separates plain immediates from modified ones.
        if (h2 & 0x8000) decode_branch_misc(h1, h2, s);
        else if (h1 & 0x200) decode_plain_imm(h1, h2, s);
        else decode_dp(h1, h2, s, true);
        return;
    }
    // The patterns from here on exclude one another, so their order is free; an encoding that
    // matches none stays undefined.
    if ((h1 & 0xFE10) == 0xF800) decode_store(h1, h2, s);
    else if ((h1 & 0xFE10) == 0xF810) decode_load(h1, h2, s);
    else if ((h1 & 0xFF00) == 0xFA00) decode_dp_reg(h1, h2, s);
    else if ((h1 & 0xFF80) == 0xFB00) decode_mul(h1, h2, s);
    else if ((h1 & 0xFF80) == 0xFB80) decode_long_mul(h1, h2, s);
    else if ((h1 & 0xFC00) == 0xFC00) s.fn = nocp;
}

}  // namespace vb::thumb
