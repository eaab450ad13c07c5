// The chip's table: its rows as RM0008 gives them, and what the
// microcontroller makes of a row (decoding, clock gates, resets, the names of
// what it does not model).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/leds.h"
#include "mcu/chip_map.h"
#include "mcu/mcu.h"
#include "support/mcu_alone.h"
#include "support/paths.h"

namespace {

using vb::Bus;

// RM0008 section 3.3 (memory map), 7.3 (RCC registers: the ENR and RSTR bits)
// and 10.1.2 (the high-density vector table).
TEST(ChipMap, RowsAsTheReferenceManualGivesThem) {
    const struct {
        const char* name;
        uint32_t base;
        Bus bus;
        int enable, reset;
        std::vector<int> irqs;
    } cases[] = {
        {"TIM2", 0x40000000, Bus::Apb1, 0, 0, {28}},
        {"TIM5", 0x40000C00, Bus::Apb1, 3, 3, {50}},
        {"TIM6", 0x40001000, Bus::Apb1, 4, 4, {54}},
        {"TIM7", 0x40001400, Bus::Apb1, 5, 5, {55}},
        {"WWDG", 0x40002C00, Bus::Apb1, 11, 11, {0}},
        {"IWDG", 0x40003000, Bus::None, -1, -1, {}},
        {"SPI2", 0x40003800, Bus::Apb1, 14, 14, {36}},
        {"USART2", 0x40004400, Bus::Apb1, 17, 17, {38}},
        {"UART5", 0x40005000, Bus::Apb1, 20, 20, {53}},
        {"I2C2", 0x40005800, Bus::Apb1, 22, 22, {33, 34}},
        {"BKP", 0x40006C00, Bus::Apb1, 27, 27, {2}},
        {"PWR", 0x40007000, Bus::Apb1, 28, 28, {1}},
        {"DAC", 0x40007400, Bus::Apb1, 29, 29, {}},
        {"AFIO", 0x40010000, Bus::Apb2, 0, 0, {}},
        {"EXTI", 0x40010400, Bus::None, -1, -1, {6, 7, 8, 9, 10, 23, 40}},
        {"GPIOA", 0x40010800, Bus::Apb2, 2, 2, {}},
        {"GPIOG", 0x40012000, Bus::Apb2, 8, 8, {}},
        {"ADC1", 0x40012400, Bus::Apb2, 9, 9, {18}},
        {"TIM1", 0x40012C00, Bus::Apb2, 11, 11, {24, 25, 26, 27}},
        {"SPI1", 0x40013000, Bus::Apb2, 12, 12, {35}},
        {"TIM8", 0x40013400, Bus::Apb2, 13, 13, {43, 44, 45, 46}},
        {"USART1", 0x40013800, Bus::Apb2, 14, 14, {37}},
        {"ADC3", 0x40013C00, Bus::Apb2, 15, 15, {47}},
        {"SDIO", 0x40018000, Bus::Ahb, 10, -1, {49}},
        {"DMA1", 0x40020000, Bus::Ahb, 0, -1, {11, 12, 13, 14, 15, 16, 17}},
        {"DMA2", 0x40020400, Bus::Ahb, 1, -1, {56, 57, 58, 59}},
        {"CRC", 0x40023000, Bus::Ahb, 6, -1, {}},
        {"FSMC", 0xA0000000, Bus::Ahb, 8, -1, {48}},
    };
    for (const auto& c : cases) {
        const vb::ChipRow* r = vb::find_row(c.name);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->base, c.base) << c.name;
        EXPECT_EQ(r->bus, c.bus) << c.name;
        EXPECT_EQ(r->enable_bit, c.enable) << c.name;
        EXPECT_EQ(r->reset_bit, c.reset) << c.name;
        EXPECT_EQ(std::vector<int>(r->lines.begin(), r->lines.end()), c.irqs) << c.name;
    }
}

