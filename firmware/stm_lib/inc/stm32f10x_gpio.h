// GPIO pin set-up and single-pin access.
#pragma once

#include "stm32f10x.h"

inline constexpr uint16_t GPIO_Pin_0 = 0x0001;
inline constexpr uint16_t GPIO_Pin_1 = 0x0002;
inline constexpr uint16_t GPIO_Pin_2 = 0x0004;
inline constexpr uint16_t GPIO_Pin_3 = 0x0008;
inline constexpr uint16_t GPIO_Pin_4 = 0x0010;
inline constexpr uint16_t GPIO_Pin_5 = 0x0020;
inline constexpr uint16_t GPIO_Pin_6 = 0x0040;
inline constexpr uint16_t GPIO_Pin_7 = 0x0080;
inline constexpr uint16_t GPIO_Pin_8 = 0x0100;
inline constexpr uint16_t GPIO_Pin_9 = 0x0200;
inline constexpr uint16_t GPIO_Pin_10 = 0x0400;
inline constexpr uint16_t GPIO_Pin_11 = 0x0800;
inline constexpr uint16_t GPIO_Pin_12 = 0x1000;
inline constexpr uint16_t GPIO_Pin_13 = 0x2000;
inline constexpr uint16_t GPIO_Pin_14 = 0x4000;
inline constexpr uint16_t GPIO_Pin_15 = 0x8000;

// Output speed: the MODE[1:0] field of an output pin.
enum GPIOSpeed_TypeDef { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz = 2, GPIO_Speed_50MHz = 3 };

// Mode: bits [3:2] are CNF[1:0]; bit 4 marks an output (MODE comes from the speed);
// 0x28/0x48 are inputs with pull-down/pull-up, told apart by the ODR bit they set.
enum GPIOMode_TypeDef {
    GPIO_Mode_AIN = 0x00,
    GPIO_Mode_IN_FLOATING = 0x04,
    GPIO_Mode_IPD = 0x28,
    GPIO_Mode_IPU = 0x48,
    GPIO_Mode_Out_OD = 0x14,
    GPIO_Mode_Out_PP = 0x10,
    GPIO_Mode_AF_OD = 0x1C,
    GPIO_Mode_AF_PP = 0x18,
};

struct GPIO_InitTypeDef {
    uint16_t GPIO_Pin;
    GPIOSpeed_TypeDef GPIO_Speed;
    GPIOMode_TypeDef GPIO_Mode;
};

enum BitAction { Bit_RESET = 0, Bit_SET = 1 };

extern "C" {
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal);
}
