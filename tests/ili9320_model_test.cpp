// The ILI9320 model on its own, driven through the index and data registers as
// the firmware drives them: identification, register file, the address counter
// under every entry mode and window, GRAM reads, display on/off, bus cost.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "mcu/fsmc.h"
#include "board/ili9320.h"

namespace {

using vb::Ili9320;
constexpr uint32_t kIndex = 0x0, kData = 0x2;  // A0 low and high
constexpr int kW = Ili9320::kWidth, kH = Ili9320::kHeight;

using Xy = std::pair<int, int>;

class Ili9320Model : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set_hz(72'000'000);
        fsmc.set_clock_enabled(true);
        fsmc.write(vb::Fsmc::btr_offset(4), 4, 0x00000200);
        fsmc.write(vb::Fsmc::bcr_offset(4), 4, 0x00009011);
        lcd.on_pixel([this](int x, int y, uint16_t) { written.push_back({x, y}); });
    }

    void index(uint16_t r) { lcd.write(kIndex, 2, r); }
    void data(uint16_t v) { lcd.write(kData, 2, v); }
    uint16_t read() { return static_cast<uint16_t>(lcd.read(kData, 2)); }
    void set(uint16_t r, int v) {
        index(r);
        data(static_cast<uint16_t>(v));
    }
    uint16_t get(uint16_t r) {
        index(r);
        return read();
    }
    void window(int x0, int x1, int y0, int y1) {
        set(0x50, x0);
        set(0x51, x1);
        set(0x52, y0);
        set(0x53, y1);
    }
    void cursor(int x, int y) {
        set(0x20, x);
        set(0x21, y);
    }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }

    vb::Clock clock;
    vb::Log log;
    vb::Fsmc fsmc{clock, log};
    Ili9320 lcd{clock, log, fsmc};
    std::vector<Xy> written;  // GRAM addresses in write order
};

TEST_F(Ili9320Model, DeviceCodeWithAndWithoutADifferentFirstRead) {
    // Register 0 reads the code on every read; a configured first read answers only the first after each index write.
    EXPECT_EQ(get(0x00), 0x9320);
    EXPECT_EQ(read(), 0x9320);
    lcd.set_device_code(0x1234, 0xABCD);
    for (int identification = 0; identification < 2; ++identification) {
        EXPECT_EQ(get(0x00), 0xABCD);
        EXPECT_EQ(read(), 0x1234);
        EXPECT_EQ(read(), 0x1234);
    }
    set(0x00, 0x0001);  // start oscillation: the code stays
    EXPECT_EQ(read(), 0x1234);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Ili9320Model, RegisterFileStoresWhatExists) {
    // Registers of the map read back their value; others are guest errors and read 0.
    const std::pair<uint16_t, uint16_t> regs[] = {{0x01, 0x0100}, {0x10, 0x17B0}, {0x3D, 0x020B}, {0x60, 0xA700},
                                                  {0x98, 0x0001}, {0xE5, 0x8000}};
    for (auto [r, v] : regs) set(r, v);
    for (auto [r, v] : regs) {
        EXPECT_EQ(get(r), v) << "R" << std::hex << r;
        EXPECT_EQ(lcd.reg(static_cast<uint8_t>(r)), v);
    }
    EXPECT_EQ(errors(), 0u);
    set(0x05, 0x1111);
    EXPECT_EQ(get(0x05), 0);
    EXPECT_EQ(errors(), 2u);
    index(0x0122);  // IR is 8 bits wide
    EXPECT_EQ(lcd.index(), 0x22);
}

struct EntryCase {
    uint16_t mode;        // R03
    std::vector<Xy> scan; // addresses of one pass through the window x 10..12, y 20..21, from its start
};

class EntryMode : public Ili9320Model, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryMode, ScansTheWindowAndWraps) {
    // Each I/D and AM combination visits the 3 x 2 window in its order, returns to the
    // start after the last address, and writes nothing outside the window.
    const EntryCase& c = GetParam();
    set(0x03, c.mode);
    window(10, 12, 20, 21);
    cursor(c.scan[0].first, c.scan[0].second);
    const std::vector<uint16_t> before = lcd.gram();
    index(0x22);
    for (size_t i = 0; i <= c.scan.size(); ++i) data(static_cast<uint16_t>(0x1000 + i));

