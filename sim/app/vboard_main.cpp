// vboard: runs a firmware image on the virtual board from the command line.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/gdb_server.h"
#include "app/options.h"
#include "app/scenario_run.h"
#include "app/semihosting.h"
#include "app/summary.h"
#include "app/window.h"
#include "board/board.h"
#include "board/flash_image.h"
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

// Both flags are written in a signal handler and read by the run's loops, hence the type a handler
// may store to. volatile makes a loop read the flag afresh at every test.
volatile std::sig_atomic_t g_signal = 0;  // the signal that asked the run to end
volatile std::sig_atomic_t g_stop = 0;    // the run is to end: a signal, a kill, the window closed

// The first SIGINT or SIGTERM ends the run at the next slice, with every output
// written; a second one ends the process at once.
extern "C" void on_signal(int sig) {
    // A nonzero g_signal means that an earlier request is still being carried out. The default
    // action has to be restored before the raise, or the signal would come straight back to this
    // handler. The process then dies without a summary.
    if (g_signal) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    // The number is kept as well as the flag, because the summary names the signal and the exit
    // status is built from it.
    g_signal = sig;
    g_stop = 1;
}

// A progress line on standard error while a run takes a few seconds of wall time.
class Progress {
public:
    Progress(bool quiet, double total) : quiet_(quiet), total_(total), start_(clock::now()), last_(start_) {}
    void tick(double virtual_s, const char* phase, bool with_total = true) {
        auto now = clock::now();
        // Nothing is printed in the first 2 s of wall time and then at most one line per 500 ms,
        // so a short run stays silent and tick() can be called as often as the caller likes.
        if (quiet_ || now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::milliseconds(500)) return;
        last_ = now;
        shown_ = true;
        char of[32] = "";
        if (with_total) std::snprintf(of, sizeof of, " of %.2f", total_);
        // On a terminal the carriage return rewrites the same line. When standard error is
        // redirected there is no such line to rewrite, so each update ends in a newline instead.
        std::fprintf(stderr, "%svboard: %-12s %7.2f%s virtual s, %5.1f s wall ", isatty(2) ? "\r" : "", phase,
                     virtual_s, of, wall());
        if (!isatty(2)) std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    // Ends the rewritten line so that later output starts on a fresh one. If nothing was shown, or
    // each update already had its newline, there is nothing to end.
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

// Keeps a run to --speed X times real time: waits while virtual time is ahead
// of the wall clock. A board that falls behind (too slow, or held by a
// debugger) goes on from where it is rather than race to catch up.
class Pacer {
public:
    Pacer(const Options& o, const vb::Board& board) : on_(!o.speed_max), speed_(o.pace), board_(board) { rebase(); }
    // The longest virtual step between two looks at the clock.
    double step_s() const { return on_ ? 0.01 * speed_ : 0.05; }
    void pace() {
        if (!on_) return;
        double ahead = board_.seconds() - v0_ - speed_ * wall();
        if (ahead < -0.1 * speed_) return rebase();
        while (ahead > 0 && !g_stop) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(ahead / speed_, 0.01)));
            ahead = board_.seconds() - v0_ - speed_ * wall();
        }
    }

private:
    using clock = std::chrono::steady_clock;
    double wall() const { return std::chrono::duration<double>(clock::now() - wall0_).count(); }
    void rebase() {
        v0_ = board_.seconds();
        wall0_ = clock::now();
    }
    bool on_;
    double speed_, v0_ = 0;
    const vb::Board& board_;
    clock::time_point wall0_;
};

// Runs the board to a virtual time in steps, with the progress line, the pace
// and the timed screenshots; keeps the list of files written.
class Runner {
public:
    Runner(const Options& o, vb::Board& board) : progress(o.quiet, o.seconds), pacer(o, board), o_(o), board_(board) {}

    void screenshot(const std::string& path) {
        vb::write_screen_png(board_.lcd(), path, o_.scale);
        if (std::find(written.begin(), written.end(), path) == written.end()) written.push_back(path);
    }
    // The --png-at screenshots due by virtual time t.
    void shots_until(double t) {
        while (next_png_ < o_.png_at.size() && o_.png_at[next_png_].first <= t && !g_signal) {
            const double at = o_.png_at[next_png_].first;
            if (at > board_.seconds()) board_.run_for_seconds(at - board_.seconds());
            if (g_signal || board_.run_ended()) return;
            screenshot(o_.png_at[next_png_].second);
            ++next_png_;
        }
    }
    // Counted in picoseconds: seconds() can round to just below t and never reach it.
    void run_to(double t, const char* phase) {
        const auto end_ps = static_cast<uint64_t>(std::llround(t * 1e12));
        const auto step_ps = static_cast<uint64_t>(std::llround(pacer.step_s() * 1e12));
        while (board_.clock().ps() < end_ps && !board_.run_ended() && !g_signal &&
               !board_.core().exit_status().has_value() && !(o_.stop_on_reset && board_.mcu().total_resets())) {
            const uint64_t step = std::min(end_ps, board_.clock().ps() + step_ps);
            shots_until(static_cast<double>(step) * 1e-12);
            if (board_.clock().ps() < step) board_.run_for_seconds(static_cast<double>(step - board_.clock().ps()) * 1e-12);
            progress.tick(board_.seconds(), phase);
            pacer.pace();
        }
    }

