// Every pin of the board, named once; the drivers take their pins from here.
// Masks are the peripheral layer's: bit n for pin n of the port named.
#pragma once

#include <array>
#include <cstdint>

#include "stm32f10x_gpio.h"

namespace board {

// ADS7843 touch controller, bit-banged on port B; its pen line on port G.
inline constexpr uint16_t kTouchCs = GPIO_Pin_12;    // PB12 CS, active low
inline constexpr uint16_t kTouchDclk = GPIO_Pin_13;  // PB13 DCLK
inline constexpr uint16_t kTouchDout = GPIO_Pin_14;  // PB14 DOUT, left a floating input
inline constexpr uint32_t kTouchDinBit = 15;
inline constexpr uint16_t kTouchDin = 1u << kTouchDinBit;  // PB15 DIN
inline constexpr uint16_t kPenPin = GPIO_Pin_7;            // PG7 PENIRQ, pulled up: 0 while touched

// ILI9320 on the FSMC, bank 1 sub-bank 4, all alternate-function push-pull.
inline constexpr uint16_t kLcdBusPortD = 0xC733;          // PD: D0..D3, D13..D15, NOE, NWE
inline constexpr uint16_t kLcdBusPortE = 0xFFC0;          // PE: A22 (PE6), D4..D12
inline constexpr uint16_t kLcdA22 = GPIO_Pin_6;           // PE6, whose latch the alternate function overrides
inline constexpr uint16_t kLcdRegisterSelect = GPIO_Pin_0;  // PF0 = A0: index (low) or data (high)
inline constexpr uint16_t kLcdChipSelect = GPIO_Pin_12;     // PG12 = NE4

// The five LEDs, PF6..PF10, lit by a low level.
inline constexpr std::array<uint16_t, 5> kLedPins = {GPIO_Pin_6, GPIO_Pin_7, GPIO_Pin_8, GPIO_Pin_9, GPIO_Pin_10};
inline constexpr uint16_t kAllLeds = 0x07C0;
static_assert((kLedPins[0] | kLedPins[1] | kLedPins[2] | kLedPins[3] | kLedPins[4]) == kAllLeds);

}  // namespace board
