// Faults injected into whole sessions from reset: a missing crystal, a
// controller that is not an ILI9320, a missing or hostile touch controller, a
// stuck or bouncing pen line, spikes, lifts at every point of an acquisition,
// touches off the targets and a calibration that cannot work. Each ends with
// the firmware where its design says it should be, and nothing corrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/session.h"
#include "board/ads7843.h"
#include "board/board.h"
#include "mcu/gpio.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "board/panel.h"
#include "board/stylus.h"
#include "probe/user.h"

namespace {

using testing_session::Coefficients;
using testing_session::kBuiltInCoefficients;
using testing_session::on_target;

constexpr uint16_t kGreen = 0x07E0, kBlue = 0x001F;
constexpr uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004, kFlashAcr = 0x40022000;
const std::string kRun = "Run Calibration.", kDone = "Calibration Done.";
// The calibration targets in the order shown, as LCD (x, y).
constexpr std::pair<int, int> kTargets[] = {{120, 160}, {48, 64}, {48, 256}, {192, 256}, {192, 64}};

// What five exact taps on the exact panel give (10 codes a pixel, offsets 200 and 300).
constexpr Coefficients kExactFit{100000, 0, -20000000, 0, 100000, -30000000};

// Prompt taps keep the firmware's back-to-back polling, emulated instruction by
// instruction, short.
vb::UserConfig prompt_user() {
    vb::UserConfig u;
    u.reaction_s = 0.02;
    u.release_s = 0.02;
    return u;
}

std::string coordinates(int x, int y) {
    char s[32];
    std::snprintf(s, sizeof s, "X=%4d; Y=%4d", x, y);
    return s;
}

class FaultTest : public ::testing::Test {
protected:
    void boot(vb::BoardConfig cfg = {}) {
        cfg.check_ram_writes = true;
        board = std::make_unique<vb::Board>(cfg);
        board->load_elf(testing_paths::firmware_elf());
        testing_session::exact_panel(*board);
        texts = std::make_unique<testing_session::ScreenTexts>(*board);
        for (const char* f : {"TS_Calibration", "Touch_getAvarage", "TP_GetMedianAdXY", "markPoint", "TS_Solve",
                              "LCD_Clear", "Delay", "LCD_DisplayStringLine", "GPIO_ReadInputDataBit"})
            board->on_call(f, nullptr);
    }

    void TearDown() override {
        if (!board) return;
        EXPECT_TRUE(testing_session::healthy(*board));
        std::printf("stack high-water: %u of %u bytes\n", board->stack_high_water(), board->stack_size());
    }

    bool run_until_entered(const std::string& function, uint64_t times, double timeout_s) {
        board->run_until([&] { return board->calls(function) >= times; }, timeout_s);
        return board->calls(function) >= times;
    }

    // The pair of the latest acquisition, read as markPoint acknowledges it.
    std::vector<std::pair<uint32_t, uint32_t>>& record_readings() {
        board->on_call("markPoint",
                       [this] { readings.emplace_back(board->var32("TSC_Value_X"), board->var32("TSC_Value_Y")); });
        return readings;
    }

    // Runs `seconds` and expects the firmware to do nothing but poll the pen line.
    void expect_polling_pen_line(double seconds, const char* why) {
        const char* busy[] = {"TP_GetMedianAdXY", "Delay", "LCD_Clear", "LCD_DisplayStringLine", "TS_Solve"};
        std::vector<uint64_t> before;
        for (const char* f : busy) before.push_back(board->calls(f));
        const uint64_t polls = board->calls("GPIO_ReadInputDataBit");
        board->run_for_seconds(seconds);
        EXPECT_GT(board->calls("GPIO_ReadInputDataBit"), polls + 1000) << why;
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(board->calls(busy[i]), before[i]) << why << ": " << busy[i];
    }

