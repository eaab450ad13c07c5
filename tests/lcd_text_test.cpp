// Text of the LCD driver on the virtual board: character cells, text lines and
// their clipping, and the screen as a person sees it.
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/lcd_trace.h"
#include "support/paths.h"
#include "board/board.h"
#include "board/ili9320.h"
#include "board/screen.h"
#include "io/elf.h"
#include "io/png.h"

namespace {

using testing_lcd::kHeight;
using testing_lcd::kScreen;
using testing_lcd::kWidth;
constexpr int kCellRows = 24, kCellColumns = 16;
constexpr uint16_t kInk = 0xFFE0;
constexpr uint16_t kPaper = 0x001F;
constexpr uint32_t kFlashEnd = 0x08080000;

using Glyph = std::array<uint16_t, kCellRows>;

// A character cell as the panel should show it: glyph row i along x, bit j along y.
struct Cell {
    int x, y;
    Glyph rows;
};

class LcdText : public testing_lcd::LcdTraceTest {
protected:
    // The firmware's own glyph of `c`, read from its image.
    Glyph glyph(char c) {
        Glyph g;
        const uint32_t base = board_.symbol("ASCII_Table") + 2u * (static_cast<uint32_t>(c) - 32) * kCellRows;
        for (int r = 0; r < kCellRows; ++r) g[r] = board_.read16(base + 2 * r);
        return g;
    }

    void put_char(int x, int y, uint8_t c) {
        board_.call("LCD_PutChar", {static_cast<uint16_t>(x), static_cast<uint16_t>(y), c, kInk, kPaper});
    }

    // Puts `text` into the firmware's text buffer and draws it on text line `line`.
    void string_line(int line, const std::string& text) {
        const uint32_t addr = board_.symbol("buffer");
        board_.write_block(addr, text.c_str(), text.size() + 1);
        board_.call("LCD_DisplayStringLine", {static_cast<uint32_t>(line), addr, kInk, kPaper});
    }

    // The cells of `text` on text line `line`, as LCD_DisplayStringLine lays them out.
    std::vector<Cell> line_cells(int line, const std::string& text) {
        std::vector<Cell> cells;
        for (size_t i = 0; i < text.size(); ++i) cells.push_back({line, kCellColumns * static_cast<int>(i), glyph(text[i])});
        return cells;
    }

