// The Cortex-M3 Technical Reference Manual's instruction timing, as far as an
// encoding tells it; what depends on the operands (long multiplies, divides),
// on the flow (taken branches) and on the neighbour (load/store pipelining, IT
// folding) is added by the engine around it.
#include "cpu/thumb/thumb_timing.h"

#include "cpu/thumb/thumb.h"

namespace vb::thumb {

namespace {

unsigned significant_bits(uint32_t x, bool is_signed) {
    if (is_signed && (x >> 31)) x = ~x;
    return x ? 32 - static_cast<unsigned>(__builtin_clz(x)) + (is_signed ? 1 : 0) : 0;
}

}  // namespace

namespace {

bool is_wide(uint16_t h) { return insn_len(h) == 4; }

// An instruction near the one being timed, decoded on its own.
struct Insn {
    uint32_t at = 0;
    unsigned len = 2;
    Slot s;
};

bool insn_at(const CodeReader& code, uint32_t a, Insn& i) {
    uint16_t h1 = 0, h2 = 0;
    if (!code(a, h1)) return false;
    i.at = a;
    i.len = insn_len(h1);
    if (i.len == 4 && !code(a + 2, h2)) return false;
    decode(h1, h2, i.s);
    return true;
}

// The instruction that ends where `end` begins, from the encodings: a 32-bit
// one when the halfword four bytes back starts one, else a 16-bit one (false
// when that halfword would start a 32-bit instruction: it cannot be told).
bool insn_before(const CodeReader& code, uint32_t end, Insn& i) {
    uint16_t m4 = 0, m2 = 0;
    if (end < 4 || !code(end - 2, m2)) return false;
    if (code(end - 4, m4) && is_wide(m4)) return insn_at(code, end - 4, i);
    if (is_wide(m2)) return false;
    return insn_at(code, end - 2, i);
}

// Cycles in sequence after `prev` (null: reached otherwise), and whether the
// pairing saved any: a load's address phase overlaps the previous load's
// data phase unless it needs the register that load loads (nothing pipelines
// after a store); IT folds onto a 16-bit instruction before it.
int in_sequence(const Slot& s, const Slot* prev, bool& paired) {
    paired = false;
    const Cost& c = s.cost;
    if (!prev) return c.cycles;
    const bool single = c.kind == Cost::Load || c.kind == Cost::Store;
    if (single && prev->cost.kind == Cost::Load && c.cycles > 1 && prev->rd != s.rn && prev->rd != s.rm) {
        paired = true;
        return c.cycles - 1;
    }
    if (c.kind == Cost::It && prev->len != 4) {
        paired = true;
        return 0;
    }
    return c.cycles;
}

// The fewest cycles an instruction takes in sequence, those its operands add
// included (long multiplies 3 or 4, divides 2): how long it holds the fetch.
int least_cycles(const Insn& i, const Insn* prev) {
    bool paired;
    const int n = in_sequence(i.s, prev ? &prev->s : nullptr, paired);
    return i.s.cost.least ? i.s.cost.least : n;
}

// What may not go on to the next instruction: a branch, a write of the PC,
// an exception.
bool leaves(const Insn& i) { return i.s.cost.taken || (i.s.may_branch && i.s.cost.kind != Cost::It); }

bool in_flash(const CycleTiming& t, uint32_t a) { return (a & ~0x08000000u) < t.flash_size; }

// An instruction that needs a 64-bit flash line the one before it did not.
bool enters_line(uint32_t pc, unsigned len) { return ((pc + len - 1) ^ (pc - 1)) >> 3; }

// The prefetch buffer holds two 64-bit lines and reads the next line as soon
// as one is free, which is when the core moves into the line before it:
// line k is ready 1 + LATENCY cycles after the core entered line k - 1. The
// core that entered line k - 1 and spent C cycles there waits 1 + LATENCY - C
// more for line k. `pc` enters line k.
int line_wait(const CycleTiming& t, uint32_t pc, const CodeReader& code) {
    const int read = 1 + static_cast<int>(t.flash_latency);
    const uint32_t line = (pc - 1) & ~7u;
    // Back from pc: the instructions whose last byte is in line k - 1, and the
    // one before them (for its pairing with the first).
    Insn chain[6];
    int n = 0;
    bool reached = false;  // the line's first instruction found
    for (uint32_t end = pc; n < 6 && insn_before(code, end, chain[n]); end = chain[n - 1].at) {
        const Insn& i = chain[n++];
        if (i.at + i.len - 1 < line) break;
        if (i.at <= line) reached = true;
    }
    if (!reached) return 0;  // not to be told from the encodings: no wait
    int spent = 0;
    for (int i = 0; i < n && chain[i].at + chain[i].len - 1 >= line; ++i)
        spent += least_cycles(chain[i], i + 1 < n ? &chain[i + 1] : nullptr);
    return spent < read ? read - spent : 0;
}

// A stream that starts at `at`, inside its line: the next line is ready
// 1 + LATENCY after the start, so the instruction that enters it waits for
// what the instructions from `at` did not spend, more than line_wait charged
// it for the whole line. Charged at the way in, unless something on the way
// may branch away.
int midline_start(const CycleTiming& t, uint32_t at, const CodeReader& code) {
    const int read = 1 + static_cast<int>(t.flash_latency);
    int spent = 0;
    Insn prev, cur;
    for (uint32_t a = at, i = 0; i < 4; ++i) {
        if (!insn_at(code, a, cur)) return 0;
        if (enters_line(a, cur.len)) {
            const int more = (spent < read ? read - spent : 0) - line_wait(t, a, code);
            return more > 0 ? more : 0;
        }
        if (leaves(cur)) return 0;
        spent += least_cycles(cur, i ? &prev : nullptr);
        prev = cur;
        a += cur.len;
    }
    return 0;
}

}  // namespace

InsnTiming time_insn(const CycleTiming& t, uint32_t pc, const CodeReader& code) {
    InsnTiming r;
    Insn cur, prev, next;
    if (!insn_at(code, pc, cur)) return r;
    const bool has_prev = insn_before(code, pc, prev);
    bool paired = false;
    r.cyc = in_sequence(cur.s, has_prev ? &prev.s : nullptr, paired) - 1;
    r.jumped = paired ? 1 : 0;
    r.taken = cur.s.cost.taken;
    // A 32-bit instruction off a word boundary is two fetches.
    if (cur.len == 4 && (pc & 2)) r.jumped += 1;
    if (!t.flash_latency || !in_flash(t, pc)) return r;
    const int ws = static_cast<int>(t.flash_latency);
    const bool enters = enters_line(pc, cur.len);
    if (!t.prefetch) {
        // Each line is read when the fetch enters it, and the core waits for it.
        if (enters) r.cyc += ws;
        return r;
    }
    // The wait for a line is counted on the instruction before the one that
    // enters it, so that a way in at the latter (a taken branch paid for its
    // line) never takes it back; on the one that enters it only after an
    // instruction that may branch away.
    if (enters && has_prev && leaves(prev)) r.cyc += line_wait(t, pc, code);
    if (!leaves(cur) && insn_at(code, pc + cur.len, next) && enters_line(next.at, next.len) && in_flash(t, next.at))
        r.cyc += line_wait(t, next.at, code);
    // Reached otherwise, the stream starts here: a 32-bit instruction across
    // two lines waits for the second as long again; one inside its line may
    // reach the next before it is read.
    if (enters && cur.len == 4 && (pc & 7) == 6) r.jumped += ws;
    if (!enters) r.jumped += midline_start(t, pc, code);
    return r;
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
