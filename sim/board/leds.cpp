/*
 * Turns port pin changes into lit state, toggle counts and lit time, all indexed by LED number
 * minus one.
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
    // Time is added only when an LED goes dark; lit_ps() adds the stretch still running.
    if (lit)
        lit_since_[led - 1] = ps;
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
}

}  // namespace vb
