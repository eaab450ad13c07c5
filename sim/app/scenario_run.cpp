/*
 * Loads a firmware image on a simulated board, carries out a scenario's steps in order and reports
 * how it ended. run_scenario sets up the board and refuses a pin step that clashes with its wiring
 * before Run starts. Waits and pen steps only move Run's cursor, the scenario's clock; steps that
 * look at or drive the board first run it up to there. Run's failures go through fail(), which
 * fills the shared ScenarioResult. Armed fail-serial patterns are checked after each step that
 * succeeds and once more at the end.
 */
#include "app/scenario_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "board/board.h"
#include "board/flash_image.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "board/panel.h"
#include "board/screen.h"
#include "board/stylus.h"
#include "io/png.h"
#include "mcu/gpio.h"

namespace vbapp {

namespace sc = vb::scenario;

namespace {

using sc::Kind;
using sc::Step;

// The board's USARTs, where this build's board has them: the steps that need
// them fail, saying so, on a board without.
template <class B>
std::optional<std::string> uart_text(const B& b, int n) {
    // The requires test asks whether B has the member at all. It must sit in a template: with a
    // type that isn't a parameter, a missing member would be a compile error instead of a false.
    if constexpr (requires { b.uart_text(n); })
        return b.uart_text(n);
    else
        return std::nullopt;
}
template <class B>
bool uart_input(B& b, int n, const std::string& text) {
    if constexpr (requires { b.uart_input(n, text); }) {
        b.uart_input(n, text);
        return true;
    } else {
        return false;
    }
}

// A serial pattern matches inside one line: lines, and so the regular
// expression's work, stay short however much a firmware prints.
bool matches_by_line(const Step& s, const std::string& text, size_t from, std::string* seen = nullptr) {
    // Longer lines are matched in pieces of this length: 5000 characters without a newline give
    // one piece of 4096, passed as complete because more follows, and one of 904, passed as
    // incomplete. A match that would span two pieces isn't found.
    constexpr size_t kLongest = 4096;
    if (from > 0 && from >= text.size()) return false;  // nothing new since
    size_t start = std::min(from, text.size());
    while (start < text.size() || start == from) {
        size_t end = text.find('\n', start);
        const bool complete = end != std::string::npos;
        if (!complete) end = text.size();
        for (size_t a = start; a < end || a == start; a += kLongest) {
            const std::string line = text.substr(a, std::min(end - a, kLongest));
            if (sc::serial_matches(s, line, complete || a + kLongest < end)) {
                if (seen) *seen = line;
                return true;
            }
            if (a + kLongest >= end) break;
        }
        if (end >= text.size()) break;
        start = end + 1;
    }
    return false;
}

// Spreads 5, 6 and 5 bits over 0 to 255 by repeating each channel's top bits in the low ones, so
// that full scale gives 255 and not 248. 0x8410 has r 16, g 32, b 16 and becomes 132, 130, 132.
std::array<uint8_t, 3> widen(uint16_t c) {
    const unsigned r = c >> 11, g = (c >> 5) & 0x3F, b = c & 0x1F;
    return {static_cast<uint8_t>(r << 3 | r >> 2), static_cast<uint8_t>(g << 2 | g >> 4), static_cast<uint8_t>(b << 3 | b >> 2)};
}

std::string hex_colour(const uint8_t* p) {
    char b[8];
    std::snprintf(b, sizeof b, "#%02x%02x%02x", p[0], p[1], p[2]);
    return b;
}

// Level changes of a port's outputs, counted per pin from when a step asks.
std::string pin_name(const Step& s) { return std::string("P") + s.port + std::to_string(s.pin); }

// A pin or adc step naming a pin a chip on the board drives: its line and why, before anything runs.
std::optional<std::pair<int, std::string>> wired_pin(const vb::Board& b, const sc::Scenario& s) {
    for (const Step& step : s.steps)
        if (step.kind == Kind::Pin || step.kind == Kind::Adc) try {
                if (step.kind == Kind::Pin) b.free_pin(pin_name(step));
                else b.analog_pin(pin_name(step), step.volts);
            } catch (const vb::Error& e) {
                return std::make_pair(step.line, std::string(e.what()));
            }
    return std::nullopt;
}

// high_ps holds the high spans already ended and since the instant of the pin's last change, so
// the high time up to now is high_ps plus, while level is true, now - since.
struct PortWatch {
    std::array<uint64_t, 16> toggles{}, high_ps{}, since{};
    std::array<bool, 16> level{};
};

// One pass over one scenario. It keeps references to the board, the scenario, the settings and the
// result, and armed_ and now_step_ point into the scenario's steps, so all of them must outlive it
// and the steps must not be moved.
class Run {
public:
    Run(vb::Board& board, const sc::Scenario& s, const RunSettings& rs, ScenarioResult& res)
        : b_(board), sc_(s), rs_(rs), res_(res), deadline_(s.timeout_ps) {}

