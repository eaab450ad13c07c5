// Instruction timing after the Cortex-M3 Technical Reference Manual, for the
// engine's manual cycle model.
#pragma once

#include <cstdint>
#include <functional>

#include "cpu/arch/engine.h"
#include "cpu/thumb/thumb_uop.h"

namespace vb::thumb {

// A taken branch's refill: P, and the flash wait states of the new fetch stream
// (with the prefetch buffer off, a target at the start of a line pays them itself).
inline uint32_t refill_cycles(const CycleTiming& t, uint32_t taken, uint32_t target) {
    const bool flash = (target & ~0x08000000u) < t.flash_size;
    return taken + (t.flash_latency && flash && (t.prefetch || (target & 7)) ? t.flash_latency : 0);
}

// Reads a halfword of code (false: nothing there).
using CodeReader = std::function<bool(uint32_t addr, uint16_t& h)>;

// What the instruction at pc costs in the manual model, from the encodings
// around it alone (never from what ran or was decoded first).
struct InsnTiming {
    // Cycles beyond the one every instruction counts, when reached in sequence
    // from the instruction before it (a folded IT: -1).
    int cyc = 0;
    // Cycles to add when it is reached otherwise (a taken branch's target, a
    // PC write): no pipelining or folding with the instruction before, a
    // second fetch for a 32-bit one off a word boundary, and the flash fetch
    // stream starting there instead of running on. Both the interpreter and
    // the translator add exactly this at a way in that is not the fall-through.
    int jumped = 0;
    uint8_t taken = 0;  // P of a taken branch (see Cost)
};
InsnTiming time_insn(const CycleTiming& t, uint32_t pc, const CodeReader& code);

// UMULL/SMULL 3 to 5 cycles, UMLAL/SMLAL 4 to 7, by the multiplier's width.
unsigned long_multiply_cycles(uint32_t multiplier, bool is_signed, bool accumulate);
// UDIV/SDIV 2 to 12 cycles, by how many quotient bits there are.
unsigned divide_cycles(uint32_t dividend, uint32_t divisor, bool is_signed);

}  // namespace vb::thumb
