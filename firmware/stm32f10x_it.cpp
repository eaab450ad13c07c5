// Exception handlers. The configurable faults are never enabled, so every fault
// escalates to HardFault and stops the firmware there, the display as it was.
#include "stm32f10x_it.h"

#include "delay.h"
#include "leds.h"

extern "C" {
void NMI_Handler(void) {}

void HardFault_Handler(void) {
    for (;;) {
    }
}

void MemManage_Handler(void) {
    for (;;) {
    }
}

void BusFault_Handler(void) {
    for (;;) {
    }
}

void UsageFault_Handler(void) {
    for (;;) {
    }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

// LED 5 flickers while a delay waits.
void SysTick_Handler(void) {
    LEDToggle(5);
    Decrement_TimingDelay();
}

// The firmware enables no EXTI line; these return at once.
void EXTI0_IRQHandler(void) {}

void EXTI3_IRQHandler(void) {}

void EXTI9_5_IRQHandler(void) {}

void EXTI15_10_IRQHandler(void) {}
}
