/*
 * Turns a vboard command line into an Options value and a list of what is wrong with it. parse
 * checks the command, then walks the remaining arguments with one Reader, which offers each of
 * them to its option groups in turn; the group that knows it stores the value in the shared
 * Options and moves the shared index past it. A bad value is thrown as BadValue and caught per
 * argument, so reading goes on. Once the arguments are read, settle_drawing fills in what a demo
 * implies and builds the drawing, and check_together looks for conflicts; both need the final
 * values, so they run last.
 */
#include "app/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "io/error.h"

namespace vbapp {

// The defaults in square brackets are plain text: they have to be kept in step by hand with the
// initializers in Options, for example [60] for --draw-speed with speed = 60, or [1.5] for --noise
// with noise = 1.5. The limits quoted here are likewise repeated in the parsing code below.
const char* const kUsage = R"(usage: vboard run FIRMWARE.elf [options]
       vboard demo FIRMWARE.elf [--out DIR] [options]
       vboard window FIRMWARE.elf [options]
       vboard test SCENARIO.yaml [more.yaml ...] [test options]
       vboard --help

Runs a firmware image for the STM32F103 touch demo board on the virtual board:
a Cortex-M3 with the board's ILI9320 LCD, ADS7843 touch controller and
resistive panel, five LEDs and an 8 MHz crystal. Any image built for the
board runs; the lines of the summary about the demo appear when its
symbols are there.

