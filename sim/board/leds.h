// The five LEDs on PF6..PF10, lit while their pin is driven low.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vb {

class StateIO;

class Leds {
public:
    static constexpr int kCount = 5;
    static constexpr int kFirstPin = 6;  // LED n on PF(5 + n)

    struct Change {
        uint64_t ps;
        int led;  // 1..5
        bool lit;
    };

    // From the port F listener: a pin's level changed while it is an output.
    void pin_changed(uint64_t ps, int pin, bool level, bool output);
    bool lit(int led) const { return lit_[led - 1]; }
    uint64_t toggles(int led) const { return toggles_[led - 1]; }
    // Virtual picoseconds the LED has been lit, up to `now_ps`.
    uint64_t lit_ps(int led, uint64_t now_ps) const {
        return lit_ps_[led - 1] + (lit_[led - 1] && now_ps > lit_since_[led - 1] ? now_ps - lit_since_[led - 1] : 0);
    }
    // An LED switched on at least 50 times a second over its last switch-ons,
    // and still switching at `now_ps`, flickers faster than an eye follows: it
    // looks dimmed. Its duty is the part of those whole periods it was lit.
    bool dimmed(int led, uint64_t now_ps) const;
    double duty(int led) const;
    double pwm_hz(int led) const;
    // How bright an LED looked since `since` (the part of the span lit, or
    // its state when it did not change); `since` moves to now. A viewer keeps
    // one per LED.
    struct Sample {
        uint64_t ps = 0, lit_ps = 0, toggles = 0;
    };
    double brightness(int led, uint64_t now_ps, Sample& since) const;
    // Bounded history of changes, oldest first.
    const std::vector<Change>& history() const { return history_; }
    void reset();

    // Everything a later run depends on, for a board snapshot (board_state.cpp).
    void state(StateIO& io);

private:
    std::array<bool, kCount> lit_{};
    std::array<uint64_t, kCount> toggles_{};
    std::array<uint64_t, kCount> lit_ps_{}, lit_since_{};
    // The last switch-ons of each LED, and its lit time at each.
    static constexpr int kOns = 64;
    struct On {
        uint64_t ps, lit_ps;
    };
    std::array<std::array<On, kOns>, kCount> ons_{};
    std::array<uint64_t, kCount> on_count_{};
    const On& on(int i, uint64_t back) const { return ons_[i][(on_count_[i] - 1 - back) % kOns]; }
    uint64_t ons_kept(int i) const { return on_count_[i] < kOns ? on_count_[i] : kOns; }
    std::vector<Change> history_;
};

}  // namespace vb
