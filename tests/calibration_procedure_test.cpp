// The five-point calibration of the compiled firmware on the virtual board: its
// screens and pauses, the targets and marks it draws, how it acquires a target,
// its retry after a fit that cannot work, and the fit it leaves on the default panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.h"
#include "support/session.h"
#include "board/board.h"
#include "board/ili9320.h"
#include "board/panel.h"
#include "board/stylus.h"
#include "probe/user.h"

namespace {

constexpr uint16_t kWhite = 0xFFFF, kBlack = 0x0000, kRed = 0xF800, kBlue = 0x001F, kGreen = 0x07E0;
constexpr int kW = vb::Ili9320::kWidth, kH = vb::Ili9320::kHeight;
constexpr int kTextLine = 24, kCellW = 16, kCellH = 24;  // cells advance along y
constexpr uint32_t kPortG = 0x40012000, kPenMask = 0x0080;
constexpr const char* kRun = "Run Calibration.";
constexpr const char* kDone = "Calibration Done.";

using Coefficients = std::array<int32_t, 6>;  // A2 .. F2
constexpr const char* kCoefficientNames[6] = {"A2", "B2", "C2", "D2", "E2", "F2"};
constexpr Coefficients kBuiltIn{188201, -2204, -34825583, 5820, 137276, -22079019};
constexpr Coefficients kExactFit{100000, 0, -20000000, 0, 100000, -30000000};

struct Point {
    int x, y;  // LCD
    auto operator<=>(const Point&) const = default;
};
constexpr std::array<Point, 5> kTargets{{{120, 160}, {48, 64}, {48, 256}, {192, 256}, {192, 64}}};

using Screen = std::vector<uint16_t>;  // x + 240 y, as the controller's GRAM

// Every offset with every sign: {2, 1} gives (2, 1), (-2, 1), (2, -1), (-2, -1).
std::set<Point> mirrored(std::initializer_list<Point> offsets) {
    std::set<Point> out;
    for (Point p : offsets)
        for (int sx : {1, -1})
            for (int sy : {1, -1}) out.insert({sx * p.x, sy * p.y});
    return out;
}

// The outlines of radius 4 (the target), 3 and 2 (the mark's rings).
const std::set<Point> kRing4 = mirrored({{4, 0}, {4, 1}, {3, 2}, {2, 3}, {1, 4}, {0, 4}});
const std::set<Point> kRing3 = mirrored({{3, 0}, {3, 1}, {0, 3}, {1, 3}});
const std::set<Point> kRing2 = mirrored({{2, 0}, {2, 1}, {0, 2}, {1, 2}});

// A white screen with the red target at `t`, and its mark if `marked`.
Screen target_screen(Point t, bool marked) {
    Screen s(kW * kH, kWhite);
    auto put = [&](const std::set<Point>& ring, uint16_t colour) {
        for (Point d : ring) s[(t.x + d.x) + kW * (t.y + d.y)] = colour;
    };
    put(kRing4, kRed);
    if (marked) {
        put(kRing3, kBlue);
        put(kRing2, kRed);
    }
    return s;
}

testing::AssertionResult same_screen(const Screen& actual, const Screen& expected) {
    if (actual.size() != expected.size()) return testing::AssertionFailure() << "no screen captured";
    int wrong = 0;
    std::ostringstream first;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] == expected[i]) continue;
        if (++wrong <= 5)
            first << " (" << i % kW << ", " << i / kW << ") is 0x" << std::hex << actual[i] << " not 0x" << expected[i]
                  << std::dec;
    }
    if (wrong == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << wrong << " pixels differ:" << first.str();
}

// A white screen but for `cells` text cells on line 24, black ink on green.
testing::AssertionResult text_screen(const Screen& s, int cells) {
    if (s.size() != static_cast<size_t>(kW * kH)) return testing::AssertionFailure() << "no screen captured";
    int ink = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const uint16_t c = s[x + kW * y];
            const bool in_cells = x >= kTextLine && x < kTextLine + kCellH && y < kCellW * cells;
            if (in_cells ? c != kBlack && c != kGreen : c != kWhite)
                return testing::AssertionFailure() << "(" << x << ", " << y << ") is 0x" << std::hex << c;
            ink += c == kBlack && in_cells;
        }
    if (ink < 20 * cells) return testing::AssertionFailure() << "only " << ink << " ink pixels";
    return testing::AssertionSuccess();
}