  run     boots the image and runs it for --seconds of virtual time, with the
          stylus driven by a script and/or the virtual user
  demo    boots, lets the virtual user calibrate, draws a figure, writes
          DIR/calibration.png and DIR/screen.png and prints the summary
          (same as: run --calibrate --figure star --png DIR/screen.png ...)
  window  the board in a live window: the left mouse button is the stylus;
          keys S screenshot, R reset, P pause, Q or Esc quit (with the summary)
  test    runs scenarios (YAML: firmware, board, steps that touch, look and
          listen) and reports them, also as JUnit XML; its own options and
          exit statuses: vboard test --help (0 passed, 1 a step failed,
          2 refused, 3 the firmware faulted, 4 a timeout)

Stylus:
  --script FILE        stylus script (see README: wait, down, move, up, tap),
                       its clock starting at power-on; its events interleave
                       with the virtual user's as their times say
  --load-state FILE    go on from a board state that GDB's `monitor save FILE`
                       wrote (the same firmware build only)
  --calibrate          the virtual user taps the calibration targets
  --aim PIXELS         the user's random aiming error (sigma, per axis) [0]
  --figure NAME        after calibrating, draw a figure: square, circle, star,
                       spiral, zigzag, wave
  --polyline "X,Y X,Y ..."  after calibrating, draw this polyline (LCD pixels,
                       x 0..239 along the short side, y 0..319 along the long)
  --draw-speed PX_PER_S  drawing speed of --figure and --polyline [60]
  --record FILE        (window) the session's pen events as a stylus script,
                       with its panel settings: run --script FILE replays it
  --record-scenario FILE.yaml  (window) the session as a scenario: its pen
                       events, and at each S the screen as FILE-N.png with a
                       step comparing against it: vboard test FILE.yaml
                       replays it

Board:
  --speed X|max        keep to X times real time (virtual seconds per wall
                       second, at most 1000), or max: as fast as it goes
                       [window: 1; run, demo: max]
  --seconds S          virtual seconds to run, at most 1000000 [demo: until the
                       drawing ends; run: 10, or until the script and drawing end]
  --no-crystal         no HSE crystal: the firmware falls back to 8 MHz
  --lcd-code HEX       LCD controller's device code, 0 to FFFF [9320]
  --lcd-first-read HEX what the identification's first (dummy) read returns
  --noise SIGMA        panel noise in conversion codes [1.5]
  --spikes P           probability of an outlier conversion, 0 to 1 [0.001]
  --seed N             seed of the panel noise and the user's aim [1]
  --flash-image FILE   keep the flash (and option bytes) in FILE across runs:
                       a missing FILE is made from the ELF at the end of the
                       run; an existing one (524304 bytes) gives every 2 KB
                       page the ELF does not load, and the option bytes;
                       written at the end of a run, also an interrupted one
  --strict             an access to a peripheral the board does not model
                       fails the run (else: named once, reads 0)
  --on-reset ACTION    at a system reset (SYSRESETREQ, a watchdog): run on
                       through it, or stop the run there [run]
  --reference          the plain, slow path: every instruction through the
                       core, no loop skipped (the same results, for checking)
  --engine NAME        the instruction engine: thumb (our own) or unicorn
                       (the reference) [thumb]
  --cycle-model NAME   the cycle clock: manual (the Cortex-M3 manual's
                       instruction timing, flash wait states, the write
                       buffer) or simple (one cycle per instruction plus bus
                       waits) [manual; Unicorn: simple]
  --lockstep           run Unicorn beside our engine and compare every
                       register and memory write after every instruction;
                       the first difference ends the run with both states

Debugging and on-target tests:
  --semihosting        answer ARM semihosting calls (BKPT 0xAB) as QEMU does:
                       the program's stdout and stderr are vboard's, its exit
                       status vboard's, and the summary goes to stderr; only
                       the console opens, no host file
  --stop-on-fault      end the run at the first fault, before its handler runs
                       (else each fault runs the firmware's handler, as on
                       silicon, and is reported on stderr as it happens)
  --gdb [HOST:]PORT    GDB remote server on 127.0.0.1:PORT (or HOST): the board
                       waits at the reset vector for a debugger to connect and
                       continue (target extended-remote :PORT), as qemu -s -S

Serial ports (USART1..3, UART4..5 as 1..5):
  --uart1 WHERE        what USART1 sends, and where its input comes from:
                       stdio (standard output and input), FILE (written),
                       tcp:PORT or tcp:HOST:PORT (one client at a time, on
                       127.0.0.1 unless HOST says otherwise), pty (a
                       pseudo-terminal, its name printed) [standard output]
  --uart2 .. --uart5 WHERE  the same for the others [kept: their byte counts
                       in the summary]
  --uart1-input FILE   bytes for USART1's RX from power-on (held while its
                       receiver is off, then one per frame time); the
                       others likewise, with their numbers
  --uart1-log FILE     each line USART1 sends, after its virtual time in s;
                       the others likewise
                       (a script's 'uart1 "text"' line sends text at its time)

Output:
  --png FILE           screenshot at the end
  --png-at T:FILE      screenshot at virtual time T (repeatable); past the
                       end of the run it extends the run, and the summary says so
  --scale N            screenshot scale, 1 to 16 [2]
  --json FILE          the summary as JSON too: every field, each with its unit
  --vcd FILE           VCD trace of the touch lines and LEDs
  --vcd-from S         record the VCD from virtual second S [0]
  --vcd-to S           ... up to virtual second S [the end]
  --vcd-signals LIST   the wires to record, comma-separated, of CS, DCLK, DIN,
                       DOUT, PENIRQ, LED1..LED5, and any pin PA0..PG15 [all but pins]
  --out DIR            (demo) directory for the pictures [build/demo]
  --quiet              no progress line, no guest error and warning lines

The summary on standard output gives what the firmware drew, the calibration
coefficients, points plotted and the touch accuracy (readings taken across a
lift of the pen counted apart), the LEDs, virtual and wall time, the stack
high-water, unmodelled peripherals used, every file written, the first fault
and how many there were, and a lock-up (a fault in the HardFault handler),
which ends the run.
Ctrl-C (SIGINT) or SIGTERM ends the run early with all of that; a second
Ctrl-C ends it at once.

Exit status: 0 done, 1 bad input (file, script, value, output path), 2 bad
usage, 3 the firmware faulted (at any time of the run), 4 the run did not reach what it was asked
(the calibration did not finish; --strict and an unmodelled peripheral),
130 or 143 interrupted by SIGINT or SIGTERM; with --semihosting, the program's
own exit status (1 for a semihosting call the board does not answer).
)";

