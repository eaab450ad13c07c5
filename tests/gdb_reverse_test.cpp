// Going back in time with the real client: gdb-multiarch in batch mode against
// `vboard run --gdb`, its reverse commands over the remote protocol's bs and bc.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/shell.h"

extern char** environ;

namespace {

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// vboard run --gdb 0 in the background, its standard error in a file the port is read from.
class Vboard {
public:
    Vboard(const std::string& elf, const std::string& extra, const std::string& name)
        : err_(testing_paths::out_dir() + "/" + name + ".err"), out_(testing_paths::out_dir() + "/" + name + ".out") {
        std::remove(err_.c_str());
        std::remove(out_.c_str());
        const std::string cmd = "exec " + quote(testing_paths::vboard_bin()) + " run " + quote(elf) + " --gdb 0 --quiet " +
                                extra + " > " + quote(out_) + " 2> " + quote(err_);
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        const std::string line = "waiting for GDB on 127.0.0.1:";
        for (int i = 0; i < 3000 && port_ < 0 && pid_ > 0; ++i) {
            const std::string err = slurp(err_);
            const size_t at = err.find(line);
            if (at != std::string::npos && err.find(' ', at + line.size()) != std::string::npos)
                port_ = std::atoi(err.c_str() + at + line.size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Vboard() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // Its exit status (-1: none within the time), then its standard output.
    int wait(int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string out() const { return slurp(out_); }

private:
    std::string err_, out_;
    pid_t pid_ = -1;
    int port_ = -1;
};

std::string gdb(const std::string& elf, int port, const std::vector<std::string>& commands) {
    std::string cmd = "timeout 600 gdb-multiarch -batch -nx " + quote(elf) + " -ex 'set confirm off' -ex " +
                      quote("target extended-remote 127.0.0.1:" + std::to_string(port));
    for (const auto& c : commands) cmd += " -ex " + quote(c);
    return testing_shell::run(cmd + " 2>&1").out;
}

// The text between each "==[" and "]==" marker line.
std::vector<std::string> dumps(const std::string& out) {
    std::vector<std::string> d;
    for (size_t at = out.find("==[\n"); at != std::string::npos; at = out.find("==[\n", at + 4)) {
        const size_t end = out.find("]==\n", at);
        if (end == std::string::npos) break;
        d.push_back(out.substr(at + 4, end - at - 4));
    }
    return d;
}

class GdbReverse : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v gdb-multiarch > /dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch is not installed";
    }
};

// Stepped through a table of instruction kinds (an SVC's entry and its
// handler's return among them), then reverse-stepi as often: every register and
// the words the table writes (its area, the stack with the exception frame) as
// they were before each step.
TEST_F(GdbReverse, ReverseStepiRestoresRegistersAndMemory) {
    const std::string elf = testing_paths::target_elf("history");
    Vboard v(elf, "--seconds 1", "gdb-reverse-stepi");
    ASSERT_GT(v.port(), 0);
    constexpr int kSteps = 16;
    const std::vector<std::string> dump = {"info registers", "x/4wx &area", "x/16wx 0x20001fc0"};
    std::vector<std::string> cmds = {"break kinds", "continue", "delete"};
    for (int i = 0; i < kSteps; ++i) {
        cmds.push_back("echo ==[\\n");
        cmds.insert(cmds.end(), dump.begin(), dump.end());
        cmds.push_back("echo ]==\\n");
        cmds.push_back("stepi");
    }
    for (int i = 0; i < kSteps; ++i) {
        cmds.push_back("reverse-stepi");
        cmds.push_back("echo ==[\\n");
        cmds.insert(cmds.end(), dump.begin(), dump.end());
        cmds.push_back("echo ]==\\n");
    }
    cmds.push_back("kill");
    const std::string out = gdb(elf, v.port(), cmds);
    const std::vector<std::string> d = dumps(out);
    ASSERT_EQ(d.size(), 2u * kSteps) << out;
    EXPECT_NE(out.find("svc_handler"), std::string::npos) << "the steps went through the handler\n" << out;
    for (int i = 0; i < kSteps; ++i) EXPECT_EQ(d[static_cast<size_t>(2 * kSteps - 1 - i)], d[static_cast<size_t>(i)]) << "step " << i;
}

// The variable written three times: reverse-continue from the end stops at
// each write, latest first, with the value before it; then at the start of
// history; forward again, the first write.
TEST_F(GdbReverse, ReverseContinueToAWatchpointAndTheStart) {
    const std::string elf = testing_paths::target_elf("history");
    Vboard v(elf, "--seconds 1", "gdb-reverse-watch");
    ASSERT_GT(v.port(), 0);
    const std::string out =
        gdb(elf, v.port(),
            {"break done", "continue", "delete", "watch *(int *)&counter", "reverse-continue", "reverse-continue",
             "reverse-continue", "echo ==begin\\n", "reverse-continue", "info registers pc", "continue", "kill"});
    const size_t third = out.find("Old value = 3\nNew value = 2\n");
    const size_t second = out.find("Old value = 2\nNew value = 1\n");
    const size_t begin = out.find("==begin");
    ASSERT_NE(third, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(third, second);
    EXPECT_NE(out.find("in writes ()"), std::string::npos) << "at the store\n" << out;
    ASSERT_NE(begin, std::string::npos) << out;
    EXPECT_NE(out.find("No more reverse-execution history.", begin), std::string::npos) << out;
    EXPECT_NE(out.find("<reset>", begin), std::string::npos) << "the start is the reset vector\n" << out;
    EXPECT_NE(out.find("New value = 1\n", begin), std::string::npos) << "forward again\n" << out;
}

// Reverse packets at the start of history, malformed ones, and a write in the
// past: the start is the replaylog stop, a bad packet an error, and a write
// starts a new branch that runs on live from the value written.
TEST_F(GdbReverse, BadPacketsAndANewBranch) {
    const std::string elf = testing_paths::target_elf("history");
    Vboard v(elf, "--seconds 1", "gdb-reverse-bad");
    ASSERT_GT(v.port(), 0);
    const std::string out = gdb(elf, v.port(),
                                {"maint packet bs", "maint packet bc", "maint packet bx", "maint packet b",
                                 "maint packet bsc", "break done", "continue", "delete", "watch *(int *)&counter",
                                 "reverse-continue", "set $r5 = 7", "monitor history", "continue",
                                 "reverse-continue", "kill"});
    size_t at = 0;
    for (const char* reply : {"T05replaylog:begin;", "T05replaylog:begin;", "E01", "E01", "E01"}) {
        at = out.find(std::string("received: \"") + reply + "\"", at);
        ASSERT_NE(at, std::string::npos) << reply << "\n" << out;
        ++at;
    }
    EXPECT_NE(out.find("Old value = 3\nNew value = 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("vboard: history from instruction 0:", at), std::string::npos) << out;
    EXPECT_EQ(out.find("the board stands in the past", at), std::string::npos) << "the write brought it to now\n" << out;
    const size_t branch = out.find("Old value = 2\nNew value = 7\n");
    ASSERT_NE(branch, std::string::npos) << "the store of the new branch\n" << out;
    EXPECT_NE(out.find("Old value = 7\nNew value = 2\n", branch), std::string::npos) << "back within it\n" << out;
}

// monitor watch-pixel: forward, each write of that pixel's GRAM word stops
// (the screen cleared white, then black for the calibration); back, the last
// write before now, with the PC at its store.
TEST_F(GdbReverse, WatchPixelForwardAndBack) {
    const std::string elf = testing_paths::firmware_elf();
    Vboard v(elf, "--seconds 2", "gdb-reverse-pixel");
    ASSERT_GT(v.port(), 0);
    const std::string out = gdb(elf, v.port(),
                                {"monitor watch-pixel 10 20", "continue", "continue", "output/x $pc", "echo \\n",
                                 "continue", "reverse-continue", "output/x $pc", "echo \\n", "monitor watch-pixel 240 0",
                                 "monitor watch-pixel off", "kill"});
    EXPECT_NE(out.find("vboard: watching pixel (10, 20)"), std::string::npos) << out;
    const size_t first = out.find("vboard: pixel (10, 20) written: 0x");
    ASSERT_NE(first, std::string::npos) << out;
    const size_t second = out.find("vboard: pixel (10, 20) written: 0x", first + 1);
    ASSERT_NE(second, std::string::npos) << out;
    const size_t back = out.find("vboard: pixel (10, 20) written next");
    ASSERT_NE(back, std::string::npos) << out;
    EXPECT_NE(out.find("LCD_Clear (", back), std::string::npos) << "at the store that writes it\n" << out;
    EXPECT_NE(out.find("watch-pixel X Y (X 0..239, Y 0..319)"), std::string::npos) << out;
    EXPECT_NE(out.find("vboard: no pixel watched"), std::string::npos) << out;
}

// Back over a semihosting program's output and forward to its exit: each
// line reaches standard output once, and GDB sees the program's own status.
TEST_F(GdbReverse, SemihostingOutputIsNotShownAgain) {
    const std::string elf = testing_paths::target_elf("hello");
    Vboard v(elf, "--semihosting", "gdb-reverse-semihosting");
    ASSERT_GT(v.port(), 0);
    const std::string out = gdb(elf, v.port(),
                                {"break _write", "continue", "continue", "continue", "continue", "reverse-continue",
                                 "reverse-continue", "reverse-continue", "delete", "continue"});
    EXPECT_NE(out.find("exited with code 03"), std::string::npos) << out;
    EXPECT_EQ(v.wait(60), 3);
    EXPECT_EQ(v.out(), "hello from the board\nchecksum edb4bfdd\ncase 1: ok\ncase 2: ok\ncase 3: ok\n");
}

// After the virtual user's taps reached the board live: back to the first read
// of the pen, registers as they were there; forward to the second read, the same too.
TEST_F(GdbReverse, BackAndForthAcrossRecordedInput) {
    const std::string elf = testing_paths::firmware_elf();
    Vboard v(elf, "--calibrate --seconds 12", "gdb-reverse-input");
    ASSERT_GT(v.port(), 0);
    const std::vector<std::string> regs = {"info registers r0 r1 r2 r3 r4 sp lr pc xpsr", "output TSC_Value_X", "echo \\n",
                                           "monitor time"};
    std::vector<std::string> cmds = {"break Touch_getAvarage"};
    const std::vector<std::vector<std::string>> moves = {
        {"continue"}, {"continue"}, {"continue", "reverse-continue", "reverse-continue"}, {"continue"}};
    for (const auto& move : moves) {
        cmds.insert(cmds.end(), move.begin(), move.end());
        cmds.push_back("echo ==[\\n");
        cmds.insert(cmds.end(), regs.begin(), regs.end());
        cmds.push_back("echo ]==\\n");
    }
    cmds.push_back("kill");
    const std::string out = gdb(elf, v.port(), cmds);
    const std::vector<std::string> d = dumps(out);
    ASSERT_EQ(d.size(), 4u) << out;
    EXPECT_EQ(d[2], d[0]) << "back at the first read\n" << out;
    EXPECT_EQ(d[3], d[1]) << "forward to the second\n" << out;
    EXPECT_NE(d[0], d[1]) << out;
}

}  // namespace
