// The vboard command's runs as a user starts them: the summary, the demo, the outputs
// it writes and a run ended by a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/arch/engine.h"
#include "support/paths.h"
#include "support/vboard_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_vboard;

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

}  // namespace
