// Stylus scripts: the pen's moves as a text file, put on the stylus timeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/stylus.h"

namespace vb {

// Appends the events of a script, its clock starting at start_ps. On an
// error throws vb::Error "filename:line: message" and appends nothing.
//
// One command per line; '#' starts a comment; blank lines are ignored.
// Positions are LCD pixels (x 0..239, y 0..319), times seconds (>= 0);
// numbers are decimal, fractions and exponents allowed.
//   wait <s>            let <s> pass
//   down <x> <y>        put the pen down at (x, y)
//   move <x> <y> <s>    slide the pen, which must be down, to (x, y) in <s>
//   up                  lift the pen
//   tap <x> <y> <s>     down at (x, y), hold for <s>, up
//   at <s>              the script's clock to <s> from its start (not back), exact
//                       to the picosecond: digits and at most 12 decimals
//   set seed <n>        the session's panel: noise seed, noise (codes), spike
//   set noise <sigma>   probability, contact bounce (seconds), as a recording
//   set spikes <p>      made them (each at most once)
//   set bounce <s>
//   reset               the board powers on again here (a recording's R): the
//                       pen must be up; the script's clock starts again at 0
//                       with the board's (file only)
//   uart<n> "<text>"    bytes for USART n's RX line (1..5) at this instant:
//                       C escapes \n \r \t \\ \" and \xHH; '#' inside the quotes is
//                       text (file only; not after a reset)
//   adc <pin> <volts>   an ADC input's voltage from here on (0 to 3.3; a pin
//                       nothing sets reads 1.65)
//   end                 the run ends here (a recording's last line), unless
//                       the command line says how long to run
void parse_stylus_script(Stylus& stylus, const std::string& text, const std::string& filename,
                         uint64_t start_ps = 0);

// The settings a script (a recording) may carry.
struct ScriptSettings {
    std::optional<uint64_t> seed;
    std::optional<double> noise_sigma, spike_probability;
    std::optional<uint64_t> bounce_ps;
    std::optional<uint64_t> end_ps;
    // Each reset: the script's clock when it comes, and the index of the first
    // event after it (whose times count from the reset).
    std::vector<std::pair<uint64_t, size_t>> resets;
    std::vector<UartInput> uart;  // the uart<n> lines
};

// The same script as events, checked on its own, for Board::add_stylus_events:
// put on the pen as the board's clock reaches them, between the virtual user's.
// `settings` receives the set lines (none allowed without it).
std::vector<StylusEvent> parse_stylus_events(const std::string& text, const std::string& filename,
                                             uint64_t start_ps = 0, ScriptSettings* settings = nullptr);

}  // namespace vb
