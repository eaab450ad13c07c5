// Blocking delay on the 10 ms system tick, which runs only while a delay waits.
#include "delay.h"

#include "stm32f10x.h"

namespace {
constexpr uint32_t kTickClocks = 720000;  // 10 ms at 72 MHz
static_assert(kTickClocks - 1 <= SysTick_LOAD_RELOAD_Msk);

constexpr unsigned kSysTickShp = 11;  // SHP[n] is system handler n + 4; SysTick is 15
constexpr uint8_t kLowestPriority = ((1u << NVIC_PRIO_BITS) - 1) << (8 - NVIC_PRIO_BITS);

// The writes of the CMSIS SysTick_Config, in its order.
void startTick() {
    SysTick->LOAD = kTickClocks - 1;
    SCB->SHP[kSysTickShp] = kLowestPriority;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
}
}  // namespace

// Ticks still to wait. Thread code writes it only while the tick is stopped; an
// aligned word is loaded and stored in one access, so the handler needs no lock.
// Module-private, but under its plain name in the symbol table (C++ would mangle
// a static), where a debugger or the virtual board looks for it.
static volatile uint32_t TimingDelay __asm__("TimingDelay");

extern "C" {
void Delay(uint32_t nCount) {
    TimingDelay = nCount;
    startTick();
    while (TimingDelay != 0) {
    }
    // TICKINT and CLKSOURCE stay set; VAL cleared so the next delay starts clean.
    SysTick->CTRL = SysTick->CTRL & ~SysTick_CTRL_ENABLE;
    SysTick->VAL = 0;
}

void Decrement_TimingDelay(void) {
    const uint32_t left = TimingDelay;
    if (left != 0) TimingDelay = left - 1;
}
}
