// Pixels, clear, lines and circles of the LCD driver, drawn by the firmware on
// the virtual board and read back from the controller's GRAM and bus trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/lcd_trace.h"
#include "board/board.h"
#include "board/ili9320.h"

namespace {

using testing_lcd::kHeight;
using testing_lcd::kScreen;
using testing_lcd::kWidth;
constexpr uint16_t kInk = 0xF800;

struct Pixel {
    int x, y;
    auto operator<=>(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pixel& p) { return os << "(" << p.x << ", " << p.y << ")"; }

using Pixels = std::vector<Pixel>;

uint16_t u16(int v) { return static_cast<uint16_t>(v); }

// Every offset with every sign: {(2, 1)} gives (2, 1), (-2, 1), (2, -1), (-2, -1).
std::set<Pixel> mirrored(std::initializer_list<Pixel> offsets) {
    std::set<Pixel> out;
    for (Pixel p : offsets)
        for (int sx : {1, -1})
            for (int sy : {1, -1}) out.insert({sx * p.x, sy * p.y});
    return out;
}

class LcdDraw : public testing_lcd::LcdTraceTest {
protected:
    // The pixels plotted since the last clear_trace(), in bus order. Each must be
    // the full six-access address set and write of LCD_SetPoint.
    Pixels plots() {
        Pixels out;
        const auto& t = lcd().trace();
        const uint16_t index[3] = {0x20, 0x21, 0x22};
        for (size_t i = 0; i < t.size(); i += 6) {
            if (i + 6 > t.size()) {
                ADD_FAILURE() << "trailing bus accesses at " << i;
                break;
            }
            for (int k = 0; k < 3; ++k) {
                const auto& idx = t[i + 2 * k];
                const auto& dat = t[i + 2 * k + 1];
                if (!(idx.write && !idx.data && idx.value == index[k] && dat.write && dat.data)) {
                    ADD_FAILURE() << "bus access " << i + 2 * k << " is not part of a pixel plot";
                    return out;
                }
            }
            EXPECT_EQ(t[i + 5].value, kInk) << "colour of plot " << i / 6;
            out.push_back({t[i + 1].value, t[i + 3].value});
        }
        return out;
    }

    // Every pixel of the panel that is not the fixture's background: must be ink.
    std::set<Pixel> ink() {
        std::set<Pixel> out;
        for (int x = 0; x < kWidth; ++x)
            for (int y = 0; y < kHeight; ++y) {
                const uint16_t v = lcd().pixel(x, y);
                if (v == kScreen) continue;
                EXPECT_EQ(v, kInk) << "at " << Pixel{x, y};
                out.insert({x, y});
            }
        return out;
    }

