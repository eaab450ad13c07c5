// GPIO pin set-up and single-pin access.
#include "stm32f10x_gpio.h"

namespace {
// CRL holds pins 0..7 and CRH pins 8..15, one 4-bit field per pin: CNF[1:0] above MODE[1:0].
constexpr unsigned kPinsPerCr = 8;
constexpr uint32_t GPIO_CR_FIELD_Pos(unsigned pin) { return 4 * (pin % kPinsPerCr); }
constexpr uint32_t GPIO_CR_FIELD_Msk(unsigned pin) { return 0xFu << GPIO_CR_FIELD_Pos(pin); }
constexpr uint32_t GPIO_CR_FIELD(unsigned pin, uint32_t v) { return (v << GPIO_CR_FIELD_Pos(pin)) & GPIO_CR_FIELD_Msk(pin); }

constexpr uint32_t GPIO_CR_MODE_Pos = 0;  // [1:0] 00 input, else output speed
constexpr uint32_t GPIO_CR_MODE_Msk = 0x3u << GPIO_CR_MODE_Pos;
constexpr uint32_t GPIO_CR_MODE(uint32_t v) { return (v << GPIO_CR_MODE_Pos) & GPIO_CR_MODE_Msk; }
constexpr uint32_t GPIO_CR_CNF_Pos = 2;   // [3:2] input kind or output kind
constexpr uint32_t GPIO_CR_CNF_Msk = 0x3u << GPIO_CR_CNF_Pos;
constexpr uint32_t GPIO_CR_CNF(uint32_t v) { return (v << GPIO_CR_CNF_Pos) & GPIO_CR_CNF_Msk; }

// How a GPIOMode_TypeDef value encodes the field.
constexpr uint32_t kModeOutput = 0x10;
constexpr uint32_t kModeCnfPos = 2;

constexpr uint32_t pinField(GPIOMode_TypeDef mode, GPIOSpeed_TypeDef speed) {
    const uint32_t m = mode;
    return GPIO_CR_CNF(m >> kModeCnfPos) | GPIO_CR_MODE((m & kModeOutput) != 0 ? speed : 0);
}
static_assert(pinField(GPIO_Mode_Out_PP, GPIO_Speed_50MHz) == 0x3);
static_assert(pinField(GPIO_Mode_AF_PP, GPIO_Speed_50MHz) == 0xB);
static_assert(pinField(GPIO_Mode_IPU, GPIO_Speed_50MHz) == 0x8);
static_assert(pinField(GPIO_Mode_IN_FLOATING, GPIO_Speed_10MHz) == 0x4);

// `pins` holds the eight pins of one CR register, bit n for its n-th pin.
uint32_t configured(uint32_t cr, uint32_t pins, uint32_t field) {
    for (unsigned pin = 0; pin < kPinsPerCr; ++pin) {
        if ((pins & (1u << pin)) != 0) cr = (cr & ~GPIO_CR_FIELD_Msk(pin)) | GPIO_CR_FIELD(pin, field);
    }
    return cr;
}
}  // namespace

extern "C" {
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
    const uint32_t pins = GPIO_InitStruct->GPIO_Pin;
    const GPIOMode_TypeDef mode = GPIO_InitStruct->GPIO_Mode;
    const uint32_t field = pinField(mode, GPIO_InitStruct->GPIO_Speed);

    // An input's pull direction is its ODR bit; set it before the pin becomes that input.
    if (mode == GPIO_Mode_IPU) GPIOx->BSRR = pins;
    if (mode == GPIO_Mode_IPD) GPIOx->BRR = pins;

    const uint32_t low = pins & 0xFFu, high = pins >> kPinsPerCr;
    if (low != 0) GPIOx->CRL = configured(GPIOx->CRL, low, field);
    if (high != 0) GPIOx->CRH = configured(GPIOx->CRH, high, field);
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}

// The level last driven, which an open-drain or overloaded pin may not read back.
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->ODR & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}

// BSRR and BRR change only the addressed pins, so no read-modify-write of ODR can race.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }

void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
    if (BitVal != Bit_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}
}
