// Averaging and median filtering of the compiled firmware, fed with chosen
// conversion results frame by frame through the ADS7843 model.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "support/firmware.h"
#include "board/ads7843.h"
#include "mcu/gpio.h"

namespace {

constexpr int kFramesPerGroup = 42;  // the discarded pair and 20 kept pairs at prec 20
constexpr uint32_t kUnwritten = 0xDEADBEEF;

// The result of conversion `frame` (0 for the first of the call; X on even
// frames, Y on odd ones).
using Script = uint16_t (*)(int frame);

class TouchFilter : public testing_fw::FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        board->call("TP_Init");
        // The controller converts at the end of the command, well after CS falls.
        board->gpio('B').add_output_listener([this](int pin, bool level) {
            if (pin == 12 && !level && script) board->touch().force_result(script(frame++));
        });
        out = board->symbol("pulStack");  // far below anything the calls use
    }

    std::pair<uint32_t, uint32_t> run(const char* function) {
        frame = 0;
        board->touch().clear_frames();
        board->write32(out, kUnwritten);
        board->write32(out + 4, kUnwritten);
        board->call(function, {out, out + 4});
        return {board->read32(out), board->read32(out + 4)};
    }

    void setPrec(int prec) { board->set_var32("prec", static_cast<uint32_t>(prec)); }

    Script script = nullptr;
    int frame = 0;
    uint32_t out = 0;
};

struct AverageCase {
    const char* name;
    int prec;
    Script script;
    uint32_t x, y;
};

const AverageCase kAverageCases[] = {
    {"AllHighHeldWithoutLoss", 20, [](int) -> uint16_t { return 4095; }, 4095, 4095},
    {"AllLow", 20, [](int) -> uint16_t { return 0; }, 0, 0},
    // X: ten 300 then ten 301, sum 6010; Y: ten 4094 then ten 4095, sum 81890.
    {"Truncates", 20, [](int f) -> uint16_t { return f % 2 ? (f < 22 ? 4094 : 4095) : (f < 22 ? 300 : 301); }, 300,
     4094},
    {"FirstPairIgnored", 20, [](int f) -> uint16_t { return f == 0 ? 4095 : f == 1 ? 0 : f % 2 ? 2500 : 1500; }, 1500,
     2500},
    {"PrecOneTakesTheNextPair", 1, [](int f) -> uint16_t { return f < 2 ? 4095 : f == 2 ? 123 : 456; }, 123, 456},
    {"PrecZeroDividesNothing", 0, [](int) -> uint16_t { return 4095; }, 0, 0},
    {"PrecNegativeComparesSigned", -3, [](int) -> uint16_t { return 4095; }, 0, 0},
};

class Average : public TouchFilter, public ::testing::WithParamInterface<AverageCase> {};

// One group: the discarded pair, then prec alternating X/Y pairs, each axis summed
// in 32 bits and divided by prec, truncating.
TEST_P(Average, OfOneGroup) {
    const AverageCase& c = GetParam();
    setPrec(c.prec);
    script = c.script;
    EXPECT_EQ(run("TP_GetAVGAdXY"), std::make_pair(c.x, c.y));
    const auto& frames = board->touch().frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(2 + 2 * std::max(c.prec, 0)));
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].command, i % 2 ? 0xD0 : 0x90) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Filter, Average, ::testing::ValuesIn(kAverageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A filtered reading is 840 complete frames of 21 rising edges, X and Y strictly alternating.
TEST_F(TouchFilter, FilteredReadingIs840Frames) {
    script = [](int f) -> uint16_t { return f % 2 ? 3210 : 1234; };
    EXPECT_EQ(run("TP_GetMedianAdXY"), std::make_pair(1234u, 3210u));
    const auto& frames = board->touch().frames();
    ASSERT_EQ(frames.size(), 840u);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].command, i % 2 ? 0xD0 : 0x90) << "frame " << i;
        ASSERT_EQ(frames[i].rising_edges, 21) << "frame " << i;
        ASSERT_TRUE(frames[i].complete) << "frame " << i;
    }
}