    // Runs every step; the result says how it ended.
    void all() {
        for (const Step& s : sc_.steps) {
            now_step_ = &s;
            // logical_ keeps where the scenario's own steps had got to, before cursor_ is pulled
            // up to a board that ran past it; the at step needs both. The pull also keeps pen
            // events from being queued in the board's past.
            logical_ = cursor_;
            cursor_ = std::max(cursor_, b_.clock().ps());
            bool ok = false;
            try {
                ok = one(s);
            } catch (const vb::Error& e) {
                ok = fail(kTestFailed, "the step to run", e.what());
            }
            if (!ok || !serial_clean()) return;
            ++res_.steps_done;
        }
        // Trailing waits and pen steps have only moved cursor_; this runs the board through that
        // time, where a fault or an armed pattern can still fail the scenario.
        if (!reach(cursor_) || !serial_clean()) return;
        now_step_ = nullptr;
        note(sc_.file + ": passed at " + vb::scenario::seconds_text(b_.clock().ps()));
    }

private:
    std::string where(const Step& s) const { return sc_.file + ":" + std::to_string(s.line); }
    void note(const std::string& line) {
        const std::string text = now_step_ ? where(*now_step_) + ": " + sc::kind_name(now_step_->kind) + ": " + line : line;
        res_.log += text + "\n";
        if (!rs_.quiet) std::printf("%s\n", text.c_str()), std::fflush(stdout);
    }
    // Always returns false, so that a step can report and leave in one return. The result takes
    // its line from now_step_, which is why serial_clean() changes that first.
    bool fail(int status, const std::string& expected, const std::string& seen) {
        res_.status = status;
        if (now_step_) res_.line = now_step_->line, res_.step = sc::kind_name(now_step_->kind);
        res_.expected = expected;
        res_.seen = seen;
        note("FAILED: expected " + expected + "; seen " + seen);
        return false;
    }
    // True when the board has stopped on a fault, by then written to the result: fail() returns
    // false and the ! turns it round.
    bool faulted() {
        if (!b_.faulted()) return false;
        const auto& f = *b_.fault();
        char t[200];
        std::snprintf(t, sizeof t, "%s at %s (CFSR 0x%08X, HFSR 0x%08X)", f.kind.c_str(), b_.describe_pc(f.pc).c_str(),
                      f.cfsr, f.hfsr);
        return !fail(kTestFault, "no fault", std::string("the firmware faulted: ") + t);
    }
    bool timed_out() {
        return !fail(kTestTimeout, "the scenario to end within its timeout (" + sc::seconds_text(deadline_) + ")",
                     "the timeout passed at " + sc::seconds_text(b_.clock().ps()));
    }