    // The whole panel against the cells: ink and paper inside them, untouched outside.
    void expect_screen(const std::vector<Cell>& cells) {
        std::vector<uint16_t> want(kWidth * kHeight, kScreen);
        for (const Cell& c : cells)
            for (int i = 0; i < kCellRows; ++i)
                for (int j = 0; j < kCellColumns; ++j)
                    if (c.x + i < kWidth && c.y + j < kHeight)
                        want[(c.x + i) * kHeight + c.y + j] = (c.rows[i] >> j) & 1 ? kInk : kPaper;
        int wrong = 0;
        for (int x = 0; x < kWidth; ++x)
            for (int y = 0; y < kHeight; ++y) {
                const uint16_t got = lcd().pixel(x, y), expected = want[x * kHeight + y];
                if (got != expected && ++wrong <= 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is 0x" << std::hex << got << ", not 0x" << expected;
            }
        EXPECT_EQ(wrong, 0) << "pixels wrong";
    }
};

// ---- The font --------------------------------------------------------------

struct TellingGlyph {
    const char* name;
    char c;
    Glyph rows;
    int x, y;  // where the test draws it
};

const TellingGlyph kTelling[] = {
    {"Space", ' ', {}, 100, 37},
    {"A", 'A', {0x0000, 0x0380, 0x0380, 0x06C0, 0x06C0, 0x06C0, 0x0C60, 0x0C60, 0x1830, 0x1830, 0x1830, 0x3FF8,
                0x3FF8, 0x701C, 0x600C, 0x600C, 0xC006, 0xC006}, 24, 0},
    {"F", 'F', {0x0000, 0x3FF8, 0x3FF8, 0x0018, 0x0018, 0x0018, 0x0018, 0x0018, 0x1FF8, 0x1FF8, 0x0018, 0x0018,
                0x0018, 0x0018, 0x0018, 0x0018, 0x0018, 0x0018}, 0, 0},
    {"Bar", '|', {0x0000, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
                  0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0000},
     216, 304},
    {"Underscore", '_', {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF}, 50, 150},
};

class LcdTellingGlyph : public LcdText, public ::testing::WithParamInterface<TellingGlyph> {};

TEST_P(LcdTellingGlyph, CellShowsTheGlyphWords) {
    // The table holds the glyph's words, and LCD_PutChar paints its 384 pixels,
    // rows along x and bits along y, and nothing around the cell.
    const TellingGlyph& g = GetParam();
    EXPECT_EQ(glyph(g.c), g.rows);
    put_char(g.x, g.y, static_cast<uint8_t>(g.c));
    EXPECT_EQ(lcd().trace().size(), 6u * kCellRows * kCellColumns);
    expect_screen({{g.x, g.y, g.rows}});
}

INSTANTIATE_TEST_SUITE_P(Font, LcdTellingGlyph, ::testing::ValuesIn(kTelling),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LcdText, FontKeepsItsLayout) {
    // Rows 0 and 23 empty everywhere; capitals and digits from row 1 down to row 17;
    // descenders down to row 22.
    for (char c = ' '; c <= '~'; ++c) {
        const Glyph g = glyph(c);
        EXPECT_EQ(g[0], 0) << "'" << c << "'";
        EXPECT_EQ(g[23], 0) << "'" << c << "'";
    }
    for (const char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
        const Glyph g = glyph(c);
        EXPECT_NE(g[1], 0) << "'" << c << "' reaches row 1";
        EXPECT_NE(g[17], 0) << "'" << c << "' stands on row 17";
        for (int r = 18; r < kCellRows; ++r) EXPECT_EQ(g[r], 0) << "'" << c << "' hangs below row 17, into row " << r;
    }
    for (const char c : std::string("gjpqy")) EXPECT_NE(glyph(c)[22], 0) << "'" << c << "' descends to row 22";
}

// The last glyph has its own bitmap, not the stand-in for codes without one.
TEST_F(LcdText, TildeDrawsItsOwnGlyph) {
    ASSERT_NE(glyph('~'), glyph('?'));
    put_char(100, 100, '~');
    expect_screen({{100, 100, glyph('~')}});
}

TEST_F(LcdText, CodesWithoutAGlyphDrawAQuestionMark) {
    // Control codes and codes above 126 have no glyph: their cell shows "?".
    for (const int code : {0, 10, 31, 127, 128, 255}) {
        SCOPED_TRACE(code);
        restart();
        put_char(24, 16, static_cast<uint8_t>(code));
        expect_screen({{24, 16, glyph('?')}});
    }
}

// ---- Text lines ------------------------------------------------------------

TEST_F(LcdText, FourteenCharactersFillTheirCellsOnLine24) {
    // The read-out's length: 14 cells over x = 24..47 and y = 0..223, 5,376 pixels.
    const std::string text = "X= 123; Y= 045";
    const uint64_t writes = lcd().gram_writes();
    string_line(24, text);
    EXPECT_EQ(lcd().gram_writes() - writes, 14u * 384u);
    expect_screen(line_cells(24, text));
}

TEST_F(LcdText, EmptyStringPaintsNothing) {
    // No character, no bus access.
    string_line(24, "");
    EXPECT_TRUE(lcd().trace().empty());
}

TEST_F(LcdText, TwentyCellsAreVisibleAndTheFortiethCharacterIsTheLast) {
    // Cells 1 to 20 fill y = 0..319, cells 21 to 40 fall off the panel, and the
    // character after the 40th is never read: it would lie past the end of flash.
    const std::string text = "ABCDEFGHIJKLMNOPQRSTabcdefghijklmnopqrst";
    ASSERT_EQ(text.size(), 40u);
    const uint32_t addr = kFlashEnd - 40;
    board_.write_block(addr, text.data(), text.size());
    const uint64_t writes = lcd().gram_writes();
    board_.call("LCD_DisplayStringLine", {24, addr, kInk, kPaper});

    EXPECT_FALSE(board_.faulted());
    EXPECT_EQ(lcd().gram_writes() - writes, 20u * 384u);
    expect_screen(line_cells(24, text.substr(0, 20)));
}

TEST_F(LcdText, LineAtTheBottomEdgeShowsTenRows) {
    // Line 230: only glyph rows 0 to 9 (x = 230..239) reach the panel.
    const std::string text = "AF|_gQ";
    const uint64_t writes = lcd().gram_writes();
    string_line(230, text);
    EXPECT_EQ(lcd().gram_writes() - writes, text.size() * 10 * kCellColumns);
    expect_screen(line_cells(230, text));
}

TEST_F(LcdText, ShorterTextLeavesTheTailOfLongerText) {
    // Nothing is painted past the last character.
    string_line(48, "Calibration Done.");
    string_line(48, "Touch");
    expect_screen(line_cells(48, "Touchration Done."));
}

// The colours are the LCD module's own: local symbols, under their plain names.
TEST(LcdColours, ArePrivateToTheModule) {
    const vb::ElfImage elf = vb::ElfImage::load(testing_paths::firmware_elf(), vb::Board::memory_map());
    for (const char* name : {"TextColor", "BackColor"}) {
        const auto s = elf.find(name);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->bind, STB_LOCAL) << name;
        EXPECT_EQ(s->type, STT_OBJECT) << name;
    }
}

TEST_F(LcdText, ColourSettersChangeNothingOnScreen) {
    // TextColor and BackColor start at black and white, take the setters' values,
    // cause no bus access and leave later text as it was.
    const uint32_t text_color = board_.symbol("TextColor"), back_color = board_.symbol("BackColor");
    EXPECT_EQ(board_.read16(text_color), 0x0000);
    EXPECT_EQ(board_.read16(back_color), 0xFFFF);

    board_.call("LCD_SetTextColor", {0x07E0});
    board_.call("LCD_SetBackColor", {0xF800});
    EXPECT_EQ(board_.read16(text_color), 0x07E0);
    EXPECT_EQ(board_.read16(back_color), 0xF800);
    EXPECT_TRUE(lcd().trace().empty());

    put_char(24, 0, 'A');
    expect_screen({{24, 0, glyph('A')}});
}

// ---- The screen as a person sees it ----------------------------------------

TEST_F(LcdText, ScreenshotReadsLeftToRight) {
    // In the PNG y runs to the right and x down: glyph row i is image row Line + i,
    // glyph bit j of character k is image column 16 k + j, ink where the bit is set.
    const std::string text = "Touch Demo 10";
    string_line(48, text);
    const std::string path = testing_paths::out_dir() + "/lcd_text_line.png";
    vb::write_screen_png(lcd(), path, 1);
    vb::write_screen_png(lcd(), testing_paths::out_dir() + "/lcd_text_line_x3.png", 3);

    int width = 0, height = 0;
    const std::vector<uint8_t> rgb = vb::read_png(path, width, height);
    ASSERT_EQ(width, kHeight);
    ASSERT_EQ(height, kWidth);
    // Yellow ink, blue paper and the dark screen told apart by their red and blue.
    auto kind = [&](int col, int row) {
        const uint8_t* p = &rgb[(static_cast<size_t>(row) * width + col) * 3];
        return p[0] > 128 ? 'i' : p[2] > 128 ? 'p' : 's';
    };
    std::vector<Glyph> glyphs;
    for (char c : text) glyphs.push_back(glyph(c));
    int wrong = 0;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const int k = col / kCellColumns, i = row - 48, j = col % kCellColumns;
            char want = 's';
            if (i >= 0 && i < kCellRows && k < static_cast<int>(glyphs.size()))
                want = (glyphs[k][i] >> j) & 1 ? 'i' : 'p';
            if (kind(col, row) != want && ++wrong <= 5)
                ADD_FAILURE() << "image pixel (" << col << ", " << row << ") should be " << want;
        }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
