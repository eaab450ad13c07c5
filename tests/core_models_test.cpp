// The board's core models on their own, driven through their registers.
#include <gtest/gtest.h>

#include "mcu/flash.h"
#include "mcu/gpio.h"
#include "mcu/rcc.h"
#include "mcu/scs.h"

namespace {

class GpioModel : public ::testing::Test {
protected:
    vb::Clock clock;
    vb::Log log;
    vb::GpioPort port{'B', clock, log};
    void SetUp() override { port.set_clock_enabled(true); }
};

// Each pin's 4-bit field of CRL/CRH decides its mode; IDR follows pulls, drivers and outputs.
TEST_F(GpioModel, ModesDecideWhatPinsRead) {
    int external = vb::GpioPort::kReleased;
    port.connect_input(3, [&] { return external; });
    port.set_float_level(4, 1);
    // pin 0 output PP 10 MHz, pin 1 input pull-up, pin 2 input pull-down, pin 3 floating, pin 4 floating, pin 5 analog
    port.write(vb::GpioPort::CRL, 4, 0x44048881u | 0x1u);
    port.write(vb::GpioPort::CRL, 4, 0x44048881u);
    port.write(vb::GpioPort::BSRR, 4, 1u << 1 | 1u << 0);  // pull-up on pin 1, drive pin 0 high
    port.write(vb::GpioPort::BRR, 4, 1u << 2);
    uint32_t idr = port.read(vb::GpioPort::IDR, 4);
    EXPECT_EQ(idr & 0x3F, 0x13u) << "0 driven high, 1 pulled up, 2 pulled down, 3 released reads 0, 4 floats high, 5 analog 0";
    external = 1;
    EXPECT_TRUE(port.read(vb::GpioPort::IDR, 4) & 8);
    EXPECT_EQ(log.count(vb::LogKind::GuestError), 0u);
}

// A byte or halfword access is the firmware's error, named with its register,
// offset and the rule; it is made on the register's low lanes.
TEST_F(GpioModel, NarrowAccessesAreNamedGuestErrors) {
    port.write(vb::GpioPort::ODR + 1, 1, 0x5A);
    ASSERT_EQ(log.count(vb::LogKind::GuestError), 1u);
    EXPECT_EQ(log.entries().back().text,
              "GPIOB: 8-bit write of 0x5A to ODR+1: the GPIO registers take word accesses only (RM0008); made on lane 0");
    EXPECT_EQ(port.read(vb::GpioPort::ODR, 4), 0x5Au);
    port.read(vb::GpioPort::BSRR + 2, 2);
    EXPECT_NE(log.entries().back().text.find("16-bit read of BSRR+2"), std::string::npos) << log.entries().back().text;
}

// BSRR sets and resets in one write, and a set wins over a reset of the same pin.
TEST_F(GpioModel, BsrrSetWinsOverReset) {
    port.write(vb::GpioPort::ODR, 4, 0x00F0);
    port.write(vb::GpioPort::BSRR, 4, 0x0030'0101u | 0x0001'0000u);
    EXPECT_EQ(port.odr(), (0x00F0u | 0x0101u) & ~0x0030u);
    port.write(vb::GpioPort::BRR, 4, 0x0100);
    EXPECT_EQ(port.odr(), 0x00C1u);
}

// Listeners hear output changes only, with the new level.
TEST_F(GpioModel, OutputListenersSeeLevelChanges) {
    std::vector<std::pair<int, bool>> seen;
    port.add_output_listener([&](int pin, bool level) { seen.push_back({pin, level}); });
    port.write(vb::GpioPort::ODR, 4, 1u << 13);  // still an input: nothing driven
    EXPECT_TRUE(seen.empty());
    port.write(vb::GpioPort::CRH, 4, 0x44144444u);  // PB13 output: the latched 1 appears
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(13, true));
    port.write(vb::GpioPort::BRR, 4, 1u << 13);
    EXPECT_EQ(seen.back(), std::make_pair(13, false));
    port.write(vb::GpioPort::BRR, 4, 1u << 13);
    EXPECT_EQ(seen.size(), 2u) << "no change, no call";
    port.reset();  // the output driven low is a floating input again: released
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(port.is_output(13));
}

// A port whose clock is gated ignores writes, reads 0 and says so.
TEST_F(GpioModel, GatedPortIgnoresWrites) {
    port.set_clock_enabled(false);
    port.write(vb::GpioPort::ODR, 4, 0xFFFF);
    EXPECT_EQ(port.read(vb::GpioPort::ODR, 4), 0u);
    port.set_clock_enabled(true);
    EXPECT_EQ(port.read(vb::GpioPort::ODR, 4), 0u);
    EXPECT_EQ(port.read(vb::GpioPort::CRL, 4), 0x44444444u);
    EXPECT_EQ(log.count(vb::LogKind::GuestError), 2u);
}

class SysTickModel : public ::testing::Test {
protected:
    vb::Clock clock;
    vb::Log log;
    vb::SysTick st{clock, log};
};