    Progress progress;
    Pacer pacer;
    std::vector<std::string> written;

private:
    const Options& o_;
    vb::Board& board_;
    size_t next_png_ = 0;
};

// Before anything reads a file whole: a directory, a device or a FIFO is refused by name.
void check_regular_file(const std::string& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    // A path that does not exist passes this test. read_file then reports that it cannot open it.
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        throw vb::Error(path + ": not a regular file");
}

void make_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // An empty path is what parent_path() gives for a bare name such as out.png. It stands for the
    // current directory, so there is nothing to make.
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
    // Makes missing ancestors too. The call clears ec on success, so whatever is_directory left
    // there for a missing path does not count as a failure below.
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

std::string fixed3(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// True if the image has the symbol. Hooks and summary lines tied to one firmware's functions or
// variables are guarded by it, so other images run with those parts left out.
bool has(const vb::Board& b, const char* symbol) { return b.elf().find(symbol).has_value(); }

int run_board(const Options& o, std::unique_ptr<vbapp::GdbServer>& gdb);

// Outputs are made writable before the run, so that a bad path ends it first.
void prepare_outputs(const Options& o) {
    for (const auto& [t, file] : o.png_at) make_parent(file);
    if (!o.png.empty()) make_parent(o.png);
    if (!o.json.empty()) {
        // Refused before the run rather than after it.
        FILE* j = std::fopen(o.json.c_str(), "w");
        if (!j) throw vb::Error("--json: cannot write " + o.json + ": " + std::strerror(errno));
        std::fclose(j);
    }
    if (o.command == "demo") make_dir(o.out);
}

vb::BoardConfig board_config(const Options& o) {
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
    cfg.stop_on_reset = o.stop_on_reset;
    if (o.engine) cfg.engine = *o.engine;
    cfg.cycle_model = o.cycle_model;
    cfg.seed = o.seed;
    return cfg;
}

// Each fault once on standard error as it happens. Under --strict the bus
// error of a first access to an unmodelled peripheral ends the run.
void report_faults(vb::Board& board, const Options& o, bool& strict_ended) {
    board.on_fault([&board, &o, &strict_ended, unmodelled_seen = size_t{0}](const vb::FaultInfo& f) mutable {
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
}

// The stylus script and what it carries: a window recording's panel, resets and serial input.
struct Script {
    vb::ScriptSettings settings;
    std::vector<vb::StylusEvent> events;
    uint64_t last_input_ps = 0;  // the last serial input it sends
};

// Loads the script onto the board with the panel settings and --load-state: the
// events up to the first reset now, each later part after its reset.
Script load_script(const Options& o, vb::Board& board) {
    Script s;
    if (!o.script.empty()) s.events = vb::parse_stylus_events(read_file(o.script), o.script, 0, &s.settings);
    if (s.settings.seed) board.panel().reseed(*s.settings.seed);
    board.panel().config().noise_sigma = s.settings.noise_sigma.value_or(o.noise);
    board.panel().config().spike_probability = s.settings.spike_probability.value_or(o.spikes);
    if (s.settings.bounce_ps) board.panel().config().bounce_ps = *s.settings.bounce_ps;
    if (!o.load_state.empty()) board.load_state_file(o.load_state);
    const size_t first_part = s.settings.resets.empty() ? s.events.size() : s.settings.resets[0].second;
    if (!o.script.empty()) {
        board.add_stylus_events({s.events.begin(), s.events.begin() + static_cast<long>(first_part)});
        if (static_cast<double>(board.last_stylus_event_ps()) * 1e-12 > vbapp::kMaxSeconds)
            throw vb::Error(o.script + ": runs past 1000000 virtual seconds");
    }
    if (!s.settings.uart.empty()) {
        board.add_uart_inputs(s.settings.uart);
        for (const vb::UartInput& u : s.settings.uart) s.last_input_ps = std::max(s.last_input_ps, u.ps);
    }
    return s;
}

// The GDB server, if asked for; then, every port open, where the consoles are.
std::unique_ptr<vbapp::GdbServer> open_gdb(const Options& o, vb::Board& board, const vbapp::Consoles& consoles) {
    std::unique_ptr<vbapp::GdbServer> gdb;
    if (o.gdb_port >= 0) {
        gdb = std::make_unique<vbapp::GdbServer>(board, o.gdb_host, static_cast<uint16_t>(o.gdb_port));
        gdb->set_kill_flag(&g_signal);
        gdb->set_stop_flag(&g_stop);
    }
    consoles.announce();
    if (gdb && o.command != "window") gdb->wait_for_start();  // the window waits with the board on view
    return gdb;
}

std::unique_ptr<vbapp::Semihosting> open_semihosting(const Options& o, vb::Board& board, vbapp::LineMux& out) {
    if (!o.semihosting) return nullptr;
    auto semihosting = std::make_unique<vbapp::Semihosting>(board, o.elf);
    semihosting->set_stdout([&out](const std::string& t) { out.write(vbapp::Consoles::kSemihosting, t.data(), t.size()); });
    board.core().set_semihosting([s = semihosting.get()](vb::SemihostingCall& c) { return s->call(c); });
    return semihosting;
}

// The texts the firmware draws, in first-seen order, with how often; the
// coordinate read-out counted as one; and the last one drawn.
struct DrawnTexts {
    std::vector<std::pair<std::string, size_t>> texts;
    std::string last_text;
    bool drew_text = false;

    void watch(vb::Board& board) {
        if (!has(board, "LCD_DisplayStringLine")) return;
        board.on_call("LCD_DisplayStringLine", [this, &board] {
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
    }
    void clear() {
        texts.clear();
        last_text.clear();
        drew_text = false;
    }
};

// The SPI buses that sent frames with nothing on them, with their first bytes.
void add_spi_lines(const vb::Board& board, vbapp::RunFacts& f) {
    for (int n : {1, 3}) {
        const std::string& sent = board.spi_sent(n);
        if (sent.empty()) continue;
        std::string bytes;
        for (size_t i = 0; i < std::min<size_t>(sent.size(), 16); ++i) {
            char h[4];
            std::snprintf(h, sizeof h, " %02X", static_cast<uint8_t>(sent[i]));
            bytes += h;
        }
        f.serial.push_back({"SPI" + std::to_string(n), std::to_string(sent.size()) + " frames sent, nothing on the bus:" +
                                                           bytes + (sent.size() > 16 ? " ..." : "")});
    }
}

// How the run ended early, if it did: killed, interrupted, or run on for a screenshot.
void add_ending(vbapp::RunFacts& f, const vbapp::GdbServer* gdb, const vb::Board& board, double extended) {
    if (gdb && gdb->kill_requested()) {
        f.run_kind = "killed";
        f.ended = "killed from the debugger at " + fixed3(board.seconds()) + " virtual s";
    } else if (g_signal) {
        f.run_kind = "interrupted";
        f.ended = std::string("interrupted by ") + (g_signal == SIGINT ? "SIGINT" : "SIGTERM") + " at " +
                  fixed3(board.seconds()) + " virtual s";
    } else if (extended > 0) {
        char b[64];
        std::snprintf(b, sizeof b, "extended to %g s for --png-at", extended);
        f.run_kind = "extended";
        f.ended = b;
    }
}

// Where the run ends unless something ends it first: a window when it closes; a
// run at --seconds, at a recording's end, or past the last input it was given.
double run_end(const Options& o, const vb::Board& board, const Script& script) {
    const vb::ScriptSettings& settings = script.settings;
    return o.command == "window" ? board.seconds()
           : o.seconds_set      ? o.seconds
           : settings.end_ps    ? static_cast<double>(*settings.end_ps) * 1e-12
                             : std::max({board.seconds(),
                                         static_cast<double>(std::max(board.last_stylus_event_ps(), script.last_input_ps)) * 1e-12 + 0.1,
                                         o.calibrate ? 0.0 : o.seconds});
}

int exit_status(const Options& o, vb::Board& board, const vbapp::RunFacts& f, const vbapp::Semihosting* semihosting) {
    const bool exited = board.core().exit_status().has_value();
    if (f.strict_stop) return vbapp::kExitNotReached;
    if (semihosting && !semihosting->error().empty()) return vbapp::kExitBadInput;
    // The program's own status says more than the fault it may have handled.
    if (board.faulted() && !exited) return vbapp::kExitFault;
    if (exited) return *board.core().exit_status();
    if (g_signal) return 128 + g_signal;
    if (o.calibrate && !f.calibrated.value_or(false)) return vbapp::kExitNotReached;
    return vbapp::kExitDone;
}

// Guest errors and warnings on standard error as they happen, each text once, with
// the virtual time and where the firmware was.
void print_guest_reports(vb::Board& board) {
    board.log().set_listener([&board, reported = std::set<std::string>()](const vb::LogEntry& e) mutable {
        if (e.kind == vb::LogKind::Info || !reported.insert(e.text).second) return;
        static const char* tag[] = {"guest error", "unimplemented", "info", "guest warning"};
        std::fflush(stdout);
        std::fprintf(stderr, "vboard: %s at %.6f s, PC %s: %s\n", tag[static_cast<int>(e.kind)],
                     static_cast<double>(e.ps) * 1e-12, board.describe_pc(board.pc()).c_str(), e.text.c_str());
    });
}

// What a run gathered for its summary, besides the board.
struct RunRecord {
    vbapp::Consoles& consoles;
    const vbapp::LineMux& out;
    const vbapp::Semihosting* semihosting;
    const vbapp::GdbServer* gdb;
    const DrawnTexts& texts;
    const vb::TrackingProbe& tracking;
    std::vector<std::string> written;
    std::vector<uint64_t> resets_ps;
    double wall_s = 0;
    double extended = 0;
    bool calibrated = false;           // by the virtual user
    bool firmware_calibrated = false;  // by the firmware's own calibration, whoever tapped
    size_t taps = 0;
    size_t calibration_points = 0;
    bool strict_ended = false;
};

// The summary. With semihosting the program owns standard output. What the
// run could not do comes first, each on a line of its own.
int summarize(const Options& o, vb::Board& board, RunRecord& r) {
    r.consoles.finish();
    for (const std::string& file : r.consoles.files()) r.written.push_back(file);
    const vbapp::Semihosting* semihosting = r.semihosting;
    FILE* sum = o.semihosting ? stderr : stdout;
    if (sum == stdout && !r.out.at_line_start()) std::fputc('\n', stdout);  // a USART left a line open
    std::fflush(stdout);
    if (semihosting && !semihosting->at_line_start()) std::fputc('\n', sum);  // the program left a line open
    if (semihosting && !semihosting->error().empty()) std::fprintf(stderr, "vboard: %s\n", semihosting->error().c_str());
    vbapp::RunFacts f;
    f.firmware = o.elf;
    f.wall_s = r.wall_s;
    add_ending(f, r.gdb, board, r.extended);
    f.text_hook = has(board, "LCD_DisplayStringLine");
    f.texts = r.texts.texts;
    f.last_text = r.texts.last_text;
    f.drew_text = r.texts.drew_text;
    if (o.calibrate) {
        f.calibrated = r.calibrated;
        f.taps = r.taps;
    } else if (r.firmware_calibrated) {
        f.calibrated = true;
    }
    f.resets_ps = r.resets_ps;
    f.tracking = &r.tracking;
    f.calibration_points = r.calibration_points;
    f.written = r.written;
    f.lcd_code = o.lcd_code;
    f.strict = o.strict;
    f.stop_on_reset = o.stop_on_reset;
    f.strict_stop = r.strict_ended;
    if (board.core().exit_status().has_value() && !r.strict_ended && (!semihosting || semihosting->error().empty()))
        f.exit_status = *board.core().exit_status();
    f.serial = r.consoles.summary();
    add_spi_lines(board, f);
    vbapp::write_summary(sum, board, f, o.json);
    return exit_status(o, board, f, semihosting);
}

// The debugger server is owned here and not in run_board, because the exit status is known only
// once run_board has returned. The Board made there is destroyed by then, so exited() must not use
// it. If run_board throws, exited() is not called.
int run(const Options& o) {
    std::unique_ptr<vbapp::GdbServer> gdb;
    const int status = run_board(o, gdb);
    if (gdb) gdb->exited(status);
    return status;
}

// --flash-image: checked, then read over the loaded ELF, before the run.
std::optional<vb::FlashImage> load_flash_image(const Options& o, vb::Board& board) {
    if (o.flash_image.empty()) return std::nullopt;
    vb::FlashImage image(o.flash_image);
    const std::string note = image.load(board);
    if (!note.empty() && !o.quiet) std::fprintf(stderr, "vboard: %s\n", note.c_str());
    return image;
}

int run_board(const Options& o, std::unique_ptr<vbapp::GdbServer>& gdb) {
    prepare_outputs(o);
    check_regular_file(o.elf);
    vb::Board board(board_config(o));
    board.set_interrupt(&g_stop);
    if (!o.quiet) print_guest_reports(board);
    // The firmware's problems first, then the script's.
    board.load_elf(o.elf);
    const std::optional<vb::FlashImage> flash_image = load_flash_image(o, board);
    bool strict_ended = false;
    report_faults(board, o, strict_ended);
    const Script script = load_script(o, board);
    const vb::ScriptSettings& settings = script.settings;
    // The serial ports' files and sockets open before the run, so that a problem ends it first.
    vbapp::LineMux out(stdout);
    vbapp::Consoles consoles(board, o.uart, out);
    gdb = open_gdb(o, board, consoles);
    const std::unique_ptr<vbapp::Semihosting> semihosting = open_semihosting(o, board, out);
    auto exited = [&] { return board.core().exit_status().has_value(); };
    const bool demo_symbols = has(board, "main") && has(board, "TP_GetMedianAdXY") && has(board, "LCD_SetPoint");
    if (o.calibrate && !demo_symbols)
        throw vb::Error(o.elf + ": --calibrate needs the touch demo (no main, TP_GetMedianAdXY or LCD_SetPoint)");

    vb::TrackingProbe tracking(board);
    DrawnTexts texts;
    texts.watch(board);

    Runner runner(o, board);
    Progress& progress = runner.progress;
    std::vector<std::string>& written = runner.written;
    auto interrupted = [&] { return g_signal != 0; };

    bool calibrated = false;
    vb::VirtualUser user(board, vb::UserConfig{o.aim, 0, 0, 0.25, 0.05, 0, o.seed});
    if (o.command == "demo")
        user.on_marked([&](int i) {
            if (i == 2) runner.screenshot(o.out + "/calibration.png");
        });
    user.on_wait([&] {
        progress.tick(board.seconds(), "calibrating", false);
        if (o.command != "window") runner.pacer.pace();
    });
    std::unique_ptr<vbapp::Recorder> recorder;
    if (!o.record.empty()) {
        make_parent(o.record);
        recorder = std::make_unique<vbapp::Recorder>(o.record, o, board);
    }
    // Power-on again (the window's R, a recording's reset): one timeline from
    // there, the counts of what the firmware did starting afresh.
    vb::CalibrationWatch watch(board);
    std::vector<uint64_t> resets_ps;
    auto power_on_again = [&] {
        resets_ps.push_back(board.clock().ps());
        if (recorder) recorder->reset(board.clock().ps());
        board.stylus().clear();
        if (flash_image) flash_image->power_cycle(board);  // the flash kept, as on a real board
        else board.power_on();
        tracking.restart();
        texts.clear();
        watch.restart();
    };
    for (size_t r = 0; r < settings.resets.size() && o.command != "window"; ++r) {
        runner.run_to(static_cast<double>(settings.resets[r].first) * 1e-12, "running");
        if (board.faulted() || interrupted() || exited()) break;
        power_on_again();
        const size_t next = r + 1 < settings.resets.size() ? settings.resets[r + 1].second : script.events.size();
        board.add_stylus_events({script.events.begin() + static_cast<long>(settings.resets[r].second),
                                 script.events.begin() + static_cast<long>(next)});
    }
    if (o.command == "window") {
        vbapp::WindowHooks hooks;
        hooks.reset = power_on_again;
        if (gdb) hooks.wait_for_debugger = [&] { gdb->wait_for_start(); };
        const vbapp::WindowOutcome w = vbapp::run_window(board, o, user, g_stop, hooks);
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
        runner.run_to(o.seconds_set ? std::min(end_s, o.seconds) : end_s, "drawing");
    }
    double end = run_end(o, board, script);
    double extended = 0;
    if (!o.png_at.empty() && o.png_at.back().first > end) extended = end = o.png_at.back().first;
    progress.set_total(end);
    runner.run_to(end, "running");
    runner.shots_until(1e18);
    progress.done();
    if (gdb && !interrupted() && !exited()) gdb->finished(board.seconds());
    if (gdb)
        for (const std::string& f : gdb->screenshots())
            if (std::find(written.begin(), written.end(), f) == written.end()) written.push_back(f);
    if (!o.png.empty()) runner.screenshot(o.png);
    board.close_vcd();
    if (!o.vcd.empty()) written.push_back(o.vcd);
    if (flash_image) {
        flash_image->save(board);
        written.push_back(o.flash_image);
    }

    RunRecord r{consoles, out, semihosting.get(), gdb.get(), texts, tracking, written, resets_ps, progress.wall(),
                extended, calibrated, watch.done(), user.taps().size(), calibration_points, strict_ended};
    return summarize(o, board, r);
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
