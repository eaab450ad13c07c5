// Programs of the chip's wiring as a user writes them for this board, on the
// 8 MHz HSI after reset (PCLK1 = 8 MHz, the timers' clock too).
//
// PROGRAM 1, timer-paced DMA: TIM2's update every 100 us requests DMA1
// channel 2 (RM0008 table 78), which writes the next word of a circular table
// into GPIOC's BSRR: PC0 and PC1 step through a pattern with no CPU in it.
//
// PROGRAM 2, remapped PWM (RM0008 9.3.7): TIM3's full remap puts CH1 on PC6
// (a quarter), TIM4's remap CH1 on PD12 (a half), TIM2's partial remap 2 CH3
// on PB10 (three quarters), each at 1 kHz. The pins they leave, PA6, PB6 and
// PA2, are alternate-function outputs too: they stay quiet.
//
// PROGRAM 3, WFE (PM0056 4.2.10, RM0008 10.2.3): the core waits in WFE for
// events: a rising edge of PA0 through EXTI line 0 in EMR (no interrupt), and
// under SCR.SEVONPEND PA1's EXTI1 interrupt becoming pending, disabled in the
// NVIC and masked by PRIMASK. A SEV first leaves the event register set: the
// WFE after it goes straight on.
//
// PROGRAM 4, bus contention: the same CPU work (port writes and reads, SRAM
// loads and stores), timed on the DWT counter with DMA1 off, with it clocked
// and a channel set up but not enabled, beside a memory-to-memory transfer
// SRAM to SRAM, and beside one SRAM to a port's ODR. What each took, and the
// transfers the DMA made meanwhile, are left in RAM.
#include <cstdint>

#include "vectors.h"

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kRcc = 0x40021000, kAhbenr = kRcc + 0x14, kApb2enr = kRcc + 0x18, kApb1enr = kRcc + 0x1C;
constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00, kGpioC = 0x40011000, kGpioD = 0x40011400;
constexpr uint32_t kCrl = 0x00, kCrh = 0x04, kBsrr = 0x10;
constexpr uint32_t kAfio = 0x40010000, kMapr = kAfio + 0x04;
constexpr uint32_t kTim2 = 0x40000000, kTim3 = 0x40000400, kTim4 = 0x40000800;
constexpr uint32_t kCr1 = 0x00, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20,
                   kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34, kCcr3 = 0x3C;
constexpr uint32_t kDma1 = 0x40020000;
constexpr uint32_t dma_ch(int n, uint32_t r) { return kDma1 + 0x08 + 20 * (n - 1) + r; }
constexpr uint32_t kCcr = 0x0, kCndtr = 0x4, kCpar = 0x8, kCmar = 0xC;

// PC0 up, PC1 up, PC0 down, PC1 down: two square waves a quarter period apart.
[[maybe_unused]] uint32_t pattern[4] = {1u << 0, 1u << 1, 1u << 16, 1u << 17};

[[maybe_unused]] void pin_mode(uint32_t port, int pin, uint32_t mode) {
    const uint32_t cr = port + (pin < 8 ? kCrl : kCrh), shift = 4 * (pin % 8);
    reg(cr) = (reg(cr) & ~(0xFu << shift)) | (mode << shift);
}

[[maybe_unused]] void pwm(uint32_t tim, int ch, uint32_t ccr) {
    reg(tim + kPsc) = 7;    // 1 MHz
    reg(tim + kArr) = 999;  // 1 kHz
    reg(tim + kCcr1 + 4 * (ch - 1)) = ccr;
    const uint32_t ccmr = ch <= 2 ? kCcmr1 : kCcmr2, shift = ch % 2 ? 0 : 8;
    reg(tim + ccmr) = reg(tim + ccmr) | (6u << 4 | 1u << 3) << shift;  // PWM mode 1, preloaded
    reg(tim + kCcer) = reg(tim + kCcer) | 1u << (4 * (ch - 1));
    reg(tim + kEgr) = 1;
    reg(tim + kCr1) = 1u << 7 | 1;
}
}  // namespace

