// The translator against the interpreter on loops: translated code runs a loop
// on by itself (back into its own block, or on into the block at the head),
// and must stop where the interpreter stops, at every deadline, breakpoint and
// watchpoint, with the same registers and cycle count; a loop the core skips
// is still skipped.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/paths.h"
#include "board/board.h"
#include "cpu/arch/core.h"

namespace {

constexpr uint32_t kCode = 0x20001000, kBuf = 0x20000400;

// VBOARD_TRANSLATE is read when the engine is made.
std::unique_ptr<vb::Board> make_board(bool translate) {
    setenv("VBOARD_TRANSLATE", translate ? "1" : "0", 1);
    vb::BoardConfig cfg;
    cfg.engine = vb::EngineKind::Thumb;
    auto b = std::make_unique<vb::Board>(cfg);
    unsetenv("VBOARD_TRANSLATE");
    b->load_elf(testing_paths::target_elf("isa"));
    return b;
}

struct Loop {
    const char* name;
    std::vector<uint16_t> code;
};
const Loop kLoops[] = {
    // ALU work and a read of GPIOA's IDR (the slow path) each pass, in one block.
    {"one block with I/O",
     {0x2200, 0x4b05, 0x1812, 0x404a, 0x681c, 0x00d1, 0x1909, 0x3801, 0xd1f8, 0x4610, 0x4770, 0x0000, 0x0808,
      0x4001}},
    // Loads and stores in SRAM, a branch forward inside the loop's block.
    {"a branch forward inside",
     {0x2200, 0x680b, 0x18d2, 0xf010, 0x0f01, 0xd001, 0x604a, 0x3104, 0x3801, 0xd1f6, 0x4610, 0x4770}},
    // A countdown the core skips, inside a plain loop that stores each pass.
    {"countdown inside a loop", {0x2200, 0x2328, 0x3b01, 0xd1fd, 0x1812, 0x600a, 0x3801, 0xd1f8, 0x4610, 0x4770}},
    // Long multiplies (and shifts by a register) with multipliers of every width and
    // sign in the last passes: their cycles depend on it.
    {"long multiplies of every width",
     {0x2200, 0x2300, 0xf04f, 0x4400, 0xfa24, 0xf700, 0xfa44, 0xf800, 0xfb81, 0x5607, 0xfbe1, 0x2308, 0xfbc5, 0x2308,
      0xfba6, 0x5607, 0x1952, 0x3801, 0xd1f0, 0xea92, 0x0003, 0x4770}},
    // An IT block of loads (one of I/O) and a store, each under its condition.
    {"IT block of loads and stores",
     {0x2200, 0x4b06, 0x2805, 0xbf15, 0x681c, 0x680c, 0x604c, 0x3201, 0x1912, 0x3801, 0xd1f6, 0x4610, 0x4770, 0x0000,
      0x0808, 0x4001}},
};

struct State {
    std::array<uint32_t, 17> regs{};
    uint64_t cycles = 0, instructions = 0;
    vb::StopReason why = vb::StopReason::Time;
    bool operator==(const State&) const = default;
};

State state(vb::Board& b, vb::StopReason why) {
    State s;
    for (int r = 0; r <= static_cast<int>(vb::Reg::XPSR); ++r) s.regs[static_cast<size_t>(r)] = b.reg(static_cast<vb::Reg>(r));
    s.cycles = b.core().cycles();
    s.instructions = b.instructions();
    s.why = why;
    return s;
}

// Starts the loop for `passes`, runs it for `cycles` at most.
State run(vb::Board& b, const Loop& l, uint32_t passes, uint64_t cycles) {
    b.write_block(kCode, l.code.data(), l.code.size() * 2);
    vb::Core& c = b.core();
    c.set_reg(vb::Reg::R0, passes);
    c.set_reg(vb::Reg::R1, kBuf);
    c.set_reg(vb::Reg::SP, 0x20001800);
    c.set_reg(vb::Reg::LR, vb::Core::kReturnTrap | 1);
    c.set_reg(vb::Reg::PC, kCode | 1);
    return state(b, c.run(c.cycles() + cycles));
}

TEST(Translator, LoopsStopWhereTheInterpreterStops) {
    for (const Loop& l : kLoops) {
        auto translated = make_board(true), interpreted = make_board(false);
        // To the end, then stopped at deadlines anywhere in a pass (each cycle of a
        // few passes), then at a pass's start.
        std::vector<uint64_t> stops = {100000, 37, 301, 1000, 4099, 60000};
        for (uint64_t c = 200; c < 240; ++c) stops.push_back(c);
        for (uint64_t cycles : stops) {
            const State t = run(*translated, l, 1000, cycles), i = run(*interpreted, l, 1000, cycles);
            EXPECT_EQ(t, i) << l.name << ", stopped after " << cycles << " cycles at " << std::hex << t.regs[15]
                            << " (interpreted " << i.regs[15] << ")";
        }
    }
}

// A breakpoint and a watchpoint inside a loop that runs translated: each stops
// it on the pass and at the cycle the interpreter's does.
TEST(Translator, LoopsStopAtBreakpointsAndWatchpoints) {
    const Loop& io = kLoops[0];
    const Loop& sram = kLoops[1];
    auto translated = make_board(true), interpreted = make_board(false);
    for (vb::Board* b : {translated.get(), interpreted.get()}) run(*b, io, 500, 100000);  // translated by now
    std::vector<State> seen[2];
    for (int k = 0; k < 2; ++k) {
        vb::Board& b = k == 0 ? *translated : *interpreted;
        vb::Core& c = b.core();
        c.add_breakpoint(kCode + 0xe);  // subs r0, #1
        seen[k].push_back(run(b, io, 500, 100000));
        for (int hit = 0; hit < 3; ++hit) seen[k].push_back(state(b, c.run(c.cycles() + 100000)));
        c.remove_breakpoint(kCode + 0xe);
        seen[k].push_back(state(b, c.run(c.cycles() + 100000)));
        run(b, sram, 500, 100000);
        c.add_watchpoint({kBuf + 40, 4, vb::Watchpoint::Write});
        seen[k].push_back(run(b, sram, 500, 100000));
        seen[k].push_back(state(b, c.run(c.cycles() + 100000)));
    }
    EXPECT_EQ(seen[0][0].why, vb::StopReason::Breakpoint);
    EXPECT_EQ(seen[0][0].regs[15], kCode + 0xe);
    EXPECT_EQ(seen[0][4].why, vb::StopReason::Returned);
    EXPECT_EQ(seen[0][5].why, vb::StopReason::Watchpoint);
    ASSERT_EQ(seen[0].size(), seen[1].size());
    for (size_t i = 0; i < seen[0].size(); ++i) EXPECT_EQ(seen[0][i], seen[1][i]) << "stop " << i;
}

// The countdown inside the loop is still skipped when the loop around it runs translated.
TEST(Translator, SkippedLoopsStaySkipped) {
    auto b = make_board(true);
    for (int i = 0; i < 3; ++i) run(*b, kLoops[2], 200, 1000000);
    const uint64_t before = b->fast_forwarded();
    const State s = run(*b, kLoops[2], 200, 1000000);
    EXPECT_EQ(s.why, vb::StopReason::Returned);
    EXPECT_GT(b->fast_forwarded() - before, 200u * 30);
}

}  // namespace
