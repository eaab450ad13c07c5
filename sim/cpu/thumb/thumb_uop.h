// What the translator needs of one decoded instruction, in one uniform form:
// the handlers' own files say what each of their slots does (describe16 and
// describe32), so that the decoder stays the one place that knows encodings.
#pragma once

#include <cstdint>

#include "cpu/thumb/thumb.h"

namespace vb::thumb {

struct Uop {
    enum Kind : uint8_t { Unsupported, Dp, Mem, Branch, Nop, Push, Pop, Bx, It, Multiple, Dual, TableBranch, Divide, LongMul };
    enum Op : uint8_t {
        And, Bic, Orr, Orn, Eor, Add, Adc, Sbc, Sub, Rsb, Mov, Mvn, Mul, Mla, Mls, Movt, Sxth, Sxtb, Uxth, Uxtb,
        // rn shifted by the bottom byte of rm
        Lsl, Lsr, Asr, Ror,
        // bit fields: lsb in `shift`, width in `amount`
        Ubfx, Sbfx, Bfi, Bfc,
        Clz, Rbit, Rev, Rev16, Revsh
    };
    // NZ: N and Z only; NZC: and C from the shifter (or the immediate); NZCV: from the adder.
    enum Flags : uint8_t { NoFlags, NZ, NZC, NZCV };
    Kind kind = Unsupported;
    Op op = And;
    Flags flags = NoFlags;
    int8_t rd = -1;  // Dp: -1 discards the result (compare, test); Mem: Rt
    int8_t rn = -1;  // -1: the first operand (Dp) or the base address (Mem) is `k`
    int8_t rm = -1;  // -1: the second operand (Dp) or the offset (Mem) is `imm`
    int8_t ra = -1;  // MLA/MLS accumulator
    uint8_t shift = 0, amount = 0;  // Shift applied to rm (Dp, and Mem with LSL); 0/0: none
    int8_t imm_carry = -1;          // NZC with an immediate: the carry it sets (-1: unchanged)
    uint32_t k = 0, imm = 0;
    // Mem
    uint8_t size = 4;
    bool load = false, sign = false, index = true, writeback = false;
    // Multiple (LDM/STM): base rn, the list in imm, `index` false: increment after, true: decrement before.
    // Dual (LDRD/STRD): rd and ra at rn + imm (a signed offset), `index`: offset before the access.
    // TableBranch: TBB (size 1) or TBH (size 2) at rn + rm (times 2).
    // Divide: rd = rn / rm (`sign`); LongMul: ra:rd = rn * rm (`sign`), plus ra:rd first if `accumulate`.
    bool accumulate = false;
    // Push, Pop: the register list in imm; Bx: rm (link: BLX); It: ITSTATE in imm
    // (then `cond` on each instruction of the block)
    // Branch: cond 14 = always; cbz >= 0: CBZ/CBNZ on that register
    uint8_t cond = 14;
    int8_t cbz = -1;
    bool cbnz = false, link = false;
    uint32_t target = 0;
};

// The instruction at `pc` in `s`, or Unsupported (the translator stops before it).
// `in_it`: the instruction is inside an IT block.
Uop describe16(const Slot& s, uint32_t pc, bool in_it);
Uop describe32(const Slot& s, uint32_t pc);
bool describe_mem32(const Slot& s, uint32_t pc, Uop& u);

inline Uop describe(const Slot& s, uint32_t pc, bool in_it) {
    return s.len == 4 ? describe32(s, pc) : describe16(s, pc, in_it);
}

}  // namespace vb::thumb