#if PROGRAM == 4
extern "C" {
__attribute__((section(".data"))) volatile uint32_t cycles_off = 0, cycles_idle = 0, cycles_sram = 0, cycles_ahb = 0,
                                                    sram_transfers = 0, ahb_transfers = 0;
}
namespace {
constexpr uint32_t kDemcr = 0xE000EDFC, kDwtCtrl = 0xE0001000, kCyccnt = 0xE0001004, kOdr = 0x0C, kIdr = 0x08;
volatile uint32_t buf[64], word;

uint32_t work() {
    const uint32_t t0 = reg(kCyccnt);
    for (uint32_t i = 0; i < 200; ++i) {
        reg(kGpioB + kOdr) = i;
        buf[i & 63] = buf[i & 63] + reg(kGpioB + kIdr);
    }
    return reg(kCyccnt) - t0;
}

// Channel 1 memory to memory, no increments, 32 bits: from `word` to `to` (CPAR), 65535 times.
uint32_t beside(uint32_t to, volatile uint32_t& transfers) {
    reg(dma_ch(1, kCcr)) = 0;
    reg(dma_ch(1, kCpar)) = to;
    reg(dma_ch(1, kCmar)) = reinterpret_cast<uint32_t>(&word);
    reg(dma_ch(1, kCndtr)) = 0xFFFF;
    reg(dma_ch(1, kCcr)) = 1u << 14 | 2u << 10 | 2u << 8 | 1u << 4 | 1u;  // MEM2MEM, 32 bits, from memory, on
    const uint32_t n = work();
    transfers = 0xFFFF - reg(dma_ch(1, kCndtr));
    reg(dma_ch(1, kCcr)) = 0;
    return n;
}
}  // namespace

extern "C" void reset() {
    reg(kDemcr) = 1u << 24;  // TRCENA
    reg(kDwtCtrl) = 1;       // CYCCNTENA
    reg(kApb2enr) = reg(kApb2enr) | 3u << 3;  // IOPBEN, IOPCEN
    cycles_off = work();
    reg(kAhbenr) = reg(kAhbenr) | 1u << 0;  // DMA1EN
    reg(dma_ch(1, kCpar)) = reinterpret_cast<uint32_t>(&buf[0]);
    reg(dma_ch(1, kCmar)) = reinterpret_cast<uint32_t>(&word);
    reg(dma_ch(1, kCndtr)) = 0xFFFF;
    reg(dma_ch(1, kCcr)) = 1u << 14 | 2u << 10 | 2u << 8 | 1u << 4;  // all but EN
    cycles_idle = work();
    cycles_sram = beside(reinterpret_cast<uint32_t>(&buf[0]), sram_transfers);
    cycles_ahb = beside(kGpioC + kOdr, ahb_transfers);
    for (;;) __asm__ volatile("wfi");
}
#elif PROGRAM == 3
extern "C" {
// In .data, loaded with the image: nothing clears .bss here.
__attribute__((section(".data"))) volatile uint32_t sev_passed = 0, wakeups = 0, pend_wakeups = 0;
}

extern "C" void reset() {
    constexpr uint32_t kExti = 0x40010400, kScr = 0xE000ED10, kIcpr0 = 0xE000E280;
    reg(kApb2enr) = reg(kApb2enr) | 1u << 0 | 1u << 2;  // AFIOEN, IOPAEN
    reg(kAfio + 0x08) = 0;                               // EXTICR1: lines 0 and 1 from port A
    reg(kExti + 0x08) = 3u;                              // RTSR: rising edges of lines 0 and 1
    reg(kExti + 0x04) = 1u << 0;                         // EMR: line 0 makes events
    reg(kExti + 0x00) = 1u << 1;                         // IMR: line 1 pends EXTI1 (IRQ 7)
    __asm__ volatile("cpsid i");
    reg(kScr) = 1u << 4;  // SEVONPEND
    __asm__ volatile("sev\n\twfe" ::: "memory");
    sev_passed = 1;
    for (;;) {
        __asm__ volatile("wfe" ::: "memory");
        wakeups = wakeups + 1;
        if (reg(kExti + 0x14) & 2) {
            pend_wakeups = pend_wakeups + 1;
            reg(kExti + 0x14) = 2;       // PR
            reg(kIcpr0) = 1u << 7;       // EXTI1 no longer pending
        }
    }
}
#elif PROGRAM == 2
extern "C" void reset() {
    reg(kApb2enr) = reg(kApb2enr) | 1u << 0 | 0xFu << 2;  // AFIOEN, IOPAEN-IOPDEN
    reg(kApb1enr) = reg(kApb1enr) | 7u;                  // TIM2EN-TIM4EN
    reg(kMapr) = 3u << 10 | 1u << 12 | 2u << 8;          // TIM3 full, TIM4, TIM2 partial 2
    const struct {
        uint32_t port;
        int pin;
    } af[] = {{kGpioC, 6}, {kGpioD, 12}, {kGpioB, 10}, {kGpioA, 6}, {kGpioB, 6}, {kGpioA, 2}};
    for (const auto& p : af) pin_mode(p.port, p.pin, 0xB);  // alternate-function push-pull, 50 MHz
    pwm(kTim3, 1, 250);
    pwm(kTim4, 1, 500);
    pwm(kTim2, 3, 750);
    for (;;) __asm__ volatile("wfi");
}
#else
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
#endif

TARGET_VECTORS(reset)
