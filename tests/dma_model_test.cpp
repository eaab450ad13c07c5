// The DMA controller on its own, without the CPU (RM0008 13): its registers,
// transfers of every width on the scheduler with their cycles, priorities,
// half and full transfer flags, circular mode, transfer errors and the
// interrupt levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "mcu/dma.h"
#include "support/wakeups.h"

namespace {

using vb::Dma;

struct IrqRecorder : vb::IrqSink {
    void set_irq(int irq, bool level) override { level_[irq] = level; }
    bool level(int irq) const { return level_.count(irq) && level_.at(irq); }
    std::map<int, bool> level_;
};

// 1 KB of memory at 0x20000000, a data register at 0x40013804 that holds the
// bus two cycles per access and counts its writes; nothing anywhere else.
struct FakeBus : vb::DmaBus {
    static constexpr uint32_t kMem = 0x20000000, kReg = 0x40013804;
    bool dma_read(uint32_t addr, unsigned size, uint32_t& value, uint32_t& wait) override {
        wait = 0;
        if (addr == kReg) return value = reg, wait = 2, true;
        if (addr - kMem > mem.size() - size) return false;
        value = 0;
        std::memcpy(&value, &mem[addr - kMem], size);
        return true;
    }
    bool dma_write(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait) override {
        wait = 0;
        if (addr == kReg) return reg = value, wait = 2, ++reg_writes, true;
        if (addr - kMem > mem.size() - size) return false;
        std::memcpy(&mem[addr - kMem], &value, size);
        return true;
    }
    std::vector<uint8_t> mem = std::vector<uint8_t>(1024);
    uint32_t reg = 0;
    int reg_writes = 0;
};

class DmaModel : public ::testing::Test {
protected:
    void SetUp() override {
        clock.reset(72000000);
        dma.set_bus(&bus);
        dma.set_clock_enabled(true);
        dma.reset();
        for (int i = 0; i < 256; ++i) bus.mem[i] = static_cast<uint8_t>(i);
    }
    uint32_t rd(uint32_t off) { return dma.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { dma.write(off, 4, v); }
    void setup(int ch, uint32_t par, uint32_t mar, uint32_t count) {
        wr(Dma::ch_reg(ch, Dma::CPAR), par);
        wr(Dma::ch_reg(ch, Dma::CMAR), mar);
        wr(Dma::ch_reg(ch, Dma::CNDTR), count);
    }
    // Runs every wake-up up to `cycle`, at its own cycle.
    void run_to(uint64_t cycle) { run_wakeups_to(clock, sched, cycle); }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }
    std::string last_error() const {
        for (auto it = log.entries().rbegin(); it != log.entries().rend(); ++it)
            if (it->kind == vb::LogKind::GuestError) return it->text;
        return "";
    }
    uint32_t mem32(uint32_t off) const {
        uint32_t v;
        std::memcpy(&v, &bus.mem[off], 4);
        return v;
    }

    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    IrqRecorder irqs;
    FakeBus bus;
    bool request = false;  // a peripheral's request line
    Dma dma{"DMA1", 7, {11, 12, 13, 14, 15, 16, 17}, clock, log, sched, irqs};
};

TEST_F(DmaModel, RegistersResetMasksAndRules) {
    // RM0008 13.4: every register resets to 0; CCR has 15 bits, CNDTR 16; ISR is
    // read-only, IFCR write-only; the registers take words.
    for (uint32_t off = 0; off < 0x90; off += 4) EXPECT_EQ(rd(off), 0u) << off;
    struct Case {
        uint32_t off, written, reads;
        const char* says;
    } const cases[] = {
        {Dma::ch_reg(1, Dma::CCR), 0xFFFF0000, 0, "DMA1_CCR1 written with reserved bits"},
        {Dma::ch_reg(3, Dma::CNDTR), 0x12345, 0x2345, "DMA1_CNDTR3 written with reserved bits"},
        {Dma::ISR, 0xF, 0, "read-only"},
        {Dma::IFCR, 0xF0000000, 0, "IFCR written with reserved bits"},
        {0x18, 0x1, 0, "reserved offset 0x18"},
        {Dma::ch_reg(1, Dma::CCR), 0x0F00, 0x0F00, "PSIZE or MSIZE 11 is reserved"},
    };
    for (const Case& c : cases) {
        const size_t before = errors();
        wr(c.off, c.written);
        EXPECT_EQ(rd(c.off), c.reads) << std::hex << c.off;
        EXPECT_EQ(errors(), before + 1) << c.says;
        EXPECT_NE(last_error().find(c.says), std::string::npos) << last_error();
        wr(Dma::ch_reg(1, Dma::CCR), 0);
    }
    dma.write(Dma::ch_reg(2, Dma::CPAR), 2, 0x1234);
    EXPECT_EQ(rd(Dma::ch_reg(2, Dma::CPAR)), 0u);
    EXPECT_NE(last_error().find("take words only"), std::string::npos);
    // CNDTR, CPAR and CMAR keep still while the channel is enabled.
    setup(2, FakeBus::kReg, FakeBus::kMem, 5);
    wr(Dma::ch_reg(2, Dma::CCR), Dma::EN);
    wr(Dma::ch_reg(2, Dma::CNDTR), 9);
    wr(Dma::ch_reg(2, Dma::CMAR), 0);
    EXPECT_EQ(rd(Dma::ch_reg(2, Dma::CNDTR)), 5u);
    EXPECT_EQ(rd(Dma::ch_reg(2, Dma::CMAR)), FakeBus::kMem);
    EXPECT_NE(last_error().find("DMA1_CMAR2 written while the channel is enabled"), std::string::npos) << last_error();
}

TEST_F(DmaModel, MemoryToMemoryWidthsAndIncrements) {
    // RM0008 13.3.4, table 80: the source's size is read and the destination's
    // written; a narrower destination takes the low bytes, a wider one is
    // zero-extended. DIR 0 reads at CPAR, DIR 1 at CMAR.
    struct Case {
        uint32_t psize, msize, flags;
        uint32_t count;
        std::vector<uint32_t> words;  // the destination at 0x20000200
    } const cases[] = {
        {2, 2, Dma::PINC | Dma::MINC, 2, {0x03020100, 0x07060504}},
        {0, 2, Dma::PINC | Dma::MINC, 2, {0x00000000, 0x00000001}},      // bytes into words
        {2, 1, Dma::PINC | Dma::MINC, 2, {0x05040100, 0}},               // words into half-words
        {1, 1, Dma::PINC, 3, {0x00000504, 0}},                           // one destination, the last wins
        {1, 1, Dma::MINC, 2, {0x01000100, 0}},                           // one source
        {2, 2, Dma::PINC | Dma::MINC | Dma::DIR, 1, {0x03020100, 0}},   // CMAR is the source
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.psize << "/" << c.msize << " flags " << c.flags);
        std::fill(bus.mem.begin() + 0x200, bus.mem.end(), 0);
        const bool dir = c.flags & Dma::DIR;
        setup(1, dir ? FakeBus::kMem + 0x200 : FakeBus::kMem, dir ? FakeBus::kMem : FakeBus::kMem + 0x200, c.count);
        wr(Dma::ch_reg(1, Dma::CCR), Dma::EN | Dma::MEM2MEM | c.flags | c.psize << 8 | c.msize << 10);
        run_to(clock.cycles() + 100);
        EXPECT_EQ(rd(Dma::ch_reg(1, Dma::CNDTR)), 0u);
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(mem32(0x200 + 4 * i), c.words[i]) << i;
        wr(Dma::ch_reg(1, Dma::CCR), 0);
        wr(Dma::IFCR, 0xFFFFFFF);
    }
    EXPECT_EQ(errors(), 0u);
}

