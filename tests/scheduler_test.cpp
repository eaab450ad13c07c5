// The scheduler of next events and the state archive, without a CPU.
#include <gtest/gtest.h>

#include "mcu/scheduler.h"

namespace vb {
namespace {

// Sources register with add, whose id then arms or cancels their wake-up; run_due calls back those
// that are due, and state carries the pending times from one scheduler to another.
TEST(Scheduler, RunsDueWakeUpsEarliestFirstAndOnlyThose) {
    Scheduler s;
    std::vector<std::pair<int, uint64_t>> seen;
    const auto a = s.add("a", [&](uint64_t due) { seen.push_back({0, due}); });
    const auto b = s.add("b", [&](uint64_t due) { seen.push_back({1, due}); });
    const auto c = s.add("c", [&](uint64_t due) { seen.push_back({2, due}); });
    EXPECT_EQ(s.next(), Scheduler::kNever);
    s.at(a, 300);
    s.at(b, 100);
    s.at(c, 100);
    EXPECT_EQ(s.next(), 100u);
    // Reading the flag clears it, so three at calls give one true and then false.
    EXPECT_TRUE(s.take_moved());
    EXPECT_FALSE(s.take_moved());
    // One short of a's 300, so only b and c run.
    s.run_due(299);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<int, uint64_t>{1, 100}));  // a tie goes to the source added first
    EXPECT_EQ(seen[1], (std::pair<int, uint64_t>{2, 100}));
    EXPECT_EQ(s.next(), 300u);
    s.cancel(a);
    EXPECT_EQ(s.next(), Scheduler::kNever);
}

TEST(Scheduler, AWakeUpMayAskAgainInsideTheRun) {
    Scheduler s;
    int calls = 0;
    // Declared before add because the callback captures it by reference and add returns the id
    // only afterwards.
    Scheduler::Id id = 0;
    id = s.add("periodic", [&](uint64_t due) {
        ++calls;
        // Counts from due, not from the run's limit of 34, so the period does not drift.
        s.at(id, due + 10);
    });
    s.at(id, 5);
    s.run_due(34);  // due at 5, 15, 25; the next at 35
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(s.next(), 35u);
}

TEST(Scheduler, StateRoundTripsAndRefusesOtherSources) {
    Scheduler s;
    const auto a = s.add("a", [](uint64_t) {});
    s.add("b", [](uint64_t) {});
    s.at(a, 42);
    StateIO w;
    s.state(w);
    const std::vector<uint8_t> bytes = w.take();

    // The same sources must be added before loading; the archive does not create them.
    Scheduler t;
    t.add("a", [](uint64_t) {});
    t.add("b", [](uint64_t) {});
    StateIO r(bytes);
    t.state(r);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(t.next(), 42u);

    Scheduler other;
    // One source against an archive of two.
    other.add("a", [](uint64_t) {});
    StateIO r2(bytes);
    EXPECT_THROW(other.state(r2), Error);
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 5);
    StateIO r3(cut);
    EXPECT_THROW(t.state(r3), Error);
}

}  // namespace
}  // namespace vb
