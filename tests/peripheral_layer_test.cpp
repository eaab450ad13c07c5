// The firmware's own peripheral layer, operation by operation, on the compiled
// image: each case is set up so that the operation can be told from its
// neighbours (a pin whose level differs from its output latch, an input, a
// port whose clock is off).
#include <cstdint>
#include <ostream>
#include <functional>
#include <string>

#include "support/firmware.h"
#include "board/stylus.h"

namespace {

constexpr uint32_t kRcc = 0x40021000, kAhbEnr = kRcc + 0x14, kApb2Enr = kRcc + 0x18;
constexpr uint32_t kGpioC = 0x40011000, kGpioF = 0x40011C00, kGpioG = 0x40012000;
constexpr uint32_t kCrl = 0x0, kCrh = 0x4, kOdr = 0xC;
constexpr uint32_t kFsmcBcr4 = 0xA0000018, kFsmcBtr4 = 0xA000001C;

struct Case {
    const char* name;
    // Sets up, runs the operation on a board booted to main, and checks what it did.
    std::function<void(vb::Board&)> check;
};

// A GPIO_InitTypeDef in spare RAM: pin mask, speed, mode.
uint32_t init_record(vb::Board& b, uint16_t pins, uint8_t speed, uint8_t mode) {
    const uint32_t at = b.symbol("pulStack");
    const uint8_t rec[4] = {static_cast<uint8_t>(pins), static_cast<uint8_t>(pins >> 8), speed, mode};
    b.write_block(at, rec, sizeof rec);
    return at;
}

// PG7 as the firmware sets it up (input, pull-up) with the pen down: the pin
// reads low while its output latch, the pull-up's selector, is 1.
void pen_down_on_pg7(vb::Board& b) {
    b.call("TP_Init");
    b.stylus().down(b.clock().ps(), 120, 160);
    b.run_for_seconds(0.01);  // past the contact's bounce
}

const Case kCases[] = {
    {"Apb2ClockCmdSetsOnlyItsBits",
     [](vb::Board& b) {
         const uint32_t before = b.read32(kApb2Enr);
         b.call("RCC_APB2PeriphClockCmd", {0x0108, 1});
         EXPECT_EQ(b.read32(kApb2Enr), before | 0x0108);
     }},
    {"Apb2ClockCmdClearsOnlyItsBits",
     [](vb::Board& b) {
         b.call("RCC_APB2PeriphClockCmd", {0x01F8, 1});
         const uint32_t before = b.read32(kApb2Enr);
         b.call("RCC_APB2PeriphClockCmd", {0x0100, 0});
         EXPECT_EQ(b.read32(kApb2Enr), before & ~0x0100u);
     }},
    {"AhbClockCmdKeepsTheResetGates",
     [](vb::Board& b) {
         const uint32_t before = b.read32(kAhbEnr);
         b.call("RCC_AHBPeriphClockCmd", {0x0100, 1});
         EXPECT_EQ(b.read32(kAhbEnr), before | 0x0100);
         EXPECT_EQ(b.read32(kApb2Enr) & 0x0100, 0u) << "not the APB2 gate of the same bit";
     }},
    {"InitWritesTheModeFieldsOfItsPinsOnly",
     [](vb::Board& b) {
         b.call("RCC_APB2PeriphClockCmd", {0x0080, 1});
         const uint32_t crl = b.read32(kGpioF + kCrl), crh = b.read32(kGpioF + kCrh);
         b.call("GPIO_Init", {kGpioF, init_record(b, 0x07C0, 3, 0x10)});  // PF6..PF10, 50 MHz push-pull
         EXPECT_EQ(b.read32(kGpioF + kCrl), (crl & 0x00FFFFFF) | 0x33000000);
         EXPECT_EQ(b.read32(kGpioF + kCrh), (crh & 0xFFFFF000) | 0x00000333);
     }},
    {"InitOfAPullUpSelectsItInTheLatch",
     [](vb::Board& b) {
         b.call("RCC_APB2PeriphClockCmd", {0x0100, 1});
         b.call("GPIO_Init", {kGpioG, init_record(b, 0x0080, 1, 0x48)});
         EXPECT_EQ((b.read32(kGpioG + kCrl) >> 28) & 0xF, 0x8u) << "input with pull-up or pull-down";
         EXPECT_EQ(b.read32(kGpioG + kOdr) & 0x80, 0x80u) << "up";
     }},
    {"ReadInputDataBitReadsThePin",
     [](vb::Board& b) {
         pen_down_on_pg7(b);
         EXPECT_EQ(b.call("GPIO_ReadInputDataBit", {kGpioG, 0x0080}), 0u) << "the pen pulls PG7 low";
         EXPECT_EQ(b.call("GPIO_ReadInputDataBit", {kGpioG, 0x0040}), 0u) << "another pin of the port";
     }},
    {"ReadOutputDataBitReadsTheLatch",
     [](vb::Board& b) {
         pen_down_on_pg7(b);
         EXPECT_EQ(b.call("GPIO_ReadOutputDataBit", {kGpioG, 0x0080}), 1u) << "the pull-up's 1, not the pin";
         EXPECT_EQ(b.call("GPIO_ReadOutputDataBit", {kGpioG, 0x0040}), 0u);
     }},
    {"ReadsOfAGatedPortGiveZero",
     [](vb::Board& b) {
         EXPECT_EQ(b.read32(kApb2Enr) & 0x0010, 0u) << "port C is gated";
         EXPECT_EQ(b.call("GPIO_ReadInputDataBit", {kGpioC, 0x0001}), 0u);
         EXPECT_EQ(b.call("GPIO_ReadOutputDataBit", {kGpioC, 0x0001}), 0u);
     }},
    {"SetAndResetBitsTouchOnlyTheirPins",
     [](vb::Board& b) {
         b.call("LEDsInit");  // PF6..PF10 outputs, all high
         b.call("GPIO_ResetBits", {kGpioF, 0x0140});
         EXPECT_EQ(b.read32(kGpioF + kOdr) & 0x07C0, 0x0680u);
         b.call("GPIO_SetBits", {kGpioF, 0x0100});
         EXPECT_EQ(b.read32(kGpioF + kOdr) & 0x07C0, 0x0780u);
     }},
    {"WriteBitSetsOrClearsByItsAction",
     [](vb::Board& b) {
         b.call("LEDsInit");
         b.call("GPIO_WriteBit", {kGpioF, 0x0200, 0});
         EXPECT_EQ(b.read32(kGpioF + kOdr) & 0x07C0, 0x05C0u);
         b.call("GPIO_WriteBit", {kGpioF, 0x0200, 1});
         b.call("GPIO_WriteBit", {kGpioF, 0x0040, 0});
         EXPECT_EQ(b.read32(kGpioF + kOdr) & 0x07C0, 0x0780u);
     }},
    {"NorSramInitAndCmdProgramBank4",
     [](vb::Board& b) {
         b.call("LCD_CtrlLinesConfig");
         b.call("LCD_FSMCConfig");  // FSMC_NORSRAMInit, then FSMC_NORSRAMCmd(ENABLE)
         EXPECT_EQ(b.read32(kFsmcBcr4), 0x00009011u) << "SRAM, 16 bits, writes, asynchronous wait, bank on";
         EXPECT_EQ(b.read32(kFsmcBtr4), 0x00000200u) << "ADDSET 0, ADDHLD 0, DATAST 2, mode A";
         b.call("FSMC_NORSRAMCmd", {6, 0});
         EXPECT_EQ(b.read32(kFsmcBcr4), 0x00009010u) << "only MBKEN cleared";
     }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PeripheralLayer : public ::testing::TestWithParam<Case> {};

TEST_P(PeripheralLayer, Operation) {
    auto b = testing_fw::boot();
    GetParam().check(*b);
}

INSTANTIATE_TEST_SUITE_P(Operations, PeripheralLayer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
