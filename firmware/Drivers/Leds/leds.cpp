// The five board LEDs on PF6..PF10, lit by a low level.
#include "leds.h"

#include <array>

#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

namespace {
constexpr std::array<uint16_t, 5> kLedPins = {GPIO_Pin_6, GPIO_Pin_7, GPIO_Pin_8, GPIO_Pin_9, GPIO_Pin_10};
constexpr uint16_t kAllLeds = 0x07C0;
static_assert((kLedPins[0] | kLedPins[1] | kLedPins[2] | kLedPins[3] | kLedPins[4]) == kAllLeds);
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