// With prec 0 every group is its discarded pair alone: 40 conversions and (0, 0).
TEST_F(TouchFilter, PrecZeroMedianIsZero) {
    setPrec(0);
    script = [](int) -> uint16_t { return 4095; };
    EXPECT_EQ(run("TP_GetMedianAdXY"), std::make_pair(0u, 0u));
    EXPECT_EQ(board->touch().frames().size(), 40u);
}

// The first pair of every group never reaches the result, whatever it reads.
TEST_F(TouchFilter, FirstPairOfEveryGroupIgnored) {
    script = [](int f) -> uint16_t {
        const int g = f % kFramesPerGroup;
        if (g < 2) return g == 0 ? 4095 : 0;
        return f % 2 ? 2500 : 1500;
    };
    EXPECT_EQ(run("TP_GetMedianAdXY"), std::make_pair(1500u, 2500u));
}

struct DisturbCase {
    const char* name;
    int high, low;  // groups whose averages lie above / below the rest
    bool held;      // the median stays within the undisturbed averages
};

class Disturbed : public TouchFilter, public ::testing::WithParamInterface<DisturbCase> {
protected:
    // Group g takes part k = kOrder[g]: k < high reads 4095, k < high + low reads
    // 0, the others read 1000..1003 on X and 3000..3003 on Y.
    static constexpr std::array<int, 20> kOrder{7, 0, 13, 19, 4, 11, 2, 16, 9, 5, 18, 1, 14, 8, 3, 17, 10, 6, 12, 15};
    static inline DisturbCase current{};
    static uint16_t disturbed(int f) {
        const int g = f / kFramesPerGroup, k = kOrder[g];
        if (k < current.high) return 4095;
        if (k < current.high + current.low) return 0;
        return static_cast<uint16_t>((f % 2 ? 3000 : 1000) + g % 4);
    }
};

// Up to nine disturbed averages on either side cannot move the median outside the
// undisturbed ones; a tenth on one side does.
TEST_P(Disturbed, MedianHolds) {
    current = GetParam();
    script = disturbed;
    const auto [x, y] = run("TP_GetMedianAdXY");
    const bool inside = x >= 1000 && x <= 1003 && y >= 3000 && y <= 3003;
    EXPECT_EQ(inside, current.held) << "x " << x << ", y " << y;
}

INSTANTIATE_TEST_SUITE_P(Filter, Disturbed,
                         ::testing::Values(DisturbCase{"NineEachSide", 9, 9, true}, DisturbCase{"NineAbove", 9, 0, true},
                                           DisturbCase{"NineBelow", 0, 9, true},
                                           DisturbCase{"TenAbove", 10, 0, false},
                                           DisturbCase{"TenBelow", 0, 10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MedianCase {
    const char* name;
    std::array<uint32_t, 20> x;
    int expected;
};

const MedianCase kMedianCases[] = {
    {"TenAndTenRoundDown",
     {701, 700, 701, 701, 700, 700, 701, 700, 701, 700, 700, 701, 701, 700, 701, 700, 700, 701, 700, 701},
     700},
    {"NineLowElevenHigh", {900, 0, 900, 0, 900, 0, 900, 0, 900, 0, 900, 0, 900, 0, 900, 0, 900, 0, 900, 900}, 900},
    {"NineHighElevenLow",
     {500, 4095, 500, 500, 4095, 500, 4095, 500, 4095, 500, 4095, 500, 4095, 500, 4095, 500, 4095, 500, 4095, 500},
     500},
    {"Descending", {19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 9},
    {"LargestSum",
     {4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095,
      4095, 4095},
     4095},
};

class Median : public TouchFilter, public ::testing::WithParamInterface<MedianCase> {};

// median sorts the 20 entries ascending in place and halves the middle pair, rounding down.
TEST_P(Median, SortsAndHalvesMiddlePair) {
    const MedianCase& m = GetParam();
    board->write_block(out, m.x.data(), sizeof m.x);
    EXPECT_EQ(static_cast<int>(board->call("median", {out})), m.expected);
    std::array<uint32_t, 20> sorted = m.x, seen{};
    std::sort(sorted.begin(), sorted.end());
    board->read_block(out, seen.data(), sizeof seen);
    EXPECT_EQ(seen, sorted);
}

INSTANTIATE_TEST_SUITE_P(Filter, Median, ::testing::ValuesIn(kMedianCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
