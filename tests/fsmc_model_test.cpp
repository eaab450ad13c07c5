// The FSMC NOR/SRAM registers on their own: reset values, masks, clock gate,
// and the access cost the timing registers set.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/param_names.h"
#include "mcu/fsmc.h"

namespace {

using vb::Fsmc;

class FsmcModel : public ::testing::Test {
protected:
    void SetUp() override { fsmc.set_clock_enabled(true); }
    uint32_t rd(uint32_t offset) { return fsmc.read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { fsmc.write(offset, 4, value); }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }

    vb::Clock clock;
    vb::Log log;
    Fsmc fsmc{clock, log};
};

TEST_F(FsmcModel, ResetValues) {
    // Sub-bank 1 resets enabled as a NOR flash, 2 to 4 disabled; every timing register to 0x0FFFFFFF.
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(rd(Fsmc::bcr_offset(n)), n == 1 ? 0x000030DBu : 0x000030D2u) << "BCR" << n;
        EXPECT_EQ(rd(Fsmc::btr_offset(n)), 0x0FFFFFFFu) << "BTR" << n;
        EXPECT_EQ(rd(Fsmc::bwtr_offset(n)), 0x0FFFFFFFu) << "BWTR" << n;
        EXPECT_EQ(fsmc.bank_enabled(n), n == 1) << n;
    }
    EXPECT_EQ(errors(), 0u);
}

