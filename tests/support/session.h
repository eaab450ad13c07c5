// Whole sessions on the virtual board, for the fault and soak tests: what a run
// must not have done, the texts it showed, and a user who taps where told.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"

namespace testing_session {

// A2 .. F2 as built in, in force until the first usable calibration.
using Coefficients = std::array<int32_t, 6>;
inline constexpr Coefficients kBuiltInCoefficients{188201, -2204, -34825583, 5820, 137276, -22079019};
Coefficients coefficients(vb::Board& b);

// Stack the firmware must leave untouched: more than one exception frame.
inline constexpr uint32_t kStackHeadroom = 256;

// A panel whose raw x is 10 per pixel of LCD y plus 200 and raw y 10 per pixel
// of LCD x plus 300, without noise, spikes or bounce.
void exact_panel(vb::Board& b);
// Its raw pair at an LCD position.
std::pair<uint32_t, uint32_t> exact_raw(int x, int y);

// "bus error: read of 0x60000000 at LCD_Clear+0x1C (0x080001F4), CFSR 0x00008200,
// HFSR 0x40000000, BFAR 0x60000000", or "no fault".
std::string describe_fault(const vb::Board& b);

// Passes when the run so far made no fault, exactly `guest_errors` guest errors,
// no store to RAM outside the firmware's own sections and stack (with
// BoardConfig::check_ram_writes) and left `headroom` bytes of the stack unused.
::testing::AssertionResult healthy(vb::Board& b, size_t guest_errors = 0, uint32_t headroom = kStackHeadroom);

// The strings the firmware hands to LCD_DisplayStringLine, in order.
class ScreenTexts {
public:
    explicit ScreenTexts(vb::Board& b);
    ScreenTexts(const ScreenTexts&) = delete;
    ScreenTexts& operator=(const ScreenTexts&) = delete;

    const std::vector<std::string>& all() const { return texts_; }
    size_t count(const std::string& text) const;

private:
    std::vector<std::string> texts_;
};

// Where a user puts the pen for the target centred at (x, y).
using Aim = std::function<std::pair<double, double>(double x, double y)>;
inline std::pair<double, double> on_target(double x, double y) { return {x, y}; }

// Waits up to timeout_s for a calibration target, touches where `aim` says
// reaction_s after it appeared, holds until its mark shows and lifts release_s
// later. Returns the target's centre, or nothing when no target or mark came.
std::optional<std::pair<double, double>> tap_target(vb::Board& b, const Aim& aim, double timeout_s,
                                                    double reaction_s = 0.02, double release_s = 0.02);

// The largest distance, over a grid every `step_px` across the panel and its
// far edges, between a point and where the firmware's mapping puts the panel's
// noise-free raw pair for it. Calls firmware functions, which clobbers the
// registers of whatever it was doing: only at the end of a run.
double fit_error_px(vb::Board& b, int step_px = 20);

// Runs until the firmware hands `text` to LCD_DisplayStringLine for the
// `nth` time (counting from 1), at most timeout_s.
bool run_until_text(vb::Board& b, const ScreenTexts& texts, const std::string& text, size_t nth, double timeout_s);

}  // namespace testing_session
