// The timers on their own, without a CPU: the counter computed from the virtual
// cycle against RM0008's descriptions (section 15 general-purpose, 14 advanced,
// 17 basic; the timer clock from section 7.2), wake-ups only when needed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "board/leds.h"
#include "mcu/gpio.h"
#include "mcu/tim.h"
#include "support/wakeups.h"

namespace {

using vb::Timer;
using Kind = Timer::Kind;

struct Sink : vb::IrqSink {
    const vb::Clock* clock = nullptr;
    std::map<int, bool> level;
    std::vector<std::pair<uint64_t, int>> rises;  // cycle, IRQ
    void set_irq(int irq, bool l) override {
        if (l && !level[irq]) rises.push_back({clock->cycles(), irq});
        level[irq] = l;
    }
};

constexpr int kTim2Irq = 28;
constexpr Timer::Irqs kTim1Irqs{25, 27, 26, 24};

// The core's part: run to each wake-up at its cycle, as the engine's deadline does.
class TimerModel : public ::testing::Test {
protected:
    explicit TimerModel(Kind kind = Kind::General) : tim("TIM2", kind, clock, log, sched, sink, lines(kind)) {
        sink.clock = &clock;
        tim.on_output([this](int ch, int level) { edges.push_back({clock.cycles(), ch, level == 1}); });
    }
    static Timer::Irqs lines(Kind k) { return k == Kind::Advanced ? kTim1Irqs : Timer::Irqs{kTim2Irq}; }
    void w(uint32_t reg, uint32_t v) { tim.write(reg, 4, v); }
    uint32_t r(uint32_t reg) { return tim.read(reg, 4); }
    // Runs to `cycle`; `on_wake` after each wake-up (a handler clearing a flag, say).
    template <typename Fn>
    void run_to(uint64_t cycle, Fn on_wake) {
        run_wakeups_to(clock, sched, cycle, on_wake);
    }
    void run_to(uint64_t cycle) { run_wakeups_to(clock, sched, cycle); }
    // The cycles at which the timer's interrupt rose, its handler clearing `flags` each time.
    std::vector<uint64_t> irq_rises(uint64_t until, uint32_t flags, int irq = kTim2Irq) {
        sink.rises.clear();
        run_to(until, [&] {
            if (sink.level[irq]) w(Timer::SR, ~flags);
        });
        std::vector<uint64_t> at;
        for (auto [c, i] : sink.rises)
            if (i == irq) at.push_back(c);
        return at;
    }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }
    size_t warnings() const { return log.count(vb::LogKind::GuestWarning); }
    bool logged(const std::string& part) const {
        for (const auto& e : log.entries())
            if (e.text.find(part) != std::string::npos) return true;
        return false;
    }
    // Start from CNT 0 with the preloads in force and UIF clear (UG, then SR cleared).
    void start(uint32_t psc, uint32_t arr, uint32_t cr1 = 0, uint32_t dier = Timer::kUif) {
        w(Timer::PSC, psc);
        w(Timer::ARR, arr);
        w(Timer::CR1, cr1 & ~Timer::kCen);
        w(Timer::EGR, 1);
        w(Timer::SR, 0);
        w(Timer::DIER, dier);
        w(Timer::CR1, cr1 | Timer::kCen);
    }

    struct Edge {
        uint64_t cycle;
        int ch;
        bool level;
    };
    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    Sink sink;
    Timer tim;
    std::vector<Edge> edges;
};

class AdvancedTimerModel : public TimerModel {
protected:
    AdvancedTimerModel() : TimerModel(Kind::Advanced) {}
};