TEST_F(DmaModel, TransfersTakeTheirCyclesAndFlags) {
    // A transfer starts a cycle after the channel asks and takes 3 cycles plus
    // the wait states of its accesses; HTIF at half of CNDTR, TCIF at 0.
    setup(1, FakeBus::kReg, FakeBus::kMem, 4);
    const uint64_t t0 = clock.cycles();
    wr(Dma::ch_reg(1, Dma::CCR), Dma::EN | Dma::MEM2MEM | Dma::DIR | Dma::MINC | Dma::HTIE | Dma::TCIE);
    const struct {
        uint64_t at;
        uint32_t cndtr, isr;
        bool irq;
    } steps[] = {
        {0, 4, 0, false}, {1, 3, 0, false}, {5, 3, 0, false}, {6, 2, Dma::GIF | Dma::HTIF, true},
        {16, 0, Dma::GIF | Dma::HTIF | Dma::TCIF, true},
    };
    for (const auto& s : steps) {
        run_to(t0 + s.at);
        EXPECT_EQ(rd(Dma::ch_reg(1, Dma::CNDTR)), s.cndtr) << s.at;
        EXPECT_EQ(rd(Dma::ISR), s.isr) << s.at;
        EXPECT_EQ(irqs.level(11), s.irq) << s.at;
    }
    EXPECT_EQ(bus.reg, 3u) << "the last byte written";
    EXPECT_EQ(bus.reg_writes, 4);
    // CGIF1 clears all four of the channel's flags, and the line falls.
    wr(Dma::IFCR, Dma::GIF);
    EXPECT_EQ(rd(Dma::ISR), 0u);
    EXPECT_FALSE(irqs.level(11));
}

