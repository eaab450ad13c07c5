// vboard test: the command line, one process per scenario, one merged report.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/scenario_run.h"
#include "io/error.h"

namespace vbapp {

namespace {

namespace fs = std::filesystem;
namespace sc = vb::scenario;

const char* const kTestUsage = R"(usage: vboard test SCENARIO.yaml [more.yaml ...] [--junit FILE] [--jobs N]
                   [--firmware ELF] [--quiet]

Runs each scenario (a firmware, its board and steps, in YAML; see README) on
the virtual board, from power-on, in virtual time. Several files run in
parallel, one process each, up to --jobs at once [the number of CPUs].

  --junit FILE     a JUnit XML report: one test case per scenario, with the
                   failed step, its line, and what was seen against what was
                   expected; a failed screen comparison writes the actual
                   frame and a difference image beside it
  --jobs N         scenarios run at once, 1 to 256
  --firmware ELF   run this image instead of the one each scenario names
  --quiet          no step lines, only the verdicts

Every file is read before anything runs: a syntax error, an unknown step, a
bad value, a missing firmware or PNG refuses the call, each problem with
its file and line, all at once.

Exit status: 0 every step of every scenario passed, 1 a step failed, 2 a
scenario or the command line was refused (nothing ran), 3 the firmware
faulted, 4 a scenario ran past its timeout; several scenarios: the highest.
)";

// What the command line asks for. An empty `junit` means no report is written, and an empty
// `firmware` means no override.
struct Args {
    std::vector<std::string> files;
    std::string junit, firmware;
    // hardware_concurrency may return 0 when the count is unknown. At least 1 is needed, because
    // with 0 run_parallel would never start a process.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    bool quiet = false, help = false;
};

// Walks the arguments once and collects each problem instead of stopping at the first, so the
// caller can show them together. Returns false if `problems` holds anything; `out` is then only
// partly meaningful.
bool parse_args(const std::vector<std::string>& a, Args& out, std::vector<std::string>& problems) {
    for (size_t i = 0; i < a.size(); ++i) {
        // Takes the argument after the current option and moves `i` onto it, so the loop does not
        // read it again as a file name. At the end of the line, or before an empty argument, it
        // records a problem and returns nothing.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= a.size() || a[i + 1].empty()) {
                problems.push_back(a[i] + " needs a value");
                return std::nullopt;
            }
            return a[++i];
        };
        if (a[i] == "--help" || a[i] == "-h") out.help = true;
        else if (a[i] == "--quiet") out.quiet = true;
        else if (a[i] == "--junit") out.junit = value().value_or("");
        else if (a[i] == "--firmware") out.firmware = value().value_or("");
        else if (a[i] == "--jobs") {
            const auto v = value();
            if (!v) continue;
            unsigned n = 0;
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            // from_chars stops at the first character that is no digit, so the end is checked too:
            // "4x" parses as 4 but is refused. "300" parses whole and fails the range, and a
            // number too big for unsigned sets `ec`.
            if (ec != std::errc() || end != v->data() + v->size() || n < 1 || n > 256)
                problems.push_back("--jobs: not a number 1 to 256: '" + *v + "'");
            else
                out.jobs = n;
        } else if (!a[i].empty() && a[i][0] == '-') problems.push_back("unknown option '" + a[i] + "'");
        else out.files.push_back(a[i]);
    }
    // Help needs no file, but another problem on the same command line still refuses the call.
    if (!out.help && out.files.empty()) problems.push_back("no scenario file given");
    return problems.empty();
}