std::string hex4(uint32_t v) {
    char s[12];
    std::snprintf(s, sizeof s, "0x%04x", v);
    return s;
}

// The call that shows `text` on line 24, black on green.
std::string text_call(const char* text) {
    return std::string("LCD_DisplayStringLine(24, \"") + text + "\", 0x0000, 0x07e0)";
}

// Each reading exactly known, and a lift taking effect at the next pen-down check.
using testing_session::exact_panel;

// What the test does with the pen at one target.
struct Tap {
    Point at;
    // Lift just before this pen-down check inside the acquisition; 0: once the
    // mark is drawn, after `hold_s`.
    int lift_at_check = 1;
    double hold_s = 0.02;
    bool already_down = false;           // put down during the prompt, before the target appears
    std::optional<Point> slide_to = {};  // slid there over 150 ms from the touch
};

using Raw = std::pair<uint32_t, uint32_t>;

// One target's acquisition as the firmware made it.
struct Acquisition {
    double start_s = 0;         // Touch_getAvarage entered
    double lift_s = 0;          // the pen left
    int pen_reads_before = 0;   // pen-down checks from the target appearing to the acquisition
    int pen_reads = 0;          // inside Touch_getAvarage
    std::vector<Raw> readings;  // filtered readings inside Touch_getAvarage
    Raw result;                 // TSC_Value_X, TSC_Value_Y after it
    Screen at_start;            // the screen when it began
};

struct Event {
    double s;
    std::string call;  // "Delay(40)"
};

uint64_t ps_of(double s) { return static_cast<uint64_t>(std::llround(s * 1e12)); }

class CalibrationProcedure : public ::testing::Test {
protected:
    void SetUp() override { board.load_elf(testing_paths::firmware_elf()); }

    // Runs from reset through the calibration and main's black clear, tapping
    // the n-th target shown as how(n) says.
    void run(std::function<Tap(int)> how) {
        plan = std::move(how);
        board.on_call("TS_Calibration", [this] {
            calibrating = true;
            if (plan(0).already_down) down(plan(0), now() + 0.5);
        });
        board.on_call("LCD_SetBackColor", [this] { log("LCD_SetBackColor(" + hex4(arg(0)) + ")"); });
        board.on_call("LCD_SetTextColor", [this] { log("LCD_SetTextColor(" + hex4(arg(0)) + ")"); });
        board.on_call("LCD_Clear", [this] {
            log("LCD_Clear(" + hex4(arg(0)) + ")");
            if (calibrating && arg(0) == kBlack) {
                at_return = board.lcd().gram();
                finished = true;
            }
        });
        board.on_call("LCD_DisplayStringLine", [this] {
            char text[41] = {};
            board.read_block(arg(1), text, 40);
            if (calibrating) texts.push_back(text);
            log("LCD_DisplayStringLine(" + std::to_string(arg(0)) + ", \"" + text + "\", " + hex4(arg(2)) + ", " +
                hex4(arg(3)) + ")");
        });
        board.on_call("Delay", [this] {
            log("Delay(" + std::to_string(arg(0)) + ")");
            if (calibrating) paused[events.size() - 1] = board.lcd().gram();
        });
        board.on_call("LCD_Circle", [this] {
            const uint32_t fill = board.read8(board.reg(vb::Reg::SP));
            log("LCD_Circle(" + std::to_string(arg(0)) + ", " + std::to_string(arg(1)) + ", " +
                std::to_string(arg(2)) + ", " + hex4(arg(3)) + ", " + std::to_string(fill) + ")");
            if (!calibrating || arg(2) != 4) return;
            if (tap) {
                ADD_FAILURE() << "target " << shown + 1 << " shown with the pen still on the previous one";
                up(now());
            }
            tap = plan(shown++);
            acq.emplace_back();
            waiting = true;
            if (!tap->already_down) down(*tap, now() + 0.03);
        });
        board.on_call("Touch_getAvarage", [this] {
            log("Touch_getAvarage()");
            waiting = false;
            acquiring = true;
            acq.back().start_s = now();
            acq.back().at_start = board.lcd().gram();
        });
        board.on_call("TP_GetMedianAdXY", [this] {
            if (acquiring) reading = Raw{arg(0), arg(1)};
        });
        board.on_call("markPoint", [this] {
            log("markPoint(" + std::to_string(arg(0)) + ", " + std::to_string(arg(1)) + ")");
            collect();
            acquiring = false;
            acq.back().result = {board.var32("TSC_Value_X"), board.var32("TSC_Value_Y")};
        });
        board.on_call("TS_Solve", [this] {
            log("TS_Solve()");
            at_solve.push_back(coefficients());
            std::vector<Raw> in;
            for (uint32_t i = 0; i < 5; ++i) in.emplace_back(board.read32(arg(0) + 4 * i), board.read32(arg(1) + 4 * i));
            solved.push_back(in);
        });
        board.on_call("GPIO_ReadInputDataBit", [this] {
            if (!calibrating || finished) return;
            foreign_reads += arg(0) != kPortG || arg(1) != kPenMask;
            if (!tap) return;
            if (waiting) {
                ++acq.back().pen_reads_before;
            } else if (acquiring) {
                collect();
                if (++acq.back().pen_reads == tap->lift_at_check) up(now());
            } else {
                // The first check after the mark waits for the lift (also when the
                // acquisition ended before the check planned for it).
                up(now() + tap->hold_s);
            }
        });

        board.run_until([this] { return finished || board.faulted(); }, 30);
        ASSERT_FALSE(board.faulted()) << board.fault()->kind << " at " << board.describe_pc(board.fault()->pc);
        ASSERT_TRUE(finished) << "the calibration did not end";
        board.run_for_seconds(0.02);
    }

