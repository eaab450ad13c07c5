// Device definitions for the STM32F10x high-density line: the register blocks
// this firmware touches, overlaid at their documented bases.
#pragma once

#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using s16 = int16_t;
using vu16 = volatile uint16_t;
using vu32 = volatile uint32_t;

enum FunctionalState { DISABLE = 0, ENABLE = 1 };

// Reset and clock control.
struct RCC_TypeDef {
    vu32 CR;        // 0x00
    vu32 CFGR;      // 0x04
    vu32 CIR;       // 0x08
    vu32 APB2RSTR;  // 0x0C
    vu32 APB1RSTR;  // 0x10
    vu32 AHBENR;    // 0x14
    vu32 APB2ENR;   // 0x18
    vu32 APB1ENR;   // 0x1C
    vu32 BDCR;      // 0x20
    vu32 CSR;       // 0x24
};

// RCC_CR
inline constexpr uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

// RCC_CFGR
inline constexpr uint32_t RCC_CFGR_SW_Pos = 0;      // [1:0] system clock switch
inline constexpr uint32_t RCC_CFGR_SW_Msk = 0x3u << RCC_CFGR_SW_Pos;
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0x0u;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 0x1u;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x2u;
inline constexpr uint32_t RCC_CFGR_SWS_Pos = 2;     // [3:2] system clock switch status
inline constexpr uint32_t RCC_CFGR_SWS_Msk = 0x3u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;    // [7:4] AHB prescaler
inline constexpr uint32_t RCC_CFGR_HPRE_Msk = 0xFu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x0u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE1_Pos = 8;   // [10:8] APB1 prescaler
inline constexpr uint32_t RCC_CFGR_PPRE1_Msk = 0x7u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE1_DIV2 = 0x4u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE2_Pos = 11;  // [13:11] APB2 prescaler
inline constexpr uint32_t RCC_CFGR_PPRE2_Msk = 0x7u << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE2_DIV1 = 0x0u << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t RCC_CFGR_PLLSRC = 1u << 16;
inline constexpr uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;
inline constexpr uint32_t RCC_CFGR_PLLMUL_Pos = 18; // [21:18] PLL multiplier, value + 2
inline constexpr uint32_t RCC_CFGR_PLLMUL_Msk = 0xFu << RCC_CFGR_PLLMUL_Pos;
inline constexpr uint32_t RCC_CFGR_PLLMULL9 = 0x7u << RCC_CFGR_PLLMUL_Pos;
inline constexpr uint32_t RCC_CFGR_USBPRE = 1u << 22;

// Embedded flash interface.
struct FLASH_TypeDef {
    vu32 ACR;       // 0x00
    vu32 KEYR;      // 0x04
    vu32 OPTKEYR;   // 0x08
    vu32 SR;        // 0x0C
    vu32 CR;        // 0x10
    vu32 AR;        // 0x14
    vu32 RESERVED;  // 0x18
    vu32 OBR;       // 0x1C
    vu32 WRPR;      // 0x20
};

inline constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0;  // [2:0] wait states
inline constexpr uint32_t FLASH_ACR_LATENCY_Msk = 0x7u << FLASH_ACR_LATENCY_Pos;
inline constexpr uint32_t FLASH_ACR_LATENCY_2 = 0x2u << FLASH_ACR_LATENCY_Pos;
inline constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;

// General-purpose I/O port.
struct GPIO_TypeDef {
    vu32 CRL;   // 0x00 pins 0..7, four bits each: CNF[1:0] MODE[1:0]
    vu32 CRH;   // 0x04 pins 8..15
    vu32 IDR;   // 0x08 what the pins read
    vu32 ODR;   // 0x0C what the port drives
    vu32 BSRR;  // 0x10 [15:0] BSy set, [31:16] BRy reset; set wins
    vu32 BRR;   // 0x14 [15:0] BRy reset
    vu32 LCKR;  // 0x18
};

// Alternate-function I/O.
struct AFIO_TypeDef {
    vu32 EVCR;
    vu32 MAPR;
    vu32 EXTICR[4];
    vu32 RESERVED0;
    vu32 MAPR2;
};

// FSMC NOR/SRAM bank 1: BCRx/BTRx pairs at 0xA0000000, BWTRx at 0xA0000104.
struct FSMC_Bank1_TypeDef {
    vu32 BTCR[8];  // BCR1, BTR1, BCR2, BTR2, BCR3, BTR3, BCR4, BTR4
};
struct FSMC_Bank1E_TypeDef {
    vu32 BWTR[7];  // BWTR1, reserved, BWTR2, reserved, BWTR3, reserved, BWTR4
};

inline constexpr uint32_t PERIPH_BASE = 0x40000000u;
inline constexpr uint32_t AFIO_BASE = 0x40010000u;
inline constexpr uint32_t GPIOB_BASE = 0x40010C00u;
inline constexpr uint32_t GPIOD_BASE = 0x40011400u;
inline constexpr uint32_t GPIOE_BASE = 0x40011800u;
inline constexpr uint32_t GPIOF_BASE = 0x40011C00u;
inline constexpr uint32_t GPIOG_BASE = 0x40012000u;
inline constexpr uint32_t RCC_BASE = 0x40021000u;
inline constexpr uint32_t FLASH_R_BASE = 0x40022000u;
inline constexpr uint32_t FSMC_Bank1_R_BASE = 0xA0000000u;
inline constexpr uint32_t FSMC_Bank1E_R_BASE = 0xA0000104u;

#define RCC ((RCC_TypeDef*)RCC_BASE)
#define FLASH ((FLASH_TypeDef*)FLASH_R_BASE)
#define AFIO ((AFIO_TypeDef*)AFIO_BASE)
#define GPIOB ((GPIO_TypeDef*)GPIOB_BASE)
#define GPIOD ((GPIO_TypeDef*)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef*)GPIOE_BASE)
#define GPIOF ((GPIO_TypeDef*)GPIOF_BASE)
#define GPIOG ((GPIO_TypeDef*)GPIOG_BASE)
#define FSMC_Bank1 ((FSMC_Bank1_TypeDef*)FSMC_Bank1_R_BASE)
#define FSMC_Bank1E ((FSMC_Bank1E_TypeDef*)FSMC_Bank1E_R_BASE)

#include "core_cm3.h"
