// The translator's view of a decoded instruction: its record at an address,
// with the PC as an operand turned into the constant it reads as there.
#include "cpu/thumb/thumb.h"

namespace vb::thumb {

namespace {
int8_t reg(uint8_t r) { return r == kNone ? int8_t{-1} : static_cast<int8_t>(r); }
}  // namespace

Uop describe(const Slot& s, uint32_t pc, bool in_it) {
    Uop u;
    if (s.kind == Uop::Unsupported) return u;
    const uint32_t pc4 = pc + 4, base = pc4 & ~3u;
    u.kind = s.kind;
    u.op = s.op;
    u.flags = in_it && s.quiet_in_it ? Uop::NoFlags : s.flags;
    u.rd = reg(s.rd);
    u.rn = reg(s.rn);
    u.rm = reg(s.rm);
    u.ra = reg(s.ra);
    u.shift = s.shift;
    u.amount = s.amount;
    u.imm_carry = s.carry_imm ? static_cast<int8_t>(s.imm >> 31) : int8_t{-1};
    u.imm = s.imm;
    u.size = s.size;
    u.load = s.load;
    u.sign = s.sign;
    u.index = s.index;
    u.writeback = s.writeback;
    u.accumulate = s.accumulate;
    u.link = s.link;
    switch (s.kind) {
    case Uop::Dp:
        if (s.rd == 15) return Uop{};  // a write of the PC: a branch
        if (s.rn == 15) {              // ADR, ADDW and SUBW from the PC: its word
            u.rn = -1;
            u.k = base;
        }
        if (s.rm == 15) {  // the PC as a high register
            u.rm = -1;
            u.imm = pc4;
        }
        break;
    case Uop::Mem:
        if (s.rn == 15) {  // a literal
            u.rn = -1;
            u.k = base + s.imm;
            u.imm = 0;
        }
        break;
    case Uop::Branch:
        u.cond = s.cond;
        u.target = pc4 + s.imm;
        u.imm = 0;
        if (s.rn != kNone) {  // CBZ, CBNZ
            u.cbz = u.rn;
            u.cbnz = s.nonzero;
            u.rn = -1;
        }
        break;
    case Uop::Bx:
        if (s.rm == 15) return Uop{};
        break;
    case Uop::Nop: u.imm = 0; break;
    default: break;
    }
    return u;
}

}  // namespace vb::thumb