// RM0008 15.3.1: the counter clock is CK_PSC / (PSC + 1); an update event every
// ARR + 1 counter ticks counting up. 7.2: TIMxCLK is PCLK, twice PCLK when the APB
// prescaler is not 1; the model counts HCLK cycles, so /1 and /2 both tick every cycle.
struct Period {
    uint32_t psc, arr, ppre;
    uint64_t cycles;
};
class PeriodCase : public TimerModel, public ::testing::WithParamInterface<Period> {};
TEST_P(PeriodCase, UpdateInterruptEveryPeriod) {
    const Period p = GetParam();
    tim.set_cycles_per_tick(Timer::cycles_per_tick(p.ppre));
    start(p.psc, p.arr);
    const auto at = irq_rises(4 * p.cycles + 1, Timer::kUif);
    ASSERT_EQ(at.size(), 4u);
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], (i + 1) * p.cycles) << "update " << i;
    EXPECT_EQ(errors(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Rm0008, PeriodCase,
                         ::testing::Values(Period{0, 9, 0, 10}, Period{3, 9, 0, 40}, Period{71, 999, 0, 72000},
                                           Period{0, 0xFFFF, 0, 0x10000}, Period{7199, 9, 4, 72000},
                                           Period{2, 4, 5, 30}, Period{2, 4, 6, 60}, Period{2, 4, 7, 120}),
                         [](const auto& info) {
                             return "Psc" + std::to_string(info.param.psc) + "Arr" + std::to_string(info.param.arr) +
                                    "Ppre" + std::to_string(info.param.ppre);
                         });

TEST(TimerClock, TimesTwoUnlessTheApbPrescalerIsOne) {
    // PPRE: 0xx /1, 100 /2, 101 /4, 110 /8, 111 /16; HCLK cycles per TIMxCLK tick.
    const unsigned want[8] = {1, 1, 1, 1, 1, 2, 4, 8};
    for (uint32_t ppre = 0; ppre < 8; ++ppre) EXPECT_EQ(Timer::cycles_per_tick(ppre), want[ppre]) << ppre;
}

TEST_F(TimerModel, APrescalerChangeCountsOnFromTheCycleOfTheChange) {
    start(0, 99);
    run_to(50);
    tim.set_cycles_per_tick(4);  // 50 ticks to go, each now 4 cycles
    EXPECT_EQ(irq_rises(700, Timer::kUif), (std::vector<uint64_t>{250, 650}));
}

// RM0008 15.3.1 and 15.4.12: ARR is preloaded with ARPE 1 (taken at the next
// update event), immediate with ARPE 0; below CNT the counter overshoots to 0xFFFF.
struct ArrCase {
    const char* name;
    bool arpe;
    uint64_t write_at;
    uint32_t new_arr;
    std::vector<uint64_t> updates;
    bool warned;
};
class ArrPreload : public TimerModel, public ::testing::WithParamInterface<ArrCase> {};
TEST_P(ArrPreload, NewArrTakesEffect) {
    const ArrCase c = GetParam();
    start(0, 99, c.arpe ? Timer::kArpe : 0);
    run_to(c.write_at);
    w(Timer::ARR, c.new_arr);
    EXPECT_EQ(irq_rises(c.updates.back(), Timer::kUif), c.updates);
    EXPECT_EQ(warnings() > 0, c.warned);
    EXPECT_EQ(errors(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Rm0008, ArrPreload,
                         ::testing::Values(ArrCase{"Immediate", false, 10, 19, {20, 40, 60}, false},
                                           ArrCase{"Preloaded", true, 10, 19, {100, 120, 140}, false},
                                           ArrCase{"ImmediateBelowCnt", false, 50, 19, {50 + 65536 - 50 + 20, 65536 + 40}, true},
                                           ArrCase{"PreloadedBelowCnt", true, 50, 19, {100, 120}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// RM0008 15.4.6: UG restarts the counter and prescaler and loads the preloads;
// UIF with it unless URS; under UDIS no update event at all, the counter restarts still.
struct UgCase {
    const char* name;
    uint32_t cr1;
    bool uif;
    uint64_t next_update;  // after UG at cycle 30
};
class UgReload : public TimerModel, public ::testing::WithParamInterface<UgCase> {};
TEST_P(UgReload, ReloadsAndFlags) {
    const UgCase c = GetParam();
    start(0, 99, 0, 0);
    run_to(30);
    w(Timer::PSC, 1);  // preloaded: nothing changes until an update event
    EXPECT_EQ(r(Timer::CNT), 30u);
    w(Timer::CR1, c.cr1 | Timer::kCen);
    w(Timer::EGR, 1);
    EXPECT_EQ(r(Timer::CNT), 0u);
    EXPECT_EQ((r(Timer::SR) & Timer::kUif) != 0, c.uif);
    w(Timer::SR, 0);
    w(Timer::CR1, Timer::kCen);  // UDIS and URS off again
    w(Timer::DIER, 1);
    const auto at = irq_rises(c.next_update, Timer::kUif);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.front(), c.next_update);
}
INSTANTIATE_TEST_SUITE_P(Rm0008, UgReload,
                         ::testing::Values(UgCase{"Plain", 0, true, 30 + 200}, UgCase{"Urs", Timer::kUrs, false, 30 + 200},
                                           UgCase{"Udis", Timer::kUdis, false, 30 + 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// RM0008 15.3.2: up, down and centre-aligned counting, CNT and DIR at each tick,
// and the update events (overflow and underflow).
struct CountCase {
    const char* name;
    uint32_t cr1;
    std::vector<uint32_t> cnt;  // at cycles 1, 2, ...
    std::vector<uint64_t> updates;
};
class Counting : public TimerModel, public ::testing::WithParamInterface<CountCase> {};
TEST_P(Counting, SequenceAndUpdates) {
    const CountCase c = GetParam();
    start(0, 4, c.cr1, 0);
    for (size_t i = 0; i < c.cnt.size(); ++i) {
        clock.set_cycles(i + 1);
        EXPECT_EQ(r(Timer::CNT), c.cnt[i]) << "cycle " << i + 1;
    }
    const uint64_t t0 = clock.cycles();  // again from the start, with the update interrupt on
    w(Timer::CR1, 0);
    start(0, 4, c.cr1);
    std::vector<uint64_t> at = irq_rises(t0 + c.updates.back(), Timer::kUif);
    for (auto& t : at) t -= t0;
    EXPECT_EQ(at, c.updates);
}
INSTANTIATE_TEST_SUITE_P(
    Rm0008, Counting,
    ::testing::Values(CountCase{"Up", 0, {1, 2, 3, 4, 0, 1, 2}, {5, 10, 15}},
                      CountCase{"Down", Timer::kDir, {3, 2, 1, 0, 4, 3, 2}, {5, 10, 15}},
                      CountCase{"CentreAligned", 1u << 5, {1, 2, 3, 4, 3, 2, 1, 0, 1, 2}, {4, 8, 12, 16}},
                      CountCase{"CentreAligned3", 3u << 5, {1, 2, 3, 4, 3, 2, 1, 0, 1}, {4, 8, 12}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerModel, DirReadsTheDirectionInCentreAlignedMode) {
    start(0, 4, 1u << 5, 0);
    std::string dirs;
    for (uint64_t c = 1; c <= 9; ++c) {
        clock.set_cycles(c);
        dirs += (r(Timer::CR1) & Timer::kDir) ? 'd' : 'u';
    }
    EXPECT_EQ(dirs, "uuudddduu");  // 1 2 3 4 3 2 1 0 1: down from the peak to the underflow
    w(Timer::CR1, (1u << 5) | Timer::kCen | Timer::kDir);  // read-only here: no effect
    clock.set_cycles(10);
    EXPECT_EQ(r(Timer::CNT), 2u);
}

// RM0008 15.3.10: in one-pulse mode the counter stops at the update event.
struct OpmCase {
    const char* name;
    uint32_t cr1;
    uint32_t stopped_cnt;
};
class OnePulse : public TimerModel, public ::testing::WithParamInterface<OpmCase> {};
TEST_P(OnePulse, StopsAtTheUpdateEvent) {
    const OpmCase c = GetParam();
    start(1, 9, c.cr1 | Timer::kOpm);
    EXPECT_EQ(irq_rises(1000, Timer::kUif), (std::vector<uint64_t>{20}));
    EXPECT_EQ(r(Timer::CR1) & Timer::kCen, 0u);
    EXPECT_EQ(r(Timer::CNT), c.stopped_cnt);
    EXPECT_EQ(sched.next(), vb::Scheduler::kNever);
}
INSTANTIATE_TEST_SUITE_P(Rm0008, OnePulse,
                         ::testing::Values(OpmCase{"Up", 0, 0}, OpmCase{"Down", Timer::kDir, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerModel, OnePulseWithPwm2GivesOnePulseAfterTheDelay) {
    // 15.3.10's example: PWM mode 2, the pulse from CCR1 to ARR, then the counter stops.
    w(Timer::CCMR1, 7u << 4);
    w(Timer::CCR1, 6);
    w(Timer::CCER, 1);
    tim.watch_output(1, true);
    start(0, 9, Timer::kOpm, 0);
    ASSERT_EQ(edges.size(), 1u) << "CC1E: the timer drives the pin, at 0";
    EXPECT_TRUE(tim.output_driven(1));
    edges.clear();
    run_to(100);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].cycle, 6u);
    EXPECT_TRUE(edges[0].level);
    EXPECT_EQ(edges[1].cycle, 10u);
    EXPECT_FALSE(edges[1].level);
}

// RM0008 15.3.9: PWM modes 1 and 2, edge- and centre-aligned, CCxP; the duty
// measured from the output's edges at the cycles they happen.
struct PwmCase {
    const char* name;
    uint32_t ocm, ccer, cr1, arr, ccr;
    double duty;
};
class Pwm : public TimerModel, public ::testing::WithParamInterface<PwmCase> {};
TEST_P(Pwm, DutyAtThePin) {
    const PwmCase c = GetParam();
    w(Timer::CCMR1, c.ocm << 4 | 1u << 3);  // OC1M, OC1PE
    w(Timer::CCR1, c.ccr);
    w(Timer::CCER, c.ccer);
    tim.watch_output(1, true);
    const uint64_t period = (c.cr1 & (3u << 5)) ? 2 * c.arr * 2 : (c.arr + 1) * 2;
    start(1, c.arr, c.cr1 | Timer::kArpe, 0);
    const uint64_t from = 3 * period, to = 13 * period;
    run_to(from);
    bool level = tim.output(1);
    edges.clear();
    run_to(to);
    uint64_t high = 0, t = from;
    for (const auto& e : edges) {
        if (level) high += e.cycle - t;
        t = e.cycle;
        level = e.level;
    }
    if (level) high += to - t;
    EXPECT_DOUBLE_EQ(static_cast<double>(high) / static_cast<double>(to - from), c.duty);
    EXPECT_LE(edges.size(), 20u + 1);
}
INSTANTIATE_TEST_SUITE_P(
    Rm0008, Pwm,
    ::testing::Values(PwmCase{"Mode1Up", 6, 1, 0, 99, 25, 0.25}, PwmCase{"Mode2Up", 7, 1, 0, 99, 25, 0.75},
                      PwmCase{"Mode1UpInverted", 6, 3, 0, 99, 25, 0.75}, PwmCase{"Mode1Down", 6, 1, Timer::kDir, 99, 24, 0.25},
                      PwmCase{"Mode1Centre", 6, 1, 1u << 5, 100, 30, 0.30}, PwmCase{"Mode2Centre", 7, 1, 3u << 5, 100, 30, 0.70},
                      PwmCase{"CcrAboveArr", 6, 1, 0, 99, 150, 1.0}, PwmCase{"CcrZero", 6, 1, 0, 99, 0, 0.0},
                      PwmCase{"Disabled", 6, 0, 0, 99, 25, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerModel, ToggleOnMatchHalvesTheFrequency) {
    w(Timer::CCMR1, 3u << 4);
    w(Timer::CCR1, 3);
    w(Timer::CCER, 1);
    tim.watch_output(1, true);
    start(0, 9, 0, 0);
    edges.clear();
    run_to(45);
    std::vector<uint64_t> at;
    for (const auto& e : edges) at.push_back(e.cycle);
    EXPECT_EQ(at, (std::vector<uint64_t>{3, 13, 23, 33, 43}));
}

TEST_F(AdvancedTimerModel, OutputsOnlyWithMoe) {
    w(Timer::CCMR1, 6u << 4);
    w(Timer::CCR1, 50);
    w(Timer::CCER, 1);
    start(0, 99, 0, 0);
    clock.set_cycles(10);
    EXPECT_FALSE(tim.output(1)) << "MOE 0, OSSI 0: disabled";
    w(Timer::BDTR, Timer::kMoe);
    EXPECT_TRUE(tim.output(1));
    w(Timer::EGR, 1u << 7);  // a break clears MOE
    EXPECT_FALSE(tim.output(1));
    EXPECT_EQ(r(Timer::SR) & Timer::kBif, Timer::kBif);
    w(Timer::BDTR, 1u << 14);  // AOE: MOE again at the next update event
    clock.set_cycles(150);
    EXPECT_TRUE(r(Timer::BDTR) & Timer::kMoe);
}

TEST_F(AdvancedTimerModel, RepetitionCounterSpacesUpdateEvents) {
    // RM0008 14.3.3: an update event every RCR + 1 overflows; UG loads RCR.
    w(Timer::RCR, 2);
    start(0, 9);
    EXPECT_EQ(irq_rises(95, Timer::kUif, kTim1Irqs.up), (std::vector<uint64_t>{30, 60, 90}));
}

// The interrupt is a level: high while SR & DIER has a flag of the line (RM0008
// 15.4.4, 15.4.5; TIM1/TIM8's four lines, 14.4.4).
struct LevelCase {
    const char* name;
    uint32_t egr, dier;
    int line;  // index into {up, cc, trg_com, brk}
};
class IrqLevel : public AdvancedTimerModel, public ::testing::WithParamInterface<LevelCase> {};
TEST_P(IrqLevel, FollowsSrAndDier) {
    const LevelCase c = GetParam();
    const int irqs[4] = {kTim1Irqs.up, kTim1Irqs.cc, kTim1Irqs.trg_com, kTim1Irqs.brk};
    const int irq = irqs[c.line];
    auto high = [&] {
        int n = 0;
        for (int i : irqs) n += sink.level[i];
        return n == 1 && sink.level[irq];
    };
    w(Timer::EGR, c.egr);  // the flag first: no level while DIER masks it
    EXPECT_FALSE(sink.level[irq]);
    w(Timer::DIER, c.dier);
    EXPECT_TRUE(high());
    w(Timer::DIER, 0);
    EXPECT_FALSE(sink.level[irq]);
    w(Timer::DIER, c.dier);
    EXPECT_TRUE(high());
    w(Timer::SR, ~c.egr);  // writing 0 clears the flag; 1s elsewhere change nothing
    EXPECT_FALSE(sink.level[irq]);
    w(Timer::SR, 0xFFFF);  // software cannot set a flag
    EXPECT_EQ(r(Timer::SR), 0u);
    EXPECT_EQ(errors(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Rm0008, IrqLevel,
                         ::testing::Values(LevelCase{"Update", 1, 1, 0}, LevelCase{"Cc1", 2, 2, 1}, LevelCase{"Cc4", 16, 16, 1},
                                           LevelCase{"Trigger", 64, 64, 2}, LevelCase{"Com", 32, 32, 2},
                                           LevelCase{"Break", 128, 128, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerModel, CompareInterruptAtTheMatchAndDmaRequests) {
    w(Timer::CCR2, 30);
    start(0, 99, 0, Timer::kCcif(2) | (1u << 10));  // CC2IE, CC2DE
    EXPECT_EQ(irq_rises(200, Timer::kCcif(2)), (std::vector<uint64_t>{30, 130}));
    EXPECT_TRUE(tim.dma_request(2));
    tim.dma_ack(2);
    EXPECT_FALSE(tim.dma_request(2));
    EXPECT_FALSE(tim.dma_request(Timer::kDmaUpdate));
}

// Nothing is ticked: a counting timer nobody waits for asks for no wake-up; a
// raised flag asks for none until it is cleared.
TEST_F(TimerModel, WakeUpsOnlyWhenSomethingWaits) {
    start(0, 9, 0, 0);
    EXPECT_EQ(sched.next(), vb::Scheduler::kNever);
    w(Timer::DIER, 1);
    EXPECT_EQ(sched.next(), 10u);
    run_to(10);
    EXPECT_TRUE(sink.level[kTim2Irq]);
    EXPECT_EQ(sched.next(), vb::Scheduler::kNever) << "UIF pending: nothing to wake for";
    clock.set_cycles(1'000'000'015);
    EXPECT_EQ(r(Timer::CNT), 5u);
    w(Timer::SR, 0);
    EXPECT_EQ(sched.next(), 1'000'000'020u);
}

// The closed form against a tick-by-tick counter written from RM0008 15.3.2,
// over random settings, with ARR and CCR rewritten mid-run and long jumps.
TEST_F(AdvancedTimerModel, ClosedFormAgreesWithCountingTickByTick) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const uint32_t arr = 1 + rng() % 12, psc = rng() % 3, rcr = rng() % 3, ccr = rng() % (arr + 2);
        const uint32_t cms = rng() % 2 ? 0 : 1 + rng() % 3, dir = cms ? 0 : rng() % 2, arpe = rng() % 2;
        tim.reset();
        w(Timer::CCMR1, 3u << 4);  // toggle on match: the output counts the matches
        w(Timer::CCR1, ccr);
        w(Timer::RCR, rcr);
        start(psc, arr, cms << 5 | dir * Timer::kDir | arpe * Timer::kArpe, 0);
        w(Timer::SR, 0);
        const bool ref0 = false;
        // The reference: one counter tick per PSC + 1 cycles.
        uint32_t cnt = r(Timer::CNT), rep = rcr, a = arr;
        bool down = dir, ref = ref0;
        uint32_t arr_pre = arr;
        uint64_t updates = 0, matches = 0;
        const uint64_t base = clock.cycles();
        const uint64_t end = base + 400 * (psc + 1);
        const uint64_t rewrite = base + (rng() % 200) * (psc + 1);
        const uint32_t arr2 = 1 + rng() % 12;
        uint64_t jump = base + 1 + rng() % 97;
        for (uint64_t t = 1; base + t * (psc + 1) <= end; ++t) {
            if (base + t * (psc + 1) > rewrite && arr_pre != arr2 && base + (t - 1) * (psc + 1) <= rewrite) {
                arr_pre = arr2;
                if (!arpe) a = arr2;
            }
            bool ovf = false;
            if (!cms) {
                if (!down) cnt = cnt == a ? (ovf = true, 0) : (cnt + 1) & 0xFFFF;
                else cnt = cnt == 0 ? (ovf = true, a) : cnt - 1;
            } else if (!down && cnt == a) {  // left at the peak by an ARR write: down from it
                cnt = cnt - 1;
                down = true;
            } else if (!down) {
                cnt = (cnt + 1) & 0xFFFF;
                if (cnt == a) ovf = true, down = true;
            } else {
                cnt = cnt - 1;
                if (cnt == 0) ovf = true, down = false;
            }
            if (ovf) {
                if (rep == 0) {
                    ++updates;
                    rep = rcr;
                    a = arr_pre;
                    if (!cms && down) cnt = a;
                } else {
                    --rep;
                }
            }
            // CNT == CCR is a match; centre-aligned, CMS picks the direction that sets CC1IF.
            if (cnt == ccr) {
                ref = !ref;
                if (!cms || cms == 3 || cnt == 0 || cnt == a || (cms == 1) == down) ++matches;
            }
        }
        // The model: looked at only at a few random cycles, one of them the rewrite.
        bool rewritten = false;
        while (jump < end) {
            if (!rewritten && jump > rewrite) {
                clock.set_cycles(rewrite);
                w(Timer::ARR, arr2);
                rewritten = true;
            }
            clock.set_cycles(jump);
            r(Timer::CNT);
            jump += 1 + rng() % 150;
        }
        if (!rewritten) {
            clock.set_cycles(rewrite);
            w(Timer::ARR, arr2);
        }
        clock.set_cycles(end);
        const std::string what = "round " + std::to_string(round) + " arr " + std::to_string(arr) + " psc " +
                                 std::to_string(psc) + " rcr " + std::to_string(rcr) + " ccr " + std::to_string(ccr) +
                                 " cms " + std::to_string(cms) + " dir " + std::to_string(dir) + " arpe " +
                                 std::to_string(arpe) + " arr2 " + std::to_string(arr2);
        EXPECT_EQ(r(Timer::CNT), cnt) << what;
        EXPECT_EQ((r(Timer::SR) & 1) != 0, updates > 0) << what;
        EXPECT_EQ((r(Timer::SR) & 2) != 0, matches > 0) << what;
        w(Timer::CCER, 1);
        w(Timer::BDTR, Timer::kMoe);
        EXPECT_EQ(tim.output(1), ref) << what << " matches " << matches;
        w(Timer::CCER, 0);
        w(Timer::BDTR, 0);
    }
}

// A channel drives its pin only while the pin is an alternate-function output
// (RM0008 9.1.11); the LED on it looks dimmed by the duty.
TEST_F(TimerModel, PwmDrivesAnAlternateFunctionPinAndDimsItsLed) {
    vb::GpioPort port('A', clock, log);
    port.set_clock_enabled(true);
    vb::Leds leds;
    const uint64_t kCyclePs = 125'000;  // 8 MHz
    port.add_output_listener([&](int pin, bool level) {
        if (pin == 6) leds.pin_changed(clock.cycles() * kCyclePs, 6, level, port.is_output(6));
    });
    tim.on_output([&](int ch, int level) {
        if (ch == 1) port.drive_alternate(6, level);
    });
    w(Timer::CCMR1, 6u << 4);
    w(Timer::CCR1, 750);  // active (pin high, LED out) for 3/4 of the period
    w(Timer::CCER, 1);
    tim.watch_output(1, true);
    port.write(vb::GpioPort::CRL, 4, 0x43444444);  // PA6 general-purpose push-pull: ODR (0), LED lit
    start(7, 999, 0, 0);
    run_to(8000 * 10);
    EXPECT_TRUE(leds.lit(1));
    EXPECT_EQ(leds.toggles(1), 1u);
    port.write(vb::GpioPort::CRL, 4, 0x4B444444);  // alternate function: the timer's output
    const uint64_t from = clock.cycles();
    vb::Leds::Sample seen{from * kCyclePs, leds.lit_ps(1, from * kCyclePs), leds.toggles(1)};
    run_to(from + 8000 * 1000);  // a second at 1 kHz
    EXPECT_TRUE(leds.dimmed(1, clock.cycles() * kCyclePs));
    EXPECT_NEAR(leds.duty(1), 0.25, 1e-9);
    EXPECT_NEAR(leds.pwm_hz(1), 1000, 1e-6);
    EXPECT_NEAR(leds.brightness(1, clock.cycles() * kCyclePs, seen), 0.25, 0.001);
    EXPECT_GE(leds.toggles(1), 2000u);
    port.write(vb::GpioPort::CRL, 4, 0x43444444);  // back to ODR: lit, no more edges
    const uint64_t n = leds.toggles(1);
    run_to(clock.cycles() + 8000 * 100);
    EXPECT_LE(leds.toggles(1), n + 1);
    EXPECT_FALSE(leds.dimmed(1, clock.cycles() * kCyclePs)) << "no longer switching";
    EXPECT_TRUE(leds.lit(1));
}

// Misuse: silicon's behaviour and a guest error naming the register and the rule.
struct MisuseCase {
    const char* name;
    Kind kind;
    uint32_t offset;
    unsigned width;
    uint32_t value;
    const char* says;
};
class Misuse : public ::testing::TestWithParam<MisuseCase> {};
TEST_P(Misuse, IsAGuestErrorNamingTheRegister) {
    const MisuseCase c = GetParam();
    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    Sink sink;
    sink.clock = &clock;
    Timer tim(c.kind == Kind::Basic ? "TIM6" : "TIM3", c.kind, clock, log, sched, sink, {});
    tim.write(Timer::CCMR1, 4, 1);  // channel 1 an input (a no-op on a basic timer: reserved)
    tim.write(Timer::CCER, 4, 1);
    tim.write(Timer::DCR, 4, 19);  // DBA: DMAR itself
    log.clear();
    tim.write(c.offset, c.width, c.value);
    ASSERT_EQ(log.count(vb::LogKind::GuestError), 1u);
    EXPECT_NE(log.entries()[0].text.find(c.says), std::string::npos) << log.entries()[0].text;
}
INSTANTIATE_TEST_SUITE_P(
    Rm0008, Misuse,
    ::testing::Values(MisuseCase{"BasicHasNoDir", Kind::Basic, Timer::CR1, 4, 0x10, "CR1: reserved bits 0x10"},
                      MisuseCase{"BasicHasNoCcr", Kind::Basic, Timer::CCR1, 4, 5, "reserved offset 0x34"},
                      MisuseCase{"UpperBits", Kind::General, Timer::ARR, 4, 0x10000, "ARR: reserved bits 0x10000"},
                      MisuseCase{"CcrOfAnInput", Kind::General, Timer::CCR1, 4, 5, "CCR1 is read-only"},
                      MisuseCase{"CcsWhileOn", Kind::General, Timer::CCMR1, 4, 0, "CC1S changed while CC1E is 1"},
                      MisuseCase{"ByteAccess", Kind::General, Timer::PSC, 1, 5, "8-bit write"},
                      MisuseCase{"ReservedCkd", Kind::General, Timer::CR1, 4, 0x300, "CKD 11"},
                      MisuseCase{"DmarToNothing", Kind::General, Timer::DMAR, 4, 1, "DMAR write"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerModel, ArrZeroBlocksTheCounter) {
    w(Timer::ARR, 0);
    w(Timer::CR1, Timer::kCen);
    EXPECT_TRUE(logged("ARR 0"));
    clock.set_cycles(1000);
    EXPECT_EQ(r(Timer::CNT), 0u);
    EXPECT_EQ(r(Timer::SR), 0u);
}

TEST_F(TimerModel, PrescalerChangeWhileCountingIsANote) {
    start(0, 99);
    w(Timer::PSC, 4);
    EXPECT_TRUE(logged("PSC changed while counting"));
    EXPECT_EQ(errors(), 0u);
    EXPECT_EQ(irq_rises(600, Timer::kUif), (std::vector<uint64_t>{100, 600}));
}

TEST_F(TimerModel, RegistersReadBack) {
    w(Timer::CCMR1, 0xF1F1);  // both channels inputs: IC filters and prescalers read back
    w(Timer::CCMR2, 0x6868);
    w(Timer::CCER, 0x3300);
    w(Timer::SMCR, 0x0040);
    w(Timer::DCR, 0x0B0D);
    EXPECT_EQ(r(Timer::CCMR1), 0xF1F1u);
    EXPECT_EQ(r(Timer::CCMR2), 0x6868u);
    EXPECT_EQ(r(Timer::CCER), 0x3300u);
    EXPECT_EQ(r(Timer::DCR), 0x0B0Du);
    EXPECT_EQ(r(Timer::ARR), 0xFFFFu) << "reset value";
    w(Timer::CNT, 1234);
    w(Timer::EGR, 2);  // CC1G on an input: a capture of CNT
    EXPECT_EQ(r(Timer::CCR1), 1234u);
    EXPECT_EQ(r(Timer::SR), 2u);
    w(Timer::EGR, 2);
    EXPECT_EQ(r(Timer::SR), 2u | 1u << 9) << "CC1OF: captured again with CC1IF still set";
    EXPECT_EQ(tim.read(Timer::CNT + 2, 2), 0u) << "the upper halfword is reserved";
    EXPECT_EQ(errors(), 0u);
}

TEST_F(TimerModel, StateRoundTrips) {
    w(Timer::CCR1, 40);
    start(2, 99, Timer::kArpe, 3);
    w(Timer::ARR, 49);  // preloaded, not yet in force
    clock.set_cycles(123);
    r(Timer::CNT);
    vb::StateIO out;
    tim.state(out);
    const auto bytes = out.take();

    vb::Clock clock2;
    vb::Scheduler sched2;
    Sink sink2;
    sink2.clock = &clock2;
    Timer copy("TIM2", Kind::General, clock2, log, sched2, sink2, {kTim2Irq});
    vb::StateIO in(bytes);
    copy.state(in);
    EXPECT_TRUE(in.at_end());
    for (uint64_t c : {200u, 301u, 777u, 5000u}) {
        clock.set_cycles(c);
        clock2.set_cycles(c);
        EXPECT_EQ(copy.read(Timer::CNT, 4), r(Timer::CNT)) << c;
        EXPECT_EQ(copy.read(Timer::SR, 4), r(Timer::SR)) << c;
    }
}

}  // namespace
