// Scenarios: a firmware, the board it runs on and the steps of a test, read from
// YAML. The model and its checks live here; vboard test runs them (app/).
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cpu/arch/engine.h"

namespace vb::scenario {

enum class Kind {
    Wait, At, Timeout,                  // the scenario's clock
    Tap, Down, Move, Up,                // the stylus
    Pin, ExpectPin, ExpectLed,          // pins and LEDs
    Adc,                                // an ADC input's voltage
    WaitSerial, ExpectSerial, FailSerial, SendSerial,
    WaitPixel, ExpectScreen, Screenshot,
    Gdb,
};
const char* kind_name(Kind k);

struct Colour {
    uint8_t r = 0, g = 0, b = 0;
    std::string text;  // as written
};

// An inclusive-exclusive rectangle of LCD pixels: x along the 240-pixel axis, y the 320.
struct Region {
    int x = 0, y = 0, w = 240, h = 320;
};

struct Bounds {
    std::optional<double> min, max;
    bool holds(double v) const { return (!min || v >= *min) && (!max || v <= *max); }
    std::string text() const;  // "at least 2", "0.4 to 0.6"
};

struct Step {
    Kind kind = Kind::Wait;
    int line = 0;
    uint64_t ps = 0;         // wait, timeout, tap (hold), move (duration): a length; at: an instant
    double x = 0, y = 0;     // tap, down, move, wait-pixel
    char port = 'A';         // pin, expect-pin
    int pin = 0;
    int level = 0;           // pin: 0, 1 or -1 (released); expect-pin: 0 or 1
    double volts = 0;        // adc
    bool has_level = false;  // expect-pin/-led: a level (lit) is asked for
    int led = 0;             // expect-led: 1..5, level 1 = lit
    std::optional<Bounds> toggles, duty;
    uint64_t within_ps = 0;  // how long a wait or a level may take, from the step
    std::optional<uint64_t> by_ps;  // ... or up to this instant from power-on
    uint64_t during_ps = 0;  // toggles and duty: measured over this long
    int usart = 1;
    std::string pattern;     // serial: a regular expression (ECMAScript), searched
    std::regex re;
    std::string text;        // send-serial
    Colour colour;           // wait-pixel
    double distance = 0;     // wait-pixel, expect-screen: colour distance allowed (RGB, 0..442)
    uint64_t pixels = 0;     // expect-screen: pixels allowed to differ by more
    Region region;
    std::string file;        // expect-screen: the PNG (resolved); screenshot: the output
    std::string file_as_written;
    int scale = 2;           // screenshot
    std::vector<std::string> commands, expect;  // gdb
    bool has_within = false;
};

struct Board {
    uint64_t seed = 1;
    double noise = 1.5, spikes = 0.001, bounce = 0;
    bool crystal = true, strict = false;
    uint16_t lcd_code = 0x9320;
    std::optional<uint16_t> lcd_first;
    std::optional<EngineKind> engine;
    std::string flash_image;  // the flash kept in this file across runs (as --flash-image)
};

struct Scenario {
    std::string file, name, firmware;  // firmware as written (relative to the working directory)
    int firmware_line = 0;
    Board board;
    uint64_t timeout_ps = 600'000'000'000'000;  // 600 virtual seconds
    std::vector<Step> steps;
};

struct ParseOptions {
    bool check_files = true;  // firmware and PNGs must exist (off for the fuzzer)
    std::string firmware;     // replaces the file's firmware when set
};

// Reads a scenario. Every problem found goes into `problems` as
// "file:line: reason", all of them, not just the first; the scenario is usable
// only when none was found. Files (firmware, PNGs) are named relative to the
// working directory, the project's root in CI.
Scenario parse(const std::string& text, const std::string& file, std::vector<std::string>& problems,
               const ParseOptions& opt = {});

// The rules a run applies, kept here so that they are tested without a board.
double colour_distance(const Colour& a, uint8_t r, uint8_t g, uint8_t b);
// A serial step on a USART's text: whether its pattern is found.
// `complete`: the text is a whole line; a line still arriving gives no `$` at its
// end, so that "^ping [0-9]+$" waits for all of "ping 42" rather than taking "ping 4".
bool serial_matches(const Step& s, const std::string& text, bool complete = true);
// A regular expression (ECMAScript, checked by the parser) found in a text.
bool pattern_found(const std::string& pattern, const std::string& text);
// The text shown in a report: control bytes escaped, at most `max` characters from the end.
std::string shown_text(const std::string& text, size_t max = 400);
std::string seconds_text(uint64_t ps);  // "1.25 s"

}  // namespace vb::scenario
