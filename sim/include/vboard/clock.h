// Virtual time of the board: processor cycles, and picoseconds across clock changes.
#pragma once

#include <cstdint>

namespace vb {

class Clock {
public:
    uint64_t cycles() const { return cycles_; }
    uint32_t hz() const { return hz_; }

    // Virtual picoseconds since power-on; exact across changes of SYSCLK.
    uint64_t ps() const {
        return base_ps_ + static_cast<uint64_t>(static_cast<unsigned __int128>(cycles_ - base_cycles_) *
                                                1000000000000ull / hz_);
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
        hz_ = hz;
    }

    void reset(uint32_t hz = 8000000) {
        cycles_ = base_cycles_ = base_ps_ = 0;
        hz_ = hz;
    }

private:
    uint64_t cycles_ = 0;
    uint64_t base_cycles_ = 0;
    uint64_t base_ps_ = 0;
    uint32_t hz_ = 8000000;
};

}  // namespace vb
