// vboard --help: it documents exactly the options the program takes, and the program
// takes each option it documents.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/vboard_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_vboard;

// Every option, with a value it accepts.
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
    {"--stop-on-fault"}, {"--load-state", "@DIR/board.state"}, {"--flash-image", "@DIR/flash.bin"},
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

}  // namespace
