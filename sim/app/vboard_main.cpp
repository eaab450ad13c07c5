// vboard: runs a firmware image on the virtual board.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board/ads7843.h"
#include "board/board.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "board/panel.h"
#include "board/screen.h"
#include "io/png.h"
#include "board/stylus.h"
#include "probe/script.h"
#include "probe/user.h"

namespace {

constexpr int kExitBadInput = 1, kExitUsage = 2, kExitFault = 3;
// Longest run accepted: well inside the board's 64-bit picosecond clock.
constexpr double kMaxSeconds = 1e6;

const char* kUsage = R"(usage: vboard run FIRMWARE.elf [options]
       vboard demo FIRMWARE.elf [--out DIR] [options]
       vboard --help

Runs a firmware image for the STM32F103 touch demo board on the virtual board:
a Cortex-M3 with the board's ILI9320 LCD, ADS7843 touch controller and
resistive panel, five LEDs and an 8 MHz crystal.

  run     boots the image and runs it for --seconds of virtual time, with the
          stylus driven by a script and/or the virtual user
  demo    boots, lets the virtual user calibrate, draws a figure, writes
          DIR/calibration.png and DIR/screen.png and prints the summary
          (same as: run --calibrate --figure star --png DIR/screen.png ...)

Stylus:
  --script FILE        stylus script (see README: wait, down, move, up, tap),
                       its clock starting at power-on
  --calibrate          the virtual user taps the calibration targets
  --aim PIXELS         the user's random aiming error (sigma, per axis) [0]
  --figure NAME        after calibrating, draw a figure: square, circle, star,
                       spiral, zigzag, wave
  --polyline "X,Y X,Y ..."  after calibrating, draw this polyline (LCD pixels,
                       x 0..239 along the short side, y 0..319 along the long)
  --speed PX_PER_S     drawing speed [60]

Board:
  --seconds S          virtual seconds to run, at most 1000000 [demo: until the
                       drawing ends; run: 10, or until the script and drawing end]
  --no-crystal         no HSE crystal: the firmware falls back to 8 MHz
  --lcd-code HEX       LCD controller's device code [9320]
  --lcd-first-read HEX what the identification's first (dummy) read returns
  --noise SIGMA        panel noise in conversion codes [1.5]
  --spikes P           probability of an outlier conversion [0.001]
  --seed N             seed of the panel noise and the user's aim [1]
  --reference          the plain, slow path: every instruction through the
                       core, no loop skipped (the same results, for checking)

Output:
  --png FILE           screenshot at the end
  --png-at T:FILE      screenshot at virtual time T (repeatable)
  --scale N            screenshot scale [2]
  --vcd FILE           VCD trace of the touch lines and LEDs
  --out DIR            (demo) directory for the pictures [build/demo]
  --quiet              no progress line

The summary on standard output gives what the firmware drew, the calibration
coefficients, points plotted, touch accuracy, LED 5 toggles, virtual and wall
time, stack high-water and any fault.

Exit status: 0 done, 1 bad input (file, script, value), 2 bad usage,
3 the firmware faulted.
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string command, elf, script, figure, polyline, png, vcd, out = "build/demo";
    vb::Polyline drawing;  // the figure or the polyline
    std::vector<std::pair<double, std::string>> png_at;
    bool calibrate = false, crystal = true, quiet = false, seconds_set = false, reference = false;
    double seconds = 10, aim = 0, speed = 60, noise = 1.5, spikes = 0.001;
    int scale = 2;
    uint64_t seed = 1;
    uint16_t lcd_code = 0x9320;
    std::optional<uint16_t> lcd_first;
};

// Decimal only, as in stylus scripts: no hexadecimal, no blanks, no "inf".
double parse_double(const std::string& opt, const std::string& v) {
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d))
        throw UsageError(opt + ": not a number: '" + v + "'");
    return d;
}