// All sixty lines of the NVIC come from some block, and no bit of an RCC
// register gates or resets two blocks.
TEST(ChipMap, EveryLineHasItsBlockAndEveryBitOneBlock) {
    std::set<int> lines;
    std::set<std::pair<int, int>> enables, resets;
    for (const vb::ChipRow& r : vb::chip_rows()) {
        for (int irq : r.lines) {
            EXPECT_LT(irq, 60) << r.name;
            lines.insert(irq);
        }
        if (r.enable_bit >= 0) {
            EXPECT_TRUE(enables.insert({int(r.bus), r.enable_bit}).second) << r.name;
        }
        if (r.reset_bit >= 0) {
            EXPECT_TRUE(resets.insert({int(r.bus), r.reset_bit}).second) << r.name;
        }
    }
    EXPECT_EQ(lines.size(), 60u);
}

// What the debugger and the ELF loader are told: the memory, then the I/O windows.
TEST(ChipMap, MemoryMapOfTheTable) {
    std::vector<std::string> got;
    for (const vb::MemRegion& m : vb::chip_memory_map())
        got.push_back(vb::hex(m.base) + "+" + vb::hex(m.size, 1) + " " + std::to_string(int(m.type)));
    const std::vector<std::string> want = {
        "0x00000000+0x80000 0", "0x08000000+0x80000 1",   "0x1FFFF000+0x1000 0",  "0x20000000+0x10000 2",
        "0x40000000+0x30000 3", "0x6C000000+0x4000000 3", "0xA0000000+0x1000 3", "0xE0000000+0x100000 3",
    };
    EXPECT_EQ(got, want);
}

class McuRows : public McuAlone {
protected:
    static constexpr uint32_t kRcc = 0x40021000;
};

// A gated block keeps its registers from the firmware, and says which gate is shut.
TEST_F(McuRows, GatedBlocksKeepTheirRegisters) {
    const struct {
        const char* row;
        uint32_t reg, reset, value, enr;
        const char* gate;
    } cases[] = {
        {"GPIOA", 0x00, 0x44444444, 0x1234, 0x18, "RCC APB2ENR bit 2"},
        {"GPIOD", 0x0C, 0, 0x8001, 0x18, "RCC APB2ENR bit 5"},
        {"GPIOG", 0x0C, 0, 0x00FF, 0x18, "RCC APB2ENR bit 8"},
        {"FSMC", 0x0C, 0x0FFFFFFF, 0x0FFF0F0F, 0x14, "RCC AHBENR bit 8"},
    };
    for (const auto& c : cases) {
        const vb::ChipRow* row = vb::find_row(c.row);
        const uint32_t a = row->base + c.reg;
        const size_t errors = log.count(vb::LogKind::GuestError);
        wr(a, c.value);
        EXPECT_EQ(rd(a), 0u) << c.row;
        ASSERT_EQ(log.count(vb::LogKind::GuestError), errors + 2) << c.row;
        const std::string& text = log.entries().back().text;
        EXPECT_NE(text.find(std::string(c.row) + ": read of " + vb::hex(a)), std::string::npos) << text;
        EXPECT_NE(text.find(c.gate), std::string::npos) << text;
        wr(kRcc + c.enr, rd(kRcc + c.enr) | 1u << row->enable_bit);
        EXPECT_EQ(rd(a), c.reset) << c.row << ": the gated write was lost";
        wr(a, c.value);
        EXPECT_EQ(rd(a), c.value) << c.row;
        EXPECT_EQ(log.count(vb::LogKind::GuestError), errors + 2) << c.row;
    }
}

// Setting a block's APB2RSTR bit puts it back to its reset values; the others keep theirs.
TEST_F(McuRows, ResetBitResetsItsBlockOnly) {
    wr(kRcc + 0x18, 0x1FC);  // the seven ports
    wr(0x40010C00, 0x11111111);  // GPIOB CRL
    wr(0x40011000, 0x22222222);  // GPIOC CRL
    wr(kRcc + 0x0C, 1u << 3);    // GPIOB reset
    wr(kRcc + 0x0C, 0);
    EXPECT_EQ(rd(0x40010C00), 0x44444444u);
    EXPECT_EQ(rd(0x40011000), 0x22222222u);
}

