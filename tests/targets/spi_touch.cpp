// A touch driver over SPI2, the way most firmware for this board reads the
// ADS7843: SCK PB13, MISO PB14, MOSI PB15 in their alternate function, PB12 a
// GPIO chip select, 24-clock frames at 1 MHz (PCLK1 8 MHz / 8). The core sleeps
// until the pen line (PG7, pulled up) falls, which EXTI line 7 (AFIO EXTICR2:
// port G) raises as EXTI9_5; a few ms later, and for as long as the pen stays
// down, it averages eight conversions of each axis and prints "raw X Y" over
// USART1 at 115200 baud; the host maps them.
#include "serial.h"
#include "vectors.h"

extern "C" {
void reset();
// In .data, loaded with the image: nothing clears .bss here.
__attribute__((section(".data"))) volatile bool pen_fell = false;
}

namespace {
using namespace target;

constexpr uint32_t kCs = 1u << 12, kAfio = 0x40010000, kExti = 0x40010400, kNvicIser0 = 0xE000E100;
constexpr int kExti9_5 = 23;

void exti9_5() {
    reg(kExti + 0x14) = 1u << 7;  // PR: written 1 to clear
    pen_fell = true;
}

struct Vectors {
    char* sp;
    Vector v[15 + kExti9_5 + 1];  // exception n at v[n - 1]
};
constexpr Vectors table() {
    Vectors t{__stack, {}};
    t.v[0] = reset;
    for (int i = 1; i < 15; ++i) t.v[i] = trap;
    t.v[16 + kExti9_5 - 1] = exti9_5;
    return t;
}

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

extern "C" __attribute__((section(".isr_vector"), used)) const Vectors vector_table = table();

extern "C" void reset() {
    apb2enr() |= 1u << 0 | 1u << 2 | 1u << 3 | 1u << 8 | 1u << 14;  // AFIO, GPIOA, GPIOB, GPIOG, USART1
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
    reg(kAfio + 0x0C) = 0x6u << 12;  // EXTICR2: line 7 from port G
    reg(kExti + 0x0C) = 1u << 7;     // FTSR: the pen touching
    reg(kExti + 0x00) = 1u << 7;     // IMR
    reg(kNvicIser0) = 1u << kExti9_5;
    // Master, software NSS held high, CPOL 0 CPHA 0, 8 bits MSB first, fPCLK/8.
    reg(kSpi2) = 1u << 2 | 2u << 3 | 1u << 8 | 1u << 9;
    reg(kSpi2) |= 1u << 6;
    put("spi touch ready\n");
    for (;;) {
        // Masked while it looks, so that an edge between the look and the WFI
        // still wakes it (a pending interrupt ends WFI under PRIMASK too). A pen
        // already down when the line was set up made no edge: the level says so.
        asm volatile("cpsid i" ::: "memory");
        while (!pen_fell && !pen_down()) asm volatile("wfi\n\tcpsie i\n\tcpsid i" ::: "memory");
        asm volatile("cpsie i" ::: "memory");
        pause(15000);     // past the contact's bounce (a few ms)
        pen_fell = false;  // edges of the bounce are this touch's
        while (pen_down()) {
            uint32_t x = 0, y = 0;
            for (int i = 0; i < 8; ++i) {
                x += convert(0x90);
                y += convert(0xD0);
            }
            if (!pen_down()) break;  // lifted during the readings: not one
            put("raw ");
            put_number(x / 8);
            put(" ");
            put_number(y / 8);
            put("\n");
            pause(20000);
        }
    }
}
