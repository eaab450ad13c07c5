// The bit-banged link to the ADS7843 of the compiled firmware, seen on the
// port B pins and by the controller model of the virtual board.
#include <cstdint>
#include <ostream>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/firmware.h"
#include "board/ads7843.h"
#include "mcu/gpio.h"

namespace {

constexpr int kCs = 12, kDclk = 13, kDout = 14, kDin = 15, kPen = 7;
constexpr uint32_t kFloatingInput = 0x4, kInputPullUpDown = 0x8, kPushPull10MHz = 0x1;  // CNF[1:0]:MODE[1:0]

struct PinChange {
    int pin;
    bool level;
};

class TouchLink : public testing_fw::FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        board->call("TP_Init");
        board->gpio('B').add_output_listener([this](int pin, bool level) { changes.push_back({pin, level}); });
    }
    bool level(int pin) { return board->gpio('B').pin_level(pin); }

    // DIN as the controller latches it: its level at each DCLK rise while CS is low.
    std::vector<int> latchedDin(bool cs, bool din) const {
        std::vector<int> bits;
        for (const PinChange& c : changes) {
            if (c.pin == kCs) cs = c.level;
            if (c.pin == kDin) din = c.level;
            if (c.pin == kDclk && c.level && !cs) bits.push_back(din);
        }
        return bits;
    }

    std::vector<PinChange> changes;
};

// TP_Init writes no level: the three outputs sit at the port's reset level, low;
// DOUT keeps its reset configuration and the pen line reads high, pulled up.
TEST_F(TouchLink, InitLeavesOutputsLowAndDoutFloating) {
    vb::GpioPort& pb = board->gpio('B');
    for (int pin : {kCs, kDclk, kDin}) {
        EXPECT_TRUE(pb.is_output(pin)) << "PB" << pin;
        EXPECT_EQ(pb.mode_field(pin), kPushPull10MHz) << "PB" << pin << ": push-pull, 10 MHz edges";
        EXPECT_FALSE(pb.is_alternate(pin)) << "PB" << pin;
        EXPECT_FALSE(level(pin)) << "PB" << pin;
    }
    EXPECT_EQ(pb.mode_field(kDout), kFloatingInput);
    vb::GpioPort& pg = board->gpio('G');
    EXPECT_EQ(pg.mode_field(kPen), kInputPullUpDown);
    EXPECT_TRUE(pg.odr() & (1u << kPen)) << "pull-up selected";
    EXPECT_TRUE(pg.idr() & (1u << kPen)) << "pen line high with nothing touching";
}

struct CommandCase {
    const char* function;
    uint8_t command;
};

class Command : public TouchLink, public ::testing::WithParamInterface<CommandCase> {};

// One conversion: CS raised and lowered before any clock, the command MSB first on
// the first eight rises, DIN low for the other thirteen, and the lines left idle.
TEST_P(Command, FrameOnThePins) {
    const CommandCase& c = GetParam();
    board->touch().force_result(0x0A5C);
    EXPECT_EQ(board->call(c.function), 0x0A5Cu);

    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[0].pin, kCs);
    EXPECT_TRUE(changes[0].level);
    EXPECT_EQ(changes[1].pin, kCs);
    EXPECT_FALSE(changes[1].level) << "CS falls again before the first clock pulse";

    std::vector<int> expected;
    for (int n = 7; n >= 0; --n) expected.push_back((c.command >> n) & 1);
    expected.resize(21, 0);
    EXPECT_EQ(latchedDin(false, false), expected);

    EXPECT_TRUE(level(kCs));
    EXPECT_TRUE(level(kDclk));
    EXPECT_FALSE(level(kDin));
    EXPECT_EQ(board->gpio('B').mode_field(kDout), kFloatingInput);

    const auto& frames = board->touch().frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, c.command);
    EXPECT_EQ(frames[0].rising_edges, 21);
    EXPECT_TRUE(frames[0].complete);
}

