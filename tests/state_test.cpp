// Board snapshots: a run from a loaded state is the run the saved board would
// have made, cycle for cycle; a state file that is not this board's is refused
// with the board left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/ads7843.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "board/stylus.h"
#include "mcu/mcu.h"
#include "support/firmware.h"

namespace {

// What a run leaves that the firmware or a user could see.
struct Trace {
    std::vector<uint32_t> regs;
    uint64_t cycles = 0, insns = 0, ps = 0, ram_hash = 0, gram_hash = 0, toggles = 0;
    bool operator==(const Trace&) const = default;
};

uint64_t fnv(const void* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001b3ull;
    return h;
}

Trace trace(vb::Board& b) {
    Trace t;
    for (int r = 0; r < static_cast<int>(vb::Reg::Count); ++r) t.regs.push_back(b.reg(static_cast<vb::Reg>(r)));
    t.cycles = b.clock().cycles();
    t.insns = b.instructions();
    t.ps = b.clock().ps();
    const vb::MemRegion& ram = b.mcu().ram();
    t.ram_hash = fnv(b.mcu().memory(ram.base, ram.size), ram.size);
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 240; ++x) {
            const uint16_t p = b.lcd().pixel(x, y);
            t.gram_hash = (t.gram_hash ^ p) * 0x100000001b3ull;
        }
    for (int i = 1; i <= 5; ++i) t.toggles += b.leds().toggles(i);
    return t;
}

// Taps during calibration: the touch link, the panel's noise and pen events
// still to come are all in the state.
void add_taps(vb::Board& b) {
    std::vector<vb::StylusEvent> ev;
    for (int i = 0; i < 4; ++i) {
        const uint64_t t = 6'000'000'000'000ull + i * 1'500'000'000'000ull;
        ev.push_back({vb::StylusEvent::Down, t, 0, 20.0 + 50 * i, 20.0 + 70 * i, "test"});
        ev.push_back({vb::StylusEvent::Up, t + 300'000'000'000ull, 0, 0, 0, "test"});
    }
    b.add_stylus_events(ev);
}

struct Case {
    const char* name;
    vb::EngineKind engine;
    double before, after;  // virtual seconds before the snapshot, and run after it
};

class Determinism : public ::testing::TestWithParam<Case> {};

// N seconds, a snapshot, M more; back to the snapshot (on the same board and on
// a fresh one), M again: the same registers, counters, RAM, screen and LEDs.
TEST_P(Determinism, RerunFromSnapshotIsIdentical) {
    const Case& c = GetParam();
    vb::BoardConfig cfg;
    cfg.engine = c.engine;
    auto b = testing_fw::boot(cfg);
    add_taps(*b);
    b->run_for_seconds(c.before);
    const std::vector<uint8_t> snap = b->save_state();
    b->run_for_seconds(c.after);
    const Trace first = trace(*b);

    b->load_state(snap);
    // Unicorn reads the flags back from its own copy of the xPSR: ours only.
    if (c.engine == vb::EngineKind::Thumb) {
        EXPECT_EQ(b->save_state(), snap) << "a load gives back the bytes saved";
    }
    b->run_for_seconds(c.after);
    EXPECT_EQ(trace(*b), first) << "re-run on the same board";

    vb::Board fresh(cfg);
    fresh.load_elf(testing_paths::firmware_elf());
    fresh.load_state(snap);
    fresh.run_for_seconds(c.after);
    EXPECT_EQ(trace(fresh), first) << "re-run on a fresh board";
}

INSTANTIATE_TEST_SUITE_P(State, Determinism,
                         ::testing::Values(Case{"boot_to_calibration", vb::EngineKind::Thumb, 0.5, 5.0},
                                           Case{"across_taps", vb::EngineKind::Thumb, 7.1, 3.0},
                                           Case{"unicorn", vb::EngineKind::Unicorn, 6.2, 0.5}),
                         [](const auto& i) { return std::string(i.param.name); });

// Each broken file is refused with its reason, and the board goes on as before.
TEST(State, BadFilesAreRefusedAndTheBoardKept) {
    auto b = testing_fw::boot();
    b->run_for_seconds(0.2);
    const std::vector<uint8_t> good = b->save_state();

    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> s = good;
        s[at] = v;
        return s;
    };
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "not a vboard state file (too short)"},
        {"an ELF", {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0}, "not a vboard state file"},
        {"another version", with(8, 99), "format version 99, this vboard reads version 2"},
        {"another build", with(12, static_cast<uint8_t>(good[12] ^ 1)), "another firmware build"},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20), "corrupt state file: state: truncated"},
        {"cut in the RAM", std::vector<uint8_t>(good.begin(), good.begin() + 300'000), "truncated"},
        {"cut at the end", std::vector<uint8_t>(good.begin(), good.end() - 3), "truncated"},
        {"trailing bytes", trailing, "trailing bytes"},
        {"a section renamed", with(28, 'X'), "expected section 'CLOCK'"},
    };
    b->run_for_seconds(0.1);
    const std::vector<uint8_t> now = b->save_state();
    for (const auto& c : cases) {
        try {
            b->load_state(c.bytes);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const vb::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.what << ": one line";
        }
        EXPECT_EQ(b->save_state(), now) << c.what << ": the board is as it was";
    }
}

}  // namespace