// Started from VAL = 0 the counter reaches 0 after LOAD + 1 cycles, then every LOAD + 1.
TEST_F(SysTickModel, PeriodIsLoadPlusOne) {
    st.write(vb::SysTick::LOAD, 4, 99);
    st.write(vb::SysTick::VAL, 4, 0);
    st.write(vb::SysTick::CTRL, 4, 7);
    EXPECT_EQ(st.next_zero_cycle(), 100u);
    clock.advance(1);
    EXPECT_EQ(st.read(vb::SysTick::VAL, 4), 99u);
    clock.advance(98);
    EXPECT_EQ(st.read(vb::SysTick::VAL, 4), 1u);
    EXPECT_FALSE(st.update());
    clock.advance(1);
    EXPECT_TRUE(st.update()) << "TICKINT: the exception pends";
    EXPECT_EQ(st.next_zero_cycle(), 200u);
    EXPECT_TRUE(st.read(vb::SysTick::CTRL, 4) & (1u << 16)) << "COUNTFLAG";
    EXPECT_FALSE(st.read(vb::SysTick::CTRL, 4) & (1u << 16)) << "cleared by the read";
}

// Stopping keeps VAL; a write of VAL clears it; with ENABLE clear nothing counts.
TEST_F(SysTickModel, StopAndClear) {
    st.write(vb::SysTick::LOAD, 4, 1000);
    st.write(vb::SysTick::CTRL, 4, 5);
    clock.advance(11);
    st.write(vb::SysTick::CTRL, 4, 4);
    EXPECT_EQ(st.read(vb::SysTick::VAL, 4), 990u);
    clock.advance(5000);
    EXPECT_EQ(st.read(vb::SysTick::VAL, 4), 990u);
    EXPECT_EQ(st.next_zero_cycle(), UINT64_MAX);
    st.write(vb::SysTick::VAL, 4, 123);
    EXPECT_EQ(st.read(vb::SysTick::VAL, 4), 0u);
}

class RccModel : public ::testing::Test {
protected:
    vb::Clock clock;
    vb::Log log;
    vb::FlashIf flash{clock, log};
    std::unique_ptr<vb::Rcc> rcc;
    void make(bool crystal) { rcc = std::make_unique<vb::Rcc>(clock, log, flash, vb::Rcc::Config{crystal}); }
    uint32_t cr() { return rcc->read(vb::Rcc::CR, 4); }
    void wait_us(double us) { clock.advance(static_cast<uint64_t>(us * clock.hz() / 1e6)); }
};

// HSERDY rises after the crystal's start-up; without a crystal, never.
TEST_F(RccModel, HseStartsOnlyWithACrystal) {
    for (bool crystal : {true, false}) {
        clock.reset();
        make(crystal);
        EXPECT_EQ(cr() & 3u, 3u) << "HSI on and ready at reset";
        rcc->write(vb::Rcc::CR, 4, cr() | 1u << 16);
        EXPECT_FALSE(cr() & 1u << 17);
        wait_us(100);
        EXPECT_FALSE(cr() & 1u << 17) << "not ready at once";
        wait_us(5000);
        EXPECT_EQ(bool(cr() & 1u << 17), crystal);
    }
}

// PLL x9 from HSE, locked and selected: 72 MHz; fewer than two wait states is flagged.
TEST_F(RccModel, SwitchToPllSetsTheCoreClock) {
    make(true);
    rcc->write(vb::Rcc::CR, 4, cr() | 1u << 16);
    wait_us(1000);
    rcc->write(vb::Rcc::CFGR, 4, 0x001D0400);
    rcc->write(vb::Rcc::CR, 4, cr() | 1u << 24);
    rcc->write(vb::Rcc::CFGR, 4, 0x001D0402);
    EXPECT_EQ(rcc->read(vb::Rcc::CFGR, 4) & 0xCu, 0u) << "PLL not locked yet: still on HSI";
    EXPECT_EQ(clock.hz(), 8000000u);
    wait_us(200);
    EXPECT_TRUE(cr() & 1u << 25);
    EXPECT_EQ(rcc->read(vb::Rcc::CFGR, 4) & 0xCu, 0x8u);
    EXPECT_EQ(clock.hz(), 72000000u);
    EXPECT_EQ(log.count(vb::LogKind::GuestError), 1u) << "72 MHz with 0 wait states";
}

// The clock-enable registers gate the ports through the board's callback.
TEST_F(RccModel, GateChangesAreAnnounced) {
    make(true);
    int calls = 0;
    rcc->on_gates_changed([&] { ++calls; });
    rcc->write(vb::Rcc::APB2ENR, 4, 0x1E1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rcc->apb2enr(), 0x1E1u);
    rcc->write(vb::Rcc::AHBENR, 4, 0x114);
    EXPECT_EQ(rcc->ahbenr(), 0x114u);
    EXPECT_EQ(calls, 2);
}

}  // namespace