namespace {

// The named wires --vcd-signals accepts; port pins are recognised by pattern in Reader::output
// instead. The error message there spells this list out again, so a new name belongs in both.
const char* const kSignals[] = {"CS", "DCLK", "DIN", "DOUT", "PENIRQ", "LED1", "LED2", "LED3", "LED4", "LED5"};

// A bad value: the option is known, what it was given is not.
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decimal only, as in stylus scripts: no hexadecimal, no blanks, no "inf".
double parse_double(const std::string& opt, const std::string& v) {
    double d = 0;
    // from_chars ignores the locale, so the decimal separator is a point wherever the program
    // runs. It also takes no leading blank or plus sign.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // The end test rejects trailing text: "1.5x" stops at the x. from_chars does accept "inf" and
    // "nan", which is why isfinite is needed as well.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d))
        throw BadValue(opt + ": not a number: '" + v + "'");
    return d;
}

// Adds the sign check for quantities such as noise or aim; zero is allowed. Options that need more
// than zero test that themselves after calling parse_double.
double parse_nonneg(const std::string& opt, const std::string& v) {
    const double d = parse_double(opt, v);
    if (d < 0) throw BadValue(opt + ": must not be negative: " + v);
    return d;
}

// Shared by the options that name a moment or a length of virtual time, so that none of them can
// exceed kMaxSeconds. The message repeats that limit as text.
double parse_time(const std::string& opt, const std::string& v) {
    const double t = parse_nonneg(opt, v);
    if (t > kMaxSeconds) throw BadValue(opt + ": " + v + " s is too long: at most 1000000 virtual seconds");
    return t;
}

// Parses an unsigned integer in base 10 or 16, at most max. Only the upper bound is checked here,
// so a caller with a lower bound above zero must test it; range is just the wording for the error
// message.
uint64_t parse_uint(const std::string& opt, const std::string& v, int base, uint64_t max, const char* range) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long n = std::strtoull(v.c_str(), &end, base);
    // strtoull alone would accept leading blanks, a sign and a 0x prefix, and would wrap "-1"
    // round to a huge number. Requiring each character to be a digit of the base shuts all of
    // these out.
    const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [base](unsigned char c) {
        return base == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
    });
    if (!digits || *end) throw BadValue(opt + ": not a " + (base == 16 ? "hexadecimal " : "") + "number: '" + v + "'");
    // On overflow strtoull returns the largest value, which for --seed equals max:
    // 18446744073709551616 yields UINT64_MAX, passes the n > max test and is caught only by errno.
    if (errno || n > max) throw BadValue(opt + ": " + v + " is out of range: " + range);
    return n;
}

// Splits on white space, then each point at its first comma: "10,20 30,40" gives (10,20) and
// (30,40). Blanks around a comma break a point apart, and "1,2,3" fails because "2,3" is not a
// number.
vb::Polyline parse_polyline(const std::string& text) {
    vb::Polyline p;
    std::istringstream in(text);
    std::string pt;
    while (in >> pt) {
        const auto comma = pt.find(',');
        if (comma == std::string::npos) throw BadValue("--polyline: point '" + pt + "' is not X,Y");
        const double x = parse_double("--polyline", pt.substr(0, comma));
        const double y = parse_double("--polyline", pt.substr(comma + 1));
        // Both edges are inclusive, and fractions between them are accepted, as the coordinates
        // are doubles.
        if (x < 0 || x > 239 || y < 0 || y > 319)
            throw BadValue("--polyline: point " + pt + " is off the panel (x 0..239, y 0..319)");
        p.push_back({x, y});
    }
    // A single point has no segment to draw; empty text ends up here too, since the loop never
    // runs.
    if (p.size() < 2) throw BadValue("--polyline: needs at least two points");
    return p;
}

// Reads the options after the command one at a time, each group by its heading
// in the usage. A value left out is noted, not thrown, so that a command line's
// problems are told all at once.
class Reader {
public:
    // Holds references only: the argument list and the Options must outlive the reader, and what
    // it reads is visible in the caller's Options at once.
    Reader(const std::vector<std::string>& args, Options& o) : args_(args), o_(o) {}

    // Each takes the option at i (and its value): false when it is none of its group.
    bool stylus(const std::string& a);
    // A group returns false without having moved i or changed the Options, which is what lets
    // parse try the groups one after another on the same argument.
    bool board(const std::string& a);
    bool debugging(const std::string& a);
    bool serial(const std::string& a);
    bool output(const std::string& a);

