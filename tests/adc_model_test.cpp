// The ADC on its own, without the CPU (RM0008 11): reset values and reserved
// bits, conversion times from the sample-time registers and ADCCLK, single,
// continuous, scan and discontinuous groups, injected groups with offsets and
// their pre-emption of a regular conversion, the analog watchdog, calibration
// and the power-up time, interrupt levels, DMA requests, the internal
// channels and snapshots. (QEMU's stm32vldiscovery has no ADC: no second
// opinion here.)
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "mcu/adc.h"
#include "support/wakeups.h"

namespace {

using vb::Adc;

struct Lines : vb::IrqSink {
    std::map<int, bool> level;
    void set_irq(int irq, bool on) override { level[irq] = on; }
};

class AdcModel : public ::testing::Test {
protected:
    void SetUp() override {
        clock.reset(72000000);
        adc.set_adc_clock([this] { return adc_hz; });
        adc.set_pins([this](int ch) -> std::optional<vb::AnalogSample> {
            vb::AnalogSample s;
            s.volts = volts[ch];
            s.analog_mode = analog;
            s.pin = "PA" + std::to_string(ch);
            return s;
        });
        adc.on_dma_change([this] { ++dma_changes; });
        adc.reset();
        adc.set_clock_enabled(true);
        for (int i = 0; i < 16; ++i) volts[i] = 0.1 * i;
    }
    uint32_t rd(uint32_t off) { return adc.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { adc.write(off, 4, v); }
    void run_to(uint64_t ps) { run_wakeups_to_ps(clock, sched, ps); }
    void run_for_us(double us) { run_to(clock.ps() + static_cast<uint64_t>(us * 1e6)); }
    // On, stable and idle, with `cr2` besides ADON.
    void power_up(uint32_t cr2 = 0) {
        wr(Adc::CR2, Adc::ADON | cr2);
        run_for_us(1.0);
    }
    // The software start of the regular group (EXTSEL 111, EXTTRIG).
    void swstart(uint32_t cr2 = 0) { wr(Adc::CR2, Adc::ADON | Adc::EXTTRIG | 7u << 17 | cr2 | Adc::SWSTART); }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }
    bool has_error(const std::string& part) const {
        for (const auto& e : log.entries())
            if (e.kind == vb::LogKind::GuestError && e.text.find(part) != std::string::npos) return true;
        return false;
    }
    static uint16_t code(double v) { return static_cast<uint16_t>(std::lround(v / 3.3 * 4096) > 4095 ? 4095 : std::lround(v / 3.3 * 4096)); }

    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    Lines lines;
    Adc adc{1, 18, clock, log, sched, &lines};
    uint32_t adc_hz = 12000000;  // PCLK2 72 MHz / 6
    double volts[16] = {};
    bool analog = true;
    int dma_changes = 0;
};

TEST_F(AdcModel, ResetValuesAndWritableBits) {
    // RM0008 11.12: every register resets to 0 but HTR (0xFFF).
    struct Case {
        uint32_t reg, reset, writable;
    };
    const Case cases[] = {
        {Adc::SR, 0, 0},          {Adc::CR1, 0, 0x00CFFFFF}, {Adc::SMPR1, 0, 0x00FFFFFF}, {Adc::SMPR2, 0, 0x3FFFFFFF},
        {Adc::JOFR1, 0, 0xFFF},   {Adc::JOFR1 + 12, 0, 0xFFF}, {Adc::HTR, 0xFFF, 0xFFF},  {Adc::LTR, 0, 0xFFF},
        {Adc::SQR1, 0, 0x00FFFFFF}, {Adc::SQR2, 0, 0x3FFFFFFF}, {Adc::SQR3, 0, 0x3FFFFFFF}, {Adc::JSQR, 0, 0x003FFFFF},
        {Adc::JDR1, 0, 0},        {Adc::JDR1 + 12, 0, 0},     {Adc::DR, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        EXPECT_EQ(rd(c.reg), c.reset);
        const size_t before = errors();
        wr(c.reg, 0xFFFFFFFF);
        EXPECT_EQ(rd(c.reg), c.writable);
        EXPECT_GT(errors(), before) << "reserved bits, read-only or rc_w0 bits, or a forbidden mix: said";
        wr(c.reg, 0);
    }
    EXPECT_TRUE(has_error("ADC1_JDR4: write to a read-only register"));
    EXPECT_TRUE(has_error("ADC1_SQR1: 0xFFFFFFFF sets reserved bits 0xFF000000"));
    EXPECT_TRUE(has_error("DUALMOD 15: the dual modes are not modelled"));
    // Words only; past DR is reserved.
    adc.write(Adc::SMPR2, 2, 5);
    EXPECT_EQ(rd(Adc::SMPR2), 0u);
    EXPECT_TRUE(has_error("ADC1_SMPR2: 2-byte write: the ADC takes words only"));
    EXPECT_EQ(adc.read(0x50, 4), 0u);
    EXPECT_TRUE(has_error("read of reserved offset 0x50"));
}

TEST_F(AdcModel, ConversionTimeIsSampleTimePlusTwelveAndAHalfCycles) {
    // At ADCCLK 12 MHz one cycle is 83.33 ns: 1.5 + 12.5 cycles = 1.1667 us .. 239.5 + 12.5 = 21 us.
    const double cycles[8] = {14, 20, 26, 41, 54, 68, 84, 252};
    power_up();
    for (int smp = 0; smp < 8; ++smp) {
        SCOPED_TRACE(smp);
        wr(Adc::SMPR2, static_cast<uint32_t>(smp) << 9);  // channel 3
        wr(Adc::SQR3, 3);
        const uint64_t start = clock.ps();
        wr(Adc::CR2, Adc::ADON);  // ADON again: a conversion
        EXPECT_TRUE(rd(Adc::SR) & Adc::STRT);
        const uint64_t want = static_cast<uint64_t>(std::llround(cycles[smp] * 1e12 / 12e6));
        EXPECT_EQ(adc.conversion_ps(3), want);
        run_to(start + want - 20000);  // the clock's cycle (13.9 ns) rounds the wake-up up
        EXPECT_FALSE(adc.peek(Adc::SR, 4) & Adc::EOC);
        run_to(start + want + 14000);
        EXPECT_TRUE(adc.peek(Adc::SR, 4) & Adc::EOC);
        EXPECT_EQ(rd(Adc::DR), code(0.3));
        EXPECT_FALSE(rd(Adc::SR) & Adc::EOC) << "reading DR clears EOC";
        wr(Adc::SR, 0);
    }
    // A slower ADCCLK stretches it.
    adc_hz = 4000000;
    EXPECT_EQ(adc.conversion_ps(3), 63'000'000u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(AdcModel, ReadingsAndAlignment) {
    struct Case {
        double v;
        uint16_t right;
    };
    const Case cases[] = {{0.0, 0}, {3.3, 4095}, {1.65, 2048}, {1.0, 1241}, {3.2999, 4095}, {0.0004, 0}};
    power_up();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        volts[5] = c.v;
        wr(Adc::SQR3, 5);
        wr(Adc::CR2, Adc::ADON);
        run_for_us(2);
        EXPECT_EQ(rd(Adc::DR), c.right);
        wr(Adc::CR2, Adc::ADON | Adc::ALIGN);
        wr(Adc::CR2, Adc::ADON | Adc::ALIGN);
        run_for_us(2);
        EXPECT_EQ(rd(Adc::DR), uint32_t{c.right} << 4);
        wr(Adc::CR2, Adc::ADON);
    }
    EXPECT_EQ(errors(), 0u);
}

TEST_F(AdcModel, AdonTwiceStartsOnlyWithNothingElseChangedAndAfterTstab) {
    wr(Adc::SQR3, 2);
    wr(Adc::CR2, Adc::ADON);
    wr(Adc::CR2, Adc::ADON | Adc::CONT);  // CONT changes too: no conversion
    EXPECT_FALSE(rd(Adc::SR) & Adc::STRT);
    EXPECT_EQ(errors(), 0u);
    const uint64_t on = clock.ps();
    wr(Adc::CR2, Adc::ADON | Adc::CONT);  // within tSTAB: it waits for the power-up
    EXPECT_TRUE(has_error("within tSTAB (1 us) of ADON"));
    run_to(on + Adc::kStabPs + adc.conversion_ps(2) - 20000);
    EXPECT_FALSE(adc.peek(Adc::SR, 4) & Adc::EOC);
    run_to(on + Adc::kStabPs + adc.conversion_ps(2) + 14000);
    EXPECT_TRUE(adc.peek(Adc::SR, 4) & Adc::EOC);
    // Continuous: one result per conversion time, for ever.
    const uint64_t n = adc.conversions();
    run_for_us(100 * 14 / 12.0);
    EXPECT_NEAR(static_cast<double>(adc.conversions() - n), 100, 1);
    // ADON 0 stops it; SWSTART without EXTTRIG starts nothing.
    wr(Adc::CR2, 0);
    const uint64_t stopped = adc.conversions();
    run_for_us(10);
    EXPECT_EQ(adc.conversions(), stopped);
    power_up();
    wr(Adc::SR, 0);
    wr(Adc::CR2, Adc::ADON | Adc::SWSTART);
    run_for_us(5);
    EXPECT_FALSE(rd(Adc::SR) & Adc::EOC);
    EXPECT_TRUE(has_error("ADC1_CR2: SWSTART with EXTTRIG 0"));
    swstart();
    EXPECT_FALSE(rd(Adc::CR2) & Adc::SWSTART) << "cleared as the conversion starts";
    run_for_us(2);
    EXPECT_TRUE(rd(Adc::SR) & Adc::EOC);
}

TEST_F(AdcModel, CalibrationAndItsResetTakeTheirTime) {
    wr(Adc::CR2, Adc::CAL);
    EXPECT_FALSE(rd(Adc::CR2) & Adc::CAL);
    EXPECT_TRUE(has_error("ADC1_CR2: CAL set while the ADC is off (ADON 0): ignored"));
    power_up();
    uint64_t t = clock.ps();
    wr(Adc::CR2, Adc::ADON | Adc::RSTCAL);
    EXPECT_TRUE(rd(Adc::CR2) & Adc::RSTCAL);
    run_to(t + 4 * 83'333 + 14000);
    EXPECT_FALSE(rd(Adc::CR2) & Adc::RSTCAL);
    t = clock.ps();
    wr(Adc::CR2, Adc::ADON | Adc::CAL);
    run_to(t + 83 * 83'333 - 20000);  // tCAL: 83 ADC cycles, 6.9 us at 12 MHz
    EXPECT_TRUE(rd(Adc::CR2) & Adc::CAL);
    run_to(t + 83 * 83'334 + 14000);
    EXPECT_FALSE(rd(Adc::CR2) & Adc::CAL);
    EXPECT_EQ(errors(), 1u);
}

TEST_F(AdcModel, ScanWithDmaSetsEocAtTheGroupsEnd) {
    // Three channels 7, 2, 9: a DMA request after each, EOC after the last.
    wr(Adc::CR1, Adc::SCAN);
    wr(Adc::SQR1, 2u << 20);
    wr(Adc::SQR3, 7 | 2 << 5 | 9 << 10);
    power_up(Adc::DMA);
    swstart(Adc::DMA);
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; ++i) {
        run_for_us(14 / 12.0 + 0.02);
        ASSERT_TRUE(adc.dma_request()) << i;
        EXPECT_EQ((adc.peek(Adc::SR, 4) & Adc::EOC) != 0, i == 2) << i;
        got.push_back(rd(Adc::DR));
        EXPECT_FALSE(adc.dma_request());
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{code(0.7), code(0.2), code(0.9)}));
    run_for_us(10);
    EXPECT_EQ(adc.conversions(), 3u) << "scan once: the group ends";
    EXPECT_EQ(dma_changes, 6);
    // Scan and continuous: the group again and again.
    swstart(Adc::DMA | Adc::CONT);
    run_for_us(5 * 14 / 12.0 + 0.02);
    EXPECT_EQ(adc.conversions(), 8u);
}

TEST_F(AdcModel, DiscontinuousConvertsDiscnumPlusOnePerTrigger) {
    wr(Adc::CR1, Adc::DISCEN | 1u << 13);  // two per trigger
    wr(Adc::SQR1, 4u << 20);  // five: 1 2 3 4 5
    wr(Adc::SQR3, 1 | 2 << 5 | 3 << 10 | 4 << 15 | 5 << 20);
    power_up();
    const uint64_t per = adc.conversion_ps(1);
    const int expect[] = {2, 2, 1, 2};
    uint64_t total = 0;
    for (int i = 0; i < 4; ++i) {
        swstart();
        run_to(clock.ps() + 3 * per);
        total += static_cast<uint64_t>(expect[i]);
        EXPECT_EQ(adc.conversions(), total) << i;
        EXPECT_EQ((rd(Adc::SR) & Adc::EOC) != 0, i == 2) << "EOC once the whole sequence is done";
        wr(Adc::SR, 0);
    }
    EXPECT_EQ(rd(Adc::DR), code(0.2));
    EXPECT_EQ(errors(), 0u);
}

TEST_F(AdcModel, InjectedGroupOffsetsAndPreemption) {
    // JL 1: JSQ3 then JSQ4 (channels 4 and 6) into JDR1 and JDR2, less their offsets.
    wr(Adc::JSQR, 1u << 20 | 4u << 10 | 6u << 15 | 31u);
    wr(Adc::JOFR1, 100);
    wr(Adc::JOFR1 + 4, 4000);
    wr(Adc::CR1, Adc::SCAN | Adc::JEOCIE);
    power_up(Adc::JEXTTRIG | 7u << 12);
    wr(Adc::CR2, Adc::ADON | Adc::JEXTTRIG | 7u << 12 | Adc::JSWSTART);
    EXPECT_TRUE(rd(Adc::SR) & Adc::JSTRT);
    run_for_us(2 * 14 / 12.0 + 0.02);
    EXPECT_TRUE(rd(Adc::SR) & Adc::JEOC);
    EXPECT_TRUE(lines.level[18]);
    EXPECT_EQ(rd(Adc::JDR1), code(0.4) - 100u);
    EXPECT_EQ(rd(Adc::JDR1 + 4), static_cast<uint32_t>(static_cast<uint16_t>(code(0.6) - 4000)))
        << "negative: the sign over bits 15:12";
    EXPECT_GE(rd(Adc::JDR1 + 4), 0xF000u);
    wr(Adc::SR, 0);
    EXPECT_FALSE(lines.level[18]);
    // A regular conversion in progress is reset by the injected group and then converted whole.
    wr(Adc::SMPR2, 7u << 9);  // channel 3: 252 cycles, 21 us
    wr(Adc::SQR3, 3);
    const uint64_t t = clock.ps();
    swstart(Adc::JEXTTRIG | 7u << 12);
    run_for_us(10);
    wr(Adc::CR2, Adc::ADON | Adc::EXTTRIG | 7u << 17 | Adc::JEXTTRIG | 7u << 12 | Adc::JSWSTART);
    const uint64_t inj = clock.ps();
    run_to(inj + 2 * adc.conversion_ps(4) + 14000);
    EXPECT_TRUE(rd(Adc::SR) & Adc::JEOC);
    EXPECT_FALSE(rd(Adc::SR) & Adc::EOC);
    run_to(inj + 2 * adc.conversion_ps(4) + adc.conversion_ps(3) + 28000);
    EXPECT_TRUE(rd(Adc::SR) & Adc::EOC);
    EXPECT_GT(clock.ps() - t, adc.conversion_ps(3) + 10'000'000);
    EXPECT_EQ(rd(Adc::DR), code(0.3));
    EXPECT_EQ(errors(), 0u);
    // JAUTO: the injected group follows the regular one; JSWSTART is then refused.
    wr(Adc::SR, 0);
    wr(Adc::CR1, Adc::SCAN | Adc::JAUTO);
    swstart();
    run_for_us(25 + 2.5);
    EXPECT_EQ(rd(Adc::SR) & (Adc::EOC | Adc::JEOC), Adc::EOC | Adc::JEOC);
    wr(Adc::CR2, Adc::ADON | Adc::JEXTTRIG | 7u << 12 | Adc::JSWSTART);
    EXPECT_TRUE(has_error("JSWSTART with JAUTO set"));
}

TEST_F(AdcModel, AnalogWatchdogAndInterruptLevels) {
    struct Case {
        uint32_t cr1;  // besides AWDIE
        int channel;
        double v;
        bool awd;
    };
    const Case cases[] = {
        {Adc::AWDEN, 1, 2.0, true},                   // above HTR
        {Adc::AWDEN, 1, 0.3, true},                   // below LTR
        {Adc::AWDEN, 1, 1.0, false},                  // inside
        {0, 1, 2.0, false},                           // not enabled for the regular group
        {Adc::AWDEN | Adc::AWDSGL | 2, 1, 2.0, false},  // single channel 2 watched only
        {Adc::AWDEN | Adc::AWDSGL | 1, 1, 2.0, true},
    };
    power_up();
    wr(Adc::HTR, code(1.5));
    wr(Adc::LTR, code(0.5));
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        wr(Adc::SR, 0);
        wr(Adc::CR1, c.cr1 | Adc::AWDIE);
        volts[c.channel] = c.v;
        wr(Adc::SQR3, static_cast<uint32_t>(c.channel));
        wr(Adc::CR2, Adc::ADON);
        run_for_us(2);
        EXPECT_EQ((rd(Adc::SR) & Adc::AWD) != 0, c.awd);
        EXPECT_EQ(lines.level[18], c.awd);
    }
    // EOCIE: the line follows EOC, which reading DR clears.
    wr(Adc::SR, 0);
    wr(Adc::CR1, Adc::EOCIE);
    wr(Adc::CR2, Adc::ADON);
    run_for_us(2);
    EXPECT_TRUE(lines.level[18]);
    rd(Adc::DR);
    EXPECT_FALSE(lines.level[18]);
}

TEST_F(AdcModel, TemperatureSensorAndVrefint) {
    wr(Adc::SMPR1, 7u << 18 | 7u << 21);  // channels 16, 17: 239.5 cycles (20 us > 17.1 us)
    auto convert = [&](int ch) {
        wr(Adc::SQR3, static_cast<uint32_t>(ch));
        wr(Adc::CR2, rd(Adc::CR2) & ~(Adc::CAL | Adc::RSTCAL));
        run_for_us(25);
        return rd(Adc::DR);
    };
    power_up(Adc::TSVREFE);
    EXPECT_EQ(convert(16), 1775u);  // 1.43 V
    EXPECT_EQ(convert(17), 1489u);  // 1.20 V
    adc.inputs().set_temperature(85);
    EXPECT_EQ(convert(16), code(1.43 - 60 * 0.0043));
    EXPECT_EQ(errors(), 0u);
    // Sampled too briefly, or with TSVREFE off: said.
    wr(Adc::SMPR1, 0);
    convert(16);
    EXPECT_TRUE(has_error("less than the 17.1 us"));
    wr(Adc::CR2, Adc::ADON);
    EXPECT_EQ(convert(17), 0u);
    EXPECT_TRUE(has_error("TSVREFE 0"));
    // A pin out of analog mode reads its level, and says so once.
    analog = false;
    volts[1] = 3.3;
    EXPECT_EQ(convert(1), 4095u);
    convert(1);
    size_t said = 0;
    for (const auto& e : log.entries()) said += e.text.find("channel 1 (PA1) sampled while the pin is not in analog mode") != std::string::npos;
    EXPECT_EQ(said, 1u);
}

TEST_F(AdcModel, StateGoesOnExactlyFromASnapshot) {
    wr(Adc::CR1, Adc::SCAN | Adc::EOCIE);
    wr(Adc::SQR1, 3u << 20);
    wr(Adc::SQR3, 1 | 2 << 5 | 3 << 10 | 4 << 15);
    wr(Adc::SMPR2, 0x3FFFFFFF);
    power_up(Adc::CONT);
    swstart(Adc::CONT);
    run_for_us(33);
    vb::StateIO out;
    clock.state(out);
    sched.state(out);
    adc.state(out);
    const std::vector<uint8_t> bytes = out.take();
    run_for_us(100);
    const uint64_t n = adc.conversions();
    const uint32_t dr = rd(Adc::DR);

    vb::Clock clock2;
    vb::Scheduler sched2;
    vb::Log log2;
    Lines lines2;
    Adc other(1, 18, clock2, log2, sched2, &lines2);
    other.set_adc_clock([] { return 12000000u; });
    other.set_pins([this](int ch) -> std::optional<vb::AnalogSample> { return vb::AnalogSample{volts[ch], true, "PA"}; });
    vb::StateIO in(bytes);
    clock2.state(in);
    sched2.state(in);
    other.state(in);
    EXPECT_TRUE(in.at_end());
    const uint64_t end = clock2.cycles() + clock2.cycles_until_ps(clock2.ps() + 100'000'000);
    while (sched2.next() <= end) {
        clock2.set_cycles(std::max(clock2.cycles(), sched2.next()));
        sched2.run_due(clock2.cycles());
    }
    EXPECT_EQ(other.conversions(), n);
    EXPECT_EQ(other.read(Adc::DR, 4), dr);
}

}  // namespace
