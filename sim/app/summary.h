// The summary of a run: as text for a person, and the same fields as JSON
// (--json FILE), each with its unit, for CI and scripts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "probe/tracking.h"

namespace vbapp {

// What the run did, beyond what the board itself holds.
struct RunFacts {
    std::string firmware;
    double wall_s = 0;
    std::string ended;  // how the run ended early ("killed from the debugger at ..."), if it did
    std::string run_kind;  // "killed", "interrupted", "extended" or "" (ran its course)
    bool text_hook = false;  // the firmware draws texts with LCD_DisplayStringLine
    std::vector<std::pair<std::string, size_t>> texts;
    std::string last_text;
    bool drew_text = false;
    std::optional<bool> calibrated;  // the firmware's calibration: asked for, or seen done
    std::optional<size_t> taps;      // the virtual user's taps, when it tapped
    const vb::TrackingProbe* tracking = nullptr;
    size_t calibration_points = 0;
    std::vector<std::string> written;
    std::vector<uint64_t> resets_ps;  // power-on again during the run (the window's R)
    bool strict_stop = false;         // --strict: an unmodelled access ended the run
    std::optional<int> exit_status;   // semihosting
    uint16_t lcd_code = 0x9320;
    bool strict = false;
    // The serial ports and SPI buses that did something: name, what.
    std::vector<std::pair<std::string, std::string>> serial;
    bool stop_on_reset = false;  // --on-reset stop
};

// The text summary to `out`; with `json_path` the JSON too (throws vb::Error
// when that file cannot be written).
void write_summary(FILE* out, vb::Board& board, const RunFacts& f, const std::string& json_path);

}  // namespace vbapp