// Blocks without a model read 0 and are named once; between the rows of a
// bus, unknown; outside the buses, a bus error.
TEST_F(McuRows, UnmodelledBlocksAreNamed) {
    EXPECT_EQ(rd(0x40007404), 0u);
    wr(0x40007404, 0x55);
    EXPECT_EQ(rd(0x40003400), 0u);
    uint32_t v = 0, wait = 0;
    EXPECT_FALSE(mcu.io_read(0x40030000, 4, v, wait));
    EXPECT_EQ(mcu.unmodelled_used(), (std::vector<std::string>{"DAC (0x40007400)", "unknown peripheral (0x40003400)"}));
}

// After an APB2RSTR reset of port F an LED that was driven low is released
// (dark), as the pin is a floating input again.
TEST(GpioReset, ReleasesAnOutputDrivenLow) {
    vb::Board board;
    board.load_elf(testing_paths::firmware_elf());
    board.write32(0x40021018, 1u << 7);     // RCC APB2ENR: IOPFEN
    board.write32(0x40011C00, 0x41444444);  // GPIOF CRL: PF6 push-pull output
    board.write32(0x40011C10, 1u << 22);    // BSRR: PF6 low
    ASSERT_TRUE(board.leds().lit(1));
    board.write32(0x4002100C, 1u << 7);  // RCC APB2RSTR: IOPFRST
    board.write32(0x4002100C, 0);
    EXPECT_FALSE(board.gpio('F').is_output(6));
    EXPECT_FALSE(board.leds().lit(1));
}

}  // namespace

namespace {

// SysTick wakes on the microcontroller's scheduler: enabling it moves the
// core's next event, and the wake-up pends the exception (TICKINT).
TEST_F(McuRows, SysTickIsAWakeUpOnTheScheduler) {
    EXPECT_EQ(mcu.next_event_cycle(), vb::Scheduler::kNever) << "idle: nothing to wake for";
    clock.set_cycles(1000);
    uint32_t wait = 0;
    bool resched = false;
    wr(0xE000E014, 99);  // LOAD
    mcu.update();
    ASSERT_TRUE(mcu.io_write(0xE000E010, 4, 7, wait, resched));  // CTRL: processor clock, TICKINT, ENABLE
    EXPECT_TRUE(resched);
    EXPECT_EQ(mcu.next_event_cycle(), 1100u);
    clock.set_cycles(1099);
    mcu.update();
    EXPECT_FALSE(mcu.nvic().pending(vb::Nvic::kSysTick));
    clock.set_cycles(1100);
    mcu.update();
    EXPECT_TRUE(mcu.nvic().pending(vb::Nvic::kSysTick));
    EXPECT_EQ(mcu.next_event_cycle(), 1200u);
}

// An interrupt line is a level: held high it pends again after its handler
// returns and after software clears it; low, it stays clear.
TEST_F(McuRows, InterruptLinesAreLevels) {
    constexpr int kIrq = 28, kExc = vb::Core::kIrq0 + kIrq;
    wr(0xE000E100, 1u << kIrq);  // ISER0
    vb::IrqSink& lines = mcu.irq_sink();
    lines.set_irq(kIrq, true);
    EXPECT_EQ(mcu.take_pending(256), kExc);
    mcu.set_active(kExc, true);
    EXPECT_EQ(mcu.peek_pending(256), 0) << "not pended again while its handler runs";
    mcu.set_active(kExc, false);
    EXPECT_EQ(mcu.peek_pending(256), kExc) << "still high at the return";
    wr(0xE000E280, 1u << kIrq);  // ICPR0
    EXPECT_EQ(mcu.peek_pending(256), kExc) << "a line still high pends again";
    lines.set_irq(kIrq, false);
    wr(0xE000E280, 1u << kIrq);
    EXPECT_EQ(mcu.peek_pending(256), 0);
}

// The bus clocks follow CFGR's prescalers; the timers' run at twice PCLK when
// the prescaler is not 1 (RM0008 7.2, the clock tree); a change is announced.
TEST_F(McuRows, BusClocksAndTheirChanges) {
    int told = 0;
    mcu.rcc().on_clock_change([&] { ++told; });
    vb::Rcc& rcc = mcu.rcc();
    EXPECT_EQ(rcc.pclk1_hz(), 8000000u);
    EXPECT_EQ(rcc.timer1_hz(), 8000000u);
    wr(kRcc + 0x04, 5u << 8 | 4u << 11);  // PPRE1 /4, PPRE2 /2
    EXPECT_EQ(told, 1);
    EXPECT_EQ(rcc.pclk1_hz(), 2000000u);
    EXPECT_EQ(rcc.timer1_hz(), 4000000u);
    EXPECT_EQ(rcc.pclk2_hz(), 4000000u);
    EXPECT_EQ(rcc.timer2_hz(), 8000000u);
    wr(kRcc + 0x04, 5u << 8 | 4u << 11);
    EXPECT_EQ(told, 1) << "no change, no call";
}

// The microcontroller's state saved and loaded gives back every register and wake-up.
TEST_F(McuRows, StateRoundTrips) {
    wr(kRcc + 0x18, 0x1FC);
    wr(0x40011C00, 0x41444444);
    wr(0xE000E014, 499);
    wr(0xE000E010, 7);
    wr(0xE000E100, 0x30);
    wr(0xE000ED08, 0x08004000);
    vb::StateIO out;
    mcu.state(out);
    const uint64_t due = mcu.next_event_cycle();
    const std::vector<uint8_t> saved = out.take();
    mcu.power_on(0);
    EXPECT_EQ(rd(0xE000E100), 0u);
    vb::StateIO in(saved);
    mcu.state(in);
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(rd(0x40011C00), 0x41444444u);
    EXPECT_EQ(rd(0xE000E014), 499u);
    EXPECT_EQ(rd(0xE000E100), 0x30u);
    EXPECT_EQ(rd(0xE000ED08), 0x08004000u);
    EXPECT_EQ(mcu.next_event_cycle(), due);
    EXPECT_TRUE(mcu.gpio(5).clock_enabled());
}

}  // namespace

