// The 32-bit Thumb-2 instructions of ARMv7-M without the DSP extension (the
// Cortex-M3's set). Fields: a = Rd or Rt, b = Rn, c = Rm, d = an opcode or
// shift type, e = S (sets flags) or a second register.
#include <array>
#include <utility>

#include "cpu/thumb/thumb_ops.h"
#include "cpu/thumb/thumb_timing.h"
#include "cpu/thumb/thumb_uop.h"

namespace vb::thumb {
namespace {

// Data processing on (Rn, second operand): d = the op field of both the
// register and the immediate forms; `sc` the shifter's carry out.
template <int Op>
inline void dp(Machine& m, const Slot& s, uint32_t x, uint32_t y, bool sc) {
    uint32_t r = 0;
    bool c = sc, v = m.v, write = true;
    switch (Op) {
    case 0x0: r = x & y, write = s.a != 15; break;  // AND, TST
    case 0x1: r = x & ~y; break;
    case 0x2: r = s.b == 15 ? y : x | y; break;      // ORR, MOV
    case 0x3: r = s.b == 15 ? ~y : x | ~y; break;    // ORN, MVN
    case 0x4: r = x ^ y, write = s.a != 15; break;  // EOR, TEQ
    case 0x8: r = add_with_carry(x, y, false, c, v), write = s.a != 15; break;  // ADD, CMN
    case 0xA: r = add_with_carry(x, y, m.c, c, v); break;
    case 0xB: r = add_with_carry(x, ~y, m.c, c, v); break;
    case 0xD: r = add_with_carry(x, ~y, true, c, v), write = s.a != 15; break;  // SUB, CMP
    default: r = add_with_carry(~x, y, true, c, v); break;                     // RSB
    }
    if (write) m.r[s.a] = r;
    if (s.e) {
        m.set_nz(r);
        m.c = c;
        m.v = v;
    }
}

template <int Op>
void dp_shifted(Machine& m, const Slot& s) {
    bool c;
    const uint32_t y = shift_c(m.r[s.c], static_cast<Shift>(s.imm >> 8), s.imm & 0xFF, m.c, c);
    dp<Op>(m, s, m.r[s.b], y, c);
}

// Slot::imm holds the expanded value; bit 0 of `raw`'s spare field is not
// used: the carry rule is in Slot::c (1: the carry becomes the value's bit 31).
template <int Op>
void dp_imm(Machine& m, const Slot& s) { dp<Op>(m, s, m.r[s.b], s.imm, s.c ? (s.imm >> 31) != 0 : m.c); }

// One handler per opcode.
template <typename T, T... I>
constexpr std::array<Handler, sizeof...(I)> dp_imm_table(std::integer_sequence<T, I...>) {
    return {dp_imm<I>...};
}
template <typename T, T... I>
constexpr std::array<Handler, sizeof...(I)> dp_shifted_table(std::integer_sequence<T, I...>) {
    return {dp_shifted<I>...};
}
constexpr auto kDpImm = dp_imm_table(std::make_integer_sequence<int, 16>{});
constexpr auto kDpShifted = dp_shifted_table(std::make_integer_sequence<int, 16>{});

void addw(Machine& m, const Slot& s) {
    const uint32_t base = s.b == 15 ? m.r[15] & ~3u : m.r[s.b];
    m.r[s.a] = s.d ? base - s.imm : base + s.imm;
}
void movw(Machine& m, const Slot& s) { m.r[s.a] = s.imm; }
void movt(Machine& m, const Slot& s) { m.r[s.a] = (m.r[s.a] & 0xFFFF) | s.imm << 16; }

void sat(Machine& m, const Slot& s) {
    const uint32_t x = shift(m.r[s.b], static_cast<Shift>(s.d), s.e, m.c);
    const int64_t v = static_cast<int32_t>(x);
    const unsigned n = s.c;  // saturate to n bits
    int64_t lo, hi;
    if (s.imm) {  // USAT
        lo = 0;
        hi = n ? (int64_t{1} << n) - 1 : 0;
    } else {
        hi = (int64_t{1} << (n - 1)) - 1;
        lo = -(int64_t{1} << (n - 1));
    }
    int64_t r = v;
    if (v < lo) r = lo;
    if (v > hi) r = hi;
    if (r != v) m.q = true;
    m.r[s.a] = static_cast<uint32_t>(r);
}

void bitfield(Machine& m, const Slot& s) {
    const unsigned lsb = s.c, w = s.e;  // w: width for extracts, msb for inserts
    const uint32_t x = m.r[s.b];
    switch (s.d) {
    case 0: {  // SBFX
        const uint32_t f = (x >> lsb) & (w == 32 ? ~0u : (1u << w) - 1);
        m.r[s.a] = sign_extend(f, w);
        break;
    }
    case 1:  // UBFX
        m.r[s.a] = (x >> lsb) & (w == 32 ? ~0u : (1u << w) - 1);
        break;
    default: {  // BFI, BFC (Rn = 15)
        const unsigned width = w - lsb + 1;
        const uint32_t mask = (width == 32 ? ~0u : (1u << width) - 1) << lsb;
        const uint32_t src = s.b == 15 ? 0 : x << lsb;
        m.r[s.a] = (m.r[s.a] & ~mask) | (src & mask);
        break;
    }
    }
}

void b_cond32(Machine& m, const Slot& s) {
    if (condition_passed(m, s.d)) m.branch(m.r[15] + s.imm);
}
void b32(Machine& m, const Slot& s) { m.branch(m.r[15] + s.imm); }
void bl(Machine& m, const Slot& s) {
    m.r[14] = m.r[15] | 1;
    m.branch(m.r[15] + s.imm);
}

bool privileged(const Machine& m) { return m.handler_mode() || !(m.control & 1); }

void msr(Machine& m, const Slot& s) {
    const uint32_t v = m.r[s.b];
    const unsigned sysm = s.imm;
    if (sysm <= 3) {
        if (s.d & 2) {  // APSR.NZCVQ
            m.n = v >> 31 & 1;
            m.z = v >> 30 & 1;
            m.c = v >> 29 & 1;
            m.v = v >> 28 & 1;
            m.q = v >> 27 & 1;
        }
        return;
    }
    if (!privileged(m)) return;
    switch (sysm) {
    case 8: m.set_msp(v); break;
    case 9: m.set_psp(v); break;
    case 16: m.primask = v & 1; break;
    case 17: m.basepri = v & 0xFF; break;
    case 18:
        if ((v & 0xFF) && ((v & 0xFF) < m.basepri || !m.basepri)) m.basepri = v & 0xFF;
        break;
    case 19:
        if (m.ipsr != 2) m.faultmask = v & 1;  // not in NMI
        break;
    case 20:
        m.control = (m.control & ~1u) | (v & 1);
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
    if (sysm >= 8 && !privileged(m)) v = sysm == 20 ? m.control : 0;
    m.r[s.a] = v;
}

void nop32(Machine&, const Slot&) {}
void hint32(Machine& m, const Slot& s) { hint(m, s.d); }
void clrex(Machine& m, const Slot&) { m.excl = false; }

void shift_reg(Machine& m, const Slot& s) {
    bool c;
    const uint32_t r = shift_c(m.r[s.b], static_cast<Shift>(s.d), m.r[s.c] & 0xFF, m.c, c);
    m.r[s.a] = r;
    if (s.e) {
        m.set_nz(r);
        m.c = c;
    }
}

void extend32(Machine& m, const Slot& s) {
    const uint32_t x = shift(m.r[s.c], ROR, s.e, false);
    switch (s.d) {
    case 0: m.r[s.a] = sign_extend(x & 0xFFFF, 16); break;
    case 1: m.r[s.a] = x & 0xFFFF; break;
    case 4: m.r[s.a] = sign_extend(x & 0xFF, 8); break;
    default: m.r[s.a] = x & 0xFF; break;
    }
}

void misc32(Machine& m, const Slot& s) {
    const uint32_t x = m.r[s.c];
    switch (s.d) {
    case 0: m.r[s.a] = __builtin_bswap32(x); break;
    case 1: m.r[s.a] = ((x & 0x00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF); break;
    case 2: {
        uint32_t r = 0;
        for (int i = 0; i < 32; ++i) r |= ((x >> i) & 1) << (31 - i);
        m.r[s.a] = r;
        break;
    }
    case 3: m.r[s.a] = sign_extend(((x & 0xFF) << 8) | ((x >> 8) & 0xFF), 16); break;
    default: m.r[s.a] = x ? static_cast<uint32_t>(__builtin_clz(x)) : 32; break;
    }
}

// MUL, MLA, MLS: d = 0 MUL, 1 MLA, 2 MLS; e = Ra.
void mul32(Machine& m, const Slot& s) {
    const uint32_t p = m.r[s.b] * m.r[s.c];
    m.r[s.a] = s.d == 0 ? p : s.d == 1 ? m.r[s.e] + p : m.r[s.e] - p;
}

// Long multiplies and divides: d = 0 SMULL, 1 UMULL, 2 SMLAL, 3 UMLAL, 4 SDIV, 5 UDIV; a = RdLo, e = RdHi.
void mull(Machine& m, const Slot& s) {
    const uint32_t x = m.r[s.b], y = m.r[s.c];
    if (s.d >= 4) {
        if (y == 0 && m.div0_trap) {
            m.pending = Machine::DivZero;
            return;
        }
        m.stall(divide_cycles(x, y, s.d == 4) - 1);
        uint32_t q = 0;
        if (y != 0) {
            if (s.d == 5) q = x / y;
            else if (x == 0x80000000 && y == 0xFFFFFFFF) q = x;
            else q = static_cast<uint32_t>(static_cast<int32_t>(x) / static_cast<int32_t>(y));
        }
        m.r[s.a] = q;
        return;
    }
    m.stall(long_multiply_cycles(y, !(s.d & 1), s.d >= 2) - 1);
    const int64_t sx = static_cast<int32_t>(x), sy = static_cast<int32_t>(y);
    uint64_t p = uint64_t{x} * y;
    if (!(s.d & 1)) p = static_cast<uint64_t>(sx * sy);
    if (s.d >= 2) p += (uint64_t{m.r[s.e]} << 32) | m.r[s.a];
    m.r[s.a] = static_cast<uint32_t>(p);
    m.r[s.e] = static_cast<uint32_t>(p >> 32);
}

// --- decoding --------------------------------------------------------------------------

// SP and PC as operands: UNPREDICTABLE in most Thumb-2 encodings.
inline bool bad(unsigned r) { return r == 13 || r == 15; }

bool dp_valid(unsigned op, uint8_t rd, uint8_t rn, bool sflag) {
    switch (op) {
    case 0x0: case 0x4: case 0x8: case 0xD:
        if (rd == 15 && !sflag) return false;  // TST/TEQ/CMN/CMP need S
        break;
    case 0x1: case 0x2: case 0x3: case 0xA: case 0xB: case 0xE: break;
    default: return false;
    }
    if (rd == 13 && !(op == 0x8 || op == 0xD || (op == 0x2 && rn == 15))) return false;
    if (rd == 15 && !(op == 0x0 || op == 0x4 || op == 0x8 || op == 0xD)) return false;
    if (rn == 15 && !(op == 0x2 || op == 0x3)) return false;
    return true;
}

void decode_dp(uint16_t h1, uint16_t h2, Slot& s, bool imm_form) {
    const unsigned op = (h1 >> 5) & 15;
    const bool sflag = h1 & 0x10;
    s.a = (h2 >> 8) & 15;
    s.b = h1 & 15;
    s.d = static_cast<uint8_t>(op);
    s.e = sflag;
    s.fn = undefined;
    if (!dp_valid(op, s.a, s.b, sflag)) return;
    if (imm_form) {
        bool sets_carry;
        const uint32_t imm12 = ((h1 >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
        s.imm = expand_imm(imm12, sets_carry);
        // Arithmetic takes its carry from the adder; logical ops from the expansion.
        s.c = sets_carry && op < 8;
        s.fn = kDpImm[op];
        return;
    }
    s.c = h2 & 15;
    if (s.c == 15 || (h2 & 0x8000)) return;
    Shift t;
    unsigned amount;
    decode_imm_shift((h2 >> 4) & 3, ((h2 >> 12) & 7u) << 2 | ((h2 >> 6) & 3u), t, amount);
    s.imm = static_cast<uint32_t>(t) << 8 | amount;
    s.fn = kDpShifted[op];
}

void decode_plain_imm(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned op = (h1 >> 4) & 31;
    const uint8_t rn = h1 & 15, rd = (h2 >> 8) & 15;
    const uint32_t imm12 = ((h1 >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
    const unsigned imm5 = ((h2 >> 12) & 7u) << 2 | ((h2 >> 6) & 3u);
    s.a = rd;
    s.b = rn;
    s.fn = undefined;
    if (bad(rd) && !(rd == 13 && rn == 13 && (op == 0x00 || op == 0x0A))) return;
    switch (op) {
    case 0x00: case 0x0A:
        s.fn = addw;
        s.imm = imm12;
        s.d = op == 0x0A;
        return;
    case 0x04: case 0x0C:
        s.fn = op == 0x04 ? movw : movt;
        s.imm = (h1 & 15u) << 12 | imm12;
        return;
    case 0x10: case 0x12: case 0x18: case 0x1A:
        if (bad(rn) || (h1 & 0x400) || (h2 & 0x20)) return;
        if ((op & 2) && imm5 == 0) return;  // SSAT16/USAT16: DSP
        s.fn = sat;
        s.d = (op & 2) ? ASR : LSL;
        s.e = static_cast<uint8_t>(imm5);
        s.imm = (op & 8) ? 1 : 0;
        s.c = static_cast<uint8_t>((h2 & 31) + ((op & 8) ? 0 : 1));
        return;
    case 0x14: case 0x1C:
        if (bad(rn) || (h1 & 0x400) || (h2 & 0x20)) return;
        s.fn = bitfield;
        s.d = op == 0x14 ? 0 : 1;
        s.c = static_cast<uint8_t>(imm5);
        s.e = static_cast<uint8_t>((h2 & 31) + 1);
        if (imm5 + s.e > 32) s.fn = undefined;
        return;
    case 0x16:
        if (rn == 13 || (h1 & 0x400) || (h2 & 0x20)) return;
        s.fn = bitfield;
        s.d = 2;
        s.c = static_cast<uint8_t>(imm5);
        s.e = h2 & 31;
        if (s.e < imm5) s.fn = undefined;
        return;
    default: return;
    }
}

void decode_branch_misc(uint16_t h1, uint16_t h2, Slot& s) {
    s.fn = undefined;
    const unsigned op1 = (h2 >> 12) & 5;
    const uint32_t sbit = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    if (op1 == 0) {
        if (((h1 >> 7) & 7) != 7) {  // B<cond>.W
            s.fn = b_cond32;
            s.d = (h1 >> 6) & 15;
            s.imm = sign_extend(sbit << 20 | j2 << 19 | j1 << 18 | (h1 & 63u) << 12 | (h2 & 0x7FFu) << 1, 21);
            return;
        }
        if ((h1 & 0xFFE0) == 0xF380 && (h2 & 0x0300) == 0 && (h2 & 0x2000) == 0) {
            s.fn = msr;
            s.b = h1 & 15;
            s.imm = h2 & 0xFF;
            s.d = (h2 >> 10) & 3;
            if (bad(s.b)) s.fn = undefined;
            if (s.imm <= 3 && s.d != 2) s.fn = undefined;  // APSR needs mask 0b10 on the M profile
            return;
        }
        if (h1 == 0xF3AF && (h2 & 0x2700) == 0) {  // hints
            s.fn = hint32;
            s.d = (h2 & 0xFF) < 5 ? h2 & 0xFF : 0;
            return;
        }
        if ((h1 & 0xFFF0) == 0xF3B0 && (h2 & 0x2F00) == 0x0F00) {
            switch ((h2 >> 4) & 15) {
            case 2: s.fn = clrex; return;
            case 4: case 5: case 6: s.fn = nop32; return;  // DSB, DMB, ISB
            default: return;
            }
        }
        if ((h1 & 0xFFE0) == 0xF3E0 && (h2 & 0x2000) == 0) {
            s.fn = mrs;
            s.a = (h2 >> 8) & 15;
            s.imm = h2 & 0xFF;
            if (bad(s.a)) s.fn = undefined;
            return;
        }
        return;
    }
    const uint32_t i1 = !(j1 ^ sbit), i2 = !(j2 ^ sbit);
    const uint32_t off = sign_extend(sbit << 24 | i1 << 23 | i2 << 22 | (h1 & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1, 25);
    s.imm = off;
    if (op1 == 1) s.fn = b32;
    else if (op1 == 5) s.fn = bl;
}

void decode_dp_reg(uint16_t h1, uint16_t h2, Slot& s) {
    s.fn = undefined;
    if ((h2 & 0xF000) != 0xF000) return;
    const unsigned op1 = (h1 >> 4) & 15, op2 = (h2 >> 4) & 15;
    const uint8_t rn = h1 & 15, rd = (h2 >> 8) & 15, rm = h2 & 15;
    s.a = rd;
    s.b = rn;
    s.c = rm;
    if (bad(rd) || bad(rm)) return;
    if (op1 < 8 && op2 == 0) {  // LSL, LSR, ASR, ROR (register)
        if (bad(rn)) return;
        s.fn = shift_reg;
        s.d = static_cast<uint8_t>(op1 >> 1);
        s.e = op1 & 1;
        return;
    }
    if (op1 < 6 && (op2 & 8) && rn == 15 && op1 != 2 && op1 != 3) {  // SXTH, UXTH, SXTB, UXTB
        if (op2 & 4) return;
        s.fn = extend32;
        s.d = static_cast<uint8_t>(op1);
        s.e = static_cast<uint8_t>(((h2 >> 4) & 3) * 8);
        return;
    }
    if ((op1 & 0xC) == 8 && (op2 & 0xC) == 8 && rn == rm) {
        if (op1 == 9) {
            s.fn = misc32;
            s.d = static_cast<uint8_t>(op2 & 3);
        } else if (op1 == 0xB && op2 == 8) {
            s.fn = misc32;
            s.d = 4;
        }
    }
}

void decode_mul(uint16_t h1, uint16_t h2, Slot& s) {
    s.fn = undefined;
    const unsigned op1 = (h1 >> 4) & 7, op2 = (h2 >> 4) & 3;
    const uint8_t rn = h1 & 15, ra = (h2 >> 12) & 15, rd = (h2 >> 8) & 15, rm = h2 & 15;
    if (op1 != 0 || op2 > 1 || ((h2 >> 6) & 3)) return;
    if (bad(rd) || bad(rn) || bad(rm) || ra == 13) return;
    s.a = rd;
    s.b = rn;
    s.c = rm;
    s.e = ra;
    s.d = op2 == 1 ? 2 : ra == 15 ? 0 : 1;
    if (op2 == 1 && ra == 15) return;
    s.fn = mul32;
}

void decode_long_mul(uint16_t h1, uint16_t h2, Slot& s) {
    s.fn = undefined;
    const unsigned op1 = (h1 >> 4) & 7, op2 = (h2 >> 4) & 15;
    const uint8_t rn = h1 & 15, rlo = (h2 >> 12) & 15, rhi = (h2 >> 8) & 15, rm = h2 & 15;
    s.b = rn;
    s.c = rm;
    if (bad(rn) || bad(rm)) return;
    if (op2 == 15 && (op1 == 1 || op1 == 3)) {
        if (rlo != 15 || bad(rhi)) return;
        s.a = rhi;
        s.d = op1 == 1 ? 4 : 5;
        s.fn = mull;
        return;
    }
    if (op2 != 0) return;
    static constexpr int8_t kind[8] = {0, -1, 1, -1, 2, -1, 3, -1};
    if (kind[op1] < 0 || bad(rlo) || bad(rhi) || rlo == rhi) return;
    s.a = rlo;
    s.e = rhi;
    s.d = static_cast<uint8_t>(kind[op1]);
    s.fn = mull;
}

void nocp(Machine& m, const Slot&) { m.pending = Machine::NoCp; }

}  // namespace

Uop describe32(const Slot& s, uint32_t pc) {
    Uop u;
    const uint32_t pc4 = pc + 4;
    const Handler fn = s.fn;
    if (describe_mem32(s, pc, u)) return u;
    for (int op = 0; op < 16; ++op) {
        const bool imm = fn == kDpImm[op];
        if (!imm && fn != kDpShifted[op]) continue;
        static constexpr int8_t kOps[16] = {Uop::And, Uop::Bic, Uop::Orr, Uop::Orn, Uop::Eor, -1, -1, -1,
                                            Uop::Add, -1,       Uop::Adc, Uop::Sbc, -1,       Uop::Sub, Uop::Rsb, -1};
        if (kOps[op] < 0) return u;
        u.kind = Uop::Dp;
        u.op = static_cast<Uop::Op>(kOps[op]);
        u.rd = static_cast<int8_t>(s.a);
        u.rn = static_cast<int8_t>(s.b);
        if ((op == 0 || op == 4 || op == 8 || op == 0xD) && s.a == 15) u.rd = -1;  // TST, TEQ, CMN, CMP
        if ((op == 2 || op == 3) && s.b == 15) {
            u.op = op == 2 ? Uop::Mov : Uop::Mvn;
            u.rn = -1;
        }
        if (u.rd == 15 || u.rn == 15) return Uop{};
        u.flags = !s.e ? Uop::NoFlags : op < 8 ? Uop::NZC : Uop::NZCV;
        if (imm) {
            u.imm = s.imm;
            if (op < 8 && s.c) u.imm_carry = static_cast<int8_t>(s.imm >> 31);
        } else {
            u.rm = static_cast<int8_t>(s.c);
            u.shift = static_cast<uint8_t>(s.imm >> 8);
            u.amount = static_cast<uint8_t>(s.imm & 0xFF);
        }
        return u;
    }
    if (fn == addw) {
        u.kind = Uop::Dp;
        u.op = s.d ? Uop::Sub : Uop::Add;
        u.rd = static_cast<int8_t>(s.a);
        u.rn = s.b == 15 ? -1 : static_cast<int8_t>(s.b);
        u.k = pc4 & ~3u;
        u.imm = s.imm;
    } else if (fn == movw || fn == movt) {
        u.kind = Uop::Dp;
        u.op = fn == movw ? Uop::Mov : Uop::Movt;
        u.rd = static_cast<int8_t>(s.a);
        u.imm = s.imm;
    } else if (fn == mul32) {
        u.kind = Uop::Dp;
        u.op = s.d == 0 ? Uop::Mul : s.d == 1 ? Uop::Mla : Uop::Mls;
        u.rd = static_cast<int8_t>(s.a);
        u.rn = static_cast<int8_t>(s.b);
        u.rm = static_cast<int8_t>(s.c);
        u.ra = static_cast<int8_t>(s.e);
    } else if (fn == extend32) {
        u.kind = Uop::Dp;
        u.op = s.d == 0 ? Uop::Sxth : s.d == 1 ? Uop::Uxth : s.d == 4 ? Uop::Sxtb : Uop::Uxtb;
        u.rd = static_cast<int8_t>(s.a);
        u.rm = static_cast<int8_t>(s.c);
        u.shift = ROR;
        u.amount = s.e;
    } else if (fn == shift_reg) {
        u.kind = Uop::Dp;
        u.op = static_cast<Uop::Op>(Uop::Lsl + s.d);
        u.rd = static_cast<int8_t>(s.a);
        u.rn = static_cast<int8_t>(s.b);
        u.rm = static_cast<int8_t>(s.c);
        u.flags = s.e ? Uop::NZC : Uop::NoFlags;
    } else if (fn == misc32) {
        static constexpr Uop::Op kMisc[5] = {Uop::Rev, Uop::Rev16, Uop::Rbit, Uop::Revsh, Uop::Clz};
        u.kind = Uop::Dp;
        u.op = kMisc[s.d];
        u.rd = static_cast<int8_t>(s.a);
        u.rm = static_cast<int8_t>(s.c);
    } else if (fn == bitfield) {
        u.kind = Uop::Dp;
        u.op = s.d == 0 ? Uop::Sbfx : s.d == 1 ? Uop::Ubfx : s.b == 15 ? Uop::Bfc : Uop::Bfi;
        u.rd = static_cast<int8_t>(s.a);
        u.rn = s.b == 15 ? -1 : static_cast<int8_t>(s.b);
        u.shift = s.c;
        u.amount = static_cast<uint8_t>(s.d >= 2 ? s.e - s.c + 1 : s.e);
    } else if (fn == mull) {
        u.kind = s.d >= 4 ? Uop::Divide : Uop::LongMul;
        u.rd = static_cast<int8_t>(s.a);
        u.rn = static_cast<int8_t>(s.b);
        u.rm = static_cast<int8_t>(s.c);
        u.sign = s.d == 4 || (s.d < 4 && !(s.d & 1));
        if (s.d < 4) u.ra = static_cast<int8_t>(s.e);
        u.accumulate = s.d == 2 || s.d == 3;
    } else if (fn == nop32 || (fn == hint32 && (s.d == 0 || s.d == 1))) {
        u.kind = Uop::Nop;
    } else if (fn == b_cond32 || fn == b32 || fn == bl) {
        u.kind = Uop::Branch;
        u.cond = fn == b_cond32 ? s.d : 14;
        u.link = fn == bl;
        u.target = pc4 + s.imm;
    }
    return u;
}

void decode32(uint16_t h1, uint16_t h2, Slot& s) {
    s.fn = undefined;
    const unsigned op1 = (h1 >> 11) & 3;
    if (op1 == 1) {
        if ((h1 & 0xFE40) == 0xE800) decode_ldst_multiple(h1, h2, s);
        else if ((h1 & 0xFE40) == 0xE840) decode_dual_excl(h1, h2, s);
        else if ((h1 & 0xFE00) == 0xEA00) decode_dp(h1, h2, s, false);
        else if ((h1 & 0xFC00) == 0xEC00) s.fn = nocp;
        return;
    }
    if (op1 == 2) {
        if (h2 & 0x8000) decode_branch_misc(h1, h2, s);
        else if (h1 & 0x200) decode_plain_imm(h1, h2, s);
        else decode_dp(h1, h2, s, true);
        return;
    }
    if ((h1 & 0xFF10) == 0xF800) decode_store(h1, h2, s);
    else if ((h1 & 0xFE10) == 0xF810 && (h1 & 0x60) != 0x60) decode_load(h1, h2, s);
    else if ((h1 & 0xFF00) == 0xFA00) decode_dp_reg(h1, h2, s);
    else if ((h1 & 0xFF80) == 0xFB00) decode_mul(h1, h2, s);
    else if ((h1 & 0xFF80) == 0xFB80) decode_long_mul(h1, h2, s);
    else if ((h1 & 0xFC00) == 0xFC00) s.fn = nocp;
}

}  // namespace vb::thumb
