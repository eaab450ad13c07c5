// Programs of the chip's wiring as a user writes them for this board, on the
// 8 MHz HSI after reset (PCLK1 = 8 MHz, the timers' clock too).
//
// PROGRAM 1, timer-paced DMA: TIM2's update every 100 us requests DMA1
// channel 2 (RM0008 table 78), which writes the next word of a circular table
// into GPIOC's BSRR: PC0 and PC1 step through a pattern with no CPU in it.
#include <cstdint>

#include "vectors.h"

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kRcc = 0x40021000, kAhbenr = kRcc + 0x14, kApb2enr = kRcc + 0x18, kApb1enr = kRcc + 0x1C;
constexpr uint32_t kGpioC = 0x40011000, kCrl = 0x00, kBsrr = 0x10;
constexpr uint32_t kTim2 = 0x40000000, kCr1 = 0x00, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kPsc = 0x28, kArr = 0x2C;
constexpr uint32_t kDma1 = 0x40020000;
constexpr uint32_t dma_ch(int n, uint32_t r) { return kDma1 + 0x08 + 20 * (n - 1) + r; }
constexpr uint32_t kCcr = 0x0, kCndtr = 0x4, kCpar = 0x8, kCmar = 0xC;

// PC0 up, PC1 up, PC0 down, PC1 down: two square waves a quarter period apart.
uint32_t pattern[4] = {1u << 0, 1u << 1, 1u << 16, 1u << 17};

void pin_mode(uint32_t port, int pin, uint32_t mode) {
    reg(port + kCrl) = (reg(port + kCrl) & ~(0xFu << (4 * pin))) | (mode << (4 * pin));
}
}  // namespace

extern "C" void reset() {
    reg(kApb2enr) = reg(kApb2enr) | 1u << 4;  // IOPCEN
    pin_mode(kGpioC, 0, 0x3);                 // push-pull outputs
    pin_mode(kGpioC, 1, 0x3);
    reg(kAhbenr) = reg(kAhbenr) | 1u << 0;    // DMA1EN
    reg(kApb1enr) = reg(kApb1enr) | 1u << 0;  // TIM2EN
    reg(kTim2 + kPsc) = 0;
    reg(kTim2 + kArr) = 799;  // 800 ticks of 8 MHz: 100 us
    reg(kTim2 + kEgr) = 1;
    reg(kTim2 + kSr) = 0;
    reg(dma_ch(2, kCpar)) = kGpioC + kBsrr;
    reg(dma_ch(2, kCmar)) = reinterpret_cast<uint32_t>(pattern);
    reg(dma_ch(2, kCndtr)) = 4;
    // 32 bits both sides, memory increment, circular, memory to peripheral, enabled.
    reg(dma_ch(2, kCcr)) = 2u << 10 | 2u << 8 | 1u << 7 | 1u << 5 | 1u << 4 | 1u << 0;
    reg(kTim2 + kDier) = 1u << 8;  // UDE
    reg(kTim2 + kCr1) = 1;
    for (;;) __asm__ volatile("wfi");
}

TARGET_VECTORS(reset)