    // Runs the board to `ps` (no further than the deadline).
    bool reach(uint64_t ps) {
        const uint64_t to = std::min(ps, deadline_);
        // The time still to go passes through a double of seconds, so one run may stop short of
        // the target; the loop asks again for the remainder and gives up when the clock no longer
        // moves.
        while (b_.clock().ps() < to && !b_.faulted()) {
            const uint64_t before = b_.clock().ps();
            b_.run_for_seconds(static_cast<double>(to - before) * 1e-12);
            if (b_.clock().ps() == before) break;
        }
        if (faulted()) return false;
        return ps <= deadline_ || timed_out();
    }
    // Runs until `cond` holds or `limit` passes (then false). Past the deadline: a timeout.
    std::optional<bool> until(const std::function<bool()>& cond, uint64_t limit) {
        // A condition may only look when something changed: its first yes is kept.
        bool met = cond();
        // The condition was tried once before this, so a limit of now is a single look without
        // running the board. Expectations with no by or within rely on that.
        const uint64_t to = std::min(limit, deadline_);
        while (!met && b_.clock().ps() < to && !b_.faulted()) {
            const uint64_t before = b_.clock().ps();
            b_.run_until([&] { return met = met || cond(); }, static_cast<double>(to - before) * 1e-12, 0.001);
            if (b_.clock().ps() == before) break;
        }
        // The order decides what is reported: a condition that was met counts even if the board
        // has faulted too, which the next reach() then reports; a fault comes before a timeout; a
        // plain false means that the step's own limit ran out. nullopt tells the caller that the
        // failure is already in the result.
        if (met) return true;
        if (faulted()) return std::nullopt;
        if (limit > deadline_) return timed_out(), std::nullopt;
        return false;
    }
    // The instant a wait may last to: its within or by, else the scenario's deadline.
    uint64_t limit_of(const Step& s) const {
        // A by that has already passed becomes now, so the condition still gets one look. Without
        // by or within the limit is beyond any deadline, and until() then ends as a timeout.
        if (s.by_ps) return std::max(*s.by_ps, b_.clock().ps());
        if (s.has_within) return b_.clock().ps() + s.within_ps;
        return UINT64_MAX;
    }

    bool one(const Step& s);
    bool pen(const Step& s);
    bool expect_level(const Step& s);
    bool expect_counted(const Step& s);
    bool serial(const Step& s);
    bool pixel(const Step& s);
    bool screen(const Step& s);
    bool gdb(const Step& s);

    // fail-serial patterns armed, each with the text's length when it was.
    bool serial_clean() {
        // The whole text since arming is searched each time, not just what came since the last
        // check, so a line that was half printed then is seen once complete.
        for (const auto& [s, from] : armed_) {
            const auto text = uart_text(b_, s->usart);
            std::string seen;
            if (text && matches_by_line(*s, *text, from, &seen)) {
                now_step_ = s;
                return fail(kTestFailed, "no USART" + std::to_string(s->usart) + " line matching /" + s->pattern + "/",
                            "\"" + sc::shown_text(seen) + "\" by " + sc::seconds_text(b_.clock().ps()));
            }
        }
        return true;
    }