double parse_nonneg(const std::string& opt, const std::string& v) {
    double d = parse_double(opt, v);
    if (d < 0) throw UsageError(opt + ": must not be negative: " + v);
    return d;
}

double parse_time(const std::string& opt, const std::string& v) {
    double t = parse_nonneg(opt, v);
    if (t > kMaxSeconds) throw UsageError(opt + ": " + v + " s is too long: at most 1000000 virtual seconds");
    return t;
}

uint64_t parse_uint(const std::string& opt, const std::string& v, int base = 10, uint64_t max = UINT64_MAX) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), &end, base);
    if (v.empty() || !std::isxdigit(static_cast<unsigned char>(v[0])) || *end || errno || n > max)
        throw UsageError(opt + ": not a valid " + (base == 16 ? "hexadecimal " : "") + "number: '" + v + "'");
    return n;
}

vb::Polyline parse_polyline(const std::string& text) {
    vb::Polyline p;
    std::istringstream in(text);
    std::string pt;
    while (in >> pt) {
        auto comma = pt.find(',');
        if (comma == std::string::npos) throw UsageError("--polyline: point '" + pt + "' is not X,Y");
        double x = parse_double("--polyline", pt.substr(0, comma)), y = parse_double("--polyline", pt.substr(comma + 1));
        if (x < 0 || x > 239 || y < 0 || y > 319)
            throw UsageError("--polyline: point " + pt + " is off the panel (x 0..239, y 0..319)");
        p.push_back({x, y});
    }
    if (p.size() < 2) throw UsageError("--polyline: needs at least two points");
    return p;
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) throw UsageError("no command");
    if (args[0] == "--help" || args[0] == "-h") {
        o.command = "help";
        return o;
    }
    o.command = args[0];
    if (o.command != "run" && o.command != "demo") throw UsageError("unknown command '" + o.command + "'");
    size_t i = 1;
    auto value = [&](const std::string& opt) -> std::string {
        if (i + 1 >= args.size()) throw UsageError(opt + " needs a value");
        return args[++i];
    };
    auto file = [&](const std::string& opt) {
        std::string v = value(opt);
        if (v.empty()) throw UsageError(opt + ": empty file name");
        return v;
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") o.command = "help";
        else if (a == "--script") o.script = file(a);
        else if (a == "--calibrate") o.calibrate = true;
        else if (a == "--aim") o.aim = parse_nonneg(a, value(a));
        else if (a == "--figure") o.figure = value(a);
        else if (a == "--polyline") o.polyline = value(a);
        else if (a == "--speed") {
            o.speed = parse_double(a, value(a));
            if (!(o.speed > 0)) throw UsageError("--speed: must be positive");
        } else if (a == "--seconds") {
            o.seconds = parse_time(a, value(a));
            o.seconds_set = true;
        } else if (a == "--no-crystal") o.crystal = false;
        else if (a == "--lcd-code") o.lcd_code = static_cast<uint16_t>(parse_uint(a, value(a), 16, 0xFFFF));
        else if (a == "--lcd-first-read") o.lcd_first = static_cast<uint16_t>(parse_uint(a, value(a), 16, 0xFFFF));
        else if (a == "--noise") o.noise = parse_nonneg(a, value(a));
        else if (a == "--spikes") {
            o.spikes = parse_nonneg(a, value(a));
            if (o.spikes > 1) throw UsageError("--spikes: a probability, 0..1");
        } else if (a == "--seed") o.seed = parse_uint(a, value(a));
        else if (a == "--png") o.png = file(a);
        else if (a == "--png-at") {
            std::string v = value(a);
            auto colon = v.find(':');
            if (colon == std::string::npos || colon + 1 == v.size()) throw UsageError("--png-at: expected T:FILE, got '" + v + "'");
            o.png_at.push_back({parse_time(a, v.substr(0, colon)), v.substr(colon + 1)});
        } else if (a == "--scale") o.scale = static_cast<int>(parse_uint(a, value(a), 10, 16));
        else if (a == "--vcd") o.vcd = file(a);
        else if (a == "--out") o.out = file(a);
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--reference") o.reference = true;
        else if (!a.empty() && a[0] == '-') throw UsageError("unknown option '" + a + "'");
        else if (o.elf.empty()) o.elf = a;
        else throw UsageError("unexpected argument '" + a + "'");
    }
    if (o.command == "help") return o;
    if (o.elf.empty()) throw UsageError("no firmware file given");
    if (o.scale < 1) throw UsageError("--scale: at least 1");
    if (o.command == "demo") {
        o.calibrate = true;
        if (o.figure.empty() && o.polyline.empty()) o.figure = "star";
        if (o.png.empty()) o.png = o.out + "/screen.png";
    }
    if ((!o.figure.empty() || !o.polyline.empty()) && !o.calibrate)
        throw UsageError("--figure and --polyline draw after the calibration: add --calibrate");
    if (!o.figure.empty()) {
        try {
            o.drawing = vb::VirtualUser::figure(o.figure);
        } catch (const vb::Error& e) {
            throw UsageError(std::string("--figure: ") + e.what());
        }
    } else if (!o.polyline.empty()) {
        o.drawing = parse_polyline(o.polyline);
    }
    double length = 0;
    for (size_t k = 1; k < o.drawing.size(); ++k)
        length += std::hypot(o.drawing[k].first - o.drawing[k - 1].first,
                             o.drawing[k].second - o.drawing[k - 1].second);
    if (length / o.speed > kMaxSeconds)
        throw UsageError("--speed: the drawing would take more than 1000000 virtual seconds");
    std::sort(o.png_at.begin(), o.png_at.end());
    return o;
}

