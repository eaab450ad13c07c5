// Timer programs of our own (tests/targets/timers.cpp) on the board: TIM2's
// update interrupt blinking LED 1, LED 2 dimmed by TIM3 with its PWM on PA6,
// measured in virtual time; and the summary and VCD a user reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/shell.h"
#include "board/board.h"
#include "board/leds.h"
#include "mcu/mcu.h"
#include "mcu/scheduler.h"

namespace {

constexpr uint64_t kMs = 1'000'000'000;  // picoseconds
constexpr uint64_t kCyclePs = 125'000;   // 8 MHz HSI

std::unique_ptr<vb::Board> load(const char* program) {
    auto b = std::make_unique<vb::Board>();
    b->load_elf(testing_paths::target_elf(program));
    return b;
}

TEST(TimerPrograms, Tim2UpdateInterruptBlinksLed1Every100Ms) {
    auto b = load("tim_blink");
    b->run_for_seconds(1.05);
    std::vector<vb::Leds::Change> blinks;
    for (const auto& c : b->leds().history())
        if (c.led == 1 && c.ps > kMs) blinks.push_back(c);
    ASSERT_EQ(blinks.size(), 10u);
    for (size_t i = 0; i < blinks.size(); ++i) {
        // PSC 7999, ARR 99 on the 8 MHz timer clock: 100 ms, plus the interrupt's entry and the handler.
        EXPECT_GE(blinks[i].ps, (i + 1) * 100 * kMs) << i;
        EXPECT_LT(blinks[i].ps, (i + 1) * 100 * kMs + 10'000'000) << i;
        EXPECT_EQ(blinks[i].lit, i % 2 == 0) << i;
        if (i) {
            EXPECT_EQ(blinks[i].ps - blinks[i - 1].ps, 100 * kMs) << "the same path each time: exact to the cycle";
        }
    }
    EXPECT_EQ(b->log().count(vb::LogKind::GuestError), 0u);
}

TEST(TimerPrograms, Tim3DimsLed2AndDrivesItsPwmPin) {
    auto b = load("tim_dim");
    std::vector<std::pair<uint64_t, bool>> pa6;
    b->mcu().gpio(0).add_output_listener([&](int pin, bool level) {
        if (pin == 6) pa6.push_back({b->clock().ps(), level});
    });
    b->run_for_seconds(0.5);
    // PA6, TIM3 CH1 in PWM mode 1 (RM0008 15.3.9): high while CNT < CCR1, a quarter of each 1 ms.
    std::vector<uint64_t> rises, falls;
    for (auto [ps, level] : pa6)
        if (ps > 10 * kMs) (level ? rises : falls).push_back(ps);
    ASSERT_GE(rises.size(), 480u);
    ASSERT_GE(falls.size(), 480u);
    for (size_t i = 1; i < rises.size(); ++i) EXPECT_EQ(rises[i] - rises[i - 1], kMs) << i;
    const size_t first_fall = falls[0] < rises[0] ? 1 : 0;
    for (size_t i = 0; i + first_fall < falls.size() && i < rises.size(); ++i)
        EXPECT_EQ(falls[i + first_fall] - rises[i], kMs / 4) << i;
    // LED 2 from the interrupts: lit at the update event, out at the match, each a few cycles after the pin.
    const vb::Leds& leds = b->leds();
    EXPECT_TRUE(leds.dimmed(2, b->clock().ps()));
    EXPECT_NEAR(leds.pwm_hz(2), 1000, 1e-6);
    EXPECT_GE(leds.duty(2), 0.25);
    EXPECT_LT(leds.duty(2), 0.25 + 16.0 * kCyclePs / kMs) << "the handler puts it out a few cycles later than it lit it";
    size_t checked = 0;
    for (const auto& c : leds.history()) {
        if (c.led != 2 || c.ps < 10 * kMs || !c.lit) continue;
        const auto it = std::upper_bound(rises.begin(), rises.end(), c.ps);
        ASSERT_NE(it, rises.begin());
        EXPECT_LT(c.ps - *(it - 1), 40 * kCyclePs) << "interrupt latency at " << c.ps;
        ++checked;
    }
    EXPECT_GE(checked, 480u);
    EXPECT_EQ(b->log().count(vb::LogKind::GuestError), 0u);
}

// Nothing is ticked: the demo uses no timer, and no timer asks for a wake-up.
TEST(TimerPrograms, IdleTimersAskForNoWakeUp) {
    auto b = std::make_unique<vb::Board>();
    b->load_elf(testing_paths::firmware_elf());
    b->run_for_seconds(0.3);
    vb::Scheduler& s = b->mcu().scheduler();
    int timers = 0;
    for (vb::Scheduler::Id id = 0; id < s.size(); ++id)
        if (s.name(id).rfind("TIM", 0) == 0) {
            ++timers;
            EXPECT_EQ(s.when(id), vb::Scheduler::kNever) << s.name(id);
        }
    EXPECT_EQ(timers, 8);
}

// What a user reads: the summary's duty line and the LED's edges in the VCD.
TEST(TimerPrograms, SummaryGivesTheDutyAndTheVcdTheEdges) {
    const std::filesystem::path vcd = std::filesystem::path(testing_paths::out_dir()) / "tim_dim.vcd";
    const auto r = testing_shell::run(testing_paths::vboard_bin() + " run " + testing_paths::target_elf("tim_dim") +
                                      " --seconds 0.5 --vcd " + vcd.string() + " --vcd-signals LED2 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    auto line_of = [&](const std::string& head) {
        const size_t at = r.out.find(head);
        return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
    };
    const std::string led2 = line_of("  LED 2 "), led1 = line_of("  LED 1 ");
    EXPECT_EQ(led2.rfind("  LED 2            1000 toggles, lit 0.12", 0), 0u) << r.out;
    EXPECT_NE(led2.find(", dimmed: duty 25."), std::string::npos) << led2;
    EXPECT_EQ(led2.substr(led2.size() - 13), " % at 1000 Hz") << led2;
    EXPECT_EQ(led1, "  LED 1            2 toggles, lit 0.000 s") << "not dimmed";
    std::ifstream in(vcd);
    std::string line, id;
    int changes = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0 && line.find(" LED2 ") != std::string::npos) {
            std::istringstream w(line);
            std::string tok;
            for (int i = 0; i < 4 && w >> tok; ++i) id = tok;
        }
        if (!id.empty() && line.size() == id.size() + 1 && line.substr(1) == id && (line[0] == '0' || line[0] == '1'))
            ++changes;
    }
    ASSERT_FALSE(id.empty());
    EXPECT_GE(changes, 1000);
    EXPECT_LE(changes, 1003);
}

}  // namespace