    void line(int x0, int y0, int x1, int y1) { board_.call("LCD_Line", {u16(x0), u16(y0), u16(x1), u16(y1), kInk}); }
    void circle(int cx, int cy, int r, bool fill) {
        board_.call("LCD_Circle", {u16(cx), u16(cy), u16(r), kInk, fill ? 1u : 0u});
    }
};

std::set<Pixel> translated(const std::set<Pixel>& offsets, int cx, int cy) {
    std::set<Pixel> out;
    for (Pixel p : offsets)
        if (cx + p.x >= 0 && cx + p.x < kWidth && cy + p.y >= 0 && cy + p.y < kHeight) out.insert({cx + p.x, cy + p.y});
    return out;
}

// ---- LCD_SetPoint ----------------------------------------------------------

struct PointCase {
    int x, y;
    bool on_panel;
};

class LcdSetPoint : public LcdDraw, public ::testing::WithParamInterface<PointCase> {};

TEST_P(LcdSetPoint, PlotsOnlyOnThePanel) {
    // A pixel on the panel costs one full plot; one off it causes no bus access at all.
    const PointCase c = GetParam();
    board_.call("LCD_SetPoint", {u16(c.x), u16(c.y), kInk});
    if (c.on_panel) {
        EXPECT_EQ(plots(), (Pixels{{c.x, c.y}}));
        EXPECT_EQ(ink(), (std::set<Pixel>{{c.x, c.y}}));
    } else {
        EXPECT_TRUE(lcd().trace().empty());
        EXPECT_TRUE(ink().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Points, LcdSetPoint,
                         ::testing::Values(PointCase{239, 319, true}, PointCase{0, 0, true}, PointCase{120, 7, true},
                                           PointCase{240, 0, false}, PointCase{0, 320, false},
                                           PointCase{65535, 0, false}, PointCase{0, 65535, false},
                                           PointCase{65535, 65535, false}),
                         [](const auto& info) {
                             return "X" + std::to_string(info.param.x) + "_Y" + std::to_string(info.param.y);
                         });

// ---- LCD_Clear -------------------------------------------------------------

TEST_F(LcdDraw, ClearStreamsEveryPixelOnceFromTheCorner) {
    // Cursor (0, 319), index 0x22, then 76,800 data writes that cover the panel.
    const uint64_t writes_before = lcd().gram_writes();
    board_.call("LCD_Clear", {0x1234});

    const auto& t = lcd().trace();
    ASSERT_EQ(t.size(), 5u + 76800u);
    const struct {
        bool data;
        uint16_t value;
    } kHead[] = {{false, 0x20}, {true, 0}, {false, 0x21}, {true, 319}, {false, 0x22}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(t[i].write) << i;
        EXPECT_EQ(t[i].data, kHead[i].data) << i;
        EXPECT_EQ(t[i].value, kHead[i].value) << i;
    }
    EXPECT_TRUE(std::all_of(t.begin() + 5, t.end(), [](const vb::LcdBusEvent& e) {
        return e.write && e.data && e.value == 0x1234;
    }));
    EXPECT_EQ(lcd().gram_writes() - writes_before, 76800u);
    int wrong = 0;
    for (int x = 0; x < kWidth; ++x)
        for (int y = 0; y < kHeight; ++y) wrong += lcd().pixel(x, y) != 0x1234;
    EXPECT_EQ(wrong, 0);
}

// ---- LCD_Line --------------------------------------------------------------

struct LineCase {
    const char* name;
    int x0, y0, x1, y1;
    Pixels pixels;  // in drawing order, whichever end comes first
};

Pixels run_x(int x0, int x1, int y) {
    Pixels p;
    for (int x = x0; x <= x1; ++x) p.push_back({x, y});
    return p;
}
Pixels run_y(int x, int y0, int y1) {
    Pixels p;
    for (int y = y0; y <= y1; ++y) p.push_back({x, y});
    return p;
}

const LineCase kLines[] = {
    {"Point", 5, 7, 5, 7, {{5, 7}}},
    {"AlongX", 10, 5, 3, 5, run_x(3, 10, 5)},
    {"AlongY", 4, 9, 4, 2, run_y(4, 2, 9)},
    {"Diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
    {"AntiDiagonal", 0, 3, 3, 0, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
    {"ShallowUp", 0, 0, 5, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}},
    {"ShallowDown", 0, 2, 5, 0, {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 0}, {5, 0}}},
    {"SteepUp", 0, 0, 2, 5, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
    {"SteepDown", 0, 5, 2, 0, {{0, 5}, {0, 4}, {1, 3}, {1, 2}, {2, 1}, {2, 0}}},
    // p = 0 at the first step: the minor coordinate steps.
    {"ShallowTie", 0, 0, 2, 1, {{0, 0}, {1, 1}, {2, 1}}},
    {"ShallowTieDown", 0, 1, 2, 0, {{0, 1}, {1, 0}, {2, 0}}},
    {"SteepTie", 0, 0, 1, 2, {{0, 0}, {1, 1}, {1, 2}}},
    {"SteepTieDown", 0, 2, 1, 0, {{0, 2}, {1, 1}, {1, 0}}},
    {"ClippedAtRightEdge", 235, 100, 245, 100, run_x(235, 239, 100)},
    {"ClippedUpTo65535", 3, 310, 3, 65535, run_y(3, 310, 319)},
};

class LcdLine : public LcdDraw, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LcdLine, DrawsTheTabledPixelsEitherWayRound) {
    // The pixel sequence of the table, the same with the endpoints swapped, and nothing else.
    const LineCase& c = GetParam();
    const std::set<Pixel> expected(c.pixels.begin(), c.pixels.end());

    line(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(plots(), c.pixels);
    EXPECT_EQ(ink(), expected);

    restart();
    line(c.x1, c.y1, c.x0, c.y0);
    EXPECT_EQ(plots(), c.pixels) << "swapped";
    EXPECT_EQ(ink(), expected) << "swapped";
}

INSTANTIATE_TEST_SUITE_P(Table, LcdLine, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LcdDraw, LineFromCornerToCorner) {
    // (0, 0) to (239, 319): 320 pixels, one per y, ending on the far corner.
    line(0, 0, 239, 319);
    const Pixels p = plots();
    ASSERT_EQ(p.size(), 320u);
    EXPECT_EQ(p.front(), (Pixel{0, 0}));
    EXPECT_EQ(p.back(), (Pixel{239, 319}));
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].y, static_cast<int>(i));
}

TEST_F(LcdDraw, RandomLinesAreExactConnectedAndSymmetric) {
    // max(dx, dy) + 1 pixels, each once, 8-connected, from one end exactly to the
    // other, the same with the endpoints swapped.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> rx(0, kWidth - 1), ry(0, kHeight - 1);
    for (int n = 0; n < 200; ++n) {
        const Pixel a{rx(rng), ry(rng)}, b{rx(rng), ry(rng)};
        SCOPED_TRACE(::testing::Message() << "line " << a << " to " << b);

        lcd().clear_trace();
        line(a.x, a.y, b.x, b.y);
        const Pixels p = plots();
        lcd().clear_trace();
        line(b.x, b.y, a.x, a.y);
        EXPECT_EQ(plots(), p);

        const size_t length = static_cast<size_t>(std::max(std::abs(a.x - b.x), std::abs(a.y - b.y))) + 1;
        ASSERT_EQ(p.size(), length);
        const Pixel first = std::min(a, b);  // smaller x first; on a vertical line, smaller y
        EXPECT_EQ(p.front(), first);
        EXPECT_EQ(p.back(), first == a ? b : a);
        EXPECT_EQ(std::set<Pixel>(p.begin(), p.end()).size(), p.size());
        for (size_t i = 1; i < p.size(); ++i) {
            EXPECT_LE(std::abs(p[i].x - p[i - 1].x), 1);
            EXPECT_LE(std::abs(p[i].y - p[i - 1].y), 1);
        }
    }
}

// ---- LCD_Circle ------------------------------------------------------------

struct OutlineCase {
    int r;
    std::set<Pixel> offsets;
    size_t plots;  // points of the same position plotted twice count twice
};

class LcdOutline : public LcdDraw, public ::testing::WithParamInterface<OutlineCase> {};

TEST_P(LcdOutline, PlotsTheTabledPoints) {
    // The outline's points about the centre, and nothing else on the panel.
    const OutlineCase& c = GetParam();
    circle(120, 160, c.r, false);
    EXPECT_EQ(plots().size(), c.plots);
    EXPECT_EQ(ink(), translated(c.offsets, 120, 160));
}

INSTANTIATE_TEST_SUITE_P(
    Radii, LcdOutline,
    ::testing::Values(OutlineCase{0, {}, 0}, OutlineCase{1, mirrored({{1, 0}, {0, 1}}), 8},
                      OutlineCase{2, mirrored({{2, 0}, {2, 1}, {0, 2}, {1, 2}}), 16},
                      OutlineCase{3, mirrored({{3, 0}, {3, 1}, {0, 3}, {1, 3}}), 16},
                      OutlineCase{4, mirrored({{4, 0}, {4, 1}, {3, 2}, {2, 3}, {1, 4}, {0, 4}}), 24},
                      // From 5 on, updating delta with the advanced x and y differs from
                      // the textbook update; these were worked through by hand.
                      OutlineCase{5, mirrored({{5, 0}, {5, 1}, {4, 2}, {2, 4}, {1, 5}, {0, 5}}), 24},
                      OutlineCase{10, mirrored({{10, 0}, {10, 1}, {10, 2}, {9, 3}, {9, 4}, {8, 5}, {7, 6},
                                                {6, 7}, {5, 8}, {4, 9}, {3, 9}, {2, 10}, {1, 10}, {0, 10}}),
                                  56}),
    [](const auto& info) { return "R" + std::to_string(info.param.r); });

// The circle rule itself, worked in 16-bit arithmetic as the firmware must: the
// offsets of the points an outline of radius r plots, in plotting order.
std::vector<Pixel> rule_points(int r) {
    std::vector<Pixel> out;
    auto delta = static_cast<int16_t>(3 - 2 * r);
    int x = 0, y = r;
    while (y > x) {
        for (Pixel p : {Pixel{x, y}, Pixel{-x, y}, Pixel{x, -y}, Pixel{-x, -y}, Pixel{y, x}, Pixel{-y, x}, Pixel{y, -x},
                        Pixel{-y, -x}})
            out.push_back(p);
        if (delta < 0) {
            delta = static_cast<int16_t>(delta + 4 * (x + 1) + 6);
        } else {
            --y;
            delta = static_cast<int16_t>(delta + 4 * ((x + 1) - y) + 10);
        }
        ++x;
    }
    return out;
}

TEST_F(LcdDraw, OutlinesFollowTheRulePointForPoint) {
    // Radii past the tabled ones, where each decision constant shows.
    for (int r : {5, 6, 7, 8, 9, 11, 13, 16, 20, 25, 31, 40, 57, 79}) {
        restart();
        circle(120, 160, r, false);
        std::vector<Pixel> expected;
        for (Pixel p : rule_points(r)) expected.push_back({120 + p.x, 160 + p.y});
        EXPECT_EQ(plots(), expected) << "radius " << r;
    }
}

TEST_F(LcdDraw, OutlineOfRadiusOneHitsEachNeighbourTwice) {
    // While x = 0 the mirrored points coincide and are plotted again.
    circle(50, 60, 1, false);
    std::map<Pixel, int> count;
    for (Pixel p : plots()) ++count[p];
    EXPECT_EQ(count, (std::map<Pixel, int>{{{49, 60}, 2}, {{51, 60}, 2}, {{50, 59}, 2}, {{50, 61}, 2}}));
}

TEST_F(LcdDraw, OutlineNearTheCornerIsClipped) {
    // Radius 3 about (1, 1): the points left of x = 0 or above y = 0 are dropped.
    circle(1, 1, 3, false);
    EXPECT_EQ(ink(), (std::set<Pixel>{{4, 0}, {4, 1}, {4, 2}, {0, 4}, {1, 4}, {2, 4}}));
}

struct DiscCase {
    int r;
    std::map<int, int> half_width;  // y offset -> k: the run covers x offsets -k..k
};

class LcdDisc : public LcdDraw, public ::testing::WithParamInterface<DiscCase> {};

TEST_P(LcdDisc, FillsTheTabledRuns) {
    // Filled runs per y offset, rows without an outline point left empty.
    const DiscCase& c = GetParam();
    std::set<Pixel> offsets;
    for (auto [dy, k] : c.half_width)
        for (int dx = -k; dx <= k; ++dx) offsets.insert({dx, dy});
    circle(120, 160, c.r, true);
    EXPECT_EQ(ink(), translated(offsets, 120, 160));
}

INSTANTIATE_TEST_SUITE_P(Radii, LcdDisc,
                         ::testing::Values(DiscCase{3, {{-3, 1}, {-1, 3}, {0, 3}, {1, 3}, {3, 1}}},
                                           DiscCase{4, {{-4, 1}, {-3, 2}, {-2, 3}, {-1, 4}, {0, 4},
                                                        {1, 4}, {2, 3}, {3, 2}, {4, 1}}}),
                         [](const auto& info) { return "R" + std::to_string(info.param.r); });

struct EdgeDisc {
    const char* name;
    int cx, cy, r;
};

class LcdDiscAtEdge : public LcdDraw, public ::testing::WithParamInterface<EdgeDisc> {};

TEST_P(LcdDiscAtEdge, IsClippedToThePanelWithoutWrapping) {
    // A disc across an edge shows exactly its on-panel part: each row spans its
    // outline's points, cut at the edges, and nothing appears on the far side.
    const EdgeDisc& c = GetParam();

    // The row spans of the outline of this radius, drawn where it fits.
    circle(120, 160, c.r, false);
    std::map<int, int> half_width;
    for (Pixel p : ink()) half_width[p.y - 160] = std::max(half_width[p.y - 160], std::abs(p.x - 120));
    std::set<Pixel> disc;
    for (auto [dy, k] : half_width)
        for (int dx = -k; dx <= k; ++dx) disc.insert({dx, dy});

    restart();
    circle(c.cx, c.cy, c.r, true);
    const std::set<Pixel> expected = translated(disc, c.cx, c.cy);
    EXPECT_EQ(ink(), expected);
    if (expected.empty()) {
        EXPECT_TRUE(lcd().trace().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, LcdDiscAtEdge,
                         ::testing::Values(EdgeDisc{"Left", 2, 100, 4}, EdgeDisc{"TopLeftCorner", 0, 0, 10},
                                           EdgeDisc{"BottomRight", 237, 317, 4},
                                           EdgeDisc{"LeftAndBottom", 30, 290, 100},
                                           EdgeDisc{"RightAndTop", 200, 20, 100},
                                           EdgeDisc{"BelowThePanel", 120, 400, 50},
                                           // Centres left of or above the panel: coordinates wrapped to 16 bits.
                                           EdgeDisc{"JustAboveThePanel", 120, -2, 4},
                                           EdgeDisc{"JustLeftOfThePanel", -2, 160, 4},
                                           EdgeDisc{"AboveAndLeft", -3, -5, 12},
                                           EdgeDisc{"RightOfThePanel", 300, 160, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
