// The resistive touch panel: a pure function from the stylus to the codes the
// touch controller's converter reads, plus a seeded noise source.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include "board/stylus.h"

namespace vb {

class StateIO;

struct PanelConfig {
    // Transform, affine in the LCD position. The position is first turned by
    // `rotation_deg` about the panel centre (an overlay glued on askew), then
    //   raw_x = x_centre + x_gain * y' + x_cross * x'   (channel of command 0x90)
    //   raw_y = y_centre + y_gain * x' + y_cross * y'   (channel of command 0xD0)
    // with (x', y') the turned position relative to the centre; the cross terms
    // are the plates' own coupling. The defaults sit within about a pixel and
    // a half of what the firmware's built-in calibration expects.
    double centre_x = 120, centre_y = 160;  // LCD position of the centre
    double x_centre = 1050, y_centre = 988;  // codes at the centre
    double x_gain = 5.30, y_gain = 7.30;     // codes per pixel along LCD y / LCD x
    double x_cross = 0.02, y_cross = -0.10;  // codes per pixel along the other axis
    double rotation_deg = 1.0;

    // Conversion noise: Gaussian, and now and then an outlier (a spike)
    // displaced by between half and all of spike_amplitude, either way.
    double noise_sigma = 1.5;  // codes
    double spike_probability = 0.001;
    double spike_amplitude = 400;  // codes

    // Contact bounce after each touch and lift: for bounce_ps the contact
    // makes and breaks in slots of bounce_slot_ps, closed with a chance that
    // grows across the window on a touch and shrinks on a lift.
    uint64_t bounce_ps = 3'000'000'000;       // 3 ms
    uint64_t bounce_slot_ps = 100'000'000;    // 100 us

    // With no contact the sensing plate floats: fixed codes, or anything.
    uint16_t pen_up_x = 0, pen_up_y = 4095;
    bool pen_up_random = false;

    // Inputs the board leaves unconnected (the auxiliary channels).
    uint16_t aux_code = 2048;
};

class Panel {
public:
    static constexpr int kChannelX = 1;  // A2..A0 of command 0x90
    static constexpr int kChannelY = 5;  // A2..A0 of command 0xD0

    Panel(const Stylus& stylus, PanelConfig config, uint64_t seed);

    // Whether the plates touch at ps, bounce included.
    bool touched(uint64_t ps) const;
    // The first time after ps at which touched() may change.
    std::optional<uint64_t> next_contact_change(uint64_t ps) const;

    // One conversion of channel (A2..A0) at ps, 12-bit or 8-bit; draws noise.
    uint16_t convert(int channel, bool twelve_bit, uint64_t ps);

    // Noise-free codes of the two channels at an LCD position (unclamped).
    std::pair<double, double> ideal_raw(double x, double y) const;

    PanelConfig& config() { return config_; }
    const PanelConfig& config() const { return config_; }
    void reseed(uint64_t seed);

    // Everything a later run depends on, for a board snapshot (board_state.cpp).
    void state(StateIO& io);

private:
    bool bounce_contact(const StylusContact& change, uint64_t ps) const;

    const Stylus& stylus_;
    PanelConfig config_;
    uint64_t seed_;
    std::mt19937_64 rng_;
};

}  // namespace vb