// The whole file as bytes, or nothing if it cannot be opened. An empty file gives an empty string,
// which callers can tell from a failure.
std::optional<std::string> slurp(const std::string& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on Linux and then read as empty, so the file
    // type is tested first. With `ec` a missing path gives false instead of an exception.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The one-line result for the console. A refusal shows its problem text and no times, since
// nothing ran; a status without a case of its own is printed as FAIL with the step.
std::string verdict(const ScenarioResult& r) {
    char t[64];
    std::snprintf(t, sizeof t, " (%.3f virtual s, %.2f s wall)", r.virtual_s, r.wall_s);
    switch (r.status) {
    case kTestPassed: return "PASS " + r.file + t;
    case kTestTimeout: return "TIMEOUT " + r.file + ":" + std::to_string(r.line) + t;
    case kTestFault: return "FAULT " + r.file + ":" + std::to_string(r.line) + t;
    case kTestRefused: return "REFUSED " + r.file + ":" + std::to_string(r.line) + ": " + r.seen;
    default: return "FAIL " + r.file + ":" + std::to_string(r.line) + " " + r.step + t;
    }
}

// A started process and the two files it writes. `index` is its place in `all`, which puts the
// result in the right slot whatever order the processes end in.
struct Child {
    pid_t pid = -1;
    size_t index = 0;
    std::string log, fragment;
};

// Runs the scenarios `jobs` at a time, one process each; their output is shown
// whole, scenario by scenario, as each ends. Returns each one's test case and status.
void run_parallel(const std::vector<sc::Scenario>& all, const Args& a, const RunSettings& rs,
                  std::vector<std::string>& cases, std::vector<int>& statuses) {
    // If the system names no temporary directory, the path is empty and the template becomes
    // relative to the current directory.
    std::error_code ec;
    const std::string tmpl = (fs::temp_directory_path(ec) / "vboard-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it gets a writable copy ending in a null byte.
    std::vector<char> dir(tmpl.begin(), tmpl.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) throw vb::Error("cannot make a temporary directory for the scenarios' reports");
    const fs::path tmp(dir.data());
    std::vector<Child> running;
    size_t next = 0;
    cases.assign(all.size(), "");
    statuses.assign(all.size(), kTestPassed);
    // fork copies unwritten stdio text into the child, whose own fflush would print it a second
    // time. What is pending now is therefore written first.
    std::fflush(stdout);
    std::fflush(stderr);
    while (next < all.size() || !running.empty()) {
        // Fills the free places, then waits below for one process to end. With five files and
        // `--jobs 2`, 0 and 1 start at once, and 2 starts as soon as either ends.
        while (next < all.size() && running.size() < a.jobs) {
            Child c;
            c.index = next;
            c.log = (tmp / (std::to_string(next) + ".log")).string();
            c.fragment = (tmp / (std::to_string(next) + ".xml")).string();
            c.pid = fork();
            if (c.pid < 0) throw vb::Error("cannot start a process for " + all[next].file);
            if (c.pid == 0) {
                // The copies dup2 makes on 1 and 2 do not inherit close-on-exec, so programs the
                // scenario starts still write to the log, while the spare descriptor closes in
                // them.
                const int fd = open(c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
                const ScenarioResult r = run_scenario(all[next], rs);
                std::printf("%s\n", verdict(r).c_str());
                // The temporary stream closes at the end of this statement, so the fragment is on
                // disk before _exit. The parent takes a missing or empty fragment to mean that the
                // process died early.
                std::ofstream(c.fragment, std::ios::binary) << junit_case(r);
                std::fflush(stdout);
                // _exit skips the parent's inherited exit handlers and does not flush stdio, hence
                // the fflush before it. The scenario's status travels as the exit code.
                _exit(r.status);
            }
            running.push_back(c);
            ++next;
        }
        int st = 0;
        const pid_t done = wait(&st);
        auto it = std::find_if(running.begin(), running.end(), [&](const Child& c) { return c.pid == done; });
        if (it == running.end()) continue;
        // Copied, because erase invalidates the iterator.
        const Child c = *it;
        running.erase(it);
        std::fputs(slurp(c.log).value_or("").c_str(), stdout);
        std::fflush(stdout);
        const auto fragment = slurp(c.fragment);
        // A process ended by a signal has no exit code and counts as a fault.
        int status = WIFEXITED(st) ? WEXITSTATUS(st) : kTestFault;
        if (!fragment || fragment->empty()) {
            // The process died before its report: its own error, with what it printed.
            ScenarioResult r;
            r.file = all[c.index].file;
            r.name = all[c.index].name;
            // Even an exit code of 0 is raised to a fault when there is no report; a higher status
            // is kept.
            r.status = status = std::max(status, kTestFault);
            r.step = "process";
            r.expected = "the scenario's process to end with a report";
            r.seen = WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st)) : "no report";
            r.log = slurp(c.log).value_or("");
            cases[c.index] = junit_case(r);
            std::printf("%s\n", verdict(r).c_str());
        } else {
            cases[c.index] = *fragment;
        }
        // Stored by index, so the report follows the command line and not the order of finishing.
        statuses[c.index] = status;
    }
    // With `ec`, a failed clean-up does not throw and leaves the results as they are.
    fs::remove_all(tmp, ec);
}

}  // namespace

