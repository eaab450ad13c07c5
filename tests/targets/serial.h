// Registers of the STM32F1 the serial targets use, by address (RM0008's
// memory map), and the few steps they share: clocks on, a pin's mode, a
// character out, and the end of the run through semihosting.
#pragma once

#include <cstdint>

namespace target {

inline volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }

constexpr uint32_t kRcc = 0x40021000, kGpioA = 0x40010800, kGpioB = 0x40010C00, kGpioG = 0x40012000;
constexpr uint32_t kUsart1 = 0x40013800, kUsart2 = 0x40004400, kSpi2 = 0x40003800;
inline volatile uint32_t& apb2enr() { return reg(kRcc + 0x18); }
inline volatile uint32_t& apb1enr() { return reg(kRcc + 0x1C); }

// CNF:MODE of one pin: 0x4 floating input, 0x8 input with pull, 0x3 push-pull
// output, 0xB alternate-function push-pull output (50 MHz).
inline void pin_mode(uint32_t port, int pin, uint32_t mode) {
    volatile uint32_t& cr = reg(port + (pin < 8 ? 0x00 : 0x04));
    const int shift = (pin & 7) * 4;
    cr = (cr & ~(0xFu << shift)) | mode << shift;
}

// USART: SR 0x00, DR 0x04, BRR 0x08, CR1 0x0C.
constexpr uint32_t kTxe = 1u << 7, kTc = 1u << 6, kRxne = 1u << 5;
inline void usart_init(uint32_t usart, uint32_t pclk_hz, uint32_t baud) {
    reg(usart + 0x08) = (pclk_hz + baud / 2) / baud;
    reg(usart + 0x0C) = 1u << 13 | 1u << 3 | 1u << 2;  // UE, TE, RE
}
inline void usart_put(uint32_t usart, char c) {
    while (!(reg(usart) & kTxe)) {
    }
    reg(usart + 0x04) = static_cast<uint8_t>(c);
}
inline void usart_drain(uint32_t usart) {
    while (!(reg(usart) & kTc)) {
    }
}

// SYS_WRITE0: a string to the debug host's console.
inline void semihosting_write0(const char* s) {
    register uint32_t r0 asm("r0") = 0x04;
    register const char* r1 asm("r1") = s;
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

// SYS_EXIT with ADP_Stopped_ApplicationExit: the run ends, status 0.
[[noreturn]] inline void semihosting_exit() {
    register uint32_t r0 asm("r0") = 0x18;
    register uint32_t r1 asm("r1") = 0x20026;
    asm volatile("bkpt 0xab" : : "r"(r0), "r"(r1) : "memory");
    for (;;) {
    }
}

}  // namespace target
