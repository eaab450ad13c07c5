// The five board LEDs on PF6..PF10, lit by a low level.
#include "leds.h"

#include <array>

#include "board_pins.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

namespace {
using board::kAllLeds;
using board::kLedPins;
}  // namespace

extern "C" {
void LEDsInit(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOF, ENABLE);
    GPIO_InitTypeDef init{kAllLeds, GPIO_Speed_50MHz, GPIO_Mode_Out_PP};
    GPIO_Init(GPIOF, &init);
    GPIO_SetBits(GPIOF, kAllLeds);
}

// Runs in the tick handler. Reads what was driven, not the pin; writes through
// BSRR/BRR so that the LCD's PF0 is never touched.
void LEDToggle(uint32_t LED_n) {
    if (LED_n < 1 || LED_n > kLedPins.size()) return;
    const uint16_t pin = kLedPins[LED_n - 1];
    if (GPIO_ReadOutputDataBit(GPIOF, pin) != Bit_RESET) {
        GPIO_ResetBits(GPIOF, pin);
    } else {
        GPIO_SetBits(GPIOF, pin);
    }
}
}
