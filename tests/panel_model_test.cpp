// The resistive panel model: transform, noise, spikes, bounce, pen-up readings.
#include "board/panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/touch_model.h"

namespace {

constexpr uint64_t kMs = 1'000'000'000;

// The firmware's built-in calibration as documented: six coefficients scaled
// by 1e6, display X = LCD y and display Y = LCD x, quotients truncated toward
// zero and negative ones shown as 0.
struct LcdPoint {
    int x, y;
};
LcdPoint builtin_calibration(int rx, int ry) {
    auto axis = [](int64_t sum) { return static_cast<int>(std::max<int64_t>(sum / 1'000'000, 0)); };
    return {axis(5820LL * rx + 137276LL * ry - 22079019), axis(188201LL * rx - 2204LL * ry - 34825583)};
}

class PanelModel : public testing::Test {
protected:
    vb::Stylus stylus;
    vb::Panel panel{stylus, testing_touch::quiet_panel(), 42};

    void touch_at(double x, double y) {
        stylus.clear();
        stylus.down(0, x, y);
    }
    uint16_t x_code(uint64_t ps = kMs) { return panel.convert(vb::Panel::kChannelX, true, ps); }
    uint16_t y_code(uint64_t ps = kMs) { return panel.convert(vb::Panel::kChannelY, true, ps); }
};

TEST_F(PanelModel, DefaultTransformMapsBackThroughTheBuiltInCalibration) {
    // The codes of a touch, read through the built-in calibration, land within
    // two pixels on each axis: at the five targets and all over the panel.
    const LcdPoint targets[] = {{120, 160}, {48, 64}, {48, 256}, {192, 256}, {192, 64}};
    for (const LcdPoint& t : targets) {
        touch_at(t.x, t.y);
        const LcdPoint p = builtin_calibration(x_code(), y_code());
        EXPECT_NEAR(p.x, t.x, 2) << "target " << t.x << "," << t.y;
        EXPECT_NEAR(p.y, t.y, 2) << "target " << t.x << "," << t.y;
    }
    int worst = 0;
    for (int x = 0; x < 240; x += 7)
        for (int y = 0; y < 320; y += 7) {
            touch_at(x, y);
            const LcdPoint p = builtin_calibration(x_code(), y_code());
            worst = std::max({worst, std::abs(p.x - x), std::abs(p.y - y)});
        }
    EXPECT_LE(worst, 2);
    // The panel is not simply the calibration's inverse: the overlay is turned.
    EXPECT_NE(panel.config().rotation_deg, 0);
}

TEST_F(PanelModel, CodesAreClampedAndEightBitIsTheTopOfTwelve) {
    // Conversions stay in 0..4095 whatever the transform gives; 8-bit mode keeps the top 8 bits.
    touch_at(100, 200);
    const uint16_t x12 = x_code();
    EXPECT_EQ(panel.convert(vb::Panel::kChannelX, false, kMs), x12 >> 4);
    panel.config().x_centre = 9000;
    panel.config().y_centre = -9000;
    EXPECT_EQ(x_code(), 4095);
    EXPECT_EQ(y_code(), 0);
    EXPECT_EQ(panel.convert(vb::Panel::kChannelX, false, kMs), 255);
}

TEST_F(PanelModel, NoiseIsGaussianAndRepeatsWithTheSeed) {
    // Mean and spread match the configured sigma; the same seed gives the same codes.
    panel.config().noise_sigma = 3.0;
    touch_at(100, 200);
    const double ideal = panel.ideal_raw(100, 200).first;
    constexpr int kN = 20000;
    double sum = 0, sum2 = 0;
    std::vector<uint16_t> first;
    for (int i = 0; i < kN; ++i) {
        const double c = x_code();
        if (i < 50) first.push_back(static_cast<uint16_t>(c));
        sum += c;
        sum2 += (c - ideal) * (c - ideal);
    }
    EXPECT_NEAR(sum / kN, ideal, 0.1);
    EXPECT_NEAR(std::sqrt(sum2 / kN), 3.0, 0.15);

    panel.reseed(42);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(x_code(), first[i]) << "draw " << i;
    panel.reseed(43);
    int same = 0;
    for (int i = 0; i < 50; ++i) same += x_code() == first[i];
    EXPECT_LT(same, 25);
}

TEST_F(PanelModel, SpikesAreRareOutliersOfTheConfiguredSize) {
    // About spike_probability of the conversions are displaced by half to all of the amplitude, both ways.
    panel.config().spike_probability = 0.02;
    panel.config().spike_amplitude = 400;
    touch_at(120, 160);
    const long ideal = std::lround(panel.ideal_raw(120, 160).first);
    int spikes = 0, up = 0;
    for (int i = 0; i < 20000; ++i) {
        const long d = x_code() - ideal;
        if (d == 0) continue;
        ++spikes;
        up += d > 0;
        EXPECT_GE(std::abs(d), 199);
        EXPECT_LE(std::abs(d), 401);
    }
    EXPECT_NEAR(spikes, 400, 80);
    EXPECT_NEAR(up, spikes / 2.0, spikes / 4.0);
}

TEST_F(PanelModel, ContactBouncesOnTouchAndLiftThenSettles) {
    // Within bounce_ps of a touch or lift the contact makes and breaks, mostly
    // open early in a touch and closed early in a lift; outside it is clean.
    panel.config().bounce_ps = 3 * kMs;
    panel.config().bounce_slot_ps = kMs / 10;
    constexpr int kTaps = 40;
    constexpr uint64_t kPeriod = 100 * kMs, kHold = 50 * kMs;
    for (int i = 0; i < kTaps; ++i) {
        stylus.down(i * kPeriod + 10 * kMs, 100, 100);
        stylus.up(i * kPeriod + 10 * kMs + kHold);
    }
    int touch_early = 0, touch_late = 0, lift_early = 0, lift_late = 0;
    for (int i = 0; i < kTaps; ++i) {
        const uint64_t down = i * kPeriod + 10 * kMs, up = down + kHold;
        EXPECT_FALSE(panel.touched(down - 1));
        EXPECT_TRUE(panel.touched(down + 3 * kMs));
        EXPECT_TRUE(panel.touched(up - 1));
        EXPECT_FALSE(panel.touched(up + 3 * kMs));
        for (uint64_t t = 0; t < kMs; t += kMs / 10) {
            touch_early += panel.touched(down + t);
            touch_late += panel.touched(down + 2 * kMs + t);
            lift_early += panel.touched(up + t);
            lift_late += panel.touched(up + 2 * kMs + t);
        }
    }
    EXPECT_LT(touch_early, touch_late);
    EXPECT_GT(lift_early, lift_late);
    EXPECT_GT(touch_early + lift_late, 0);  // it does bounce
    EXPECT_LT(touch_late + lift_early, 2 * kTaps * 10);

    // The contact can only change at slot boundaries, which next_contact_change names.
    const uint64_t down = 10 * kMs;
    EXPECT_EQ(panel.next_contact_change(down + kMs / 20), down + kMs / 10);
    EXPECT_EQ(panel.next_contact_change(down + 3 * kMs), down + kHold);
    EXPECT_EQ(panel.touched(down + kMs / 10), panel.touched(down + 2 * kMs / 10 - 1));
}

TEST_F(PanelModel, PenUpReadsTheFloatingPlate) {
    // With no contact, X and Y read the configured codes, or anything when random; aux channels a constant.
    EXPECT_EQ(x_code(), 0);
    EXPECT_EQ(y_code(), 4095);
    panel.config().pen_up_x = 4095;
    panel.config().pen_up_y = 17;
    EXPECT_EQ(x_code(), 4095);
    EXPECT_EQ(y_code(), 17);
    panel.config().pen_up_random = true;
    double sum = 0;
    uint16_t lo = 4095, hi = 0;
    for (int i = 0; i < 4000; ++i) {
        const uint16_t c = y_code();
        sum += c;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    EXPECT_NEAR(sum / 4000, 2047.5, 60);
    EXPECT_LT(lo, 100);
    EXPECT_GT(hi, 3995);
    touch_at(100, 100);
    EXPECT_EQ(panel.convert(2, true, kMs), panel.config().aux_code);
}

}  // namespace
