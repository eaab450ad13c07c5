// Virtual time of the board: processor cycles, and picoseconds across clock changes.
#pragma once

#include <cstdint>
#include <utility>

namespace vb {

class Clock {
public:
    uint64_t cycles() const { return cycles_; }
    uint32_t hz() const { return hz_; }

    // Virtual picoseconds since power-on; exact across changes of SYSCLK. Asked
    // for at nearly every peripheral access: the ratio is kept reduced, so that
    // the product fits 64 bits for the first 10^14 cycles or so, and the last
    // answer is kept.
    uint64_t ps() const {
        if (cycles_ == cached_cycles_) return cached_ps_;
        const uint64_t d = cycles_ - base_cycles_;
        cached_cycles_ = cycles_;
        if (d <= fast_limit_) return cached_ps_ = base_ps_ + d * num_ / den_;
        return cached_ps_ = base_ps_ + static_cast<uint64_t>(static_cast<unsigned __int128>(d) * num_ / den_);
    }
    uint64_t ns() const { return ps() / 1000; }
    double seconds() const { return static_cast<double>(ps()) * 1e-12; }

    // Cycles from now until virtual time `ps` at the current frequency (0 if already past).
    uint64_t cycles_until_ps(uint64_t target_ps) const {
        uint64_t now = ps();
        if (target_ps <= now) return 0;
        unsigned __int128 d = static_cast<unsigned __int128>(target_ps - now) * hz_;
        return static_cast<uint64_t>((d + 999999999999ull) / 1000000000000ull);
    }

    // Set by the CPU glue before each peripheral access and at each slice end,
    // or by a unit test.
    void set_cycles(uint64_t c) { cycles_ = c; }
    void advance(uint64_t n) { cycles_ += n; }

    // A new SYSCLK from the current cycle on.
    void set_hz(uint32_t hz) {
        if (hz == hz_ || hz == 0) return;
        base_ps_ = ps();
        base_cycles_ = cycles_;
        set_ratio(hz);
    }

    // For a snapshot: any StateIO-like walker (io/state.h is a layer below).
    template <typename IO>
    void state(IO& io) {
        io.tag("CLOCK");
        uint32_t hz = hz_;
        io(cycles_)(base_cycles_)(base_ps_)(hz);
        if (io.loading()) set_ratio(hz ? hz : 8000000);
    }

    void reset(uint32_t hz = 8000000) {
        cycles_ = base_cycles_ = base_ps_ = 0;
        set_ratio(hz);
    }

private:
    void set_ratio(uint32_t hz) {
        hz_ = hz;
        uint64_t a = 1000000000000ull, b = hz;
        while (b) a = std::exchange(b, a % b);  // gcd
        num_ = 1000000000000ull / a;
        den_ = hz / a;
        fast_limit_ = UINT64_MAX / num_;
        cached_cycles_ = UINT64_MAX;
    }

    uint64_t cycles_ = 0;
    uint64_t num_ = 125000, den_ = 1, fast_limit_ = UINT64_MAX / 125000;
    mutable uint64_t cached_cycles_ = UINT64_MAX, cached_ps_ = 0;
    uint64_t base_cycles_ = 0;
    uint64_t base_ps_ = 0;
    uint32_t hz_ = 8000000;
};

}  // namespace vb
