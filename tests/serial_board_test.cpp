// The serial ports and SPI on the whole board, with programs of our own from
// tests/targets: a USART echo fed at script instants, SPI2 driving the touch
// controller against the bit-banged firmware's readings, SPI1's floating MISO,
// and the uartN lines of stylus scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "board/ads7843.h"
#include "board/board.h"
#include "board/panel.h"
#include "board/stylus.h"
#include "mcu/mcu.h"
#include "mcu/spi.h"
#include "mcu/usart.h"
#include "probe/script.h"
#include "support/firmware.h"
#include "support/paths.h"

namespace {

std::unique_ptr<vb::Board> target(const std::string& name) {
    auto b = std::make_unique<vb::Board>();
    b->load_elf(testing_paths::target_elf(name));
    return b;
}

TEST(SerialBoard, EchoOverUsart2FedAtScriptInstants) {
    auto b = target("uart_echo");
    vb::ScriptSettings settings;
    vb::parse_stylus_events("wait 0.01\nuart2 \"hello # not a comment\\n\"\nat 0.02\nuart2 \"\\x41\\tB\"\n", "echo.txt",
                            0, &settings);
    ASSERT_EQ(settings.uart.size(), 2u);
    b->add_uart_inputs(settings.uart);
    std::vector<std::pair<char, uint64_t>> out;
    b->on_uart_output([&](int n, uint8_t c, uint64_t ps) {
        EXPECT_EQ(n, 2);
        out.push_back({static_cast<char>(c), ps});
    });
    b->run_for_seconds(0.03);
    EXPECT_EQ(b->uart_text(2), "echo ready\nhello # not a comment\nA\tB");
    EXPECT_EQ(b->uart_text(1), "");
    // The first echo leaves a frame (10 bits at 115200 baud) after the byte
    // arrived, itself a frame after the script's instant, plus the poll loop.
    ASSERT_GT(out.size(), 11u);
    const auto first = out.begin() + 11;  // after the greeting
    ASSERT_EQ(first->first, 'h');
    const double frame_s = 10 / 115107.9;  // BRR 69 at 8 MHz
    EXPECT_NEAR(static_cast<double>(first->second) * 1e-12, 0.01 + 2 * frame_s, 10e-6);
    EXPECT_EQ(b->usart(2).overruns(), 0u);
    EXPECT_EQ(b->log().count(vb::LogKind::GuestError), 0u);

    // Through the API now, and everything since power-on stays in uart_text.
    b->uart_input(2, "xyz");
    b->run_for_seconds(0.01);
    EXPECT_EQ(b->uart_text(2), "echo ready\nhello # not a comment\nA\tBxyz");
    b->power_on();
    EXPECT_EQ(b->uart_text(2), "");
}

TEST(SerialBoard, ScriptUartLineErrors) {
    struct Case {
        const char* line;
        const char* says;
    } const cases[] = {
        {"uart6 \"x\"", "unknown serial port 'uart6"},
        {"uart1 x", "expected a quoted text"},
        {"uart1 \"abc", "the text's closing quote is missing"},
        {"uart1 \"a\\q\"", "unknown escape \\q"},
        {"uart1 \"\\x4\"", "\\x needs two hexadecimal digits"},
        {"uart1 \"a\" b", "trailing junk 'b'"},
    };
    for (const Case& c : cases) {
        vb::ScriptSettings settings;
        try {
            vb::parse_stylus_events(std::string("wait 1\n") + c.line + "\n", "s.txt", 0, &settings);
            ADD_FAILURE() << c.line << ": accepted";
        } catch (const vb::Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("s.txt:2: ") + c.says), std::string::npos)
                << c.line << ": " << e.what();
        }
    }
}

