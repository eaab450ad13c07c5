// ADC programs of our own (tests/targets/adc.cpp) on the board, as a user
// runs them: the temperature sensor through semihosting, a DMA scan of pins a
// stylus script sets, continuous conversions seeing a voltage change at its
// instant; and the pins as the ADC sees them. QEMU's stm32vldiscovery has no
// ADC, so there is no second opinion to compare with.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/paths.h"
#include "board/board.h"
#include "mcu/adc.h"
#include "mcu/dma.h"
#include "mcu/mcu.h"
#include "probe/script.h"

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

std::string write_script(const std::string& name, const std::string& text) {
    std::string path = testing_paths::target_elf(name) + ".txt";
    std::ofstream(path) << text;
    return path;
}

// Semihosting calls answered and ignored; SYS_EXIT ends the run.
void quiet_semihosting(vb::Board& b) {
    b.core().set_semihosting([](vb::SemihostingCall& c) {
        c.exit = c.op == 0x18;
        return 0u;
    });
}

TEST(AdcPrograms, TemperatureSensorReadsTheBoardsTemperature) {
    const std::string out = run(testing_paths::vboard_bin() + " run " + testing_paths::target_elf("adc_temp") +
                                " --semihosting --quiet 2>&1");
    // 1.43 V at 25 C is code 1775, which converts back to 24.99 C (24.988, truncated by the program): within one LSB (0.19 C).
    EXPECT_NE(out.find("temperature 24.99 C (code 1775)\nvrefint 1200 mV\n"), std::string::npos) << out;
    EXPECT_NE(out.find("guest errors     0"), std::string::npos) << out;
    for (const double celsius : {-40.0, 60.0, 125.0}) {
        vb::Board b;
        b.load_elf(testing_paths::target_elf("adc_temp"));
        quiet_semihosting(b);
        b.set_temperature(celsius);
        b.run_for_seconds(0.01);
        ASSERT_EQ(b.var32("adc_done"), 1u);
        EXPECT_NEAR(static_cast<int32_t>(b.var32("adc_centi_c")) / 100.0, celsius, 0.2);
        EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
    }
    vb::Board b;
    EXPECT_THROW(b.set_temperature(130), vb::Error);
}

TEST(AdcPrograms, DmaScanOfPinsAScriptSets) {
    // PA1, PA2 and PC0 set by the script; PB0 has nothing on it: mid-scale.
    const std::string script = write_script("adc_scan", "adc PA1 0.5\nadc PA2 1.0\nadc PC0 2.5\n");
    const std::string out = run(testing_paths::vboard_bin() + " run " + testing_paths::target_elf("adc_scan") +
                                " --semihosting --quiet --script " + script + " 2>&1");
    EXPECT_NE(out.find("scan 621 1241 3103 2048\n"), std::string::npos) << out;
    EXPECT_NE(out.find("guest errors     0"), std::string::npos) << out;
    // One DMA transfer per conversion.
    vb::Board b;
    b.load_elf(testing_paths::target_elf("adc_scan"));
    quiet_semihosting(b);
    b.run_for_seconds(0.01);
    ASSERT_EQ(b.var32("adc_done"), 1u);
    EXPECT_EQ(b.mcu().model<vb::Dma>("DMA1")->transfers(), 4u);
    EXPECT_EQ(b.mcu().model<vb::Adc>("ADC1")->conversions(), 4u);
}

