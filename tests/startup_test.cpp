// Reset, clock set-up, vector table and heap break of the compiled firmware.
#include <gtest/gtest.h>

#include <cerrno>

#include "support/firmware.h"
#include "io/elf.h"
#include "mcu/rcc.h"
#include "mcu/scs.h"

using testing_fw::boot;
using testing_fw::FirmwareTest;

namespace {
constexpr uint32_t kRcc = 0x40021000, kFlashAcr = 0x40022000, kVtor = 0xE000ED08;
}

class StartupTest : public FirmwareTest {};

// The reset routine copies the data image and clears the zero-initialised data before main.
TEST_F(StartupTest, RamIsInitialisedBeforeMain) {
    vb::Board& b = *board;
    uint32_t sidata = b.symbol("_sidata"), sdata = b.symbol("_sdata"), edata = b.symbol("_edata");
    uint32_t sbss = b.symbol("_sbss"), ebss = b.symbol("_ebss");
    EXPECT_EQ(sdata, 0x20000000u);
    EXPECT_EQ(sbss, edata);
    EXPECT_EQ(b.symbol("end"), ebss);
    EXPECT_EQ(b.symbol("pulStack"), ebss) << ".co_stack follows the zero-initialised data";
    for (uint32_t a : {sidata, sdata, edata, sbss, ebss}) EXPECT_EQ(a % 4, 0u);
    for (uint32_t off = 0; off < edata - sdata; off += 4)
        ASSERT_EQ(b.read32(sdata + off), b.read32(sidata + off)) << "data word at offset " << off;
    for (uint32_t a = sbss; a < ebss; a += 4) ASSERT_EQ(b.read32(a), 0u) << "bss word at " << std::hex << a;
    EXPECT_EQ(b.var32("prec"), 20u);
    EXPECT_EQ(b.read16(b.symbol("BackColor")), 0xFFFF);
    EXPECT_EQ(static_cast<int32_t>(b.var32("A2")), 188201);
    EXPECT_EQ(b.var32("TSC_Value_X"), 0u);
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

// With the crystal the core ends on the PLL at 72 MHz, two flash wait states, VTOR at flash.
TEST_F(StartupTest, ClockIs72MHzFromTheCrystal) {
    vb::Board& b = *board;
    EXPECT_EQ(b.clock().hz(), 72000000u);
    uint32_t cr = b.read32(kRcc), cfgr = b.read32(kRcc + 4);
    EXPECT_TRUE(cr & (1u << 17)) << "HSERDY";
    EXPECT_TRUE(cr & (1u << 25)) << "PLLRDY";
    EXPECT_EQ(cfgr, 0x001D040Au) << "PLL x9 from HSE, APB1 /2, SW = SWS = PLL";
    EXPECT_EQ(b.read32(kRcc + 8) & 0x00FF1F00u, 0u) << "clock interrupts disabled";
    EXPECT_EQ(b.read32(kFlashAcr) & 0x17u, 0x12u) << "prefetch on, two wait states";
    EXPECT_EQ(b.read32(kVtor), 0x08000000u);
}

// Without a crystal the core stays on the 8 MHz HSI and a 10 ms tick takes 90 ms.
TEST(StartupNoCrystal, FallsBackToHsiAndTicksNineTimesSlower) {
    vb::BoardConfig cfg;
    cfg.crystal = false;
    auto b = boot(cfg);
    EXPECT_EQ(b->clock().hz(), 8000000u);
    EXPECT_EQ(b->read32(kRcc + 4), 0u) << "CFGR untouched after the reset-state clear";
    EXPECT_EQ(b->read32(kRcc) & ((1u << 16) | (1u << 24)), 1u << 16) << "HSEON left set, PLL off";
    EXPECT_EQ(b->read32(kFlashAcr), 0x30u) << "flash interface at its reset settings";
    EXPECT_EQ(b->read32(kVtor), 0x08000000u);
    b->call("LEDsInit");
    double t0 = b->seconds();
    b->call("Delay", {1});
    EXPECT_NEAR(b->seconds() - t0, 0.090, 0.0005);
}

// The 77-word vector table: stack top, reset, the handlers the firmware defines, weak defaults.
TEST_F(StartupTest, VectorTableLayout) {
    vb::Board& b = *board;
    auto w = [&](int slot) { return b.read32(0x08000000 + 4 * slot); };
    EXPECT_EQ(b.symbol("g_pfnVectors"), 0x08000000u);
    EXPECT_EQ(b.elf().find("g_pfnVectors")->size, 77u * 4);
    EXPECT_EQ(w(0), b.symbol("pulStack") + 1024);
    EXPECT_EQ(w(1), b.symbol("Default_Reset_Handler") | 1);
    EXPECT_EQ(b.symbol("Reset_Handler"), b.symbol("Default_Reset_Handler"));
    const std::pair<int, const char*> own[] = {
        {2, "NMI_Handler"},      {3, "HardFault_Handler"}, {4, "MemManage_Handler"}, {5, "BusFault_Handler"},
        {6, "UsageFault_Handler"}, {11, "SVC_Handler"},    {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},
        {15, "SysTick_Handler"}, {22, "EXTI0_IRQHandler"}, {25, "EXTI3_IRQHandler"}, {39, "EXTI9_5_IRQHandler"},
        {56, "EXTI15_10_IRQHandler"}};
    uint32_t dflt = b.symbol("Default_Handler") | 1;
    for (auto [slot, name] : own) {
        EXPECT_EQ(w(slot), b.symbol(name) | 1) << name;
        EXPECT_NE(w(slot), dflt) << name << " is the firmware's own";
    }
    for (int slot : {7, 8, 9, 10, 13}) EXPECT_EQ(w(slot), 0u) << "reserved slot " << slot;
    int defaults = 0;
    for (int slot = 16; slot < 76; ++slot) defaults += w(slot) == dflt;
    EXPECT_EQ(defaults, 56);
    EXPECT_EQ(w(76), 0xF108F85Fu);
    auto weak = b.elf().find("WWDG_IRQHandler");
    ASSERT_TRUE(weak);
    EXPECT_EQ(weak->value, b.symbol("Default_Handler"));
    EXPECT_EQ(weak->bind, 2) << "weak alias";
}

// The heap lies clear of the stack; a request past its end is refused with ENOMEM.
TEST_F(StartupTest, SbrkGrowsAndRefuses) {
    vb::Board& b = *board;
    uint32_t stack_end = b.symbol("pulStack") + 1024;
    uint32_t first = b.call("_sbrk", {0});
    EXPECT_GE(first, stack_end);
    EXPECT_EQ(b.call("_sbrk", {64}), first);
    EXPECT_EQ(b.call("_sbrk", {0}), first + 64);
    EXPECT_EQ(b.call("_sbrk", {0x10000}), 0xFFFFFFFFu);
    uint32_t errno_addr = b.call("__errno");
    EXPECT_EQ(b.read32(errno_addr), static_cast<uint32_t>(ENOMEM));
    EXPECT_EQ(b.call("_sbrk", {0}), first + 64) << "a refused request leaves the break";
    EXPECT_EQ(b.call("_sbrk", {static_cast<uint32_t>(-64)}), first + 64);
    EXPECT_EQ(b.call("_sbrk", {static_cast<uint32_t>(-4)}), 0xFFFFFFFFu) << "not below the heap start";
}

// An NMI returns at once and the firmware goes on.
TEST_F(StartupTest, NmiReturnsAtOnce) {
    vb::Board& b = *board;
    b.call("LEDsInit");
    b.raise_nmi();
    double t0 = b.seconds();
    b.call("Delay", {2});
    EXPECT_EQ(b.exceptions_taken(2), 1u);
    EXPECT_NEAR(b.seconds() - t0, 0.020, 0.0002);
    EXPECT_FALSE(b.faulted());
}

// A bus error anywhere ends in the HardFault handler's loop, which the run goes
// on in; the board reports the PC.
TEST_F(StartupTest, BusErrorEntersHardFault) {
    vb::Board& b = *board;
    // A load from reserved address space, written as a tiny routine in RAM.
    uint32_t code = 0x20008000;
    const uint16_t prog[] = {0x4801, 0x6800, 0x4770, 0x0000, 0x0000, 0x3000};  // ldr r0,=0x30000000; ldr r0,[r0]; bx lr
    b.write_block(code, prog, sizeof prog);
    b.set_reg(vb::Reg::PC, code | 1);
    EXPECT_EQ(b.run_for_seconds(0.001), vb::StopReason::Time);
    ASSERT_TRUE(b.fault());
    EXPECT_EQ(b.fault()->pc, code + 2);
    EXPECT_EQ(b.fault()->address, 0x30000000u);
    EXPECT_TRUE(b.fault()->cfsr & (1u << 9)) << "precise data bus error";
    EXPECT_EQ(b.exceptions_taken(3), 1u);
    EXPECT_EQ(b.run_for_seconds(0.01), vb::StopReason::Time) << "no further fault";
    EXPECT_NE(b.describe_pc(b.pc()).find("HardFault_Handler"), std::string::npos) << "looping in the handler";
    EXPECT_EQ(b.exceptions_taken(3), 1u) << "entered once: the handler never returns to fault again";
}

// The LCD window answers only once the FSMC clock and bank 4 are on: before
// LCD_Init a pixel write is a bus error inside the driver, as on silicon; the
// store went through the write buffer, so the error is imprecise (no BFAR).
TEST_F(StartupTest, LcdBeforeFsmcSetUpIsABusError) {
    vb::Board& b = *board;
    EXPECT_THROW(b.call("LCD_SetPoint", {10, 20, 0xF800}), vb::Error);
    ASSERT_TRUE(b.fault());
    EXPECT_EQ(b.fault()->address, 0x6C000000u) << "the first index write";
    EXPECT_EQ(b.fault()->cfsr, 1u << 10) << "IMPRECISERR";
    EXPECT_NE(b.describe_pc(b.fault()->pc).find("LCD_"), std::string::npos) << b.describe_pc(b.fault()->pc);
    EXPECT_EQ(b.exceptions_taken(3), 1u);
}
