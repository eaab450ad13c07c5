// The vboard command's answers to bad input: the command line, files, scripts and
// firmware images broken on purpose; each gets its exit status and a message, never a crash.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/arch/engine.h"
#include "io/elf.h"
#include "support/paths.h"
#include "support/vboard_process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace testing_vboard;

// Reads the file anew on each call, so one case's patch cannot reach another. A file that cannot
// be opened yields an empty vector, which is why callers check the size before they touch the
// headers.
Bytes firmware_bytes() {
    std::ifstream f(testing_paths::firmware_elf(), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Header tables edited through copies: the file's bytes carry no alignment promise.
template <class T>
T get(const Bytes& b, size_t off) {
    // The caller must make sure that off plus the size of T lies within b. The bytes are taken in
    // the host's order, so host and firmware must agree on it.
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
// T decides how many bytes are overwritten, so callers that pass plain constants spell it out.
// put<uint16_t> at e_machine changes two bytes, while a deduced int would write four and wipe out
// part of e_version after it. The same bounds apply as for get.
template <class T>
void put(Bytes& b, size_t off, const T& v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

// The loadable segment that `which` selects, and where its program header lies in the file.
std::pair<Elf32_Phdr, size_t> segment(const Bytes& b, bool (*which)(const Elf32_Phdr&)) {
    // Expects headers that are still intact: the walk trusts e_phoff, e_phnum and e_phentsize as
    // they stand in b.
    const auto eh = get<Elf32_Ehdr>(b, 0);
    for (int i = 0; i < eh.e_phnum; ++i) {
        const size_t off = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
        const auto ph = get<Elf32_Phdr>(b, off);
        // The first match wins. Program headers of other types are passed over, since they may
        // describe the same addresses as a loadable segment.
        if (ph.p_type == PT_LOAD && which(ph)) return {ph, off};
    }
    throw std::runtime_error("no such segment in the firmware");
}

void edit_segment(Bytes& b, bool (*which)(const Elf32_Phdr&), const std::function<void(Elf32_Phdr&)>& edit) {
    // segment returns a copy of the header, so the edit takes effect only when put writes it back
    // at the offset it came from. The segment's contents do not move, and this lets a case set the
    // header at odds with the file.
    auto [ph, off] = segment(b, which);
    edit(ph);
    put(b, off, ph);
}

// Matches the exact start of flash, so after a patch moves this segment neither code nor
// flash_offset finds it again. Work out offsets before moving it.
bool code(const Elf32_Phdr& p) { return p.p_paddr == 0x08000000; }
// Judged by the address it runs at, in RAM. Its load address is a separate field, which
// DataLoadedBelowFlash changes alone. The non-zero file size sets it apart from segments that
// merely reserve memory.
bool data(const Elf32_Phdr& p) { return p.p_vaddr >= 0x20000000 && p.p_filesz > 0; }
// RAM with no bytes in the file. segment picks the first such header, and StackPastRamEnd counts
// on that one being 1024 bytes long.
bool stack(const Elf32_Phdr& p) { return p.p_vaddr >= 0x20000000 && p.p_filesz == 0; }

// Sets the load and the run address together, so that the message under test can name one address
// whichever of the two the loader reports.
void move_to(Elf32_Phdr& p, uint32_t addr) { p.p_paddr = p.p_vaddr = addr; }

// File offset of a flash address in the code segment.
size_t flash_offset(const Bytes& b, uint32_t addr) {
    const Elf32_Phdr ph = segment(b, code).first;
    // Address 0x08000004, the reset vector, thus lies 4 bytes past the segment's p_offset. The
    // address must belong to the code segment; that is not checked here.
    return ph.p_offset + (addr - ph.p_paddr);
}

using Patch = std::function<void(Bytes&)>;

// One way to run vboard and what it must answer. In args, "@ELF" is the built firmware,
// "@FW" its directory and "@DIR" a directory of the case's own, which holds "fw.elf" (the
// firmware with `patch` applied) and "pen.txt" (`script`) when those are given.
struct CliCase {
    // Also names the case's directory and the GoogleTest instance, so it must be unique and made
    // of letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    int status;            // 1 bad input, 2 usage, 3 fault, 4 not reached, 0 done
    std::string message;   // in stderr for 1 and 2, in stdout (the summary) otherwise
    // Run on a fresh copy of the firmware inside the test body. Without it no fw.elf is written,
    // so a row that uses kPatchedRun needs one.
    Patch patch = nullptr;
    // A C string whose terminator is not written to the file; null means no pen.txt is made.
    const char* script = nullptr;
    bool command_line = false;  // a problem with the command line itself: "Try 'vboard --help'." follows
};

// A bad value on the command line: bad input, reported before anything runs.
CliCase value_case(const char* name, std::vector<std::string> args, std::string message) {
    return {name, std::move(args), 1, std::move(message), nullptr, nullptr, true};
}
// Differs from value_case in the status, 2 instead of 1. Both set command_line, so the pointer to
// --help is required after the message.
CliCase usage_case(const char* name, std::vector<std::string> args, std::string message) {
    return {name, std::move(args), 2, std::move(message), nullptr, nullptr, true};
}

// GoogleTest prints a failing parameter through this operator; without it the output would be a
// dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const CliCase& c) { return os << c.name; }

// The table below copies this list while it is being initialised, so it has to stay above kCases:
// objects in one source file are initialised from top to bottom. kPatchedRun is bound by the same
// order.
const std::vector<std::string> kScriptRun = {"run", "@ELF", "--script", "@DIR/pen.txt", "--seconds", "0.1"};
// Puts the options under test behind a command line that is valid without them, so the complaint
// can only stem from the extra ones. The short run length keeps a wrongly accepted value from
// costing much time.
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

class VboardCli : public ::testing::TestWithParam<CliCase> {
protected:
    void SetUp() override {
        dir_ = fs::path(testing_paths::out_dir()) / "vboard_cli" / GetParam().name;
        // Clears what an earlier run left, so a stale fw.elf or pen.txt cannot stand in for one
        // this case failed to write. Nothing removes the directory afterwards, which keeps the
        // inputs of a failed case at hand.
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
        // The patches write at header offsets without checking, so an unreadable or tiny firmware
        // file must stop the case here.
        ASSERT_GT(b.size(), sizeof(Elf32_Ehdr));
        c.patch(b);
        write_file(dir_ / "fw.elf", b.data(), b.size());
    }
    if (c.script) write_file(dir_ / "pen.txt", c.script, std::strlen(c.script));

    const Outcome r = run_vboard(expand(c.args, dir_));
    expect_clean_end(r);
    EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
    if (c.status == 1 || c.status == 2) {
        // rfind with position 0 can match only at the start, so this is a "starts with" test that
        // does not search the rest of the text.
        EXPECT_EQ(r.err.rfind("vboard: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr:\n" << r.err;
        // Compares two truth values, so it fails both when the hint is missing from a command line
        // problem and when it turns up after, say, a bad firmware file.
        EXPECT_EQ(r.err.find("Try 'vboard --help'.") != std::string::npos, c.command_line) << r.err;
        EXPECT_EQ(r.out, "") << "no half summary after an error";
    } else {
        // Statuses 0, 3 and 4 all belong to runs that took place, so even a faulted or unfinished
        // one must print the summary.
        EXPECT_EQ(r.out.rfind("vboard summary\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << "stdout:\n" << r.out;
    }
}

// The generator makes the row's name the last part of the test name, as in
// Inputs/VboardCli.AnswersWithStatusAndMessage/NoCommand, so a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Inputs, VboardCli, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Corrupted firmware files, seeded: each ends in a message, a summary or a fault, never a crash or a hang.
TEST(VboardRun, SurvivesCorruptedFirmware) {
    const Bytes good = firmware_bytes();
    // flash_offset walks the headers of these bytes, so a missing or stunted firmware file has to
    // end the test first.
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
    // A fixed seed makes the same 24 files on each run for the same firmware, so a failure can be
    // repeated.
    std::mt19937 rng(20240611);
    for (int n = 0; n < 24; ++n) {
        Bytes b = good;
        // The regions take turns, which gives each of them 8 of the 24 files.
        const auto [lo, hi] = regions[n % 3];
        std::string changes;
        // count is drawn once per file, from 1 to 8.
        for (int k = 0, count = 1 + static_cast<int>(rng() % 8); k < count; ++k) {
            const size_t at = lo + rng() % (hi - lo);
            // Keeps the low 8 bits of the draw. The new value may equal the old one and a position
            // may come up twice, so fewer bytes than count may really differ.
            b[at] = static_cast<uint8_t>(rng());
            changes.append(1, ' ').append(std::to_string(at));
        }
        const fs::path file = dir / ("corrupt" + std::to_string(n) + ".elf");
        write_file(file, b.data(), b.size());
        // Attaches the file and the changed offsets to any failure below, and the file itself
        // stays on disk to be run by hand.
        SCOPED_TRACE(file.string() + ", bytes changed at" + changes);
        const Outcome r = run_vboard({"run", file.string(), "--seconds", "0.05", "--quiet"}, 60);
        expect_clean_end(r);
        if (r.status == 1) {
            // In lockstep an encoding the architecture leaves unpredictable may run
            // differently on the two engines: the run ends there, saying so.
            const bool diverged =
                vb::default_engine() == vb::EngineKind::Lockstep && r.err.rfind("vboard: lockstep: ", 0) == 0;
            // A divergence message carries no file name, so the prefix is required of the other
            // refusals only.
            if (!diverged) {
                EXPECT_EQ(r.err.rfind("vboard: " + file.string() + ": ", 0), 0u) << r.err;
            }
        } else {
            // Damage that did no harm or was not reached ends in 0, and a faulting firmware in 3.
            // Status 4 is not accepted, as this command line asks for nothing that could be left
            // unreached.
            EXPECT_TRUE(r.status == 0 || r.status == 3) << "status " << r.status << "\n" << r.err;
            EXPECT_EQ(r.out.rfind("vboard summary\n", 0), 0u) << r.out;
        }
    }
}

}  // namespace
