// Arithmetic the Thumb handlers share: the architecture's AddWithCarry,
// shifts with their carry out, and the modified-immediate expansion.
#pragma once

#include <cstdint>

#include "cpu/thumb/thumb.h"

namespace vb::thumb {

enum Shift : uint8_t { LSL, LSR, ASR, ROR, RRX };

inline uint32_t add_with_carry(uint32_t x, uint32_t y, bool carry_in, bool& carry, bool& overflow) {
    const uint64_t u = uint64_t{x} + y + (carry_in ? 1 : 0);
    const uint32_t r = static_cast<uint32_t>(u);
    carry = (u >> 32) != 0;
    overflow = ((~(x ^ y) & (x ^ r)) >> 31) != 0;
    return r;
}

// Shift by an amount already decoded (DecodeImmShift: LSR/ASR #0 mean 32, ROR #0 is RRX).
inline uint32_t shift_c(uint32_t x, Shift t, unsigned amount, bool carry_in, bool& carry) {
    carry = carry_in;
    if (t == RRX) {
        carry = x & 1;
        return (x >> 1) | (carry_in ? 1u << 31 : 0);
    }
    if (amount == 0) return x;
    switch (t) {
    case LSL:
        if (amount > 32) {
            carry = false;
            return 0;
        }
        carry = (x >> (32 - amount)) & 1;
        return amount == 32 ? 0 : x << amount;
    case LSR:
        if (amount > 32) {
            carry = false;
            return 0;
        }
        carry = (x >> (amount - 1)) & 1;
        return amount == 32 ? 0 : x >> amount;
    case ASR:
        if (amount >= 32) {
            carry = x >> 31;
            return carry ? 0xFFFFFFFF : 0;
        }
        carry = (x >> (amount - 1)) & 1;
        // Arithmetic: the sign bit fills the top `amount` bits.
        return (x >> amount) | ((x >> 31) ? ~(~0u >> amount) : 0);
    case ROR: {
        const unsigned k = amount & 31;
        const uint32_t r = k ? (x >> k) | (x << (32 - k)) : x;
        carry = r >> 31;
        return r;
    }
    default: return x;
    }
}

inline uint32_t shift(uint32_t x, Shift t, unsigned amount, bool carry_in) {
    bool c;
    return shift_c(x, t, amount, carry_in, c);
}

// DecodeImmShift.
inline void decode_imm_shift(unsigned type, unsigned imm5, Shift& t, unsigned& amount) {
    switch (type) {
    case 0: t = LSL; amount = imm5; break;
    case 1: t = LSR; amount = imm5 ? imm5 : 32; break;
    case 2: t = ASR; amount = imm5 ? imm5 : 32; break;
    default:
        if (imm5 == 0) {
            t = RRX;
            amount = 1;
        } else {
            t = ROR;
            amount = imm5;
        }
        break;
    }
}

// ThumbExpandImm: the value, and whether it sets the carry (to its bit 31).
inline uint32_t expand_imm(uint32_t imm12, bool& sets_carry) {
    sets_carry = false;
    const uint32_t b = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0: return b;
        case 1: return b << 16 | b;
        case 2: return b << 24 | b << 8;
        default: return b << 24 | b << 16 | b << 8 | b;
        }
    }
    const uint32_t unrot = 0x80 | (imm12 & 0x7F), rot = imm12 >> 7;
    sets_carry = true;
    return (unrot >> rot) | (unrot << (32 - rot));
}

inline uint32_t sign_extend(uint32_t x, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    return (x ^ m) - m;
}

// SXTH, SXTB, UXTH, UXTB of a value the 16- and 32-bit forms each bring.
inline uint32_t extended(Uop::Op op, uint32_t x) {
    switch (op) {
    case Uop::Sxth: return sign_extend(x & 0xFFFF, 16);
    case Uop::Sxtb: return sign_extend(x & 0xFF, 8);
    case Uop::Uxth: return x & 0xFFFF;
    default: return x & 0xFF;
    }
}

// REV, REV16, REVSH, RBIT and CLZ: the bits of one register rearranged or counted.
inline uint32_t rearranged(Uop::Op op, uint32_t x) {
    switch (op) {
    case Uop::Rev: return __builtin_bswap32(x);
    case Uop::Rev16: return ((x & 0x00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF);
    case Uop::Revsh: return sign_extend(((x & 0xFF) << 8) | ((x >> 8) & 0xFF), 16);
    case Uop::Rbit: {
        uint32_t r = 0;
        for (int i = 0; i < 32; ++i) r |= ((x >> i) & 1) << (31 - i);
        return r;
    }
    default: return x ? static_cast<uint32_t>(__builtin_clz(x)) : 32;
    }
}

void undefined(Machine& m, const Slot& s);
void decode32(uint16_t h1, uint16_t h2, Slot& s);
void decode_ldst_multiple(uint16_t h1, uint16_t h2, Slot& s);
void decode_dual_excl(uint16_t h1, uint16_t h2, Slot& s);
void decode_store(uint16_t h1, uint16_t h2, Slot& s);
void decode_load(uint16_t h1, uint16_t h2, Slot& s);

}  // namespace vb::thumb
