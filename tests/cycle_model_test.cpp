// The cycle clock against the Cortex-M3 Technical Reference Manual's
// instruction timing: short sequences, each timed by the firmware itself with
// the DWT cycle counter, from flash without wait states; then the flash wait
// states and the write buffer; and the simple model beside it.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <cstdlib>
#include <string>

#include "support/paths.h"
#include "board/board.h"

namespace {

std::unique_ptr<vb::Board> cycles_board(vb::CycleModel model) {
    vb::BoardConfig cfg;
    cfg.engine = vb::EngineKind::Thumb;
    cfg.cycle_model = model;
    auto b = std::make_unique<vb::Board>(cfg);
    b->load_elf(testing_paths::target_elf("cycles"));
    b->call("cycles_start");
    return b;
}

struct Case {
    const char* probe;
    uint32_t manual;  // 3 for the window, plus the sequence's cycles by the manual
    uint32_t simple;  // 0: not checked
    const char* why;
};

const Case kCases[] = {
    {"cyc_empty", 3, 2, "the window alone: LDR 2, NOP 1"},
    {"cyc_dp", 3 + 4, 6, "data processing, 1 each"},
    {"cyc_ldr", 3 + 2, 0, "LDR 2"},
    {"cyc_ldr_ldr", 3 + 3, 4, "a load after a load pipelines: 2 + 1"},
    {"cyc_ldr_ldr_ldr", 3 + 4, 0, "three loads: 2 + 1 + 1"},
    {"cyc_ldr_use", 3 + 4, 0, "an address from the load before cannot pipeline: 2 + 2"},
    {"cyc_ldr_str", 3 + 3, 0, "a store after a load pipelines"},
    {"cyc_str_str", 3 + 2, 0, "a store with an immediate offset takes 1, its data phase beside the next"},
    {"cyc_str_reg_ldr", 3 + 4, 0, "a store with a register offset 2, and a load after a store does not pipeline: 2"},
    {"cyc_ldrd", 3 + 5, 0, "LDRD 3, never pipelined with its neighbours"},
    {"cyc_ldm", 3 + 4, 0, "LDM of three: 1 + N"},
    {"cyc_push_pop", 3 + 10, 0, "PUSH and POP of four: 1 + N each"},
    {"cyc_mul", 3 + 3, 0, "MUL 1, MLA 2"},
    {"cyc_umull_short", 3 + 3, 0, "UMULL, a 13-bit multiplier: 3"},
    {"cyc_umull_long", 3 + 5, 0, "UMULL, a 29-bit multiplier: 5"},
    {"cyc_smull_negative", 3 + 3, 0, "SMULL by -2: a narrow signed multiplier, 3"},
    {"cyc_umlal_byte", 3 + 4, 0, "UMLAL, a 7-bit multiplier: 4"},
    {"cyc_umlal_long", 3 + 7, 0, "UMLAL, a 32-bit multiplier: 7"},
    {"cyc_udiv_none", 3 + 2, 0, "UDIV with a divisor above the dividend: 2"},
    {"cyc_udiv_short", 3 + 4, 0, "UDIV 100 / 7, 5 quotient bits: 4"},
    {"cyc_udiv_long", 3 + 12, 3, "UDIV 0xFFFFFFFF / 1, 32 quotient bits: 12"},
    {"cyc_sdiv_negative", 3 + 4, 0, "SDIV -100 / 7 as 100 / 7: 4"},
    {"cyc_b", 3 + 2, 0, "B: 1 + P, P = 1"},
    {"cyc_bne_not_taken", 3 + 2, 0, "CMP 1, a branch not taken 1"},
    {"cyc_beq_taken", 3 + 3, 0, "CMP 1, a taken conditional branch 1 + P"},
    {"cyc_bl_bx", 3 + 5, 0, "BL 1 + 1, BX LR 1 + 2 (a target from a register)"},
    {"cyc_b_to_unaligned_wide", 3 + 4, 0, "B to a 32-bit instruction off a word boundary: P = 2, then 1"},
    {"cyc_it_folded", 3 + 3, 0, "IT folds onto the MOVS before it; the failed MOVNE takes 1"},
    {"cyc_it_after_wide", 3 + 3, 0, "IT after a 32-bit CMP does not fold"},
    {"cyc_svc", 3 + 30, 31, "SVC 1, entry 12, a handler of 7, return 10"},
    {"cyc_tail_chain", 3 + 37, 54, "SVC, a handler that pends PendSV, tail-chain 6, PendSV's BX, return 10"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.probe; }

class CycleTable : public ::testing::TestWithParam<Case> {};

TEST_P(CycleTable, MatchesTheManual) {
    const Case& c = GetParam();
    auto b = cycles_board(vb::CycleModel::Manual);
    EXPECT_EQ(b->call(c.probe), c.manual) << c.why;
    if (c.simple) {
        auto s = cycles_board(vb::CycleModel::Simple);
        EXPECT_EQ(s->call(c.probe), c.simple) << "simple model: one cycle per instruction";
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CycleTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.probe); });

// FLASH_ACR: the wait states cost on a taken branch and a literal load with the
// prefetch buffer on, and on every 64-bit line entered with it off.
TEST(CycleModel, FlashWaitStates) {
    struct Acr {
        uint32_t acr;
        uint32_t branch_literal, lines;
    };
    const Acr kAcr[] = {
        {0x10, 3 + 4, 7},          // no wait states: B 2, LDR 2; window and five NOPs
        {0x12, 3 + 4 + 2 + 2, 7},  // two, prefetch on: each stream break and flash read pays 2
        {0x02, 0, 7 + 2 + 2},      // prefetch off: the two lines the window enters pay 2 each
    };
    auto b = cycles_board(vb::CycleModel::Manual);
    for (const Acr& a : kAcr) {
        if (a.branch_literal) {
            EXPECT_EQ(b->call("cyc_flash_branch_literal", {a.acr}), a.branch_literal) << std::hex << "ACR 0x" << a.acr;
        }
        EXPECT_EQ(b->call("cyc_flash_lines", {a.acr}), a.lines) << std::hex << "ACR 0x" << a.acr;
    }
}

// Straight-line code against the prefetch buffer (two 64-bit lines, the next
// read as soon as one is free, each read 1 + LATENCY cycles): 16-bit code
// needs a line every 4 cycles and never waits; 32-bit code needs one every 2
// and at two wait states waits a cycle at each line, 3 cycles for two
// instructions. With the buffer off each line the fetch enters is read then,
// and waited for. The window holds the read of counter, a NOP, the sixteen
// instructions: 3 + 16 without waits, over 5 lines (16-bit) or 9 (32-bit).
TEST(CycleModel, PrefetchBufferAndStraightLineCode) {
    struct Acr {
        uint32_t acr;
        uint32_t narrow, wide;
    };
    const Acr kAcr[] = {
        {0x10, 19, 19},          // prefetch on, no wait states
        {0x11, 19, 19},          // one: a line per 2 cycles keeps up with 32-bit code
        {0x12, 19, 19 + 8},      // two: each of the 8 lines entered after the first waits 1
        {0x00, 19, 19},          // prefetch off, no wait states
        {0x01, 19 + 5, 19 + 9},  // off: every line entered waits its wait states
        {0x02, 19 + 10, 19 + 18},
    };
    for (const vb::EngineKind engine : {vb::EngineKind::Thumb, vb::EngineKind::Lockstep}) {
        vb::BoardConfig cfg;
        cfg.engine = engine;
        vb::Board b(cfg);
        b.load_elf(testing_paths::target_elf("cycles"));
        b.call("cycles_start");
        for (const Acr& a : kAcr) {
            EXPECT_EQ(b.call("cyc_fetch16", {a.acr}), a.narrow) << std::hex << "ACR 0x" << a.acr;
            EXPECT_EQ(b.call("cyc_fetch32", {a.acr}), a.wide) << std::hex << "ACR 0x" << a.acr;
        }
    }
}

// Three LCD writes 5 HCLK apart: the ADDs between them run while the bus
// cycles do; the last read of the counter waits for the bus to be free.
TEST(CycleModel, FsmcWriteBuffer) {
    auto m = cycles_board(vb::CycleModel::Manual);
    EXPECT_EQ(m->call("cyc_fsmc_stores"), 3u + 15);
    auto s = cycles_board(vb::CycleModel::Simple);
    EXPECT_EQ(s->call("cyc_fsmc_stores"), 2u + 3 * 5 + 6);
}

// A wait on the cycle counter is skipped to its last pass when the board
// fast-forwards, and ends on the same read, at the same cycle, as when every
// pass runs.
TEST(CycleModel, CounterPollIsSkippedAlike) {
    for (const vb::CycleModel model : {vb::CycleModel::Manual, vb::CycleModel::Simple}) {
        uint32_t waited[2];
        uint64_t cycles[2], skipped[2];
        for (int ff = 0; ff < 2; ++ff) {
            vb::BoardConfig cfg;
            cfg.engine = vb::EngineKind::Thumb;
            cfg.cycle_model = model;
            cfg.fast_forward = ff;
            vb::Board b(cfg);
            b.load_elf(testing_paths::target_elf("cycles"));
            b.call("cycles_start");
            const uint64_t c0 = b.clock().cycles();
            waited[ff] = b.call("cyc_poll", {100000});
            cycles[ff] = b.clock().cycles() - c0;
            skipped[ff] = b.fast_forwarded();
        }
        const char* m = vb::cycle_model_name(model);
        EXPECT_EQ(waited[1], waited[0]) << m;
        EXPECT_GE(waited[0], 100000u) << m;
        EXPECT_LT(waited[0], 100000u + 8) << m << ": ends within a pass of the due value";
        EXPECT_EQ(cycles[1], cycles[0]) << m;
        EXPECT_EQ(skipped[0], 0u) << m;
        EXPECT_GT(skipped[1], 90000u) << m << ": the wait was skipped";
    }
}

// Unicorn has no manual timing: its board says it runs the simple model.
TEST(CycleModel, UnicornKeepsTheSimpleModel) {
    vb::BoardConfig cfg;
    cfg.engine = vb::EngineKind::Unicorn;
    vb::Board b(cfg);
    EXPECT_EQ(b.cycle_model(), vb::CycleModel::Simple);
    cfg.engine = vb::EngineKind::Thumb;
    vb::Board t(cfg);
    EXPECT_EQ(t.cycle_model(), vb::CycleModel::Manual);
}


// The engines a board can run on, as the tests name them.
struct EngineCase {
    const char* name;
    vb::EngineKind kind;
    bool translate;
};
const EngineCase kEngines[] = {{"thumb", vb::EngineKind::Thumb, true},
                               {"interpreted", vb::EngineKind::Thumb, false},
                               {"unicorn", vb::EngineKind::Unicorn, true},
                               {"lockstep", vb::EngineKind::Lockstep, true}};

// The cycles a call of `fn(arg)` in target program `elf` takes on an engine under a model.
uint64_t call_cycles(const EngineCase& e, vb::CycleModel model, const char* elf, const char* fn, uint32_t arg) {
    if (!e.translate) setenv("VBOARD_TRANSLATE", "0", 1);
    vb::BoardConfig cfg;
    cfg.engine = e.kind;
    cfg.cycle_model = model;
    auto b = std::make_unique<vb::Board>(cfg);
    unsetenv("VBOARD_TRANSLATE");
    b->load_elf(testing_paths::target_elf(elf));
    const uint64_t c0 = b->clock().cycles();
    b->call(fn, {arg});
    return b->clock().cycles() - c0;
}

// Programs with IT blocks whose conditions pass and fail, loads and multiplies.
struct Program {
    const char* elf;
    const char* fn;
    uint32_t arg;
};
const Program kPrograms[] = {{"cycles", "cyc_it_mix", 40}, {"bench_fir", "bench_run", 2},
                             {"bench_interp", "bench_run", 50}, {"bench_fsm", "bench_run", 3}};

// "Simple" is one cycle per instruction on every engine, an instruction an IT
// block's condition skips included (Unicorn reports none for it).
TEST(CycleModel, SimpleCountsAlikeOnEveryEngine) {
    // 16 instructions a pass, 6 around them.
    EXPECT_EQ(call_cycles(kEngines[0], vb::CycleModel::Simple, "cycles", "cyc_it_mix", 40), 16u * 40 + 6);
    for (const Program& p : kPrograms) {
        const uint64_t thumb = call_cycles(kEngines[0], vb::CycleModel::Simple, p.elf, p.fn, p.arg);
        for (const EngineCase& e : kEngines)
            EXPECT_EQ(call_cycles(e, vb::CycleModel::Simple, p.elf, p.fn, p.arg), thumb) << p.elf << " on " << e.name;
    }
}

// Lockstep runs the manual model it names, cycle for cycle as our engine alone.
TEST(CycleModel, LockstepRunsTheModelItNames) {
    vb::BoardConfig cfg;
    cfg.engine = vb::EngineKind::Lockstep;
    EXPECT_EQ(vb::Board(cfg).cycle_model(), vb::CycleModel::Manual);
    for (const Program& p : kPrograms) {
        const uint64_t thumb = call_cycles(kEngines[0], vb::CycleModel::Manual, p.elf, p.fn, p.arg);
        EXPECT_GT(thumb, call_cycles(kEngines[0], vb::CycleModel::Simple, p.elf, p.fn, p.arg)) << p.elf;
        EXPECT_EQ(call_cycles(kEngines[1], vb::CycleModel::Manual, p.elf, p.fn, p.arg), thumb) << p.elf;
        EXPECT_EQ(call_cycles(kEngines[3], vb::CycleModel::Manual, p.elf, p.fn, p.arg), thumb) << p.elf;
    }
}

}  // namespace