    // Index of the argument being read, starting after the command. value() advances it onto the
    // value it takes, and the loop in parse then steps past that.
    size_t i = 1;
    // missing_value concerns the current argument and is cleared by parse before each one;
    // speed_given stays set for the whole command line.
    bool missing_value = false, speed_given = false;

private:
    // An option where its value should be is a value left out (--seconds --quiet).
    std::string value() {
        // Only a double dash marks the next argument as an option. In "--aim -5" the -5 is
        // therefore taken as the value and reported as negative, rather than as a value left out.
        if (i + 1 >= args_.size() || args_[i + 1].rfind("--", 0) == 0) {
            // The empty string returned here is not a real value. Callers test missing_value
            // before parsing it, or the user would get a second message about a bad value on top
            // of the one for the missing value.
            missing_value = true;
            return {};
        }
        return args_[++i];
    }
    std::string file(const std::string& opt) {
        std::string v = value();
        // An empty name given on purpose, as in --png "", is refused here, because an empty string
        // in Options stands for an option not given.
        if (!missing_value && v.empty()) throw BadValue(opt + ": empty file name");
        return v;
    }

    const std::vector<std::string>& args_;
    Options& o_;
};

// Reads the pen's options. The figure name and the polyline are only stored as text here;
// settle_drawing converts them after the last argument, when it is known which of them applies.
bool Reader::stylus(const std::string& a) {
    Options& o = o_;
    if (a == "--script") o.script = file(a);
    else if (a == "--load-state") o.load_state = file(a);
    else if (a == "--calibrate") o.calibrate = true;
    else if (a == "--aim") { auto v = value(); if (!missing_value) o.aim = parse_nonneg(a, v); }
    else if (a == "--figure") o.figure = value();
    else if (a == "--polyline") o.polyline = value();
    else if (a == "--draw-speed") {
        auto v = value();
        if (!missing_value) {
            o.speed = parse_double(a, v);
            // Zero is refused as well as negative speeds, since settle_drawing divides the
            // drawing's length by this.
            if (!(o.speed > 0)) throw BadValue("--draw-speed: must be positive: " + v);
        }
    } else if (a == "--record") o.record = file(a);
    else if (a == "--record-scenario") o.record_scenario = file(a);
    else return false;
    return true;
}

// Reads the options for the simulated board, its clock and its engine. Numbers are range-checked
// before they are narrowed to the field's type, so a cast never cuts a value short silently.
bool Reader::board(const std::string& a) {
    Options& o = o_;
    if (a == "--speed") {
        auto v = value();
        // Set even when the value is missing or bad: it records that the user asked for a pace, so
        // that parse does not put the run and demo default in its place.
        speed_given = true;
        if (!missing_value && v == "max") {
            o.speed_max = true;
        } else if (!missing_value) {
            o.pace = parse_double(a, v);
            if (!(o.pace > 0) || o.pace > 1000)
                throw BadValue("--speed: " + v + " is out of range: above 0, at most 1000, or max");
        }
    } else if (a == "--seconds") {
        auto v = value();
        // parse_time throws on a bad value before seconds_set is reached. The flag tells an
        // explicit length from the default of 10, which check_together needs for --png-at.
        if (!missing_value) o.seconds = parse_time(a, v), o.seconds_set = true;
    } else if (a == "--no-crystal") o.crystal = false;
    else if (a == "--flash-image") o.flash_image = file(a);
    else if (a == "--lcd-code") {
        auto v = value();
        // The text is hexadecimal without a prefix: "9320" becomes 0x9320, while "0x9320" is
        // refused for its x.
        if (!missing_value) o.lcd_code = static_cast<uint16_t>(parse_uint(a, v, 16, 0xFFFF, "0 to FFFF"));
    } else if (a == "--lcd-first-read") {
        auto v = value();
        if (!missing_value) o.lcd_first = static_cast<uint16_t>(parse_uint(a, v, 16, 0xFFFF, "0 to FFFF"));
    } else if (a == "--noise") { auto v = value(); if (!missing_value) o.noise = parse_nonneg(a, v); }
    else if (a == "--spikes") {
        auto v = value();
        if (!missing_value) {
            // parse_nonneg covers the lower end of the probability, the next line the upper; 0 and
            // 1 are both valid.
            o.spikes = parse_nonneg(a, v);
            if (o.spikes > 1) throw BadValue("--spikes: " + v + " is out of range: a probability, 0 to 1");
        }
    } else if (a == "--seed") {
        auto v = value();
        if (!missing_value) o.seed = parse_uint(a, v, 10, UINT64_MAX, "0 to 18446744073709551615");
    } else if (a == "--strict") o.strict = true;
    else if (a == "--on-reset") {
        const std::string v = value();
        if (!missing_value) {
            if (v != "stop" && v != "run") throw BadValue("--on-reset: '" + v + "': stop or run");
            o.stop_on_reset = v == "stop";
        }
    }
    else if (a == "--reference") o.reference = true;
    else if (a == "--lockstep") o.engine = vb::EngineKind::Lockstep;
    else if (a == "--engine") {
        const std::string v = value();
        if (!missing_value) {
            if (v == "thumb") o.engine = vb::EngineKind::Thumb;
            else if (v == "unicorn") o.engine = vb::EngineKind::Unicorn;
            else throw BadValue("--engine: unknown engine '" + v + "' (thumb, unicorn)");
        }
    }
    else if (a == "--cycle-model") {
        const std::string v = value();
        if (!missing_value) {
            if (v == "manual") o.cycle_model = vb::CycleModel::Manual;
            else if (v == "simple") o.cycle_model = vb::CycleModel::Simple;
            else throw BadValue("--cycle-model: unknown model '" + v + "' (manual, simple)");
        }
    }
    else return false;
    return true;
}

