// LEDs, the system tick and Delay on the compiled firmware.
#include <gtest/gtest.h>

#include "support/firmware.h"
#include "mcu/gpio.h"
#include "board/leds.h"
#include "mcu/rcc.h"
#include "mcu/scs.h"

using testing_fw::FirmwareTest;

class LedTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        board->call("LEDsInit");
    }
    vb::GpioPort& pf() { return board->gpio('F'); }
};

// LEDsInit: PF6..PF10 push-pull 50 MHz outputs, all driven high, all dark.
TEST_F(LedTest, InitLeavesAllDark) {
    EXPECT_EQ(pf().odr() & 0x07C0u, 0x07C0u);
    for (int pin = 6; pin <= 10; ++pin) EXPECT_EQ(pf().mode_field(pin), 0x3u) << "PF" << pin;
    for (int led = 1; led <= 5; ++led) EXPECT_FALSE(board->leds().lit(led));
    EXPECT_TRUE(board->rcc().apb2enr() & 0x80) << "port F clock";
}

// LEDToggle(k) inverts only PF(5+k); twice restores; the first toggle lights the LED.
TEST_F(LedTest, ToggleChangesOnlyItsPin) {
    for (uint32_t led = 1; led <= 5; ++led) {
        uint32_t before = pf().odr();
        board->call("LEDToggle", {led});
        EXPECT_EQ(pf().odr() ^ before, 1u << (5 + led)) << "LED " << led;
        EXPECT_TRUE(board->leds().lit(static_cast<int>(led)));
        board->call("LEDToggle", {led});
        EXPECT_EQ(pf().odr(), before);
        EXPECT_FALSE(board->leds().lit(static_cast<int>(led)));
    }
}

// Numbers outside 1..5 leave port F alone.
TEST_F(LedTest, OutOfRangeNumbersDoNothing) {
    uint32_t before = pf().odr();
    for (uint32_t n : {0u, 6u, 7u, 100u, 0xFFFFFFFFu}) {
        board->call("LEDToggle", {n});
        EXPECT_EQ(pf().odr(), before) << n;
    }
}

class DelayTest : public LedTest {
protected:
    double timed_delay(uint32_t ticks) {
        double t0 = board->seconds();
        board->call("Delay", {ticks});
        return board->seconds() - t0;
    }
};

// Delay(n) lasts n ticks of 10 ms and toggles LED 5 once a tick.
TEST_F(DelayTest, LastsItsTicksAndTogglesLed5) {
    const struct {
        uint32_t ticks;
        bool lit_after;
    } cases[] = {{0, false}, {1, true}, {2, false}, {5, true}, {20, false}};
    for (auto c : cases) {
        auto fresh = testing_fw::boot();
        fresh->call("LEDsInit");
        uint64_t toggles = fresh->leds().toggles(5);
        double t0 = fresh->seconds();
        fresh->call("Delay", {c.ticks});
        double dt = fresh->seconds() - t0;
        EXPECT_NEAR(dt, c.ticks * 0.010, 0.0001) << c.ticks << " ticks";
        EXPECT_GE(dt, c.ticks * 0.010) << "never shorter";
        EXPECT_EQ(fresh->leds().toggles(5) - toggles, c.ticks);
        EXPECT_EQ(fresh->leds().lit(5), c.lit_after);
        EXPECT_EQ(fresh->exceptions_taken(15), c.ticks);
        for (int led = 1; led <= 4; ++led) EXPECT_FALSE(fresh->leds().lit(led));
    }
}

// The tick writes in order leave the counter stopped with TICKINT and CLKSOURCE set, VAL cleared.
TEST_F(DelayTest, LeavesTheTimerStopped) {
    timed_delay(3);
    vb::SysTick& st = board->systick();
    EXPECT_EQ(st.ctrl() & 7u, 6u);
    EXPECT_EQ(st.load(), 719999u);
    EXPECT_EQ(board->read32(0xE000E018), 0u);
    EXPECT_EQ(board->scb().shp(15), 0xF0);
    EXPECT_EQ(st.next_zero_cycle(), UINT64_MAX) << "nothing ticks once the delay is over";
    uint64_t ticks = board->exceptions_taken(15);
    board->call("Delay", {0});
    EXPECT_EQ(board->exceptions_taken(15), ticks) << "Delay(0) takes no tick";
}

// Two delays in a row each last their own full count.
TEST_F(DelayTest, BackToBackDelaysRestartTheCounter) {
    double a = timed_delay(2);
    double b = timed_delay(3);
    EXPECT_NEAR(a, 0.020, 0.0001);
    EXPECT_NEAR(b, 0.030, 0.0001);
}

// A counter left stopped mid-count (on silicon VAL is unknown after reset):
// the delay's start clears it, so the first tick is a whole one.
TEST_F(DelayTest, StartsFromAWholeTickWhateverTheCounterHeld) {
    constexpr uint32_t kCtrl = 0xE000E010, kLoad = 0xE000E014, kVal = 0xE000E018;
    board->write32(kLoad, 719999);
    board->write32(kVal, 0);
    board->write32(kCtrl, 5);  // counting on the core clock, no interrupt
    board->run_for_seconds(0.004);
    board->write32(kCtrl, 4);
    const uint32_t left = board->read32(kVal);
    ASSERT_GT(left, 0u);
    ASSERT_LT(left, 719999u) << "stopped mid-count";
    EXPECT_GE(timed_delay(2), 0.020);
}

// Decrement_TimingDelay stops at zero.
TEST_F(DelayTest, CountdownNeverWraps) {
    uint32_t addr = board->symbol("TimingDelay");
    board->write32(addr, 0);
    board->call("Decrement_TimingDelay");
    EXPECT_EQ(board->read32(addr), 0u);
    board->write32(addr, 2);
    board->call("Decrement_TimingDelay");
    EXPECT_EQ(board->read32(addr), 1u);
}

// These paths stay well inside the 1 KB stack, tick frame included.
TEST_F(DelayTest, StackHighWater) {
    timed_delay(2);
    uint32_t used = board->stack_high_water();
    RecordProperty("stack_bytes", static_cast<int>(used));
    std::printf("stack high-water after LEDsInit, LEDToggle, Delay: %u of %u bytes\n", used, board->stack_size());
    EXPECT_EQ(board->stack_size(), 1024u);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, 512u);
}