// Works in two phases: all files are parsed first, and one problem in any of them refuses the
// whole call. Otherwise the scenarios run, the report is written if asked for, and the highest
// status becomes the exit status.
int test_main(const std::vector<std::string>& args) {
    Args a;
    std::vector<std::string> problems;
    if (!parse_args(args, a, problems)) {
        for (const auto& p : problems) std::fprintf(stderr, "vboard test: %s\n", p.c_str());
        std::fprintf(stderr, "Try 'vboard test --help'.\n");
        return kTestRefused;
    }
    if (a.help) {
        std::fputs(kTestUsage, stdout);
        return kTestPassed;
    }
    const auto wall0 = std::chrono::steady_clock::now();
    // Every file read, every problem found, before anything runs.
    std::vector<sc::Scenario> all;
    std::vector<std::string> cases;
    std::vector<int> statuses;
    sc::ParseOptions po;
    po.firmware = a.firmware;
    std::error_code ec;
    // Checked before the loop takes its `before` mark, so this problem is not charged to a
    // scenario's test case.
    if (!a.firmware.empty() && !fs::is_regular_file(a.firmware, ec)) problems.push_back("--firmware: no file " + a.firmware);
    for (const std::string& f : a.files) {
        const auto text = slurp(f);
        // `problems` grows across all files; the entries from this mark on belong to the current
        // file and are joined with "; " in its test case.
        const size_t before = problems.size();
        if (!text) problems.push_back(f + ": cannot read the file");
        else all.push_back(sc::parse(*text, f, problems, po));
        if (problems.size() > before) {
            ScenarioResult r;
            r.file = f;
            r.name = fs::path(f).stem().string();
            r.status = kTestRefused;
            r.step = "scenario";
            r.expected = "a scenario the board can run";
            for (size_t i = before; i < problems.size(); ++i) r.seen += (i > before ? "; " : "") + problems[i];
            cases.push_back(junit_case(r));
            statuses.push_back(kTestRefused);
        }
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (!problems.empty()) {
        for (const auto& p : problems) std::fprintf(stderr, "vboard test: %s\n", p.c_str());
        std::fprintf(stderr, "vboard test: refused: %zu problem%s, nothing ran\n", problems.size(),
                     problems.size() == 1 ? "" : "s");
        if (!a.junit.empty()) write_junit(a.junit, cases, statuses, wall_s);
        return kTestRefused;
    }
    RunSettings rs;
    rs.quiet = a.quiet;
    // Artefacts go beside the report: "out/r.xml" gives "out". A bare "r.xml" has an empty parent,
    // which the next line turns into ".".
    rs.artefacts = a.junit.empty() ? "." : fs::path(a.junit).parent_path().string();
    if (rs.artefacts.empty()) rs.artefacts = ".";
    // A single scenario runs in this process, so its output appears as it is produced instead of
    // from a log at the end.
    if (all.size() == 1) {
        const ScenarioResult r = run_scenario(all[0], rs);
        std::printf("%s\n", verdict(r).c_str());
        cases = {junit_case(r)};
        statuses = {r.status};
    } else {
        run_parallel(all, a, rs, cases, statuses);
    }
    if (!a.junit.empty())
        write_junit(a.junit, cases, statuses,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    const size_t passed = static_cast<size_t>(std::count(statuses.begin(), statuses.end(), kTestPassed));
    if (all.size() > 1) std::printf("vboard test: %zu of %zu scenarios passed\n", passed, all.size());
    // max_element needs a non-empty range. parse_args demands at least one file, and each file
    // that gets this far has a status.
    return *std::max_element(statuses.begin(), statuses.end());
}

}  // namespace vbapp