// Reads the semihosting, fault and debugger options. Giving --gdb is what moves gdb_port from -1,
// the value for no debugger, to a real port.
bool Reader::debugging(const std::string& a) {
    Options& o = o_;
    if (a == "--semihosting") o.semihosting = true;
    else if (a == "--stop-on-fault") o.stop_on_fault = true;
    else if (a == "--gdb") {
        const std::string v = value();
        if (!missing_value) {
            const auto colon = v.rfind(':');
            const std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
            if (colon != std::string::npos) o.gdb_host = v.substr(0, colon);
            if (o.gdb_host.empty()) o.gdb_host = "127.0.0.1";
            o.gdb_port = static_cast<int>(parse_uint(a, port, 10, 65535, "0 to 65535"));
        }
    }
    else return false;
    return true;
}

// --uartN, --uartN-log and --uartN-input, N from 1 to 5.
bool Reader::serial(const std::string& a) {
    // The length test comes first, so that a[6] exists when it is looked at. Whatever follows the
    // digit must be one of the two suffixes or nothing: "--uart12" and "--uart1-foo" fall through
    // and are reported as unknown options.
    if (!(a.size() >= 7 && a.compare(0, 6, "--uart") == 0 && a[6] >= '1' && a[6] <= '5' &&
          (a.size() == 7 || a.substr(7) == "-log" || a.substr(7) == "-input")))
        return false;
    // Ports are numbered from 1 for the user and from 0 in the arrays: "--uart3-log" has '3' at
    // index 6 and gives n = 2.
    const int n = a[6] - '1';
    const std::string v = value();
    if (!missing_value) {
        if (v.empty()) throw BadValue(a + ": empty file name");
        if (a.size() == 7) {
            try {
                // parse_uart_route reports errors as vb::Error, but the loop in parse catches only
                // BadValue. Converting it here keeps the remaining arguments being read and puts
                // the option's name in front of the message.
                o_.uart.route[n] = parse_uart_route(v);
            } catch (const vb::Error& e) {
                throw BadValue(a + ": " + e.what());
            }
        } else {
            (a.substr(7) == "-log" ? o_.uart.log : o_.uart.input)[n] = v;
        }
    }
    return true;
}