TEST(AdcPrograms, ContinuousConversionsSeeAChangeAtItsInstant) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("adc_cont"));
    quiet_semihosting(b);
    vb::ScriptSettings settings;
    b.add_stylus_events(vb::parse_stylus_events("adc PA3 1.0\nat 0.005\nadc PA3 3.0\n", "cont.txt", 0, &settings));
    b.run_for_seconds(0.01);
    ASSERT_EQ(b.var32("adc_done"), 1u);
    EXPECT_EQ(b.var32("adc_codes"), 1241u);
    EXPECT_EQ(b.read32(b.symbol("adc_codes") + 4), 3724u);
    // 252 ADC cycles at 4 MHz: 63 us a conversion, back to back; the first
    // reading above 3000 comes within a conversion or two of 5 ms.
    const double seen = b.var32("adc_cycles") / 8e6;
    EXPECT_GT(seen, 0.005);
    EXPECT_LT(seen, 0.005 + 2 * 63e-6);
    const uint32_t n = b.var32("adc_conversions");
    EXPECT_GE(n, 78u);
    EXPECT_LE(n, 81u);
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

TEST(AdcPins, WhatTheConverterSeesOnEachKindOfPin) {
    // ADC3 channel 4 is PF6, LED 1: an output reads its level, and says the pin is not analog.
    vb::Board b;
    b.load_elf(testing_paths::target_elf("adc_cont"));
    vb::Mcu& m = b.mcu();
    auto poke = [&m](uint32_t a, uint32_t v) { ASSERT_TRUE(m.poke(a, 4, v)); };
    poke(0x40021018, 1u << 15 | 1u << 7 | 1u << 2);  // ADC3EN, IOPFEN, IOPAEN
    constexpr uint32_t kAdc3 = 0x40013C00;
    vb::Adc& adc = *m.model<vb::Adc>("ADC3");
    struct Case {
        uint32_t crl_f, odr_f;  // GPIOF
        int channel;
        uint16_t code;
        bool analog;
    };
    const Case cases[] = {
        {0x44444444, 0, 9, 2048, false},        // PF3 a floating input, nothing on it
        {0x44440444, 0, 9, 2048, true},         // PF3 analog
        {0x43444444, 1u << 6, 4, 4095, false},  // PF6 a push-pull output, high
        {0x43444444, 0, 4, 0, false},           // and low
        {0x47444444, 1u << 6, 4, 2048, false},  // open-drain, released: the wire floats
        {0x44444444, 0, 1, 2048, false},        // PA1 (GPIOA untouched: floating input)
    };
    poke(kAdc3 + 8, 1);  // ADON
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        poke(0x40011C00, c.crl_f);
        poke(0x40011C0C, c.odr_f);
        const size_t before = b.log().count(vb::LogKind::GuestError);
        EXPECT_EQ(adc.code(c.channel), c.code);
        if (c.analog) {
            EXPECT_EQ(b.log().count(vb::LogKind::GuestError), before);
        }
    }
    bool said = false;
    for (const auto& e : b.log().entries()) said |= e.text.find("channel 4 (PF6) sampled while the pin is not in analog mode") != std::string::npos;
    EXPECT_TRUE(said);
    // A voltage the user sets reaches every ADC the pin belongs to; a pin
    // that is no ADC input, or a board's own, or a voltage past VDDA, is refused.
    b.set_analog("PA1", 0.8);
    EXPECT_EQ(adc.code(1), 993);
    EXPECT_EQ(m.model<vb::Adc>("ADC1")->code(1), 993);
    struct Bad {
        const char* pin;
        double volts;
        const char* message;
    };
    const Bad bad[] = {
        {"PD3", 1.0, "pin PD3: not an ADC input (PA0-PA7, PB0, PB1, PC0-PC5, PF3-PF10)"},
        {"PF7", 1.0, "pin PF7: wired to LED 2 on this board"},
        {"PA1", 3.4, "pin PA1: 3.4 V is outside 0 to 3.3 V (VDDA)"},
        {"PA1", -0.1, "pin PA1: -0.1 V is outside 0 to 3.3 V (VDDA)"},
        {"PQ1", 1.0, "pin PQ1: no such pin"},
    };
    for (const Bad& x : bad) {
        try {
            b.set_analog(x.pin, x.volts);
            ADD_FAILURE() << x.pin << " accepted";
        } catch (const vb::Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(x.message, 0), 0u) << e.what();
        }
    }
}

