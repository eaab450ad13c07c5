// The stack high-water is the main stack's own depth: from the initial SP down
// to the lowest the SP went, which the engine keeps as it runs (interpreted
// and translated code alike). A heap below the stack is not stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "board/board.h"
#include "support/paths.h"
#include "support/shell.h"

namespace {

// The lowest SP a call of `fn` reaches, found by stepping it instruction by
// instruction from power-on and reading the SP after each, as Board::call starts it.
uint32_t stepped_low(vb::Board& b, const std::string& fn, uint32_t arg) {
    b.power_on();
    uint32_t low = b.reg(vb::Reg::SP) & ~7u;
    b.set_reg(vb::Reg::SP, low);
    b.set_reg(vb::Reg::R0, arg);
    b.set_reg(vb::Reg::LR, vb::Core::kReturnTrap | 1);
    b.set_reg(vb::Reg::PC, b.symbol(fn) | 1);
    for (int i = 0; i < 1'000'000 && (b.pc() & ~1u) != vb::Core::kReturnTrap; ++i) {
        b.step();
        low = std::min(low, b.reg(vb::Reg::SP));
    }
    return low;
}

struct Call {
    const char* fn;
    uint32_t warm, arg;  // a shallower call first, so that the deeper one runs in translated code
};

// Routines of our own whose depth the stepped SP gives; the recursion goes
// deeper the second time, in code the translator has taken by then.
TEST(StackMeasure, IsTheLowestSpTheCoreWent) {
    if (vb::default_engine() == vb::EngineKind::Unicorn) GTEST_SKIP() << "Unicorn keeps no low-water mark of the SP";
    for (const Call& c : {Call{"isa_alu", 1, 1}, Call{"isa_mem", 0x20000400, 0x20000400}, Call{"isa_recurse", 2, 40},
                          Call{"isa_recurse", 40, 300}}) {
        for (const char* translate : {"1", "0"}) {
            SCOPED_TRACE(std::string(c.fn) + "(" + std::to_string(c.arg) + "), VBOARD_TRANSLATE=" + translate);
            setenv("VBOARD_TRANSLATE", translate, 1);
            vb::Board b;
            b.load_elf(testing_paths::target_elf("isa"));
            const uint32_t top = b.reg(vb::Reg::SP);
            const uint32_t low = stepped_low(b, c.fn, c.arg);
            b.power_on();
            for (int i = 0; i < 3; ++i) b.call(c.fn, {c.warm});
            b.call(c.fn, {c.arg});
            EXPECT_EQ(b.stack_high_water(), top - low);
        }
    }
    unsetenv("VBOARD_TRANSLATE");
}

// newlib's printf takes its buffers from the heap, which lies between .bss and
// the stack: the painted measure counts all of it, the SP measure only the stack.
TEST(StackMeasure, HeapIsNotStack) {
    if (vb::default_engine() == vb::EngineKind::Unicorn) GTEST_SKIP() << "Unicorn keeps no low-water mark of the SP";
    const auto r = testing_shell::run(testing_paths::vboard_bin() + " run " + testing_paths::target_elf("hello") +
                                      " --semihosting 2>&1 >/dev/null");
    unsigned used = 0, size = 0;
    const size_t at = r.out.find("  stack high-water ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "  stack high-water %u of %u bytes", &used, &size), 2) << r.out;
    EXPECT_GT(used, 64u);
    EXPECT_LT(used, 1024u) << "printf's depth, not its heap\n" << r.out;
    EXPECT_GT(size, 7000u);
}

// Where nothing but the stack is written below it (the demo, whose stack is a
// reserve of its own), the painted measure agrees with the SP's.
TEST(StackMeasure, PaintAgreesWithoutAHeap) {
    vb::Board b;
    b.load_elf(testing_paths::firmware_elf());
    b.run_to_main();
    b.call("LCD_Init");
    b.run_for_seconds(0.5);
    EXPECT_GT(b.stack_high_water(), 64u);
    EXPECT_EQ(b.stack_high_water(), b.stack_painted());
}

}  // namespace