// Reads the options for pictures, traces and reports. --png-at adds an entry each time it is
// given, where --png keeps only the last name.
bool Reader::output(const std::string& a) {
    Options& o = o_;
    if (a == "--png") o.png = file(a);
    else if (a == "--png-at") {
        const std::string v = value();
        if (!missing_value) {
            // The first colon ends the time, so the file name may hold colons of its own:
            // "2.5:a:b.png" means a:b.png at 2.5 s. An empty time is left to parse_time, which
            // refuses it as not a number.
            const auto colon = v.find(':');
            if (colon == std::string::npos || colon + 1 == v.size())
                throw BadValue("--png-at: expected T:FILE, got '" + v + "'");
            o.png_at.push_back({parse_time(a, v.substr(0, colon)), v.substr(colon + 1)});
        }
    } else if (a == "--scale") {
        auto v = value();
        if (!missing_value) {
            o.scale = static_cast<int>(parse_uint(a, v, 10, 16, "1 to 16"));
            // parse_uint has only an upper limit, so 0 gets this far and is refused separately.
            if (o.scale < 1) throw BadValue("--scale: 0 is out of range: 1 to 16");
        }
    } else if (a == "--vcd") o.vcd = file(a);
    else if (a == "--json") o.json = file(a);
    else if (a == "--vcd-from") { auto v = value(); if (!missing_value) o.vcd_from = parse_time(a, v); }
    else if (a == "--vcd-to") { auto v = value(); if (!missing_value) o.vcd_to = parse_time(a, v); }
    else if (a == "--vcd-signals") {
        const std::string v = value();
        if (!missing_value) {
            std::string name;
            std::istringstream in(v);
            // Two commas in a row give an empty name, which is refused as unknown. Names keep the
            // order given, and those of a repeated option are appended. For pins, "PA7" and "PG15"
            // pass, while "PA07" fails on its leading zero and "PA16" on its number.
            while (std::getline(in, name, ',')) {
                // Any pin too, by its name: PA0 to PG15.
                const bool pin = name.size() >= 3 && name.size() <= 4 && name[0] == 'P' && name[1] >= 'A' &&
                                 name[1] <= 'G' && std::all_of(name.begin() + 2, name.end(), ::isdigit) &&
                                 (name.size() == 3 || (name[2] != '0' && std::stoi(name.substr(2)) <= 15));
                if (!pin && std::find(std::begin(kSignals), std::end(kSignals), name) == std::end(kSignals))
                    throw BadValue("--vcd-signals: unknown signal '" + name +
                                   "' (CS, DCLK, DIN, DOUT, PENIRQ, LED1 to LED5, or a pin PA0 to PG15)");
                o.vcd_signals.push_back(name);
            }
            // Reached when the value was empty, as the loop then adds nothing. An empty list would
            // mean all signals, not none.
            if (o.vcd_signals.empty()) throw BadValue("--vcd-signals: no signal named");
        }
    } else if (a == "--out") o.out = file(a);
    else if (a == "--quiet") o.quiet = true;
    else return false;
    return true;
}

// The figure or polyline to draw, and the demo's defaults for it.
void settle_drawing(Options& o, std::vector<std::string>& bad) {
    // These defaults wait until the arguments have all been read, so that --out, --figure or --png
    // count wherever they stand on the line. With nothing given, the picture is
    // build/demo/screen.png.
    if (o.command == "demo") {
        o.calibrate = true;
        if (o.figure.empty() && o.polyline.empty()) o.figure = "star";
        if (o.png.empty()) o.png = o.out + "/screen.png";
    }
    // A figure takes precedence: when both are given, the polyline's text is not parsed. An error
    // is added to the list here rather than thrown, because this runs outside the loop in parse
    // that catches BadValue.
    if (!o.figure.empty()) {
        try {
            o.drawing = vb::VirtualUser::figure(o.figure);
        } catch (const vb::Error& e) {
            bad.push_back(std::string("--figure: ") + e.what());
        }
    } else if (!o.polyline.empty()) {
        try {
            o.drawing = parse_polyline(o.polyline);
        } catch (const BadValue& e) {
            bad.push_back(e.what());
        }
    }
    if ((!o.figure.empty() || !o.polyline.empty()) && !o.calibrate)
        bad.push_back("--figure and --polyline draw after the calibration: add --calibrate");
    // Sums the straight segments to estimate the drawing time. From (0,0) to (0,120) is 120
    // pixels, which at the default 60 pixels a second takes 2 s. Counting from k = 1 makes an
    // empty drawing come out as length 0, without subtracting from a size of zero.
    double length = 0;
    for (size_t k = 1; k < o.drawing.size(); ++k)
        length += std::hypot(o.drawing[k].first - o.drawing[k - 1].first, o.drawing[k].second - o.drawing[k - 1].second);
    if (length / o.speed > kMaxSeconds) bad.push_back("--draw-speed: the drawing would take more than 1000000 virtual seconds");
}

