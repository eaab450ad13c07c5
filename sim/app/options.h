// The vboard command line: what a run is asked to do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/console.h"
#include "cpu/arch/engine.h"
#include "probe/user.h"

namespace vbapp {

// Exit statuses, as --help documents them.
constexpr int kExitDone = 0, kExitBadInput = 1, kExitUsage = 2, kExitFault = 3, kExitNotReached = 4;

// Longest run accepted: well inside the board's 64-bit picosecond clock.
constexpr double kMaxSeconds = 1e6;

extern const char* const kUsage;

struct Options {
    std::string command, elf, script, figure, polyline, png, vcd, json, out = "build/demo";
    vb::Polyline drawing;  // the figure or the polyline
    std::vector<std::pair<double, std::string>> png_at;
    bool calibrate = false, crystal = true, quiet = false, seconds_set = false, reference = false, strict = false;
    bool stop_on_reset = false;  // --on-reset stop
    std::optional<vb::EngineKind> engine;  // else the board's default
    vb::CycleModel cycle_model = vb::CycleModel::Manual;
    bool semihosting = false;
    bool stop_on_fault = false;  // the run ends at the first fault, before its handler runs
    std::string record;          // window: the session as a stylus script
    std::string load_state;      // a state file (monitor save) to go on from
    std::string flash_image;     // the flash kept in this file across runs
    std::string record_scenario; // window: the session as a scenario, S its screen checkpoints
    double pace = 1;             // virtual seconds per wall second (window: 1; run and demo: max)
    bool speed_max = false;      // not paced
    double seconds = 10, aim = 0, speed = 60, noise = 1.5, spikes = 0.001;
    double vcd_from = 0, vcd_to = kMaxSeconds;
    std::vector<std::string> vcd_signals;  // empty: all
    int scale = 2;
    uint64_t seed = 1;
    uint16_t lcd_code = 0x9320;
    std::optional<uint16_t> lcd_first;
    std::string gdb_host = "127.0.0.1";
    int gdb_port = -1;  // -1: no debugger
    Consoles::Config uart;  // --uartN, --uartN-log, --uartN-input
};

// Every problem with a command line, each a line of its own. `usage` says
// whether any of them is about the shape of the command (an unknown option,
// a missing value) rather than a bad value.
struct Problems {
    std::vector<std::string> lines;
    bool usage = false;
};

// The options, or the problems (all of them) in `problems`.
Options parse(const std::vector<std::string>& args, Problems& problems);

}  // namespace vbapp
