// History for a debugger going back: a move back lands where the board was,
// every register and memory word as it was then, exactly as the first run had
// them; inputs from outside come again on a re-run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "board/stylus.h"
#include "mcu/mcu.h"
#include "probe/history.h"
#include "support/paths.h"

namespace {

// What the firmware or a debugger could see of the board.
struct Seen {
    std::vector<uint32_t> regs;
    std::vector<uint8_t> ram;
    uint64_t cycles = 0, insns = 0;
    bool operator==(const Seen&) const = default;
};

Seen seen(vb::Board& b) {
    Seen s;
    for (int r = 0; r < static_cast<int>(vb::Reg::Count); ++r) s.regs.push_back(b.reg(static_cast<vb::Reg>(r)));
    const vb::MemRegion& ram = b.mcu().ram();
    const uint8_t* p = b.mcu().memory(ram.base, ram.size);
    s.ram.assign(p, p + ram.size);
    s.cycles = b.core().cycles();
    s.insns = b.instructions();
    return s;
}

// The history target under a debugger, history from power-on, ticking as the server does.
struct Session {
    vb::Board b;
    vb::History h{b};
    Session() {
        b.load_elf(testing_paths::target_elf("history"));
        b.core().set_debugger_attached(true);
        h.tick();
    }
    vb::StopReason run(uint64_t cycles) {
        const uint64_t end = b.core().cycles() + cycles;
        vb::StopReason r = vb::StopReason::Time;
        while (b.core().cycles() < end) {
            r = b.core().run(std::min(end, b.core().cycles() + 20000));
            h.tick();
            if (r != vb::StopReason::Time) return r;
        }
        return r;
    }
};

// Back from the end to each of the three writes, latest first, the board as it
// was right after each (GDB steps back over the store itself); then the start.
TEST(History, ReverseContinueFindsTheWritesLatestFirst) {
    Session s;
    const uint32_t counter = s.b.symbol("counter");
    s.b.core().add_watchpoint({counter, 4, vb::Watchpoint::Write});
    std::vector<Seen> hits;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s.run(100'000'000), vb::StopReason::Watchpoint);
        hits.push_back(seen(s.b));
        EXPECT_EQ(s.b.read32(counter), static_cast<uint32_t>(i + 1));
    }
    s.run(2'000'000);
    for (int i = 2; i >= 0; --i) {
        const vb::History::Result r = s.h.reverse_continue({});
        ASSERT_EQ(r.why, vb::History::Stop::Watchpoint) << r.error;
        EXPECT_EQ(r.address, counter);
        EXPECT_TRUE(seen(s.b) == hits[static_cast<size_t>(i)]) << "write " << i + 1;
        EXPECT_TRUE(s.h.in_past());
        s.h.reverse_step({});  // as GDB does after a watchpoint
    }
    EXPECT_EQ(s.h.reverse_continue({}).why, vb::History::Stop::Begin);
    EXPECT_EQ(s.b.instructions(), 0u);
    EXPECT_EQ(s.h.reverse_step({}).why, vb::History::Stop::Begin);
}

// Stepped by the debugger through a table of instruction kinds (an SVC's
// entry and its handler's return among them), then back step by step: every
// register, every RAM byte and the cycle count as before each step.
TEST(History, ReverseStepUndoesEachKindOfInstruction) {
    Session s;
    const uint32_t kinds = s.b.symbol("kinds") & ~1u, end = s.b.symbol("kinds_end") & ~1u;
    s.b.core().add_breakpoint(kinds);
    ASSERT_EQ(s.run(1'000'000), vb::StopReason::Breakpoint);
    s.b.core().remove_breakpoint(kinds);
    std::vector<Seen> before;
    bool handler = false;
    while ((s.b.pc() & ~1u) != end) {
        ASSERT_LT(before.size(), 40u) << "the table never ended";
        before.push_back(seen(s.b));
        s.b.step();
        s.h.mark(vb::History::Kind::Step);
        handler = handler || (s.b.reg(vb::Reg::XPSR) & 0x1FF) == 11;
    }
    EXPECT_TRUE(handler) << "the SVC handler ran";
    for (size_t i = before.size(); i-- > 0;) {
        const vb::History::Result r = s.h.reverse_step({});
        ASSERT_EQ(r.why, vb::History::Stop::Step) << r.error;
        EXPECT_TRUE(seen(s.b) == before[i]) << "back over step " << i << " to " << s.b.describe_pc(before[i].regs[15]);
    }
    // Forward again as history went, then live at the end.
    for (size_t i = 1; i < before.size(); ++i) {
        s.h.forward_step({});
        EXPECT_TRUE(seen(s.b) == before[i]) << "forward to step " << i;
    }
    EXPECT_EQ(s.h.forward_step({}).why, vb::History::Stop::Present);
    EXPECT_FALSE(s.h.in_past());
    EXPECT_EQ(s.b.pc() & ~1u, end);
}

