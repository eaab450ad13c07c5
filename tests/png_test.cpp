// Screenshots of the ILI9320 model: orientation, colour widening, scale, the
// blank screen while the display is off, and PNG files written and read back.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "board/board.h"
#include "mcu/fsmc.h"
#include "board/ili9320.h"
#include "board/screen.h"
#include "io/png.h"

namespace {

using vb::Ili9320;
using Rgb = std::array<uint8_t, 3>;
constexpr int kCols = Ili9320::kHeight, kRows = Ili9320::kWidth;  // the screen as seen
constexpr uint16_t kPaper = 0x0841;

class Screenshot : public ::testing::Test {
protected:
    void SetUp() override {
        fsmc.set_clock_enabled(true);
        fsmc.write(vb::Fsmc::bcr_offset(4), 4, 0x00009011);
        set(0x07, 0x0173);
        set(0x03, 0x1030);
        cursor(0, 0);
        lcd.write(0, 2, 0x22);
        for (int i = 0; i < Ili9320::kWidth * Ili9320::kHeight; ++i) lcd.write(2, 2, kPaper);
    }
    void set(uint16_t r, uint16_t v) {
        lcd.write(0, 2, r);
        lcd.write(2, 2, v);
    }
    void cursor(int x, int y) {
        set(0x20, static_cast<uint16_t>(x));
        set(0x21, static_cast<uint16_t>(y));
    }
    void plot(int x, int y, uint16_t colour) {
        cursor(x, y);
        set(0x22, colour);
    }
    static Rgb at(const std::vector<uint8_t>& rgb, int width, int col, int row) {
        const size_t i = (static_cast<size_t>(row) * width + col) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }

    vb::Clock clock;
    vb::Log log;
    vb::Fsmc fsmc{clock, log};
    Ili9320 lcd{clock, log, fsmc};
};

const Rgb kPaperRgb = {8, 8, 8}, kRed = {255, 0, 0};

TEST_F(Screenshot, LcdYRunsRightAndXDown) {
    // LCD (x, y) lands at image column y, row x; every other pixel keeps the paper.
    struct Dot {
        int x, y;
        uint16_t colour;
        Rgb rgb;
    };
    const Dot dots[] = {{5, 200, 0xF800, {255, 0, 0}},
                        {239, 0, 0x07E0, {0, 255, 0}},
                        {0, 319, 0x001F, {0, 0, 255}},
                        {239, 319, 0xFFFF, {255, 255, 255}}};
    for (const Dot& d : dots) plot(d.x, d.y, d.colour);
    const std::vector<uint8_t> rgb = vb::screen_rgb(lcd);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(kCols) * kRows * 3);
    int paper = 0;
    for (int row = 0; row < kRows; ++row)
        for (int col = 0; col < kCols; ++col) paper += at(rgb, kCols, col, row) == kPaperRgb;
    EXPECT_EQ(paper, kCols * kRows - 4);
    for (const Dot& d : dots) EXPECT_EQ(at(rgb, kCols, d.y, d.x), d.rgb) << "LCD (" << d.x << ", " << d.y << ")";
}

TEST_F(Screenshot, WidensRgb565ByBitReplication) {
    // Each channel's top bits repeat into its low bits, so full scale is 255 and zero is 0.
    const std::pair<uint16_t, Rgb> cases[] = {
        {0x0000, {0, 0, 0}},       {0xFFFF, {255, 255, 255}}, {0x8410, {132, 130, 132}},
        {0x0841, {8, 8, 8}},       {0x7BEF, {123, 125, 123}}, {0xA145, {165, 40, 41}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) plot(0, static_cast<int>(i), cases[i].first);
    const std::vector<uint8_t> rgb = vb::screen_rgb(lcd);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(at(rgb, kCols, static_cast<int>(i), 0), cases[i].second) << std::hex << cases[i].first;
}

TEST_F(Screenshot, ScaleMakesBlocks) {
    // At scale 3 an LCD pixel is the 3 x 3 block from (3 y, 3 x), and its neighbours stay paper.
    plot(5, 200, 0xF800);
    const std::vector<uint8_t> rgb = vb::screen_rgb(lcd, 3);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(kCols * 3) * kRows * 3 * 3);
    for (int row = 5 * 3 - 1; row <= 5 * 3 + 3; ++row)
        for (int col = 200 * 3 - 1; col <= 200 * 3 + 3; ++col) {
            const bool inside = row >= 15 && row < 18 && col >= 600 && col < 603;
            EXPECT_EQ(at(rgb, kCols * 3, col, row), inside ? kRed : kPaperRgb) << col << ", " << row;
        }
    for (int bad : {0, -1, vb::kMaxScreenScale + 1}) EXPECT_THROW(vb::screen_rgb(lcd, bad), vb::Error) << bad;
}

TEST_F(Screenshot, BlackWhileTheDisplayIsOff) {
    // With D1:D0 not both set the panel shows nothing, whatever the GRAM holds.
    set(0x07, 0x0171);
    const std::vector<uint8_t> rgb = vb::screen_rgb(lcd, 2);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(kCols * 2) * kRows * 2 * 3);
    for (uint8_t b : rgb) ASSERT_EQ(b, 0);
}

TEST_F(Screenshot, PngRoundTrip) {
    // The file holds exactly the screen's pixels at its size.
    plot(17, 33, 0xF81F);
    plot(200, 300, 0x07FF);
    const std::string path = testing_paths::out_dir() + "/png_test_round_trip.png";
    vb::write_screen_png(lcd, path, 2);
    int w = 0, h = 0;
    const std::vector<uint8_t> back = vb::read_png(path, w, h);
    EXPECT_EQ(w, kCols * 2);
    EXPECT_EQ(h, kRows * 2);
    EXPECT_EQ(back, vb::screen_rgb(lcd, 2));
}

TEST(Png, BadInputGivesAClearError) {
    // Files that cannot be written or read, and pixel buffers of the wrong size, throw vb::Error naming the file.
    const std::string dir = testing_paths::out_dir();
    const std::string junk = dir + "/png_test_not_a_png.png";
    std::ofstream(junk) << "not a PNG";
    auto message = [](auto&& fn) {
        try {
            fn();
        } catch (const vb::Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    int w, h;
    const std::vector<uint8_t> rgb(2 * 2 * 3, 0);
    EXPECT_NE(message([&] { vb::write_png(dir + "/no/such/dir/x.png", 2, 2, rgb); }).find("/no/such/dir/x.png"),
              std::string::npos);
    EXPECT_NE(message([&] { vb::write_png(dir + "/png_test_short.png", 3, 2, rgb); }).find("png_test_short.png"),
              std::string::npos);
    EXPECT_NE(message([&] { vb::write_png(dir + "/png_test_empty.png", 0, 0, {}); }).find("png_test_empty.png"),
              std::string::npos);
    EXPECT_NE(message([&] { vb::read_png(junk, w, h); }).find(junk), std::string::npos);
    EXPECT_NE(message([&] { vb::read_png(dir + "/png_test_missing.png", w, h); }).find("png_test_missing.png"),
              std::string::npos);
}

}  // namespace