    Coefficients coefficients() {
        Coefficients c;
        for (int i = 0; i < 6; ++i) c[i] = static_cast<int32_t>(board.var32(kCoefficientNames[i]));
        return c;
    }

    // The noise-free reading of an LCD position.
    Raw raw(Point p) {
        const auto [x, y] = board.panel().ideal_raw(p.x, p.y);
        return {static_cast<uint32_t>(std::lround(x)), static_cast<uint32_t>(std::lround(y))};
    }

    // Index of the first event at or after `from` whose call is `call`; events.size() if none.
    size_t find(const std::string& call, size_t from = 0) const {
        while (from < events.size() && events[from].call != call) ++from;
        return from;
    }
    double delay_of(size_t i) const { return events.at(i + 1).s - events.at(i).s; }

    vb::Board board;
    std::vector<Event> events;              // calls of the calibration, and main's black clear
    std::vector<std::string> texts;         // strings drawn, in order
    std::map<size_t, Screen> paused;        // the screen at each Delay, by event index
    std::vector<Acquisition> acq;           // per target shown
    std::vector<Coefficients> at_solve;     // coefficients in force as each solve starts
    std::vector<std::vector<Raw>> solved;   // the readings each solve was given
    Screen at_return;                       // the screen as the calibration returned
    int foreign_reads = 0;                  // input reads of anything but the pen line
    bool calibrating = false, finished = false;

private:
    double now() const { return board.seconds(); }
    uint32_t arg(int i) { return board.reg(static_cast<vb::Reg>(i)); }
    void log(std::string call) {
        if (calibrating) events.push_back({now(), std::move(call)});
    }
    void down(const Tap& t, double at_s) {
        board.stylus().down(ps_of(at_s), t.at.x, t.at.y);
        if (t.slide_to) board.stylus().move(ps_of(at_s), ps_of(at_s + 0.15), t.slide_to->x, t.slide_to->y);
    }
    void up(double at_s) {
        const uint64_t ps = std::max(ps_of(at_s), board.stylus().last_event_ps());  // a slide ends first
        board.stylus().up(ps);
        acq.back().lift_s = ps * 1e-12;
        tap.reset();
    }
    // A reading's result is in place by the next check or the mark.
    void collect() {
        if (!reading) return;
        acq.back().readings.emplace_back(board.read32(reading->first), board.read32(reading->second));
        reading.reset();
    }

    std::function<Tap(int)> plan;
    std::optional<Tap> tap;      // the target being tapped, until the lift
    std::optional<Raw> reading;  // where the reading under way leaves its result
    int shown = 0;
    bool waiting = false, acquiring = false;
};

// Prompt taps at the targets, lifted at the first pen-down check; the third held
// on for a while after its mark.
Tap quick_tap(int n) {
    Tap t{kTargets[n % 5]};
    if (n == 2) {
        t.lift_at_check = 0;
        t.hold_s = 0.1;
    }
    return t;
}

std::string circle(Point p, int r, uint16_t colour) {
    return "LCD_Circle(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(r) + ", " +
           hex4(colour) + ", 0)";
}

