// The starter programs of examples/ as a user runs them: the blink lights each
// LED in turn on the board's pins, the unit test passes over semihosting, on
// the board as on QEMU's Cortex-M3, and printf goes out on USART1.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/paths.h"
#include "support/shell.h"

namespace {

using testing_shell::run;

TEST(Examples, BlinkLightsEachLedInTurn) {
    const auto r = run(testing_paths::vboard_bin() + " run " + testing_paths::example_elf("blink") +
                       " --seconds 2 --quiet --strict 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    // 100 ms each, five LEDs: 0.4 s lit apiece in two seconds, no peripheral the board lacks.
    for (int led = 1; led <= 5; ++led) {
        const std::string line = "  LED " + std::to_string(led) + "            ";
        const size_t at = r.out.find(line);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find(", lit 0.400 s"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("unmodelled"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  guest errors     0\n"), std::string::npos) << r.out;
}

TEST(Examples, UnitTestPassesOverSemihosting) {
    const std::string elf = testing_paths::example_elf("unit_test");
    const auto board = run(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet 2>/dev/null");
    EXPECT_EQ(board.status, 0) << board.out;
    EXPECT_NE(board.out.find("ok   time(NULL) > 0\n0 failed\n"), std::string::npos) << board.out;
    if (run("command -v qemu-system-arm").status != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    const auto qemu = run("timeout 60 qemu-system-arm -M stm32vldiscovery -nographic -monitor none -serial none "
                          "-semihosting -kernel " + elf + " 2>/dev/null");
    EXPECT_EQ(qemu.status, 0);
    EXPECT_EQ(qemu.out, board.out);
}

TEST(Examples, UartPrintfTalksOnUsart1At115200Baud) {
    const std::string log = testing_paths::out_dir() + "/examples_uart1.log";
    const auto r = run(testing_paths::vboard_bin() + " run " + testing_paths::example_elf("uart_printf") +
                       " --seconds 1.2 --quiet --strict --uart1-log " + log + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("hello from USART1 at 115200 baud\nup 0.500 s\nup 1.000 s\nvboard summary\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  USART1           55 bytes sent to stdout, 0 received\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  guest errors     0\n"), std::string::npos) << r.out;
    // The greeting's newline leaves after the idle frame TE sends first and 33
    // characters of 10 bits at 115942 baud (BRR 69 from 8 MHz), not before.
    std::ifstream in(log);
    double first = 0;
    std::string text;
    in >> first;
    std::getline(in, text);
    EXPECT_EQ(text, " hello from USART1 at 115200 baud");
    const double frame = 10 / 115942.0;
    EXPECT_GE(first, 34 * frame);
    EXPECT_LT(first, 34 * frame + 0.002) << "printf's own time at 8 MHz is well under 2 ms";
}

}  // namespace
