// The USART on its own, without the CPU (RM0008 27): reset values and masks,
// frame times at the baud rate BRR gives, the TXE/TC/RXNE/IDLE/ORE flags and
// their clearing sequences, interrupt levels, DMA requests, and what stops it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mcu/usart.h"
#include "support/wakeups.h"

namespace {

using vb::Usart;

struct IrqRecorder : vb::IrqSink {
    void set_irq(int irq, bool level) override { changes.push_back({irq, level}); }
    std::vector<std::pair<int, bool>> changes;
};

struct Sent {
    uint16_t data;
    uint64_t ps;
};

class UsartModel : public ::testing::Test {
protected:
    void SetUp() override {
        clock.reset(72000000);
        u.set_pclk([this] { return pclk; });
        u.set_irq_sink(&irqs);
        u.set_tx_pin("PA9", [this] { return pin_af; });
        u.on_transmit([this](uint16_t d, uint64_t ps) { sent.push_back({d, ps}); });
        u.reset();
    }
    uint32_t rd(uint32_t off) { return u.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { u.write(off, 4, v); }
    // 115200 baud from 72 MHz (BRR 625), 8N1, both directions on.
    void enable(uint32_t brr = 625, uint32_t extra = 0) {
        wr(Usart::BRR, brr);
        wr(Usart::CR1, Usart::UE | Usart::TE | Usart::RE | extra);
    }
    void run_to(uint64_t ps) { run_wakeups_to_ps(clock, sched, ps); }
    void run_for_us(double us) { run_to(clock.ps() + static_cast<uint64_t>(us * 1e6)); }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }
    std::string last_error() const {
        for (auto it = log.entries().rbegin(); it != log.entries().rend(); ++it)
            if (it->kind == vb::LogKind::GuestError) return it->text;
        return "";
    }

    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    Usart u{1, 37, clock, log, sched};
    IrqRecorder irqs;
    uint32_t pclk = 72000000;
    bool pin_af = true;
    std::vector<Sent> sent;
};

TEST_F(UsartModel, ResetValuesAndReservedBits) {
    // RM0008 27.6: SR resets to 0x00C0 (TXE, TC), every other register to 0; the
    // reserved bits read 0 and writing them is a guest error.
    EXPECT_EQ(rd(Usart::SR), 0xC0u);
    for (uint32_t r : {Usart::DR, Usart::BRR, Usart::CR1, Usart::CR2, Usart::CR3, Usart::GTPR}) EXPECT_EQ(rd(r), 0u) << r;
    struct Case {
        uint32_t reg, written, reads;
    } const cases[] = {
        {Usart::BRR, 0xFFFFFFFF, 0xFFFF},  {Usart::CR1, 0xFFFFDFFF, 0x1FFF}, {Usart::CR2, 0xFFFF80FF, 0x006F},
        {Usart::CR3, 0xFFFFF801, 0x0001},  {Usart::GTPR, 0x12345678, 0x5678},
    };
    for (const Case& c : cases) {
        const size_t before = errors();
        wr(c.reg, c.written);
        EXPECT_EQ(rd(c.reg), c.reads) << std::hex << c.reg;
        EXPECT_EQ(errors(), before + 1) << std::hex << c.reg;
        EXPECT_NE(last_error().find("reserved bits"), std::string::npos) << last_error();
        wr(c.reg, 0);
    }
}

TEST_F(UsartModel, FrameTimeFollowsBaudRateAndFormat) {
    // RM0008 27.3.4: baud = fPCLK / (16 * USARTDIV) and BRR holds 16 * USARTDIV, so
    // a bit lasts BRR bus cycles; a frame is a start bit, 8 or 9 data bits (M) and
    // 1, 0.5, 2 or 1.5 stop bits (CR2.STOP).
    struct Case {
        uint32_t pclk, brr, cr1, cr2;
        double frame_us;
    } const cases[] = {
        {72000000, 625, 0, 0, 10 * 625 / 72.0},                    // 115200 8N1
        {36000000, 0xEA6, 0, 0, 10 * 3750 / 36.0},                 // 9600 from PCLK1
        {72000000, 625, Usart::M, 0, 11 * 625 / 72.0},             // 9 data bits
        {72000000, 625, 0, 2u << 12, 11 * 625 / 72.0},             // 2 stop bits
        {72000000, 625, 0, 1u << 12, 9.5 * 625 / 72.0},            // 0.5 stop bit
        {8000000, 0x45, Usart::M, 3u << 12, 11.5 * 0x45 / 8.0},    // 1.5 stop bits at 8 MHz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame_us);
        pclk = c.pclk;
        u.reset();
        sent.clear();
        wr(Usart::CR2, c.cr2);
        enable(c.brr, c.cr1);
        EXPECT_NEAR(u.frame_ps() * 1e-6, c.frame_us, 1e-5);
        const uint64_t t0 = clock.ps();
        wr(Usart::DR, 'A');
        // TE sends one idle frame first, then the character.
        run_for_us(3 * c.frame_us);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].data, 'A');
        EXPECT_NEAR((sent[0].ps - t0) * 1e-6, 2 * c.frame_us, 0.01);
    }
}

