// vboard test: runs scenarios (probe/scenario.h) on the board and reports them.
#pragma once

#include <string>
#include <vector>

#include "probe/scenario.h"

namespace vb {
class Board;
}

namespace vbapp {

// Exit statuses of vboard test, as --help documents them. Several scenarios:
// the highest of theirs.
constexpr int kTestPassed = 0, kTestFailed = 1, kTestRefused = 2, kTestFault = 3, kTestTimeout = 4;

struct ScenarioResult {
    std::string file, name;
    int status = kTestPassed;
    // The step that failed (or was running at the fault or the timeout).
    int line = 0;
    std::string step, expected, seen;
    std::vector<std::string> files;  // written for the failure: the actual frame, the difference
    double virtual_s = 0, wall_s = 0;
    size_t steps_done = 0;
    std::string log;  // one line per step
};

struct RunSettings {
    std::string artefacts = ".";  // where a failed comparison writes its frames
    bool quiet = false;           // no step lines on standard output
};

ScenarioResult run_scenario(const vb::scenario::Scenario& sc, const RunSettings& rs);

// The gdb step: gdb-multiarch runs `commands` against a GDB server on a free
// loopback port while the board stands still; its output in `output`. An empty
// return is success, else why the client could not run.
std::string run_gdb_commands(vb::Board& board, const std::string& elf, const std::vector<std::string>& commands,
                             std::string& output);

// vboard test's command line (args after "test").
int test_main(const std::vector<std::string>& args);

// JUnit XML. A test case of its own, and the report around test cases.
std::string junit_case(const ScenarioResult& r);
void write_junit(const std::string& path, const std::vector<std::string>& cases, const std::vector<int>& statuses,
                 double wall_s);

}  // namespace vbapp