    // A tap of tap_hold_s in the tracking loop at (tx, ty) plots (px, py) and
    // prints it, give or take `tolerance` pixels. The lift ends the last sample
    // with the plates floating, so any line printed during the tap counts.
    void expect_tap_plots(double tx, double ty, int px, int py, int tolerance = 0) {
        const size_t printed = texts->all().size();
        const uint64_t t = board->clock().ps();
        board->stylus().down(t, tx, ty);
        board->stylus().up(t + static_cast<uint64_t>(tap_hold_s * 1e12));
        board->run_for_seconds(2 * tap_hold_s);
        auto near = [&](int x, int y) { return std::abs(x - px) <= tolerance && std::abs(y - py) <= tolerance; };
        bool plotted = false, shown = false;
        for (int x = std::max(px - tolerance, 0); x <= std::min(px + tolerance, vb::Ili9320::kWidth - 1); ++x)
            for (int y = std::max(py - tolerance, 0); y <= std::min(py + tolerance, vb::Ili9320::kHeight - 1); ++y)
                plotted |= board->lcd().pixel(x, y) == kGreen;
        for (size_t i = printed; i < texts->all().size(); ++i) {
            int x, y;
            shown |= std::sscanf(texts->all()[i].c_str(), "X=%d; Y=%d", &x, &y) == 2 && near(x, y);
        }
        EXPECT_TRUE(plotted) << "a point at (" << px << ", " << py << ")";
        EXPECT_TRUE(shown) << "printed " << coordinates(px, py);
    }
    void expect_tap_plots(int x, int y, int tolerance = 0) { expect_tap_plots(x, y, x, y, tolerance); }

