// The Cortex-M3 Technical Reference Manual's instruction timing, as far as an
// encoding tells it; what depends on the operands (long multiplies, divides),
// on the flow (taken branches) and on the neighbour (load/store pipelining, IT
// folding) is added by the engine around it.
#include "cpu/thumb_timing.h"

namespace vb::thumb {

namespace {

Cost cost16(uint16_t h) {
    Cost c;
    if ((h & 0xFC00) == 0x4400) {  // high-register ADD/CMP/MOV, BX, BLX
        const unsigned op = (h >> 8) & 3, rd = ((h >> 4) & 8) | (h & 7);
        if (op == 3 || (op != 1 && rd == 15)) c.taken = 2;
        return c;
    }
    if ((h & 0xF800) == 0x4800) return {2, 0, Cost::Load, static_cast<uint8_t>((h >> 8) & 7), 15, 16, false};
    if ((h & 0xF000) == 0x5000) {  // register offset
        const bool store = ((h >> 9) & 7) < 3;
        return {2, 0, store ? Cost::Store : Cost::Load, static_cast<uint8_t>(h & 7), static_cast<uint8_t>((h >> 3) & 7),
                static_cast<uint8_t>((h >> 6) & 7), false};
    }
    // A store with an immediate offset takes one cycle: its data phase runs
    // beside the next instruction.
    if ((h & 0xE000) == 0x6000 || (h & 0xF000) == 0x8000)  // immediate offset: word, byte, halfword
        return {static_cast<uint8_t>((h & 0x0800) ? 2 : 1), 0, (h & 0x0800) ? Cost::Load : Cost::Store,
                static_cast<uint8_t>(h & 7), static_cast<uint8_t>((h >> 3) & 7), 16, false};
    if ((h & 0xF000) == 0x9000)  // SP-relative
        return {static_cast<uint8_t>((h & 0x0800) ? 2 : 1), 0, (h & 0x0800) ? Cost::Load : Cost::Store,
                static_cast<uint8_t>((h >> 8) & 7), 13, 16, false};
    if ((h & 0xF500) == 0xB100) {  // CBZ, CBNZ
        c.taken = 1;
        return c;
    }
    if ((h & 0xFE00) == 0xB400 || (h & 0xFE00) == 0xBC00) {  // PUSH, POP
        c.kind = Cost::Multiple;
        c.cycles = static_cast<uint8_t>(1 + __builtin_popcount(h & 0x1FF));
        if ((h & 0xFF00) == 0xBD00) c.taken = 3;
        return c;
    }
    if ((h & 0xFF00) == 0xBF00 && (h & 0xF)) {
        c.kind = Cost::It;
        return c;
    }
    if ((h & 0xF000) == 0xC000) {  // STM, LDM
        c.kind = Cost::Multiple;
        c.cycles = static_cast<uint8_t>(1 + __builtin_popcount(h & 0xFF));
        return c;
    }
    if ((h & 0xF000) == 0xD000 && (h & 0x0E00) != 0x0E00) c.taken = 1;  // B<c>
    if ((h & 0xF800) == 0xE000) c.taken = 1;                            // B
    return c;
}

Cost cost32(uint16_t h1, uint16_t h2) {
    Cost c;
    c.wide = true;
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15;
    if ((h1 & 0xFE40) == 0xE800) {  // LDM, STM
        c.kind = Cost::Multiple;
        c.cycles = static_cast<uint8_t>(1 + __builtin_popcount(h2));
        if ((h1 & 0x0010) && (h2 & 0x8000)) c.taken = 3;
        return c;
    }
    if ((h1 & 0xFE40) == 0xE840) {  // exclusives, table branches, LDRD/STRD
        const unsigned op1 = (h1 >> 7) & 3, op2 = (h1 >> 4) & 3, op3 = (h2 >> 4) & 15;
        if (op1 == 0 && op2 < 2) return {2, 0, op2 ? Cost::Load : Cost::Store, op2 ? rt : uint8_t{16}, rn, 16, true};
        if (op1 == 1 && op2 == 1 && op3 < 2) return {2, 3, Cost::Other, 16, rn, static_cast<uint8_t>(h2 & 15), true};
        if (op1 == 1 && op2 < 2) return {2, 0, op2 ? Cost::Load : Cost::Store, op2 ? rt : uint8_t{16}, rn, 16, true};
        c.kind = Cost::Multiple;  // the two words pipeline together, nothing else with them
        c.cycles = 3;
        return c;
    }
    if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000)) {  // branches and miscellaneous control
        if (h2 & 0x1000) {                             // B.W, BL
            c.taken = 1;
            return c;
        }
        const unsigned op = (h1 >> 4) & 0x7F;
        if ((op & 0x38) != 0x38) c.taken = 1;                       // B<c>.W
        // MSR, MRS; ISB, which refills the pipeline
        else if (op == 0x38 || op == 0x39 || op >= 0x3E || (op == 0x3B && ((h2 >> 4) & 15) == 6)) c.cycles = 2;
        return c;
    }
    if ((h1 & 0xFE00) == 0xF800) {  // single loads and stores
        const bool load = h1 & 0x10;
        const uint8_t rm = !(h1 & 0x80) && (h2 & 0x0FC0) == 0 && rn != 15 ? static_cast<uint8_t>(h2 & 15) : 16;
        // An immediate offset with no writeback: imm12, or imm8 with P = 1, W = 0.
        const bool offset_only = (h1 & 0x80) || (h2 & 0x0F00) == 0x0C00;
        c = {static_cast<uint8_t>(!load && offset_only && rn != 15 ? 1 : 2), 0, load ? Cost::Load : Cost::Store,
             load ? rt : uint8_t{16}, rn, rm, true};
        if (load && rt == 15) {
            if (((h1 >> 5) & 3) == 2) c.taken = 3;  // LDR PC
            else c = Cost{1, 0, Cost::Other, 16, 16, 16, true};  // a memory hint
        }
        return c;
    }
    if ((h1 & 0xFF80) == 0xFB00 && ((h2 >> 12) & 15) != 15) c.cycles = 2;  // MLA, MLS
    return c;
}

unsigned significant_bits(uint32_t x, bool is_signed) {
    if (is_signed && (x >> 31)) x = ~x;
    return x ? 32 - static_cast<unsigned>(__builtin_clz(x)) + (is_signed ? 1 : 0) : 0;
}

}  // namespace

Cost cost_of(uint16_t h1, uint16_t h2) {
    return (h1 >> 11) >= 0x1D ? cost32(h1, h2) : cost16(h1);
}

// Early termination by the multiplier's width: a byte more, a cycle more.
unsigned long_multiply_cycles(uint32_t multiplier, bool is_signed, bool accumulate) {
    const unsigned bits = significant_bits(multiplier, is_signed);
    if (accumulate) return 4 + (bits > 8) + (bits > 16) + (bits > 24);
    return 3 + (bits > 16) + (bits > 24);
}

// The divider ends when the quotient's bits are known: 2 cycles, and up to 10
// more as the dividend is wider than the divisor.
unsigned divide_cycles(uint32_t dividend, uint32_t divisor, bool is_signed) {
    if (is_signed) {
        dividend = (dividend >> 31) ? 0u - dividend : dividend;
        divisor = (divisor >> 31) ? 0u - divisor : divisor;
    }
    if (divisor == 0 || dividend < divisor) return 2;
    const unsigned q = static_cast<unsigned>(__builtin_clz(divisor) - __builtin_clz(dividend)) + 1;
    return 2 + (q * 10 + 31) / 32;
}

}  // namespace vb::thumb
