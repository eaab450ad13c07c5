// The I2C master on its own (RM0008 26): reset values and masks, the START,
// address and STOP phases at the SCL rate CCR gives, the NACK of an empty bus
// (AF) and the event and error lines.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mcu/i2c.h"
#include "support/wakeups.h"

namespace {

using vb::I2c;

struct IrqRecorder : vb::IrqSink {
    void set_irq(int irq, bool level) override { level_[irq] = level; }
    bool level(int irq) const { return level_.count(irq) && level_.at(irq); }
    std::map<int, bool> level_;
};

class I2cModel : public ::testing::Test {
protected:
    void SetUp() override {
        clock.reset(72000000);
        i2c.reset();
    }
    uint32_t rd(uint32_t off) { return i2c.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { i2c.write(off, 4, v); }
    void run_to(uint64_t cycle) { run_wakeups_to(clock, sched, cycle); }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }
    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    IrqRecorder irqs;
    uint32_t cycles_per_pclk = 2;  // HCLK 72 MHz, PCLK1 36 MHz
    I2c i2c{"I2C1", 31, 32, clock, log, sched, irqs, [this] { return cycles_per_pclk; }};
};

TEST_F(I2cModel, ResetValuesAndMasks) {
    // RM0008 26.6: TRISE resets to 0x0002, every other register to 0.
    for (uint32_t off = 0; off < 0x20; off += 4) EXPECT_EQ(rd(off), 0u) << off;
    EXPECT_EQ(rd(I2c::TRISE), 2u);
    struct Case {
        uint32_t off, written, reads;
    } const cases[] = {
        {I2c::CR2, 0xFFE4, 0x1F24}, {I2c::OAR1, 0xFFFF, 0xA3FF}, {I2c::CCR, 0xFFFF, 0xCFFF}, {I2c::TRISE, 0xFF, 0x3F},
    };
    for (const Case& c : cases) {
        const size_t n = errors();
        wr(c.off, c.written);
        EXPECT_EQ(rd(c.off), c.reads) << std::hex << c.off;
        EXPECT_EQ(errors(), n + 1) << std::hex << c.off;
        EXPECT_NE(log.entries().back().text.find("reserved bits"), std::string::npos) << log.entries().back().text;
    }
    wr(I2c::SR2, 0);
    EXPECT_NE(log.entries().back().text.find("read-only"), std::string::npos);
    wr(I2c::CR1, I2c::SWRST);
    EXPECT_EQ(rd(I2c::CCR), 0u);
    EXPECT_EQ(rd(I2c::CR1), I2c::SWRST);
}

TEST_F(I2cModel, AddressIsNotAcknowledged) {
    // 100 kHz from PCLK1 36 MHz: CCR 180, an SCL period of 360 APB1 cycles (720 CPU cycles).
    wr(I2c::CR2, 36 | I2c::ITEVTEN | I2c::ITERREN);
    wr(I2c::CCR, 180);
    wr(I2c::CR1, I2c::PE);
    ASSERT_EQ(i2c.scl_cycles(), 720u);
    const uint64_t t0 = clock.cycles();
    wr(I2c::CR1, I2c::PE | I2c::START);
    run_to(t0 + 719);
    EXPECT_EQ(rd(I2c::SR1) & I2c::SB, 0u);
    run_to(t0 + 720);
    // EV5: SB, master, busy; START cleared; the event line high.
    EXPECT_EQ(rd(I2c::SR1), I2c::SB);
    EXPECT_EQ(rd(I2c::SR2), I2c::MSL | I2c::BUSY);
    EXPECT_EQ(rd(I2c::CR1), I2c::PE);
    EXPECT_TRUE(irqs.level(31));
    // SR1 read (above), then the address into DR: SB clears, 9 SCL periods later AF.
    wr(I2c::DR, 0xA0);
    EXPECT_FALSE(irqs.level(31));
    EXPECT_EQ(rd(I2c::SR2), I2c::MSL | I2c::BUSY | I2c::TRA);
    run_to(t0 + 720 + 9 * 720 - 1);
    EXPECT_EQ(rd(I2c::SR1) & I2c::AF, 0u);
    run_to(t0 + 720 + 9 * 720);
    EXPECT_EQ(rd(I2c::SR1), I2c::AF) << "no ADDR: nobody answered";
    EXPECT_TRUE(irqs.level(32));
    // STOP frees the bus one SCL period later; AF clears by a 0 written.
    wr(I2c::CR1, I2c::PE | I2c::STOP);
    wr(I2c::SR1, ~I2c::AF & 0xFFFF);
    EXPECT_FALSE(irqs.level(32));
    run_to(clock.cycles() + 720);
    EXPECT_EQ(rd(I2c::SR2), 0u);
    EXPECT_EQ(rd(I2c::CR1), I2c::PE);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(I2cModel, SclPeriodFromCcr) {
    // RM0008 26.6.8: standard mode 2 x CCR; fast mode 3 x CCR (DUTY 0) or 25 x CCR (DUTY 1).
    struct Case {
        uint32_t ccr;
        uint64_t pclks;
    } const cases[] = {{180, 360}, {0x8000 | 30, 90}, {0xC000 | 4, 100}};
    for (const Case& c : cases) {
        wr(I2c::CCR, c.ccr);
        EXPECT_EQ(i2c.scl_cycles(), c.pclks * cycles_per_pclk) << std::hex << c.ccr;
    }
    // Without a clock setting the START never completes, and says why.
    wr(I2c::CCR, 0);
    wr(I2c::CR1, I2c::PE | I2c::START);
    run_to(clock.cycles() + 100000);
    EXPECT_EQ(rd(I2c::SR1), 0u);
    EXPECT_NE(log.entries().back().text.find("CCR 0"), std::string::npos);
}

}  // namespace
