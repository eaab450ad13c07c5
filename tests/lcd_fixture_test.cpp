// The demo's whole LCD bus trace, write by write (index or data, value, order;
// not time), and its screen, against a fixture recorded from an earlier image:
// a faster driver must make exactly the same writes.
//
// VBOARD_WRITE_FIXTURE=1 records the fixture from the image under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/firmware.h"
#include "support/session.h"
#include "board/ili9320.h"
#include "board/stylus.h"
#include "probe/user.h"

namespace {

// FNV-1a, 64 bits.
struct Fnv {
    uint64_t h = 0xCBF29CE484222325ull;
    void add(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001B3ull;
        }
    }
};

struct Digest {
    uint64_t writes = 0, index_writes = 0, reads = 0, trace = 0, screen = 0;
    std::string text() const {
        char b[256];
        std::snprintf(b, sizeof b, "writes %llu\nindex_writes %llu\nreads %llu\ntrace_fnv1a64 0x%016llx\nscreen_fnv1a64 0x%016llx\n",
                      static_cast<unsigned long long>(writes), static_cast<unsigned long long>(index_writes),
                      static_cast<unsigned long long>(reads), static_cast<unsigned long long>(trace),
                      static_cast<unsigned long long>(screen));
        return b;
    }
};

// Boot, the title, a calibration by a user who taps each target dead on, and
// the tracking loop with the pen held still: on a panel without noise every
// reading is the same, so what is drawn does not depend on how fast it is drawn.
// The trace ends as the fourth coordinate line of the tracking loop starts.
Digest demo_digest(vb::CycleModel model) {
    vb::BoardConfig cfg;
    cfg.cycle_model = model;
    auto board = testing_fw::boot(cfg);
    testing_session::exact_panel(*board);
    Fnv trace;
    Digest d;
    bool recording = true;
    board->lcd().on_bus([&](const vb::LcdBusEvent& e) {
        if (!recording) return;
        if (!e.write) {
            ++d.reads;
            return;
        }
        ++d.writes;
        if (!e.data) ++d.index_writes;
        trace.add(e.data ? 1 : 0, 1);
        trace.add(e.value, 2);
    });
    int lines_after_calibration = 0;
    bool calibrated = false;
    Fnv screen;
    board->on_call("LCD_DisplayStringLine", [&] {
        if (calibrated && ++lines_after_calibration == 4) {
            recording = false;
            for (uint16_t p : board->lcd().gram()) screen.add(p, 2);
        }
    });
    vb::UserConfig u;
    u.reaction_s = 0.05;
    u.release_s = 0.05;
    vb::VirtualUser user(*board, u);
    EXPECT_TRUE(user.calibrate(60));
    calibrated = true;
    board->stylus().down(board->clock().ps(), 120, 160);
    board->run_until([&] { return !recording; }, 10);
    EXPECT_FALSE(recording) << "four coordinate lines in 10 s";
    d.trace = trace.h;
    d.screen = screen.h;
    return d;
}

TEST(LcdFixture, DemoMakesTheRecordedWrites) {
    const std::string path = testing_paths::data_dir() + "/demo_lcd_trace.txt";
    const Digest d = demo_digest(vb::CycleModel::Manual);
    if (const char* w = std::getenv("VBOARD_WRITE_FIXTURE"); w && *w) {
        std::ofstream(path) << d.text();
        GTEST_SKIP() << "fixture written: " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(d.text(), want.str());
    // The same writes at another speed: the scenario does not depend on timing.
    EXPECT_EQ(demo_digest(vb::CycleModel::Simple).text(), want.str());
}

}  // namespace
