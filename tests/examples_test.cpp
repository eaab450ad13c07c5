// The starter programs of examples/ as a user runs them: the blink lights each
// LED in turn on the board's pins, the unit test passes over semihosting, on
// the board as on QEMU's Cortex-M3.
#include <gtest/gtest.h>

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

}  // namespace
