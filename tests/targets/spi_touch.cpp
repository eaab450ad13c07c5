// A touch driver over SPI2, the way most firmware for this board reads the
// ADS7843: SCK PB13, MISO PB14, MOSI PB15 in their alternate function, PB12 a
// GPIO chip select, 24-clock frames at 1 MHz (PCLK1 8 MHz / 8). While the pen
// line (PG7, pulled up) is low, and a few ms after it fell, it averages eight conversions of each axis and
// prints "raw X Y" over USART1 at 115200 baud; the host maps them.
#include "serial.h"
#include "vectors.h"

extern "C" void reset();
TARGET_VECTORS(reset)

namespace {
using namespace target;

constexpr uint32_t kCs = 1u << 12;

uint8_t transfer(uint8_t out) {
    while (!(reg(kSpi2 + 0x08) & 2)) {  // TXE
    }
    reg(kSpi2 + 0x0C) = out;
    while (!(reg(kSpi2 + 0x08) & 1)) {  // RXNE
    }
    return static_cast<uint8_t>(reg(kSpi2 + 0x0C));
}

// One 12-bit conversion: the command, the busy clock, then the result MSB first.
uint32_t convert(uint8_t command) {
    reg(kGpioB + 0x14) = kCs;  // BRR: select
    transfer(command);
    const uint32_t hi = transfer(0), lo = transfer(0);
    while (reg(kSpi2 + 0x08) & 0x80) {  // BSY: the last clock out before the deselect
    }
    reg(kGpioB + 0x10) = kCs;  // BSRR: deselect
    return (hi << 8 | lo) >> 3 & 0xFFF;
}

bool pen_down() { return !(reg(kGpioG + 0x08) & (1u << 7)); }

void put(const char* s) {
    while (*s) usart_put(kUsart1, *s++);
}

void put_number(uint32_t v) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) usart_put(kUsart1, digits[--n]);
}

void pause(uint32_t loops) {
    for (uint32_t i = 0; i < loops; ++i) asm volatile("nop");
}
}  // namespace

extern "C" void reset() {
    apb2enr() |= 1u << 2 | 1u << 3 | 1u << 8 | 1u << 14;  // GPIOA, GPIOB, GPIOG, USART1
    apb1enr() |= 1u << 14;                                  // SPI2
    pin_mode(kGpioA, 9, 0xB);
    usart_init(kUsart1, 8000000, 115200);
    reg(kGpioB + 0x10) = kCs;
    pin_mode(kGpioB, 12, 0x3);
    pin_mode(kGpioB, 13, 0xB);
    pin_mode(kGpioB, 14, 0x4);
    pin_mode(kGpioB, 15, 0xB);
    pin_mode(kGpioG, 7, 0x8);
    reg(kGpioG + 0x10) = 1u << 7;  // the pull-up
    // Master, software NSS held high, CPOL 0 CPHA 0, 8 bits MSB first, fPCLK/8.
    reg(kSpi2) = 1u << 2 | 2u << 3 | 1u << 8 | 1u << 9;
    reg(kSpi2) |= 1u << 6;
    put("spi touch ready\n");
    for (;;) {
        if (!pen_down()) continue;
        pause(15000);  // past the contact's bounce (a few ms)
        if (!pen_down()) continue;
        uint32_t x = 0, y = 0;
        for (int i = 0; i < 8; ++i) {
            x += convert(0x90);
            y += convert(0xD0);
        }
        if (!pen_down()) continue;  // lifted during the readings: not one
        put("raw ");
        put_number(x / 8);
        put(" ");
        put_number(y / 8);
        put("\n");
        pause(20000);
    }
}
