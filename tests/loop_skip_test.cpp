// The countdowns the core skips are known from what the instructions are, not
// from one encoding of them: the 32-bit forms are skipped as the 16-bit ones
// are, and a loop that only looks like a countdown is not. Skipped or not, the
// registers and the cycle count at the loop's end are those of every pass run.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "support/paths.h"
#include "board/board.h"
#include "cpu/arch/core.h"

namespace {

constexpr uint32_t kCode = 0x20001000;

struct Loop {
    const char* name;
    std::vector<uint16_t> code;  // counts r3 (or r9) down from r0, then returns
    bool skipped;
};
const Loop kLoops[] = {
    {"subs r3, #1; bne", {0x0003, 0x3b01, 0xd1fd, 0x4770}, true},
    {"subs r3, r3, #1; bne", {0x0003, 0x1e5b, 0xd1fd, 0x4770}, true},
    {"subs.w r9, r9, #1; bne", {0x4681, 0xf1b9, 0x0901, 0xd1fc, 0x4770}, true},
    {"subs r3, #1; bne.w", {0x0003, 0x3b01, 0xf47f, 0xaffd, 0x4770}, true},
    // By two a pass: not a countdown of passes.
    {"subs r3, #2; bne", {0x0003, 0x3b02, 0xd1fd, 0x4770}, false},
    // On to -1: not a count of passes either.
    {"subs r3, #1; bpl", {0x0003, 0x3b01, 0xd5fd, 0x4770}, false},
};

struct End {
    std::array<uint32_t, 17> regs{};
    uint64_t cycles = 0;
    bool operator==(const End&) const = default;
};

End run(const Loop& l, vb::EngineKind engine, vb::CycleModel model, bool fast_forward, uint64_t& skipped) {
    vb::BoardConfig cfg;
    cfg.engine = engine;
    cfg.cycle_model = model;
    cfg.fast_forward = fast_forward;
    vb::Board b(cfg);
    b.load_elf(testing_paths::target_elf("isa"));
    b.write_block(kCode, l.code.data(), l.code.size() * 2);
    vb::Core& c = b.core();
    c.set_reg(vb::Reg::R0, 5000);
    c.set_reg(vb::Reg::SP, 0x20001800);
    c.set_reg(vb::Reg::LR, vb::Core::kReturnTrap | 1);
    c.set_reg(vb::Reg::PC, kCode | 1);
    const uint64_t start = c.cycles();
    EXPECT_EQ(c.run(start + 1000000), vb::StopReason::Returned) << l.name;
    End e;
    for (int r = 0; r <= static_cast<int>(vb::Reg::XPSR); ++r) e.regs[static_cast<size_t>(r)] = b.reg(static_cast<vb::Reg>(r));
    e.cycles = c.cycles() - start;
    skipped = b.fast_forwarded();
    return e;
}

TEST(LoopSkip, CountdownsAreKnownByWhatTheyDo) {
    struct Setup {
        vb::EngineKind engine;
        vb::CycleModel model;
    };
    for (const Setup& s : {Setup{vb::EngineKind::Thumb, vb::CycleModel::Manual},
                           Setup{vb::EngineKind::Thumb, vb::CycleModel::Simple},
                           Setup{vb::EngineKind::Unicorn, vb::CycleModel::Simple}}) {
        for (const Loop& l : kLoops) {
            const std::string where = std::string(l.name) + " on " + vb::engine_name(s.engine) + ", " +
                                      vb::cycle_model_name(s.model);
            uint64_t skipped = 0, none = 0;
            const End fast = run(l, s.engine, s.model, true, skipped), every = run(l, s.engine, s.model, false, none);
            EXPECT_EQ(fast, every) << where;
            EXPECT_EQ(none, 0u) << where;
            if (l.skipped) EXPECT_GT(skipped, 5000u) << where << ": the passes were skipped";
            else EXPECT_EQ(skipped, 0u) << where;
        }
    }
}

}  // namespace