    std::unique_ptr<vb::Board> board;
    std::unique_ptr<testing_session::ScreenTexts> texts;
    std::vector<std::pair<uint32_t, uint32_t>> readings;
    double tap_hold_s = 0.05;  // a few samples and their coordinate lines
};

// Without a crystal the core stays on the 8 MHz internal oscillator with the
// flash interface at reset, every tick lasts 90 ms, and the demo still runs through.
TEST_F(FaultTest, NoCrystal) {
    vb::BoardConfig cfg;
    cfg.crystal = false;
    boot(cfg);
    double lcd_init_s = 0, tp_init_s = 0;
    board->on_call("LCD_Init", [&] { lcd_init_s = board->seconds(); });
    board->on_call("TP_Init", [&] { tp_init_s = board->seconds(); });
    ASSERT_TRUE(run_until_entered("TS_Calibration", 1, 10));
    EXPECT_EQ(board->clock().hz(), 8000000u);
    EXPECT_EQ(board->read32(kRccCfgr) & 0xF, 0u) << "SW and SWS: HSI";
    EXPECT_EQ(board->read32(kRccCr) & (1u << 24), 0u) << "PLL off";
    EXPECT_EQ(board->read32(kFlashAcr), 0x30u) << "no wait states, prefetch as at reset";

    // LCD_Init's 60 ticks, each toggling LED 5.
    std::vector<double> toggles;
    for (const vb::Leds::Change& c : board->leds().history())
        if (c.led == 5 && c.ps * 1e-12 > lcd_init_s) toggles.push_back(c.ps * 1e-12);
    ASSERT_EQ(toggles.size(), 60u);
    double shortest = 1;
    for (size_t i = 1; i < toggles.size(); ++i) shortest = std::min(shortest, toggles[i] - toggles[i - 1]);
    EXPECT_NEAR(shortest, 0.090, 1e-5) << "one tick";
    EXPECT_NEAR(tp_init_s - lcd_init_s, 9 * 0.6, 0.01) << "LCD_Init's 600 ms, nine times over";

    vb::VirtualUser user(*board, prompt_user());
    ASSERT_TRUE(user.calibrate(60));
    EXPECT_EQ(testing_session::coefficients(*board), kExactFit);
    EXPECT_EQ(texts->count(kDone), 1u);
    tap_hold_s *= 9;
    expect_tap_plots(120, 160);
}

struct LcdCase {
    const char* name;
    uint16_t code;
    std::optional<uint16_t> first_read;
};

class UnrecognisedLcd : public FaultTest, public ::testing::WithParamInterface<LcdCase> {};

// A controller that does not identify as 0x9320 is left alone after 100 ms, and
// the demo runs on, drawing into whatever answers the bus: here the targets
// still reach the controller's memory, so a user can calibrate and draw blind.
TEST_P(UnrecognisedLcd, IsLeftAloneAndTheDemoRunsOn) {
    vb::BoardConfig cfg;
    cfg.lcd_device_code = GetParam().code;
    cfg.lcd_first_read = GetParam().first_read;
    boot(cfg);
    double tp_init_s = 0;
    board->on_call("TP_Init", [&] { tp_init_s = board->seconds(); });
    ASSERT_TRUE(run_until_entered("TS_Calibration", 1, 2));
    EXPECT_NEAR(tp_init_s, 0.1, 0.001) << "LCD_Init returns after its first 100 ms";
    EXPECT_EQ(board->var32("DeviceCode") & 0xFFFF, GetParam().code) << "the second read is kept";
    const vb::Ili9320& lcd = board->lcd();
    EXPECT_FALSE(lcd.display_on());
    for (uint8_t r : {0x01, 0x03, 0x07, 0x10, 0x13, 0x29, 0x60, 0x90})
        EXPECT_EQ(lcd.reg(r), 0u) << "register 0x" << std::hex << int{r} << " never written";

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(testing_session::tap_target(*board, on_target, 3)) << "target " << i + 1;
    ASSERT_TRUE(testing_session::run_until_text(*board, *texts, kDone, 1, 2));
    board->run_for_seconds(0.3);
    EXPECT_EQ(testing_session::coefficients(*board), kExactFit);
    expect_tap_plots(120, 160);
    EXPECT_FALSE(lcd.display_on()) << "nothing switches the display on later";
}

INSTANTIATE_TEST_SUITE_P(Codes, UnrecognisedLcd,
                         ::testing::Values(LcdCase{"OtherController", 0x9325, {}},
                                           LcdCase{"NothingAnswers", 0x0000, {}},
                                           LcdCase{"OnlyTheDummyReadIs9320", 0x0000, 0x9320}),
                         [](const auto& info) { return std::string(info.param.name); });

class NoTouchController : public FaultTest, public ::testing::WithParamInterface<int> {};

// Without a controller on the link the firmware waits at the first target for a
// pen line that never falls. With the pen line working but no data (DOUT
// floating high or low), every reading is 4095 or 0: five identical readings,
// a degenerate fit, so the calibration starts again with the built-in
// coefficients still in force.
TEST_P(NoTouchController, WaitsOrRetries) {
    const int dout = GetParam();
    boot();
    board->touch().set_present(false, dout);
    double tx, ty;
    board->run_until([&] { return vb::VirtualUser::find_target(*board, tx, ty); }, 3);
    ASSERT_TRUE(vb::VirtualUser::find_target(*board, tx, ty));
    board->stylus().down(board->clock().ps(), tx, ty);
    expect_polling_pen_line(0.05, "waits at target 1 for a pen line that never falls");
    board->stylus().up(board->clock().ps());

    // The pen line as if only the controller's data output were missing.
    board->gpio('G').connect_input(7, [this] {
        return board->panel().touched(board->clock().ps()) ? 0 : vb::GpioPort::kReleased;
    });
    auto& got = record_readings();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(testing_session::tap_target(*board, on_target, 3)) << "target " << i + 1;
    const uint32_t v = dout ? 4095 : 0;
    EXPECT_EQ(got, decltype(readings)(5, {v, v}));
    ASSERT_TRUE(testing_session::run_until_text(*board, *texts, kRun, 4, 2));
    EXPECT_EQ(board->calls("TS_Solve"), 1u);
    EXPECT_EQ(texts->count(kDone), 0u);
    EXPECT_EQ(testing_session::coefficients(*board), kBuiltInCoefficients);
}

INSTANTIATE_TEST_SUITE_P(Dout, NoTouchController, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "FloatingHigh" : "FloatingLow"; });

// A pen line stuck low from power-up (PENIRQ shorted to ground) looks like a pen
// already down at target 1: it is taken at once, from the floating plates, and
// marked. Before target 2 the procedure waits for the pen to leave, which never
// happens: no 900 ms pause, no target 2, no fit; the built-in coefficients stay.
TEST_F(FaultTest, PenLineStuckLow) {
    boot();
    board->gpio('G').connect_input(7, [] { return 0; });
    auto& got = record_readings();
    ASSERT_TRUE(run_until_entered("markPoint", 1, 3));
    board->run_for_seconds(0.001);  // markPoint's two circles
    expect_polling_pen_line(0.1, "waits for the lift before target 2, and before its 900 ms pause");
    EXPECT_EQ(board->calls("TP_GetMedianAdXY"), 7u) << "the line reads down at every check";
    const vb::PanelConfig& p = board->panel().config();
    EXPECT_EQ(got, decltype(readings)(1, {p.pen_up_x, p.pen_up_y}));
    EXPECT_EQ(board->lcd().pixel(123, 160), kBlue) << "target 1 stays marked";
    EXPECT_EQ(board->calls("TS_Solve"), 0u);
    EXPECT_EQ(testing_session::coefficients(*board), kBuiltInCoefficients);
    EXPECT_EQ(texts->count(kRun), 3u);
}

