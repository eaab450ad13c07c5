// Clock set-up: 72 MHz from the 8 MHz crystal through the PLL, or the internal
// 8 MHz oscillator when the crystal does not start.
#include "system_stm32f10x.h"

#include "stm32f10x.h"

namespace {
// CFGR bits kept by the reset-state clear: PLL, USB prescaler and reserved bits.
constexpr uint32_t kCfgrKeptOnReset = 0xF8FF0000;
constexpr uint32_t kCfgrPllConfig = RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL_Msk;

// CIR: every ready interrupt off, every ready flag and the security flag cleared.
constexpr uint32_t RCC_CIR_LSIRDYC = 1u << 16;
constexpr uint32_t RCC_CIR_LSERDYC = 1u << 17;
constexpr uint32_t RCC_CIR_HSIRDYC = 1u << 18;
constexpr uint32_t RCC_CIR_HSERDYC = 1u << 19;
constexpr uint32_t RCC_CIR_PLLRDYC = 1u << 20;
constexpr uint32_t RCC_CIR_CSSC = 1u << 23;
constexpr uint32_t kCirClearAll =
    RCC_CIR_LSIRDYC | RCC_CIR_LSERDYC | RCC_CIR_HSIRDYC | RCC_CIR_HSERDYC | RCC_CIR_PLLRDYC | RCC_CIR_CSSC;
static_assert(kCirClearAll == 0x009F0000);

// Polls of HSERDY before giving up on the crystal.
constexpr uint32_t HSE_STARTUP_TIMEOUT = 0x500;

// Only LATENCY[1:0] are used: zero, one or two wait states.
constexpr uint32_t kLatencyUsed = 0x3u << FLASH_ACR_LATENCY_Pos;

constexpr uint32_t kFlashBase = 0x08000000;

void SetSysClockTo72() {
    volatile uint32_t StartUpCounter = 0, HSEStatus = 0;

    RCC->CR = RCC->CR | RCC_CR_HSEON;
    // A board without a working crystal stays on the HSI.
    do {
        HSEStatus = RCC->CR & RCC_CR_HSERDY;
        StartUpCounter = StartUpCounter + 1;
    } while (HSEStatus == 0 && StartUpCounter != HSE_STARTUP_TIMEOUT);
    HSEStatus = (RCC->CR & RCC_CR_HSERDY) != 0 ? 1 : 0;
    if (HSEStatus != 1) return;

    // Flash at 72 MHz needs two wait states; the prefetch buffer hides them on straight code.
    // One access per clause, in the order of the clock-tree sequence.
    FLASH->ACR = FLASH->ACR | FLASH_ACR_PRFTBE;
    FLASH->ACR = FLASH->ACR & ~kLatencyUsed;
    FLASH->ACR = FLASH->ACR | FLASH_ACR_LATENCY_2;

    // HCLK = PCLK2 = 72 MHz; PCLK1 = 36 MHz, the most APB1 takes.
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE_Msk) | RCC_CFGR_HPRE_DIV1;
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2_Msk) | RCC_CFGR_PPRE2_DIV1;
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1_Msk) | RCC_CFGR_PPRE1_DIV2;

    // PLL = 8 MHz HSE x 9.
    RCC->CFGR = RCC->CFGR & ~kCfgrPllConfig;
    RCC->CFGR = RCC->CFGR | RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL9;

    RCC->CR = RCC->CR | RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }

    RCC->CFGR = RCC->CFGR & ~RCC_CFGR_SW_Msk;
    RCC->CFGR = RCC->CFGR | (RCC_CFGR_SW_PLL << RCC_CFGR_SW_Pos);
    while ((RCC->CFGR & RCC_CFGR_SWS_Msk) != RCC_CFGR_SWS_PLL) {
    }
}
}  // namespace

extern "C" void SystemInit(void) {
    // Back to the reset clock tree: HSI on and selected, every prescaler /1, MCO off.
    RCC->CR = RCC->CR | RCC_CR_HSION;
    RCC->CFGR = RCC->CFGR & kCfgrKeptOnReset;
    RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    // HSEBYP is writable only once HSE is off.
    RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
    RCC->CFGR = RCC->CFGR & ~(kCfgrPllConfig | RCC_CFGR_USBPRE);
    RCC->CIR = kCirClearAll;

    SetSysClockTo72();

    SCB->VTOR = kFlashBase;
}
