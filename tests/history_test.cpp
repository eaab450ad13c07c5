// History for a debugger going back: a move back lands where the board was,
// every register and memory word as it was then, exactly as the first run had
// them; inputs from outside come again on a re-run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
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

}  // namespace
