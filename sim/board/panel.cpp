/*
 * Produces the codes a conversion returns: a contact check with bounce, then the transformed
 * stylus position plus noise or a pen-up code, then clamping to the converter's range. Contact
 * answers depend only on the seed, the config and the stylus timeline, so repeated queries agree.
 * Noise draws advance one shared generator, so the order of convert() calls affects the codes.
 */
#include "board/panel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vb {
namespace {

// A well-mixed 64-bit hash (splitmix64's finaliser): bounce patterns are a
// pure function of the seed and the time, so touched() stays const.
uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, so the result lies in [0, 1).
double unit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

}  // namespace

Panel::Panel(const Stylus& stylus, PanelConfig config, uint64_t seed)
    : stylus_(stylus), config_(config), seed_(seed), rng_(seed) {}

void Panel::reseed(uint64_t seed) {
    seed_ = seed;
    rng_.seed(seed);
}

bool Panel::bounce_contact(const StylusContact& change, uint64_t ps) const {
    // A slot length of 0 is raised to 1 to keep the divisions defined.
    const uint64_t slot_ps = std::max<uint64_t>(config_.bounce_slot_ps, 1);
    const uint64_t slots = (config_.bounce_ps + slot_ps - 1) / slot_ps;
    const uint64_t slot = (ps - change.ps) / slot_ps;
    // Taken at the slot's midpoint: with the default 30 slots, slot 0 is closed with a chance of
    // 0.5/30, about 0.017, on a touch and 0.983 on a lift.
    const double progress = (static_cast<double>(slot) + 0.5) / static_cast<double>(slots);
    const double closed = change.down ? progress : 1.0 - progress;
    return unit(mix(seed_ ^ mix(change.ps ^ mix(slot)))) < closed;
}

bool Panel::touched(uint64_t ps) const {
    const auto change = stylus_.last_contact_change(ps);
    if (!change) return false;
    // The change is at or before ps, so the unsigned difference cannot wrap.
    if (ps - change->ps < config_.bounce_ps) return bounce_contact(*change, ps);
    return change->down;
}

std::optional<uint64_t> Panel::next_contact_change(uint64_t ps) const {
    std::optional<uint64_t> next;
    if (const auto c = stylus_.next_contact_change(ps)) next = c->ps;
    if (const auto change = stylus_.last_contact_change(ps); change && ps - change->ps < config_.bounce_ps) {
        const uint64_t slot_ps = std::max<uint64_t>(config_.bounce_slot_ps, 1);
        // For example, 250 us after a change with 100 us slots, the slot ends at 300 us; the end
        // of the bounce window caps it.
        const uint64_t slot_end = change->ps + ((ps - change->ps) / slot_ps + 1) * slot_ps;
        const uint64_t boundary = std::min(slot_end, change->ps + config_.bounce_ps);
        next = next ? std::min(*next, boundary) : boundary;
    }
    return next;
}

std::pair<double, double> Panel::ideal_raw(double x, double y) const {
    const double a = config_.rotation_deg * std::numbers::pi / 180.0;
    const double dx = x - config_.centre_x, dy = y - config_.centre_y;
    const double xr = std::cos(a) * dx - std::sin(a) * dy;
    const double yr = std::sin(a) * dx + std::cos(a) * dy;
    return {config_.x_centre + config_.x_gain * yr + config_.x_cross * xr,
            config_.y_centre + config_.y_gain * xr + config_.y_cross * yr};
}

uint16_t Panel::convert(int channel, bool twelve_bit, uint64_t ps) {
    double code = config_.aux_code;
    if (channel == kChannelX || channel == kChannelY) {
        const bool x = channel == kChannelX;
        if (touched(ps)) {
            const StylusState s = stylus_.at(ps);
            const auto [rx, ry] = ideal_raw(s.x, s.y);
            code = x ? rx : ry;
            if (config_.noise_sigma > 0) code += std::normal_distribution<double>(0, config_.noise_sigma)(rng_);
            if (config_.spike_probability > 0 &&
                std::uniform_real_distribution<double>(0, 1)(rng_) < config_.spike_probability) {
                const double size = config_.spike_amplitude * std::uniform_real_distribution<double>(0.5, 1)(rng_);
                code += (rng_() & 1) ? size : -size;
            }
        } else if (config_.pen_up_random) {
            code = static_cast<double>(std::uniform_int_distribution<int>(0, 4095)(rng_));
        } else {
            code = x ? config_.pen_up_x : config_.pen_up_y;
        }
    }
    // Clamping comes before rounding, so noise and spikes cannot push the code outside 0 to 4095.
    // The 8-bit result drops the low four bits: 4095 becomes 255.
    const auto c12 = static_cast<uint16_t>(std::lround(std::clamp(code, 0.0, 4095.0)));
    return twelve_bit ? c12 : static_cast<uint16_t>(c12 >> 4);
}

}  // namespace vb
