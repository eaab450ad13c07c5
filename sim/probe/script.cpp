/*
 * Turns the text of a stylus script into timed events, reading it line by line against a running
 * clock in picoseconds. Small helpers check and convert each word and throw an Error without a
 * place; the line loop catches it and puts the file and line in front. Pen events are tried on a
 * private pen before they are kept, while settings, resets, the end and serial bytes go to the
 * caller's settings object. The variant that fills a pen directly runs the same parser, then
 * replays its events on a copy of that pen.
 */
#include "probe/script.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <vector>

#include "io/error.h"

namespace vb {
namespace {

constexpr double kPsPerSecond = 1e12;
// Longest single wait, move or hold a script may ask for: keeps every
// conversion to picoseconds exact enough and far from overflow.
constexpr double kMaxScriptSeconds = 1e6;

}  // namespace

namespace {

// `args` is an exact count, not a minimum; `usage` is quoted only when too few words are given.
struct Command {
    const char* name;
    int args;
    const char* usage;
};

// A name added here also needs its own branch in parse_stylus_events, because the last branch
// there takes whatever is left and treats it as a tap. The uart lines are absent because they are
// handled before the line is split into words.
constexpr Command kCommands[] = {
    {"wait", 1, "wait <seconds>"},
    {"down", 2, "down <x> <y>"},
    {"move", 3, "move <x> <y> <seconds>"},
    {"up", 0, "up"},
    {"tap", 3, "tap <x> <y> <hold seconds>"},
    {"at", 1, "at <seconds from power-on>"},
    {"set", 2, "set seed|noise|spikes|bounce <value>"},
    {"reset", 0, "reset"},
    {"end", 0, "end"},
    {"pin", 2, "pin <PA0..PG15> 0|1|z"},
    {"adc", 2, "adc <pin> <volts>"},
};

// Seconds as written, to the exact picosecond: digits, a point, at most twelve decimals.
uint64_t exact_ps(const std::string& token) {
    // Works on the digits and never on a double, so no decimal is rounded. Without a point, find
    // gives npos and substr takes the whole token.
    const auto dot = token.find('.');
    const std::string whole = token.substr(0, dot), frac = dot == std::string::npos ? "" : token.substr(dot + 1);
    auto digits = [](const std::string& d) {
        return std::all_of(d.begin(), d.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    };
    // Seven whole digits are at most 9,999,999 s, just under 1e19 ps, which still fits in 64 bits
    // (about 1.8e19) with the fraction added. "5." passes with an empty fraction; ".5", signs and
    // exponents are refused.
    if (whole.empty() || !digits(whole) || !digits(frac) || frac.size() > 12 || whole.size() > 7)
        throw Error("bad time '" + token + "' (seconds, at most 12 decimals)");
    uint64_t ps = std::stoull(whole) * 1'000'000'000'000ull;
    uint64_t f = 0;
    // Pads the fraction with zeros to twelve digits, so that it counts picoseconds: "0.25" gives
    // 250,000,000,000.
    for (size_t i = 0; i < 12; ++i) f = f * 10 + (i < frac.size() ? static_cast<uint64_t>(frac[i] - '0') : 0);
    return ps + f;
}

// A word of the script as it may appear in a message: control bytes escaped,
// long words cut, so that a binary file cannot garble the terminal.
std::string shown(const std::string& word) {
    std::string out;
    // The cut counts bytes before escaping, so 40 control bytes still come out as 160 characters.
    // The unsigned type keeps bytes from 0x80 up from being sign-extended in the hexadecimal
    // output.
    for (unsigned char c : word.substr(0, 40)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    if (word.size() > 40) out += "...";
    return out;
}

// The text of a uart<n> line: one double-quoted string with C escapes, then nothing but a comment.
std::string quoted_text(const std::string& rest) {
    size_t i = rest.find_first_not_of(" \t");
    if (i == std::string::npos || rest[i] != '"') throw Error("expected a quoted text: uart<n> \"text\"");
    std::string out;
    // Starts just after the opening quote and leaves i on the closing one, which the check for
    // trailing text relies on.
    for (++i;; ++i) {
        if (i >= rest.size()) throw Error("the text's closing quote is missing");
        const char c = rest[i];
        if (c == '"') break;
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the escaped character; a backslash that ends the line therefore counts as a
        // missing quote.
        if (++i >= rest.size()) throw Error("the text's closing quote is missing");
        switch (rest[i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'x': {
                // Takes exactly two digits: \x414 is the byte 0x41 followed by the character 4.
                // Near the end of the line substr returns fewer characters, which the size test
                // catches before they are indexed.
                const std::string hex = rest.substr(i + 1, 2);
                if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
                    !std::isxdigit(static_cast<unsigned char>(hex[1])))
                    throw Error("\\x needs two hexadecimal digits");
                out += static_cast<char>(std::stoi(hex, nullptr, 16));
                // Leaves i on the second digit; the loop's own increment moves past it.
                i += 2;
                break;
            }
            default: throw Error(std::string("unknown escape \\") + shown(std::string(1, rest[i])));
        }
    }
    const std::string after = rest.substr(i + 1);
    const size_t j = after.find_first_not_of(" \t");
    if (j != std::string::npos && after[j] != '#') throw Error("trailing junk '" + shown(after.substr(j)) + "'");
    return out;
}

// Reads the whole token or throws, so "1.5x" is refused. from_chars ignores the locale and accepts
// "inf" and "nan", hence the test for a finite value.
double number(const std::string& token) {
    double v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(v))
        throw Error("bad number '" + shown(token) + "'");
    return v;
}

// Both ends are allowed, and so are fractions: with a max of 239, 238.5 passes and 239.5 does not.
double coordinate(const std::string& token, const char* axis, double max) {
    const double v = number(token);
    if (v < 0 || v > max) {
        std::ostringstream msg;
        msg << axis << " " << token << " is off the panel (0.." << max << ")";
        throw Error(msg.str());
    }
    return v;
}

// Rounds to the nearest picosecond. The longest time allowed, 1e6 s, becomes 1e18, which fits the
// signed 64-bit result of llround.
uint64_t duration(const std::string& token) {
    const double s = number(token);
    if (s < 0) throw Error("negative time " + token);
    if (s > kMaxScriptSeconds) throw Error("time " + token + " is too long");
    return static_cast<uint64_t>(std::llround(s * kPsPerSecond));
}

}  // namespace

void parse_stylus_script(Stylus& stylus, const std::string& text, const std::string& filename, uint64_t start_ps) {
    // All events go onto a copy that replaces the caller's pen only at the end, so an exception on
    // the way leaves that pen as it was.
    Stylus work = stylus;
    ScriptSettings ignored;
    // Passing a settings object makes the parser accept set, end and uart lines; what they carry
    // is dropped here.
    const std::vector<StylusEvent> events = parse_stylus_events(text, filename, start_ps, &ignored);
    // Its times start again at the reset: one pen's timeline cannot hold them.
    if (!ignored.resets.empty()) throw Error(filename + ": a reset is replayed by vboard run only");
    for (const StylusEvent& e : events) work.apply(e);
    stylus = std::move(work);
}

// Events come back in script order. `settings` is filled while the lines are read, so after an
// exception it may hold values from the lines before the bad one.
std::vector<StylusEvent> parse_stylus_events(const std::string& text, const std::string& filename,
                                             uint64_t start_ps, ScriptSettings* settings) {
    // The script alone must make sense: checked on a pen of its own.
    Stylus work;
    std::vector<StylusEvent> events;
    // The script's clock: wait, at, move and tap carry it forward, and only a reset takes it back,
    // to 0.
    uint64_t now = start_ps;
    auto later = [&now](uint64_t d) {
        // Compares with the room left rather than with the sum, which could wrap around.
        if (d > std::numeric_limits<uint64_t>::max() - now) throw Error("the script runs past the end of virtual time");
        return now + d;
    };

    std::istringstream in(text);
    std::string line;
    for (int lineno = 1; std::getline(in, line); ++lineno) {
        try {
            const size_t first = line.find_first_not_of(" \t");
            // Must come before the comment is cut off, since a # inside the quotes is text.
            // Without a digit after it, the word falls through to the ordinary command lookup.
            if (first != std::string::npos && line.compare(first, 4, "uart") == 0 && first + 4 < line.size() &&
                std::isdigit(static_cast<unsigned char>(line[first + 4]))) {
                const char n = line[first + 4];
                // The port is one digit followed by a blank or the end of the line, so uart12 is
                // refused rather than read as port 1.
                if (n < '1' || n > '5' || (first + 5 < line.size() && line[first + 5] != ' ' && line[first + 5] != '\t'))
                    throw Error("unknown serial port '" + shown(line.substr(first, 6)) + "' (uart1 to uart5)");
                if (!settings) throw Error("uart lines are only read from a script file");
                // Their instants would count from the reset, which the board's inputs do not follow.
                if (!settings->resets.empty()) throw Error("uart lines after a reset are not replayed");
                std::string bytes = quoted_text(line.substr(first + 5));
                settings->uart.push_back({n - '0', now, std::move(bytes), filename + ":" + std::to_string(lineno)});
                continue;
            }
            // Without a # find returns npos, and the minimum keeps the whole line.
            line.resize(std::min(line.find('#'), line.size()));
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string t; words >> t;) w.push_back(t);
            if (w.empty()) continue;

            const Command* cmd = nullptr;
            for (const Command& c : kCommands)
                if (w[0] == c.name) cmd = &c;
            if (!cmd) throw Error("unknown command '" + shown(w[0]) + "'");
            const int given = static_cast<int>(w.size()) - 1;
            if (given < cmd->args) throw Error(std::string("missing argument: ") + cmd->usage);
            if (given > cmd->args) throw Error("trailing junk '" + shown(w[cmd->args + 1]) + "'");

            const std::string name = w[0];
            const std::string where = filename + ":" + std::to_string(lineno);
            // Checked on the script's own pen first; a refusal gets this line's place once, below.
            auto add = [&](StylusEvent e) {
                work.apply(e);
                e.where = where;
                events.push_back(std::move(e));
            };
            if (name == "wait") {
                now = later(duration(w[1]));
            } else if (name == "at") {
                // Read digit by digit because a double cannot hold every picosecond beyond about
                // 9007 s (2^53 ps).
                const uint64_t t = exact_ps(w[1]);
                if (t > static_cast<uint64_t>(kMaxScriptSeconds * kPsPerSecond)) throw Error("time " + w[1] + " is too long");
                if (t < now) throw Error("at " + w[1] + " goes back in time");
                now = t;
            } else if (name == "reset") {
                if (!settings) throw Error("reset is only read from a script file");
                if (settings->end_ps) throw Error("reset after end");
                if (work.at(now).down) throw Error("reset while the pen is down");
                // Stored before the clock is cleared: after four events at 3 s the entry is 3 s
                // and index 4, the first event of the new timeline.
                settings->resets.emplace_back(now, events.size());
                now = 0;
                // The checking pen starts afresh too, as the old one holds times from before the
                // clock went back to 0.
                work = Stylus();
            } else if (name == "end") {
                if (!settings) throw Error("end is only read from a script file");
                if (settings->end_ps) throw Error("end given twice");
                // Reading goes on after this line; only a reset or a second end is then refused.
                settings->end_ps = now;
            } else if (name == "set") {
                if (!settings) throw Error("settings (set) are only read from a script file");
                const std::string& what = w[1];
                const double v = number(w[2]);
                // Tests whether the optional is filled, not its value, so a setting given as 0
                // still counts as given.
                auto once = [&](const auto& field) {
                    if (field) throw Error("set " + what + " given twice");
                };
                if (what == "seed") {
                    once(settings->seed);
                    // The limit lies just under 2^53, up to which a double holds every whole
                    // number, so the seed is kept as written.
                    if (v < 0 || v != std::floor(v) || v > 9.007e15) throw Error("seed " + w[2] + ": a whole number");
                    settings->seed = static_cast<uint64_t>(v);
                } else if (what == "noise") {
                    once(settings->noise_sigma);
                    if (v < 0 || v > 1000) throw Error("noise " + w[2] + ": 0 to 1000 codes");
                    settings->noise_sigma = v;
                } else if (what == "spikes") {
                    once(settings->spike_probability);
                    if (v < 0 || v > 1) throw Error("spikes " + w[2] + ": a probability, 0 to 1");
                    settings->spike_probability = v;
                } else if (what == "bounce") {
                    once(settings->bounce_ps);
                    if (v < 0 || v > 1) throw Error("bounce " + w[2] + ": 0 to 1 s");
                    settings->bounce_ps = static_cast<uint64_t>(std::llround(v * kPsPerSecond));
                } else {
                    throw Error("unknown setting '" + shown(what) + "' (seed, noise, spikes, bounce)");
                }
            } else if (name == "pin") {
                // The board refuses the pins its chips use, when the script reaches it.
                const std::string& level = w[2];
                if (level != "0" && level != "1" && level != "z")
                    throw Error("pin level '" + shown(level) + "': 0, 1 or z (floating)");
                // Pushed directly instead of through `add`: the checking pen never sees pin and
                // adc events.
                StylusEvent e{StylusEvent::Pin, now, 0, 0, 0, where};
                e.pin = w[1];
                e.level = level == "z" ? -1 : level == "1";
                events.push_back(std::move(e));
            } else if (name == "adc") {
                // The board refuses a pin that is not a free ADC input, and voltages outside VDDA.
                StylusEvent e{StylusEvent::Analog, now, 0, 0, 0, where};
                e.pin = w[1];
                e.volts = number(w[2]);
                events.push_back(std::move(e));
            } else if (name == "down") {
                add({StylusEvent::Down, now, 0, coordinate(w[1], "x", 239), coordinate(w[2], "y", 319), {}});
            } else if (name == "move") {
                const double x = coordinate(w[1], "x", 239), y = coordinate(w[2], "y", 319);
                // The clock ends where the slide does: a move of 0.5 s begun at 1 s runs to 1.5 s,
                // and the next command starts there.
                const uint64_t end = later(duration(w[3]));
                if (!work.at(now).down) throw Error("move while the pen is up");
                add({StylusEvent::Move, now, end, x, y, {}});
                now = end;
            } else if (name == "up") {
                if (!work.at(now).down) throw Error("up while the pen is up");
                add({StylusEvent::Up, now, 0, 0, 0, {}});
            } else {  // tap
                const double x = coordinate(w[1], "x", 239), y = coordinate(w[2], "y", 319);
                const uint64_t end = later(duration(w[3]));
                // A tap becomes two events: at 2 s with a hold of 0.1 s, Down comes at 2 s and Up
                // at 2.1 s.
                add({StylusEvent::Down, now, 0, x, y, {}});
                add({StylusEvent::Up, end, 0, 0, 0, {}});
                now = end;
            }
        } catch (const Error& e) {
            // Gives every refusal its place, including those from the helpers and the checking
            // pen, as in "pen.txt:7: up while the pen is up". The events gathered so far are lost
            // with it.
            throw Error(filename + ":" + std::to_string(lineno) + ": " + e.what());
        }
    }
    return events;
}

}  // namespace vb
