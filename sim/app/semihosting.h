// ARM semihosting for on-target test programs (BKPT 0xAB), answered as QEMU's
// -semihosting does for what newlib's rdimon start-up, stdio and time use. The
// firmware is not trusted with the host's files: only the console (":tt") and
// the features file open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "board/board.h"

namespace vbapp {

class Semihosting {
public:
    Semihosting(vb::Board& board, std::string cmdline);
    // The core's handler: the value for r0.
    uint32_t call(vb::SemihostingCall& c);
    // Where the program's standard output goes (else straight to stdout).
    void set_stdout(std::function<void(const std::string&)> fn) { stdout_ = std::move(fn); }
    // A call the board does not answer, by number and name: the run fails with it.
    const std::string& error() const { return error_; }
    // Whether the program's output so far ends a line (or there is none).
    bool at_line_start() const { return at_line_start_; }

private:
    uint32_t word(uint32_t addr);
    void wrote(const std::string& s);
    std::string bytes(uint32_t addr, uint32_t len);
    uint32_t fail(int err) {
        errno_ = err;
        return 0xFFFFFFFF;
    }

    void to_stdout(const std::string& s) {
        if (replay_) return;
        if (stdout_) return stdout_(s);
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    }
    std::function<void(const std::string&)> stdout_;
    vb::Board& board_;
    std::string cmdline_, error_;
    int errno_ = 0;
    uint32_t features_pos_ = 0;
    uint32_t epoch_;          // SYS_TIME: the host's clock at the start, on by virtual seconds
    uint32_t heap_base_ = 0;   // past the image's data in RAM
    uint32_t stack_base_ = 0;  // the initial SP of the vector table
    bool at_line_start_ = true;
    // What standard input gave each read, by the instruction count of its call:
    // a debugger's re-run of history gets the same again, and nothing is shown twice.
    struct Given {
        uint32_t r0;
        std::string bytes;
    };
    std::map<uint64_t, Given> given_;
    bool replay_ = false;
    uint32_t read_stdin(uint32_t buf, uint32_t len, bool one);
};

}  // namespace vbapp