    vb::Board& b_;
    const sc::Scenario& sc_;
    const RunSettings& rs_;
    ScenarioResult& res_;
    uint64_t cursor_ = 0, logical_ = 0, deadline_;
    const Step* now_step_ = nullptr;
    std::vector<std::pair<const Step*, size_t>> armed_;
    // A map, because listeners keep references to its entries, which stay valid as other ports are
    // added.
    std::map<char, PortWatch> watches_;
};

bool Run::one(const Step& s) {
    switch (s.kind) {
    case Kind::Wait: cursor_ += s.ps; return true;
    case Kind::At:
        // Back from the scenario's own clock is a mistake; from the board's, which a
        // look may leave an instruction past the instant asked, it is not.
        if (s.ps < logical_)
            return fail(kTestFailed, "at " + sc::seconds_text(s.ps), "the scenario already at " + sc::seconds_text(logical_));
        cursor_ = std::max(s.ps, cursor_);
        return true;
    case Kind::Timeout:
        // Counted from the timeout step, not from the scenario's start: a timeout of 5 s reached
        // at 2 s ends at 7 s.
        deadline_ = cursor_ + s.ps;
        return true;
    case Kind::Tap:
    case Kind::Down:
    case Kind::Move:
    case Kind::Up: return pen(s);
    default: break;
    }
    // Everything else looks at (or drives) the board as it is at the scenario's clock.
    if (!reach(cursor_)) return false;
    switch (s.kind) {
    case Kind::Pin:
        // As the board's other users drive a pin: EXTI sees the edge, the VCD records it.
        b_.drive_pin(pin_name(s), s.level);
        note(pin_name(s) + (s.level < 0 ? " released" : " driven " + std::to_string(s.level)));
        return true;
    case Kind::Adc: {
        b_.set_analog(pin_name(s), s.volts);
        char v[32];
        std::snprintf(v, sizeof v, "%g", s.volts);
        note(pin_name(s) + " at " + v + " V");
        return true;
    }
    case Kind::ExpectPin:
    case Kind::ExpectLed: return s.has_level ? expect_level(s) : expect_counted(s);
    case Kind::WaitSerial:
    case Kind::ExpectSerial:
    case Kind::FailSerial:
    case Kind::SendSerial: return serial(s);
    case Kind::WaitPixel: return pixel(s);
    case Kind::ExpectScreen: return screen(s);
    case Kind::Screenshot: {
        // With ec a directory that can't be made throws nothing here: a filesystem_error would get
        // past both the catch below and run_scenario's, which take vb::Error.
        std::error_code ec;
        const auto parent = std::filesystem::path(s.file).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        try {
            vb::write_screen_png(b_.lcd(), s.file, s.scale);
        } catch (const vb::Error& e) {
            return fail(kTestFailed, "a screenshot in " + s.file, e.what());
        }
        note("wrote " + s.file);
        return true;
    }
    case Kind::Gdb: return gdb(s);
    default: return true;
    }
}

bool Run::pen(const Step& s) {
    using E = vb::StylusEvent;
    const std::string at = where(s);
    std::vector<E> ev;
    switch (s.kind) {
    case Kind::Tap:
        ev = {{E::Down, cursor_, 0, s.x, s.y, at}, {E::Up, cursor_ + s.ps, 0, 0, 0, at}};
        break;
    case Kind::Down: ev = {{E::Down, cursor_, 0, s.x, s.y, at}}; break;
    case Kind::Move: ev = {{E::Move, cursor_, cursor_ + s.ps, s.x, s.y, at}}; break;
    default: ev = {{E::Up, cursor_, 0, 0, 0, at}}; break;
    }
    try {
        b_.add_stylus_events(ev);
    } catch (const vb::Error& e) {
        return fail(kTestFailed, "the pen free for this step", e.what());
    }
    // Tap and move take up scenario time, so the next step starts where they end; down and up take
    // none, so a move can follow a down at the same instant.
    if (s.kind == Kind::Tap || s.kind == Kind::Move) cursor_ += s.ps;
    return true;
}

bool Run::expect_level(const Step& s) {
    const bool led = s.kind == Kind::ExpectLed;
    // wire() can be negative for a pin that nothing drives, which equals neither 0 nor 1, so a
    // floating pin fails both expectations.
    auto level = [&] { return led ? static_cast<int>(b_.leds().lit(s.led)) : b_.gpio(s.port).wire(s.pin); };
    const std::string what = led ? "LED " + std::to_string(s.led) + (s.level ? " lit" : " dark")
                                 : std::string("P") + s.port + std::to_string(s.pin) + " at " + std::to_string(s.level);
    const uint64_t limit = s.by_ps || s.has_within ? limit_of(s) : b_.clock().ps();
    const auto ok = until([&] { return level() == s.level; }, limit);
    if (!ok) return false;
    if (!*ok) {
        const int l = level();
        const std::string seen = led ? (l ? "lit" : "dark") : l < 0 ? "not driven" : "level " + std::to_string(l);
        return fail(kTestFailed, what + " by " + sc::seconds_text(limit), seen + " at " + sc::seconds_text(b_.clock().ps()));
    }
    note(what + " at " + sc::seconds_text(b_.clock().ps()));
    return true;
}

// Takes counters at t0, runs the board for during_ps and judges the differences, so activity
// before the step doesn't count. Duty is high time over elapsed time: 250 ms high in 1 s is 0.25.
// One of s.toggles and s.duty must be set.
bool Run::expect_counted(const Step& s) {
    const bool led = s.kind == Kind::ExpectLed;
    const uint64_t t0 = b_.clock().ps();
    uint64_t toggles0 = 0, high0 = 0;
    PortWatch* w = nullptr;
    auto high_now = [&](uint64_t now) {
        return w->high_ps[s.pin] + (w->level[s.pin] ? now - w->since[s.pin] : 0);
    };
    if (led) {
        toggles0 = b_.leds().toggles(s.led);
        high0 = b_.leds().lit_ps(s.led, t0);
    } else {
        // The first count on a port installs its one listener, and later steps reuse it; a second
        // would count each edge twice. Starting levels are read from the wires because the
        // listener hears only changes.
        if (!watches_.count(s.port)) {
            PortWatch& nw = watches_[s.port];
            for (int p = 0; p < 16; ++p) nw.level[p] = b_.gpio(s.port).wire(p) == 1, nw.since[p] = t0;
            // The listener holds this Run and the entry, so the board must not run on after the
            // Run is gone.
            b_.gpio(s.port).add_output_listener([this, &nw](int pin, bool level) {
                const uint64_t now = b_.clock().ps();
                // A span is added before level and since change: rising at 1 s and falling at 3 s
                // adds 2 s on the fall and nothing on the rise.
                if (nw.level[pin]) nw.high_ps[pin] += now - nw.since[pin];
                nw.level[pin] = level, nw.since[pin] = now;
                ++nw.toggles[pin];
            });
        }
        w = &watches_[s.port];
        toggles0 = w->toggles[s.pin];
        high0 = high_now(t0);
    }
    if (!reach(t0 + s.during_ps)) return false;
    const uint64_t t1 = b_.clock().ps();
    const double toggles = static_cast<double>((led ? b_.leds().toggles(s.led) : w->toggles[s.pin]) - toggles0);
    const double high = static_cast<double>((led ? b_.leds().lit_ps(s.led, t1) : high_now(t1)) - high0);
    const double duty = t1 > t0 ? high / static_cast<double>(t1 - t0) : 0;
    const std::string who = led ? "LED " + std::to_string(s.led) : std::string("P") + s.port + std::to_string(s.pin);
    char seen[120];
    std::snprintf(seen, sizeof seen, "%s %g over %s from %s", s.toggles ? "toggles" : led ? "lit" : "high",
                  s.toggles ? toggles : duty, sc::seconds_text(t1 - t0).c_str(), sc::seconds_text(t0).c_str());
    const bool ok = s.toggles ? s.toggles->holds(toggles) : s.duty->holds(duty);
    if (!ok)
        return fail(kTestFailed, who + (s.toggles ? " toggles " + s.toggles->text() : " duty " + s.duty->text()),
                    who + " " + seen);
    note(who + " " + seen);
    return true;
}

bool Run::serial(const Step& s) {
    const std::string usart = "USART" + std::to_string(s.usart);
    if (!uart_text(b_, s.usart))
        return fail(kTestFailed, usart + " text", "this build's board has no USART model: serial steps cannot run");
    if (s.kind == Kind::SendSerial) {
        uart_input(b_, s.usart, s.text);
        note("sent \"" + sc::shown_text(s.text) + "\" to " + usart);
        return true;
    }
    if (s.kind == Kind::FailSerial) {
        // The length now is where the search starts, so earlier lines can't fail the scenario; the
        // rest of a line half printed at this moment still can.
        armed_.push_back({&s, uart_text(b_, s.usart)->size()});
        note("from " + sc::seconds_text(b_.clock().ps()) + " no line of " + usart + " may match /" + s.pattern + "/");
        return true;
    }
    // An expect without a bound looks just at what has been printed so far; a wait without one
    // lasts until the deadline.
    const uint64_t limit = s.kind == Kind::ExpectSerial && !s.by_ps && !s.has_within ? b_.clock().ps() : limit_of(s);
    std::string seen;
    // The text is searched again only when it grew.
    size_t searched = SIZE_MAX;
    const auto ok = until(
        [&] {
            const std::string text = uart_text(b_, s.usart).value_or("");
            if (text.size() == searched) return false;
            searched = text.size();
            // The search begins at 0, so a line printed before this step started satisfies it too.
            return matches_by_line(s, text, 0, &seen);
        },
        limit);
    if (!ok) return false;
    if (!*ok)
        return fail(kTestFailed, "a line of " + usart + " matching /" + s.pattern + "/ by " + sc::seconds_text(limit),
                    "\"" + sc::shown_text(uart_text(b_, s.usart).value_or("")) + "\"");
    note("\"" + sc::shown_text(seen) + "\" at " + sc::seconds_text(b_.clock().ps()));
    return true;
}

bool Run::pixel(const Step& s) {
    const int x = static_cast<int>(std::lround(s.x)), y = static_cast<int>(std::lround(s.y));
    auto at = [&] { return widen(b_.lcd().pixel(x, y)); };
    const uint64_t limit = limit_of(s);
    // Looked at only when the firmware wrote to the screen.
    uint64_t seen_writes = UINT64_MAX;
    const auto ok = until(
        [&] {
            if (b_.lcd().gram_writes() == seen_writes) return false;
            seen_writes = b_.lcd().gram_writes();
            const auto c = at();
            return sc::colour_distance(s.colour, c[0], c[1], c[2]) <= s.distance;
        },
        limit);
    const std::string what = s.colour.text + " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    if (!ok) return false;
    const auto c = at();
    if (!*ok)
        return fail(kTestFailed, what + " by " + sc::seconds_text(limit),
                    hex_colour(c.data()) + " at " + sc::seconds_text(b_.clock().ps()));
    note(what + " at " + sc::seconds_text(b_.clock().ps()));
    return true;
}

bool Run::screen(const Step& s) {
    int w = 0, h = 0;
    std::vector<uint8_t> want;
    try {
        want = vb::read_png(s.file, w, h);
    } catch (const vb::Error& e) {
        return fail(kTestRefused, "a screenshot " + s.file, e.what());
    }
    // The picture lies on its side: its width runs along kHeight and its height along kWidth. A
    // 640 x 480 file gives scale 2; the test below catches widths that aren't a whole multiple.
    const int scale = w / vb::Ili9320::kHeight;
    if (scale < 1 || w != vb::Ili9320::kHeight * scale || h != vb::Ili9320::kWidth * scale)
        return fail(kTestRefused, "a 320 x 240 screenshot (or a multiple) in " + s.file,
                    std::to_string(w) + " x " + std::to_string(h));
    const std::vector<uint8_t> got = vb::screen_rgb(b_.lcd(), scale);
    std::vector<uint8_t> diff(got.size());
    uint64_t bad = 0;
    std::string first;
    // One LCD pixel is a scale-by-scale block: compared at its top left.
    for (int lx = 0; lx < vb::Ili9320::kWidth; ++lx)
        for (int ly = 0; ly < vb::Ili9320::kHeight; ++ly) {
            // lx picks the row and ly the column, three bytes a pixel: at scale 2 and w 640, lx 1
            // and ly 3 give (2 * 640 + 6) * 3 = 3858.
            const size_t i = (static_cast<size_t>(lx * scale) * w + static_cast<size_t>(ly * scale)) * 3;
            const bool inside = lx >= s.region.x && lx < s.region.x + s.region.w && ly >= s.region.y &&
                                ly < s.region.y + s.region.h;
            const sc::Colour c{want[i], want[i + 1], want[i + 2], ""};
            const bool differs = inside && sc::colour_distance(c, got[i], got[i + 1], got[i + 2]) > s.distance;
            if (differs && bad++ == 0)
                first = "first at (" + std::to_string(lx) + ", " + std::to_string(ly) + "): " + hex_colour(&got[i]) +
                        " for " + hex_colour(&want[i]);
            // The diff picture is a dimmed grey copy so that red stands out: a third of the
            // brightness inside the region and a sixth outside. White gives 765 / 9 = 85 and 765 /
            // 18 = 42.
            const uint8_t grey = static_cast<uint8_t>((got[i] + got[i + 1] + got[i + 2]) / (inside ? 9 : 18));
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx) {
                    uint8_t* p = &diff[(static_cast<size_t>(lx * scale + dy) * w + static_cast<size_t>(ly * scale + dx)) * 3];
                    p[0] = differs ? 255 : grey, p[1] = differs ? 0 : grey, p[2] = differs ? 0 : grey;
                }
        }
    char seen[160];
    std::snprintf(seen, sizeof seen, "%llu pixels differ by more than %g", static_cast<unsigned long long>(bad), s.distance);
    if (bad <= s.pixels) {
        note(std::string(seen) + " from " + s.file_as_written + " at " + sc::seconds_text(b_.clock().ps()));
        return true;
    }
    const std::string stem = (std::filesystem::path(rs_.artefacts) /
                              (std::filesystem::path(sc_.file).stem().string() + "-line" + std::to_string(s.line)))
                                 .string();
    try {
        std::error_code ec;
        std::filesystem::create_directories(rs_.artefacts, ec);
        vb::write_png(stem + "-actual.png", w, h, got);
        vb::write_png(stem + "-diff.png", w, h, diff);
        // Set after both writes, so files holds two names or none, as the indexing below needs. A
        // failed write is only noted, and the comparison still reports its own failure.
        res_.files = {stem + "-actual.png", stem + "-diff.png"};
    } catch (const vb::Error& e) {
        note(std::string("cannot write the frames: ") + e.what());
    }
    return fail(kTestFailed, "the screen as " + s.file_as_written + ", at most " + std::to_string(s.pixels) + " pixels off",
                std::string(seen) + " (" + first + ") at " + sc::seconds_text(b_.clock().ps()) +
                    (res_.files.empty() ? "" : "; frames in " + res_.files[0] + " and " + res_.files[1]));
}

bool Run::gdb(const Step& s) {
    std::string out;
    const std::string why = run_gdb_commands(b_, sc_.firmware, s.commands, out);
    if (!why.empty()) return fail(kTestFailed, "gdb-multiarch to run the commands", why);
    for (const std::string& e : s.expect)
        if (!sc::pattern_found(e, out))
            return fail(kTestFailed, "gdb output matching /" + e + "/", "\"" + sc::shown_text(out, 600) + "\"");
    note("gdb: " + std::to_string(s.commands.size()) + " commands, " + std::to_string(s.expect.size()) + " expectations met");
    return true;
}

}  // namespace