TEST(AdcPrograms, ScriptLinesRefusedBeforeTheRun) {
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"adc PB5 1.0\n", "adc_bad.elf.txt:1: pin PB5: not an ADC input"},
        {"wait 0.1\nadc PA1 5\n", "adc_bad.elf.txt:2: pin PA1: 5 V is outside 0 to 3.3 V (VDDA)"},
        {"adc PA1 volts\n", "adc_bad.elf.txt:1: bad number 'volts'"},
        {"adc PA1\n", "adc_bad.elf.txt:1: missing argument: adc <pin> <volts>"},
    };
    for (const Case& c : cases) {
        const std::string script = write_script("adc_bad", c.line);
        const std::string out = run(testing_paths::vboard_bin() + " run " + testing_paths::target_elf("adc_scan") +
                                    " --semihosting --quiet --script " + script + " 2>&1; echo status $?");
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find("status 1"), std::string::npos) << out;
        EXPECT_EQ(out.find("vboard summary"), std::string::npos) << "refused before the run";
    }
}

TEST(AdcScenario, StepsAndTheDebuggerSetAnInput) {
    // DR through the debugger (a read without side effects) while the program converts PA3 for ever;
    // gdb-multiarch itself sends the monitor commands.
    const std::string elf = testing_paths::target_elf("adc_cont");
    const std::string ok = write_script("adc_scenario_ok", "name: adc\nfirmware: " + elf +
        "\ntimeout: 5\nsteps:\n"
        "  - adc: {pin: PA3, volts: 1.0}\n"
        "  - wait: 0.002\n"
        "  - gdb: {commands: [\"print/d *(unsigned *)0x4001244C\"], expect: [\"= 1241\"]}\n"
        "  - adc: {pin: PA3, volts: 2.0}\n"
        "  - wait: 0.001\n"
        "  - gdb: {commands: [\"print/d *(unsigned *)0x4001244C\"], expect: [\"= 2482\"]}\n"
        // The debugger's own way in, and its refusal in one line.
        "  - gdb: {commands: [\"monitor adc PA3 2.2\", \"monitor adc PD3 1\", \"monitor adc PA3 4\"],\n"
        "          expect: [\"vboard: pin PA3 at 2.2 V\", \"vboard: pin PD3: not an ADC input\",\n"
        "                   \"vboard: pin PA3: 4 V is outside 0 to 3.3 V\"]}\n"
        "  - wait: 0.001\n"
        "  - gdb: {commands: [\"print/d *(unsigned *)0x4001244C\"], expect: [\"= 2731\"]}\n");
    std::string out = run(testing_paths::vboard_bin() + " test " + ok + " 2>&1; echo status $?");
    EXPECT_NE(out.find("PASS"), std::string::npos) << out;
    EXPECT_NE(out.find("status 0"), std::string::npos) << out;
    struct Case {
        const char* step;
        const char* message;
    };
    const Case cases[] = {
        {"  - adc: {pin: PD3, volts: 1}\n", ":5: adc: PD3 is not an ADC input (PA0-PA7, PB0, PB1, PC0-PC5, PF3-PF10)"},
        {"  - adc: {pin: PA1, volts: 3.5}\n", ":5: adc volts: 3.5 is out of range (0 to 3.3)"},
        {"  - adc: {pin: PA1}\n", ":5: adc: needs 'volts'"},
        {"  - adc: {pin: PF8, volts: 1}\n", ":5: pin PF8: wired to LED 3 on this board"},
    };
    for (const Case& c : cases) {
        const std::string bad = write_script("adc_scenario_bad", "name: adc\nfirmware: " + elf + "\ntimeout: 5\nsteps:\n" + c.step);
        out = run(testing_paths::vboard_bin() + " test " + bad + " 2>&1; echo status $?");
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("status 0"), std::string::npos) << out;
    }
}

}  // namespace
