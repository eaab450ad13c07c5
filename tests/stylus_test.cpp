// The stylus timeline and its script format.
#include "board/stylus.h"
#include "probe/script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "support/param_names.h"
#include "board/board.h"

namespace {

// Picoseconds in a millisecond: stylus times are whole picoseconds, so a test can ask for the very
// last instant before an event, as 10 * kMs - 1 does.
constexpr uint64_t kMs = 1'000'000'000;

// The pen state wanted at one instant. The position is compared with the pen up as well as down.
struct Expect {
    uint64_t ps;
    bool down;
    double x, y;
};

void expect_states(const vb::Stylus& s, std::initializer_list<Expect> table) {
    for (const Expect& e : table) {
        // Names the queried time in a failure, since all rows share the same assertion lines.
        SCOPED_TRACE(testing::Message() << "at " << e.ps << " ps");
        const vb::StylusState st = s.at(e.ps);
        EXPECT_EQ(st.down, e.down);
        EXPECT_DOUBLE_EQ(st.x, e.x);
        EXPECT_DOUBLE_EQ(st.y, e.y);
    }
}

TEST(Stylus, TimelineHoldsSlidesAndKeepsTheLiftPosition) {
    // A move starts from where the pen is and is linear; a lifted pen keeps its last place.
    vb::Stylus s;
    s.down(10 * kMs, 20, 40);
    s.move(20 * kMs, 30 * kMs, 120, 140);
    s.up(40 * kMs);
    // An event counts from its own picosecond, so the pen is still up at 10 ms - 1 and down at 10
    // ms. At 25 ms the move from 20 to 30 ms is half done: x = 20 + 100 / 2 = 70, y = 40 + 100 / 2
    // = 90.
    expect_states(s, {{0, false, 0, 0},
                      {10 * kMs - 1, false, 0, 0},
                      {10 * kMs, true, 20, 40},
                      {20 * kMs, true, 20, 40},
                      {25 * kMs, true, 70, 90},
                      {30 * kMs, true, 120, 140},
                      {40 * kMs - 1, true, 120, 140},
                      {40 * kMs, false, 120, 140},
                      {90 * kMs, false, 120, 140}});
    EXPECT_EQ(s.last_event_ps(), 40 * kMs);
}

TEST(Stylus, ContactChangesAreFoundBothWays) {
    // Touches and lifts are found before and after a time, moves are not contact changes.
    vb::Stylus s;
    s.down(1 * kMs, 5, 5);
    s.move(2 * kMs, 3 * kMs, 6, 6);
    s.up(4 * kMs);
    EXPECT_FALSE(s.last_contact_change(kMs - 1));
    // Looking back includes the queried instant, while looking forward excludes it:
    // next_contact_change(4 ms) finds nothing although the lift is at 4 ms.
    EXPECT_EQ(s.last_contact_change(kMs)->ps, kMs);
    // The latest event by 3 ms is the move, so the search must step over it to the touch at 1 ms.
    EXPECT_TRUE(s.last_contact_change(3 * kMs)->down);
    EXPECT_FALSE(s.last_contact_change(5 * kMs)->down);
    EXPECT_EQ(s.next_contact_change(kMs)->ps, 4 * kMs);
    EXPECT_FALSE(s.next_contact_change(4 * kMs));
}

TEST(Stylus, ApiRejectsOutOfOrderAndImpossibleEvents) {
    // Each misuse throws and leaves the timeline as it was.
    vb::Stylus s;
    EXPECT_THROW(s.up(0), vb::Error);
    EXPECT_THROW(s.move(0, 1, 1, 1), vb::Error);
    s.down(5 * kMs, 1, 1);
    EXPECT_THROW(s.down(6 * kMs, 2, 2), vb::Error);
    // The pen is down here, so only the time is at fault: 4 ms lies before the touch at 5 ms.
    EXPECT_THROW(s.up(4 * kMs), vb::Error);
    EXPECT_THROW(s.move(7 * kMs, 6 * kMs, 2, 2), vb::Error);
    EXPECT_THROW(s.move(7 * kMs, 8 * kMs, std::nan(""), 2), vb::Error);
    EXPECT_EQ(s.last_event_ps(), 5 * kMs);
    s.clear();
    EXPECT_TRUE(s.empty());
    // The touch at 5 ms would still hold at 6 ms had clear() kept any of it.
    EXPECT_FALSE(s.at(6 * kMs).down);
}

TEST(StylusScript, CommandsBuildTheTimelineFromTheStartTime) {
    // wait, down, move, up and tap advance one script clock that begins at start_ps.
    vb::Stylus s;
    // Traced from 100 ms: the wait ends at 600, the tap lifts at 850, the next wait ends at 950,
    // where the pen goes down, and the move ends at 1150, the same instant as the lift. Halfway,
    // at 1050, x = 10 + 220.5 / 2 = 120.25 and y = 300 - 280 / 2 = 160.
    vb::parse_stylus_script(s,
                             "# calibration tap, then a stroke\r\n"
                             "wait 0.5\n"
                             "tap 120 160 0.25   # hold a quarter second\n"
                             "\n"
                             "  wait\t1e-1\n"
                             "down 10 300\n"
                             "move 230.5 20 0.2\n"
                             "up\n",
                             "stroke.txt", 100 * kMs);
    expect_states(s, {{600 * kMs - 1, false, 0, 0},
                      {600 * kMs, true, 120, 160},
                      {850 * kMs, false, 120, 160},
                      {950 * kMs, true, 10, 300},
                      {1050 * kMs, true, 120.25, 160},
                      {1150 * kMs, false, 230.5, 20}});
}

// A faulty script and the whole error text it must give, compared for equality.
struct BadLine {
    const char* script;
    const char* message;
};

class StylusScriptErrors : public testing::TestWithParam<BadLine> {};

TEST_P(StylusScriptErrors, NameFileLineAndFault) {
    // A bad line gives "file:line: message" and adds nothing to the stylus.
    vb::Stylus s;
    // An earlier tap ending at 1 ms gives the last check something to compare with. The script
    // starts at 2 ms, so event order cannot be what fails.
    s.down(0, 1, 1);
    s.up(kMs);
    try {
        vb::parse_stylus_script(s, GetParam().script, "pen.txt", 2 * kMs);
        FAIL() << "no error";
    } catch (const vb::Error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    // Also holds for scripts whose first line is valid, such as "down 1 1" before a second down:
    // the good line must not be kept either.
    EXPECT_EQ(s.last_event_ps(), kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StylusScriptErrors,
    testing::Values(BadLine{"wait 1\njump 3 4\n", "pen.txt:2: unknown command 'jump'"},
                    BadLine{"down 1O 20\n", "pen.txt:1: bad number '1O'"},
                    BadLine{"wait 0x10\n", "pen.txt:1: bad number '0x10'"},
                    BadLine{"wait nan\n", "pen.txt:1: bad number 'nan'"},
                    BadLine{"down 240 20\n", "pen.txt:1: x 240 is off the panel (0..239)"},
                    BadLine{"tap 10 -1 0.1\n", "pen.txt:1: y -1 is off the panel (0..319)"},
                    BadLine{"down 10 320\n", "pen.txt:1: y 320 is off the panel (0..319)"},
                    BadLine{"wait -0.5\n", "pen.txt:1: negative time -0.5"},
                    BadLine{"down 1 1\nmove 2 2 -1\n", "pen.txt:2: negative time -1"},
                    BadLine{"wait 1e7\n", "pen.txt:1: time 1e7 is too long"},
                    BadLine{"move 5 5 1\n", "pen.txt:1: move while the pen is up"},
                    BadLine{"#\nup\n", "pen.txt:2: up while the pen is up"},
                    BadLine{"down 1 1\ndown 2 2\n", "pen.txt:2: the pen is already down"},
                    BadLine{"up now\n", "pen.txt:1: trailing junk 'now'"},
                    BadLine{"tap 1 2 3 4\n", "pen.txt:1: trailing junk '4'"},
                    BadLine{"move 1 2\n", "pen.txt:1: missing argument: move <x> <y> <seconds>"},
                    BadLine{"down 1 1\nreset\n", "pen.txt:2: reset while the pen is down"},
                    BadLine{"end\nreset\n", "pen.txt:2: reset after end"},
                    BadLine{"tap 1 1 0.1\nreset\ntap 2 2 0.1\n", "pen.txt: a reset is replayed by vboard run only"}),
    // "pen.txt:2: unknown command 'jump'" gives Line2_unknown_command_jump.
    [](const auto& info) {
        std::string_view message = info.param.message;
        // Cuts the file name up to the first colon. The row without a line number becomes
        // "Linea_reset_is_replayed_by_vboard_run_only". Names must differ between rows, so two
        // rows may not share a message.
        message.remove_prefix(message.find(':') + 1);
        return "Line" + testing_names::identifier(message);
    });

TEST(StylusScript, EventsBeforeTheStylusLastEventAreRejected) {
    // A script starting before the existing timeline ends is out of order.
    vb::Stylus s;
    s.down(0, 1, 1);
    s.up(5 * kMs);
    // The pen is up by then, so the down is refused for its time alone: 1 ms is before the lift at
    // 5 ms.
    EXPECT_THROW(vb::parse_stylus_script(s, "down 1 1\n", "late.txt", kMs), vb::Error);
}

}  // namespace