// Contact bounce of 5 ms on every touch and lift, more than a resistive panel
// makes: the median outvotes the conversions made while the contact is open
// at the start of an acquisition, and the 900 ms pause outlasts the bounce on
// release, so each target is taken once and read within a few codes; a
// bouncing tap in the tracking loop still plots and prints its point.
TEST_F(FaultTest, PenBouncesOnTouchAndRelease) {
    boot();
    board->panel().config().bounce_ps = 5'000'000'000;
    auto& got = record_readings();
    vb::VirtualUser user(*board, prompt_user());
    ASSERT_TRUE(user.calibrate(30));
    EXPECT_EQ(texts->count(kRun), 3u) << "no retry";
    EXPECT_EQ(texts->count(kDone), 1u);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        const auto [x, y] = testing_session::exact_raw(kTargets[i].first, kTargets[i].second);
        EXPECT_NEAR(got[i].first, x, 4) << "target " << i + 1;
        EXPECT_NEAR(got[i].second, y, 4) << "target " << i + 1;
    }
    for (auto [x, y] : {std::pair{120, 160}, {60, 100}, {200, 280}}) expect_tap_plots(x, y, 1);
    EXPECT_LT(testing_session::fit_error_px(*board), 1.5);
}

// Spikes on the Y channel only, about one conversion in a hundred and up to
// 2000 codes off: the median outvotes them, so the calibration and the
// tracking are as exact as without them.
TEST_F(FaultTest, SpikesOnOneChannel) {
    boot();
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> unit(0, 1);
    int spikes = 0;
    vb::Ads7843& ads = board->touch();
    board->on_call("Read_X", [&] { ads.force_result(std::nullopt); });
    board->on_call("Read_Y", [&] {
        std::optional<uint16_t> code;
        if (unit(rng) < 0.01) {
            const vb::StylusState pen = board->stylus().at(board->clock().ps());
            const double size = 500 + 1500 * unit(rng);
            const double y = board->panel().ideal_raw(pen.x, pen.y).second + (rng() & 1 ? size : -size);
            code = static_cast<uint16_t>(std::clamp(y, 0.0, 4095.0));
            ++spikes;
        }
        ads.force_result(code);
    });
    vb::VirtualUser user(*board, prompt_user());
    ASSERT_TRUE(user.calibrate(30));
    EXPECT_GT(spikes, 100);
    EXPECT_EQ(testing_session::coefficients(*board), kExactFit);
    for (auto [x, y] : {std::pair{120, 160}, {30, 300}, {220, 10}}) expect_tap_plots(x, y);
}

// Where the pen lifts: at the start of average `average` (1..20) of the
// `reading`-th filtered reading of an acquisition, or (average 21) after that
// reading, as the firmware checks the pen.
struct Lift {
    int reading, average;
};

class LiftDuringAcquisition : public FaultTest, public ::testing::WithParamInterface<Lift> {
protected:
    // Target 1 reads R = (1800, 1500) on the exact panel; lifted, the plates
    // float at the pen-up codes U. A lift at the start of average j leaves
    // 21 - j of that reading's 20 averages floating: the median outvotes up to
    // nine, ten make it the midpoint of R and U, more make it U. The readings
    // before were R; the first seeds the running average.
    std::pair<uint32_t, uint32_t> expected() const {
        const auto r = testing_session::exact_raw(120, 160);
        const vb::PanelConfig& p = board->panel().config();
        const std::pair<uint32_t, uint32_t> u{p.pen_up_x, p.pen_up_y};
        auto mid = [](auto a, auto b) { return std::pair{(a.first + b.first) >> 1, (a.second + b.second) >> 1}; };
        const Lift l = GetParam();
        const int floating = l.average > 20 ? 0 : 21 - l.average;
        const auto last = floating <= 9 ? r : floating == 10 ? mid(r, u) : u;
        return l.reading == 1 ? last : mid(r, last);
    }
};