// A frame after another starts from the idle lines: only DCLK falls before CS.
TEST_P(Command, SecondFrameOpensWithDclkLow) {
    const CommandCase& c = GetParam();
    board->call(c.function);
    changes.clear();
    board->call(c.function);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[0].pin, kDclk);
    EXPECT_FALSE(changes[0].level);
    EXPECT_EQ(changes[1].pin, kCs);
    EXPECT_FALSE(changes[1].level);
    EXPECT_EQ(latchedDin(true, false).size(), 21u);
    EXPECT_EQ(board->touch().frames().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Link, Command, ::testing::Values(CommandCase{"Read_X", 0x90}, CommandCase{"Read_Y", 0xD0}),
                         [](const auto& info) { return std::string(info.param.function); });

struct DoutCase {
    const char* name;
    std::optional<int> absent_level;  // no controller, DOUT held at this level
    uint16_t forced;                  // else the controller converts this
    uint32_t expected;
};

class Result : public TouchLink, public ::testing::WithParamInterface<DoutCase> {};

// The twelve samples of DOUT make the result, MSB first; bits 12..15 stay clear.
TEST_P(Result, FromDoutSamples) {
    const DoutCase& d = GetParam();
    if (d.absent_level)
        board->touch().set_present(false, *d.absent_level);
    else
        board->touch().force_result(d.forced);
    EXPECT_EQ(board->call("Read_X"), d.expected);
    EXPECT_EQ(board->call("Read_Y"), d.expected);
}

INSTANTIATE_TEST_SUITE_P(Link, Result,
                         ::testing::Values(DoutCase{"DoutHigh", 1, 0, 0x0FFF}, DoutCase{"DoutLow", 0, 0, 0},
                                           DoutCase{"MsbFirst", std::nullopt, 0x0C35, 0x0C35},
                                           DoutCase{"LowestBit", std::nullopt, 0x0001, 0x0001}),
                         [](const auto& info) { return std::string(info.param.name); });

// A whole filtered reading at 72 MHz meets every datasheet figure under both
// cycle models and with the prefetch buffer off (a slower core): each phase
// waits on the DWT cycle counter from the edge that starts it. The reading is
// printed against its floor of 840 frames of 21 clock periods, and kept
// within a bound of it.
struct TimingCase {
    const char* name;
    vb::CycleModel model;
    uint32_t flash_acr;  // 0: as the firmware set it
    double within;       // the reading's bound, times the floor
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class FilteredReading : public ::testing::TestWithParam<TimingCase> {};

TEST_P(FilteredReading, MeetsTheDatasheetAt72MHz) {
    const TimingCase& c = GetParam();
    vb::BoardConfig cfg;
    cfg.cycle_model = c.model;
    auto board = testing_fw::boot(cfg);
    board->call("TP_Init");
    ASSERT_EQ(board->clock().hz(), 72'000'000u);
    if (c.flash_acr) board->write32(0x40022000, c.flash_acr);
    const uint32_t out = board->symbol("pulStack");
    const double t0 = board->seconds();
    board->call("TP_GetMedianAdXY", {out, out + 4});
    const double elapsed = board->seconds() - t0;

    const vb::TouchTiming& t = board->touch().timing();
    for (int k = 0; k < vb::TouchTiming::kKinds; ++k) {
        EXPECT_GT(t.checks[k], 0u) << vb::TouchTiming::kNames[k];
        EXPECT_EQ(t.violations[k], 0u) << vb::TouchTiming::kNames[k];
    }
    const double floor = 840 * 21 * 500e-9;
    std::printf("%s: filtered reading %.3f ms, %.2f times its floor of %.3f ms\n%s", c.name, elapsed * 1e3,
                elapsed / floor, floor * 1e3, board->touch().timing_report().c_str());
    EXPECT_GE(elapsed, floor);
    EXPECT_LE(elapsed, c.within * floor) << board->touch().timing_report();
}

INSTANTIATE_TEST_SUITE_P(
    Link, FilteredReading,
    ::testing::Values(TimingCase{"Manual", vb::CycleModel::Manual, 0, 1.85},
                      TimingCase{"Simple", vb::CycleModel::Simple, 0, 1.40},
                      TimingCase{"ManualPrefetchOff", vb::CycleModel::Manual, 0x02, 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
