// The ADS7843 model driven through its pins only, as the firmware drives them.
#include "board/ads7843.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/param_names.h"
#include "support/touch_model.h"

namespace {

constexpr uint64_t kNs = 1000;
constexpr int kReleased = vb::GpioPort::kReleased;

// Phase lengths of a driven frame, in ns.
struct Phases {
    uint64_t high = 250, low = 300, setup = 150, cs_setup = 150;
    std::optional<uint64_t> read = 250;  // DOUT read this long after each falling edge, within the low phase
    bool din_before_cs = false;          // the start bit put on DIN before CS falls
};

class Ads7843Model : public testing::Test {
protected:
    Ads7843Model() { clock.reset(1'000'000'000); }  // one cycle per ns

    vb::Clock clock;
    vb::Log log;
    vb::Stylus stylus;
    vb::Panel panel{stylus, testing_touch::quiet_panel(), 7};
    vb::Ads7843 chip{clock, log, panel};
    bool cs = true, dclk = false, din = false;

    void wait(uint64_t ns) { clock.advance(ns); }
    void set_cs(bool v) { chip.pins(cs = v, dclk, din); }
    void set_dclk(bool v) { chip.pins(cs, dclk = v, din); }
    void set_din(bool v) { chip.pins(cs, dclk, din = v); }
    int read() {
        chip.dout_sampled();
        return chip.dout();
    }

    // Opens a frame as the firmware does (CS high, DIN low, DCLK low, CS low)
    // and makes `clocks` clock pulses, the first eight carrying `cmd`, DIN low
    // after. Ends with DCLK high, CS still low. Returns DOUT read after each
    // falling edge, index k - 1 for the k-th.
    std::vector<int> clock_frame(uint8_t cmd, int clocks, const Phases& ph = {}) {
        std::vector<bool> din_bits(static_cast<size_t>(clocks));
        for (int i = 0; i < clocks && i < 8; ++i) din_bits[i] = (cmd >> (7 - i)) & 1;
        return clock_bits(din_bits, ph);
    }
    // The same with DIN given for every clock.
    std::vector<int> clock_bits(const std::vector<bool>& din_bits, const Phases& ph = {}) {
        const int clocks = static_cast<int>(din_bits.size());
        set_cs(true);
        wait(100);
        set_din(ph.din_before_cs && !din_bits.empty() && din_bits[0]);
        set_dclk(false);
        wait(ph.low);
        set_cs(false);
        std::vector<int> reads;
        for (int i = 0; i < clocks; ++i) {
            const bool bit = din_bits[i];
            if (i == 0) {
                if (ph.din_before_cs) {
                    wait(ph.cs_setup);
                } else {
                    wait(ph.cs_setup > ph.setup ? ph.cs_setup - ph.setup : 0);
                    set_din(bit);
                    wait(ph.setup);
                }
            } else {
                // Low phase: DOUT read and DIN update in time order.
                const uint64_t din_at = ph.low - ph.setup;
                uint64_t t = 0;
                if (ph.read && *ph.read <= din_at) {
                    wait(*ph.read);
                    reads.push_back(read());
                    t = *ph.read;
                }
                wait(din_at - t);
                set_din(bit);
                t = din_at;
                if (ph.read && *ph.read > din_at) {
                    wait(*ph.read - t);
                    reads.push_back(read());
                    t = *ph.read;
                }
                wait(ph.low - t);
            }
            set_dclk(true);
            if (i + 1 < clocks) {
                wait(ph.high);
                set_dclk(false);
            }
        }
        return reads;
    }
    // A whole frame, closed with CS rising while DCLK is high.
    std::vector<int> frame(uint8_t cmd, int clocks = 21, const Phases& ph = {}) {
        auto reads = clock_frame(cmd, clocks, ph);
        wait(ph.high);
        set_cs(true);
        return reads;
    }

    static uint16_t bits(const std::vector<int>& reads, size_t from, int n) {
        uint16_t v = 0;
        for (int i = 0; i < n; ++i) v = static_cast<uint16_t>(v << 1 | (reads.at(from + i) == 1));
        return v;
    }
    uint16_t code_at(double x, double y, int channel) {
        const auto [rx, ry] = panel.ideal_raw(x, y);
        return static_cast<uint16_t>(std::lround(channel == vb::Panel::kChannelX ? rx : ry));
    }
};

struct CommandCase {
    uint8_t command;
    int channel;
    int width;
};

class Ads7843Frames : public Ads7843Model, public testing::WithParamInterface<CommandCase> {};

TEST_P(Ads7843Frames, CommandDecodedAndResultShiftedOutMsbFirst) {
    // A firmware-shaped frame is logged with its command and 21 rising edges;
    // DOUT is low through the command, shows the panel's code MSB first from
    // the 9th falling edge, then zeros.
    const CommandCase c = GetParam();
    stylus.down(0, 100, 200);
    const auto reads = frame(c.command);
    uint16_t expected = code_at(100, 200, c.channel);
    if (c.width == 8) expected >>= 4;

    ASSERT_EQ(chip.frames().size(), 1u);
    const vb::TouchFrame& f = chip.frames()[0];
    EXPECT_EQ(f.command, c.command);
    EXPECT_EQ(f.result, expected);
    EXPECT_EQ(f.rising_edges, 21);
    EXPECT_TRUE(f.complete);
    ASSERT_EQ(reads.size(), 20u);
    EXPECT_EQ(bits(reads, 0, 8), 0);
    EXPECT_EQ(bits(reads, 8, c.width), expected);
    EXPECT_EQ(bits(reads, 8 + c.width, 12 - c.width), 0);
    wait(200);
    EXPECT_EQ(chip.dout(), kReleased);
    EXPECT_EQ(log.entries().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, Ads7843Frames,
                         testing::Values(CommandCase{0x90, vb::Panel::kChannelX, 12},
                                         CommandCase{0xD0, vb::Panel::kChannelY, 12},
                                         CommandCase{0x98, vb::Panel::kChannelX, 8},
                                         CommandCase{0xD8, vb::Panel::kChannelY, 8}),
                         [](const auto& info) { return "Cmd" + testing_names::hex(info.param.command, 2); });

TEST_F(Ads7843Model, EachBitAppearsOnItsOwnFallingEdge) {
    // An alternating pattern read after each falling edge comes back exactly:
    // any edge too early or too late would shift it.
    chip.force_result(0xA5C);
    EXPECT_EQ(bits(frame(0x90), 8, 12), 0xA5C);
    chip.force_result(0xFA5);  // cut to 8 bits in 8-bit mode
    EXPECT_EQ(bits(frame(0x98), 8, 8), 0xA5);
    EXPECT_EQ(chip.frames()[1].result, 0xA5);
}

TEST_F(Ads7843Model, DoutTakes200nsToFollowEdgesAndCs) {
    // DOUT keeps its previous level until 200 ns after the falling edge (and
    // CS edge) that changes it, and tells the listener of the change then.
    std::vector<std::pair<uint64_t, int>> seen;
    chip.on_dout_change([&](uint64_t ps, int level) { seen.emplace_back(ps, level); });
    chip.force_result(0xFFF);
    EXPECT_EQ(chip.dout(), kReleased);

    clock_frame(0x90, 9);  // DCLK high after the busy clock
    wait(250);
    set_dclk(false);  // presents the MSB
    const uint64_t fell = clock.ps();
    wait(199);
    EXPECT_EQ(chip.dout(), 0);
    wait(1);
    EXPECT_EQ(chip.dout(), 1);
    set_dclk(true);
    wait(100);
    set_cs(true);
    const uint64_t rose = clock.ps();
    wait(199);
    EXPECT_EQ(chip.dout(), 1);
    wait(1);
    EXPECT_EQ(chip.dout(), kReleased);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, 0);  // driven low 200 ns after CS fell
    EXPECT_EQ(seen[1], std::make_pair(fell + 200 * kNs, 1));
    EXPECT_EQ(seen[2], std::make_pair(rose + 200 * kNs, kReleased));
}

struct CutCase {
    int clocks;         // rising edges before CS rises
    bool converted;     // the input was sampled (the 8th falling edge happened)
    uint8_t command;    // as logged
};

class Ads7843Cut : public Ads7843Model, public testing::WithParamInterface<CutCase> {};

TEST_P(Ads7843Cut, FrameCutShortByCsIsAbandoned) {
    // CS rising mid-frame logs the frame as incomplete; the next frame decodes
    // normally and a cut command does not change the power-down bits.
    const CutCase c = GetParam();
    chip.force_result(0x7FF);
    stylus.down(0, 100, 100);
    frame(0xD3, c.clocks);
    const vb::TouchFrame f = chip.frames().at(0);
    EXPECT_FALSE(f.complete);
    EXPECT_EQ(f.rising_edges, c.clocks);
    EXPECT_EQ(f.command, c.command);
    EXPECT_EQ(f.result, c.converted ? 0x7FF : 0);
    EXPECT_EQ(chip.penirq(), c.clocks >= 8 ? kReleased : 0);

    EXPECT_EQ(bits(frame(0x90), 8, 12), 0x7FF);
    EXPECT_TRUE(chip.frames().at(1).complete);
    EXPECT_EQ(chip.penirq(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cuts, Ads7843Cut,
                         testing::Values(CutCase{1, false, 0x80}, CutCase{4, false, 0xD0}, CutCase{7, false, 0xD2},
                                         CutCase{8, false, 0xD3}, CutCase{9, true, 0xD3},
                                         CutCase{20, true, 0xD3}),
                         [](const auto& info) { return "Clocks" + std::to_string(info.param.clocks); });

TEST_F(Ads7843Model, NoFrameWithoutAStartBit) {
    // Clocks with DIN low are not a frame: nothing is logged.
    frame(0x00, 21);
    EXPECT_TRUE(chip.frames().empty());
}

struct PenCase {
    uint8_t command;
    bool enabled;
};

class Ads7843Pen : public Ads7843Model, public testing::WithParamInterface<PenCase> {};

TEST_P(Ads7843Pen, PenLineFollowsTouchAndPowerDownBits) {
    // PENIRQ is low with the pen down only under PD1..PD0 = 00; never with the pen up.
    const PenCase c = GetParam();
    EXPECT_EQ(chip.penirq(), kReleased);
    stylus.down(1'000'000, 50, 50);
    wait(2000);
    EXPECT_EQ(chip.penirq(), 0);  // powered up into PD = 00
    frame(c.command);
    EXPECT_EQ(chip.penirq(), c.enabled ? 0 : kReleased);
    stylus.up(clock.ps());
    EXPECT_EQ(chip.penirq(), kReleased);
    stylus.down(clock.ps(), 60, 60);
    frame(0x90);
    EXPECT_EQ(chip.penirq(), 0);
}

INSTANTIATE_TEST_SUITE_P(PowerDown, Ads7843Pen,
                         testing::Values(PenCase{0x90, true}, PenCase{0x91, false}, PenCase{0x92, false},
                                         PenCase{0x93, false}, PenCase{0xD4, true}),
                         [](const auto& info) { return "Cmd" + testing_names::hex(info.param.command, 2); });

TEST_F(Ads7843Model, PenLineMaskedDuringConversionAndReservedModeReported) {
    // From the 5th falling edge to the last result bit the pen line is not driven;
    // PD = 10 is reported as a guest error once.
    stylus.down(0, 50, 50);
    clock_frame(0x90, 5);
    EXPECT_EQ(chip.penirq(), 0);  // rising edge 5, acquisition not begun
    wait(250);
    set_dclk(false);
    EXPECT_EQ(chip.penirq(), kReleased);
    wait(300);
    set_cs(true);
    EXPECT_EQ(chip.penirq(), 0);

    frame(0x92);
    frame(0x92);
    EXPECT_EQ(log.count(vb::LogKind::GuestError), 1u);
}

struct TimingCase {
    const char* name;
    Phases phases;
    int kind;           // the one kind violated, or -1
    double min_ns;      // its minimum
};

class Ads7843Timing : public Ads7843Model, public testing::WithParamInterface<TimingCase> {};

TEST_P(Ads7843Timing, CheckerCountsOnlyTheViolatedPhase) {
    // Each phase shortened below its datasheet figure is counted under its own
    // kind with the length measured; a clean frame counts nothing.
    const TimingCase c = GetParam();
    frame(0x90, 21, c.phases);
    frame(0xD0, 21, c.phases);
    const vb::TouchTiming& t = chip.timing();
    for (int k = 0; k < vb::TouchTiming::kKinds; ++k) {
        SCOPED_TRACE(vb::TouchTiming::kNames[k]);
        if (k == c.kind) {
            EXPECT_GT(t.violations[k], 0u);
            EXPECT_DOUBLE_EQ(t.min_ns[k], c.min_ns);
        } else {
            EXPECT_EQ(t.violations[k], 0u);
            if (c.phases.read || k != vb::TouchTiming::DoutRead) {
                EXPECT_GT(t.checks[k], 0u);
                EXPECT_GE(t.min_ns[k], vb::TouchTiming::kLimitNs[k]);
            }
        }
    }
    EXPECT_EQ(t.total_violations(), c.kind < 0 ? 0u : t.violations[c.kind]);
    EXPECT_NE(chip.timing_report().find(vb::TouchTiming::kNames[std::max(c.kind, 0)]), std::string::npos);
    chip.reset_timing();
    EXPECT_EQ(chip.timing().total_violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, Ads7843Timing,
    testing::Values(TimingCase{"clean", {}, -1, 0},
                    TimingCase{"high", {150, 400, 150, 150, 250}, vb::TouchTiming::ClockHigh, 150},
                    TimingCase{"low", {350, 170, 100, 150, std::nullopt}, vb::TouchTiming::ClockLow, 170},
                    TimingCase{"period", {240, 240, 120, 150, 220}, vb::TouchTiming::ClockPeriod, 480},
                    TimingCase{"din", {250, 300, 60, 150, 250}, vb::TouchTiming::DinSetup, 60},
                    TimingCase{"cs", {250, 300, 150, 50, 250, true}, vb::TouchTiming::CsSetup, 50},
                    TimingCase{"dout", {250, 300, 150, 150, 150}, vb::TouchTiming::DoutRead, 150}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ads7843Model, ReadTooEarlySeesThePreviousBit) {
    // A read 150 ns after the falling edge gets the old level, as a worst-case part gives.
    chip.force_result(0xFFF);
    Phases early;
    early.read = 150;
    EXPECT_EQ(bits(frame(0x90, 21, early), 8, 12), 0x7FF);
}

TEST_F(Ads7843Model, AbsentControllerFloatsDoutAndReleasesThePen) {
    // Without the chip DOUT reads the floating level, the pen line is released and no frame is logged.
    stylus.down(0, 50, 50);
    for (int level : {1, 0}) {
        chip.set_present(false, level);
        const auto reads = frame(0x90);
        EXPECT_TRUE(std::all_of(reads.begin(), reads.end(), [&](int r) { return r == level; }));
        EXPECT_EQ(chip.penirq(), kReleased);
    }
    EXPECT_TRUE(chip.frames().empty());
    chip.set_present(true);
    frame(0x90);
    EXPECT_EQ(chip.frames().size(), 1u);
    EXPECT_EQ(chip.penirq(), 0);
}

TEST_F(Ads7843Model, FrameLogIsBoundedAndCanBeOff) {
    // Past the limit frames are counted, not kept; with the log off nothing is kept.
    chip.set_frame_log(true, 3);
    for (int i = 0; i < 5; ++i) frame(0x90);
    EXPECT_EQ(chip.frames().size(), 3u);
    EXPECT_EQ(chip.frames_dropped(), 2u);
    chip.clear_frames();
    chip.set_frame_log(false);
    frame(0x90);
    EXPECT_TRUE(chip.frames().empty());
    EXPECT_EQ(chip.frames_dropped(), 0u);
}

TEST_F(Ads7843Model, FramesFollowEachOtherWithCsHeldLow) {
    // 24-clock frames back to back under one CS: the next start bit opens the next frame.
    stylus.down(0, 100, 200);
    clock_frame(0x90, 24);
    for (int i = 0; i < 24; ++i) {
        const bool bit = i < 8 && ((0xD0 >> (7 - i)) & 1);
        wait(250);
        set_dclk(false);
        wait(150);
        set_din(bit);
        wait(150);
        set_dclk(true);
    }
    wait(250);
    set_cs(true);
    ASSERT_EQ(chip.frames().size(), 2u);
    EXPECT_EQ(chip.frames()[0].rising_edges, 24);
    EXPECT_EQ(chip.frames()[1].rising_edges, 24);
    EXPECT_EQ(chip.frames()[0].result, code_at(100, 200, vb::Panel::kChannelX));
    EXPECT_EQ(chip.frames()[1].result, code_at(100, 200, vb::Panel::kChannelY));
    EXPECT_TRUE(chip.frames()[1].complete);
    EXPECT_GT(chip.frames()[1].start_ps, chip.frames()[0].start_ps);
}

TEST_F(Ads7843Model, AuxiliaryChannelReportedOnce) {
    frame(0xA0);
    frame(0xA0);
    EXPECT_EQ(chip.frames()[0].result, panel.config().aux_code);
    EXPECT_EQ(log.count(vb::LogKind::Unimplemented), 1u);
}

// Commands every `period` clocks with CS held low: the next command's first
// bits go in while the result before it is still coming out.
struct OverlapCase {
    const char* name;
    int period;
    size_t guest_errors;    // a start bit sooner than the datasheet allows; a result cut short
    bool first_complete;    // the results before the last made it out whole
};

class Ads7843Overlap : public Ads7843Model, public testing::WithParamInterface<OverlapCase> {};

TEST_P(Ads7843Overlap, ResultKeepsShiftingWhileTheNextCommandComesIn) {
    const OverlapCase c = GetParam();
    const uint8_t cmds[] = {0x90, 0xD0, 0x90};
    const int n = 3, clocks = c.period * (n - 1) + 21;
    std::vector<bool> din(static_cast<size_t>(clocks));
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < 8; ++j) din[static_cast<size_t>(k * c.period + j)] = (cmds[k] >> (7 - j)) & 1;
    stylus.down(0, 100, 200);
    const auto reads = clock_bits(din);
    wait(250);
    set_cs(true);

    std::string texts;
    for (const auto& e : log.entries()) texts += e.text + "\n";
    EXPECT_EQ(log.count(vb::LogKind::GuestError), c.guest_errors) << texts;
    EXPECT_EQ(log.count(vb::LogKind::Unimplemented), 0u);
    ASSERT_EQ(chip.frames().size(), 3u);
    const uint16_t x = code_at(100, 200, vb::Panel::kChannelX), y = code_at(100, 200, vb::Panel::kChannelY);
    const uint16_t want[] = {x, y, x};
    for (int k = 0; k < n; ++k) {
        const vb::TouchFrame& f = chip.frames()[k];
        EXPECT_EQ(f.command, cmds[k]) << "frame " << k;
        EXPECT_EQ(f.result, want[k]) << "frame " << k;
        const bool whole = k == n - 1 || c.first_complete;
        EXPECT_EQ(f.complete, whole) << "frame " << k;
        // Each result on the 9th to 20th falling edges after its own start bit.
        if (whole) {
            EXPECT_EQ(bits(reads, static_cast<size_t>(k * c.period + 8), 12), want[k]) << "frame " << k;
        }
    }
    // A frame ends at the next start bit, or at its last bit when the next one has begun,
    // or where the next sample cut it short.
    const int edges = !c.first_complete ? c.period + 8 : c.period < 20 ? 20 : c.period;
    EXPECT_EQ(chip.frames()[0].rising_edges, edges);
}

INSTANTIATE_TEST_SUITE_P(Periods, Ads7843Overlap,
                         testing::Values(OverlapCase{"Clocks24", 24, 0, true}, OverlapCase{"Clocks16", 16, 0, true},
                                         OverlapCase{"Clocks15", 15, 0, true}, OverlapCase{"Clocks13", 13, 1, true},
                                         OverlapCase{"Clocks12", 12, 2, false}, OverlapCase{"Clocks9", 9, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