// The screens come in their order: prompt three times, each target on a fresh
// white screen with its mark, solve, closing text; then main's black screen.
TEST_F(CalibrationProcedure, ScreensInOrder) {
    exact_panel(board);
    run(quick_tap);
    std::vector<std::string> expected{"LCD_SetBackColor(0xffff)", "LCD_SetTextColor(0x0000)", "LCD_Clear(0xffff)",
                                      text_call(kRun),            "Delay(40)",
                                      text_call(kRun),            "Delay(40)",
                                      text_call(kRun),            "Delay(30)",
                                      "LCD_Clear(0xffff)"};
    for (size_t i = 0; i < kTargets.size(); ++i) {
        const Point t = kTargets[i];
        if (i > 0) expected.insert(expected.end(), {"Delay(90)", "LCD_Clear(0xffff)"});
        expected.insert(expected.end(),
                        {circle(t, 4, kRed), "Touch_getAvarage()",
                         "markPoint(" + std::to_string(t.x) + ", " + std::to_string(t.y) + ")", circle(t, 3, kBlue),
                         circle(t, 2, kRed)});
    }
    expected.insert(expected.end(), {"Delay(90)", "TS_Solve()", "LCD_Clear(0xffff)", text_call(kDone),
                                     "Delay(25)", "LCD_Clear(0xffff)", "LCD_Clear(0x0000)"});
    std::vector<std::string> calls;
    for (const Event& e : events) calls.push_back(e.call);
    EXPECT_EQ(calls, expected);

    // Each text stands on line 24, black on green, alone on white.
    for (size_t i = find(text_call(kRun)); i < events.size(); i = find(text_call(kRun), i + 1))
        EXPECT_TRUE(text_screen(paused[i + 1], 16)) << "prompt at " << i;
    EXPECT_TRUE(text_screen(paused[find("Delay(25)")], 17)) << "closing text";
    EXPECT_TRUE(same_screen(at_return, Screen(kW * kH, kWhite))) << "white when the calibration returns";
    EXPECT_EQ(board.lcd().gram(), Screen(kW * kH, kBlack)) << "then main clears to black";
    EXPECT_EQ(foreign_reads, 0) << "the only input read is the pen line, PG7";
}

// The pauses: the prompt about 1.1 s, each target 900 ms after the pen left the
// previous one (held or not), the closing text 250 ms.
TEST_F(CalibrationProcedure, PausesInVirtualTime) {
    exact_panel(board);
    run(quick_tap);
    ASSERT_EQ(acq.size(), 5u);
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        if (!events[i].call.starts_with("Delay(")) continue;
        EXPECT_NEAR(delay_of(i), std::stoi(events[i].call.substr(6)) * 0.01, 1e-4) << events[i].call << " at " << i;
    }

    const size_t prompt = find(text_call(kRun));
    const size_t cleared = find("LCD_Clear(0xffff)", find("Delay(30)"));
    ASSERT_LT(cleared, events.size());
    EXPECT_NEAR(events[cleared].s - events[prompt].s, 1.1, 0.02) << "the prompt, its three drawings included";

    for (size_t i = 1; i < acq.size(); ++i) {
        const size_t target = find(circle(kTargets[i], 4, kRed));
        ASSERT_LT(target, events.size());
        EXPECT_NEAR(events[target].s - acq[i - 1].lift_s, 0.9, 0.01) << "target " << i + 1 << " after the lift";
        EXPECT_NEAR(events[find("Delay(90)", find(circle(kTargets[i - 1], 2, kRed)))].s, acq[i - 1].lift_s, 1e-4)
            << "the pause starts as the pen leaves target " << i;
    }
    const size_t done = find(text_call(kDone));
    ASSERT_LT(done + 2, events.size());
    EXPECT_NEAR(events[done + 2].s - events[done].s, 0.25, 0.01) << "the closing text until the white clear";
}