// What each option is right on its own but not with the others.
void check_together(Options& o, std::vector<std::string>& bad) {
    // Sorts by time, and by file name where times are equal, so the pictures are in the order they
    // fall due however they were given.
    std::sort(o.png_at.begin(), o.png_at.end());
    // Only an explicit --seconds can clash with a later picture; without it, the run is extended
    // to reach the picture, as the usage says.
    if (o.seconds_set)
        for (const auto& [t, f] : o.png_at)
            if (t > o.seconds) {
                char line[160];
                // snprintf keeps the message within the buffer, so a very long file name is cut
                // off rather than written past its end.
                std::snprintf(line, sizeof line, "--png-at %g:%s is after the end of the run (--seconds %g)", t,
                              f.c_str(), o.seconds);
                bad.push_back(line);
            }
    // Equal times pass; only an end before the start is refused.
    if (o.vcd_to < o.vcd_from) bad.push_back("--vcd-to: ends before --vcd-from");
    // Number of the first port routed to stdio, 0 while there is none. Ports count from 1 here, so
    // 0 is free to mean that. Each further stdio port is reported against the first one.
    int stdio_port = 0;
    for (int n = 1; n <= Consoles::kPorts; ++n) {
        const UartRoute& s = o.uart.route[n - 1];
        if (s.kind != UartRoute::Stdio) continue;
        if (stdio_port)
            bad.push_back("--uart" + std::to_string(n) + " stdio: standard input already goes to --uart" +
                          std::to_string(stdio_port));
        else
            stdio_port = n;
    }
    if (!o.record.empty() && o.command != "window") bad.push_back("--record: records a window session: use vboard window");
    if (!o.record_scenario.empty() && o.command != "window")
        bad.push_back("--record-scenario: records a window session: use vboard window");
    if (!o.record.empty() && !o.record_scenario.empty())
        bad.push_back("--record and --record-scenario: one recording at a time");
    if (o.command == "window" && (!o.figure.empty() || !o.polyline.empty()))
        bad.push_back("--figure and --polyline: in the window, the mouse draws");
    // Tells whether these options were used by comparing with their defaults, 0, kMaxSeconds and
    // an empty list; a change to those defaults in Options must be made here too.
    if ((o.vcd_from > 0 || o.vcd_to < kMaxSeconds || !o.vcd_signals.empty()) && o.vcd.empty())
        bad.push_back("--vcd-from, --vcd-to and --vcd-signals choose what --vcd records: add --vcd FILE");
}

}  // namespace

// args starts with the command, not the program's name. The returned Options are complete only if
// problems.lines is still empty; otherwise they hold whatever could be read.
Options parse(const std::vector<std::string>& args, Problems& problems) {
    Options o;
    // For mistakes in the shape of the command. Bad values are added to the lines directly and
    // leave the usage flag alone, which keeps the two kinds apart for the caller.
    auto usage = [&](const std::string& line) {
        problems.lines.push_back(line);
        problems.usage = true;
    };
    if (args.empty()) {
        usage("no command");
        return o;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        o.command = "help";
        return o;
    }
    o.command = args[0];
    // An unknown command ends the reading at once, since its arguments could not be judged. Only
    // these three commands are taken here; test would be reported as unknown.
    if (o.command != "run" && o.command != "demo" && o.command != "window") {
        usage("unknown command '" + o.command + "'");
        return o;
    }
    Reader r(args, o);
    for (; r.i < args.size(); ++r.i) {
        // Bound before a group moves r.i on to the value, so a still names the option in the
        // message after the try block.
        const std::string& a = args[r.i];
        r.missing_value = false;
        try {
            // Order matters: the groups come before the test for a dash, which would otherwise
            // call every option unknown. What no group takes and has no dash is the firmware file,
            // once; a second one is an error.
            if (a == "--help" || a == "-h") o.command = "help";
            else if (r.stylus(a) || r.board(a) || r.debugging(a) || r.serial(a) || r.output(a)) {}
            else if (!a.empty() && a[0] == '-') usage("unknown option '" + a + "'");
            else if (o.elf.empty()) o.elf = a;
            else usage("unexpected argument '" + a + "'");
        } catch (const BadValue& e) {
            problems.lines.push_back(e.what());
        }
        if (r.missing_value) usage(a + " needs a value");
    }
    if (o.command == "help") {
        // A request for help anywhere on the line wins over mistakes made elsewhere, so those are
        // dropped.
        problems = {};
        return o;
    }
    if (o.elf.empty()) usage("no firmware file given");
    // A window keeps to the wall clock; a run or a demo, unless asked, goes as fast as it can.
    if (!r.speed_given && o.command != "window") o.speed_max = true;
    // Has to come before check_together, which is to see the options as a demo completes them.
    // Both add to the same list, so their findings follow those of the single arguments.
    settle_drawing(o, problems.lines);
    check_together(o, problems.lines);
    return o;
}

}  // namespace vbapp
