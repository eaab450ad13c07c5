// The vboard command as a user runs it: its help, its summary, and its answers to bad input.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "cpu/arch/engine.h"
#include "board/board.h"
#include "io/elf.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Outcome {
    int status = -1;  // exit status, when it exited
    int signal = 0;   // the signal that ended it, if one did
    bool timed_out = false;
    std::string out, err;
};

// Runs vboard with `args`, stdin from /dev/null; kills it after timeout_s of wall time.
// With `signal_after`, sends `sig` once that much of wall time has passed.
Outcome run_vboard(const std::vector<std::string>& args, double timeout_s = 120, int sig = 0,
                   double signal_after = 0) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    const std::string bin = testing_paths::vboard_bin();
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + bin + ": " + std::strerror(rc));
    }

    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    auto left_ms = [&] {
        using std::chrono::milliseconds;
        auto ms = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return static_cast<int>(std::max<long long>(ms, 0));
    };
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    const auto signal_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(signal_after);
    bool signalled = sig == 0;
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !r.timed_out) {
        int wait_ms = left_ms();
        if (!signalled) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= signal_at) {
                kill(pid, sig);
                signalled = true;
            } else {
                wait_ms = std::min<int>(wait_ms, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      signal_at - now).count()) + 1);
            }
        }
        if (poll(fds, 2, wait_ms) == 0) r.timed_out = left_ms() == 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    int st = 0;
    while (!r.timed_out && waitpid(pid, &st, WNOHANG) == 0) {
        if (left_ms() == 0) r.timed_out = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (r.timed_out) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    for (const auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

// Whatever the input, the program ends by itself, by exit, without a sanitizer's report.
void expect_clean_end(const Outcome& r) {
    EXPECT_FALSE(r.timed_out) << "hung; stderr:\n" << r.err;
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal << "; stderr:\n" << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
}

bool is_png(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    char sig[8] = {};
    f.read(sig, sizeof sig);
    return std::string(sig, 8) == "\x89PNG\r\n\x1a\n";
}

Bytes firmware_bytes() {
    std::ifstream f(testing_paths::firmware_elf(), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const void* data, size_t n) {
    std::ofstream f(p, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Header tables edited through copies: the file's bytes carry no alignment promise.
template <class T>
T get(const Bytes& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
template <class T>
void put(Bytes& b, size_t off, const T& v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

// The loadable segment that `which` selects, and where its program header lies in the file.
std::pair<Elf32_Phdr, size_t> segment(const Bytes& b, bool (*which)(const Elf32_Phdr&)) {
    const auto eh = get<Elf32_Ehdr>(b, 0);
    for (int i = 0; i < eh.e_phnum; ++i) {
        const size_t off = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
        const auto ph = get<Elf32_Phdr>(b, off);
        if (ph.p_type == PT_LOAD && which(ph)) return {ph, off};
    }
    throw std::runtime_error("no such segment in the firmware");
}

void edit_segment(Bytes& b, bool (*which)(const Elf32_Phdr&), const std::function<void(Elf32_Phdr&)>& edit) {
    auto [ph, off] = segment(b, which);
    edit(ph);
    put(b, off, ph);
}

bool code(const Elf32_Phdr& p) { return p.p_paddr == 0x08000000; }
bool data(const Elf32_Phdr& p) { return p.p_vaddr >= 0x20000000 && p.p_filesz > 0; }
bool stack(const Elf32_Phdr& p) { return p.p_vaddr >= 0x20000000 && p.p_filesz == 0; }

void move_to(Elf32_Phdr& p, uint32_t addr) { p.p_paddr = p.p_vaddr = addr; }

// File offset of a flash address in the code segment.
size_t flash_offset(const Bytes& b, uint32_t addr) {
    const Elf32_Phdr ph = segment(b, code).first;
    return ph.p_offset + (addr - ph.p_paddr);
}

using Patch = std::function<void(Bytes&)>;

// One way to run vboard and what it must answer. In args, "@ELF" is the built firmware,
// "@FW" its directory and "@DIR" a directory of the case's own, which holds "fw.elf" (the
// firmware with `patch` applied) and "pen.txt" (`script`) when those are given.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;            // 1 bad input, 2 usage, 3 fault, 4 not reached, 0 done
    std::string message;   // in stderr for 1 and 2, in stdout (the summary) otherwise
    Patch patch = nullptr;
    const char* script = nullptr;
    bool command_line = false;  // a problem with the command line itself: "Try 'vboard --help'." follows
};

// A bad value on the command line: bad input, reported before anything runs.
CliCase value_case(const char* name, std::vector<std::string> args, std::string message) {
    return {name, std::move(args), 1, std::move(message), nullptr, nullptr, true};
}
CliCase usage_case(const char* name, std::vector<std::string> args, std::string message) {
    return {name, std::move(args), 2, std::move(message), nullptr, nullptr, true};
}

std::ostream& operator<<(std::ostream& os, const CliCase& c) { return os << c.name; }

const std::vector<std::string> kScriptRun = {"run", "@ELF", "--script", "@DIR/pen.txt", "--seconds", "0.1"};
std::vector<std::string> run_with(std::vector<std::string> extra) {
    std::vector<std::string> a = {"run", "@ELF", "--seconds", "0.1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}
const std::vector<std::string> kPatchedRun = {"run", "@DIR/fw.elf", "--seconds", "0.05"};

// An undefined instruction at the demo's reset entry.
void udf_at_reset(Bytes& b) {
    const auto reset = vb::ElfImage::load(testing_paths::firmware_elf(), vb::Board::memory_map()).find("Reset_Handler");
    put<uint16_t>(b, flash_offset(b, static_cast<uint32_t>(reset->value & ~1u)), 0xDE00);  // udf #0
}

const CliCase kCases[] = {
    // Usage.
    usage_case("NoCommand", {}, "no command"),
    usage_case("UnknownCommand", {"fly", "@ELF"}, "unknown command 'fly'"),
    usage_case("NoFirmware", {"run"}, "no firmware file given"),
    usage_case("UnknownOption", run_with({"--frobnicate"}), "unknown option '--frobnicate'"),
    usage_case("MissingValue", {"run", "@ELF", "--seconds"}, "--seconds needs a value"),
    usage_case("OptionForAValue", {"run", "@ELF", "--seconds", "--quiet"}, "--seconds needs a value"),
    usage_case("TwoFirmwareFiles", {"run", "@ELF", "@ELF"}, "unexpected argument"),
    value_case("FigureWithoutCalibration", run_with({"--figure", "star"}), "add --calibrate"),
    value_case("UnknownFigure", run_with({"--calibrate", "--figure", "heart"}), "unknown figure 'heart'"),
    value_case("EmptyFileName", run_with({"--png", ""}), "--png: empty file name"),
    value_case("UnknownEngine", run_with({"--engine", "qemu"}), "--engine: unknown engine 'qemu' (thumb, unicorn)"),
    value_case("UnknownCycleModel", run_with({"--cycle-model", "exact"}),
               "--cycle-model: unknown model 'exact' (manual, simple)"),
    // Coordinates and times.
    value_case("PolylineOffPanelX", run_with({"--calibrate", "--polyline", "10,10 240,10"}), "point 240,10 is off the panel"),
    value_case("PolylineOffPanelY", run_with({"--calibrate", "--polyline", "10,-1 20,10"}), "point 10,-1 is off the panel"),
    value_case("PolylineNotXY", run_with({"--calibrate", "--polyline", "10;10 20,20"}), "point '10;10' is not X,Y"),
    value_case("PolylineOnePoint", run_with({"--calibrate", "--polyline", "10,10"}), "at least two points"),
    value_case("NegativeSeconds", {"run", "@ELF", "--seconds", "-1"}, "--seconds: must not be negative"),
    value_case("NegativeScreenshotTime", run_with({"--png-at", "-0.5:@DIR/a.png"}), "--png-at: must not be negative"),
    value_case("HugeSeconds", {"run", "@ELF", "--seconds", "1e9"}, "--seconds: 1e9 s is too long: at most 1000000 virtual seconds"),
    value_case("HugeScreenshotTime", run_with({"--png-at", "1e300:@DIR/a.png"}), "--png-at: 1e300 s is too long"),
    value_case("EndlessDrawing", run_with({"--calibrate", "--figure", "star", "--draw-speed", "1e-9"}), "the drawing would take more than 1000000 virtual seconds"),
    // Malformed numbers.
    value_case("SecondsWithUnit", {"run", "@ELF", "--seconds", "1.5s"}, "--seconds: not a number: '1.5s'"),
    value_case("SecondsHex", {"run", "@ELF", "--seconds", "0x10"}, "--seconds: not a number: '0x10'"),
    value_case("SecondsInfinite", {"run", "@ELF", "--seconds", "inf"}, "--seconds: not a number: 'inf'"),
    value_case("SecondsOverflow", {"run", "@ELF", "--seconds", "1e999"}, "--seconds: not a number: '1e999'"),
    value_case("SecondsEmpty", {"run", "@ELF", "--seconds", ""}, "--seconds: not a number: ''"),
    value_case("SeedNegative", run_with({"--seed", "-1"}), "--seed: not a number: '-1'"),
    value_case("SeedBlankNegative", run_with({"--seed", " -1"}), "--seed: not a number"),
    value_case("SeedOverflow", run_with({"--seed", "18446744073709551616"}), "--seed: 18446744073709551616 is out of range"),
    value_case("LcdCodeNotHex", run_with({"--lcd-code", "93g0"}), "--lcd-code: not a hexadecimal number: '93g0'"),
    value_case("LcdCodeTooWide", run_with({"--lcd-code", "10000"}), "--lcd-code: 10000 is out of range: 0 to FFFF"),
    value_case("ScaleZero", run_with({"--scale", "0"}), "--scale: 0 is out of range: 1 to 16"),
    value_case("ScaleTooLarge", run_with({"--scale", "17"}), "--scale: 17 is out of range: 1 to 16"),
    value_case("NoiseNotANumber", run_with({"--noise", "loud"}), "--noise: not a number"),
    value_case("SpikesAboveOne", run_with({"--spikes", "1.5"}), "--spikes: 1.5 is out of range: a probability, 0 to 1"),
    value_case("DrawSpeedZero", run_with({"--calibrate", "--figure", "star", "--draw-speed", "0"}),
               "--draw-speed: must be positive"),
    value_case("SpeedZero", run_with({"--speed", "0"}), "--speed: 0 is out of range: above 0, at most 1000, or max"),
    value_case("AimNegative", run_with({"--aim", "-2"}), "--aim: must not be negative"),
    // Every problem with the command line at once, the value first as it was given.
    value_case("AllProblemsAtOnce", run_with({"--figure", "triangle", "--scale", "17"}),
               "--scale: 17 is out of range: 1 to 16\nvboard: --figure: unknown figure 'triangle'"),
    value_case("ScreenshotPastTheEnd", {"run", "@ELF", "--png-at", "5:@DIR/x.png", "--seconds", "1"},
               "--png-at 5:"),
    value_case("VcdWindowWithoutVcd", run_with({"--vcd-from", "1"}), "add --vcd FILE"),
    value_case("VcdUnknownSignal", run_with({"--vcd", "@DIR/t.vcd", "--vcd-signals", "CS,MISO"}),
               "--vcd-signals: unknown signal 'MISO'"),
    value_case("VcdWindowBackwards", run_with({"--vcd", "@DIR/t.vcd", "--vcd-from", "2", "--vcd-to", "1"}),
               "--vcd-to: ends before --vcd-from"),
    // Outputs that cannot be written: one line naming the path.
    {"OutputDirectoryImpossible", {"demo", "@ELF", "--out", "/proc/nope", "--seconds", "0.01"}, 1,
     "cannot create the directory /proc/nope"},
    {"ScreenshotDirectoryImpossible", run_with({"--png", "/proc/nope/a.png"}), 1,
     "cannot create the directory /proc/nope"},
    // A trace into a directory that is not there: refused, the directory not made.
    {"VcdDirectoryMissing", run_with({"--vcd", "@DIR/none/x.vcd"}), 1, "none/x.vcd: cannot create the VCD file"},
    {"JsonUnwritable", run_with({"--json", "@DIR/none/s.json"}), 1, "--json: cannot write"},
    // A run that did not reach what it was asked: its own status.
    {"CalibrationNotFinished", {"demo", "@ELF", "--seconds", "1", "--out", "@DIR"}, 4,
     "calibration      not finished, 0 taps"},
    // Someone else's firmware for the board: it runs; the unmodelled DAC it writes is
    // named once, and --strict makes that access end the run.
    {"OtherFirmware", {"run", "@TARGETS/blink.elf", "--seconds", "0.3"}, 0,
     "  unmodelled       DAC (0x40007400)"},
    {"OtherFirmwareLedBlinks", {"run", "@TARGETS/blink.elf", "--seconds", "0.3"}, 0, "  LED 1            "},
    {"OtherFirmwareStrict", {"run", "@TARGETS/blink.elf", "--seconds", "0.3", "--strict"}, 4,
     "the first access to DAC (0x40007400) ended the run"},
    {"OtherFirmwareStrictBusError", {"run", "@TARGETS/blink.elf", "--seconds", "0.3", "--strict"}, 4,
     "  unmodelled       DAC (0x40007400) (a bus error under --strict)"},
    // A BKPT with no debugger and no --semihosting is a fault, as on silicon.
    {"BkptWithoutDebugger", {"run", "@TARGETS/hello.elf", "--seconds", "0.3"}, 3,
     "breakpoint instruction with no debugger attached"},
    // Firmware files.
    {"MissingElf", {"run", "@DIR/none.elf"}, 1, "none.elf: cannot open the firmware file"},
    {"DirectoryAsElf", {"run", "@DIR"}, 1, ": not a regular file"},
    {"DeviceAsElf", {"run", "/dev/zero"}, 1, "/dev/zero: not a regular file"},
    {"HostProgram", {"run", "/bin/true"}, 1, "/bin/true: not a 32-bit ELF file"},
    {"RelocatableObject", {"run", "@FW/main.o"}, 1, "main.o: not an executable ELF file"},
    {"EmptyFile", kPatchedRun, 1, "fw.elf: not an ELF file", [](Bytes& b) { b.clear(); }},
    {"TextFile", kPatchedRun, 1, "fw.elf: not an ELF file", [](Bytes& b) { b.assign({'h', 'i', '\n'}); }},
    {"X86Elf", kPatchedRun, 1, "fw.elf: not an ARM ELF file (machine 3)",
     [](Bytes& b) { put<uint16_t>(b, offsetof(Elf32_Ehdr, e_machine), EM_386); }},
    {"TruncatedHeader", kPatchedRun, 1, "fw.elf: truncated ELF header", [](Bytes& b) { b.resize(30); }},
    {"TruncatedHalf", kPatchedRun, 1, "fw.elf: truncated", [](Bytes& b) { b.resize(b.size() / 2); }},
    {"NoVectorTable", kPatchedRun, 1, "fw.elf: no vector table at the start of flash",
     [](Bytes& b) { edit_segment(b, code, [](Elf32_Phdr& p) { move_to(p, 0x08010000); }); }},
    {"StackPointerInFlash", kPatchedRun, 1, "initial stack pointer 0x08000000 is not in RAM",
     [](Bytes& b) { put<uint32_t>(b, flash_offset(b, 0x08000000), 0x08000000); }},
    {"ResetVectorNotThumb", kPatchedRun, 1, "reset vector 0x08000100 is not a Thumb address in flash",
     [](Bytes& b) { put<uint32_t>(b, flash_offset(b, 0x08000004), 0x08000100); }},
    {"HeaderTablesPastEnd", kPatchedRun, 1, "fw.elf: truncated: the file ends before its header tables",
     [](Bytes& b) { put<uint32_t>(b, offsetof(Elf32_Ehdr, e_phoff), static_cast<uint32_t>(b.size())); }},
    {"NoProgramHeaders", kPatchedRun, 1, "fw.elf: no program headers",
     [](Bytes& b) { put<uint16_t>(b, offsetof(Elf32_Ehdr, e_phnum), 0); }},
    {"SegmentPastEnd", kPatchedRun, 1, "a segment runs past the end of the file",
     [](Bytes& b) { edit_segment(b, code, [](Elf32_Phdr& p) { p.p_offset = 0xFFFFF000; }); }},
    {"SegmentFileAboveMemory", kPatchedRun, 1, "corrupt segment: file size above memory size",
     [](Bytes& b) { edit_segment(b, data, [](Elf32_Phdr& p) { p.p_memsz = p.p_filesz - 4; }); }},
    // Any image runs; what needs the demo's symbols is left out of the summary.
    {"StrippedSymbols", kPatchedRun, 0, "stack high-water not measured", [](Bytes& b) {
         const auto eh = get<Elf32_Ehdr>(b, 0);
         for (int i = 0; i < eh.e_shnum; ++i) {
             const size_t off = eh.e_shoff + static_cast<size_t>(i) * eh.e_shentsize + offsetof(Elf32_Shdr, sh_type);
             if (get<uint32_t>(b, off) == SHT_SYMTAB) put<uint32_t>(b, off, SHT_PROGBITS);
         }
     }},
    // Segments outside flash and RAM.
    {"CodeInPeripherals", kPatchedRun, 1, "segment at 0x40000000 (",
     [](Bytes& b) { edit_segment(b, code, [](Elf32_Phdr& p) { move_to(p, 0x40000000); }); }},
    {"CodePastFlashEnd", kPatchedRun, 1, "segment at 0x0807FFF0 (",
     [](Bytes& b) { edit_segment(b, code, [](Elf32_Phdr& p) { move_to(p, 0x0807FFF0); }); }},
    {"DataLoadedBelowFlash", kPatchedRun, 1, "segment at 0x00000000 (",
     [](Bytes& b) { edit_segment(b, data, [](Elf32_Phdr& p) { p.p_paddr = 0; }); }},
    {"DataWrappingTheAddressSpace", kPatchedRun, 1, "segment at 0xFFFFFFF0 (",
     [](Bytes& b) { edit_segment(b, data, [](Elf32_Phdr& p) { move_to(p, 0xFFFFFFF0); }); }},
    {"StackPastRamEnd", kPatchedRun, 1, "segment at 0x2000FF00 (1024 bytes) lies outside flash and RAM",
     [](Bytes& b) { edit_segment(b, stack, [](Elf32_Phdr& p) { move_to(p, 0x2000FF00); }); }},
    // A firmware that faults: the summary names the instruction.
    {"FaultAtReset", kPatchedRun, 3, "FAULT            undefined instruction at Default_Reset_Handler+0x0", udf_at_reset},
    // ... and its handler, an endless loop, runs to the end of the run: a hang, said so.
    {"FaultAtResetHangsInTheHandler", kPatchedRun, 3,
     "  in handler       HardFault_Handler from 0.000000 s to the end of the run: the firmware hangs in its fault handler",
     udf_at_reset},
    // Stylus scripts: the message names the file and the line.
    {"ScriptUnknownCommand", kScriptRun, 1, "pen.txt:3: unknown command 'hover'", nullptr, "# pen\n\nhover 10 10\n"},
    {"ScriptOffPanelX", kScriptRun, 1, "pen.txt:2: x 240 is off the panel (0..239)", nullptr, "wait 1\ndown 240 10\n"},
    {"ScriptOffPanelY", kScriptRun, 1, "pen.txt:1: y -1 is off the panel (0..319)", nullptr, "tap 10 -1 0.1\n"},
    {"ScriptNegativeTime", kScriptRun, 1, "pen.txt:1: negative time -0.5", nullptr, "wait -0.5\n"},
    {"ScriptHugeTime", kScriptRun, 1, "pen.txt:1: time 1e9 is too long", nullptr, "wait 1e9\n"},
    {"ScriptRunsTooLong", kScriptRun, 1, "pen.txt: runs past 1000000 virtual seconds", nullptr,
     "wait 1000000\nwait 1000000\ntap 10 10 0.1\n"},
    {"ScriptBadNumber", kScriptRun, 1, "pen.txt:1: bad number '1.5s'", nullptr, "wait 1.5s\n"},
    {"ScriptHexNumber", kScriptRun, 1, "pen.txt:1: bad number '0x10'", nullptr, "down 0x10 5\n"},
    {"ScriptMissingArgument", kScriptRun, 1, "pen.txt:1: missing argument: move <x> <y> <seconds>", nullptr,
     "move 10 10\n"},
    {"ScriptTrailingJunk", kScriptRun, 1, "pen.txt:2: trailing junk 'now'", nullptr, "down 1 1\nup now\n"},
    {"ScriptMoveWhileUp", kScriptRun, 1, "pen.txt:1: move while the pen is up", nullptr, "move 10 10 1\n"},
    {"ScriptDownTwice", kScriptRun, 1, "pen.txt:2: the pen is already down", nullptr, "down 1 1\ndown 2 2\n"},
    {"ScriptMissing", {"run", "@ELF", "--script", "@DIR/none.txt"}, 1, "none.txt: cannot open"},
    {"ScriptIsDirectory", {"run", "@ELF", "--script", "@DIR"}, 1, ": not a regular file"},
    // Runs that end: on the internal oscillator the clock's picoseconds fall exactly on
    // the end, which once left the run loop waiting for ever.
    {"ShortRunWithoutCrystal", {"run", "@ELF", "--no-crystal", "--seconds", "0.05"}, 0,
     "virtual time     0.050 s (SYSCLK 8 MHz)"},
    {"ZeroSeconds", {"run", "@ELF", "--seconds", "0"}, 0, "virtual time     0.000 s"},
};

// The arguments with "@ELF", "@FW" and "@DIR" filled in.
std::vector<std::string> expand(const std::vector<std::string>& args, const fs::path& dir) {
    const std::pair<std::string, std::string> subst[] = {
        {"@ELF", testing_paths::firmware_elf()}, {"@FW", testing_paths::firmware_dir()},
        {"@TARGETS/", testing_paths::target_elf("").substr(0, testing_paths::target_elf("").size() - 4)},
        {"@DIR", dir.string()}};
    std::vector<std::string> out;
    for (std::string a : args) {
        for (const auto& [from, to] : subst)
            if (auto p = a.find(from); p != std::string::npos) a.replace(p, from.size(), to);
        out.push_back(a);
    }
    return out;
}

class VboardCli : public ::testing::TestWithParam<CliCase> {
protected:
    void SetUp() override {
        dir_ = fs::path(testing_paths::out_dir()) / "vboard_cli" / GetParam().name;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    fs::path dir_;
};

// Each input gets its documented exit status and a message saying what is wrong, and no crash.
TEST_P(VboardCli, AnswersWithStatusAndMessage) {
    const CliCase& c = GetParam();
    if (c.patch) {
        Bytes b = firmware_bytes();
        ASSERT_GT(b.size(), sizeof(Elf32_Ehdr));
        c.patch(b);
        write_file(dir_ / "fw.elf", b.data(), b.size());
    }
    if (c.script) write_file(dir_ / "pen.txt", c.script, std::strlen(c.script));

    const Outcome r = run_vboard(expand(c.args, dir_));
    expect_clean_end(r);
    EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
    if (c.status == 1 || c.status == 2) {
        EXPECT_EQ(r.err.rfind("vboard: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr:\n" << r.err;
        EXPECT_EQ(r.err.find("Try 'vboard --help'.") != std::string::npos, c.command_line) << r.err;
        EXPECT_EQ(r.out, "") << "no half summary after an error";
    } else {
        EXPECT_EQ(r.out.rfind("vboard summary\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << "stdout:\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, VboardCli, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every option, with a value it accepts. The list of features maps onto these.
const std::vector<std::vector<std::string>> kOptions = {
    {"--script", "@DIR/pen.txt"}, {"--calibrate"}, {"--aim", "2"}, {"--figure", "spiral"},
    {"--polyline", "10,10 200,300"}, {"--draw-speed", "80"}, {"--speed", "max"}, {"--seconds", "3.5"},
    {"--no-crystal"}, {"--json", "@DIR/summary.json"},
    {"--lcd-code", "8989"}, {"--lcd-first-read", "0"}, {"--noise", "0"}, {"--spikes", "0.01"},
    {"--seed", "42"}, {"--png", "@DIR/a.png"}, {"--png-at", "1.5:@DIR/b.png"}, {"--scale", "3"},
    {"--vcd", "@DIR/t.vcd"}, {"--out", "@DIR/pictures"}, {"--quiet"}, {"--reference"}, {"--strict"},
    {"--on-reset", "stop"},
    {"--vcd-from", "1", "--vcd", "@DIR/t.vcd"}, {"--vcd-to", "2", "--vcd", "@DIR/t.vcd"},
    {"--vcd-signals", "CS,DCLK,LED5", "--vcd", "@DIR/t.vcd"}, {"--gdb", "127.0.0.1:0"}, {"--semihosting"},
    {"--record", "@DIR/rec.txt"}, {"--record-scenario", "@DIR/rec.yaml"}, {"--engine", "unicorn"},
    {"--engine", "thumb"}, {"--lockstep"}, {"--cycle-model", "simple"}, {"--cycle-model", "manual"},
    {"--stop-on-fault"}, {"--load-state", "@DIR/board.state"},
    {"--help"},
    {"--uart1", "stdio"}, {"--uart2", "@DIR/u2.txt"}, {"--uart5", "tcp:0"}, {"--uart1-input", "@DIR/pen.txt"},
    {"--uart1-log", "@DIR/u1.log"},
};

// --help documents exactly the options the program accepts, the commands and the exit statuses.
TEST(VboardHelp, DocumentsEveryOption) {
    const Outcome r = run_vboard({"--help"});
    expect_clean_end(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::set<std::string> documented, accepted;
    for (size_t at = r.out.find("--"); at != std::string::npos; at = r.out.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < r.out.size() && (std::islower(static_cast<unsigned char>(r.out[end])) ||
                                      std::isdigit(static_cast<unsigned char>(r.out[end])) || r.out[end] == '-'))
            ++end;
        documented.insert(r.out.substr(at, end - at));
    }
    for (const auto& o : kOptions) accepted.insert(o[0]);
    EXPECT_EQ(documented, accepted);

    for (const char* text : {"vboard run FIRMWARE.elf", "vboard demo FIRMWARE.elf", "Exit status: 0 done, 1 bad input",
                             "2 bad", "3 the firmware faulted", "4 the run did not reach", "130 or 143",
                             "square, circle, star", "summary"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    // The same text wherever --help stands.
    EXPECT_EQ(run_vboard({"-h"}).out, r.out);
    EXPECT_EQ(run_vboard({"run", "x.elf", "--quiet", "--help"}).out, r.out);
}

// Each documented option is taken with a good value: the run goes on to open the firmware file.
TEST(VboardHelp, AcceptsEveryDocumentedOption) {
    const fs::path dir = fs::path(testing_paths::out_dir()) / "vboard_cli" / "options";
    // Good values: the files they name go into a directory that exists, on a fresh tree too.
    fs::create_directories(dir);
    for (const auto& o : kOptions) {
        if (o[0] == "--help") continue;
        // --record records a window session.
        std::vector<std::string> args = {o[0].rfind("--record", 0) == 0 ? "window" : "run", "@DIR/none.elf", "--calibrate"};
        args.insert(args.end(), o.begin(), o.end());
        const Outcome r = run_vboard(expand(args, dir));
        expect_clean_end(r);
        EXPECT_EQ(r.status, 1) << o[0] << ": " << r.err;
        EXPECT_NE(r.err.find("cannot open the firmware file"), std::string::npos) << o[0] << ": " << r.err;
    }
}

// The engine VBOARD_ENGINE gives the board, and the cycle model it runs.
std::string cycle_model_line() {
    const vb::EngineKind e = vb::default_engine();
    return std::string("  cycle model      ") + (e == vb::EngineKind::Unicorn ? "simple" : "manual") + ", engine " +
           vb::engine_name(e) + "\n";
}

// A short run prints the whole summary and writes the screenshots and the trace it was asked for.
TEST(VboardRun, ShortRunPrintsSummaryAndWritesOutputs) {
    const fs::path dir = fs::path(testing_paths::out_dir()) / "vboard_cli" / "short_run";
    fs::remove_all(dir);
    const std::string elf = testing_paths::firmware_elf(), png = (dir / "end.png").string(),
                      early = (dir / "early.png").string(), vcd = (dir / "touch.vcd").string();
    const Outcome r =
        run_vboard({"run", elf, "--seconds", "0.5", "--quiet", "--png", png, "--png-at", "0.2:" + early, "--vcd", vcd});
    expect_clean_end(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "--quiet: no progress line";
    for (const std::string& line : std::vector<std::string>{
             "vboard summary\n", "  firmware         " + elf + "\n", "  virtual time     0.500 s (SYSCLK 72 MHz)\n",
             "  wall time        ", cycle_model_line(), "  LCD              device code 0x9320, display ",
             "  last text        ", "  coefficients     A2=", " B2=", " C2=", " D2=", " E2=", " F2=", "  points plotted   0\n",
             "  LED 1            ", "  LED 5            ", " toggles, lit ", "  stack high-water ",
             " of 1024 bytes\n", "  guest errors     0\n", "  files written    " + early + " (", ", " + png + " (",
             ", " + vcd + " (", "  fault            none\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << r.out;

    EXPECT_TRUE(is_png(png));
    EXPECT_TRUE(is_png(early));
    std::ifstream trace(vcd);
    std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("$enddefinitions"), std::string::npos);
}

// The demo as `make run` runs it: the virtual user calibrates and draws a star; both pictures,
// the summary of a good session, and on stderr nothing but progress lines.
TEST(VboardRun, DemoCalibratesAndDraws) {
    const fs::path dir = fs::path(testing_paths::out_dir()) / "vboard_cli" / "demo";
    fs::remove_all(dir);
    const Outcome r = run_vboard({"demo", testing_paths::firmware_elf(), "--out", dir.string()}, 900);
    expect_clean_end(r);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : std::vector<std::string>{
             "display on", "  calibration      done, 5 taps\n", "  guest errors     0\n",
             "  files written    " + (dir / "calibration.png").string() + " (",
             ", " + (dir / "screen.png").string() + " (", "  fault            none\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << r.out;
    auto field = [&](const std::string& label) {
        const size_t at = r.out.find(label);
        if (at == std::string::npos) return std::string();
        return r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
    };
    int x = -1, y = -1, n = -1;
    EXPECT_EQ(std::sscanf(field("last text        \"").c_str(), "X=%4d; Y=%4d\"%n", &x, &y, &n), 2) << r.out;
    EXPECT_EQ(n, 15) << "14 characters and the closing quote";
    EXPECT_GT(std::stoul(field("points plotted   ")), 100u);
    double mean = 99, worst = 99;
    EXPECT_EQ(std::sscanf(field("touch accuracy   ").c_str(), "mean %lf px, max %lf px over", &mean, &worst), 2)
        << r.out;
    EXPECT_LT(mean, 2.0);
    EXPECT_LT(worst, 4.0);
    unsigned used = 0, size = 0;
    EXPECT_EQ(std::sscanf(field("stack high-water ").c_str(), "%u of %u bytes", &used, &size), 2);
    EXPECT_LT(used, size);
    EXPECT_TRUE(is_png(dir / "calibration.png"));
    EXPECT_TRUE(is_png(dir / "screen.png"));

    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
        EXPECT_TRUE(line.rfind("vboard: ", 0) == 0 && line.find(" virtual s, ") != std::string::npos &&
                    line.find(" s wall") != std::string::npos)
            << "not a progress line: " << line;
}

// --vcd-from, --vcd-to and --vcd-signals choose what the VCD records: only those wires,
// opening with their levels at the start, and nothing after the end.
TEST(VboardRun, VcdWindowAndSignals) {
    const fs::path dir = fs::path(testing_paths::out_dir()) / "vboard_cli" / "vcd_window";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string vcd = (dir / "part.vcd").string();
    const Outcome r = run_vboard({"run", testing_paths::firmware_elf(), "--seconds", "0.8", "--quiet", "--vcd", vcd,
                                  "--vcd-from", "0.3", "--vcd-to", "0.6", "--vcd-signals", "CS,DCLK,LED5"});
    expect_clean_end(r);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(vcd);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const char* wire : {" CS ", " DCLK ", " LED5 "}) EXPECT_NE(text.find(wire), std::string::npos) << wire;
    for (const char* wire : {" DIN ", " DOUT ", " PENIRQ ", " LED1 "}) EXPECT_EQ(text.find(wire), std::string::npos) << wire;
    // Timestamps after the #0 of the header: from 0.3 s to 0.6 s only.
    std::istringstream in(text.substr(text.find("$end\n", text.find("$dumpvars")) + 5));
    long long first = -1, last = -1;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '#') {
            const long long t = std::stoll(line.substr(1));
            if (first < 0) first = t;
            last = t;
        }
    EXPECT_EQ(first, 300'000'000) << "the window opens at 0.3 s";
    EXPECT_LE(last, 600'000'000);
    EXPECT_NE(r.out.find(vcd + " ("), std::string::npos) << "the summary lists it with its size\n" << r.out;
}

// A script and the virtual user drive the pen together, each at the times it says: a tap
// scripted after the calibration is tracked, and taps before it are no obstacle.
TEST(VboardRun, ScriptAndVirtualUserTogether) {
    const fs::path dir = fs::path(testing_paths::out_dir()) / "vboard_cli" / "script_and_user";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const char* script = "wait 0.5\ntap 60 80 0.05\nwait 11.5\ntap 120 200 0.3\n";
    write_file(dir / "late.txt", script, std::strlen(script));
    const Outcome r = run_vboard({"run", testing_paths::firmware_elf(), "--calibrate", "--script",
                                  (dir / "late.txt").string(), "--quiet"},
                                 600);
    expect_clean_end(r);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  calibration      done, 5 taps\n"), std::string::npos) << r.out;
    unsigned points = 0;
    const size_t at = r.out.find("  points plotted   ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(std::sscanf(r.out.c_str() + at, "  points plotted   %u", &points), 1);
    EXPECT_GT(points, 5u) << "the scripted tap after the calibration was tracked\n" << r.out;
}

// With the display left off by the bring-up, the virtual user follows the screens in the
// controller's memory: the calibration ends, and the run does too.
TEST(VboardRun, CalibratesWithTheDisplayOff) {
    const Outcome r = run_vboard({"run", testing_paths::firmware_elf(), "--lcd-code", "9325", "--calibrate",
                                  "--quiet"},
                                 600);
    expect_clean_end(r);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("display off"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  calibration      done, 5 taps\n"), std::string::npos) << r.out;
}

// Ctrl-C or SIGTERM mid-run: the outputs are written, the VCD closed on a whole record, the
// summary says so, and the status is 128 plus the signal.
TEST(VboardRun, InterruptedRunWritesEverything) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const fs::path dir = fs::path(testing_paths::out_dir()) / "vboard_cli" / ("interrupted" + std::to_string(sig));
        fs::remove_all(dir);
        const std::string vcd = (dir / "t.vcd").string();
        const Outcome r = run_vboard({"demo", testing_paths::firmware_elf(), "--out", dir.string(), "--vcd", vcd,
                                      "--quiet"},
                                     300, sig, 3);
        expect_clean_end(r);
        EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("  run              interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM")),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  fault            none\n"), std::string::npos) << r.out;
        EXPECT_TRUE(is_png(dir / "screen.png"));
        std::ifstream f(vcd);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "the VCD ends on a whole line";
        EXPECT_NE(text.find("$enddefinitions"), std::string::npos);
    }
}

// Corrupted firmware files, seeded: each ends in a message, a summary or a fault, never a crash or a hang.
TEST(VboardRun, SurvivesCorruptedFirmware) {
    const Bytes good = firmware_bytes();
    ASSERT_GT(good.size(), 0x2000u);
    const auto eh = get<Elf32_Ehdr>(good, 0);
    const size_t code_off = flash_offset(good, 0x08000000);
    // The ELF header and program headers, the section headers, and the vector table and code.
    const std::pair<size_t, size_t> regions[] = {
        {0, eh.e_phoff + static_cast<size_t>(eh.e_phnum) * eh.e_phentsize},
        {eh.e_shoff, good.size()},
        {code_off, code_off + 0x4000},
    };
    const fs::path dir = fs::path(testing_paths::out_dir()) / "vboard_cli" / "corrupted";
    fs::create_directories(dir);
    std::mt19937 rng(20240611);
    for (int n = 0; n < 24; ++n) {
        Bytes b = good;
        const auto [lo, hi] = regions[n % 3];
        std::string changes;
        for (int k = 0, count = 1 + static_cast<int>(rng() % 8); k < count; ++k) {
            const size_t at = lo + rng() % (hi - lo);
            b[at] = static_cast<uint8_t>(rng());
            changes.append(1, ' ').append(std::to_string(at));
        }
        const fs::path file = dir / ("corrupt" + std::to_string(n) + ".elf");
        write_file(file, b.data(), b.size());
        SCOPED_TRACE(file.string() + ", bytes changed at" + changes);
        const Outcome r = run_vboard({"run", file.string(), "--seconds", "0.05", "--quiet"}, 60);
        expect_clean_end(r);
        if (r.status == 1) {
            // In lockstep an encoding the architecture leaves unpredictable may run
            // differently on the two engines: the run ends there, saying so.
            const bool diverged =
                vb::default_engine() == vb::EngineKind::Lockstep && r.err.rfind("vboard: lockstep: ", 0) == 0;
            if (!diverged) {
                EXPECT_EQ(r.err.rfind("vboard: " + file.string() + ": ", 0), 0u) << r.err;
            }
        } else {
            EXPECT_TRUE(r.status == 0 || r.status == 3) << "status " << r.status << "\n" << r.err;
            EXPECT_EQ(r.out.rfind("vboard summary\n", 0), 0u) << r.out;
        }
    }
}

}  // namespace
