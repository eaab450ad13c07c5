// The whole image from reset, as a user would run it: title, calibration, tracking.
#include <gtest/gtest.h>

#include <string>

#include "support/paths.h"
#include "support/session.h"
#include "board/board.h"
#include "board/ili9320.h"
#include "board/panel.h"
#include "board/screen.h"
#include "io/png.h"
#include "board/stylus.h"
#include "probe/tracking.h"
#include "probe/user.h"

namespace {

using testing_session::exact_panel;

// A prompt user: the firmware's pen polling between taps costs emulation time.
vb::UserConfig prompt_user() {
    vb::UserConfig u;
    u.reaction_s = 0.02;
    u.release_s = 0.02;
    return u;
}

constexpr uint16_t kBlack = 0x0000, kGreen = 0x07E0;
constexpr int kW = 240, kH = 320;

std::string text_buffer(vb::Board& b) {
    char s[41] = {};
    b.read_block(b.symbol("buffer"), s, 40);
    return s;
}

int count_colour(const vb::Ili9320& lcd, uint16_t colour, int x0 = 0, int x1 = kW) {
    int n = 0;
    for (int x = x0; x < x1; ++x)
        for (int y = 0; y < kH; ++y) n += lcd.pixel(x, y) == colour;
    return n;
}

// Every pixel of cells [0, n) of the text line at `line` is ink or background.
// Each cell of `text` on text line `line` shows its glyph from the image's own
// font, pixel for pixel: ink where the glyph has a bit, background elsewhere.
void expect_text_cells(vb::Board& b, int line, const std::string& text, uint16_t ink, uint16_t bk) {
    const vb::Ili9320& lcd = b.lcd();
    const uint32_t font = b.symbol("ASCII_Table");
    int wrong = 0;
    for (size_t i = 0; i < text.size(); ++i)
        for (int r = 0; r < 24; ++r) {
            const uint16_t row = b.read16(font + 2u * ((static_cast<uint32_t>(text[i]) - 32) * 24 + r));
            for (int j = 0; j < 16; ++j) {
                const int x = line + r, y = 16 * static_cast<int>(i) + j;
                const uint16_t want = (row >> j) & 1 ? ink : bk;
                if (lcd.pixel(x, y) != want && ++wrong <= 3)
                    ADD_FAILURE() << "'" << text[i] << "' at (" << x << ", " << y << ") is 0x" << std::hex << lcd.pixel(x, y)
                                  << ", not 0x" << want;
            }
        }
    EXPECT_EQ(wrong, 0) << "pixels of \"" << text << "\" unlike the font";
}

class SystemTest : public ::testing::Test {
protected:
    void boot(const vb::BoardConfig& cfg = {}) {
        board = std::make_unique<vb::Board>(cfg);
        board->load_elf(testing_paths::firmware_elf());
        exact_panel(*board);
        main_lo_ = board->symbol("main") & ~1u;
        main_hi_ = main_lo_ + board->elf().find("main")->size;
        // tap_once lifts the pen while the tracking loop plots its sample.
        board->on_call("LCD_SetPoint", [this] {
            if (!lift_on_plot_ || !from_main()) return;
            board->stylus().up(board->clock().ps());
            lift_on_plot_ = false;
        });
    }
    bool from_main() {
        uint32_t lr = board->reg(vb::Reg::LR) & ~1u;
        return lr >= main_lo_ && lr < main_hi_;
    }
    // Boots, calibrates with exact taps, returns with the tracking screen up.
    void calibrate(const vb::BoardConfig& cfg = {}) {
        boot(cfg);
        vb::VirtualUser user(*board, prompt_user());
        ASSERT_TRUE(user.calibrate(300));
        ASSERT_EQ(user.taps().size(), 5u);
        board->run_for_seconds(0.05);
    }
    // Exactly one sample, taken with the pen down throughout: it lifts while the point is plotted.
    void tap_once(double x, double y, double timeout_s = 0.5) {
        lift_on_plot_ = true;
        board->stylus().down(board->clock().ps(), x, y);
        board->run_until([this] { return !lift_on_plot_; }, timeout_s);
        ASSERT_FALSE(lift_on_plot_) << "no sample taken";
        board->run_for_seconds(0.1);
    }
    void tap(double x, double y, double hold_s, double after_s = 0.1) {
        uint64_t t = board->clock().ps();
        board->stylus().down(t, x, y);
        board->stylus().up(t + static_cast<uint64_t>(hold_s * 1e12));
        board->run_for_seconds(hold_s + after_s);
    }
    std::unique_ptr<vb::Board> board;
    uint32_t main_lo_ = 0, main_hi_ = 0;
    bool lift_on_plot_ = false;
};

// The title "Touch Demo 10" stands on line 48, black on green, when the calibration starts.
TEST_F(SystemTest, TitleBeforeCalibration) {
    boot();
    bool seen = false;
    board->on_call("TS_Calibration", [&] {
        if (seen) return;
        seen = true;
        EXPECT_EQ(text_buffer(*board), "Touch Demo 10");
        const vb::Ili9320& lcd = board->lcd();
        expect_text_cells(*board, 48, "Touch Demo 10", kBlack, kGreen);
        EXPECT_EQ(count_colour(lcd, kGreen), count_colour(lcd, kGreen, 48, 72)) << "nothing green off the title";
        EXPECT_EQ(lcd.pixel(60, 13 * 16), kBlack) << "no cell after the 13th";
        EXPECT_EQ(lcd.pixel(0, 0), kBlack);
        vb::write_screen_png(lcd, testing_paths::out_dir() + "/title.png", 2);
    });
    board->run_until([&] { return seen; }, 5);
    ASSERT_TRUE(seen);
    EXPECT_NEAR(board->seconds(), 0.6, 0.05) << "after the LCD bring-up";
}

// Five exact taps calibrate the exact panel exactly; the tracking screen is black.
TEST_F(SystemTest, CalibrationGivesTheExactFit) {
    calibrate();
    EXPECT_EQ(static_cast<int32_t>(board->var32("A2")), 100000);
    EXPECT_EQ(static_cast<int32_t>(board->var32("B2")), 0);
    EXPECT_EQ(static_cast<int32_t>(board->var32("C2")), -20000000);
    EXPECT_EQ(static_cast<int32_t>(board->var32("D2")), 0);
    EXPECT_EQ(static_cast<int32_t>(board->var32("E2")), 100000);
    EXPECT_EQ(static_cast<int32_t>(board->var32("F2")), -30000000);
    EXPECT_EQ(count_colour(board->lcd(), kBlack), kW * kH) << "nothing plotted before a touch";
    EXPECT_FALSE(board->faulted());
}

// A touch plots one green pixel at its position and prints it on line 24, green on black;
// with the pen up nothing changes.
TEST_F(SystemTest, TouchPlotsAndPrints) {
    calibrate();
    tap_once(120, 160);
    const vb::Ili9320& lcd = board->lcd();
    EXPECT_EQ(text_buffer(*board), "X= 120; Y= 160");
    EXPECT_EQ(lcd.pixel(120, 160), kGreen);
    EXPECT_EQ(count_colour(lcd, kGreen) - count_colour(lcd, kGreen, 24, 48), 1) << "one point off the text line";
    expect_text_cells(*board, 24, "X= 120; Y= 160", kGreen, kBlack);
    std::vector<uint16_t> before = lcd.gram();
    board->run_for_seconds(0.5);
    EXPECT_EQ(lcd.gram(), before) << "pen up changes nothing";
    vb::write_screen_png(lcd, testing_paths::out_dir() + "/one_touch.png", 2);
}

// A pen lifted while a sample is being taken still has that sample plotted and printed.
TEST_F(SystemTest, LiftDuringASampleStillPlots) {
    calibrate();
    int plotted = 0;
    board->on_call("LCD_SetPoint", [&] { plotted += from_main(); });
    board->on_call("TP_GetMedianAdXY", nullptr);
    tap(100, 200, 0.002, 0.1);
    EXPECT_EQ(plotted, 1);
    EXPECT_EQ(board->calls("TP_GetMedianAdXY"), 1u);
    EXPECT_EQ(text_buffer(*board).size(), 14u);
}

// A touch that maps before the start of an axis shows 0 there and lands on the first row.
TEST_F(SystemTest, BeforeTheAxisStartShowsZero) {
    calibrate();
    board->set_var32("C2", static_cast<uint32_t>(-200000000));  // display X = raw x / 10 - 200
    tap_once(120, 100);
    EXPECT_EQ(text_buffer(*board), "X= 120; Y=   0");
    EXPECT_EQ(board->lcd().pixel(120, 0), kGreen);
}

// A stroke leaves a trail of points along it: every reading taken with the pen
// down lands on the path; one that spans the lift may land anywhere and is
// counted apart, by the board's rule for it.
TEST_F(SystemTest, StrokeLeavesATrail) {
    calibrate();
    vb::TrackingProbe tracking(*board);
    ASSERT_TRUE(tracking.available());
    vb::VirtualUser user(*board);
    user.draw({{80, 100}, {80, 260}}, 50);
    int on_path = 0, lifted = 0;
    for (const vb::TrackedPoint& p : tracking.points()) {
        if (p.across_lift) {
            ++lifted;
            continue;
        }
        const bool on = std::abs(p.x - 80) <= 1 && p.y >= 99 && p.y <= 261;
        EXPECT_TRUE(on) << "a reading with the pen down plotted at (" << p.x << ", " << p.y << ")";
        on_path += on;
    }
    EXPECT_GT(on_path, 100) << "a point every ~20 ms over 3.2 s";
    EXPECT_LE(lifted, 1) << "only the reading under way as the pen lifts";
    vb::write_screen_png(board->lcd(), testing_paths::out_dir() + "/trail.png", 2);
}

// Without a crystal everything takes nine times longer and still works.
TEST_F(SystemTest, NoCrystalIsSlowerButCorrect) {
    vb::BoardConfig cfg;
    cfg.crystal = false;
    boot(cfg);
    bool started = false;
    board->on_call("TS_Calibration", [&] { started = true; });
    board->run_until([&] { return started; }, 10);
    EXPECT_NEAR(board->seconds(), 9 * 0.6, 0.2);
    vb::VirtualUser user(*board, prompt_user());
    ASSERT_TRUE(user.calibrate(600));
    EXPECT_EQ(board->clock().hz(), 8000000u);
    EXPECT_EQ(static_cast<int32_t>(board->var32("A2")), 100000);
    EXPECT_EQ(static_cast<int32_t>(board->var32("F2")), -30000000);
    board->run_for_seconds(0.1);
    tap_once(120, 160, 2.0);
    EXPECT_EQ(text_buffer(*board), "X= 120; Y= 160");
}

// An unrecognised LCD is left alone after its identification; the firmware runs on.
TEST_F(SystemTest, UnrecognisedLcdIsLeftAlone) {
    vb::BoardConfig cfg;
    cfg.lcd_device_code = 0x1234;
    boot(cfg);
    bool started = false;
    double init_done = 0;
    board->on_call("TP_Init", [&] { init_done = board->seconds(); });
    board->on_call("TS_Calibration", [&] { started = true; });
    board->run_until([&] { return started; }, 5);
    ASSERT_TRUE(started);
    EXPECT_EQ(board->var32("DeviceCode") & 0xFFFF, 0x1234u);
    EXPECT_FALSE(board->lcd().display_on());
    EXPECT_EQ(board->lcd().reg(0x03), 0x0000) << "entry mode never written";
    EXPECT_NEAR(init_done, 0.1, 0.001) << "LCD_Init returns after its first 100 ms";
    board->run_for_seconds(0.5);
    EXPECT_FALSE(board->faulted());
}

// The stack stays inside its 1 KB on the calibration and tracking paths, with headroom.
TEST_F(SystemTest, StackHighWater) {
    calibrate();
    vb::VirtualUser user(*board);
    user.draw({{60, 60}, {200, 300}}, 80);
    uint32_t used = board->stack_high_water();
    std::printf("stack high-water over boot, calibration and tracking: %u of %u bytes\n", used, board->stack_size());
    RecordProperty("stack_bytes", static_cast<int>(used));
    EXPECT_LT(used, 768u);
    EXPECT_EQ(board->log().count(vb::LogKind::GuestError), 0u);
}

}  // namespace
