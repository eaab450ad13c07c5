// The vboard program as a test runs it: a process with its outputs and exit status.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_vboard {

struct Outcome {
    int status = -1;  // exit status, when it exited
    int signal = 0;   // the signal that ended it, if one did
    bool timed_out = false;
    std::string out, err;
};

// Runs vboard with `args`, stdin from /dev/null; kills it after timeout_s of wall time.
// With `signal_after`, sends `sig` once that much of wall time has passed.
Outcome run_vboard(const std::vector<std::string>& args, double timeout_s = 120, int sig = 0,
                   double signal_after = 0);

// Whatever the input, the program ends by itself, by exit, without a sanitizer's report.
void expect_clean_end(const Outcome& r);

bool is_png(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const void* data, size_t n);

// The arguments with "@ELF" (the built firmware), "@FW" (its directory), "@TARGETS/"
// (where the test programs are) and "@DIR" (`dir`) filled in.
std::vector<std::string> expand(const std::vector<std::string>& args, const std::filesystem::path& dir);

}  // namespace testing_vboard
