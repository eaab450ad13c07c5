// The five LEDs on PF6..PF10, lit while their pin is driven low.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vb {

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
    // Bounded history of changes, oldest first.
    const std::vector<Change>& history() const { return history_; }
    void reset();

private:
    std::array<bool, kCount> lit_{};
    std::array<uint64_t, kCount> toggles_{};
    std::array<uint64_t, kCount> lit_ps_{}, lit_since_{};
    std::vector<Change> history_;
};

}  // namespace vb