TEST_F(FsmcModel, LcdBankSettings) {
    // The LCD's sub-bank 4 set-up reads back as written, enables only that bank and
    // gives a 4-cycle read and a 5-cycle write.
    wr(Fsmc::bcr_offset(1), 0x000030D2);
    wr(Fsmc::btr_offset(4), 0x00000200);
    wr(Fsmc::bwtr_offset(4), 0x0FFFFFFF);
    wr(Fsmc::bcr_offset(4), 0x00009011);
    EXPECT_EQ(fsmc.bcr(4), 0x00009011u);
    EXPECT_EQ(fsmc.btr(4), 0x00000200u);
    EXPECT_EQ(fsmc.bwtr(4), 0x0FFFFFFFu);
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(fsmc.bank_enabled(n), n == 4) << n;
    EXPECT_EQ(fsmc.access_cycles(4, false), 4u);
    EXPECT_EQ(fsmc.access_cycles(4, true), 5u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(FsmcModel, ReservedBitsReadZero) {
    // Ones written everywhere come back only in the defined fields.
    wr(Fsmc::bcr_offset(2), 0xFFFFFFFF);
    wr(Fsmc::btr_offset(2), 0xFFFFFFFF);
    wr(Fsmc::bwtr_offset(2), 0xFFFFFFFF);
    EXPECT_EQ(fsmc.bcr(2), 0x0008FFFFu);
    EXPECT_EQ(fsmc.btr(2), 0x3FFFFFFFu);
    EXPECT_EQ(fsmc.bwtr(2), 0x3FFFFFFFu);
    EXPECT_EQ(log.count(vb::LogKind::Unimplemented), 1u) << "synchronous mode";
}

struct CostCase {
    const char* what;
    uint32_t bcr, btr, bwtr;
    uint32_t read, write;
};

class FsmcCost : public FsmcModel, public ::testing::WithParamInterface<CostCase> {};

TEST_P(FsmcCost, FollowsTheTimingRegisters) {
    // Read and write cycles of sub-bank 3 for one set of control and timing values.
    const CostCase c = GetParam();
    SCOPED_TRACE(c.what);
    wr(Fsmc::btr_offset(3), c.btr);
    wr(Fsmc::bwtr_offset(3), c.bwtr);
    wr(Fsmc::bcr_offset(3), c.bcr);
    EXPECT_EQ(fsmc.access_cycles(3, false), c.read);
    EXPECT_EQ(fsmc.access_cycles(3, true), c.write);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FsmcCost,
    ::testing::Values(
        CostCase{"mode A, DATAST 2", 0x9011, 0x00000200, 0x0FFFFFFF, 4, 5},
        CostCase{"ADDSET 5, DATAST 15", 0x9011, 0x00000F05, 0x0FFFFFFF, 22, 23},
        CostCase{"reset timing", 0x9011, 0x0FFFFFFF, 0x0FFFFFFF, 16 + 256, 16 + 256 + 1},
        CostCase{"no extended mode: BWTR unused", 0x9011, 0x00000200, 0x00000100, 4, 5},
        CostCase{"extended mode: writes from BWTR", 0xD011, 0x00000200, 0x00000103, 4, 4 + 2 + 1},
        CostCase{"extended mode D: address hold", 0xD011, 0x00000200, 0x30000132, 4, 3 + 4 + 2 + 1},
        CostCase{"multiplexed: address hold", 0x9013, 0x00000231, 0x0FFFFFFF, 2 + 4 + 3, 2 + 4 + 3 + 1}),
    [](const auto& info) { return testing_names::identifier(info.param.what); });

TEST_F(FsmcModel, BusWidthAndMemoryType) {
    // MWID gives the data bus 8 or 16 bits; its reserved values and MTYP 11 are
    // guest errors, and a reserved width is taken as 16. PSRAM and NOR cost what SRAM does.
    const struct {
        uint32_t bcr;
        unsigned width;
        size_t errors;
    } cases[] = {{0x9001, 8, 0}, {0x9011, 16, 0}, {0x9005, 8, 0}, {0x9009, 8, 0},
                 {0x9021, 16, 1}, {0x9031, 16, 1}, {0x900D, 8, 1}};
    wr(Fsmc::btr_offset(4), 0x00000200);
    for (const auto& c : cases) {
        log.clear();
        wr(Fsmc::bcr_offset(4), c.bcr);
        EXPECT_EQ(fsmc.bus_width(4), c.width) << std::hex << c.bcr;
        EXPECT_EQ(errors(), c.errors) << std::hex << c.bcr;
        EXPECT_EQ(fsmc.access_cycles(4, true), 5u) << std::hex << c.bcr;
    }
}

TEST_F(FsmcModel, GatedClockIgnoresAccesses) {
    // Without its clock the FSMC ignores writes, reads 0, drives no bank, and keeps its registers.
    wr(Fsmc::bcr_offset(4), 0x00009011);
    fsmc.set_clock_enabled(false);
    EXPECT_FALSE(fsmc.bank_enabled(4));
    wr(Fsmc::btr_offset(4), 0x00000200);
    EXPECT_EQ(rd(Fsmc::bcr_offset(4)), 0u);
    EXPECT_EQ(errors(), 2u);
    fsmc.set_clock_enabled(true);
    EXPECT_TRUE(fsmc.bank_enabled(4));
    EXPECT_EQ(fsmc.btr(4), 0x0FFFFFFFu) << "the gated write was lost";
    fsmc.reset();
    EXPECT_TRUE(fsmc.clock_enabled()) << "the gate is RCC's";
    EXPECT_EQ(fsmc.bcr(4), 0x000030D2u);
}

struct BadAccess {
    uint32_t offset;
    unsigned width;
    vb::LogKind kind;
};

class FsmcBadAccess : public FsmcModel, public ::testing::WithParamInterface<BadAccess> {};

TEST_P(FsmcBadAccess, IsReportedAndChangesNothing) {
    // Reserved addresses and narrow accesses are guest errors, the NAND banks unimplemented; none alters a register.
    const BadAccess a = GetParam();
    fsmc.write(a.offset, a.width, 0);
    EXPECT_EQ(fsmc.read(a.offset, a.width), 0u);
    EXPECT_EQ(log.count(a.kind), 2u);
    EXPECT_EQ(log.entries().size(), 2u);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(fsmc.bcr(n), n == 1 ? 0x000030DBu : 0x000030D2u);
        EXPECT_EQ(fsmc.btr(n), 0x0FFFFFFFu);
        EXPECT_EQ(fsmc.bwtr(n), 0x0FFFFFFFu);
    }
}

INSTANTIATE_TEST_SUITE_P(Accesses, FsmcBadAccess,
                         ::testing::Values(BadAccess{0x020, 4, vb::LogKind::GuestError},
                                           BadAccess{0x100, 4, vb::LogKind::GuestError},
                                           BadAccess{0x108, 4, vb::LogKind::GuestError},
                                           BadAccess{0x120, 4, vb::LogKind::GuestError},
                                           BadAccess{0x018, 2, vb::LogKind::GuestError},
                                           BadAccess{0x01C, 1, vb::LogKind::GuestError},
                                           BadAccess{0x01A, 4, vb::LogKind::GuestError},
                                           BadAccess{0x060, 4, vb::LogKind::Unimplemented}),
                         [](const auto& info) {
                             return "Offset" + testing_names::hex(info.param.offset, 3) + "_Width" +
                                    std::to_string(info.param.width);
                         });

}  // namespace