// A progress line on standard error while a run takes a few seconds of wall time.
class Progress {
public:
    Progress(bool quiet, double total) : quiet_(quiet), total_(total), start_(clock::now()), last_(start_) {}
    // `total` 0: the phase has no known end.
    void tick(double virtual_s, const char* phase, bool with_total = true) {
        auto now = clock::now();
        if (quiet_ || now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::milliseconds(500)) return;
        last_ = now;
        shown_ = true;
        char of[32] = "";
        if (with_total) std::snprintf(of, sizeof of, " of %.2f", total_);
        std::fprintf(stderr, "%svboard: %-12s %7.2f%s virtual s, %5.1f s wall ", isatty(2) ? "\r" : "", phase, virtual_s, of,
                     wall());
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

struct Plot {
    double x, y;           // what the firmware plotted
    double pen_x, pen_y;   // where the stylus was meanwhile
};

// Before anything reads a file whole: a directory, a device or a FIFO is refused by name.
void check_regular_file(const std::string& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        throw vb::Error(path + ": not a regular file");
}

// Outputs may name directories that do not exist yet.
void make_parent(const std::string& file) {
    auto dir = std::filesystem::path(file).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir);
}

std::string read_file(const std::string& path) {
    check_regular_file(path);
    std::ifstream f(path, std::ios::binary);
    if (!f) throw vb::Error(path + ": cannot open");
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

int run(const Options& o) {
    for (const auto& [t, file] : o.png_at) make_parent(file);
    if (!o.vcd.empty()) make_parent(o.vcd);
    vb::BoardConfig cfg;
    cfg.crystal = o.crystal;
    cfg.lcd_device_code = o.lcd_code;
    cfg.lcd_first_read = o.lcd_first;
    cfg.seed = o.seed;
    cfg.vcd_path = o.vcd;
    cfg.reference = o.reference;
    vb::Board board(cfg);
    board.panel().config().noise_sigma = o.noise;
    board.panel().config().spike_probability = o.spikes;
    check_regular_file(o.elf);
    board.load_elf(o.elf);
    if (!o.script.empty()) {
        vb::parse_stylus_script(board.stylus(), read_file(o.script), o.script, 0);
        if (board.stylus().last_event_ps() * 1e-12 > kMaxSeconds)
            throw vb::Error(o.script + ": runs past 1000000 virtual seconds");
    }

    // What the tracking loop plots: main's own single green pixels, beside the stylus.
    std::vector<Plot> plots;
    uint32_t main_lo = board.symbol("main") & ~1u;
    uint32_t main_hi = main_lo + std::max<uint32_t>(board.elf().find("main")->size, 2);
    double sample_x = 0, sample_y = 0;
    board.on_call("TP_GetMedianAdXY", [&] {
        auto st = board.stylus().at(board.clock().ps());
        sample_x = st.x;
        sample_y = st.y;
    });
    // The texts the firmware draws, in first-seen order, with how often; the
    // coordinate read-out counted as one.
    std::vector<std::pair<std::string, size_t>> texts;
    board.on_call("LCD_DisplayStringLine", [&] {
        char raw[41] = {};
        try {
            board.read_block(board.reg(vb::Reg::R1), raw, 40);
        } catch (const vb::Error&) {
            return;
        }
        std::string t = raw;
        if (t.rfind("X=", 0) == 0) t = "X=....; Y=....";
        for (auto& [text, n] : texts)
            if (text == t) return void(++n);
        texts.push_back({t, 1});
    });
    board.on_call("LCD_SetPoint", [&] {
        uint32_t lr = board.reg(vb::Reg::LR) & ~1u;
        if (lr < main_lo || lr >= main_hi) return;
        auto st = board.stylus().at(board.clock().ps());
        plots.push_back({static_cast<double>(board.reg(vb::Reg::R0) & 0xFFFF),
                         static_cast<double>(board.reg(vb::Reg::R1) & 0xFFFF), (sample_x + st.x) / 2,
                         (sample_y + st.y) / 2});
    });

    Progress progress(o.quiet, o.seconds);
    size_t next_png = 0;
    auto shots_until = [&](double t) {
        while (next_png < o.png_at.size() && o.png_at[next_png].first <= t) {
            double at = o.png_at[next_png].first;
            if (at > board.seconds()) board.run_for_seconds(at - board.seconds());
            vb::write_screen_png(board.lcd(), o.png_at[next_png].second, o.scale);
            ++next_png;
        }
    };
    // Runs to virtual time t in steps, with the progress line and timed screenshots.
    // Counted in picoseconds: seconds() can round to just below t and never reach it.
    auto run_to = [&](double t, const char* phase) {
        const auto end_ps = static_cast<uint64_t>(std::llround(t * 1e12));
        constexpr uint64_t kStepPs = 50'000'000'000;
        while (board.clock().ps() < end_ps && !board.faulted()) {
            uint64_t step = std::min(end_ps, board.clock().ps() + kStepPs);
            shots_until(step * 1e-12);
            if (board.clock().ps() < step) board.run_for_seconds((step - board.clock().ps()) * 1e-12);
            progress.tick(board.seconds(), phase);
        }
    };

    bool calibrated = false;
    vb::VirtualUser user(board, vb::UserConfig{o.aim, 0, 0, 0.25, 0.05, 0, o.seed});
    if (!o.out.empty() && o.command == "demo") {
        std::filesystem::create_directories(o.out);
        user.on_marked([&](int i) {
            if (i == 2) vb::write_screen_png(board.lcd(), o.out + "/calibration.png", o.scale);
        });
    }
    user.on_wait([&] { progress.tick(board.seconds(), "calibrating", false); });
    if (o.calibrate) {
        calibrated = user.calibrate(o.seconds_set ? o.seconds : 120);
        if (!calibrated && !board.faulted()) std::fprintf(stderr, "vboard: the calibration did not finish\n");
    }
    size_t calibration_plots = plots.size();
    if (calibrated && !o.drawing.empty()) {
        double end_s = user.schedule(o.drawing, o.speed) + 0.1;
        progress.set_total(end_s);
        run_to(end_s, "drawing");
    }
    double end = o.seconds_set ? o.seconds
                               : std::max({board.seconds(), board.stylus().last_event_ps() * 1e-12 + 0.1,
                                           o.calibrate ? 0.0 : o.seconds});
    progress.set_total(end);
    run_to(end, "running");
    shots_until(1e18);
    progress.done();
    if (!o.png.empty()) {
        make_parent(o.png);
        vb::write_screen_png(board.lcd(), o.png, o.scale);
    }

    // Summary.
    std::printf("vboard summary\n");
    std::printf("  firmware         %s\n", o.elf.c_str());
    std::printf("  virtual time     %.3f s (SYSCLK %u MHz)\n", board.seconds(), board.clock().hz() / 1000000);
    std::printf("  wall time        %.2f s\n", progress.wall());
    const vb::Ili9320& lcd = board.lcd();
    std::printf("  LCD              device code 0x%04X, display %s, %llu pixel writes\n", o.lcd_code,
                lcd.display_on() ? "on" : "off", static_cast<unsigned long long>(lcd.gram_writes()));
    char raw[41] = {};
    board.read_block(board.symbol("buffer"), raw, 40);
    // A firmware that never formatted its text leaves RAM garbage: shown escaped.
    std::string text;
    for (const char* c = raw; *c; ++c) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(*c));
        text += std::isprint(static_cast<unsigned char>(*c)) ? std::string(1, *c) : std::string(esc);
    }
    std::printf("  last text        \"%s\"\n", text.c_str());
    std::printf("  texts drawn     ");
    for (const auto& [t, n] : texts) {
        bool shown = std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isprint(c); });
        std::printf(" \"%s\" x%zu", shown ? t.c_str() : "?", n);
    }
    std::printf("%s\n", texts.empty() ? " none" : "");
    if (o.calibrate)
        std::printf("  calibration      %s, %zu taps\n", calibrated ? "done" : "not finished", user.taps().size());
    const char* names[] = {"A2", "B2", "C2", "D2", "E2", "F2"};
    std::printf("  coefficients    ");
    for (const char* n : names) std::printf(" %s=%d", n, static_cast<int32_t>(board.var32(n)));
    std::printf("\n");
    size_t tracked = plots.size() - calibration_plots;
    std::printf("  points plotted   %zu\n", tracked);
    if (tracked) {
        double sum = 0, worst = 0;
        for (size_t i = calibration_plots; i < plots.size(); ++i) {
            double d = std::hypot(plots[i].x - plots[i].pen_x, plots[i].y - plots[i].pen_y);
            sum += d;
            worst = std::max(worst, d);
        }
        std::printf("  touch accuracy   mean %.2f px, max %.2f px\n", sum / tracked, worst);
    }
    std::printf("  LED 5 toggles    %llu\n", static_cast<unsigned long long>(board.leds().toggles(5)));
    std::printf("  stack high-water %u of %u bytes\n", board.stack_high_water(), board.stack_size());
    size_t errors = board.log().count(vb::LogKind::GuestError);
    std::printf("  guest errors     %zu\n", errors);
    for (const auto& e : board.log().entries())
        if (e.kind == vb::LogKind::GuestError) {
            std::printf("    first: %s\n", e.text.c_str());
            break;
        }
    if (!o.png.empty()) std::printf("  screenshot       %s\n", o.png.c_str());
    if (!o.vcd.empty()) std::printf("  trace            %s\n", o.vcd.c_str());
    if (board.faulted()) {
        const auto& f = *board.fault();
        std::printf("  FAULT            %s at %s (CFSR 0x%08X, HFSR 0x%08X, BFAR 0x%08X)\n", f.kind.c_str(),
                    board.describe_pc(f.pc).c_str(), f.cfsr, f.hfsr, f.bfar);
        return kExitFault;
    }
    std::printf("  fault            none\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vboard: %s\nTry 'vboard --help'.\n", e.what());
        return kExitUsage;
    }
    if (o.command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        return run(o);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return kExitBadInput;
    }
}
