/*
 * Turns pin changes into lit time, toggle counts and a ring of recent switch-ons per LED.
 * pin_changed feeds them all; pwm_hz, dimmed and duty work from the ring, brightness from the
 * running totals. Times passed in are expected to move forward.
 */
#include "board/leds.h"

namespace vb {

void Leds::pin_changed(uint64_t ps, int pin, bool level, bool output) {
    int led = pin - kFirstPin + 1;
    if (led < 1 || led > kCount) return;
    bool lit = output && !level;
    if (lit == lit_[led - 1]) return;
    lit_[led - 1] = lit;
    ++toggles_[led - 1];
    if (lit) {
        lit_since_[led - 1] = ps;
        const int i = led - 1;
        // Stores the lit time before this switch-on, so subtracting two entries gives the lit time
        // of the whole periods between them.
        ons_[i][on_count_[i]++ % kOns] = {ps, lit_ps_[i]};
    }
    else if (ps > lit_since_[led - 1])
        lit_ps_[led - 1] += ps - lit_since_[led - 1];
    if (history_.size() < 100000) history_.push_back({ps, led, lit});
}

void Leds::reset() {
    lit_.fill(false);
    toggles_.fill(0);
    lit_ps_.fill(0);
    lit_since_.fill(0);
    history_.clear();
    // Zero counts hide the old ring entries, so ons_ needs no clearing.
    on_count_.fill(0);
}

double Leds::pwm_hz(int led) const {
    const int i = led - 1;
    const uint64_t n = ons_kept(i);
    if (n < 3 || on(i, 0).ps == on(i, n - 1).ps) return 0;
    // n switch-ons span n - 1 periods: 64 of them 1 ms apart give 63 / 0.063 s = 1000 Hz.
    return static_cast<double>(n - 1) * 1e12 / static_cast<double>(on(i, 0).ps - on(i, n - 1).ps);
}

bool Leds::dimmed(int led, uint64_t now_ps) const {
    const uint64_t n = ons_kept(led - 1);
    // Needs a full ring and a switch-on within the last 20 ms.
    return pwm_hz(led) >= 50 && now_ps - on(led - 1, 0).ps <= 20'000'000'000ull && n == kOns;
}

double Leds::duty(int led) const {
    const int i = led - 1;
    const uint64_t n = ons_kept(i);
    if (n < 2 || on(i, 0).ps == on(i, n - 1).ps) return lit_[i] ? 1 : 0;
    return static_cast<double>(on(i, 0).lit_ps - on(i, n - 1).lit_ps) / static_cast<double>(on(i, 0).ps - on(i, n - 1).ps);
}

double Leds::brightness(int led, uint64_t now_ps, Sample& since) const {
    const uint64_t lit = lit_ps(led, now_ps), n = toggles(led);
    double b = lit_[led - 1] ? 1 : 0;
    if (n != since.toggles && now_ps > since.ps)
        b = static_cast<double>(lit - since.lit_ps) / static_cast<double>(now_ps - since.ps);
    since = {now_ps, lit, n};
    return b;
}

}  // namespace vb
