// The chip's wiring on the board, with programs of our own
// (tests/targets/wiring.cpp): timers' DMA requests into the DMA channels
// RM0008's tables give, measured in virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/ili9320.h"
#include "mcu/dma.h"
#include "mcu/gpio.h"
#include "mcu/mcu.h"
#include "mcu/tim.h"
#include "probe/script.h"
#include "support/paths.h"
#include "support/shell.h"

namespace {

constexpr uint64_t kUs = 1'000'000;  // picoseconds

// The microcontroller alone, its clock moved by hand.
class Chip : public ::testing::Test {
protected:
    vb::Clock clock;
    vb::Log log;
    vb::Mcu mcu{clock, log, vb::McuConfig{}};
    void SetUp() override { mcu.power_on(0); }
    uint32_t rd(uint32_t a) {
        uint32_t v = 0;
        EXPECT_TRUE(mcu.peek(a, 4, v)) << std::hex << a;
        return v;
    }
    void wr(uint32_t a, uint32_t v) { EXPECT_TRUE(mcu.poke(a, 4, v)) << std::hex << a; }
    void run(uint64_t cycles) {
        for (uint64_t i = 0; i < cycles; ++i) {
            clock.advance(1);
            mcu.update();
        }
    }
    uint32_t& word(uint32_t a) { return *reinterpret_cast<uint32_t*>(mcu.memory(a, 4)); }
    static constexpr uint32_t kRcc = 0x40021000, kDma1 = 0x40020000, kDma2 = 0x40020400;
};

// Every timer request RM0008 tables 78 and 79 list reaches its channel and no
// other: the event (UG, CCxG, COMG, TG) with its DIER enable raises it, the
// channel alone enabled moves one word, and the served request falls.
TEST_F(Chip, TimerDmaRequestsReachTheirChannels) {
    wr(kRcc + 0x14, 3);       // AHBENR: DMA1, DMA2
    wr(kRcc + 0x1C, 0x3F);    // APB1ENR: TIM2-TIM7
    wr(kRcc + 0x18, 1u << 11 | 1u << 13);  // APB2ENR: TIM1, TIM8
    const struct {
        const char* timer;
        uint32_t base;
        int request;  // 0 update, 1-4 the channels, 5 COM, 6 trigger
        int dma, channel;
    } routes[] = {
        {"TIM1", 0x40012C00, 1, 1, 2}, {"TIM1", 0x40012C00, 2, 1, 3}, {"TIM1", 0x40012C00, 3, 1, 6},
        {"TIM1", 0x40012C00, 4, 1, 4}, {"TIM1", 0x40012C00, 5, 1, 4}, {"TIM1", 0x40012C00, 6, 1, 4},
        {"TIM1", 0x40012C00, 0, 1, 5}, {"TIM2", 0x40000000, 0, 1, 2}, {"TIM2", 0x40000000, 1, 1, 5},
        {"TIM2", 0x40000000, 2, 1, 7}, {"TIM2", 0x40000000, 3, 1, 1}, {"TIM2", 0x40000000, 4, 1, 7},
        {"TIM3", 0x40000400, 0, 1, 3}, {"TIM3", 0x40000400, 1, 1, 6}, {"TIM3", 0x40000400, 3, 1, 2},
        {"TIM3", 0x40000400, 4, 1, 3}, {"TIM3", 0x40000400, 6, 1, 6}, {"TIM4", 0x40000800, 0, 1, 7},
        {"TIM4", 0x40000800, 1, 1, 1}, {"TIM4", 0x40000800, 2, 1, 4}, {"TIM4", 0x40000800, 3, 1, 5},
        {"TIM5", 0x40000C00, 0, 2, 2}, {"TIM5", 0x40000C00, 1, 2, 5}, {"TIM5", 0x40000C00, 2, 2, 4},
        {"TIM5", 0x40000C00, 3, 2, 2}, {"TIM5", 0x40000C00, 4, 2, 1}, {"TIM5", 0x40000C00, 6, 2, 1},
        {"TIM6", 0x40001000, 0, 2, 3}, {"TIM7", 0x40001400, 0, 2, 4}, {"TIM8", 0x40013400, 0, 2, 1},
        {"TIM8", 0x40013400, 1, 2, 3}, {"TIM8", 0x40013400, 2, 2, 5}, {"TIM8", 0x40013400, 3, 2, 1},
        {"TIM8", 0x40013400, 4, 2, 2}, {"TIM8", 0x40013400, 5, 2, 2}, {"TIM8", 0x40013400, 6, 2, 2},
    };
    constexpr uint32_t kSrc = 0x20000000, kDst = 0x20000100;
    // DIER's DMA enable and EGR's event bit of each request.
    const uint32_t dier[] = {1u << 8, 1u << 9, 1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14};
    const uint32_t egr[] = {1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 5, 1u << 6};
    uint32_t n = 0;
    for (const auto& r : routes) {
        const std::string what = std::string(r.timer) + " request " + std::to_string(r.request);
        const uint32_t dma = r.dma == 1 ? kDma1 : kDma2, ch = dma + 0x08 + 20 * static_cast<uint32_t>(r.channel - 1);
        word(kSrc) = 0xC0DE0000 + ++n;
        word(kDst) = 0;
        wr(ch + 0x4, 1);  // CNDTR
        wr(ch + 0x8, kDst);
        wr(ch + 0xC, kSrc);
        wr(ch, 2u << 10 | 2u << 8 | 1u << 4 | 1u);  // 32 bits, from memory, enabled
        wr(r.base + 0x0C, dier[r.request]);
        wr(r.base + 0x14, egr[r.request]);
        run(20);
        EXPECT_EQ(word(kDst), 0xC0DE0000 + n) << what << " on DMA" << r.dma << " channel " << r.channel;
        EXPECT_FALSE(mcu.model<vb::Timer>(r.timer)->dma_request(r.request)) << what << ": served, it falls";
        wr(ch, 0);
        wr(r.base + 0x0C, 0);
        wr(dma + 0x04, 0x0FFFFFFF & ((1u << (4 * (r.dma == 1 ? 7 : 5))) - 1));  // IFCR
    }
    EXPECT_EQ(mcu.model<vb::Dma>("DMA1")->transfers() + mcu.model<vb::Dma>("DMA2")->transfers(), std::size(routes));
    EXPECT_EQ(log.count(vb::LogKind::GuestError), 0u);
}

struct Edge {
    int pin;
    bool level;
    uint64_t ps;
};

// TIM2's update every 100 us has DMA1 channel 2 write the next of four BSRR
// words: PC0 and PC1 rise and fall in turn, one step per update, exactly.
TEST(WiringPrograms, Tim2UpdatePacesDmaIntoGpio) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("tim_dma"));
    std::vector<Edge> edges;
    b.gpio('C').add_output_listener([&](int pin, bool level) {
        if (pin < 2) edges.push_back({pin, level, b.clock().ps()});
    });
    b.run_for_seconds(0.0021);
    // Made outputs, the pins first fall from floating to ODR's 0.
    ASSERT_GE(edges.size(), 2u);
    EXPECT_FALSE(edges[0].level || edges[1].level);
    edges.erase(edges.begin(), edges.begin() + 2);
    ASSERT_EQ(edges.size(), 20u);
    const Edge want[4] = {{0, true, 0}, {1, true, 0}, {0, false, 0}, {1, false, 0}};
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].pin, want[i % 4].pin) << i;
        EXPECT_EQ(edges[i].level, want[i % 4].level) << i;
        if (i > 0) {
            EXPECT_EQ(edges[i].ps - edges[i - 1].ps, 100 * kUs) << i;
        }
    }
    EXPECT_LT(edges[0].ps, 110 * kUs) << "the first update: 100 us after the set-up";
    EXPECT_EQ(b.mcu().model<vb::Dma>("DMA1")->transfers(), edges.size());
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