// The fifth tap held well past its acquisition: the procedure waits for the
// lift before its pause and closing text, and draws nothing meanwhile.
TEST_F(CalibrationProcedure, WaitsForTheLiftAfterTheFifthTarget) {
    exact_panel(board);
    run([](int n) {
        Tap t = quick_tap(n);
        if (n == 4) {
            t.lift_at_check = 0;
            t.hold_s = 0.5;
        }
        return t;
    });
    ASSERT_EQ(acq.size(), 5u);
    const size_t mark = find(circle(kTargets[4], 2, kRed)), pause = find("Delay(90)", mark), done = find(text_call(kDone));
    ASSERT_LT(done, events.size());
    EXPECT_EQ(pause, mark + 1) << "nothing drawn while the pen stays down";
    EXPECT_NEAR(events[pause].s, acq[4].lift_s, 1e-4) << "the pause starts as the pen leaves";
    EXPECT_GT(acq[4].lift_s - events[mark].s, 0.45) << "the hold lasted";
    EXPECT_GE(events[done].s, acq[4].lift_s + 0.9 - 1e-4) << "the closing text after the lift and its pause";
    EXPECT_TRUE(same_screen(board.lcd().gram(), Screen(kW * kH, kBlack))) << "then main's black screen, no point on it";
}

// Each target is the red outline of radius 4 alone on white; its mark adds the blue
// ring of radius 3 and the red of radius 2, centre untouched, and stays until the pause ends.
TEST_F(CalibrationProcedure, TargetsAndMarksAtTheirPixels) {
    exact_panel(board);
    run(quick_tap);
    ASSERT_EQ(acq.size(), 5u);
    for (size_t i = 0; i < kTargets.size(); ++i) {
        EXPECT_TRUE(same_screen(acq[i].at_start, target_screen(kTargets[i], false))) << "target " << i + 1;
        // The pause after the lift shows the mark to its end.
        const size_t pause = find("Delay(90)", find(circle(kTargets[i], 2, kRed)));
        EXPECT_TRUE(same_screen(paused[pause], target_screen(kTargets[i], true))) << "mark " << i + 1;
    }
}

struct AcquisitionCase {
    const char* name;
    Tap tap;
    int pen_reads;  // inside Touch_getAvarage, one before each folded reading
};

// Target by target in one calibration.
const AcquisitionCase kAcquisitions[] = {
    // The loop's first check finds the pen gone: the reading taken before it is the result.
    {"PenAlreadyDownLiftedAtOnce", {kTargets[0], 1, 0, true}, 1},
    {"LiftedBeforeTheFirstFold", {kTargets[1], 1}, 1},
    {"LiftedAfterTwoFolds", {kTargets[2], 3}, 3},
    // The count runs out at the seventh check, whatever it shows.
    {"LiftedAtTheLastCheck", {kTargets[3], 7}, 7},
    // Each of the seven readings differs: the fold's order and rounding show.
    {"HeldWhileSliding", {kTargets[4], 0, 0.05, false, Point{212, 94}}, 7},
};

// The running average as specified: seeded with the first reading, each later one
// folded in as the mean of the two rounded down.
Raw folded(const std::vector<Raw>& readings) {
    Raw avg = readings.at(0);
    for (size_t i = 1; i < readings.size(); ++i)
        avg = {(avg.first + readings[i].first) >> 1, (avg.second + readings[i].second) >> 1};
    return avg;
}

// The pen line is read before each folded reading and the acquisition ends at the
// first check that finds the pen up, or after six folds; every result is this
// target's own readings folded, never the previous pair nor 0, 0, and goes to the solve.
TEST_F(CalibrationProcedure, AcquisitionFoldsWhileThePenStaysDown) {
    exact_panel(board);
    run([](int n) { return kAcquisitions[n % 5].tap; });
    ASSERT_EQ(acq.size(), 5u);
    ASSERT_EQ(solved.size(), 1u);
    for (size_t i = 0; i < acq.size(); ++i) {
        const AcquisitionCase& c = kAcquisitions[i];
        const Acquisition& a = acq[i];
        EXPECT_EQ(a.pen_reads, c.pen_reads) << c.name;
        ASSERT_EQ(a.readings.size(), static_cast<size_t>(c.pen_reads)) << c.name;
        if (!c.tap.slide_to) {
            for (const Raw& r : a.readings) EXPECT_EQ(r, raw(c.tap.at)) << c.name;
        } else {
            EXPECT_EQ(std::set<Raw>(a.readings.begin(), a.readings.end()).size(), a.readings.size()) << c.name;
        }
        EXPECT_EQ(a.result, folded(a.readings)) << c.name;
        EXPECT_EQ(solved[0][i], a.result) << c.name;
    }
    EXPECT_EQ(acq[0].pen_reads_before, 1) << "the pen already down: the acquisition starts at the first check";
    EXPECT_LT(acq[0].start_s - events.at(find(circle(kTargets[0], 4, kRed))).s, 1e-3);
}

