// The words the decoder describes an instruction in: its kind and operation
// for the translator (a Uop, which describe makes of a Slot at its address),
// and what its encoding costs for the timing.
#pragma once

#include <cstdint>

namespace vb::thumb {

struct Slot;

// What an encoding costs on zero-wait memory when it is not pipelined with its
// neighbour and, for a branch, not taken.
struct Cost {
    uint8_t cycles = 1;
    // P, the pipeline refill of a taken branch: 1 for a target the core
    // speculates from the encoding, 2 for one from a register, 3 for one loaded.
    uint8_t taken : 2 = 0;
    // How it pipelines: a single load or store (address in rn and rm, a
    // load's data to rd), an IT that folds, or a transfer of several words.
    enum Kind : uint8_t { Other, Load, Store, It, Multiple };
    Kind kind : 3 = Other;
    // The fewest cycles it takes in sequence, where its operands add some (the
    // long multiplies and divides); 0: `cycles`.
    uint8_t least : 3 = 0;
};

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

// The instruction `s` at `pc`, or Unsupported (the translator stops before it).
// `in_it`: the instruction is inside an IT block.
Uop describe(const Slot& s, uint32_t pc, bool in_it);

}  // namespace vb::thumb
