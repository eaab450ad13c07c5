// The backup domain (RM0008 sections 5, 6, 7.3.9 and 18): PWR's DBP, the
// backup registers, RCC BDCR and the RTC, their registers as the manual gives
// them, what survives which reset; and programs of our own on the board. QEMU's
// stm32vldiscovery has no RTC, BKP or PWR model, so there is no second opinion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "mcu/bkp.h"
#include "mcu/mcu.h"
#include "mcu/rtc.h"
#include "support/mcu_alone.h"
#include "support/paths.h"
#include "support/shell.h"

namespace {

constexpr uint32_t kRcc = 0x40021000, kBdcr = kRcc + 0x20, kCsr = kRcc + 0x24, kApb1enr = kRcc + 0x1C;
constexpr uint32_t kPwr = 0x40007000, kBkp = 0x40006C00, kRtc = 0x40002800, kExti = 0x40010400;
constexpr uint32_t LSEON = 1, LSERDY = 2, LSEBYP = 4, RTCEN = 1u << 15, BDRST = 1u << 16;
constexpr uint32_t kSelLse = 1u << 8, kSelLsi = 2u << 8, kSelHse = 3u << 8;
constexpr uint64_t kHz = 8000000;  // HSI after reset
constexpr uint64_t kEdgePs = 30'517'579;  // one LSE period, rounded up

class Backup : public McuAlone {
protected:
    std::string last() const { return log.entries().empty() ? "" : log.entries().back().text; }
    // Runs the clock as the core does: to each wake-up, then to `ps`.
    void run_to_ps(uint64_t ps) {
        const uint64_t end = clock.cycles() + clock.cycles_until_ps(ps);
        while (clock.cycles() < end) {
            clock.set_cycles(std::min(end, std::max(clock.cycles() + 1, mcu.scheduler().next())));
            mcu.update();
        }
    }
    void run_s(double s) { run_to_ps(clock.ps() + static_cast<uint64_t>(s * 1e12)); }
    void open_domain() {
        wr(kApb1enr, 1u << 28 | 1u << 27);  // PWREN, BKPEN
        wr(kPwr, 1u << 8);                  // DBP
    }
    // The LSE started and selected: the RTC counts from 32.768 kHz.
    void rtc_on_lse() {
        open_domain();
        wr(kBdcr, LSEON);
        run_s(3.0);
        ASSERT_TRUE(rd(kBdcr) & LSERDY);
        wr(kBdcr, LSEON | kSelLse | RTCEN);
    }
    void rtc_wait_rtoff() {
        for (int i = 0; i < 10 && !(rd(kRtc + 0x04) & vb::Rtc::RTOFF); ++i) run_to_ps(clock.ps() + kEdgePs);
        ASSERT_TRUE(rd(kRtc + 0x04) & vb::Rtc::RTOFF);
    }
    // Configuration mode: each (register, value), then out and the write landed.
    void rtc_config(std::initializer_list<std::pair<uint32_t, uint32_t>> writes) {
        rtc_wait_rtoff();
        wr(kRtc + 0x04, rd(kRtc + 0x04) | vb::Rtc::CNF);
        for (auto [reg, v] : writes) wr(kRtc + reg, v);
        wr(kRtc + 0x04, rd(kRtc + 0x04) & ~vb::Rtc::CNF);
        rtc_wait_rtoff();
    }
    uint32_t cnt() { return rd(kRtc + 0x18) << 16 | rd(kRtc + 0x1C); }
    // The RTC's next wake-up, in cycles.
    uint64_t rtc_wakeup() {
        const vb::Scheduler& s = mcu.scheduler();
        for (vb::Scheduler::Id id = 0; id < s.size(); ++id)
            if (s.name(id) == "RTC") return s.when(id);
        ADD_FAILURE() << "no RTC on the scheduler";
        return 0;
    }
};

// RM0008 5.4: CR and CSR as written and read back.
TEST_F(Backup, PwrRegisters) {
    wr(kApb1enr, 1u << 28);
    const Row cases[] = {
        {"LPDS, PDDS, PVDE, PLS, DBP", 0x0, 0x1F3, 0x1F3, 0},
        {"CWUF and CSBF read as 0", 0x0, 0x10C, 0x100, 0},
        {"CR reserved bits", 0x0, 0x10000, 0x0, 1},
        {"CSR EWUP", 0x4, 0x100, 0x100, 0},
        {"CSR WUF, SBF, PVDO are read-only: no wake-up, VDD above every threshold", 0x4, 0x007, 0x000, 0},
        {"CSR reserved bits", 0x4, 0x80, 0x0, 1},
    };
    expect_rows(kPwr, cases);
    mcu.request_reset(vb::ResetCause::Software);
    mcu.after_look();
    wr(kApb1enr, 1u << 28);
    EXPECT_EQ(rd(kPwr), 0u) << "PWR is reset with the system: DBP too";
}

// While DBP is 0 every register of the backup domain ignores writes, with an
// error naming the register and the rule; DBP set, each takes them.
TEST_F(Backup, WritesNeedDbp) {
    wr(kApb1enr, 1u << 28 | 1u << 27);
    const struct {
        const char* reg;
        uint32_t addr, value;
    } cases[] = {
        {"BKP DR1", kBkp + 0x04, 0xBEEF},
        {"BKP DR42", kBkp + 0xBC, 0x4242},
        {"BKP RTCCR", kBkp + 0x2C, 0x100},
        {"RTC CRH", kRtc + 0x00, 0x1},
        {"RCC BDCR", kBdcr, RTCEN},
    };
    for (const auto& c : cases) {
        const size_t before = errors();
        wr(c.addr, c.value);
        EXPECT_EQ(rd(c.addr), 0u) << c.reg;
        ASSERT_EQ(errors(), before + 1) << c.reg;
        EXPECT_EQ(last(), std::string(c.reg) +
                              ": write ignored: the backup domain is write-protected until PWR CR's DBP is set");
    }
    wr(kPwr, 1u << 8);
    for (const auto& c : cases) {
        wr(c.addr, c.value);
        EXPECT_EQ(rd(c.addr), c.value) << c.reg;
    }
}

// RM0008 6.4: 42 data registers of 16 bits in two runs, RTCCR, CR, CSR.
TEST_F(Backup, BkpRegisters) {
    open_domain();
    const Row cases[] = {
        {"DR1", 0x04, 0xA5A5, 0xA5A5, 0},
        {"DR10", 0x28, 0x1010, 0x1010, 0},
        {"DR11", 0x40, 0x1111, 0x1111, 0},
        {"DR42", 0xBC, 0x4242, 0x4242, 0},
        {"DR5, bits 31:16 reserved", 0x14, 0xFFFF0005, 0x0005, 1},
        {"RTCCR: CAL, CCO, ASOE, ASOS", 0x2C, 0xFFFF, 0x3FF, 1},
        {"CR: TPE, TPAL", 0x30, 0x2, 0x2, 0},
        {"CSR: CTE and CTI read 0, TPIE kept", 0x34, 0x7, 0x4, 0},
        {"CSR: TEF and TIF are read-only", 0x34, 0x300, 0x0, 0},
        {"offset 0x00 is reserved", 0x00, 0x1, 0x0, 2},
        {"offset 0x38 is reserved", 0x38, 0x1, 0x0, 2},
        {"past DR42", 0xC0, 0x1, 0x0, 2},
    };
    expect_rows(kBkp, cases);
    EXPECT_EQ(rd(kBkp + 0x04, 2), 0xA5A5u) << "half-word access";
    const size_t before = errors();
    rd(kBkp + 0x04, 1);
    EXPECT_EQ(errors(), before + 1) << "a byte read is the firmware's error";
    EXPECT_EQ(vb::Bkp::data_index(0x28), 10);
    EXPECT_EQ(vb::Bkp::data_index(0x40), 11);
    EXPECT_EQ(vb::Bkp::data_index(0x3C), -1);
}

// RM0008 7.3.9 and 7.3.10: the LSE is ready after its start-up time (on the
// scheduler: a wake-up is asked for then), the LSI after its own; RTCSEL is
// written once; LSEBYP only with the LSE off; each source's RTCCLK.
TEST_F(Backup, BdcrSequence) {
    open_domain();
    wr(kBdcr, LSEON);
    EXPECT_NE(mcu.scheduler().next(), vb::Scheduler::kNever) << "LSERDY comes on the scheduler";
    run_s(2.999);
    EXPECT_EQ(rd(kBdcr), LSEON) << "still starting";
    run_s(0.002);
    EXPECT_EQ(rd(kBdcr), LSEON | LSERDY);
    size_t before = errors();
    wr(kBdcr, LSEON | LSEBYP);
    EXPECT_EQ(rd(kBdcr), LSEON | LSERDY) << "LSEBYP with the LSE on";
    EXPECT_EQ(errors(), before + 1);
    wr(kBdcr, LSEON | kSelLse | RTCEN);
    EXPECT_EQ(mcu.rcc().rtcclk_hz(), 32768u);
    before = errors();
    wr(kBdcr, LSEON | kSelLsi | RTCEN);
    EXPECT_EQ(rd(kBdcr) & (3u << 8), kSelLse) << "RTCSEL is set once";
    EXPECT_EQ(errors(), before + 1);
    EXPECT_NE(last().find("BDRST"), std::string::npos) << last();
    wr(kBdcr, 0);
    EXPECT_EQ(rd(kBdcr), kSelLse) << "LSEON off: LSERDY drops at once";
    EXPECT_EQ(mcu.rcc().rtcclk_hz(), 0u);

    const struct {
        const char* what;
        uint32_t sel;
        uint32_t hz;
    } sources[] = {{"LSI", kSelLsi, 40000}, {"HSE / 128", kSelHse, 62500}};
    for (const auto& s : sources) {
        wr(kBdcr, BDRST);
        wr(kBdcr, 0);
        wr(kCsr, 1);                        // LSION
        wr(kRcc, rd(kRcc) | 1u << 16);      // HSEON
        run_s(0.001);
        wr(kBdcr, s.sel | RTCEN);
        EXPECT_EQ(mcu.rcc().rtcclk_hz(), s.hz) << s.what;
    }
    EXPECT_EQ(rd(kCsr) & 3, 3u) << "LSION, LSIRDY";
    wr(kCsr, 0);
    EXPECT_EQ(rd(kCsr) & 3, 0u);
    // A bypass on a board with a crystal: nothing oscillates.
    wr(kBdcr, BDRST);
    wr(kBdcr, LSEBYP);
    before = errors();
    wr(kBdcr, LSEBYP | LSEON);
    EXPECT_EQ(errors(), before + 1) << "LSEON with LSEBYP";
    run_s(4);
    EXPECT_EQ(rd(kBdcr) & LSERDY, 0u);
}

// What each reset leaves: a system reset and BKPRST keep the backup domain
// (the registers, BDCR, the RTC counting on the LSE); BDRST and a power-on clear it.
TEST_F(Backup, WhatSurvivesWhichReset) {
    rtc_on_lse();
    wr(kBkp + 0x04, 0xB007);
    wr(kBkp + 0xBC, 0x4242);
    wr(kBkp + 0x2C, 0x200);
    rtc_config({{0x0C, 0x7FFF}, {0x1C, 100}, {0x24, 200}});
    run_s(2.0);
    const uint32_t before = cnt();
    EXPECT_EQ(before, 102u);

    wr(kRcc + 0x10, 1u << 27);  // APB1RSTR BKPRST: the interface only
    wr(kRcc + 0x10, 0);
    EXPECT_EQ(rd(kBkp + 0x04), 0xB007u);
    mcu.request_reset(vb::ResetCause::Software);
    mcu.after_look();
    wr(kApb1enr, 1u << 28 | 1u << 27);
    EXPECT_EQ(rd(kBkp + 0x04), 0xB007u);
    EXPECT_EQ(rd(kBkp + 0xBC), 0x4242u);
    EXPECT_EQ(rd(kBkp + 0x2C), 0x200u);
    EXPECT_EQ(rd(kBdcr), LSEON | LSERDY | kSelLse | RTCEN);
    EXPECT_EQ(rd(kPwr), 0u);
    EXPECT_EQ(rd(kRtc + 0x04), vb::Rtc::RTOFF) << "CRL from reset: RSF clear";
    run_s(1.0);
    EXPECT_EQ(cnt(), before + 1) << "the counter ran on through the reset";
    EXPECT_TRUE(rd(kRtc + 0x04) & vb::Rtc::RSF);

    wr(kPwr, 1u << 8);
    wr(kBdcr, BDRST);
    EXPECT_EQ(rd(kBdcr), BDRST);
    EXPECT_EQ(rd(kBkp + 0x04), 0u);
    EXPECT_EQ(rd(kBkp + 0x2C), 0u);
    wr(kBdcr, 0);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_EQ(rd(kRtc + 0x14), 0x8000u) << "DIV from reset";

    wr(kBkp + 0x04, 0x1234);
    EXPECT_EQ(rd(kBkp + 0x04), 0x1234u);
    mcu.power_on(0);
    wr(kApb1enr, 1u << 27);
    EXPECT_EQ(rd(kBkp + 0x04), 0u) << "no battery on VBAT: a power-on clears the domain";
}

// RM0008 18.3.4: PRL, CNT and ALR take writes in configuration mode only, and
// land when CNF clears, three RTCCLK periods later, RTOFF low meanwhile.
TEST_F(Backup, RtcConfigurationMode) {
    rtc_on_lse();
    size_t before = errors();
    wr(kRtc + 0x1C, 5);
    EXPECT_EQ(errors(), before + 1) << "CNTL outside configuration mode";
    EXPECT_NE(last().find("CNF"), std::string::npos) << last();
    EXPECT_EQ(cnt(), 0u);

    wr(kRtc + 0x04, vb::Rtc::CNF);
    wr(kRtc + 0x18, 0x1234);
    wr(kRtc + 0x1C, 0x5678);
    wr(kRtc + 0x08, 0);
    wr(kRtc + 0x0C, 0x7FFF);
    EXPECT_EQ(cnt(), 0u) << "held until CNF clears";
    EXPECT_EQ(rd(kRtc + 0x08), 0u) << "PRL is write-only";
    wr(kRtc + 0x04, 0);
    EXPECT_EQ(rd(kRtc + 0x04) & vb::Rtc::RTOFF, 0u);
    before = errors();
    wr(kRtc + 0x04, vb::Rtc::CNF);
    EXPECT_EQ(errors(), before + 1) << "CNF while RTOFF is 0";
    run_to_ps(clock.ps() + 2 * kEdgePs);
    EXPECT_EQ(rd(kRtc + 0x04) & vb::Rtc::RTOFF, 0u) << "two periods: still writing";
    EXPECT_EQ(cnt(), 0u);
    run_to_ps(clock.ps() + kEdgePs);
    EXPECT_EQ(rd(kRtc + 0x04) & vb::Rtc::RTOFF, vb::Rtc::RTOFF);
    EXPECT_EQ(cnt(), 0x12345678u);
    before = errors();
    wr(kRtc + 0x10, 1);
    EXPECT_EQ(errors(), before + 1) << "DIVH is read-only";

    // Without RTCCLK the write never finishes, as on silicon; the firmware hears why.
    wr(kBdcr, LSEON | kSelLse);  // RTCEN off
    wr(kRtc + 0x04, vb::Rtc::CNF);
    wr(kRtc + 0x1C, 1);
    before = errors();
    wr(kRtc + 0x04, 0);
    EXPECT_EQ(errors(), before + 1);
    EXPECT_NE(last().find("RTOFF stays 0"), std::string::npos) << last();
    run_s(1.0);
    EXPECT_EQ(rd(kRtc + 0x04) & vb::Rtc::RTOFF, 0u);
    EXPECT_EQ(rtc_wakeup(), vb::Scheduler::kNever) << "no RTCCLK, no wake-up";
}

// The counter from the prescaler; SECF each second, ALRF at CNT = ALR (and
// EXTI line 17 into RTCAlarm_IRQn), OWF past 0xFFFFFFFF; RTC_IRQn while a
// flag and its enable are set; and a wake-up only when something will rise.
TEST_F(Backup, RtcCountsAndRaisesItsFlags) {
    rtc_on_lse();
    wr(kExti + 0x08, 1u << 17);
    wr(kExti + 0x00, 1u << 17);
    rtc_config({{0x0C, 0x7FFF}, {0x20, 0}, {0x24, 3}});
    wr(kRtc + 0x04, 0x20);  // clear the flags
    // The divider's phase is the LSE's since RTCEN: the next tick comes DIV + 1 periods on.
    const uint64_t t0 = clock.ps();
    const uint64_t tick = t0 + (rd(kRtc + 0x10) << 16 | rd(kRtc + 0x14)) * kEdgePs;
    run_to_ps(tick - kEdgePs / 2);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_FALSE(rd(kRtc + 0x04) & vb::Rtc::SECF);
    run_to_ps(tick + kEdgePs);
    EXPECT_EQ(cnt(), 1u);
    EXPECT_TRUE(rd(kRtc + 0x04) & vb::Rtc::SECF);
    EXPECT_FALSE(mcu.nvic().pending(vb::Nvic::kIrq0 + 3)) << "SECIE off";
    EXPECT_GE(rd(kRtc + 0x14), 0x7FFEu) << "DIV just reloaded from PRL";
    wr(kRtc + 0x00, 1);  // SECIE
    EXPECT_TRUE(mcu.nvic().pending(vb::Nvic::kIrq0 + 3));
    wr(kRtc + 0x04, 0x20 | 0xE);  // SECF cleared
    mcu.nvic().set_pending(vb::Nvic::kIrq0 + 3, false);
    run_s(2.0);
    EXPECT_EQ(cnt(), 3u);
    EXPECT_TRUE(rd(kRtc + 0x04) & vb::Rtc::ALRF);
    EXPECT_EQ(rd(kExti + 0x14), 1u << 17) << "EXTI line 17";
    EXPECT_TRUE(mcu.nvic().pending(vb::Nvic::kIrq0 + 41));
    EXPECT_TRUE(mcu.nvic().pending(vb::Nvic::kIrq0 + 3));

    // Overflow: OWF and the counter from 0.
    rtc_config({{0x18, 0xFFFF}, {0x1C, 0xFFFE}});
    wr(kRtc + 0x04, 0x20);
    run_s(2.0);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_TRUE(rd(kRtc + 0x04) & vb::Rtc::OWF);

    // Nothing enabled and the alarm past: no wake-up; SECIE: each second.
    run_s(3.0);
    ASSERT_TRUE(rd(kRtc + 0x04) & vb::Rtc::ALRF);
    wr(kRtc + 0x00, 0);
    EXPECT_EQ(rtc_wakeup(), vb::Scheduler::kNever);
    wr(kRtc + 0x00, 1);
    const uint64_t at = rtc_wakeup();
    EXPECT_GT(at, clock.cycles());
    EXPECT_LE(at, clock.cycles() + kHz);
}

// After a reset CNT and DIV read stale until RSF: a read before is a warning, once.
TEST_F(Backup, RsfAfterReset) {
    rtc_on_lse();
    run_s(0.01);
    EXPECT_TRUE(rd(kRtc + 0x04) & vb::Rtc::RSF);
    mcu.request_reset(vb::ResetCause::Software);
    mcu.after_look();
    EXPECT_EQ(rd(kRtc + 0x04) & vb::Rtc::RSF, 0u);
    const size_t warnings = log.count(vb::LogKind::GuestWarning);
    cnt();
    cnt();
    EXPECT_EQ(log.count(vb::LogKind::GuestWarning), warnings + 1);
    run_to_ps(clock.ps() + kEdgePs);
    EXPECT_TRUE(rd(kRtc + 0x04) & vb::Rtc::RSF) << "set at the next RTCCLK edge";
    open_domain();
    wr(kRtc + 0x04, 0x20);  // RSF cleared by the firmware
    EXPECT_EQ(rd(kRtc + 0x04) & vb::Rtc::RSF, 0u);
    run_to_ps(clock.ps() + kEdgePs);
    EXPECT_TRUE(rd(kRtc + 0x04) & vb::Rtc::RSF);
    EXPECT_EQ(log.count(vb::LogKind::GuestWarning), warnings + 1);
}

// --- On the board -------------------------------------------------------------

// The command line as typed: the program reports both boots over semihosting.
TEST(BackupOnTheBoard, BkpKeepsItsRegistersAcrossSysResetReq) {
    const auto r = testing_shell::run(testing_paths::vboard_bin() + " run " + testing_paths::target_elf("bkp_reset") +
                                      " --semihosting --quiet 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "boot 1: DR1 0x00000000\n"
              "boot 2: DR1 0x0000B007\n"
              "boot 2: DR42 0x00004242\n"
              "boot 2: RCC CSR 0x1C000000\n"  // SFTRSTF, PORRSTF kept from power-on, PINRSTF
              "boot 2: PWR CR 0x00000000\n"
              "boot 2: DR2 without DBP 0x00000000\n"
              "boot 2: DR2 with DBP 0x00001234\n");
}

// The second interrupt on the LSE, measured in virtual time: the first after
// the LSE's 3 s start and a second of counting, then one each second to the
// LSE's period; the alarm each 3 s.
TEST(BackupOnTheBoard, RtcSecondAndAlarmOnTheLse) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("rtc_alarm"));
    std::vector<uint64_t> seconds, alarms;
    b.on_call("rtc_second", [&] { seconds.push_back(b.clock().ps()); });
    b.on_call("rtc_alarm", [&] { alarms.push_back(b.clock().ps()); });
    b.run_for_seconds(13.5);
    ASSERT_EQ(seconds.size(), 10u);
    EXPECT_GT(seconds[0], 4'000'000'000'000u);
    EXPECT_LT(seconds[0], 4'001'000'000'000u) << "the LSE's start-up, the set-up, one second";
    for (size_t i = 1; i < seconds.size(); ++i) {
        // 32768 LSE periods, to the core's cycle and the interrupt's entry.
        const int64_t d = static_cast<int64_t>(seconds[i] - seconds[i - 1]) - 1'000'000'000'000;
        EXPECT_LT(std::abs(d), 2'000'000) << i;
    }
    ASSERT_EQ(alarms.size(), 3u);
    for (size_t i = 0; i < alarms.size(); ++i) {
        const int64_t d = static_cast<int64_t>(alarms[i] - seconds[3 * i + 2]);
        EXPECT_LT(std::abs(d), 50'000'000) << "the alarm at counts 3, 6, 9: " << i;
    }
    EXPECT_EQ(b.var32("seconds"), 10u);
    EXPECT_EQ(b.var32("last_count"), 10u);
    EXPECT_EQ(b.var32("alarms"), 3u);
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

// A snapshot mid-count goes on exactly as the board it was taken from.
TEST(BackupOnTheBoard, RtcStateInASnapshot) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("rtc_alarm"));
    b.run_for_seconds(5.5);
    const auto saved = b.save_state();
    b.run_for_seconds(3.0);
    const uint32_t seconds = b.var32("seconds"), alarms = b.var32("alarms");
    const uint64_t cycles = b.clock().cycles();
    b.load_state(saved);
    b.run_for_seconds(3.0);
    EXPECT_EQ(b.var32("seconds"), seconds);
    EXPECT_EQ(b.var32("alarms"), alarms);
    EXPECT_EQ(b.clock().cycles(), cycles);
    EXPECT_EQ(seconds, 5u) << "at 4 s (the LSE's start and a second) and each second to 8.5 s";
}

}  // namespace
