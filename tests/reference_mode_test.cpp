// The fast path skips loops and keeps plain instructions out of the core; the
// reference path runs every instruction through it. Whatever the firmware or a
// probe can see must not differ: the same LCD bus cycles at the same virtual
// picoseconds, the same VCD byte for byte, the same pixels and cycle count.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/ili9320.h"
#include "board/panel.h"
#include "probe/user.h"
#include "support/paths.h"

namespace {

struct Outcome {
    uint64_t bus_digest = 1469598103934665603ull, bus_cycles = 0, cycles = 0, skipped = 0;
    std::vector<uint16_t> pixels;
    std::string vcd;
    uint32_t stack = 0;
};

void mix(uint64_t& h, uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ (v & 0xFF)) * 1099511628211ull;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

enum class Scenario { Calibration, Demo, NoisySession };

// A session as the soak makes them: a noisy, spiky, bouncing panel, a user with
// random aim, then a stroke.
void noisy(vb::Board& b) {
    vb::PanelConfig& p = b.panel().config();
    p.noise_sigma = 3;
    p.spike_probability = 0.002;
    p.spike_amplitude = 600;
    p.bounce_ps = 3'000'000'000;
}

Outcome run(Scenario s, bool reference, bool with_vcd) {
    vb::BoardConfig cfg;
    cfg.reference = reference;
    cfg.seed = 11;
    const std::string vcd = testing_paths::out_dir() + "/reference_" + std::to_string(static_cast<int>(s)) +
                            (reference ? "_ref" : "_fast") + ".vcd";
    if (with_vcd) cfg.vcd_path = vcd;
    Outcome out;
    {
        auto board = std::make_unique<vb::Board>(cfg);
        vb::Board& b = *board;
        b.load_elf(testing_paths::firmware_elf());
        b.lcd().on_bus([&out](const vb::LcdBusEvent& e) {
            mix(out.bus_digest, e.ps);
            mix(out.bus_digest, static_cast<uint64_t>(e.write) << 17 | static_cast<uint64_t>(e.data) << 16 | e.value);
            ++out.bus_cycles;
        });
        vb::UserConfig u;
        if (s == Scenario::NoisySession) {
            noisy(b);
            u.aim_sigma_px = 1;
            u.reaction_s = 0.13;
            u.seed = 5;
        }
        vb::VirtualUser user(b, u);
        EXPECT_TRUE(user.calibrate());
        if (s == Scenario::Demo) user.draw(vb::VirtualUser::figure("star"), 60);
        if (s == Scenario::NoisySession) user.draw({{30, 40}, {200, 300}, {120, 10}}, 250);
        EXPECT_FALSE(b.faulted());
        out.cycles = b.clock().cycles();
        out.skipped = b.fast_forwarded();
        out.stack = b.stack_high_water();
        for (int x = 0; x < vb::Ili9320::kWidth; ++x)
            for (int y = 0; y < vb::Ili9320::kHeight; ++y) out.pixels.push_back(b.lcd().pixel(x, y));
    }  // the VCD is closed with the board
    if (with_vcd) out.vcd = slurp(vcd);
    return out;
}

struct Case {
    const char* name;
    Scenario scenario;
    bool vcd;  // the demo's VCD runs to half a gigabyte: its bus trace and pixels stand for it
};

class ReferenceMode : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceMode, FastPathIsIndistinguishable) {
    const Outcome ref = run(GetParam().scenario, true, GetParam().vcd);
    const Outcome fast = run(GetParam().scenario, false, GetParam().vcd);
    EXPECT_EQ(ref.skipped, 0u) << "the reference path skips nothing";
    EXPECT_GT(fast.skipped, fast.cycles / 10) << "the fast path skipped hardly anything: the test proves little";
    EXPECT_GT(ref.bus_cycles, 100000u);
    EXPECT_EQ(ref.bus_cycles, fast.bus_cycles);
    EXPECT_EQ(ref.bus_digest, fast.bus_digest) << "the LCD bus trace (values, order or timestamps) differs";
    EXPECT_EQ(ref.cycles, fast.cycles);
    EXPECT_EQ(ref.stack, fast.stack);
    EXPECT_TRUE(ref.pixels == fast.pixels) << "the frame buffers differ";
    if (GetParam().vcd) {
        EXPECT_GT(ref.vcd.size(), 100000u);
        EXPECT_TRUE(ref.vcd == fast.vcd) << "the VCDs differ (" << ref.vcd.size() << " and " << fast.vcd.size()
                                         << " bytes)";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ReferenceMode,
                         ::testing::Values(Case{"Calibration", Scenario::Calibration, true},
                                           Case{"Demo", Scenario::Demo, false},
                                           Case{"NoisySession", Scenario::NoisySession, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