// A pen lifted at any point of an acquisition ends it at the next pen check and
// leaves a reading of this target, never the pair that was there before it.
TEST_P(LiftDuringAcquisition, LeavesThisTargetsReading) {
    const Lift l = GetParam();
    boot();
    double tx, ty;
    board->run_until([&] { return vb::VirtualUser::find_target(*board, tx, ty); }, 3);
    ASSERT_TRUE(vb::VirtualUser::find_target(*board, tx, ty));
    // A pair as a previous round would leave it, and no touch here can give.
    board->set_var32("TSC_Value_X", 3000);
    board->set_var32("TSC_Value_Y", 200);

    bool acquiring = false, lifted = false;
    int averages = 0, checks = 0;
    auto lift_if = [&](bool now) {
        if (!now || lifted) return;
        lifted = true;
        board->stylus().up(board->clock().ps());
    };
    board->on_call("Touch_getAvarage", [&] { acquiring = true; });
    board->on_call("markPoint", [&] { acquiring = false; });
    board->on_call("TP_GetAVGAdXY", [&] {
        if (acquiring) lift_if(++averages == 20 * (l.reading - 1) + l.average);
    });
    board->on_call("GPIO_ReadInputDataBit", [&] {
        if (acquiring) lift_if(++checks == l.reading && l.average > 20);
    });
    auto& got = record_readings();
    board->stylus().down(board->clock().ps(), tx, ty);
    ASSERT_TRUE(run_until_entered("markPoint", 1, 0.2));
    EXPECT_TRUE(lifted);
    EXPECT_EQ(board->calls("TP_GetMedianAdXY"), static_cast<uint64_t>(l.reading));
    EXPECT_EQ(checks, l.reading);
    EXPECT_EQ(got, decltype(readings)(1, expected()));
}

std::vector<Lift> every_reading() {
    std::vector<Lift> v;
    for (int reading = 1; reading <= 7; ++reading)
        for (int average : {1, 11, 12, 21}) v.push_back({reading, average});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sweep, LiftDuringAcquisition, ::testing::ValuesIn(every_reading()), [](const auto& info) {
    const Lift l = info.param;
    return "Reading" + std::to_string(l.reading) +
           (l.average > 20 ? std::string("AtItsCheck") : "Average" + std::to_string(l.average));
});

// Every touch 50 px off its target, outside any target, is taken as the
// target's touch all the same: the fit is usable and carries the offset.
TEST_F(FaultTest, TouchesOutsideTheTargets) {
    boot();
    vb::UserConfig u = prompt_user();
    u.aim_dx = 30;
    u.aim_dy = -40;
    vb::VirtualUser user(*board, u);
    ASSERT_TRUE(user.calibrate(30));
    EXPECT_EQ(texts->count(kRun), 3u);
    EXPECT_EQ(texts->count(kDone), 1u);
    expect_tap_plots(150, 120, 120, 160);
    expect_tap_plots(80, 240, 50, 280);
}

// Five taps on one spot: five identical readings, a degenerate fit. The
// procedure starts again from "Run Calibration." with the built-in
// coefficients in force until a proper second round replaces them.
TEST_F(FaultTest, FiveIdenticalTapsRetry) {
    boot();
    std::vector<Coefficients> at_solve;
    board->on_call("TS_Solve", [&] { at_solve.push_back(testing_session::coefficients(*board)); });
    auto& got = record_readings();
    auto one_spot = [](double, double) { return std::pair{120.0, 160.0}; };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(testing_session::tap_target(*board, one_spot, 3)) << "target " << i + 1;
    EXPECT_EQ(got, decltype(readings)(5, testing_session::exact_raw(120, 160)));
    ASSERT_TRUE(testing_session::run_until_text(*board, *texts, kRun, 4, 2));
    EXPECT_EQ(texts->count(kDone), 0u);
    EXPECT_EQ(testing_session::coefficients(*board), kBuiltInCoefficients);

    vb::VirtualUser user(*board, prompt_user());
    ASSERT_TRUE(user.calibrate(30));
    EXPECT_EQ(at_solve, std::vector<Coefficients>(2, kBuiltInCoefficients));
    EXPECT_EQ(testing_session::coefficients(*board), kExactFit);
    EXPECT_EQ(texts->count(kRun), 6u);
    EXPECT_EQ(texts->count(kDone), 1u);
    expect_tap_plots(120, 160);
}

}  // namespace
