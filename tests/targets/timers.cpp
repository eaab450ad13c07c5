// Timer programs as a user writes them for this board, on the 8 MHz HSI after
// reset (no clock set-up: PCLK1 = 8 MHz, the timers' clock too).
//
// PROGRAM 1, blink: TIM2's update interrupt every 100 ms toggles LED 1 (PF6).
// PROGRAM 2, dim: LED 2 (PF7) dimmed to a quarter. PF6-PF10 carry no timer
// channel on the STM32F103ZE (RM0008's pinout; TIM10-TIM14 on port F exist on
// the XL-density parts only), so TIM3 at 1 kHz lights it at each update event
// and puts it out at the CC1 match, from the interrupt. The same TIM3 channel 1
// drives PA6, its pin without a remap, in PWM mode 1 as alternate function:
// the hardware's waveform beside the software's.
#include <cstdint>

extern "C" {
extern char __stack[];
void reset();
void tim2_irq();
void tim3_irq();
}

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kRcc = 0x40021000, kApb2enr = kRcc + 0x18, kApb1enr = kRcc + 0x1C;
constexpr uint32_t kGpioA = 0x40010800, kGpioF = 0x40011C00;
constexpr uint32_t kCrl = 0x00, kBsrr = 0x10, kBrr = 0x14, kOdr = 0x0C;
constexpr uint32_t kTim2 = 0x40000000, kTim3 = 0x40000400;
constexpr uint32_t kCr1 = 0x00, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18, kCcer = 0x20, kPsc = 0x28,
                   kArr = 0x2C, kCcr1 = 0x34;
constexpr uint32_t kNvicIser0 = 0xE000E100;
constexpr int kTim2Irq = 28, kTim3Irq = 29;

[[noreturn]] void trap() {
    for (;;) {
    }
}

// A pin's 4-bit CRL field.
void pin_mode(uint32_t port, int pin, uint32_t mode) {
    reg(port + kCrl) = (reg(port + kCrl) & ~(0xFu << (4 * pin))) | (mode << (4 * pin));
}
}  // namespace

extern "C" void tim2_irq() {
    reg(kTim2 + kSr) = ~1u;  // UIF
    reg(kGpioF + kOdr) = reg(kGpioF + kOdr) ^ (1u << 6);
}

extern "C" void tim3_irq() {
    const uint32_t sr = reg(kTim3 + kSr);
    reg(kTim3 + kSr) = ~sr;
    if (sr & 1) reg(kGpioF + kBrr) = 1u << 7;   // update: lit (LEDs are lit low)
    if (sr & 2) reg(kGpioF + kBsrr) = 1u << 7;  // CC1: out
}

extern "C" void reset() {
    reg(kApb2enr) = reg(kApb2enr) | 1u << 2 | 1u << 7;  // IOPAEN, IOPFEN
    pin_mode(kGpioF, 6, 0x3);                           // push-pull outputs, LEDs out
    pin_mode(kGpioF, 7, 0x3);
    reg(kGpioF + kBsrr) = 3u << 6;
#if PROGRAM == 1
    reg(kApb1enr) = reg(kApb1enr) | 1u << 0;  // TIM2EN
    reg(kTim2 + kPsc) = 7999;                 // 1 kHz counter clock
    reg(kTim2 + kArr) = 99;                   // 100 ms
    reg(kTim2 + kEgr) = 1;                    // load PSC now
    reg(kTim2 + kSr) = 0;
    reg(kTim2 + kDier) = 1;  // UIE
    reg(kNvicIser0) = 1u << kTim2Irq;
    reg(kTim2 + kCr1) = 1;
#else
    reg(kApb1enr) = reg(kApb1enr) | 1u << 1;  // TIM3EN
    pin_mode(kGpioA, 6, 0xB);                 // PA6 alternate-function push-pull, 50 MHz
    reg(kTim3 + kPsc) = 7;                    // 1 MHz counter clock
    reg(kTim3 + kArr) = 999;                  // 1 kHz
    reg(kTim3 + kCcr1) = 250;                 // a quarter
    reg(kTim3 + kCcmr1) = 6u << 4 | 1u << 3;  // PWM mode 1, preloaded CCR1
    reg(kTim3 + kCcer) = 1;                   // CC1E
    reg(kTim3 + kEgr) = 1;
    reg(kTim3 + kSr) = 0;
    reg(kTim3 + kDier) = 3;  // UIE, CC1IE
    reg(kNvicIser0) = 1u << kTim3Irq;
    reg(kTim3 + kCr1) = 1u << 7 | 1;  // ARPE, CEN
#endif
    for (;;) __asm__ volatile("wfi");
}

// The vector table up to TIM3's IRQ: every other entry traps.
using Vector = void (*)();
struct Table {
    char* sp;
    Vector entries[15 + 30];
};
constexpr Table make_table() {
    Table t{__stack, {}};
    t.entries[0] = reset;
    for (int i = 1; i < 45; ++i) t.entries[i] = trap;
    t.entries[15 + kTim2Irq] = tim2_irq;
    t.entries[15 + kTim3Irq] = tim3_irq;
    return t;
}
extern "C" __attribute__((section(".isr_vector"), used)) const Table vector_table = make_table();
