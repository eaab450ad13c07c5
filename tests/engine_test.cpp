// The instruction engines: our own against Unicorn on routines that exercise
// the instruction set class by class, instruction by instruction in lockstep;
// the faults silicon raises; code that changes under the decoded cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/shell.h"
#include "board/board.h"
#include "io/error.h"

namespace {

constexpr uint32_t kBuf = 0x20000400, kCode = 0x20001000;

std::unique_ptr<vb::Board> isa_board(vb::EngineKind engine) {
    vb::BoardConfig cfg;
    cfg.engine = engine;
    auto b = std::make_unique<vb::Board>(cfg);
    b->load_elf(testing_paths::target_elf("isa"));
    return b;
}

struct Routine {
    const char* name;
    uint32_t arg;
};
// Seeds that take the data through carries, overflows, zero divisors and both table entries.
const Routine kRoutines[] = {{"isa_alu", 1},          {"isa_alu", 0xdeadbeef}, {"isa_alu", 0x80000000},
                             {"isa_mem", kBuf},       {"isa_branch", 0},       {"isa_branch", 0x1234567},
                             {"isa_branch", 0xfffffff9}};

uint32_t run_routine(vb::Board& b, const Routine& r) {
    // The memory routine clobbers its buffer: the same start for every engine.
    std::vector<uint8_t> zero(256, 0);
    b.write_block(kBuf, zero.data(), zero.size());
    return b.call(r.name, {r.arg});
}

// Unicorn is an independent implementation: every checksum must agree.
TEST(Engines, AgreeOnEveryRoutine) {
    auto ours = isa_board(vb::EngineKind::Thumb), theirs = isa_board(vb::EngineKind::Unicorn);
    for (const Routine& r : kRoutines)
        EXPECT_EQ(run_routine(*ours, r), run_routine(*theirs, r)) << r.name << "(" << std::hex << r.arg << ")";
}

// And instruction by instruction: registers, flags and every store.
TEST(Engines, AgreeInLockstep) {
    auto b = isa_board(vb::EngineKind::Lockstep);
    for (const Routine& r : kRoutines) EXPECT_NO_THROW(run_routine(*b, r)) << r.name;
}

// Where the two differ, lockstep stops at the instruction and shows both states.
// (An LDRD from an address that is not a word is a UsageFault on the Cortex-M3;
// Unicorn performs it.)
TEST(Engines, LockstepStopsAtTheFirstDifference) {
    auto b = isa_board(vb::EngineKind::Lockstep);
    const uint32_t at = b->symbol("fault_ldrd_unaligned") & ~1u;
    try {
        b->call("fault_ldrd_unaligned", {kBuf + 2});
        FAIL() << "no difference found";
    } catch (const vb::Error& e) {
        const std::string m = e.what();
        char where[16];
        std::snprintf(where, sizeof where, "0x%08x", at);
        EXPECT_NE(m.find("lockstep: our engine and Unicorn differ"), std::string::npos) << m;
        EXPECT_NE(m.find(where), std::string::npos) << "the instruction's address\n" << m;
        EXPECT_NE(m.find("e9d0"), std::string::npos) << "the instruction's encoding\n" << m;
        EXPECT_NE(m.find("register   before      ours        Unicorn"), std::string::npos) << m;
    }
}

struct FaultCase {
    const char* name;
    const char* routine;
    uint32_t arg;
    uint32_t cfsr;     // the status bit silicon sets
    int pc_offset;     // the stacked PC against the routine's start (-1: elsewhere)
};
const FaultCase kFaults[] = {
    {"Udf", "fault_udf", 0, 1u << 16, 0},                           // UNDEFINSTR
    {"LdrdUnaligned", "fault_ldrd_unaligned", kBuf + 2, 1u << 24, 0},  // UNALIGNED
    {"LdmUnaligned", "fault_ldm_unaligned", kBuf + 1, 1u << 24, 0},
    {"ExecutePeripheral", "fault_exec_peripheral", 0, 1u << 0, -1},   // IACCVIOL: execute-never
    {"BxToArm", "fault_bx_even", 0, 1u << 17, -1},                   // INVSTATE
    {"Coprocessor", "fault_coprocessor", 0, 1u << 19, 0},            // NOCP
    {"WriteFlash", "fault_write_flash", 0, 1u << 10, -1},            // IMPRECISERR: through the write buffer
};

class EngineFault : public ::testing::TestWithParam<FaultCase> {};

// Each fault as silicon raises it, escalated to HardFault (the configurable
// handlers are off), on our engine.
TEST_P(EngineFault, IsRaisedAsOnSilicon) {
    const FaultCase& c = GetParam();
    auto b = isa_board(vb::EngineKind::Thumb);
    EXPECT_THROW(b->call(c.routine, {c.arg}), vb::Error);
    ASSERT_TRUE(b->fault());
    EXPECT_EQ(b->fault()->cfsr, c.cfsr) << b->fault()->kind;
    EXPECT_EQ(b->fault()->hfsr, 1u << 30) << "FORCED";
    if (c.pc_offset >= 0) {
        EXPECT_EQ(b->fault()->pc, (b->symbol(c.routine) & ~1u) + static_cast<uint32_t>(c.pc_offset));
    }
    EXPECT_EQ(b->exceptions_taken(3), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The firmware itself, instruction by instruction beside Unicorn: the start-up,
// the clock and the LCD's initialisation and a clear (every kind of bus access,
// countdown loops skipped and their remainders run, IT blocks).
TEST(Engines, FirmwareStartsInLockstep) {
    vb::BoardConfig cfg;
    cfg.engine = vb::EngineKind::Lockstep;
    vb::Board b(cfg);
    b.load_elf(testing_paths::firmware_elf());
    ASSERT_NO_THROW(b.run_to_main());
    ASSERT_NO_THROW(b.call("LCD_Init"));
    ASSERT_NO_THROW(b.call("LCD_Clear", {0x1234}));
    EXPECT_FALSE(b.faulted());
}

// The command line's --lockstep, on an on-target test with newlib's stdio.
TEST(Engines, CommandLineLockstepRunsAnOnTargetTest) {
    const std::string cmd = testing_paths::vboard_bin() + " run " + testing_paths::target_elf("hello") +
                            " --semihosting --quiet --lockstep 2>/dev/null";
    const testing_shell::Result r = testing_shell::run(cmd);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("checksum edb4bfdd"), std::string::npos) << r.out;
}

// Decoded code is dropped when it changes: by a store of the program itself,
// and by a write from outside (a debugger's, a test's).
TEST(Engines, CodeInRamThatChangesRunsAsWritten) {
    for (vb::EngineKind e : {vb::EngineKind::Thumb, vb::EngineKind::Unicorn}) {
        auto b = isa_board(e);
        const uint16_t ret1[] = {0x2001, 0x4770};  // movs r0, #1; bx lr
        b->write_block(kCode, ret1, sizeof ret1);
        EXPECT_EQ(b->call_at(kCode, {}), 1u);
        // strh r1, [r0]; bx lr: the program rewrites the routine's first instruction.
        const uint16_t patch[] = {0x8001, 0x4770};
        b->write_block(kCode + 0x40, patch, sizeof patch);
        b->call_at(kCode + 0x40, {kCode, 0x2002});  // movs r0, #2
        EXPECT_EQ(b->call_at(kCode, {}), 2u) << vb::engine_name(e);
        b->write16(kCode, 0x2003);
        EXPECT_EQ(b->call_at(kCode, {}), 3u) << vb::engine_name(e);
    }
}

// Code that has run often enough to be translated, then rewritten: by a store
// from inside the very block it changes (the instruction after the store), and
// from outside; each run goes as written.
TEST(Engines, TranslatedCodeThatChangesRunsAsWritten) {
    auto b = isa_board(vb::EngineKind::Thumb);
    const uint16_t code[] = {0x8001, 0x2005, 0x4770};  // strh r1, [r0]; movs r0, #5; bx lr
    b->write_block(kCode, code, sizeof code);
    // The stores go to data until the block is translated, then into its own next instruction.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b->call_at(kCode, {kBuf, 0x2007}), 5u) << "pass " << i;
    EXPECT_EQ(b->call_at(kCode, {kCode + 2, 0x2007}), 7u) << "the store changed the instruction after it";
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b->call_at(kCode, {kBuf, 0}), 7u) << "pass " << i;
    b->write16(kCode + 2, 0x2009);
    EXPECT_EQ(b->call_at(kCode, {kBuf, 0}), 9u) << "a write from outside";
}

// A 32-bit instruction across a 4 KB boundary of decoded code: the run goes
// on into the next page's slots, not past the end of this one's.
TEST(Engines, InstructionAcrossAPageBoundary) {
    auto b = isa_board(vb::EngineKind::Thumb);
    constexpr uint32_t kAt = 0x20002FFC;  // add.w at 0x20002FFE, ending in the next page
    const uint16_t code[] = {0x2001, 0xF100, 0x0002, 0x3003, 0x4770};  // movs r0, #1; add.w r0, r0, #2; adds r0, #3; bx lr
    b->write_block(kAt, code, sizeof code);
    EXPECT_EQ(b->call_at(kAt, {}), 6u);
}

}  // namespace
