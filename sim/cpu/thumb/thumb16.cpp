// The 16-bit Thumb instructions, and the decoder's entry point. r[15] reads as
// the instruction's address plus 4 (the engine sets it before each one).
#include <array>
#include <utility>

#include "cpu/thumb/thumb_ops.h"
#include "cpu/thumb/thumb_uop.h"

namespace vb::thumb {

bool condition_passed(const Machine& m, unsigned cond) {
    bool r;
    switch (cond >> 1) {
    case 0: r = m.z; break;
    case 1: r = m.c; break;
    case 2: r = m.n; break;
    case 3: r = m.v; break;
    case 4: r = m.c && !m.z; break;
    case 5: r = m.n == m.v; break;
    case 6: r = m.n == m.v && !m.z; break;
    default: return true;  // AL (and 0b1111, which the encodings do not reach)
    }
    return (cond & 1) ? !r : r;
}

namespace {

// Slot::e for the 16-bit forms that set flags only outside an IT block.
enum : uint8_t { kOutsideIt = 0, kAlways = 1, kNever = 2 };
inline bool sets(const Machine& m, const Slot& s) { return s.e == kAlways || (s.e == kOutsideIt && !m.in_it()); }

void shift_imm(Machine& m, const Slot& s) {
    bool c;
    const uint32_t r = shift_c(m.r[s.b], static_cast<Shift>(s.d), s.imm, m.c, c);
    m.r[s.a] = r;
    if (sets(m, s)) {
        m.set_nz(r);
        m.c = c;
    }
}

// ADD/SUB register and 3-bit or 8-bit immediate.
template <bool Sub, bool Imm>
void add_sub(Machine& m, const Slot& s) {
    const uint32_t x = m.r[s.b], y = Imm ? s.imm : m.r[s.c];
    bool c, v;
    const uint32_t r = Sub ? add_with_carry(x, ~y, true, c, v) : add_with_carry(x, y, false, c, v);
    m.r[s.a] = r;
    if (sets(m, s)) {
        m.set_nz(r);
        m.c = c;
        m.v = v;
    }
}

void mov_imm(Machine& m, const Slot& s) {
    m.r[s.a] = s.imm;
    if (sets(m, s)) m.set_nz(s.imm);
}

void cmp_imm(Machine& m, const Slot& s) {
    bool c, v;
    m.set_nz(add_with_carry(m.r[s.a], ~s.imm, true, c, v));
    m.c = c;
    m.v = v;
}

// The sixteen data-processing operations on low registers (one handler per opcode).
template <int Op>
void dp_reg(Machine& m, const Slot& s) {
    const uint32_t x = m.r[s.a], y = m.r[s.b];
    uint32_t r = 0;
    bool c = m.c, v = m.v, write = true, arith = false;
    switch (Op) {
    case 0x0: r = x & y; break;
    case 0x1: r = x ^ y; break;
    case 0x2: r = shift_c(x, LSL, y & 0xFF, m.c, c); break;
    case 0x3: r = shift_c(x, LSR, y & 0xFF, m.c, c); break;
    case 0x4: r = shift_c(x, ASR, y & 0xFF, m.c, c); break;
    case 0x5: r = add_with_carry(x, y, m.c, c, v), arith = true; break;
    case 0x6: r = add_with_carry(x, ~y, m.c, c, v), arith = true; break;
    case 0x7: r = shift_c(x, ROR, y & 0xFF, m.c, c); break;
    case 0x8: r = x & y, write = false; break;
    case 0x9: r = add_with_carry(~y, 0, true, c, v), arith = true; break;  // RSB #0
    case 0xA: r = add_with_carry(x, ~y, true, c, v), write = false, arith = true; break;
    case 0xB: r = add_with_carry(x, y, false, c, v), write = false, arith = true; break;
    case 0xC: r = x | y; break;
    case 0xD: r = x * y; break;
    case 0xE: r = x & ~y; break;
    default: r = ~y; break;
    }
    if (write) m.r[s.a] = r;
    if (!write || sets(m, s)) {
        m.set_nz(r);
        if (Op != 0xD) m.c = c;
        if (arith) m.v = v;
    }
}

void add_high(Machine& m, const Slot& s) {
    const uint32_t r = m.r[s.a] + m.r[s.b];
    if (s.a == 15) m.branch(r);
    else m.r[s.a] = r;
}

void cmp_high(Machine& m, const Slot& s) {
    bool c, v;
    m.set_nz(add_with_carry(m.r[s.a], ~m.r[s.b], true, c, v));
    m.c = c;
    m.v = v;
}

void mov_high(Machine& m, const Slot& s) {
    if (s.a == 15) m.branch(m.r[s.b]);
    else m.r[s.a] = m.r[s.b];
}

void bx(Machine& m, const Slot& s) {
    const uint32_t t = m.r[s.b];
    if (s.d) m.r[14] = (m.pc + 2) | 1;  // BLX
    m.bx(t);
}

void ldr_lit(Machine& m, const Slot& s) { m.r[s.a] = m.read32((m.r[15] & ~3u) + s.imm); }

// Loads and stores with a register or immediate offset, one handler per kind
// (0 STR, 1 STRH, 2 STRB, 3 LDRSB, 4 LDR, 5 LDRH, 6 LDRB, 7 LDRSH).
template <bool Imm, int Kind>
void ldst(Machine& m, const Slot& s) {
    const uint32_t a = m.r[s.b] + (Imm ? s.imm : m.r[s.c]);
    switch (Kind) {
    case 0: m.write(a, 4, m.r[s.a]); break;
    case 1: m.write(a, 2, m.r[s.a]); break;
    case 2: m.write(a, 1, m.r[s.a]); break;
    case 3: m.r[s.a] = sign_extend(m.read(a, 1), 8); break;
    case 4: m.r[s.a] = m.read(a, 4); break;
    case 5: m.r[s.a] = m.read(a, 2); break;
    case 6: m.r[s.a] = m.read(a, 1); break;
    default: m.r[s.a] = sign_extend(m.read(a, 2), 16); break;
    }
}

void adr(Machine& m, const Slot& s) { m.r[s.a] = (m.r[15] & ~3u) + s.imm; }
void add_sp_imm(Machine& m, const Slot& s) { m.r[s.a] = m.r[13] + s.imm; }
void sp_adjust(Machine& m, const Slot& s) { m.r[13] = s.d ? m.r[13] - s.imm : m.r[13] + s.imm; }

void cbz(Machine& m, const Slot& s) {
    if ((m.r[s.a] != 0) == (s.d != 0)) m.branch(m.r[15] + s.imm);
}

void extend(Machine& m, const Slot& s) {
    const uint32_t x = m.r[s.b];
    switch (s.d) {
    case 0: m.r[s.a] = sign_extend(x & 0xFFFF, 16); break;
    case 1: m.r[s.a] = sign_extend(x & 0xFF, 8); break;
    case 2: m.r[s.a] = x & 0xFFFF; break;
    default: m.r[s.a] = x & 0xFF; break;
    }
}

void rev(Machine& m, const Slot& s) {
    const uint32_t x = m.r[s.b];
    switch (s.d) {
    case 0: m.r[s.a] = __builtin_bswap32(x); break;
    case 1: m.r[s.a] = ((x & 0x00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF); break;
    default: m.r[s.a] = sign_extend(((x & 0xFF) << 8) | ((x >> 8) & 0xFF), 16); break;
    }
}

void push(Machine& m, const Slot& s) {
    const uint32_t list = s.imm;
    uint32_t a = m.r[13] - 4 * static_cast<uint32_t>(__builtin_popcount(list));
    Machine::need_aligned(a, 3);
    const uint32_t base = a;
    for (int i = 0; i < 15; ++i)
        if (list >> i & 1) {
            m.write32(a, m.r[i]);
            a += 4;
        }
    m.r[13] = base;
}

void pop(Machine& m, const Slot& s) {
    const uint32_t list = s.imm;
    uint32_t a = m.r[13];
    Machine::need_aligned(a, 3);
    uint32_t v[16];
    for (int i = 0; i < 16; ++i)
        if (list >> i & 1) {
            v[i] = m.read32(a);
            a += 4;
        }
    for (int i = 0; i < 15; ++i)
        if (list >> i & 1) m.r[i] = v[i];
    m.r[13] = a;
    if (list >> 15 & 1) m.bx(v[15]);
}

// LDM/STM with a 16-bit encoding: d = 1 for a load.
void ldm_stm16(Machine& m, const Slot& s) {
    const uint32_t list = s.imm;
    uint32_t a = m.r[s.b];
    Machine::need_aligned(a, 3);
    if (s.d) {
        uint32_t v[8];
        for (int i = 0; i < 8; ++i)
            if (list >> i & 1) {
                v[i] = m.read32(a);
                a += 4;
            }
        for (int i = 0; i < 8; ++i)
            if (list >> i & 1) m.r[i] = v[i];
        if (!(list >> s.b & 1)) m.r[s.b] = a;
    } else {
        for (int i = 0; i < 8; ++i)
            if (list >> i & 1) {
                m.write32(a, m.r[i]);
                a += 4;
            }
        m.r[s.b] = a;
    }
}

void cps(Machine& m, const Slot& s) {
    if (m.handler_mode() || !(m.control & 1)) {
        const uint32_t v = s.d ? 1 : 0;  // CPSID sets the mask
        if (s.a & 2) m.primask = v;
        if (s.a & 1) m.faultmask = v;
    }
}

void it(Machine& m, const Slot& s) { m.it = static_cast<uint8_t>(s.imm); }
void hint16(Machine& m, const Slot& s) { hint(m, s.d); }

void bkpt(Machine& m, const Slot& s) {
    m.pending = Machine::Bkpt;
    m.pending_arg = s.imm;
}
void svc(Machine& m, const Slot& s) {
    m.pending = Machine::Svc;
    m.pending_arg = s.imm;
}

void b_cond(Machine& m, const Slot& s) {
    if (condition_passed(m, s.d)) m.branch(m.r[15] + s.imm);
}
void b(Machine& m, const Slot& s) { m.branch(m.r[15] + s.imm); }

template <typename T, T... I>
constexpr std::array<Handler, sizeof...(I)> dp_reg_table(std::integer_sequence<T, I...>) {
    return {dp_reg<I>...};
}
template <bool Imm, typename T, T... I>
constexpr std::array<Handler, sizeof...(I)> ldst_table(std::integer_sequence<T, I...>) {
    return {ldst<Imm, I>...};
}
constexpr auto kDpReg = dp_reg_table(std::make_integer_sequence<int, 16>{});
constexpr auto kLdstReg = ldst_table<false>(std::make_integer_sequence<int, 8>{});
constexpr auto kLdstImm = ldst_table<true>(std::make_integer_sequence<int, 8>{});
constexpr Handler kAddSub[2][2] = {{add_sub<false, false>, add_sub<false, true>}, {add_sub<true, false>, add_sub<true, true>}};

void decode16(uint16_t h, Slot& s) {
    s.len = 2;
    s.e = kOutsideIt;
    const unsigned lo3 = h & 7, mid3 = (h >> 3) & 7, top3 = (h >> 6) & 7;
    switch (h >> 12) {
    case 0x0:
    case 0x1:
        if ((h >> 11) == 3) {  // ADD/SUB register or 3-bit immediate
            s.a = static_cast<uint8_t>(lo3);
            s.b = static_cast<uint8_t>(mid3);
            s.d = (h >> 9) & 1;
            if (h & 0x400) {
                s.c = 0xFF;
                s.imm = top3;
            } else {
                s.c = static_cast<uint8_t>(top3);
            }
            s.fn = kAddSub[s.d][s.c == 0xFF];
            return;
        }
        {
            Shift t;
            unsigned amount;
            decode_imm_shift((h >> 11) & 3, (h >> 6) & 31, t, amount);
            s.fn = shift_imm;
            s.a = static_cast<uint8_t>(lo3);
            s.b = static_cast<uint8_t>(mid3);
            s.d = t;
            s.imm = amount;
        }
        return;
    case 0x2:
    case 0x3: {
        const uint8_t rd = (h >> 8) & 7;
        s.imm = h & 0xFF;
        s.a = s.b = rd;
        switch ((h >> 11) & 3) {
        case 0: s.fn = mov_imm; break;
        case 1: s.fn = cmp_imm; break;
        case 2: s.fn = kAddSub[0][1], s.c = 0xFF, s.d = 0; break;
        default: s.fn = kAddSub[1][1], s.c = 0xFF, s.d = 1; break;
        }
        return;
    }
    case 0x4:
        if ((h & 0xFC00) == 0x4000) {
            s.a = static_cast<uint8_t>(lo3);
            s.b = static_cast<uint8_t>(mid3);
            s.d = (h >> 6) & 0xF;
            s.fn = kDpReg[s.d];
            return;
        }
        if ((h & 0xFC00) == 0x4400) {
            const uint8_t rdn = static_cast<uint8_t>(((h >> 4) & 8) | lo3), rm = (h >> 3) & 15;
            s.a = rdn;
            s.b = rm;
            switch ((h >> 8) & 3) {
            case 0: s.fn = add_high; return;
            case 1: s.fn = rdn < 8 && rm < 8 ? undefined : cmp_high; return;  // UNPREDICTABLE on low pairs
            case 2: s.fn = mov_high; return;
            default:
                s.fn = (h & 7) ? undefined : bx;
                s.d = (h >> 7) & 1;
                if (s.d && rm == 15) s.fn = undefined;
                return;
            }
        }
        s.fn = ldr_lit;
        s.a = (h >> 8) & 7;
        s.imm = (h & 0xFF) * 4u;
        return;
    case 0x5: {
        s.a = static_cast<uint8_t>(lo3);
        s.b = static_cast<uint8_t>(mid3);
        s.c = static_cast<uint8_t>(top3);
        s.d = (h >> 9) & 7;
        s.fn = kLdstReg[s.d];
        return;
    }
    case 0x6:
    case 0x7:
    case 0x8: {
        s.a = static_cast<uint8_t>(lo3);
        s.b = static_cast<uint8_t>(mid3);
        const bool load = h & 0x800;
        const unsigned imm5 = (h >> 6) & 31;
        if ((h >> 12) == 6) s.d = load ? 4 : 0, s.imm = imm5 * 4;
        else if ((h >> 12) == 7) s.d = load ? 6 : 2, s.imm = imm5;
        else s.d = load ? 5 : 1, s.imm = imm5 * 2;
        s.fn = kLdstImm[s.d];
        return;
    }
    case 0x9:
        s.a = (h >> 8) & 7;
        s.b = 13;
        s.d = (h & 0x800) ? 4 : 0;
        s.fn = kLdstImm[s.d];
        s.imm = (h & 0xFF) * 4u;
        return;
    case 0xA:
        s.a = (h >> 8) & 7;
        s.imm = (h & 0xFF) * 4u;
        s.fn = (h & 0x800) ? add_sp_imm : adr;
        return;
    case 0xB:
        switch ((h >> 8) & 0xF) {
        case 0x0:
            s.fn = sp_adjust;
            s.d = (h >> 7) & 1;
            s.imm = (h & 0x7F) * 4u;
            return;
        case 0x1: case 0x3: case 0x9: case 0xB:
            s.fn = cbz;
            s.a = static_cast<uint8_t>(lo3);
            s.d = (h >> 11) & 1;
            s.imm = (((h >> 9) & 1) << 6) | (((h >> 3) & 31) << 1);
            return;
        case 0x2:
            s.fn = extend;
            s.a = static_cast<uint8_t>(lo3);
            s.b = static_cast<uint8_t>(mid3);
            s.d = (h >> 6) & 3;
            return;
        case 0x4: case 0x5:
            s.fn = push;
            s.imm = (h & 0xFF) | ((h & 0x100) ? 1u << 14 : 0);
            if (!s.imm) s.fn = undefined;
            return;
        case 0xC: case 0xD:
            s.fn = pop;
            s.imm = (h & 0xFF) | ((h & 0x100) ? 1u << 15 : 0);
            if (!s.imm) s.fn = undefined;
            return;
        case 0x6:
            if ((h & 0xFFEC) == 0xB660 && (h & 3) != 0) {  // CPS: I (bit 1) and F (bit 0)
                s.fn = cps;
                s.d = (h >> 4) & 1;
                s.a = h & 3;
                return;
            }
            s.fn = undefined;
            return;
        case 0xA:
            if (((h >> 6) & 3) == 2) {
                s.fn = undefined;
                return;
            }
            s.fn = rev;
            s.a = static_cast<uint8_t>(lo3);
            s.b = static_cast<uint8_t>(mid3);
            s.d = (h >> 6) & 3;
            if (s.d == 3) s.d = 2;
            return;
        case 0xE:
            s.fn = bkpt;
            s.imm = h & 0xFF;
            return;
        case 0xF:
            if (h & 0xF) {
                const unsigned first = (h >> 4) & 0xF;
                // The condition 0b1111, and AL with a mask that asks for "else", are UNPREDICTABLE.
                if (first == 0xF || (first == 0xE && __builtin_popcount(h & 0xF) != 1)) {
                    s.fn = undefined;
                    return;
                }
                s.fn = it;
                s.imm = h & 0xFF;
                return;
            }
            s.fn = hint16;  // NOP, YIELD, WFE, WFI, SEV; the rest of the space as NOP
            s.d = (h >> 4) & 0xF;
            return;
        default: s.fn = undefined; return;
        }
    case 0xC:
        s.fn = ldm_stm16;
        s.b = (h >> 8) & 7;
        s.d = (h >> 11) & 1;
        s.imm = h & 0xFF;
        if (!s.imm) s.fn = undefined;
        return;
    case 0xD: {
        const unsigned cond = (h >> 8) & 0xF;
        if (cond == 0xE) {
            s.fn = undefined;  // UDF
            return;
        }
        if (cond == 0xF) {
            s.fn = svc;
            s.imm = h & 0xFF;
            return;
        }
        s.fn = b_cond;
        s.d = static_cast<uint8_t>(cond);
        s.imm = sign_extend((h & 0xFFu) << 1, 9);
        return;
    }
    case 0xE:
        s.fn = b;
        s.imm = sign_extend((h & 0x7FFu) << 1, 12);
        return;
    default: s.fn = undefined; return;
    }
}

}  // namespace

Uop describe16(const Slot& s, uint32_t pc, bool in_it) {
    Uop u;
    const uint32_t pc4 = pc + 4;
    auto dp = [&](Uop::Op op, int rd, int rn, int rm, Uop::Flags f) {
        u.kind = Uop::Dp;
        u.op = op;
        u.rd = static_cast<int8_t>(rd);
        u.rn = static_cast<int8_t>(rn);
        u.rm = static_cast<int8_t>(rm);
        u.flags = f;
    };
    // Outside an IT block (the translator's only case) every low-register form sets flags.
    const Handler fn = s.fn;
    if (fn == shift_imm) {
        dp(Uop::Mov, s.a, -1, s.b, Uop::NZC);
        u.shift = s.d;
        u.amount = static_cast<uint8_t>(s.imm);
    } else if (fn == kAddSub[0][0] || fn == kAddSub[1][0]) {
        dp(fn == kAddSub[1][0] ? Uop::Sub : Uop::Add, s.a, s.b, s.c, Uop::NZCV);
    } else if (fn == kAddSub[0][1] || fn == kAddSub[1][1]) {
        dp(fn == kAddSub[1][1] ? Uop::Sub : Uop::Add, s.a, s.b, -1, Uop::NZCV);
        u.imm = s.imm;
    } else if (fn == mov_imm) {
        dp(Uop::Mov, s.a, -1, -1, Uop::NZ);
        u.imm = s.imm;
    } else if (fn == cmp_imm) {
        dp(Uop::Sub, -1, s.a, -1, Uop::NZCV);
        u.imm = s.imm;
    } else if (fn == kDpReg[0x0]) dp(Uop::And, s.a, s.a, s.b, Uop::NZC);
    else if (fn == kDpReg[0x1]) dp(Uop::Eor, s.a, s.a, s.b, Uop::NZC);
    else if (fn == kDpReg[0x5]) dp(Uop::Adc, s.a, s.a, s.b, Uop::NZCV);
    else if (fn == kDpReg[0x6]) dp(Uop::Sbc, s.a, s.a, s.b, Uop::NZCV);
    else if (fn == kDpReg[0x8]) dp(Uop::And, -1, s.a, s.b, Uop::NZC);
    else if (fn == kDpReg[0x9]) {
        dp(Uop::Rsb, s.a, s.b, -1, Uop::NZCV);
        u.imm = 0;
    } else if (fn == kDpReg[0xA]) dp(Uop::Sub, -1, s.a, s.b, Uop::NZCV);
    else if (fn == kDpReg[0xB]) dp(Uop::Add, -1, s.a, s.b, Uop::NZCV);
    else if (fn == kDpReg[0xC]) dp(Uop::Orr, s.a, s.a, s.b, Uop::NZC);
    else if (fn == kDpReg[0xD]) dp(Uop::Mul, s.a, s.a, s.b, Uop::NZ);
    else if (fn == kDpReg[0xE]) dp(Uop::Bic, s.a, s.a, s.b, Uop::NZC);
    else if (fn == kDpReg[0xF]) dp(Uop::Mvn, s.a, -1, s.b, Uop::NZC);
    else if (fn == kDpReg[0x2]) dp(Uop::Lsl, s.a, s.a, s.b, Uop::NZC);
    else if (fn == kDpReg[0x3]) dp(Uop::Lsr, s.a, s.a, s.b, Uop::NZC);
    else if (fn == kDpReg[0x4]) dp(Uop::Asr, s.a, s.a, s.b, Uop::NZC);
    else if (fn == kDpReg[0x7]) dp(Uop::Ror, s.a, s.a, s.b, Uop::NZC);
    else if (fn == rev) dp(s.d == 0 ? Uop::Rev : s.d == 1 ? Uop::Rev16 : Uop::Revsh, s.a, -1, s.b, Uop::NoFlags);
    else if (fn == add_high || fn == cmp_high || fn == mov_high) {
        if (s.a == 15) return u;
        const int rm = s.b == 15 ? -1 : s.b;
        if (fn == add_high) dp(Uop::Add, s.a, s.a, rm, Uop::NoFlags);
        else if (fn == cmp_high) dp(Uop::Sub, -1, s.a, rm, Uop::NZCV);
        else dp(Uop::Mov, s.a, -1, rm, Uop::NoFlags);
        u.imm = pc4;
    } else if (fn == ldr_lit) {
        u.kind = Uop::Mem;
        u.load = true;
        u.rd = static_cast<int8_t>(s.a);
        u.k = (pc4 & ~3u) + s.imm;
        u.imm = 0;
    } else if (fn == adr) {
        dp(Uop::Mov, s.a, -1, -1, Uop::NoFlags);
        u.imm = (pc4 & ~3u) + s.imm;
    } else if (fn == add_sp_imm) {
        dp(Uop::Add, s.a, 13, -1, Uop::NoFlags);
        u.imm = s.imm;
    } else if (fn == sp_adjust) {
        dp(s.d ? Uop::Sub : Uop::Add, 13, 13, -1, Uop::NoFlags);
        u.imm = s.imm;
    } else if (fn == extend) {
        static constexpr Uop::Op ops[4] = {Uop::Sxth, Uop::Sxtb, Uop::Uxth, Uop::Uxtb};
        dp(ops[s.d & 3], s.a, -1, s.b, Uop::NoFlags);
    } else if (fn == hint16) {
        if (s.d == 0 || s.d == 1 || s.d > 4) u.kind = Uop::Nop;
    } else if (fn == b_cond || fn == b) {
        u.kind = Uop::Branch;
        u.cond = fn == b ? 14 : s.d;
        u.target = pc4 + s.imm;
    } else if (fn == push || fn == pop) {
        u.kind = fn == push ? Uop::Push : Uop::Pop;
        u.imm = s.imm;
    } else if (fn == ldm_stm16) {
        // A load's base is written back unless the list loads it.
        u.kind = Uop::Multiple;
        u.rn = static_cast<int8_t>(s.b);
        u.imm = s.imm;
        u.load = s.d != 0;
        u.index = false;
        u.writeback = !(s.d && (s.imm >> s.b & 1));
    } else if (fn == bx) {
        u.kind = Uop::Bx;
        u.rm = static_cast<int8_t>(s.b);
        u.link = s.d != 0;
        if (s.b == 15) return Uop{};
    } else if (fn == cbz) {
        u.kind = Uop::Branch;
        u.cbz = static_cast<int8_t>(s.a);
        u.cbnz = s.d != 0;
        u.target = pc4 + s.imm;
    } else {
        for (int kind = 0; kind < 8; ++kind) {
            const bool reg = fn == kLdstReg[kind];
            if (!reg && fn != kLdstImm[kind]) continue;
            static constexpr uint8_t sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            u.kind = Uop::Mem;
            u.size = sizes[kind];
            u.load = kind >= 3;
            u.sign = kind == 3 || kind == 7;
            u.rd = static_cast<int8_t>(s.a);
            u.rn = static_cast<int8_t>(s.b);
            u.rm = reg ? static_cast<int8_t>(s.c) : -1;
            u.imm = reg ? 0 : s.imm;
            break;
        }
    }
    // Inside an IT block the 16-bit forms that keep a result set no flags (see
    // `sets`); the compares and tests, which keep none, always do.
    if (in_it && u.kind == Uop::Dp && u.rd >= 0 && s.e != kAlways) u.flags = Uop::NoFlags;
    if (fn == it) {
        u.kind = Uop::It;
        u.imm = s.imm;
    }
    return u;
}

void undefined(Machine& m, const Slot&) { m.pending = Machine::Undef; }

void hint(Machine& m, unsigned which) {
    switch (which) {
    case 2:  // WFE: an event already registered is consumed; else sleep
        if (m.event) m.event = false;
        else m.pending = Machine::Sleep;
        break;
    case 3: m.pending = Machine::Sleep; break;
    case 4: m.event = true; break;
    default: break;
    }
}

bool may_branch(uint16_t h, uint16_t h2, bool wide) {
    if (!wide)
        return (h & 0xF000) == 0xD000 || (h & 0xF800) == 0xE000 || (h & 0xF500) == 0xB100 || (h & 0xFF00) == 0x4700 ||
               (h & 0xFF00) == 0xBD00 || (h & 0xFF87) == 0x4487 || (h & 0xFF87) == 0x4687 || (h & 0xFF00) == 0xBE00 ||
               ((h & 0xFF00) == 0xBF00 && (h & 0xF)) || (h & 0xFFE0) == 0xB660;
    if ((h & 0xF800) == 0xF000 && (h2 & 0x8000)) return true;            // branches, misc control
    if ((h & 0xFE50) == 0xE810 && (h2 & 0x8000)) return true;            // LDM with the PC
    if ((h & 0xFF70) == 0xF850 && ((h2 >> 12) & 15) == 15) return true;  // LDR to the PC
    if ((h & 0xFFF0) == 0xE8D0 && ((h2 >> 4) & 15) < 2) return true;     // TBB, TBH
    if ((h & 0xEC00) == 0xEC00) return true;                             // coprocessor: an event
    return false;
}

void decode(uint16_t h1, uint16_t h2, Slot& s) {
    s = Slot{};
    const bool wide = (h1 >> 11) >= 0x1D;
    if (wide) {
        s.raw = h1 | static_cast<uint32_t>(h2) << 16;
        decode32(h1, h2, s);
        s.len = 4;
    } else {
        s.raw = h1;
        decode16(h1, s);
    }
    s.jumps = may_branch(h1, h2, wide) || s.fn == undefined;
}

}  // namespace vb::thumb
