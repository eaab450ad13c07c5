// Cortex-M3 core peripherals: SysTick, the system control block, the NVIC and
// the DWT cycle counter.
#pragma once

#include <cstdint>

struct SysTick_Type {
    volatile uint32_t CTRL;   // 0xE000E010 [0] ENABLE [1] TICKINT [2] CLKSOURCE [16] COUNTFLAG
    volatile uint32_t LOAD;   // 0xE000E014 [23:0] reload value
    volatile uint32_t VAL;    // 0xE000E018 [23:0] current value; any write clears it
    volatile uint32_t CALIB;  // 0xE000E01C
};

inline constexpr uint32_t SysTick_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT = 1u << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG = 1u << 16;
inline constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;

struct NVIC_Type {
    volatile uint32_t ISER[8];   // 0xE000E100
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8];   // 0xE000E180
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8];   // 0xE000E200
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8];   // 0xE000E280
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8];   // 0xE000E300
    uint32_t RESERVED4[56];
    volatile uint8_t IP[240];    // 0xE000E400
};

struct SCB_Type {
    volatile uint32_t CPUID;   // 0xE000ED00
    volatile uint32_t ICSR;    // 0xE000ED04
    volatile uint32_t VTOR;    // 0xE000ED08
    volatile uint32_t AIRCR;   // 0xE000ED0C
    volatile uint32_t SCR;     // 0xE000ED10
    volatile uint32_t CCR;     // 0xE000ED14
    volatile uint8_t SHP[12];  // 0xE000ED18 priorities of system handlers 4..15; SHP[11] is SysTick
    volatile uint32_t SHCSR;   // 0xE000ED24
    volatile uint32_t CFSR;    // 0xE000ED28
    volatile uint32_t HFSR;    // 0xE000ED2C
    volatile uint32_t DFSR;    // 0xE000ED30
    volatile uint32_t MMFAR;   // 0xE000ED34
    volatile uint32_t BFAR;    // 0xE000ED38
    volatile uint32_t AFSR;    // 0xE000ED3C
};

// Debug control: DEMCR.TRCENA powers the DWT, whose cycle counter runs with
// CTRL.CYCCNTENA at the core clock.
struct CoreDebug_Type {
    volatile uint32_t DHCSR;  // 0xE000EDF0
    volatile uint32_t DCRSR;  // 0xE000EDF4
    volatile uint32_t DCRDR;  // 0xE000EDF8
    volatile uint32_t DEMCR;  // 0xE000EDFC [24] TRCENA
};
inline constexpr uint32_t CoreDebug_DEMCR_TRCENA = 1u << 24;

struct DWT_Type {
    volatile uint32_t CTRL;    // 0xE0001000 [0] CYCCNTENA
    volatile uint32_t CYCCNT;  // 0xE0001004
};
inline constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;

inline constexpr uint32_t SCS_BASE = 0xE000E000u;
inline constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00u;

// The STM32F10x implements the top four priority bits: 16 levels.
inline constexpr uint32_t NVIC_PRIO_BITS = 4;

#define SysTick ((SysTick_Type*)SysTick_BASE)
#define NVIC ((NVIC_Type*)NVIC_BASE)
#define SCB ((SCB_Type*)SCB_BASE)
#define CoreDebug ((CoreDebug_Type*)0xE000EDF0u)
#define DWT ((DWT_Type*)0xE0001000u)
