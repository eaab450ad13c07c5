// Clock gates of the AHB and APB2 buses.
#pragma once

#include "stm32f10x.h"

inline constexpr uint32_t RCC_AHBPeriph_FSMC = 0x00000100u;

// Each mask is one bit of APB2ENR, so several ports can be joined by OR in one call.
inline constexpr uint32_t RCC_APB2Periph_AFIO = 0x00000001u;
inline constexpr uint32_t RCC_APB2Periph_GPIOB = 0x00000008u;
inline constexpr uint32_t RCC_APB2Periph_GPIOD = 0x00000020u;
inline constexpr uint32_t RCC_APB2Periph_GPIOE = 0x00000040u;
inline constexpr uint32_t RCC_APB2Periph_GPIOF = 0x00000080u;
inline constexpr uint32_t RCC_APB2Periph_GPIOG = 0x00000100u;

extern "C" {
// A peripheral's clock must be on before its registers are set up; writes made earlier are lost.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
}