// Readings of the SPI2 driver against the bit-banged firmware's, through the
// firmware's own mapping, for the same pen positions on panels of the same settings.
TEST(SerialBoard, Spi2TouchDriverAgreesWithTheBitBangedFirmware) {
    const std::pair<double, double> where[] = {{20, 20}, {120, 160}, {220, 300}, {60, 250}, {200, 40}};
    auto quiet = [](vb::Board& b) {
        b.panel().config().spike_probability = 0;
        b.panel().config().bounce_ps = 0;
    };

    // The driver on SPI2: a tap at each position, its readings in that window.
    auto spi = target("spi_touch");
    quiet(*spi);
    std::vector<vb::StylusEvent> taps;
    for (size_t i = 0; i < std::size(where); ++i) {
        const uint64_t t = 50'000'000'000 + i * 200'000'000'000ull;
        taps.push_back({vb::StylusEvent::Down, t, 0, where[i].first, where[i].second, "tap"});
        taps.push_back({vb::StylusEvent::Up, t + 100'000'000'000, 0, 0, 0, "tap"});
    }
    spi->add_stylus_events(taps);
    std::vector<std::vector<std::pair<int, int>>> readings(std::size(where));
    std::string line;
    spi->on_uart_output([&](int, uint8_t c, uint64_t ps) {
        if (c != '\n') return void(line += static_cast<char>(c));
        int x = 0, y = 0;
        if (std::sscanf(line.c_str(), "raw %d %d", &x, &y) == 2) {
            const auto i = static_cast<size_t>((ps - 50'000'000'000) / 200'000'000'000ull);
            if (i < readings.size()) readings[i].push_back({x, y});
        }
        line.clear();
    });
    spi->run_for_seconds(1.1);
    EXPECT_EQ(spi->log().count(vb::LogKind::GuestError), 0u) << spi->log().entries().front().text;
    EXPECT_EQ(spi->touch().timing().total_violations(), 0u) << spi->touch().timing_report();

    // The firmware on the bit-banged link, and its mapping for both.
    auto fw = testing_fw::boot();
    quiet(*fw);
    fw->call("TP_Init");
    const uint32_t out = fw->symbol("pulStack");
    auto map = [&](int rx, int ry) {
        const auto args = {static_cast<uint32_t>(rx), static_cast<uint32_t>(ry)};
        return std::make_pair(static_cast<int>(fw->call("getDisplayCoordinateX", args)),
                              static_cast<int>(fw->call("getDisplayCoordinateY", args)));
    };
    for (size_t i = 0; i < std::size(where); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(readings[i].size(), 3u);
        fw->stylus().down(fw->clock().ps(), where[i].first, where[i].second);
        fw->call("TP_GetMedianAdXY", {out, out + 4});
        fw->stylus().up(fw->clock().ps());
        const int fx = static_cast<int>(fw->read32(out)), fy = static_cast<int>(fw->read32(out + 4));
        const auto [fw_x, fw_y] = map(fx, fy);
        for (const auto& [sx, sy] : readings[i]) {
            // Each side averages at least eight conversions of noise 1.5 codes.
            EXPECT_LE(std::abs(sx - fx), 4) << sx << " against " << fx;
            EXPECT_LE(std::abs(sy - fy), 4) << sy << " against " << fy;
            const auto [x, y] = map(sx, sy);
            EXPECT_LE(std::abs(x - fw_x), 1) << "x " << x << " against " << fw_x;
            EXPECT_LE(std::abs(y - fw_y), 1) << "y " << y << " against " << fw_y;
        }
        // And both where the pen was, within the built-in calibration's pixel and
        // a half (the firmware's X runs along the LCD's 320-pixel axis).
        EXPECT_LE(std::abs(fw_x - where[i].second), 3);
        EXPECT_LE(std::abs(fw_y - where[i].first), 3);
    }
}

TEST(SerialBoard, Spi2TooFastForTheTouchController) {
    // The driver with SPI2 at PCLK1/2 (4 MHz): a guest error, and the
    // controller's timing checks see the short clock phases.
    auto spi = target("spi_touch");
    spi->run_for_seconds(0.001);
    spi->mcu().poke(0x40003800, 4, spi->spi(2).peek(0, 4) & ~(7u << 3));  // BR = 0 (SPE stays)
    spi->stylus().down(spi->clock().ps(), 120, 160);
    spi->run_for_seconds(0.02);
    const auto& log = spi->log().entries();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const vb::LogEntry& e) {
        return e.kind == vb::LogKind::GuestError &&
               e.text.find("SPI2: SCK at 4000000 Hz, above the ADS7843's 2 MHz DCLK") != std::string::npos;
    }));
    EXPECT_GT(spi->touch().timing().violations[vb::TouchTiming::ClockPeriod], 0u);
}

TEST(SerialBoard, Spi1TransfersWithNothingOnTheBus) {
    // MISO (PA6) reads as the line floats: high with the pull-up, low with the
    // pull-down; the summary's record has each byte sent.
    for (const bool pull_up : {true, false}) {
        auto b = target("uart_echo");
        b->write32(0x40021018, b->read32(0x40021018) | 1u << 2 | 1u << 12);  // GPIOA, SPI1
        b->write32(0x40010800, 0xB8B44444);                                  // PA5, PA7 AF; PA6 input with pull
        b->write32(pull_up ? 0x40010810 : 0x40010814, 1u << 6);              // BSRR or BRR: the pull's way
        b->write32(0x40013000, 0x0344);                                      // master, SSM, SSI, SPE
        b->write32(0x4001300C, 0x9F);
        b->run_for_seconds(0.0001);
        EXPECT_EQ(b->read32(0x40013008) & 0x83, 0x03u) << "RXNE and TXE, not BSY";
        uint32_t dr = 0, wait = 0;
        b->mcu().io_read(0x4001300C, 4, dr, wait);  // the firmware's read: it clears RXNE
        EXPECT_EQ(dr, pull_up ? 0xFFu : 0x00u);
        EXPECT_EQ(b->spi_sent(1), "\x9F");
        EXPECT_EQ(b->log().count(vb::LogKind::GuestError), 0u);
    }
}

}  // namespace