// AFIO_MAPR's remaps move the PWM outputs (RM0008 9.3.7): each channel on
// its remapped pin at its duty, in the summary as on the pin; the pin it left,
// an alternate-function output all the same, stays quiet.
TEST(WiringPrograms, RemappedPwmOnItsPinAndInTheSummary) {
    const struct {
        const char* timer;
        int ch;
        char port;
        int pin;
        double duty;
        char left_port;
        int left_pin;
    } cases[] = {
        {"TIM3", 1, 'C', 6, 0.25, 'A', 6},   // full remap
        {"TIM4", 1, 'D', 12, 0.50, 'B', 6},  // remap
        {"TIM2", 3, 'B', 10, 0.75, 'A', 2},  // partial remap 2
    };
    vb::Board b;
    b.load_elf(testing_paths::target_elf("tim_remap"));
    std::map<std::string, int> rises;
    for (char port : {'A', 'B', 'C', 'D'})
        b.gpio(port).add_output_listener([&, port](int pin, bool level) {
            if (level && b.clock().ps() > 10'000 * kUs) ++rises[std::string("P") + port + std::to_string(pin)];
        });
    b.run_for_seconds(0.1);
    for (const auto& c : cases) {
        const std::string pin = std::string("P") + c.port + std::to_string(c.pin);
        const std::string left = std::string("P") + c.left_port + std::to_string(c.left_pin);
        EXPECT_NEAR(rises[pin], 90, 1) << pin;
        EXPECT_EQ(rises[left], 0) << left << ", which " << c.timer << " left";
        const vb::Timer::Waveform& w = b.mcu().model<vb::Timer>(c.timer)->waveform(c.ch);
        // Measured from the first rise, which the start of counting makes: a few cycles off the grid.
        EXPECT_NEAR(w.duty(), c.duty, 1e-5) << pin;
        EXPECT_NEAR(w.period_cycles(), 8000, 0.1) << pin << ": 1 kHz of 8 MHz";
    }
    const auto r = testing_shell::run(testing_paths::vboard_bin() + " run " + testing_paths::target_elf("tim_remap") +
                                      " --seconds 0.1 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto& c : cases) {
        char line[96];
        std::snprintf(line, sizeof line, "  %s CH%d         PWM on P%c%d: duty %.1f %% at 1000 Hz\n", c.timer, c.ch, c.port,
                      c.pin, c.duty * 100);
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

// WFE as PM0056 4.2.10 has it, driven from a script: a SEV leaves the event
// register set and the first WFE goes on; an edge of PA0 through EXTI line 0
// in EMR wakes the core, an edge its trigger does not select does not; under
// SEVONPEND an interrupt becoming pending wakes it though PRIMASK masks it
// and the NVIC has it disabled.
TEST(WiringPrograms, WfeWokenByEvents) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("wfe"));
    b.add_stylus_events(vb::parse_stylus_events("wait 0.01\npin PA0 1\nwait 0.01\npin PA0 0\nwait 0.01\npin PA0 1\n"
                                                "wait 0.01\npin PA1 1\n",
                                                "wfe.txt", 0, nullptr));
    const struct {
        double until;
        uint32_t wakeups, pend_wakeups;
        const char* what;
    } steps[] = {
        {0.005, 0, 0, "asleep from the start"},
        {0.015, 1, 0, "PA0 rose: an event"},
        {0.025, 1, 0, "PA0 fell: no trigger, no event"},
        {0.035, 2, 0, "PA0 rose again"},
        {0.045, 3, 1, "EXTI1 pending under SEVONPEND"},
    };
    for (const auto& s : steps) {
        b.run_for_seconds(s.until - b.seconds());
        EXPECT_EQ(b.var32("sev_passed"), 1u) << s.what;
        EXPECT_EQ(b.var32("wakeups"), s.wakeups) << s.what;
        EXPECT_EQ(b.var32("pend_wakeups"), s.pend_wakeups) << s.what;
    }
    EXPECT_EQ(b.mcu().exti().events(), 2u);
    EXPECT_GT(b.core().fast_forwarded(), b.core().cycles() * 9 / 10) << "the core slept in WFE";
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

// The bus matrix: an idle DMA costs the CPU nothing; beside an SRAM-to-SRAM
// transfer the CPU loses a cycle per DMA access to SRAM (two a transfer);
// beside one into a port, its own port accesses also wait for the bus.
TEST(WiringPrograms, CpuBesideBusyDma) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("contention"));
    b.run_for_seconds(0.01);
    const uint32_t off = b.var32("cycles_off"), idle = b.var32("cycles_idle"), sram = b.var32("cycles_sram"),
                   ahb = b.var32("cycles_ahb"), n_sram = b.var32("sram_transfers"), n_ahb = b.var32("ahb_transfers");
    std::printf("CPU work: %u cycles with DMA off, %u idle, %u beside %u SRAM transfers, %u beside %u into a port\n", off,
                idle, sram, n_sram, ahb, n_ahb);
    ASSERT_GT(off, 1000u);
    EXPECT_EQ(idle, off) << "an idle DMA takes nothing";
    ASSERT_GT(n_sram, 100u);
    EXPECT_NEAR(static_cast<double>(sram - off), 2.0 * n_sram, 0.05 * n_sram);
    ASSERT_GT(n_ahb, 100u);
    EXPECT_GT(ahb - off, n_ahb) << "the SRAM slot, and the port accesses waiting";
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

// The demo, which uses no DMA, runs the same with both controllers clocked
// (and idle) as without: the same instructions, the same pixels, by the same cycle.
TEST(WiringPrograms, IdleDmaLeavesTheDemoTimingAlone) {
    auto run = [](bool dma_clocked) {
        vb::Board b;
        b.load_elf(testing_paths::firmware_elf());
        if (dma_clocked) b.write32(0x40021014, b.read32(0x40021014) | 3u);  // RCC AHBENR: DMA1EN, DMA2EN
        b.run_for_seconds(1.5);
        return std::make_pair(b.core().instructions(), b.lcd().gram_writes());
    };
    const auto plain = run(false), clocked = run(true);
    EXPECT_EQ(plain.first, clocked.first);
    EXPECT_EQ(plain.second, clocked.second);
    EXPECT_GT(plain.second, 0u);
}

}  // namespace
