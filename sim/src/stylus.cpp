/*
 * Keeps a timeline of pen events in picoseconds and answers where the pen is at a given time.
 * down(), move() and up() add keys in time order, and at() finds the state between them by binary
 * search. Pen-down and pen-up changes are also kept in a second list, which the contact queries
 * search. parse_script() turns a text script into the same calls, working on a copy so that a bad
 * script changes nothing.
 */
#include "vboard/stylus.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "vboard/board.h"

namespace vb {
namespace {

constexpr double kPsPerSecond = 1e12;
// Longest single wait, move or hold a script may ask for: keeps every
// conversion to picoseconds exact enough and far from overflow.
constexpr double kMaxScriptSeconds = 1e6;

std::string seconds(uint64_t ps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g s", static_cast<double>(ps) / kPsPerSecond);
    return buf;
}

void check_position(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) throw Error("stylus position is not a finite number");
}

}  // namespace

// Keeps keys_ sorted by time, which the binary search in at() relies on. Equal times are accepted,
// and the key added last then wins.
void Stylus::append(Key k) {
    if (k.ps < last_event_ps())
        throw Error("stylus event at " + seconds(k.ps) + " is before the last one at " + seconds(last_event_ps()));
    keys_.push_back(k);
}

void Stylus::down(uint64_t ps, double x, double y) {
    check_position(x, y);
    if (!keys_.empty() && keys_.back().down) throw Error("the pen is already down");
    append({ps, true, x, y, false});
    // Comes after append(), which may throw, so a rejected event leaves no contact behind.
    contacts_.push_back({ps, true});
}

void Stylus::move(uint64_t ps_from, uint64_t ps_to, double x, double y) {
    check_position(x, y);
    if (ps_to < ps_from) throw Error("a move cannot end before it starts");
    if (keys_.empty() || !keys_.back().down) throw Error("the pen is up: it cannot move");
    // A copy, not a reference, because append() may reallocate keys_.
    const Key from = keys_.back();
    // This key holds the pen at its old place until ps_from; without it the slide would start at
    // the previous key. With the pen down at (10, 20) from 0 s and a move to (50, 20) from 1 s to
    // 3 s, at() gives x = 10 at 0.5 s and x = 30 at 2 s.
    append({ps_from, true, from.x, from.y, false});
    keys_.push_back({ps_to, true, x, y, true});
}

void Stylus::up(uint64_t ps) {
    if (keys_.empty() || !keys_.back().down) throw Error("the pen is already up");
    const Key last = keys_.back();
    // The pen-up key keeps the last position, so at() still reports it after the pen is lifted.
    append({ps, false, last.x, last.y, false});
    contacts_.push_back({ps, false});
}

// Before the first key the result is a default StylusState; after the last key, that key's state
// holds on.
StylusState Stylus::at(uint64_t ps) const {
    auto next = std::upper_bound(keys_.begin(), keys_.end(), ps, [](uint64_t t, const Key& k) { return t < k.ps; });
    if (next == keys_.begin()) return {};
    const Key& k = *(next - 1);
    if (next != keys_.end() && next->slide) {
        // The divisor cannot be zero: upper_bound makes next->ps greater than ps, and k.ps is at
        // most ps. A move of zero length is never interpolated, and the pen simply jumps.
        const double f = static_cast<double>(ps - k.ps) / static_cast<double>(next->ps - k.ps);
        return {true, k.x + (next->x - k.x) * f, k.y + (next->y - k.y) * f};
    }
    return {k.down, k.x, k.y};
}

void Stylus::clear() {
    keys_.clear();
    contacts_.clear();
}

// Includes a change at exactly ps, while next_contact_change() looks strictly after it, so a
// change is never reported by both for the same time.
std::optional<StylusContact> Stylus::last_contact_change(uint64_t ps) const {
    auto next = std::upper_bound(contacts_.begin(), contacts_.end(), ps,
                                 [](uint64_t t, const StylusContact& c) { return t < c.ps; });
    if (next == contacts_.begin()) return std::nullopt;
    return *(next - 1);
}