// Positions no stop of the first run fell on: inside countdown loops it
// skipped, at an interrupt's entry. A re-run lands on each exactly as a board
// run instruction by instruction from power-on reaches it.
TEST(History, ReverseLandsAsAnInstructionByInstructionRun) {
    Session s;
    s.run(400'000);
    const uint32_t systick = s.b.symbol("systick_handler") & ~1u;
    s.b.core().add_breakpoint(systick);
    const vb::History::Result r = s.h.reverse_continue({systick});
    s.b.core().remove_breakpoint(systick);
    ASSERT_EQ(r.why, vb::History::Stop::Breakpoint) << r.error;
    EXPECT_EQ(s.b.pc() & ~1u, systick);
    const uint64_t at = s.b.instructions();
    constexpr uint64_t kBack = 30;
    ASSERT_GT(at, kBack);

    vb::Board ref;
    ref.load_elf(testing_paths::target_elf("history"));
    ref.core().set_debugger_attached(true);
    std::vector<Seen> want;
    for (uint64_t t = at - kBack; t <= at; ++t) {
        ref.core().run(UINT64_MAX, [&] { return ref.instructions() >= t; }, 1);
        want.push_back(seen(ref));
    }
    EXPECT_TRUE(seen(s.b) == want.back()) << "at the interrupt's entry";
    for (uint64_t k = 1; k <= kBack; ++k) {
        ASSERT_EQ(s.h.reverse_step({}).why, vb::History::Stop::Step);
        EXPECT_TRUE(seen(s.b) == want[kBack - k]) << k << " back from the entry, at " << s.b.describe_pc(s.b.pc());
    }
    EXPECT_GT(s.b.skipped_instructions(), 0u) << "the first run skipped the delays";
}

// A small budget: snapshots of time passing thin out and the interval grows;
// where a stream of inputs (a pin, each slice) fills it, the oldest go and
// history starts later. Back to its start still lands where a board run
// instruction by instruction from power-on gets to.
TEST(History, KeepsToItsBudget) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("history"));
    b.core().set_debugger_attached(true);
    constexpr size_t kBudget = size_t{4} << 20;
    vb::History h(b, {0.0001, kBudget});
    b.on_input([&h] { h.mark(vb::History::Kind::Input); });
    h.tick();
    for (int i = 0; i < 600; ++i) {
        b.core().run(b.core().cycles() + 20000);
        h.tick();
        b.drive_pin("PA0", i % 2);
        ASSERT_LE(h.memory_bytes(), kBudget + (size_t{1} << 20)) << "after slice " << i;
    }
    EXPECT_GT(h.interval_s(), 0.0001);
    EXPECT_GT(h.begin(), 0u) << "the oldest went";
    ASSERT_EQ(h.reverse_continue({}).why, vb::History::Stop::Begin);
    EXPECT_EQ(b.instructions(), h.begin());
    vb::Board ref;
    ref.load_elf(testing_paths::target_elf("history"));
    ref.core().run(UINT64_MAX, [&] { return ref.instructions() >= h.begin(); }, 1);
    EXPECT_TRUE(seen(b) == seen(ref));
}

// Pen events that reached the board live (between runs: the virtual user's
// hand on the stylus, the window's mouse or a monitor tap as queued events)
// come again on a re-run: forward from the start of history, the firmware
// reads the pen at the same instant, in the same state.
TEST(History, InputsFromOutsideComeAgain) {
    vb::Board b;
    b.load_elf(testing_paths::firmware_elf());
    b.core().set_debugger_attached(true);
    vb::History h(b);
    b.on_input([&h] { h.mark(vb::History::Kind::Input); });
    h.tick();
    auto run = [&](double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
            b.run_for_seconds(0.01);
            h.tick();
        }
    };
    run(2.5);
    const uint64_t now = b.clock().ps();
    b.stylus().down(now, 120, 160);
    b.add_stylus_events({{vb::StylusEvent::Up, now + 300'000'000'000, 0, 0, 0, "test"}});
    const uint32_t read = b.symbol("Touch_getAvarage") & ~1u;
    b.core().add_breakpoint(read);
    ASSERT_EQ(b.core().run(b.core().cycles() + 72'000'000), vb::StopReason::Breakpoint) << "the firmware read the pen";
    const Seen first = seen(b);
    b.core().remove_breakpoint(read);
    run(0.5);
    ASSERT_EQ(h.reverse_continue({}).why, vb::History::Stop::Begin);
    b.core().add_breakpoint(read);
    const vb::History::Result r = h.forward_continue({read});
    ASSERT_EQ(r.why, vb::History::Stop::Breakpoint) << r.error;
    EXPECT_TRUE(seen(b) == first);
    EXPECT_TRUE(b.stylus().at(b.clock().ps()).down);
}

}  // namespace
