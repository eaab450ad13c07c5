// Stylus scripts: the pen's moves as a text file, put on the stylus timeline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
void parse_stylus_script(Stylus& stylus, const std::string& text, const std::string& filename,
                         uint64_t start_ps = 0);

// The same script as events, checked on its own, for Board::add_stylus_events:
// put on the pen as the board's clock reaches them, between the virtual user's.
std::vector<StylusEvent> parse_stylus_events(const std::string& text, const std::string& filename,
                                             uint64_t start_ps = 0);

}  // namespace vb
