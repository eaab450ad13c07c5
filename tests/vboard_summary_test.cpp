// The summary as a program reads it (--json) and the lines vboard prints as a
// run goes (guest warnings), and a run kept to the wall clock (--speed).
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string vboard() { return testing_paths::vboard_bin(); }

// A command line through the shell, its standard error kept apart.
Result run_err(const std::string& cmd) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path err = fs::path(testing_paths::out_dir()) / ("vboard_output-" + test + ".stderr");
    const testing_shell::Result r = testing_shell::run(cmd + " 2> " + err.string());
    std::ifstream f(err);
    return {r.status, r.out, std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>())};
}

// The firmware's guest warnings as they happen, each once, with the virtual time and
// where the firmware was; --quiet keeps them off.
TEST(VboardOutput, GuestWarningsAsTheyHappen) {
    const std::string elf = testing_paths::target_elf("blink");
    const Result r = run_err(vboard() + " run " + elf + " --seconds 0.3");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = "vboard: guest warning at 0.";
    const size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" s, PC reset+0x", at), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DAC (0x40007400) is not modelled", at), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(r.err.substr(at, r.err.find('\n', at) - at), at + 1), std::string::npos) << "printed twice\n"
                                                                                                << r.err;
    EXPECT_EQ(run_err(vboard() + " run " + elf + " --seconds 0.3 --quiet").err, "");
}

// --speed keeps a run to the wall clock: two virtual seconds at four times real
// time take at least half a second (a lower bound only: the machine may be slower).
TEST(VboardOutput, SpeedKeepsToTheWallClock) {
    const auto start = std::chrono::steady_clock::now();
    const Result r = run_err(vboard() + " run " + testing_paths::target_elf("blink") + " --seconds 2 --speed 4 --quiet");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  virtual time     2.000 s"), std::string::npos) << r.out;
    EXPECT_GE(wall, 0.5) << r.out;
}

// --json: the summary's fields with their units, the same values as the text.
TEST(VboardOutput, JsonSummary) {
    if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    const fs::path dir = fs::path(testing_paths::out_dir()) / "vboard_cli" / "json";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string json = (dir / "summary.json").string(), png = (dir / "end.png").string();
    const Result r = run_err(vboard() + " run " + testing_paths::firmware_elf() +
                             " --calibrate --seconds 20 --quiet --png " + png + " --json " + json);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each value printed as the text summary prints it, to compare line by line.
    const std::string script =
        "import json,sys; j=json.load(open(sys.argv[1]));"
        "print('  virtual time     %.3f s (SYSCLK %d MHz)' % (j['virtual_time_s'], j['sysclk_hz']//1000000));"
        "print('  LCD              device code %s, display %s, %d pixel writes' % (j['lcd']['device_code'],"
        " 'on' if j['lcd']['display_on'] else 'off', j['lcd']['pixel_writes']));"
        "print('  calibration      %s, %d taps' % ('done' if j['calibration']['done'] else 'not finished',"
        " j['calibration']['taps']));"
        "print('  coefficients     ' + ' '.join('%s=%d' % kv for kv in j['coefficients'].items()));"
        "[print('  LED %d            %d toggles, lit %.3f s' % (l['led'], l['toggles'], l['lit_s'])) for l in j['leds']];"
        "print('  stack high-water %d of %d bytes' % (j['stack']['high_water_bytes'], j['stack']['size_bytes']));"
        "print('  guest errors     %d' % j['guest_errors']);"
        "print('  files written    %s (' % j['files_written'][0]['path']);"
        "print('  fault            none' if j['fault'] is None else 'fault');"
        "print('  points plotted   %d' % j['points_plotted'])";
    const std::string lines = testing_shell::run("python3 -c \"" + script + "\" " + json).out;
    ASSERT_FALSE(lines.empty());
    std::istringstream in(lines);
    for (std::string l; std::getline(in, l);) EXPECT_NE(r.out.find(l), std::string::npos) << l << "\nin:\n" << r.out;
}

// The demo with another screen after its calibration: main clears it to blue, a
// GUI of its own, where the demo's is black. The calibration is the same.
std::string firmware_with_a_gui(const fs::path& dir) {
    const std::string elf = testing_paths::firmware_elf();
    // The first instruction after main's call of TS_Calibration: movs r0, #0 (Black) for LCD_Clear.
    const std::string dis = testing_shell::run("(arm-none-eabi-objdump -d --no-show-raw-insn " + elf +
                                               " | awk '/<main>:/,/^$/' | grep -A1 '<TS_Calibration>')").out;
    const size_t nl = dis.find('\n');
    if (nl == std::string::npos) return "";
    const auto addr = static_cast<uint32_t>(std::strtoul(dis.c_str() + nl + 1, nullptr, 16));
    std::ifstream in(elf, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, b.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_LOAD || addr < ph.p_vaddr || addr + 2 > ph.p_vaddr + ph.p_filesz) continue;
        char* insn = b.data() + ph.p_offset + (addr - ph.p_vaddr);
        if (static_cast<uint8_t>(insn[0]) != 0x00 || static_cast<uint8_t>(insn[1]) != 0x20) return "";
        insn[0] = 0x1F;  // movs r0, #0x1F: Blue
        fs::create_directories(dir);
        const fs::path out = dir / "gui.elf";
        std::ofstream(out, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
        return out.string();
    }
    return "";
}

// The calibration is done when the firmware says so (its texts, its coefficients),
// not when it shows the demo's black screen: --calibrate on such a firmware ends.
TEST(VboardOutput, CalibrationDoneOnAnotherFirmwaresWord) {
    const std::string elf = firmware_with_a_gui(fs::path(testing_paths::out_dir()) / "vboard_output" / "gui");
    ASSERT_FALSE(elf.empty()) << "main's screen after the calibration not found";
    const Result r = run_err(vboard() + " run " + elf + " --calibrate --seconds 30 --quiet");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  calibration      done, 5 taps\n"), std::string::npos) << r.out;
}

}  // namespace
