// EXTI, AFIO, pins a user drives, and the system resets: their registers
// from RM0008, and programs of our own run on the board.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "board/panel.h"
#include "board/stylus.h"
#include "mcu/mcu.h"
#include "probe/script.h"
#include "support/mcu_alone.h"
#include "support/paths.h"
#include "support/shell.h"

namespace {

class ExtiRegs : public McuAlone {
protected:
    static constexpr uint32_t kExti = 0x40010400, kAfio = 0x40010000;
};

// RM0008 10.3: the six registers, 19 lines; PR and SWIER; which NVIC line a
// pending bit raises.
TEST_F(ExtiRegs, RegistersAsTheManualDescribes) {
    const Row writes[] = {
        {"IMR takes 19 lines", 0x00, 0x0007FFFF, 0x0007FFFF, 0},
        {"EMR, a reserved bit", 0x04, 0x00080001, 0x00000001, 1},
        {"RTSR", 0x08, 0x00000081, 0x00000081, 0},
        {"FTSR", 0x0C, 0x00000080, 0x00000080, 0},
    };
    expect_rows(kExti, writes);
    // SWIER: a 0 to 1 pends a line IMR lets through; PR clears it and SWIER's bit.
    wr(kExti + 0x10, 1u << 7 | 1u << 18);
    EXPECT_EQ(rd(kExti + 0x14), 1u << 7 | 1u << 18);
    EXPECT_TRUE(mcu.nvic().pending(vb::Nvic::kIrq0 + 23)) << "line 7: EXTI9_5";
    EXPECT_TRUE(mcu.nvic().pending(vb::Nvic::kIrq0 + 42)) << "line 18: USB wake-up";
    wr(kExti + 0x14, 1u << 7);
    EXPECT_EQ(rd(kExti + 0x14), 1u << 18);
    EXPECT_EQ(rd(kExti + 0x10), 1u << 18);
    wr(kExti + 0x00, 0);
    wr(kExti + 0x10, 1u << 18 | 1u << 3);  // masked now: no pending bit
    EXPECT_EQ(rd(kExti + 0x14), 1u << 18);
}

// RM0008 9.4: EXTICR routes a port's pin to its line; MAPR's remaps read
// back, SWJ_CFG does not (write-only); a reserved port is the firmware's error.
TEST_F(ExtiRegs, AfioRoutesPinsToLines) {
    wr(0x40021018, 1u << 0 | 1u << 4);  // AFIO, GPIOC
    wr(kAfio + 0x04, 0x02000000 | 0x00000F01);
    EXPECT_EQ(rd(kAfio + 0x04), 0x00000F01u);
    EXPECT_EQ(mcu.afio().swj_cfg(), 2u);
    wr(kAfio + 0x10, 0x2u << 4);  // EXTICR3: line 9 from port C
    EXPECT_EQ(mcu.afio().port_of(9), 2);
    wr(kExti + 0x0C, 1u << 9);  // FTSR
    wr(kExti + 0x00, 1u << 9);
    vb::GpioPort& pc = mcu.gpio(2);
    EXPECT_EQ(pc.watched_edges(), 1u << 9) << "the port watches the routed pin";
    pc.set_float_level(9, 1);
    EXPECT_EQ(rd(kExti + 0x14), 0u) << "a rising edge; only falling selected";
    pc.set_float_level(9, 0);
    EXPECT_EQ(rd(kExti + 0x14), 1u << 9);
    const size_t before = log.count(vb::LogKind::GuestError);
    wr(kAfio + 0x08, 0x7);  // port 7 does not exist
    EXPECT_EQ(log.count(vb::LogKind::GuestError), before + 1);
}

vb::Board& target(vb::Board& b, const char* name) {
    b.load_elf(testing_paths::target_elf(name));
    return b;
}

// A button on PA0 driven from a script, both edges; the pen's tap on PG7
// through EXTI9_5, as the board wires it.
TEST(ExtiOnTheBoard, ButtonAndPenInterrupts) {
    vb::Board b;
    target(b, "exti");
    b.add_stylus_events(vb::parse_stylus_events("wait 0.01\npin PA0 1\nwait 0.01\npin PA0 0\nwait 0.01\npin PA0 z\n"
                                                "wait 0.01\ntap 120 160 0.02\n",
                                                "button.txt", 0, nullptr));
    b.run_for_seconds(0.035);
    EXPECT_EQ(b.var32("rising_edges"), 1u);
    EXPECT_EQ(b.var32("falling_edges"), 1u);
    EXPECT_EQ(b.var32("pen_interrupts"), 0u) << "before the tap";
    b.run_for_seconds(0.03);
    EXPECT_GE(b.var32("pen_interrupts"), 1u) << "the pen went down";
    EXPECT_EQ(b.var32("falling_edges"), 1u) << "floating reads 0: no edge";
}

// A tap on a panel without contact bounce: its one falling edge reaches EXTI
// at the event's own instant, while the core sleeps in WFI.
TEST(ExtiOnTheBoard, PenEventWithoutBounceInterruptsOnce) {
    vb::Board b;
    target(b, "exti");
    b.panel().config().bounce_ps = 0;
    b.add_stylus_events(vb::parse_stylus_events("wait 0.01\ntap 120 160 0.02\n", "tap.txt", 0, nullptr));
    b.run_for_seconds(0.05);
    EXPECT_EQ(b.var32("pen_interrupts"), 1u);
}

// Pins the board's chips use are refused, with the pin and why.
TEST(ExtiOnTheBoard, WiredAndMissingPinsAreRefused) {
    vb::Board b;
    target(b, "exti");
    const struct {
        const char* pin;
        const char* message;
    } cases[] = {
        {"PB14", "pin PB14: wired to the ADS7843's DOUT"}, {"PG7", "pin PG7: wired to the ADS7843's PENIRQ"},
        {"PF6", "pin PF6: wired to LED 1"},                {"PH0", "pin PH0: no such pin"},
        {"PA16", "pin PA16: no such pin"},                 {"PA01", "pin PA01: no such pin"},
    };
    for (const auto& c : cases) {
        try {
            b.drive_pin(c.pin, 1);
            ADD_FAILURE() << c.pin << " was accepted";
        } catch (const vb::Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    const std::string script = testing::TempDir() + "/wired.txt";
    ASSERT_EQ(std::system(("printf 'pin PB14 1\\n' > " + script).c_str()), 0);
    const auto r = testing_shell::run(std::string(testing_paths::vboard_bin()) + " run " + testing_paths::target_elf("exti") +
                                      " --seconds 0.01 --script " + script + " 2>&1");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("wired.txt:1: pin PB14: wired to the ADS7843's DOUT"), std::string::npos) << r.out;
}

// RCC CSR after each reset (RM0008 7.3.10): SYSRESETREQ sets SFTRSTF, the
// IWDG's expiry IWDGRSTF; the reset pulses NRST, so PINRSTF is set too.
// RAM kept the count across both.
TEST(ResetsOnTheBoard, CauseReadBackInCsr) {
    vb::Board b;
    target(b, "resets");
    b.run_for_seconds(0.01);
    EXPECT_EQ(b.var32("boots"), 3u);
    const uint32_t base = b.symbol("csr_at_boot");
    EXPECT_EQ(b.read32(base) & 0xFC000000, 0x0C000000u) << "power-on: PORRSTF, PINRSTF";
    EXPECT_EQ(b.read32(base + 4) & 0xFC000000, 0x14000000u) << "SFTRSTF, PINRSTF";
    EXPECT_EQ(b.read32(base + 8) & 0xFC000000, 0x24000000u) << "IWDGRSTF, PINRSTF";
    EXPECT_EQ(b.mcu().resets(vb::ResetCause::Software), 1u);
    EXPECT_EQ(b.mcu().resets(vb::ResetCause::Iwdg), 1u);
    EXPECT_GE(b.seconds(), 0.001) << "the IWDG took its 1 ms";
}

// --on-reset stop ends the run at the first reset; the summary counts them by cause.
TEST(ResetsOnTheBoard, SummaryAndStopAtTheFirst) {
    const std::string run = std::string(testing_paths::vboard_bin()) + " run " + testing_paths::target_elf("resets") +
                            " --seconds 0.01 --quiet";
    auto r = testing_shell::run(run);
    EXPECT_NE(r.out.find("  system resets    2 (software 1, IWDG 1)\n"), std::string::npos) << r.out;
    r = testing_shell::run(run + " --on-reset stop");
    EXPECT_NE(r.out.find("  system resets    1 (software 1), the run stopped at the first\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(testing_shell::run(run + " --on-reset never").status == 0, false);
}

}  // namespace