struct DegenerateCase {
    const char* name;
    std::array<Point, 5> taps;  // where the first round's five taps land
};

void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }

class DegenerateFit : public CalibrationProcedure, public ::testing::WithParamInterface<DegenerateCase> {};

// A first round whose readings admit no fit is not reported done: the prompt comes
// again with the coefficients of before still in force, and five good taps finish it.
TEST_P(DegenerateFit, RunsAgainKeepingTheCoefficients) {
    exact_panel(board);
    const DegenerateCase& c = GetParam();
    run([&](int n) { return Tap{n < 5 ? c.taps[n] : kTargets[n - 5]}; });
    EXPECT_EQ(acq.size(), 10u);
    EXPECT_EQ(texts, (std::vector<std::string>{kRun, kRun, kRun, kRun, kRun, kRun, kDone}));
    const size_t again = find("Delay(40)", find("TS_Solve()"));
    EXPECT_TRUE(text_screen(paused[again], 16)) << "the prompt on a white screen";
    ASSERT_EQ(at_solve.size(), 2u);
    EXPECT_EQ(at_solve[1], kBuiltIn) << "in force through the second round";
    EXPECT_EQ(coefficients(), kExactFit);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, DegenerateFit,
    ::testing::Values(DegenerateCase{"SamePoint", {{{120, 160}, {120, 160}, {120, 160}, {120, 160}, {120, 160}}}},
                      // One raw channel constant: the normal matrix is singular.
                      DegenerateCase{"OnALine", {{{120, 64}, {120, 112}, {120, 160}, {120, 208}, {120, 256}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The fit that the panel's own transform implies: its exact inverse, scaled.
std::array<double, 6> inverse_of(const vb::Panel& panel) {
    const auto [x0, y0] = panel.ideal_raw(0, 0);
    const auto [xx, yx] = panel.ideal_raw(1, 0);
    const auto [xy, yy] = panel.ideal_raw(0, 1);
    // raw = r0 + J (x, y); the transform is affine, so unit steps give J exactly.
    const double j00 = xx - x0, j01 = xy - x0, j10 = yx - y0, j11 = yy - y0;
    const double det = j00 * j11 - j01 * j10;
    // (x, y) = J^-1 (raw - r0); display X is the LCD y, display Y the LCD x.
    const double a = -j10 / det, b = j00 / det, d = j11 / det, e = -j01 / det;
    return {a * 1e6, b * 1e6, -(a * x0 + b * y0) * 1e6, d * 1e6, e * 1e6, -(d * x0 + e * y0) * 1e6};
}

// Five good taps on the default panel (turned, cross-coupled, noisy, fixed seed) give
// nearly its exact inverse, and the fit maps positions across the whole panel to
// within a pixel: the mapping's truncation and a fraction of fit error.
TEST(CalibrationFit, DefaultPanel) {
    vb::Board board;
    board.load_elf(testing_paths::firmware_elf());
    vb::UserConfig quick;
    quick.reaction_s = 0.05;
    quick.release_s = 0.02;
    vb::VirtualUser user(board, quick);
    ASSERT_TRUE(user.calibrate(60));
    ASSERT_EQ(user.taps().size(), 5u);

    // Weights within 2e-4 (under half a pixel over the codes in use), offsets within half a pixel.
    const std::array<double, 6> ideal = inverse_of(board.panel());
    const std::array<double, 6> tolerance{200, 200, 500000, 200, 200, 500000};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(static_cast<int32_t>(board.var32(kCoefficientNames[i])), ideal[i], tolerance[i])
            << kCoefficientNames[i];

    constexpr int kColumns = 24, kRows = 32;
    for (int i = 0; i <= kColumns; ++i)
        for (int j = 0; j <= kRows; ++j) {
            const int x = i * (kW - 1) / kColumns, y = j * (kH - 1) / kRows;
            const auto [rx, ry] = board.panel().ideal_raw(x, y);
            const uint32_t cx = static_cast<uint32_t>(std::lround(rx)), cy = static_cast<uint32_t>(std::lround(ry));
            const int mx = static_cast<int>(board.call("getDisplayCoordinateY", {cx, cy}));
            const int my = static_cast<int>(board.call("getDisplayCoordinateX", {cx, cy}));
            ASSERT_LE(std::abs(mx - x), 1) << "x at (" << x << ", " << y << ")";
            ASSERT_LE(std::abs(my - y), 1) << "y at (" << x << ", " << y << ")";
        }
}

}  // namespace
