// On-target test programs print and end with their status through semihosting,
// the same on the board as on QEMU's Cortex-M3 (stm32vldiscovery -semihosting).
#include <gtest/gtest.h>

#include <string>

#include "support/paths.h"
#include "support/shell.h"

namespace {

using testing_shell::Result;
using testing_shell::run;

// Runs the built hello image under semihosting and checks what comes out of the process: standard
// output, standard error and exit status. The first test pins vboard's results to fixed values.
// The second runs the same image on QEMU as well and requires equal output and status, and is
// skipped where QEMU is not installed.
TEST(Semihosting, ProgramPrintsAndExitsWithItsStatus) {
    const std::string elf = testing_paths::target_elf("hello");
    // Standard error is dropped so that the exact comparison of the output sees only what the
    // program printed.
    const Result board = run(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>/dev/null");
    EXPECT_EQ(board.status, 3);
    EXPECT_EQ(board.out, "hello from the board\nchecksum edb4bfdd\ncase 1: ok\ncase 2: ok\ncase 3: ok\n");
    // Its stderr is vboard's, beside the summary.
    const Result err = run(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>&1 >/dev/null");
    EXPECT_NE(err.out.find("a line on stderr\n"), std::string::npos) << err.out;
    EXPECT_NE(err.out.find("  exit status      3 (semihosting)"), std::string::npos) << err.out;
}

TEST(Semihosting, SameOutputAndStatusAsQemu) {
    if (run("command -v qemu-system-arm").status != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    const std::string elf = testing_paths::target_elf("hello");
    const Result board = run(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>/dev/null");
    const Result qemu = run("timeout 60 qemu-system-arm -M stm32vldiscovery -nographic -monitor none -serial none "
                              "-semihosting -kernel " + elf + " 2>/dev/null");
    // Checked against 3 first, so two runs failing alike cannot pass as agreement; a QEMU stopped
    // by timeout gives 124.
    EXPECT_EQ(qemu.status, 3) << qemu.out;
    EXPECT_EQ(board.status, qemu.status);
    EXPECT_EQ(board.out, qemu.out);
}

// The calls newlib makes, answered as QEMU answers them (the clocks count, the
// console is no terminal here, a bad handle is EBADF, the heap from the image's end
// to the stack, the stack from the vector table's SP).
TEST(Semihosting, CallsNewlibMakesAnsweredAsQemu) {
    const std::string elf = testing_paths::target_elf("semicalls");
    const Result board = run(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>/dev/null");
    EXPECT_EQ(board.status, 0) << board.out;
    for (const char* line : {"istty stdin 0x00000000\n", "istty 99 0xffffffff\n", "errno 0x00000009\n",
                             "iserror -1 0x00000001\n", "iserror 0 0x00000000\n", "heapinfo 0x00000000\n",
                             "  word 0x20002000\n  word 0x20002000\n  word 0x20000000\n", "clock counts yes\n",
                             "time counts yes\n", "elapsed counts yes\n", "tickfreq set yes\n"})
        EXPECT_NE(board.out.find(line), std::string::npos) << line << "\n" << board.out;
    if (run("command -v qemu-system-arm").status != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    const Result qemu = run("timeout 60 qemu-system-arm -M stm32vldiscovery -nographic -monitor none -serial none "
                            "-semihosting -kernel " + elf + " 2>&1 >/dev/null");
    EXPECT_EQ(qemu.status, 0);
    // QEMU writes SYS_WRITE0's text to its standard error; the board to its standard output.
    // The image is sized for QEMU's 8 KB of RAM: the same heap and stack there.
    EXPECT_EQ(board.out, qemu.out);
}

// The console's input through SYS_READC and SYS_READ; a call the board does not
// answer is named, on a line of its own before the summary.
TEST(Semihosting, ConsoleInputAndAnUnansweredCall) {
    const std::string elf = testing_paths::target_elf("semiconsole");
    const Result r = run("(printf 'xhello' | " + testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>&1)");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("readc 0x00000078\nread left 0x00000000\nread \"hello\"\nread at end 0x00000005\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("an open line\nvboard: semihosting call 0x12 (SYS_SYSTEM) is not supported\nvboard summary\n"),
              std::string::npos) << r.out;
}

}  // namespace
