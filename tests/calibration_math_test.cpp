// The raw-to-display mapping and the least-squares solver of the compiled
// firmware, called by symbol on the virtual board.
#include <array>
#include <cstdint>
#include <ostream>
#include <limits>
#include <string>

#include "support/firmware.h"

namespace {

using Coefficients = std::array<int32_t, 6>;  // A2, B2, C2, D2, E2, F2
constexpr const char* kNames[6] = {"A2", "B2", "C2", "D2", "E2", "F2"};

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr Coefficients kBuiltIn{188201, -2204, -34825583, 5820, 137276, -22079019};
constexpr Coefficients kExample1{100000, 0, -20000000, 0, 100000, -30000000};

class CalibrationMath : public testing_fw::FirmwareTest {
protected:
    void setCoefficients(const Coefficients& c) {
        for (int i = 0; i < 6; ++i) board->set_var32(kNames[i], static_cast<uint32_t>(c[i]));
    }
    Coefficients coefficients() {
        Coefficients c;
        for (int i = 0; i < 6; ++i) c[i] = static_cast<int32_t>(board->var32(kNames[i]));
        return c;
    }
    // Runs TS_Solve on readings placed at the bottom of the firmware stack, far
    // below anything the call itself uses; returns whether it found the fit usable.
    bool solve(const std::array<uint32_t, 5>& x, const std::array<uint32_t, 5>& y) {
        const uint32_t raw_x = board->symbol("pulStack"), raw_y = raw_x + sizeof x;
        board->write_block(raw_x, x.data(), sizeof x);
        board->write_block(raw_y, y.data(), sizeof y);
        return board->call("TS_Solve", {raw_x, raw_y}) != 0;
    }
};

struct MapCase {
    const char* name;
    Coefficients c;
    uint16_t x, y;           // raw pair
    uint16_t display_x;      // getDisplayCoordinateX: an LCD y
    uint16_t display_y;      // getDisplayCoordinateY: an LCD x
};

// Sums are noted beside the cases whose arithmetic matters.
const MapCase kMapCases[] = {
    {"BuiltInNearTarget1", kBuiltIn, 1044, 991, 159, 120},      // 159,472,097 / 120,037,577
    {"BuiltInBeyondPanel", kBuiltIn, 2048, 2048, 346, 270},     // not limited to 319 / 239
    {"BuiltInOrigin", kBuiltIn, 0, 0, 0, 0},                    // -34,825,583 / -22,079,019
    {"BuiltInNegativeX", kBuiltIn, 185, 991, 0, 115},           // -2,192,562 / 115,038,197
    {"BuiltInTopCorner", kBuiltIn, 4095, 4095, 726, 563},       // 726,832,132 / 563,899,101
    {"Example1Target", kExample1, 1800, 1500, 160, 120},
    {"Example1JustBelowZero", kExample1, 199, 299, 0, 0},       // -100,000: quotient 0
    {"TruncatesTowardZero", {999999, 0, 0, 0, 1000000, -1}, 2, 1, 1, 0},  // 1,999,998 / 999,999
    {"WrapsToPositive", {kMax, 0, 0, 0, kMax, 0}, 3, 3, 2147, 2147},     // 3 * (2^31-1) mod 2^32
    {"WrapsToNegative", {kMax, 0, 0, 0, 0, kMax}, 2, 0, 0, 2147},        // -2 / 2^31-1
    {"WrapsThroughZero", {kMin, kMin, 0, kMin, 0, 0}, 1, 1, 0, 0},      // 0 / -2^31: quotient -2147
    {"WrapsPastRange", {1000000000, 0, 0, 0, 1000000000, 0}, 5, 3, 705, 0},  // 5e9 and 3e9 mod 2^32
};

class Mapping : public CalibrationMath, public ::testing::WithParamInterface<MapCase> {};

// Both mappings give the wrapped 32-bit sum divided toward zero, negatives as 0.
TEST_P(Mapping, MapsRawPair) {
    const MapCase& m = GetParam();
    setCoefficients(m.c);
    EXPECT_EQ(board->call("getDisplayCoordinateX", {m.x, m.y}), m.display_x);
    EXPECT_EQ(board->call("getDisplayCoordinateY", {m.x, m.y}), m.display_y);
    EXPECT_EQ(coefficients(), m.c) << "the mapping only reads the coefficients";
}

INSTANTIATE_TEST_SUITE_P(Table, Mapping, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SolveCase {
    const char* name;
    std::array<uint32_t, 5> x, y;  // readings at targets 1..5
    Coefficients expected;
    bool usable;
};

const SolveCase kSolveCases[] = {
    {"WorkedExample1", {1800, 840, 2760, 2760, 840}, {1500, 780, 780, 2220, 2220}, kExample1, true},
    {"WorkedExample2",
     {1047, 531, 1551, 1563, 543},
     {991, 488, 445, 1493, 1536},
     {188144, -2154, -34853189, 5789, 137338, -22109149},
     true},
    // Determinant and numerators exactly 0: every quotient is NaN.
    {"Identical", {1000, 1000, 1000, 1000, 1000}, {1000, 1000, 1000, 1000, 1000}, {0, 0, 0, 0, 0, 0}, false},
    {"CollinearThroughOrigin", {100, 200, 300, 400, 500}, {100, 200, 300, 400, 500}, {0, 0, 0, 0, 0, 0}, false},
    // A tiny determinant pushes both offsets past the 32-bit range.
    {"NearlyCollinear",
     {1034, 1119, 1147, 1219, 1219},
     {2018, 2119, 2147, 2219, 2219},
     {3408320, -3063174, kMax, 15702619, -14112480, kMax},
     false},
    // Only one fit saturates: the other alone would be usable. One at the lowest value.
    {"OnlyTheYOffsetAtTheLowest",
     {316, 317, 317, 318, 318},
     {598, 600, 598, 600, 598},
     {0, 0, 160000000, 57600000, -14400000, kMin},
     false},
    {"OnlyTheXOffsetSaturates",
     {327, 326, 501, 326, 501},
     {1856, 1855, 2039, 1854, 2040},
     {179280912, -169724443, kMax, 0, 0, 120000000},
     false},
    {"TwelveBitExtremes",
     {4095, 0, 4095, 0, 2048},
     {4095, 0, 0, 4095, 2048},
     {11718, 11718, 112009379, -8789, 26375, 83989450},
     true},
};

void PrintTo(const SolveCase& c, std::ostream* os) { *os << c.name; }

class Solver : public CalibrationMath, public ::testing::WithParamInterface<SolveCase> {};

// The fit reproduces the reference results to the last bit, and says whether it is usable.
TEST_P(Solver, StoresTruncatedSolutions) {
    const SolveCase& s = GetParam();
    EXPECT_EQ(solve(s.x, s.y), s.usable);
    EXPECT_EQ(coefficients(), s.expected);
}

// The result never depends on what the coefficients held before.
TEST_P(Solver, IgnoresPreviousCoefficients) {
    const SolveCase& s = GetParam();
    for (const Coefficients& before : {kBuiltIn, Coefficients{kMax, kMin, kMax, kMin, kMax, kMin},
                                       Coefficients{0, 0, 0, 0, 0, 0}}) {
        setCoefficients(before);
        solve(s.x, s.y);
        EXPECT_EQ(coefficients(), s.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Solver, ::testing::ValuesIn(kSolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