TEST_F(UsartModel, TransmitFlagsAndTcSequence) {
    // RM0008 27.3.2: TXE rises as TDR moves into the shift register, TC once the
    // last frame is out with TDR empty; TC clears by a read of SR then a write of DR.
    enable();
    run_for_us(100);  // the idle frame
    const double frame_us = u.frame_ps() * 1e-6;
    EXPECT_EQ(rd(Usart::SR) & (Usart::TXE | Usart::TC), Usart::TXE | Usart::TC);
    wr(Usart::DR, 'x');  // after the SR read: TC clears
    EXPECT_EQ(rd(Usart::SR) & (Usart::TXE | Usart::TC), Usart::TXE) << "moved to the shift register at once";
    wr(Usart::DR, 'y');
    EXPECT_EQ(rd(Usart::SR) & Usart::TXE, 0u) << "TDR full while 'x' shifts";
    run_for_us(frame_us * 0.99);
    EXPECT_TRUE(sent.empty());
    run_for_us(frame_us * 0.02);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(rd(Usart::SR) & (Usart::TXE | Usart::TC), Usart::TXE) << "'y' follows back to back";
    run_for_us(frame_us);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data, 'y');
    EXPECT_NEAR((sent[1].ps - sent[0].ps) * 1e-6, frame_us, 1e-5);
    EXPECT_EQ(rd(Usart::SR) & Usart::TC, Usart::TC);
    // TC is rc_w0 as well: a 0 written clears it, a 1 keeps it.
    wr(Usart::SR, ~Usart::TC & 0x3FF);
    EXPECT_EQ(rd(Usart::SR) & Usart::TC, 0u);
    EXPECT_EQ(u.transmitted(), 2u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(UsartModel, NothingMovesWhenOff) {
    // Each reason a character does not leave, said once as a guest error.
    struct Case {
        const char* what;
        uint32_t brr, cr1;
        bool pin_af;
        const char* says;
        bool counted;  // the frame shifts out, but the pin does not carry it
    } const cases[] = {
        {"UE off", 625, Usart::TE, true, "CR1.UE is 0", false},
        {"TE off", 625, Usart::UE | Usart::RE, true, "CR1.TE is 0", false},
        {"no baud", 0, Usart::UE | Usart::TE, true, "USARTDIV below 1", false},
        {"pin GPIO", 625, Usart::UE | Usart::TE, false, "TX pin PA9 is not in an alternate-function", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u.reset();
        log.clear();
        sent.clear();
        pin_af = c.pin_af;
        wr(Usart::BRR, c.brr);
        wr(Usart::CR1, c.cr1);
        wr(Usart::DR, 'a');
        run_for_us(1000);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(u.transmitted(), c.counted ? 1u : 0u);
        EXPECT_EQ(errors(), 1u);
        EXPECT_NE(last_error().find(c.says), std::string::npos) << last_error();
    }
    // Turning the transmitter on sends what waited in TDR.
    pin_af = true;
    u.reset();
    sent.clear();
    wr(Usart::BRR, 625);
    wr(Usart::CR1, Usart::UE);
    wr(Usart::DR, 'c');
    wr(Usart::CR1, Usart::UE | Usart::TE);
    run_for_us(1000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, 'c');
}

TEST_F(UsartModel, ReceiveOverrunAndIdle) {
    // RM0008 27.3.3: RXNE with each character; one arriving while RXNE is still
    // set is lost and sets ORE (RDR keeps the unread one); ORE and IDLE clear by a
    // read of SR then of DR; IDLE rises once a frame after the last stop bit.
    enable();
    const double frame_us = u.frame_ps() * 1e-6;
    u.receive("abc");
    run_for_us(frame_us * 1.01);
    EXPECT_EQ(rd(Usart::SR) & (Usart::RXNE | Usart::ORE), Usart::RXNE);
    EXPECT_EQ(rd(Usart::DR), uint32_t{'a'});
    EXPECT_EQ(rd(Usart::SR) & Usart::RXNE, 0u);
    run_for_us(frame_us * 2);  // 'b' and 'c', unread
    EXPECT_EQ(rd(Usart::SR) & (Usart::RXNE | Usart::ORE | Usart::IDLE), Usart::RXNE | Usart::ORE);
    EXPECT_EQ(u.overruns(), 1u);
    run_for_us(frame_us);
    EXPECT_EQ(rd(Usart::SR) & Usart::IDLE, Usart::IDLE);
    EXPECT_EQ(rd(Usart::DR), uint32_t{'b'});  // SR read just before: ORE and IDLE clear
    EXPECT_EQ(rd(Usart::SR) & (Usart::RXNE | Usart::ORE | Usart::IDLE), 0u);
    run_for_us(frame_us * 5);
    EXPECT_EQ(rd(Usart::SR) & Usart::IDLE, 0u) << "IDLE once per burst";
    EXPECT_EQ(u.received(), 3u);
    // With the receiver off the host holds its bytes: none is lost.
    wr(Usart::CR1, Usart::UE | Usart::TE);
    u.receive("z");
    run_for_us(frame_us * 3);
    EXPECT_EQ(u.host_waiting(), 1u);
    wr(Usart::CR1, Usart::UE | Usart::TE | Usart::RE);
    run_for_us(frame_us * 1.01);
    EXPECT_EQ(rd(Usart::DR), uint32_t{'z'});
    EXPECT_EQ(errors(), 0u);
}

TEST_F(UsartModel, InterruptLevels) {
    // RM0008 27.4: each source a level while its flag and enable are both set;
    // RXNEIE covers ORE too.
    enable();
    run_for_us(100);
    const double frame_us = u.frame_ps() * 1e-6;
    struct Case {
        const char* what;
        uint32_t enable;
        bool level;
    } const idle_line[] = {
        {"TXEIE with TXE", Usart::TXEIE, true}, {"TCIE with TC", Usart::TCIE, true},
        {"RXNEIE, nothing received", Usart::RXNEIE, false}, {"IDLEIE, no idle yet", Usart::IDLEIE, false},
    };
    for (const Case& c : idle_line) {
        wr(Usart::CR1, Usart::UE | Usart::TE | Usart::RE | c.enable);
        EXPECT_EQ(u.irq_level(), c.level) << c.what;
    }
    wr(Usart::CR1, Usart::UE | Usart::TE | Usart::RE | Usart::RXNEIE | Usart::IDLEIE);
    irqs.changes.clear();
    u.receive("q");
    run_for_us(frame_us * 1.01);
    ASSERT_EQ(irqs.changes.size(), 1u);
    EXPECT_EQ(irqs.changes[0], std::make_pair(37, true));
    rd(Usart::DR);
    EXPECT_FALSE(u.irq_level());
    run_for_us(frame_us);
    EXPECT_TRUE(u.irq_level()) << "IDLE";
    rd(Usart::SR);
    rd(Usart::DR);
    EXPECT_FALSE(u.irq_level());
    // TXE while the character waits in TDR: low until it moves.
    wr(Usart::CR1, Usart::UE | Usart::TE | Usart::TXEIE);
    wr(Usart::DR, '1');
    wr(Usart::DR, '2');
    EXPECT_FALSE(u.irq_level());
    run_for_us(frame_us * 1.01);
    EXPECT_TRUE(u.irq_level());
}

TEST_F(UsartModel, DmaRequests) {
    // RM0008 27.3.13: with DMAT the request follows TXE, with DMAR it follows RXNE.
    enable();
    run_for_us(100);
    EXPECT_FALSE(u.dma_request(true));
    int changes = 0;
    u.on_dma_change([&] { ++changes; });
    wr(Usart::CR3, Usart::DMAT | Usart::DMAR);
    EXPECT_TRUE(u.dma_request(true));
    EXPECT_FALSE(u.dma_request(false));
    wr(Usart::DR, 'a');
    wr(Usart::DR, 'b');
    EXPECT_FALSE(u.dma_request(true));
    u.receive("r");
    run_for_us(u.frame_ps() * 1.01e-6);
    EXPECT_TRUE(u.dma_request(true));
    EXPECT_TRUE(u.dma_request(false));
    rd(Usart::DR);
    EXPECT_FALSE(u.dma_request(false));
    EXPECT_GE(changes, 4);
}

TEST_F(UsartModel, StateRoundTripMidFrame) {
    enable();
    run_for_us(100);
    wr(Usart::DR, 'A');
    wr(Usart::DR, 'B');
    u.receive("xy");
    run_for_us(50);
    vb::StateIO out;
    u.state(out);
    sched.state(out);
    const std::vector<uint8_t> saved = out.take();
    run_for_us(1000);
    const std::vector<Sent> first = sent;
    const uint32_t dr = rd(Usart::DR);
    // Back to the saved instant, with other state in between.
    clock.reset(72000000);
    wr(Usart::CR1, 0);
    sent.clear();
    vb::StateIO in(saved);
    u.state(in);
    sched.state(in);
    EXPECT_TRUE(in.at_end());
    clock.set_cycles(clock.cycles_until_ps(150'000'000));  // where it was saved, from time 0
    run_to(1150'000'000);
    ASSERT_EQ(sent.size(), first.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].data, first[i].data);
    EXPECT_EQ(rd(Usart::DR), dr);
}

}  // namespace
