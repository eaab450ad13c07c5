/*
 * Builds the report of a run in one pass, as text lines and as a JSON object side by side.
 * write_summary owns both and hands them to demo_lines, pwm_lines and fault_lines, the text by way
 * of a callback that appends one labelled line. The figures come from the board as it stands at
 * the call and from RunFacts, which the caller must have filled in by then. Nothing is output
 * until the text is whole, and the JSON file is written after it, if a path was given.
 */
#include "app/summary.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "app/json.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "mcu/mcu.h"
#include "mcu/tim.h"

namespace vbapp {

namespace {

// A string read from the firmware's memory, as drawn, control bytes escaped.
std::string quoted(const std::string& raw) {
    // Byte 0x0A comes out as the four characters \x0A. Quotes and backslashes are printable and
    // stay as they are, so the result is for reading and not for parsing back. The loop variable
    // must stay unsigned: std::isprint is undefined for a negative char.
    std::string text = "\"";
    for (unsigned char c : raw) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02X", c);
        text += std::isprint(c) ? std::string(1, static_cast<char>(c)) : std::string(esc);
    }
    return text += '"';
}

// Decimal units, with the switch at 10,000 of the smaller one so that small files keep their exact
// count: 9,999 gives "9999 bytes", 12,345 gives "12.3 kB" and 10,000,000 gives "10.0 MB".
std::string size_text(uintmax_t bytes) {
    char b[32];
    if (bytes >= 10'000'000)
        std::snprintf(b, sizeof b, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 10'000)
        std::snprintf(b, sizeof b, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(b, sizeof b, "%ju bytes", bytes);
    return b;
}

// printf into a std::string. The buffer holds 511 characters and the terminator, and vsnprintf
// cuts what goes beyond. The attribute makes the compiler check the arguments against the format
// string, as it does for printf.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

// Whether the image's symbol table has this name; demo_lines asks before it reads a variable by
// name.
bool has(const vb::Board& b, const char* symbol) { return b.elf().find(symbol).has_value(); }

// Picoseconds to seconds: 2,500,000,000 ps is 0.0025 s.
double seconds(uint64_t ps) { return static_cast<double>(ps) * 1e-12; }

// The first fault and the count; how the run ended if a fault ended it (a
// lock-up, --stop-on-fault); a fault handler the run ended in, never left: a
// firmware that hangs there (an endless loop, as the demo's handlers are).
template <typename Line>
void fault_lines(vb::Board& board, Line&& line, json::Object& j) {
    using namespace json;
    // The "fault" key is written in either case, null for a run without a fault, so a reader of
    // the JSON need not test whether it is there.
    if (!board.faulted()) {
        line("fault", "none");
        j.add("fault", null());
        return;
    }
    const vb::FaultInfo& f = *board.fault();
    // A lock-up enters no handler, so there is no vector to name. The same wording serves the text
    // line and the JSON field "into".
    const std::string into = f.lockup() ? std::string("the core locked up") : "into " + board.handler_name(f.vector);
    const uint64_t n = board.fault_count();
    line("FAULT", format("%s at %s: CFSR 0x%08X, HFSR 0x%08X, BFAR 0x%08X, at %.6f s, %s; %llu fault%s in all",
                         f.kind.c_str(), board.describe_pc(f.pc).c_str(), f.cfsr, f.hfsr, f.bfar, seconds(f.ps),
                         into.c_str(), static_cast<unsigned long long>(n), n == 1 ? "" : "s"));
    Object o;
    o.add("kind", str(f.kind))
        .add("pc", str(format("0x%08X", f.pc)))
        .add("at", str(board.describe_pc(f.pc)))
        .add("cfsr", str(format("0x%08X", f.cfsr)))
        .add("hfsr", str(format("0x%08X", f.hfsr)))
        .add("bfar", str(format("0x%08X", f.bfar)))
        .add("time_s", num(seconds(f.ps), 9))
        .add("into", str(into))
        .add("faults", integer(n));
    // Filled in by fault_handler_active below, and read only when that returns a handler.
    uint64_t since = 0;
    // At most one of the three endings is reported, in this order: a lock-up, a run ended at the
    // fault, a handler still active. If none holds, the firmware came back from its fault and the
    // lines above are all there is.
    if (const auto& l = board.lockup()) {
        line("lock-up", format("at %.6f s: %s at %s, which ended the run", seconds(l->ps), l->kind.c_str(),
                               board.describe_pc(l->pc).c_str()));
        o.add("lockup", Object().add("time_s", num(seconds(l->ps), 9)).add("kind", str(l->kind))
                            .add("at", str(board.describe_pc(l->pc))).text(4));
    } else if (board.run_ended()) {
        line("run", "ended at the fault, before its handler ran");
        // No handler ran in this case, although "into" above names the one the fault would have
        // entered.
        o.add("ended_the_run", boolean(true));
    } else if (const int v = board.core().fault_handler_active(&since)) {
        // The result is the active handler's vector, or 0 for none, which makes the condition
        // false.
        line("in handler", format("%s from %.6f s to the end of the run: the firmware hangs in its fault handler",
                                  board.handler_name(v).c_str(), seconds(since)));
        o.add("in_handler", Object().add("handler", str(board.handler_name(v))).add("since_s", num(seconds(since), 9))
                                .text(4));
    }
    j.add("fault", o.text(2));
}

// Each timer channel that drove its pin in PWM: the pin AFIO_MAPR puts it
// on, and its duty and frequency as measured on that pin.
template <typename Line>
void pwm_lines(vb::Board& board, Line&& line, json::Object& j) {
    std::vector<std::string> items;
    for (const char* name : {"TIM1", "TIM2", "TIM3", "TIM4", "TIM5", "TIM8"}) {
        const vb::Timer* t = board.mcu().model<vb::Timer>(name);
        // No model by that name on this MCU: the timer is passed over.
        if (!t) continue;
        for (int ch = 1; ch <= 4; ++ch) {
            const vb::Timer::Waveform& w = t->waveform(ch);
            // A channel without a periodic waveform has no duty or frequency to give, so it must
            // be skipped before the division below.
            if (!w.periodic()) continue;
            // The remap register is read now, at the end of the run, so the pin named is the one
            // the last mapping gives.
            const std::string pin = vb::timer_channel_pin(name, ch, board.mcu().afio().mapr());
            // The period is in clock cycles, so at 72,000,000 Hz a period of 72,000 cycles gives
            // 1000 Hz. The clock rate is the one in force at the time of the summary.
            const double hz = board.clock().hz() / w.period_cycles();
            line(format("%s CH%d", name, ch).c_str(),
                 format("PWM on %s: duty %.1f %% at %.0f Hz", pin.c_str(), w.duty() * 100, hz));
            items.push_back(json::Object()
                                .add("timer", json::str(name))
                                .add("channel", json::integer(static_cast<uint64_t>(ch)))
                                .add("pin", json::str(pin))
                                .add("duty_percent", json::num(w.duty() * 100, 1))
                                .add("hz", json::num(hz, 0))
                                .text(4));
        }
    }
    // Without PWM the key is left out altogether, unlike "fault", which is then null.
    if (!items.empty()) j.add("pwm", json::array(items));
}

}  // namespace

// What the touch demo drew and measured: the lines that need its symbols.
template <typename Line>
void demo_lines(vb::Board& board, const RunFacts& f, Line&& line, json::Object& j) {
    using namespace json;
    // Without the hook nothing is known about the texts, so both keys are left out. With the hook
    // but no text drawn, "last_text" is null and "texts_drawn" an empty array.
    if (f.text_hook) {
        line("last text", f.drew_text ? quoted(f.last_text) : "none drawn");
        j.add("last_text", f.drew_text ? str(f.last_text) : null());
        std::string drawn;
        std::vector<std::string> items;
        for (size_t i = 0; i < f.texts.size(); ++i) {
            const auto& [t, n] = f.texts[i];
            const bool coords = t == "X=....; Y=....";
            const std::string what = coords ? "coordinate lines" : quoted(t);
            const std::string times = n == 1 ? std::string("once") : std::to_string(n).append(" times");
            drawn.append(i ? ", " : "").append(what).append(" ").append(times);
            items.push_back(Object().add("text", coords ? null() : str(t)).add("coordinates", boolean(coords))
                                .add("times", integer(n)).text(4));
        }
        line("texts drawn", f.texts.empty() ? "none" : drawn);
        j.add("texts_drawn", array(items));
    }
    // Three states: no value leaves the section out, false reads "not finished" and true "done".
    // The tap count is optional on its own, and null in the JSON when there is none.
    if (f.calibrated) {
        line("calibration", std::string(*f.calibrated ? "done" : "not finished") +
                                (f.taps ? ", " + std::to_string(*f.taps) + " taps" : std::string()));
        Object c;
        c.add("done", boolean(*f.calibrated)).add("taps", f.taps ? integer(*f.taps) : null());
        j.add("calibration", c.text(2));
    }
    // The first and last names together decide whether the image has the set. Each is still looked
    // up before it is read, so one missing in between is passed over.
    if (has(board, "A2") && has(board, "F2")) {
        const char* names[] = {"A2", "B2", "C2", "D2", "E2", "F2"};
        std::string v;
        Object c;
        for (const char* n : names)
            if (has(board, n)) {
                // var32 gives the raw word; the cast makes it signed, so 0xFFFFFFFF shows as -1.
                // The JSON takes the same number, unquoted.
                const int32_t x = static_cast<int32_t>(board.var32(n));
                v += format("%s%s=%d", v.empty() ? "" : " ", n, x);
                c.add(n, std::to_string(x));
            }
        line("coefficients", v);
        j.add("coefficients", c.text(2));
    }
    // The pointer is null when no probe was set up, so it must be tested first.
    if (f.tracking && f.tracking->available()) {
        const auto acc = f.tracking->accuracy(f.calibration_points);
        line("points plotted", std::to_string(acc.points));
        j.add("points_plotted", integer(acc.points));
        // Readings taken across a lift are left out of the count given with the mean and the
        // maximum: 120 points with 2 across a lift report 118 readings. If all of them were across
        // a lift, no accuracy is printed. The test also keeps the unsigned subtraction from
        // yielding 0.
        if (acc.points > acc.across_lift) {
            line("touch accuracy", format("mean %.2f px, max %.2f px over %zu readings with the pen down", acc.mean_px,
                                          acc.max_px, acc.points - acc.across_lift));
            j.add("touch_accuracy", Object()
                                        .add("mean_px", num(acc.mean_px, 3))
                                        .add("max_px", num(acc.max_px, 3))
                                        .add("readings", integer(acc.points - acc.across_lift))
                                        .text(2));
        }
        if (acc.across_lift) {
            // Relies on accuracy() setting first_lifted whenever across_lift is not zero.
            const auto& p = *acc.first_lifted;
            line("across a lift",
                 format("%zu reading%s taken as the pen lifted, counted apart: first plotted at (%.0f, %.0f) at "
                        "%.3f s, the pen at (%.0f, %.0f)",
                        acc.across_lift, acc.across_lift == 1 ? "" : "s", p.x, p.y, seconds(p.plot_ps), p.pen_x,
                        p.pen_y));
            j.add("across_lift", Object()
                                     .add("readings", integer(acc.across_lift))
                                     .add("first_x_px", num(p.x, 1))
                                     .add("first_y_px", num(p.y, 1))
                                     .add("first_at_s", num(seconds(p.plot_ps), 9))
                                     .add("pen_x_px", num(p.pen_x, 1))
                                     .add("pen_y_px", num(p.pen_y, 1))
                                     .text(2));
        }
    }
}

// The order of the sections here is their order in the text. A new fact needs both a line() and a
// j.add() to show up in the two forms.
void write_summary(FILE* out, vb::Board& board, const RunFacts& f, const std::string& json_path) {
    using namespace json;
    std::string text = "vboard summary\n";
    Object j;
    // Captures the text by reference, so the helpers that get this callback append to the same
    // string. Labels are padded to 16 columns to line the values up; a longer label is not cut but
    // pushes its value to the right.
    auto line = [&](const char* label, const std::string& value) {
        text += format("  %-16s %s\n", label, value.c_str());
    };
    line("firmware", f.firmware);
    j.add("firmware", str(f.firmware));
    // Whole megahertz by integer division, so 72,000,000 shows as 72 and a fraction is dropped;
    // the JSON keeps the exact hertz.
    line("virtual time", format("%.3f s (SYSCLK %u MHz)", board.seconds(), board.clock().hz() / 1000000));
    j.add("virtual_time_s", num(board.seconds(), 9)).add("sysclk_hz", integer(board.clock().hz()));
    line("wall time", format("%.2f s", f.wall_s));
    j.add("wall_time_s", num(f.wall_s, 3));
    line("cycle model", format("%s, engine %s", vb::cycle_model_name(board.cycle_model()), board.engine_name()));
    j.add("cycle_model", str(vb::cycle_model_name(board.cycle_model()))).add("engine", str(board.engine_name()));
    if (!f.ended.empty()) line("run", f.ended);
    // The JSON has "run" in every case, with "end" standing for an empty run_kind, while the text
    // line appears only if there is something to say.
    j.add("run", Object().add("ended", str(f.run_kind.empty() ? "end" : f.run_kind)).add("text", str(f.ended)).text(2));
    if (!f.resets_ps.empty()) {
        std::string at;
        std::vector<std::string> times;
        for (uint64_t ps : f.resets_ps) {
            // Milliseconds are enough for the text; the JSON gets the same moments with nine
            // decimals.
            at += format("%s%.3f s", at.empty() ? "" : ", ", seconds(ps));
            times.push_back(num(seconds(ps), 9));
        }
        line("resets", format("%zu (power-on again after %s); the counts below start at the last", f.resets_ps.size(),
                              at.c_str()));
        j.add("resets_s", array(times));
    }
    const vb::Ili9320& lcd = board.lcd();
    line("LCD", format("device code 0x%04X, display %s, %llu pixel writes", f.lcd_code, lcd.display_on() ? "on" : "off",
                       static_cast<unsigned long long>(lcd.gram_writes())));
    j.add("lcd", Object()
                     .add("device_code", str(format("0x%04X", f.lcd_code)))
                     .add("display_on", boolean(lcd.display_on()))
                     .add("pixel_writes", integer(lcd.gram_writes()))
                     .text(2));
    // Comes before the sections on LEDs and timers, and adds nothing for firmware that has neither
    // the hook, the symbols nor the probe data it looks for.
    demo_lines(board, f, line, j);
    std::vector<std::string> leds;
    // LEDs are numbered from 1, so the last one is kCount itself.
    for (int led = 1; led <= vb::Leds::kCount; ++led) {
        const double lit = seconds(board.leds().lit_ps(led, board.clock().ps()));
        const auto toggles = static_cast<unsigned long long>(board.leds().toggles(led));
        const vb::Leds& l = board.leds();
        // Duty and frequency are given only for an LED that counts as dimmed; for the others the
        // two JSON keys are left out rather than set to 0.
        const bool dimmed = l.dimmed(led, board.clock().ps());
        line(format("LED %d", led).c_str(),
             format("%llu toggles, lit %.3f s", toggles, lit) +
                 (dimmed ? format(", dimmed: duty %.1f %% at %.0f Hz", l.duty(led) * 100, l.pwm_hz(led)) : ""));
        Object o;
        o.add("led", integer(static_cast<uint64_t>(led))).add("toggles", integer(toggles)).add("lit_s", num(lit, 9));
        if (dimmed) o.add("duty_percent", num(l.duty(led) * 100, 1)).add("pwm_hz", num(l.pwm_hz(led), 0));
        leds.push_back(o.text(4));
    }
    j.add("leds", array(leds));
    pwm_lines(board, line, j);
    // A size of 0 means that the stack could not be located. The JSON then has null, so that it is
    // not taken for a measured use of 0 bytes.
    if (board.stack_size()) {
        line("stack high-water", format("%u of %u bytes", board.stack_high_water(), board.stack_size()));
        j.add("stack", Object().add("high_water_bytes", integer(board.stack_high_water()))
                           .add("size_bytes", integer(board.stack_size())).text(2));
    } else {
        line("stack high-water", "not measured: the image names no stack (pulStack) nor the end of .bss");
        j.add("stack", null());
    }
    // Also used near the end, for the --strict line.
    const auto& unmodelled = board.mcu().unmodelled_used();
    if (!unmodelled.empty()) {
        std::string names;
        std::vector<std::string> items;
        for (const auto& u : unmodelled) {
            names += (names.empty() ? "" : ", ") + u;
            items.push_back(str(u));
        }
        // Under --strict such an access is a bus error, not a read of 0.
        line("unmodelled", names + (f.strict ? " (a bus error under --strict)" : " (read 0, writes ignored)"));
        j.add("unmodelled", array(items));
    }
    std::vector<std::string> serial;
    for (const auto& [name, what] : f.serial) {
        line(name.c_str(), what);
        serial.push_back(Object().add("port", str(name)).add("did", str(what)).text(4));
    }
    // Left out when no port or bus did anything.
    if (!serial.empty()) j.add("serial", array(serial));
    if (const uint64_t n = board.mcu().total_resets()) {
        // Indexed by the value of vb::ResetCause, so the names must keep the order of that
        // enumeration, and a new cause needs a name here and a higher bound in the loop below.
        static const char* const kCauses[] = {"pin", "power", "software", "IWDG", "WWDG"};
        std::string by;
        Object causes;
        // Causes that did not occur are passed over: two software resets and one by the IWDG read
        // "software 2, IWDG 1".
        for (int c = 0; c < 5; ++c)
            if (const uint64_t k = board.mcu().resets(static_cast<vb::ResetCause>(c))) {
                by += (by.empty() ? "" : ", ") + std::string(kCauses[c]) + " " + std::to_string(k);
                causes.add(kCauses[c], integer(k));
            }
        line("system resets", format("%llu (%s)%s", static_cast<unsigned long long>(n), by.c_str(),
                                     f.stop_on_reset ? ", the run stopped at the first" : ""));
        j.add("system_resets", causes.text(2));
    }
    const size_t errors = board.log().count(vb::LogKind::GuestError);
    line("guest errors", std::to_string(errors));
    j.add("guest_errors", integer(errors));
    // Only the first error is quoted, since the count above covers the rest. It is indented under
    // that count, without a label of its own.
    std::string first_error;
    for (const auto& e : board.log().entries())
        if (e.kind == vb::LogKind::GuestError) {
            first_error = e.text;
            text += "    first: " + e.text + "\n";
            break;
        }
    j.add("first_guest_error", first_error.empty() ? null() : str(first_error));
    std::string files;
    std::vector<std::string> items;
    for (const auto& w : f.written) {
        std::error_code ec;
        // The overload with an error code does not throw, so a file that is gone by now costs only
        // its size: "?" in the text, null in the JSON. On failure the returned size is
        // meaningless, hence the test of ec before each use.
        const auto bytes = std::filesystem::file_size(w, ec);
        files += (files.empty() ? "" : ", ") + w + " (" + (ec ? std::string("?") : size_text(bytes)) + ")";
        items.push_back(Object().add("path", str(w)).add("bytes", ec ? null() : integer(bytes)).text(4));
    }
    line("files written", files.empty() ? "none" : files);
    j.add("files_written", array(items));
    fault_lines(board, line, j);
    // back() needs a non-empty list, so strict_stop may be set only when the MCU has recorded an
    // unmodelled access.
    if (f.strict_stop) line("strict", "the first access to " + unmodelled.back() + " ended the run");
    if (f.exit_status) line("exit status", std::to_string(*f.exit_status) + " (semihosting)");
    // An exit status of 0 is a value like any other; null means that the program gave none.
    // std::to_string keeps the sign of a negative one.
    j.add("exit_status", f.exit_status ? std::to_string(*f.exit_status) : null());
    // The text goes out and is flushed before the JSON file is opened, so it is there even if that
    // file cannot be written and the function throws.
    std::fputs(text.c_str(), out);
    std::fflush(out);
    if (json_path.empty()) return;
    FILE* jf = std::fopen(json_path.c_str(), "w");
    if (!jf) throw vb::Error("--json: cannot write " + json_path + ": " + std::strerror(errno));
    const std::string doc = j.text() + "\n";
    const bool ok = std::fwrite(doc.data(), 1, doc.size(), jf) == doc.size();
    // fclose comes first in the condition so that the file is closed after a short write too. Its
    // own result counts as well: buffered data may reach the disk only here, and a full disk shows
    // up then.
    if (std::fclose(jf) != 0 || !ok) throw vb::Error("--json: cannot write " + json_path);
}

}  // namespace vbapp