    std::vector<Xy> want = c.scan;
    want.push_back(c.scan[0]);
    EXPECT_EQ(written, want);
    EXPECT_EQ(Xy(lcd.cursor_x(), lcd.cursor_y()), c.scan[1]);
    for (int x = 0; x < kW; ++x)
        for (int y = 0; y < kH; ++y) {
            const bool inside = x >= 10 && x <= 12 && y >= 20 && y <= 21;
            if (!inside) {
                ASSERT_EQ(lcd.pixel(x, y), before[x + kW * y]) << "(" << x << ", " << y << ")";
            }
        }
    for (size_t i = 1; i < c.scan.size(); ++i)
        EXPECT_EQ(lcd.pixel(c.scan[i].first, c.scan[i].second), static_cast<uint16_t>(0x1000 + i));
    EXPECT_EQ(lcd.pixel(c.scan[0].first, c.scan[0].second), static_cast<uint16_t>(0x1000 + c.scan.size()))
        << "overwritten after the wrap";
    EXPECT_EQ(lcd.gram_writes(), c.scan.size() + 1);
    EXPECT_EQ(errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AllModes, EntryMode,
    ::testing::Values(
        // AM = 0: along x first.
        EntryCase{0x1000, {{12, 21}, {11, 21}, {10, 21}, {12, 20}, {11, 20}, {10, 20}}},
        EntryCase{0x1010, {{10, 21}, {11, 21}, {12, 21}, {10, 20}, {11, 20}, {12, 20}}},
        EntryCase{0x1020, {{12, 20}, {11, 20}, {10, 20}, {12, 21}, {11, 21}, {10, 21}}},
        EntryCase{0x1030, {{10, 20}, {11, 20}, {12, 20}, {10, 21}, {11, 21}, {12, 21}}},
        // AM = 1: along y first.
        EntryCase{0x1008, {{12, 21}, {12, 20}, {11, 21}, {11, 20}, {10, 21}, {10, 20}}},
        EntryCase{0x1018, {{10, 21}, {10, 20}, {11, 21}, {11, 20}, {12, 21}, {12, 20}}},
        EntryCase{0x1028, {{12, 20}, {12, 21}, {11, 20}, {11, 21}, {10, 20}, {10, 21}}},
        EntryCase{0x1038, {{10, 20}, {10, 21}, {11, 20}, {11, 21}, {12, 20}, {12, 21}}}),
    [](const auto& info) {
        char b[16];
        std::snprintf(b, sizeof b, "R03_%04X", info.param.mode);
        return std::string(b);
    });

TEST_F(Ili9320Model, FullWindowClearCoversThePanelOnce) {
    // Entry mode 0x1018 from (0, 319): 76,800 writes reach every pixel once, ending at (239, 0).
    set(0x03, 0x1018);
    cursor(0, kH - 1);
    index(0x22);
    for (int i = 0; i < kW * kH; ++i) data(0x0841);
    EXPECT_EQ(written.size(), static_cast<size_t>(kW * kH));
    EXPECT_EQ(written.front(), Xy(0, kH - 1));
    EXPECT_EQ(written[kH - 1], Xy(0, 0));
    EXPECT_EQ(written[kH], Xy(1, kH - 1));
    EXPECT_EQ(written.back(), Xy(kW - 1, 0));
    for (uint16_t p : lcd.gram()) ASSERT_EQ(p, 0x0841);
    EXPECT_EQ(Xy(lcd.cursor_x(), lcd.cursor_y()), Xy(0, kH - 1)) << "wrapped to the start";
}

TEST_F(Ili9320Model, GramReadStartsWithADummy) {
    // After index 0x22 the first read returns the stale latch, then pixels follow the scan order.
    set(0x03, 0x1030);
    cursor(100, 50);
    index(0x22);
    for (uint16_t v : {0xA001, 0xA002, 0xA003}) data(v);
    EXPECT_EQ(get(0x01), 0x0000);  // latches 0
    cursor(100, 50);
    index(0x22);
    EXPECT_EQ(read(), 0x0000) << "dummy";
    EXPECT_EQ(read(), 0xA001);
    EXPECT_EQ(read(), 0xA002);
    EXPECT_EQ(Xy(lcd.cursor_x(), lcd.cursor_y()), Xy(102, 50));
    // A write in between re-arms the dummy, which then gives the last pixel read.
    data(0xB000);
    EXPECT_EQ(read(), 0xA002) << "dummy after a write";
    EXPECT_EQ(read(), lcd.pixel(103, 50));
    EXPECT_EQ(lcd.pixel(102, 50), 0xB000);
    EXPECT_EQ(lcd.gram_writes(), 4u);
}

TEST_F(Ili9320Model, DisplayOnNeedsBothD1AndD0) {
    // R07 D1:D0 = 11 shows the GRAM; any other value, and the reset state, do not.
    EXPECT_FALSE(lcd.display_on());
    const std::pair<uint16_t, bool> cases[] = {
        {0x0173, true}, {0x0171, false}, {0x0172, false}, {0x0003, true}, {0x0170, false}};
    for (auto [r07, on] : cases) {
        set(0x07, r07);
        EXPECT_EQ(lcd.display_on(), on) << std::hex << r07;
    }
}

TEST_F(Ili9320Model, OffPanelAddressesAreDropped) {
    // An address or window edge beyond 239 / 319 is a guest error and changes nothing.
    cursor(239, 319);
    window(0, 239, 0, 319);
    ASSERT_EQ(errors(), 0u);
    set(0x20, 240);
    set(0x21, 320);
    set(0x51, 240);
    set(0x53, 0xFFFF);
    EXPECT_EQ(errors(), 4u);
    EXPECT_EQ(Xy(lcd.cursor_x(), lcd.cursor_y()), Xy(239, 319));
    EXPECT_EQ(lcd.reg(0x51), 239);
    EXPECT_EQ(lcd.reg(0x53), 319);
    index(0x22);
    data(0x1234);
    EXPECT_EQ(lcd.pixel(239, 319), 0x1234);
}

TEST_F(Ili9320Model, WideAccessIsSplitLowHalfFirst) {
    // A 32-bit write at the index becomes an index write and a data write one FSMC cycle later.
    lcd.set_trace(true);
    cursor(7, 9);
    lcd.clear_trace();
    clock.set_cycles(7200);  // 100 us
    lcd.write(kIndex, 4, 0xBEEF0022u);
    EXPECT_EQ(lcd.pixel(7, 9), 0xBEEF);
    ASSERT_EQ(lcd.trace().size(), 2u);
    const vb::LcdBusEvent& a = lcd.trace()[0];
    const vb::LcdBusEvent& b = lcd.trace()[1];
    EXPECT_TRUE(a.write && !a.data);
    EXPECT_EQ(a.value, 0x0022);
    EXPECT_EQ(a.ps, 100'000'000u);
    EXPECT_TRUE(b.write && b.data);
    EXPECT_EQ(b.value, 0xBEEF);
    EXPECT_EQ(b.ps - a.ps, 5 * 1'000'000'000'000ull / 72'000'000);
    EXPECT_EQ(lcd.wait_cycles(true), 2 * 5 - 1u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Ili9320Model, BusCostAndWidths) {
    // A halfword holds the bus for the FSMC cycle less the instruction's own; bytes are guest errors.
    data(0);
    EXPECT_EQ(lcd.wait_cycles(true), 4u);
    read();
    EXPECT_EQ(lcd.wait_cycles(false), 3u);
    const uint64_t accesses = lcd.bus_accesses();
    lcd.write(kData, 1, 0x12);
    EXPECT_EQ(lcd.read(kData, 1), 0u);
    EXPECT_EQ(errors(), 2u);
    EXPECT_EQ(lcd.bus_accesses(), accesses);
}

TEST_F(Ili9320Model, EightBitBankMakesABusCycleOfEachByte) {
    // With BCR4's MWID at 8 bits the FSMC puts the byte address on the bus: A0
    // (RS) is its bit 0, each byte is a cycle of its own, and D15:D8 carry nothing.
    fsmc.write(vb::Fsmc::bcr_offset(4), 4, 0x00009001);
    lcd.set_trace(true);
    lcd.write(kData, 2, 0x1234);
    EXPECT_EQ(lcd.wait_cycles(true), 2 * 5 - 1u);
    lcd.write(kIndex, 4, 0x00AB0022u);
    EXPECT_EQ(lcd.wait_cycles(true), 4 * 5 - 1u);
    const struct {
        bool data;
        uint16_t value;
    } want[] = {{false, 0x34}, {true, 0x12}, {false, 0x22}, {true, 0x00}, {false, 0xAB}, {true, 0x00}};
    ASSERT_EQ(lcd.trace().size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(lcd.trace()[i].data, want[i].data) << i;
        EXPECT_EQ(lcd.trace()[i].value, want[i].value) << i;
    }
    EXPECT_EQ(lcd.trace()[5].ps - lcd.trace()[2].ps, 3 * 5 * 1'000'000'000'000ull / 72'000'000);
    EXPECT_EQ(lcd.reg(0xAB), 0) << "register 0xAB does not exist";
    // A byte read at an odd address is one data cycle, the low byte of the device code.
    lcd.write(kIndex, 1, 0x00);
    EXPECT_EQ(lcd.read(1, 1), 0x20u);
    EXPECT_EQ(lcd.wait_cycles(false), 3u);
    size_t reports = 0;
    for (const auto& e : log.entries()) reports += e.text.find("8 bits wide") != std::string::npos;
    EXPECT_EQ(reports, 1u) << "reported once";
    EXPECT_EQ(errors(), 3u) << "and the writes to registers 0x34 and 0xAB, which do not exist";
    // Back at 16 bits, a halfword is one cycle again.
    fsmc.write(vb::Fsmc::bcr_offset(4), 4, 0x00009011);
    lcd.clear_trace();
    data(0x5678);
    ASSERT_EQ(lcd.trace().size(), 1u);
    EXPECT_EQ(lcd.trace()[0].value, 0x5678);
}

TEST_F(Ili9320Model, TraceRecordsReadsAndWrites) {
    // Every halfword cycle is traced with its direction, register select, value and time.
    lcd.set_trace(true);
    clock.set_cycles(72);
    index(0x00);
    clock.set_cycles(144);
    read();
    ASSERT_EQ(lcd.trace().size(), 2u);
    EXPECT_EQ(lcd.trace()[0].ps, 1'000'000u);
    EXPECT_TRUE(!lcd.trace()[1].write && lcd.trace()[1].data);
    EXPECT_EQ(lcd.trace()[1].value, 0x9320);
    EXPECT_EQ(lcd.trace()[1].ps, 2'000'000u);
    EXPECT_EQ(lcd.bus_accesses(), 2u);
}

TEST_F(Ili9320Model, AccessibleOnlyWithTheBankDriven) {
    // The window answers only while the FSMC is clocked and sub-bank 4 enabled.
    EXPECT_TRUE(lcd.accessible());
    fsmc.write(vb::Fsmc::bcr_offset(4), 4, 0x00009010);
    EXPECT_FALSE(lcd.accessible());
    fsmc.write(vb::Fsmc::bcr_offset(4), 4, 0x00009011);
    fsmc.set_clock_enabled(false);
    EXPECT_FALSE(lcd.accessible());
}

TEST_F(Ili9320Model, ResetRestoresThePowerOnState) {
    // Reset brings back registers, counter and GRAM pattern, keeps the configured code.
    const std::vector<uint16_t> power_on = lcd.gram();
    EXPECT_NE(power_on[0], power_on[1]) << "noise, not a flat fill";
    lcd.set_device_code(0x0000);
    set(0x07, 0x0173);
    set(0x03, 0x1030);
    window(1, 2, 3, 4);
    cursor(1, 3);
    index(0x22);
    data(0xFFFF);
    lcd.reset();
    EXPECT_EQ(lcd.gram(), power_on);
    EXPECT_FALSE(lcd.display_on());
    EXPECT_EQ(lcd.reg(0x03), 0);
    EXPECT_EQ(lcd.reg(0x50), 0);
    EXPECT_EQ(lcd.reg(0x51), 239);
    EXPECT_EQ(lcd.reg(0x52), 0);
    EXPECT_EQ(lcd.reg(0x53), 319);
    EXPECT_EQ(Xy(lcd.cursor_x(), lcd.cursor_y()), Xy(0, 0));
    EXPECT_EQ(lcd.gram_writes(), 0u);
    EXPECT_EQ(get(0x00), 0x0000);
}

}  // namespace

// A debugger's look at the data register changes nothing: no dummy cycle used up, no
// GRAM address step, no bus access counted; the firmware's next reads are as before.
TEST_F(Ili9320Model, PeekHasNoSideEffects) {
    cursor(10, 20);
    index(0x22);
    data(0x1111);
    data(0x2222);
    cursor(10, 20);
    index(0x22);
    const uint64_t accesses = lcd.bus_accesses();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lcd.peek(kData, 2), lcd.peek(kData, 2));
    EXPECT_EQ(lcd.bus_accesses(), accesses);
    read();                       // the dummy cycle
    EXPECT_EQ(lcd.peek(kData, 2), 0x1111u);
    EXPECT_EQ(lcd.peek(kData, 2), 0x1111u) << "no address step";
    EXPECT_EQ(read(), 0x1111);
    EXPECT_EQ(read(), 0x2222);
    index(0x00);
    EXPECT_EQ(lcd.peek(kData, 2), 0x9320u);
    EXPECT_EQ(errors(), 0u);
}