TEST_F(DmaModel, PrioritySoftwareThenChannel) {
    // RM0008 13.3.2: the higher CCR.PL wins; of equal ones the lower channel.
    struct Case {
        uint32_t pl3, pl5, pl6;
        std::vector<int> order;
    } const cases[] = {{0, 0, 0, {3, 5, 6}}, {0, 2, 1, {5, 6, 3}}, {3, 3, 3, {3, 5, 6}}, {1, 0, 3, {6, 3, 5}}};
    for (const Case& c : cases) {
        dma.reset();
        std::vector<int> order;
        const int chans[] = {3, 5, 6};
        const uint32_t pls[] = {c.pl3, c.pl5, c.pl6};
        for (int i = 0; i < 3; ++i) {
            setup(chans[i], FakeBus::kMem, FakeBus::kMem + 0x100, 2);
            wr(Dma::ch_reg(chans[i], Dma::CCR), Dma::EN | Dma::MEM2MEM | pls[i] << 12);
        }
        while (sched.next() != vb::Scheduler::kNever) {
            run_to(sched.next());
            for (int i = 0; i < 3; ++i)
                if ((rd(Dma::ISR) >> (4 * (chans[i] - 1)) & Dma::TCIF) &&
                    std::find(order.begin(), order.end(), chans[i]) == order.end())
                    order.push_back(chans[i]);
        }
        EXPECT_EQ(order, c.order) << c.pl3 << c.pl5 << c.pl6;
    }
}

TEST_F(DmaModel, PeripheralRequestCircularAndAck) {
    // A request-driven channel moves one item per request; circular mode
    // reloads CNDTR and the addresses; each transfer acknowledges the source.
    int acks = 0;
    dma.connect(4, [this] { return request; }, [&] { ++acks; });
    setup(4, FakeBus::kReg, FakeBus::kMem + 8, 3);
    wr(Dma::ch_reg(4, Dma::CCR), Dma::EN | Dma::DIR | Dma::MINC | Dma::CIRC);
    run_to(clock.cycles() + 50);
    EXPECT_EQ(bus.reg_writes, 0) << "no request, no transfer";
    const uint8_t expect[] = {8, 9, 10, 8, 9};
    for (uint8_t e : expect) {
        request = true;
        dma.requests_changed();
        run_to(sched.next());
        request = false;  // the data register was written: the peripheral is busy
        dma.requests_changed();
        EXPECT_EQ(bus.reg, e);
    }
    run_to(clock.cycles() + 50);
    EXPECT_EQ(bus.reg_writes, 5);
    EXPECT_EQ(acks, 5);
    EXPECT_EQ(rd(Dma::ch_reg(4, Dma::CNDTR)), 1u);
    EXPECT_EQ(rd(Dma::ISR) >> 12 & Dma::TCIF, Dma::TCIF);
}