namespace {

// One table behind ICSR, SHCSR, SHPR and the NVIC's registers (PM0056 4.3
// and 4.4): what one window sets, the others show.
TEST_F(McuRows, OneTableOfExceptions) {
    constexpr uint32_t kIcsr = 0xE000ED04, kShpr3 = 0xE000ED20, kShcsr = 0xE000ED24, kAircr = 0xE000ED0C;
    wr(kShcsr, 1u << 15);  // SVCALLPENDED
    EXPECT_EQ(mcu.peek_pending(256), vb::Core::kSvc);
    EXPECT_EQ(rd(kIcsr) >> 12 & 0x1FF, 11u) << "VECTPENDING";
    wr(kShcsr, 0);
    EXPECT_EQ(mcu.peek_pending(256), 0);
    wr(kShpr3, 0x80u << 16);  // PendSV at 0x80
    wr(0xE000E400, 0x40);     // IRQ0 at 0x40
    wr(0xE000E100, 1);
    wr(kIcsr, 1u << 28);      // PENDSVSET
    wr(0xE000E200, 1);        // ISPR0
    EXPECT_EQ(rd(kIcsr) & (1u << 22 | 1u << 28), 1u << 22 | 1u << 28) << "ISRPENDING, PENDSVSET";
    EXPECT_EQ(mcu.take_pending(256), vb::Core::kIrq0) << "0x40 before 0x80";
    mcu.set_active(vb::Core::kIrq0, true);
    EXPECT_EQ(rd(kIcsr) & 0x1FF, 16u) << "VECTACTIVE";
    EXPECT_EQ(rd(0xE000E300), 1u) << "IABR0";
    EXPECT_EQ(mcu.peek_pending(mcu.priority(vb::Core::kIrq0)), 0) << "PendSV cannot preempt it";
    wr(kAircr, 0x05FA0000 | 7u << 8);  // PRIGROUP 7: no preemption at all
    EXPECT_EQ(mcu.priority(vb::Core::kPendSv), 0);
    mcu.set_active(vb::Core::kIrq0, false);
    EXPECT_EQ(mcu.take_pending(256), vb::Core::kPendSv);
    EXPECT_EQ(rd(kIcsr) & (1u << 28), 0u);
}

}  // namespace
