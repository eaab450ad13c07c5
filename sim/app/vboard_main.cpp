// vboard: runs a firmware image on the virtual board from the command line.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/gdb_server.h"
#include "app/options.h"
#include "app/scenario_run.h"
#include "app/semihosting.h"
#include "app/window.h"
#include "board/board.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "board/panel.h"
#include "board/screen.h"
#include "board/stylus.h"
#include "io/png.h"
#include "mcu/mcu.h"
#include "probe/script.h"
#include "probe/tracking.h"
#include "probe/user.h"

namespace {

using vbapp::Options;

volatile std::sig_atomic_t g_signal = 0;  // the signal that asked the run to end
volatile std::sig_atomic_t g_stop = 0;    // the run is to end: a signal, a kill, the window closed

// The first SIGINT or SIGTERM ends the run at the next slice, with every output
// written; a second one ends the process at once.
extern "C" void on_signal(int sig) {
    if (g_signal) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    g_signal = sig;
    g_stop = 1;
}

// A progress line on standard error while a run takes a few seconds of wall time.
class Progress {
public:
    Progress(bool quiet, double total) : quiet_(quiet), total_(total), start_(clock::now()), last_(start_) {}
    void tick(double virtual_s, const char* phase, bool with_total = true) {
        auto now = clock::now();
        if (quiet_ || now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::milliseconds(500)) return;
        last_ = now;
        shown_ = true;
        char of[32] = "";
        if (with_total) std::snprintf(of, sizeof of, " of %.2f", total_);
        std::fprintf(stderr, "%svboard: %-12s %7.2f%s virtual s, %5.1f s wall ", isatty(2) ? "\r" : "", phase,
                     virtual_s, of, wall());
        if (!isatty(2)) std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    void done() {
        if (shown_ && isatty(2)) std::fputc('\n', stderr);
    }
    double wall() const { return std::chrono::duration<double>(clock::now() - start_).count(); }
    void set_total(double t) { total_ = t; }

private:
    using clock = std::chrono::steady_clock;
    bool quiet_;
    double total_;
    clock::time_point start_, last_;
    bool shown_ = false;
};

// Before anything reads a file whole: a directory, a device or a FIFO is refused by name.
void check_regular_file(const std::string& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        throw vb::Error(path + ": not a regular file");
}

void make_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw vb::Error("cannot create the directory " + dir.string() + ": " + ec.message());
}

// Outputs may name directories that do not exist yet.
void make_parent(const std::string& file) { make_dir(std::filesystem::path(file).parent_path()); }

std::string read_file(const std::string& path) {
    check_regular_file(path);
    std::ifstream f(path, std::ios::binary);
    if (!f) throw vb::Error(path + ": cannot open");
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A string read from the firmware's memory, control bytes escaped.
std::string printable(const std::string& raw) {
    std::string text;
    for (unsigned char c : raw) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02X", c);
        text += std::isprint(c) ? std::string(1, static_cast<char>(c)) : std::string(esc);
    }
    return text;
}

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

bool has(const vb::Board& b, const char* symbol) { return b.elf().find(symbol).has_value(); }

int run_board(const Options& o, std::unique_ptr<vbapp::GdbServer>& gdb);

// The first fault and the count; how the run ended if a fault ended it (a
// lock-up, --stop-on-fault); a fault handler the run ended in, never left: a
// firmware that hangs there (an endless loop, as the demo's handlers are).
void fault_summary(FILE* sum, vb::Board& board) {
    if (!board.faulted()) {
        std::fprintf(sum, "  fault            none\n");
        return;
    }
    const vb::FaultInfo& f = *board.fault();
    const std::string into = f.lockup() ? std::string("the core locked up") : "into " + board.handler_name(f.vector);
    const uint64_t n = board.fault_count();
    std::fprintf(sum, "  FAULT            %s at %s: CFSR 0x%08X, HFSR 0x%08X, BFAR 0x%08X, at %.6f s, %s; %llu fault%s in all\n",
                 f.kind.c_str(), board.describe_pc(f.pc).c_str(), f.cfsr, f.hfsr, f.bfar, static_cast<double>(f.ps) * 1e-12,
                 into.c_str(), static_cast<unsigned long long>(n), n == 1 ? "" : "s");
    uint64_t since = 0;
    if (const auto& l = board.lockup()) {
        std::fprintf(sum, "  lock-up          at %.6f s: %s at %s, which ended the run\n", static_cast<double>(l->ps) * 1e-12,
                     l->kind.c_str(), board.describe_pc(l->pc).c_str());
    } else if (board.run_ended()) {
        std::fprintf(sum, "  run              ended at the fault, before its handler ran\n");
    } else if (const int v = board.core().fault_handler_active(&since)) {
        std::fprintf(sum, "  in handler       %s from %.6f s to the end of the run: the firmware hangs in its fault handler\n",
                     board.handler_name(v).c_str(), static_cast<double>(since) * 1e-12);
    }
}

int run(const Options& o) {
    std::unique_ptr<vbapp::GdbServer> gdb;
    const int status = run_board(o, gdb);
    if (gdb) gdb->exited(status);
    return status;
}

int run_board(const Options& o, std::unique_ptr<vbapp::GdbServer>& gdb) {
    for (const auto& [t, file] : o.png_at) make_parent(file);
    if (!o.vcd.empty()) make_parent(o.vcd);
    if (!o.png.empty()) make_parent(o.png);
    if (o.command == "demo") make_dir(o.out);
    vb::BoardConfig cfg;
    cfg.crystal = o.crystal;
    cfg.lcd_device_code = o.lcd_code;
    cfg.lcd_first_read = o.lcd_first;
    cfg.vcd_path = o.vcd;
    cfg.vcd_from_ps = static_cast<uint64_t>(std::llround(o.vcd_from * 1e12));
    cfg.vcd_to_ps = o.vcd_to >= vbapp::kMaxSeconds ? UINT64_MAX : static_cast<uint64_t>(std::llround(o.vcd_to * 1e12));
    cfg.vcd_signals = o.vcd_signals;
    cfg.reference = o.reference;
    cfg.strict = o.strict;
    cfg.stop_on_fault = o.stop_on_fault;
    if (o.engine) cfg.engine = *o.engine;
    cfg.cycle_model = o.cycle_model;
    cfg.seed = o.seed;
    check_regular_file(o.elf);
    vb::Board board(cfg);
    board.set_interrupt(&g_stop);
    // The firmware's problems first, then the script's.
    board.load_elf(o.elf);
    // Each fault once on standard error as it happens. Under --strict the bus
    // error of a first access to an unmodelled peripheral ends the run.
    size_t unmodelled_seen = 0;
    bool strict_ended = false;
    board.on_fault([&](const vb::FaultInfo& f) {
        const std::string into = f.lockup() ? std::string("the core locked up") : "into " + board.handler_name(f.vector);
        std::fflush(stdout);
        std::fprintf(stderr, "vboard: fault at %.9f s: %s at %s, CFSR 0x%08X, HFSR 0x%08X; %s\n",
                     static_cast<double>(f.ps) * 1e-12, f.kind.c_str(), board.describe_pc(f.pc).c_str(), f.cfsr, f.hfsr,
                     into.c_str());
        const size_t n = board.mcu().unmodelled_used().size();
        const bool strict_stop = o.strict && n > unmodelled_seen;
        unmodelled_seen = n;
        strict_ended = strict_ended || strict_stop;
        return strict_stop;
    });
    // A script (a window recording) may carry the panel it was made with.
    vb::ScriptSettings settings;
    std::vector<vb::StylusEvent> script_events;
    if (!o.script.empty()) script_events = vb::parse_stylus_events(read_file(o.script), o.script, 0, &settings);
    if (settings.seed) board.panel().reseed(*settings.seed);
    board.panel().config().noise_sigma = settings.noise_sigma.value_or(o.noise);
    board.panel().config().spike_probability = settings.spike_probability.value_or(o.spikes);
    if (settings.bounce_ps) board.panel().config().bounce_ps = *settings.bounce_ps;
    if (!o.script.empty()) {
        board.add_stylus_events(script_events);
        if (static_cast<double>(board.last_stylus_event_ps()) * 1e-12 > vbapp::kMaxSeconds)
            throw vb::Error(o.script + ": runs past 1000000 virtual seconds");
    }
    if (o.gdb_port >= 0) {
        gdb = std::make_unique<vbapp::GdbServer>(board, o.gdb_host, static_cast<uint16_t>(o.gdb_port));
        gdb->set_kill_flag(&g_signal);
        gdb->set_stop_flag(&g_stop);
        gdb->wait_for_start();
    }
    std::unique_ptr<vbapp::Semihosting> semihosting;
    if (o.semihosting) {
        semihosting = std::make_unique<vbapp::Semihosting>(board, o.elf);
        board.core().set_semihosting([&](vb::SemihostingCall& c) { return semihosting->call(c); });
    }
    auto exited = [&] { return board.core().exit_status().has_value(); };
    const bool demo_symbols = has(board, "main") && has(board, "TP_GetMedianAdXY") && has(board, "LCD_SetPoint");
    if (o.calibrate && !demo_symbols)
        throw vb::Error(o.elf + ": --calibrate needs the touch demo (no main, TP_GetMedianAdXY or LCD_SetPoint)");

    vb::TrackingProbe tracking(board);
    // The texts the firmware draws, in first-seen order, with how often; the
    // coordinate read-out counted as one; and the last one drawn.
    std::vector<std::pair<std::string, size_t>> texts;
    std::string last_text;
    bool drew_text = false;
    if (has(board, "LCD_DisplayStringLine"))
        board.on_call("LCD_DisplayStringLine", [&] {
            char raw[41] = {};
            try {
                board.read_block(board.reg(vb::Reg::R1), raw, 40);
            } catch (const vb::Error&) {
                return;
            }
            last_text = raw;
            drew_text = true;
            std::string t = raw;
            if (t.rfind("X=", 0) == 0) t = "X=....; Y=....";
            for (auto& [text, n] : texts)
                if (text == t) return void(++n);
            texts.push_back({t, 1});
        });

    std::vector<std::string> written;
    auto screenshot = [&](const std::string& path) {
        vb::write_screen_png(board.lcd(), path, o.scale);
        if (std::find(written.begin(), written.end(), path) == written.end()) written.push_back(path);
    };
    Progress progress(o.quiet, o.seconds);
    size_t next_png = 0;
    auto interrupted = [&] { return g_signal != 0; };
    auto shots_until = [&](double t) {
        while (next_png < o.png_at.size() && o.png_at[next_png].first <= t && !interrupted()) {
            const double at = o.png_at[next_png].first;
            if (at > board.seconds()) board.run_for_seconds(at - board.seconds());
            if (interrupted() || board.run_ended()) return;
            screenshot(o.png_at[next_png].second);
            ++next_png;
        }
    };
    // Runs to virtual time t in steps, with the progress line and timed screenshots.
    // Counted in picoseconds: seconds() can round to just below t and never reach it.
    auto run_to = [&](double t, const char* phase) {
        const auto end_ps = static_cast<uint64_t>(std::llround(t * 1e12));
        constexpr uint64_t kStepPs = 50'000'000'000;
        while (board.clock().ps() < end_ps && !board.run_ended() && !interrupted() && !exited()) {
            const uint64_t step = std::min(end_ps, board.clock().ps() + kStepPs);
            shots_until(static_cast<double>(step) * 1e-12);
            if (board.clock().ps() < step) board.run_for_seconds(static_cast<double>(step - board.clock().ps()) * 1e-12);
            progress.tick(board.seconds(), phase);
        }
    };

    bool calibrated = false;
    vb::VirtualUser user(board, vb::UserConfig{o.aim, 0, 0, 0.25, 0.05, 0, o.seed});
    if (o.command == "demo")
        user.on_marked([&](int i) {
            if (i == 2) screenshot(o.out + "/calibration.png");
        });
    user.on_wait([&] { progress.tick(board.seconds(), "calibrating", false); });
    std::unique_ptr<vbapp::Recorder> recorder;
    if (!o.record.empty()) {
        make_parent(o.record);
        recorder = std::make_unique<vbapp::Recorder>(o.record, o, board);
    }
    if (o.command == "window") {
        const vbapp::WindowOutcome w = vbapp::run_window(board, o, user, g_stop);
        if (recorder) recorder->finish(board.clock().ps());
        calibrated = w.calibrated;
        written = w.written;
        if (!o.record.empty()) written.push_back(o.record);
    } else if (o.calibrate) {
        calibrated = user.calibrate(o.seconds_set ? o.seconds : 120);
        if (!calibrated && !board.faulted() && !interrupted())
            std::fprintf(stderr, "vboard: the calibration did not finish\n");
    }
    const size_t calibration_points = o.command == "window" ? 0 : tracking.points().size();
    if (o.command != "window" && calibrated && !o.drawing.empty() && !interrupted()) {
        const double end_s = user.schedule(o.drawing, o.speed) + 0.1;
        progress.set_total(end_s);
        run_to(o.seconds_set ? std::min(end_s, o.seconds) : end_s, "drawing");
    }
    double end = o.command == "window" ? board.seconds()
                 : o.seconds_set           ? o.seconds
                 : settings.end_ps         ? static_cast<double>(*settings.end_ps) * 1e-12
                               : std::max({board.seconds(), static_cast<double>(board.last_stylus_event_ps()) * 1e-12 + 0.1,
                                           o.calibrate ? 0.0 : o.seconds});
    double extended = 0;
    if (!o.png_at.empty() && o.png_at.back().first > end) extended = end = o.png_at.back().first;
    progress.set_total(end);
    run_to(end, "running");
    shots_until(1e18);
    progress.done();
    if (gdb && !interrupted() && !exited()) gdb->finished(board.seconds());
    if (!o.png.empty()) screenshot(o.png);
    board.close_vcd();
    if (!o.vcd.empty()) written.push_back(o.vcd);

    // Summary. With semihosting the program owns standard output.
    FILE* sum = o.semihosting ? stderr : stdout;
    std::fflush(stdout);
    std::fprintf(sum, "vboard summary\n");
    std::fprintf(sum, "  firmware         %s\n", o.elf.c_str());
    std::fprintf(sum, "  virtual time     %.3f s (SYSCLK %u MHz)\n", board.seconds(), board.clock().hz() / 1000000);
    std::fprintf(sum, "  wall time        %.2f s\n", progress.wall());
    std::fprintf(sum, "  cycle model      %s, engine %s\n", vb::cycle_model_name(board.cycle_model()),
                 board.engine_name());
    if (gdb && gdb->kill_requested())
        std::fprintf(sum, "  run              killed from the debugger at %.3f virtual s\n", board.seconds());
    else if (interrupted())
        std::fprintf(sum, "  run              interrupted by %s at %.3f virtual s\n", g_signal == SIGINT ? "SIGINT" : "SIGTERM",
                    board.seconds());
    else if (extended > 0)
        std::fprintf(sum, "  run              extended to %g s for --png-at\n", extended);
    const vb::Ili9320& lcd = board.lcd();
    std::fprintf(sum, "  LCD              device code 0x%04X, display %s, %llu pixel writes\n", o.lcd_code,
                lcd.display_on() ? "on" : "off", static_cast<unsigned long long>(lcd.gram_writes()));
    if (has(board, "LCD_DisplayStringLine")) {
        std::string shown = "none drawn";
        if (drew_text) {
            shown = "\"";
            shown.append(printable(last_text)).append("\"");
        }
        std::fprintf(sum, "  last text        %s\n", shown.c_str());
        std::fprintf(sum, "  texts drawn     ");
        for (size_t i = 0; i < texts.size(); ++i) {
            const auto& [t, n] = texts[i];
            const bool coords = t == "X=....; Y=....";
            std::string what = "coordinate lines";
            if (!coords) {
                what = "\"";
                what.append(printable(t)).append("\"");
            }
            const std::string times = n == 1 ? std::string("once") : std::to_string(n).append(" times");
            std::fprintf(sum, "%s %s %s", i ? "," : "", what.c_str(), times.c_str());
        }
        std::fprintf(sum, "%s\n", texts.empty() ? " none" : "");
    }
    if (o.calibrate)
        std::fprintf(sum, "  calibration      %s, %zu taps\n", calibrated ? "done" : "not finished", user.taps().size());
    if (has(board, "A2") && has(board, "F2")) {
        const char* names[] = {"A2", "B2", "C2", "D2", "E2", "F2"};
        std::fprintf(sum, "  coefficients    ");
        for (const char* n : names)
            if (has(board, n)) std::fprintf(sum, " %s=%d", n, static_cast<int32_t>(board.var32(n)));
        std::fprintf(sum, "\n");
    }
    if (tracking.available()) {
        const auto acc = tracking.accuracy(calibration_points);
        std::fprintf(sum, "  points plotted   %zu\n", acc.points);
        if (acc.points > acc.across_lift)
            std::fprintf(sum, "  touch accuracy   mean %.2f px, max %.2f px over %zu readings with the pen down\n", acc.mean_px,
                        acc.max_px, acc.points - acc.across_lift);
        if (acc.across_lift)
            std::fprintf(sum, "  across a lift    %zu reading%s taken as the pen lifted, counted apart: first plotted at "
                        "(%.0f, %.0f) at %.3f s, the pen at (%.0f, %.0f)\n",
                        acc.across_lift, acc.across_lift == 1 ? "" : "s", acc.first_lifted->x, acc.first_lifted->y,
                        static_cast<double>(acc.first_lifted->plot_ps) * 1e-12, acc.first_lifted->pen_x,
                        acc.first_lifted->pen_y);
    }
    for (int led = 1; led <= vb::Leds::kCount; ++led) {
        const vb::Leds& leds = board.leds();
        std::fprintf(sum, "  LED %d            %llu toggles, lit %.3f s", led, static_cast<unsigned long long>(leds.toggles(led)),
                     static_cast<double>(leds.lit_ps(led, board.clock().ps())) * 1e-12);
        if (leds.dimmed(led, board.clock().ps())) std::fprintf(sum, ", dimmed: duty %.1f %% at %.0f Hz", leds.duty(led) * 100, leds.pwm_hz(led));
        std::fprintf(sum, "\n");
    }
    if (board.stack_size())
        std::fprintf(sum, "  stack high-water %u of %u bytes\n", board.stack_high_water(), board.stack_size());
    else
        std::fprintf(sum, "  stack high-water not measured: the image names no stack (pulStack) nor the end of .bss\n");
    const auto& unmodelled = board.mcu().unmodelled_used();
    if (!unmodelled.empty()) {
        std::fprintf(sum, "  unmodelled      ");
        for (size_t i = 0; i < unmodelled.size(); ++i) std::fprintf(sum, "%s %s", i ? "," : "", unmodelled[i].c_str());
        std::fprintf(sum, " (read 0, writes ignored)\n");
    }
    const size_t errors = board.log().count(vb::LogKind::GuestError);
    std::fprintf(sum, "  guest errors     %zu\n", errors);
    for (const auto& e : board.log().entries())
        if (e.kind == vb::LogKind::GuestError) {
            std::fprintf(sum, "    first: %s\n", e.text.c_str());
            break;
        }
    std::fprintf(sum, "  files written   ");
    for (size_t i = 0; i < written.size(); ++i) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(written[i], ec);
        std::fprintf(sum, "%s %s (%s)", i ? "," : "", written[i].c_str(), ec ? "?" : size_text(bytes).c_str());
    }
    std::fprintf(sum, "%s\n", written.empty() ? " none" : "");
    fault_summary(sum, board);
    if (strict_ended) {
        std::fprintf(sum, "  strict           the first access to %s ended the run\n", unmodelled.back().c_str());
        return vbapp::kExitNotReached;
    }
    if (semihosting && !semihosting->error().empty()) {
        std::fprintf(stderr, "vboard: %s\n", semihosting->error().c_str());
        return vbapp::kExitBadInput;
    }
    // The program's own status says more than the fault it may have handled.
    if (board.faulted() && !exited()) return vbapp::kExitFault;
    if (exited()) {
        std::fprintf(sum, "  exit status      %d (semihosting)\n", *board.core().exit_status());
        return *board.core().exit_status();
    }
    if (interrupted()) return 128 + g_signal;
    if (o.calibrate && !calibrated) return vbapp::kExitNotReached;
    return vbapp::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "test") {
        try {
            return vbapp::test_main(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vboard test: %s\n", e.what());
            return vbapp::kTestRefused;
        }
    }
    vbapp::Problems problems;
    const Options o = vbapp::parse(std::vector<std::string>(argv + 1, argv + argc), problems);
    if (!problems.lines.empty()) {
        for (const std::string& line : problems.lines) std::fprintf(stderr, "vboard: %s\n", line.c_str());
        std::fprintf(stderr, "Try 'vboard --help'.\n");
        return problems.usage ? vbapp::kExitUsage : vbapp::kExitBadInput;
    }
    if (o.command == "help") {
        std::fputs(vbapp::kUsage, stdout);
        return vbapp::kExitDone;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return vbapp::kExitBadInput;
    }
}
