// A button on PA0 (EXTI0, both edges) and the board's pen line on PG7
// (EXTI9_5, falling), each counted by its handler; the core sleeps between.
#include <cstdint>

#include "vectors.h"

extern "C" {
// In .data, loaded with the image: .bss is not cleared here.
__attribute__((section(".data"))) volatile uint32_t rising_edges = 0, falling_edges = 0, pen_interrupts = 0;
}

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kRcc = 0x40021000, kAfio = 0x40010000, kExti = 0x40010400, kGpioA = 0x40010800,
                   kGpioG = 0x40012000, kNvicIser0 = 0xE000E100;

void exti0() {
    reg(kExti + 0x14) = 1u << 0;  // PR: write 1 to clear
    if (reg(kGpioA + 0x08) & 1) rising_edges = rising_edges + 1;
    else falling_edges = falling_edges + 1;
}

void exti9_5() {
    reg(kExti + 0x14) = 1u << 7;
    pen_interrupts = pen_interrupts + 1;
}

}  // namespace

TARGET_IRQ_VECTORS({6, exti0}, {23, exti9_5});

extern "C" void reset() {
    reg(kRcc + 0x18) = reg(kRcc + 0x18) | 1u << 0 | 1u << 2 | 1u << 8;  // APB2ENR: AFIO, GPIOA, GPIOG
    reg(kGpioG + 0x00) = (reg(kGpioG + 0x00) & ~(0xFu << 28)) | 0x8u << 28;  // PG7 input with pull
    reg(kGpioG + 0x10) = 1u << 7;                                           // pulled up
    reg(kAfio + 0x08) = 0x0;       // EXTICR1: line 0 from port A
    reg(kAfio + 0x0C) = 0x6u << 12;  // EXTICR2: line 7 from port G
    reg(kExti + 0x08) = 1u << 0;            // RTSR
    reg(kExti + 0x0C) = 1u << 0 | 1u << 7;  // FTSR
    reg(kExti + 0x00) = 1u << 0 | 1u << 7;  // IMR
    reg(kNvicIser0) = 1u << 6 | 1u << 23;
    for (;;) __asm__ volatile("wfi");
}
