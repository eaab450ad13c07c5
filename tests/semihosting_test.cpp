// On-target test programs print and end with their status through semihosting,
// the same on the board as on QEMU's Cortex-M3 (stm32vldiscovery -semihosting).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "support/paths.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
};

// A shell command's standard output and exit status; stdin from /dev/null.
Result shell(const std::string& cmd) {
    Result r;
    FILE* p = popen((cmd + " < /dev/null").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Semihosting, ProgramPrintsAndExitsWithItsStatus) {
    const std::string elf = testing_paths::target_elf("hello");
    const Result board = shell(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>/dev/null");
    EXPECT_EQ(board.status, 3);
    EXPECT_EQ(board.out, "hello from the board\nchecksum edb4bfdd\ncase 1: ok\ncase 2: ok\ncase 3: ok\n");
    // Its stderr is vboard's, beside the summary.
    const Result err = shell(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>&1 >/dev/null");
    EXPECT_NE(err.out.find("a line on stderr\n"), std::string::npos) << err.out;
    EXPECT_NE(err.out.find("  exit status      3 (semihosting)"), std::string::npos) << err.out;
}

TEST(Semihosting, SameOutputAndStatusAsQemu) {
    if (shell("command -v qemu-system-arm").status != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    const std::string elf = testing_paths::target_elf("hello");
    const Result board = shell(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>/dev/null");
    const Result qemu = shell("timeout 60 qemu-system-arm -M stm32vldiscovery -nographic -monitor none -serial none "
                              "-semihosting -kernel " + elf + " 2>/dev/null");
    EXPECT_EQ(qemu.status, 3) << qemu.out;
    EXPECT_EQ(board.status, qemu.status);
    EXPECT_EQ(board.out, qemu.out);
}

}  // namespace