// Refusals and step failures both come back in the result; a vb::Error thrown while setting up is
// turned into a refusal on the firmware's line, and virtual_s stays 0.
ScenarioResult run_scenario(const sc::Scenario& s, const RunSettings& rs) {
    ScenarioResult res;
    res.file = s.file;
    res.name = s.name;
    const auto wall0 = std::chrono::steady_clock::now();
    try {
        vb::BoardConfig cfg;
        cfg.crystal = s.board.crystal;
        cfg.lcd_device_code = s.board.lcd_code;
        cfg.lcd_first_read = s.board.lcd_first;
        cfg.seed = s.board.seed;
        cfg.strict = s.board.strict;
        cfg.stop_on_fault = true;  // a fault fails the scenario where it happens, before its handler
        if (s.board.engine) cfg.engine = *s.board.engine;
        std::optional<vb::FlashImage> flash_image;
        if (!s.board.flash_image.empty()) flash_image.emplace(s.board.flash_image, "board flash-image");
        vb::Board board(cfg);
        board.load_elf(s.firmware);
        if (flash_image) flash_image->load(board);
        board.panel().config().noise_sigma = s.board.noise;
        board.panel().config().spike_probability = s.board.spikes;
        // Seconds to picoseconds, 0.002 to 2000000000; rounding keeps a product just under a whole
        // number from losing a picosecond.
        board.panel().config().bounce_ps = static_cast<uint64_t>(std::llround(s.board.bounce * 1e12));
        if (const auto wired = wired_pin(board, s)) {
            res.status = kTestRefused;
            res.line = wired->first;
            res.step = "pin";
            res.expected = "a pin nothing on the board drives";
            res.seen = wired->second;
            res.log += s.file + ":" + std::to_string(res.line) + ": " + res.seen + "\n";
            if (!rs.quiet) std::printf("%s:%d: %s\n", s.file.c_str(), res.line, res.seen.c_str());
        } else {
            Run run(board, s, rs, res);
            run.all();
            // Saved whether the scenario passed or failed, since all() returns in both cases; a
            // scenario refused over a pin doesn't get here.
            if (flash_image) flash_image->save(board);
            res.virtual_s = board.seconds();
        }
    } catch (const vb::Error& e) {
        res.status = kTestRefused;
        res.line = s.firmware_line;
        res.step = "firmware";
        res.expected = "a firmware image the board runs";
        res.seen = e.what();
        res.log += s.file + ":" + std::to_string(s.firmware_line) + ": " + e.what() + "\n";
        if (!rs.quiet) std::printf("%s:%d: %s\n", s.file.c_str(), s.firmware_line, e.what());
    }
    res.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return res;
}

}  // namespace vbapp
