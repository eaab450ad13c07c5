// The SPI on its own, without the CPU (RM0008 25): reset values, master frames
// at fPCLK / 2^(BR+1), the clock-phase rules as a device on the bus sees the
// edges, TXE/RXNE/BSY and their timing, overrun, mode fault, NSS output,
// interrupt levels and DMA requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mcu/spi.h"
#include "support/wakeups.h"

namespace {

using vb::Spi;

struct Edge {
    uint64_t ps;
    bool sck, mosi;
};

class SpiModel : public ::testing::Test {
protected:
    void SetUp() override {
        clock.reset(72000000);
        spi.set_pclk([] { return 36000000u; });
        spi.set_miso([this](uint64_t ps) { return miso(ps); });
        spi.set_nss_input([this] { return nss_pin; });
        spi.on_edge([this](uint64_t ps, bool sck, bool mosi) { edges.push_back({ps, sck, mosi}); });
        spi.on_nss([this](uint64_t ps, bool level) { nss_changes.push_back({ps, level}); });
        spi.reset();
    }
    uint32_t rd(uint32_t off) { return spi.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { spi.write(off, 4, v); }
    // Master, software NSS held high, the given mode and divider.
    void master(uint32_t extra = 0, uint32_t br = 4) {
        wr(Spi::CR1, Spi::MSTR | Spi::SSM | Spi::SSI | br << 3 | extra);
        wr(Spi::CR1, Spi::MSTR | Spi::SSM | Spi::SSI | br << 3 | extra | Spi::SPE);
    }
    void run_to(uint64_t ps) {
        run_wakeups_to_ps(clock, sched, ps);
        spi.sync(clock.ps());
    }
    void run_for_ns(double ns) { run_to(clock.ps() + static_cast<uint64_t>(ns * 1000)); }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }

    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    Spi spi{2, 36, clock, log, sched};
    std::function<int(uint64_t)> miso = [](uint64_t) { return 1; };
    bool nss_pin = true;
    std::vector<Edge> edges;
    std::vector<std::pair<uint64_t, bool>> nss_changes;
};

TEST_F(SpiModel, ResetValues) {
    // RM0008 25.5: SR 0x0002 (TXE), CRCPR 0x0007, I2SPR 0x0002, the rest 0.
    const uint32_t expect[] = {0, 0, 2, 0, 7, 0, 0, 0, 2};
    for (uint32_t r = 0; r <= Spi::I2SPR; r += 4) EXPECT_EQ(rd(r), expect[r / 4]) << r;
    wr(Spi::CR2, 0xFF);
    EXPECT_EQ(rd(Spi::CR2), 0xE7u);
    EXPECT_EQ(errors(), 1u);
}

TEST_F(SpiModel, FrameTimeFromBaudRateDivider) {
    // RM0008 25.5.1: BR divides fPCLK by 2, 4 .. 256; BSY covers the frame's 8 or 16 clocks.
    for (uint32_t br = 0; br < 8; ++br) {
        for (bool dff : {false, true}) {
            SCOPED_TRACE(br * 2 + dff);
            spi.reset();
            master(dff ? uint32_t{Spi::DFF} : 0u, br);
            EXPECT_EQ(spi.sck_hz(), 36000000u >> (br + 1));
            const uint64_t t0 = clock.ps();
            wr(Spi::DR, 0xA5);
            const double frame_ns = (dff ? 16 : 8) * 1e9 / spi.sck_hz();
            run_for_ns(frame_ns * 0.9);
            EXPECT_TRUE(rd(Spi::SR) & Spi::BSY);
            run_to(t0 + static_cast<uint64_t>(frame_ns * 1000) + 20000);
            EXPECT_FALSE(rd(Spi::SR) & Spi::BSY);
            EXPECT_EQ(spi.frames(), 1u);
            rd(Spi::DR);
        }
    }
}

TEST_F(SpiModel, ClockPhaseRulesAsADeviceSeesThem) {
    // RM0008 25.3.1: CPOL is SCK's idle level; with CPHA 0 the data is on MOSI
    // before the first edge and the leading edges capture it, with CPHA 1 the
    // trailing ones. A device that follows the mode reads back the word sent,
    // in the bit order LSBFIRST gives, and drives MISO the same way.
    struct Case {
        bool cpol, cpha, lsb, dff;
        uint16_t word;
    } const cases[] = {
        {false, false, false, false, 0x90}, {false, true, false, false, 0x5A}, {true, false, false, false, 0xC3},
        {true, true, false, false, 0x81},   {false, false, true, false, 0x01}, {true, true, true, true, 0xBEEF},
        {false, false, false, true, 0x8001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        spi.reset();
        edges.clear();
        const uint32_t mode = (c.cpol ? uint32_t{Spi::CPOL} : 0u) | (c.cpha ? uint32_t{Spi::CPHA} : 0u) | (c.lsb ? uint32_t{Spi::LSBFIRST} : 0u) |
                              (c.dff ? uint32_t{Spi::DFF} : 0u);
        master(mode);
        EXPECT_EQ(spi.sck(), c.cpol) << "idle level";
        edges.clear();
        // The device answers the bitwise complement, presenting each bit on the
        // edge before the master's sampling edge.
        const int bits = c.dff ? 16 : 8;
        const uint16_t answer = static_cast<uint16_t>(~c.word & ((1u << bits) - 1));
        auto bit = [&](uint16_t w, int i) { return c.lsb ? (w >> i) & 1 : (w >> (bits - 1 - i)) & 1; };
        int presented = 0;
        // MISO as the device shifts it: on the trailing edges with CPHA 0 (the
        // first bit out before any edge), on the leading edges with CPHA 1.
        miso = [&](uint64_t) {
            int leading = 0, trailing = 0;
            bool level = c.cpol;
            for (const Edge& e : edges)
                if (e.sck != level) {
                    (e.sck != c.cpol ? leading : trailing) += 1;
                    level = e.sck;
                }
            ++presented;
            const int i = c.cpha ? leading - 1 : trailing;
            return i >= 0 && i < bits ? bit(answer, i) : 1;
        };
        wr(Spi::DR, c.word);
        run_for_ns(bits * 1e9 / spi.sck_hz() + 100);
        uint16_t got = 0;
        int captured = 0;
        bool sck = c.cpol, mosi = false;
        for (const Edge& e : edges) {
            if (e.sck != sck) {
                const bool leading = e.sck != c.cpol;
                // The device captures on the sampling edge the level MOSI had before it.
                if (leading != c.cpha) {
                    if (mosi) got = static_cast<uint16_t>(got | (c.lsb ? 1u << captured : 1u << (bits - 1 - captured)));
                    ++captured;
                }
            }
            sck = e.sck;
            mosi = e.mosi;
        }
        EXPECT_EQ(captured, bits);
        EXPECT_EQ(presented, bits) << "one MISO sample per bit";
        EXPECT_EQ(got, c.word);
        EXPECT_EQ(spi.sck(), c.cpol) << "back to idle";
        EXPECT_EQ(rd(Spi::DR), answer);
    }
}

TEST_F(SpiModel, RxneAndBsyTiming) {
    // RXNE rises at the last sampling edge, BSY falls at the end of the last
    // clock: half a clock apart with CPHA 0, together with CPHA 1. A DR refilled
    // while a frame shifts keeps BSY up into the next frame.
    for (bool cpha : {false, true}) {
        SCOPED_TRACE(cpha);
        spi.reset();
        master(cpha ? uint32_t{Spi::CPHA} : 0u, 5);  // 562.5 kHz: a half clock of 888.9 ns
        const uint64_t t0 = clock.ps();
        wr(Spi::DR, 1);
        EXPECT_EQ(rd(Spi::SR) & (Spi::TXE | Spi::BSY), Spi::TXE | Spi::BSY);
        wr(Spi::DR, 2);
        EXPECT_EQ(rd(Spi::SR) & Spi::TXE, 0u);
        const uint64_t half = 888888, frame = 16 * half;
        run_to(t0 + frame - half - 20000);
        EXPECT_EQ(rd(Spi::SR) & Spi::RXNE, 0u);
        run_to(t0 + frame - (cpha ? 0 : half) + 20000);
        EXPECT_EQ(rd(Spi::SR) & Spi::RXNE, Spi::RXNE);
        EXPECT_EQ(rd(Spi::DR), 0xFFu);
        run_to(t0 + 2 * frame - 20000);
        EXPECT_TRUE(rd(Spi::SR) & Spi::BSY) << "the second frame follows at once";
        run_to(t0 + 2 * frame + 20000);
        EXPECT_EQ(rd(Spi::SR) & (Spi::TXE | Spi::BSY | Spi::RXNE), Spi::TXE | Spi::RXNE);
    }
}

TEST_F(SpiModel, OverrunKeepsTheFirstFrame) {
    // RM0008 25.3.10: a frame received while RXNE is set is lost and sets OVR;
    // OVR clears by a read of DR then of SR.
    master(0, 0);
    miso = [n = 0](uint64_t) mutable { return (n++ / 8) % 2; };  // 0x00, then 0xFF
    wr(Spi::DR, 0x11);
    run_for_ns(300);
    wr(Spi::DR, 0x22);
    run_for_ns(700);
    EXPECT_EQ(rd(Spi::SR) & (Spi::RXNE | Spi::OVR), Spi::RXNE | Spi::OVR);
    EXPECT_EQ(rd(Spi::DR), 0x00u);
    EXPECT_EQ(rd(Spi::SR) & Spi::OVR, Spi::OVR) << "the read that clears it still shows it";
    EXPECT_EQ(rd(Spi::SR) & Spi::OVR, 0u);
}

TEST_F(SpiModel, ModeFault) {
    // RM0008 25.3.10: a master whose NSS input is low drops to slave: MODF set,
    // SPE and MSTR cleared; MODF clears by a read of SR then a write of CR1.
    struct Case {
        uint32_t cr1, cr2;
        bool nss_pin, fault;
    } const cases[] = {
        {Spi::SSM | Spi::SSI, 0, false, false}, {Spi::SSM, 0, true, true},
        {0, 0, true, false},                    {0, 0, false, true},
        {0, Spi::SSOE, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cr1 | c.cr2 | c.nss_pin);
        spi.reset();
        log.clear();
        nss_pin = c.nss_pin;
        wr(Spi::CR2, c.cr2);
        wr(Spi::CR1, Spi::MSTR | Spi::SPE | c.cr1);
        EXPECT_EQ((rd(Spi::SR) & Spi::MODF) != 0, c.fault);
        EXPECT_EQ((rd(Spi::CR1) & (Spi::SPE | Spi::MSTR)) == 0, c.fault);
        EXPECT_EQ(errors(), c.fault ? 1u : 0u);
        wr(Spi::CR1, 0);
        EXPECT_EQ(rd(Spi::SR) & Spi::MODF, 0u);
    }
    // A master losing its select while running.
    spi.reset();
    nss_pin = true;
    wr(Spi::CR1, Spi::MSTR | Spi::SPE);
    nss_pin = false;
    spi.nss_changed();
    EXPECT_TRUE(rd(Spi::SR) & Spi::MODF);
}

TEST_F(SpiModel, NssOutputFollowsTheEnable) {
    // SSOE: NSS driven low while the master is enabled, released when SPE clears.
    wr(Spi::CR2, Spi::SSOE);
    wr(Spi::CR1, Spi::MSTR | Spi::SPE);
    ASSERT_EQ(nss_changes.size(), 1u);
    EXPECT_FALSE(nss_changes[0].second);
    wr(Spi::CR1, Spi::MSTR);
    ASSERT_EQ(nss_changes.size(), 2u);
    EXPECT_TRUE(nss_changes[1].second);
}

TEST_F(SpiModel, InterruptsDmaAndMisuse) {
    master();
    wr(Spi::CR2, Spi::TXEIE);
    EXPECT_TRUE(spi.irq_level()) << "TXE";
    wr(Spi::CR2, Spi::RXNEIE | Spi::TXDMAEN | Spi::RXDMAEN);
    EXPECT_FALSE(spi.irq_level());
    EXPECT_TRUE(spi.dma_request(true));
    wr(Spi::DR, 0x5);
    wr(Spi::DR, 0x6);
    EXPECT_FALSE(spi.dma_request(true));
    run_for_ns(8000);
    EXPECT_TRUE(spi.irq_level()) << "RXNE";
    EXPECT_TRUE(spi.dma_request(false));
    // Reshaping the frame while BSY, and a DR write with the SPI off, are guest errors.
    wr(Spi::CR1, Spi::MSTR | Spi::SSM | Spi::SSI | Spi::SPE | Spi::CPOL | 4u << 3);
    EXPECT_EQ(errors(), 1u);
    run_for_ns(20000);
    wr(Spi::CR1, 0);
    wr(Spi::DR, 1);
    EXPECT_EQ(errors(), 2u);
    EXPECT_NE(log.entries().back().text.find("SPI2_DR written while CR1.SPE is 0"), std::string::npos);
}

}  // namespace