TEST_F(DmaModel, TransferErrorDisablesTheChannel) {
    // RM0008 13.3.6: an access nothing answers sets TEIF, clears EN; TEIE raises the line.
    setup(2, 0x40030000, FakeBus::kMem, 4);
    wr(Dma::ch_reg(2, Dma::CCR), Dma::EN | Dma::MEM2MEM | Dma::MINC | Dma::TEIE);
    run_to(clock.cycles() + 50);
    EXPECT_EQ(rd(Dma::ch_reg(2, Dma::CCR)) & Dma::EN, 0u);
    EXPECT_EQ(rd(Dma::ISR), (Dma::GIF | Dma::TEIF) << 4);
    EXPECT_EQ(rd(Dma::ch_reg(2, Dma::CNDTR)), 4u);
    EXPECT_TRUE(irqs.level(12));
    EXPECT_NE(last_error().find("channel 2 transfer error"), std::string::npos) << last_error();
    // The clock gate off holds a channel where it is; on again, it goes on.
    wr(Dma::IFCR, 0xF0);
    setup(2, FakeBus::kMem, FakeBus::kMem + 0x100, 4);
    dma.set_clock_enabled(false);
    wr(Dma::ch_reg(2, Dma::CCR), Dma::EN | Dma::MEM2MEM);
    run_to(clock.cycles() + 50);
    EXPECT_EQ(rd(Dma::ch_reg(2, Dma::CNDTR)), 4u);
    dma.set_clock_enabled(true);
    run_to(clock.cycles() + 50);
    EXPECT_EQ(rd(Dma::ch_reg(2, Dma::CNDTR)), 0u);
}

TEST(DmaShared, Dma2Channels4And5ShareALine) {
    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    IrqRecorder irqs;
    FakeBus bus;
    clock.reset(72000000);
    Dma dma{"DMA2", 5, {56, 57, 58, 59, 59, -1, -1}, clock, log, sched, irqs};
    dma.set_bus(&bus);
    dma.set_clock_enabled(true);
    for (int ch : {4, 5}) {
        dma.write(Dma::ch_reg(ch, Dma::CPAR), 4, FakeBus::kMem);
        dma.write(Dma::ch_reg(ch, Dma::CMAR), 4, FakeBus::kMem + 0x100);
        dma.write(Dma::ch_reg(ch, Dma::CNDTR), 4, 1);
        dma.write(Dma::ch_reg(ch, Dma::CCR), 4, Dma::EN | Dma::MEM2MEM | Dma::TCIE);
    }
    for (int i = 0; i < 4 && sched.next() != vb::Scheduler::kNever; ++i) {
        clock.set_cycles(sched.next());
        sched.run_due(clock.cycles());
    }
    EXPECT_TRUE(irqs.level(59));
    dma.write(Dma::IFCR, 4, 1u << 12);  // channel 4's flags: channel 5 still holds the line
    EXPECT_TRUE(irqs.level(59));
    dma.write(Dma::IFCR, 4, 1u << 16);
    EXPECT_FALSE(irqs.level(59));
    dma.write(Dma::IFCR, 4, 1u << 20);
    EXPECT_EQ(log.count(vb::LogKind::GuestError), 1u) << "bit 20 is no channel of DMA2";
}

}  // namespace