std::optional<StylusContact> Stylus::next_contact_change(uint64_t ps) const {
    auto next = std::upper_bound(contacts_.begin(), contacts_.end(), ps,
                                 [](uint64_t t, const StylusContact& c) { return t < c.ps; });
    if (next == contacts_.end()) return std::nullopt;
    return *next;
}

namespace {

struct Command {
    const char* name;
    int args;
    const char* usage;
};

// The argument count leaves out the command word. parse_script() handles tap in its final else, so
// a new entry here also needs a branch there, or it would run as a tap.
constexpr Command kCommands[] = {
    {"wait", 1, "wait <seconds>"},
    {"down", 2, "down <x> <y>"},
    {"move", 3, "move <x> <y> <seconds>"},
    {"up", 0, "up"},
    {"tap", 3, "tap <x> <y> <hold seconds>"},
};

// A word of the script as it may appear in a message: control bytes escaped,
// long words cut, so that a binary file cannot garble the terminal.
std::string shown(const std::string& word) {
    std::string out;
    // unsigned char keeps bytes from 0x80 up positive, so each escape is two hex digits and fits
    // in esc. The limit of 40 counts input bytes, not escaped characters.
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

double number(const std::string& token) {
    double v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // The whole token must be used, so "12px" fails. from_chars accepts "inf" and "nan", hence the
    // finite check.
    if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(v))
        throw Error("bad number '" + shown(token) + "'");
    return v;
}

// Both ends are allowed, so x may be exactly 239. The message can use the token unescaped, as
// number() has already accepted it.
double coordinate(const std::string& token, const char* axis, double max) {
    const double v = number(token);
    if (v < 0 || v > max) {
        std::ostringstream msg;
        msg << axis << " " << token << " is off the panel (0.." << max << ")";
        throw Error(msg.str());
    }
    return v;
}

uint64_t duration(const std::string& token) {
    const double s = number(token);
    if (s < 0) throw Error("negative time " + token);
    if (s > kMaxScriptSeconds) throw Error("time " + token + " is too long");
    // "0.0015" becomes 1500000000 ps. The longest time gives 1e18, which fits the signed 64-bit
    // result of llround.
    return static_cast<uint64_t>(std::llround(s * kPsPerSecond));
}

}  // namespace

void Stylus::parse_script(Stylus& stylus, const std::string& text, const std::string& filename, uint64_t start_ps) {
    Stylus work = stylus;
    uint64_t now = start_ps;
    auto later = [&now](uint64_t d) {
        // Compares with the room left, since now + d itself could wrap around.
        if (d > std::numeric_limits<uint64_t>::max() - now) throw Error("the script runs past the end of virtual time");
        return now + d;
    };

    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the number in a message matches the file.
    for (int lineno = 1; std::getline(in, line); ++lineno) {
        try {
            // Without a '#', find() returns npos and min() keeps the whole line.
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
            // The first word too many is named: for "up 5" that is w[1].
            if (given > cmd->args) throw Error("trailing junk '" + shown(w[cmd->args + 1]) + "'");

            const std::string name = w[0];
            if (name == "wait") {
                now = later(duration(w[1]));
            } else if (name == "down") {
                work.down(now, coordinate(w[1], "x", 239), coordinate(w[2], "y", 319));
            } else if (name == "move") {
                const double x = coordinate(w[1], "x", 239), y = coordinate(w[2], "y", 319);
                const uint64_t end = later(duration(w[3]));
                // Looks at the pen at the script's own time, which also covers events the stylus
                // had before the script. Time moves on to end only once the move is accepted.
                if (!work.at(now).down) throw Error("move while the pen is up");
                work.move(now, end, x, y);
                now = end;
            } else if (name == "up") {
                if (!work.at(now).down) throw Error("up while the pen is up");
                work.up(now);
            } else {  // tap
                const double x = coordinate(w[1], "x", 239), y = coordinate(w[2], "y", 319);
                const uint64_t end = later(duration(w[3]));
                work.down(now, x, y);
                work.up(end);
                now = end;
            }
        } catch (const Error& e) {
            throw Error(filename + ":" + std::to_string(lineno) + ": " + e.what());
        }
    }
    // Reached only if every line succeeded; until then the caller's stylus is untouched.
    stylus = std::move(work);
}

}  // namespace vb
