// ADS7843 touch controller: bit-banged conversion frames on port B, and the
// averaged, median-filtered raw pair built from them.
#include "ads7843drv.h"

#include <algorithm>
#include <array>
#include <utility>

#include "board_pins.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

namespace {

// Port B lines of the link. DOUT (PB14) keeps its reset configuration, a floating input.
constexpr uint32_t kCs = board::kTouchCs;
constexpr uint32_t kDclk = board::kTouchDclk;
constexpr uint32_t kDout = board::kTouchDout;
constexpr uint32_t kDinBit = board::kTouchDinBit;
constexpr uint32_t kDin = board::kTouchDin;

// Control byte, MSB first: S, A2..A0, MODE, SER/DFR, PD1..PD0. MODE 0 converts
// 12 bits, SER/DFR 0 is the ratiometric reference, PD 00 powers down between
// conversions with the pen interrupt left enabled.
constexpr uint8_t kStart = 0x80;
constexpr uint8_t channel(uint8_t a) { return static_cast<uint8_t>(a << 4); }
constexpr uint8_t kReadX = kStart | channel(0b001);  // X+ input, Y plate driven
constexpr uint8_t kReadY = kStart | channel(0b101);  // Y+ input, X plate driven
static_assert(kReadX == 0x90 && kReadY == 0xD0);

constexpr int kResultBits = 12;
constexpr int kAverages = 20;

// Clock timing. Port accesses alone would clock the controller several times
// faster than its 2 MHz limit, so every phase waits for its datasheet minimum on
// the core's DWT cycle counter, counted from a read of the counter made just
// after the store that started the phase: the store is ordered before the read,
// so a phase lasts at least its minimum on any core, at any flash latency and
// any optimisation level, and a late edge never shortens the next phase. The
// minimums are in cycles of the 72 MHz core, rounded up; on a slower clock
// they only last longer.
constexpr uint32_t kCoreHz = 72'000'000;
constexpr uint32_t cycles(uint32_t ns) {
    return static_cast<uint32_t>((uint64_t{ns} * kCoreHz + 999'999'999u) / 1'000'000'000u);
}
constexpr uint32_t kClockHigh = cycles(200);    // tCH: DCLK high
constexpr uint32_t kClockLow = cycles(200);     // tCL: DCLK low
constexpr uint32_t kClockPeriod = cycles(500);  // 2 MHz DCLK
constexpr uint32_t kDataSetup = cycles(100);    // tDS: DIN valid before DCLK rises
constexpr uint32_t kSelectSetup = cycles(100);  // tCSS: CS low before the first rise
constexpr uint32_t kDataOut = cycles(200);      // tDO: DCLK falling to DOUT valid
// CS falls before the first DIN update, so tCSS holds whenever tDS does.
static_assert(kSelectSetup <= kDataSetup);
// The sample comes tDO after the fall and the rise after the sample: tCL holds with tDO.
static_assert(kDataOut >= kClockLow);

[[gnu::always_inline]] inline uint32_t now() { return DWT->CYCCNT; }
// The later of two nearby instants (within 2^31 cycles of each other), by the
// sign of their wrapped difference: two instructions, the IT folding onto SUBS.
[[gnu::always_inline]] inline uint32_t later(uint32_t a, uint32_t b) {
    uint32_t d;
    asm("subs %0, %1, %2\n\tit mi\n\tmovmi %1, %2" : "=&l"(d), "+l"(a) : "l"(b) : "cc");
    return a;
}
// Polls the counter until `due`: three instructions a pass, whatever the
// compiler, so an edge follows its instant closely.
[[gnu::always_inline]] inline void wait_until(uint32_t due) {
    uint32_t t;
    asm volatile("1:\tldr %0, [%1]\n\tsubs %0, %0, %2\n\tbmi 1b"
                 : "=&l"(t)
                 : "l"(&DWT->CYCCNT), "l"(due)
                 : "cc", "memory");
}

// When the link's last DCLK edges were made: the next ones wait from them.
struct Edges {
    uint32_t rise, fall;
};

// A rise latching DIN: tDS after DIN changed, tCL after the fall, a period after the last rise.
[[gnu::always_inline]] inline uint32_t latch_due(uint32_t din, const Edges& e) {
    return later(later(din + kDataSetup, e.fall + kClockLow), e.rise + kClockPeriod);
}
Edges g_edges;

// Every pin change is one read-modify-write of ODR; the store makes the edge,
// and the counter is read right after it. The load comes before the wait, so
// that only the store follows the wait's end.
[[gnu::always_inline]] inline uint32_t set_at(uint32_t bit, uint32_t due) {
    const uint32_t v = GPIOB->ODR | bit;
    wait_until(due);
    GPIOB->ODR = v;
    return now();
}
[[gnu::always_inline]] inline uint32_t clear_at(uint32_t bit, uint32_t due) {
    const uint32_t v = GPIOB->ODR & ~bit;
    wait_until(due);
    GPIOB->ODR = v;
    return now();
}
inline void set(uint32_t bit) { GPIOB->ODR = GPIOB->ODR | bit; }
inline void clear(uint32_t bit) { GPIOB->ODR = GPIOB->ODR & ~bit; }

// WR_CMD and RD_AD are inlined into the one frame function both conversions
// call: the pair runs as one stretch of code, with no return and call between
// the eighth fall and the ninth rise.
[[gnu::always_inline]] inline void WR_CMD(unsigned char cmd) {
    set(kCs);
    clear(kDin);
    clear(kDclk);
    Edges e{g_edges.rise, now()};
    clear(kCs);  // the frame opens with DCLK low
    // A rise long ago (an idle panel) must not wrap the comparisons.
    if (e.fall - e.rise > kClockPeriod) e.rise = e.fall - kClockPeriod;
    // Bit n of the command at DIN's position, the next one ready before each
    // fall: register work, done while the high phase waits anyway.
    uint32_t bits = uint32_t{cmd} << (kDinBit - 7);
    for (int n = 7; n >= 0; --n) {
        // One read-modify-write that sets or clears DIN without a conditional
        // instruction, so both levels take the same time.
        GPIOB->ODR = (GPIOB->ODR & ~kDin) | (bits & kDin);
        const uint32_t din = now();
        // The controller latches DIN on the rise.
        e.rise = set_at(kDclk, latch_due(din, e));
        bits <<= 1;
        e.fall = clear_at(kDclk, e.rise + kClockHigh);
    }
    g_edges = e;
}

[[gnu::always_inline]] inline unsigned short RD_AD() {
    uint32_t result = 0;
    uint32_t fall = g_edges.fall;
    clear(kDin);
    const uint32_t din = now();
    // Ninth rise: it covers the conversion, nothing is sampled.
    uint32_t rise = set_at(kDclk, latch_due(din, g_edges));
    for (int n = 0; n < kResultBits; ++n) {
        // The controller shifts out the next bit, MSB first, valid tDO after the fall.
        fall = clear_at(kDclk, rise + kClockHigh);
        // One wait covers the low phase; the period is waited for before the
        // sample, which DOUT holds until the next fall.
        wait_until(later(fall + kDataOut, rise + kClockPeriod));
        const uint32_t dout = GPIOB->IDR & kDout;
        set(kDclk);
        rise = now();
        // The sample is folded in while DCLK is high.
        result = (result << 1) | (dout != 0 ? 1u : 0u);
    }
    set(kCs);  // the frame closes with DCLK high
    g_edges = {rise, fall};
    return static_cast<unsigned short>(result);
}

// One conversion: the command, then the result.
[[gnu::noinline]] int frame(unsigned char cmd) {
    WR_CMD(cmd);
    return RD_AD();
}

}  // namespace

extern "C" {

int prec = 20;

void TP_Init(void) {
    // The link's time reference: the DWT cycle counter.
    CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA;
    DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA;
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB | RCC_APB2Periph_GPIOG, ENABLE);
    // No level is written: the outputs start low, as the port resets them.
    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = kCs | kDclk | kDin;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_10MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOB, &GPIO_InitStructure);
    // The speed left in the record does nothing to an input.
    GPIO_InitStructure.GPIO_Pin = board::kPenPin;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IPU;
    GPIO_Init(GPIOG, &GPIO_InitStructure);
}

int Read_X(void) { return frame(kReadX); }

int Read_Y(void) { return frame(kReadY); }

void TP_GetAVGAdXY(uint32_t* x, uint32_t* y) {
    // The first pair of each group only settles the plates; it never counts.
    Read_X();
    Read_Y();
    uint32_t adx = 0;
    uint32_t ady = 0;
    for (int i = 0; i < prec; ++i) {
        adx += static_cast<uint32_t>(Read_X());
        ady += static_cast<uint32_t>(Read_Y());
    }
    if (prec > 0) {
        *x = adx / static_cast<uint32_t>(prec);
        *y = ady / static_cast<uint32_t>(prec);
    } else {
        *x = 0;  // nothing summed, nothing to divide
        *y = 0;
    }
}

int median(uint32_t* x) {
    for (int i = 0; i < kAverages - 1; ++i)
        for (int j = i + 1; j < kAverages; ++j)
            if (x[j] < x[i]) std::swap(x[i], x[j]);
    // Even the largest wrapped sum halves to below 2^31, so the conversion is defined.
    // NOLINTNEXTLINE(bugprone-integer-division): the divisions are the indices of the middle pair.
    return static_cast<int>(static_cast<double>(x[kAverages / 2 - 1] + x[kAverages / 2]) * 0.5);
}

void TP_GetMedianAdXY(uint32_t* x, uint32_t* y) {
    std::array<uint32_t, kAverages> madx;
    std::array<uint32_t, kAverages> mady;
    for (int i = 0; i < kAverages; ++i) TP_GetAVGAdXY(&madx[i], &mady[i]);
    *x = static_cast<uint32_t>(median(madx.data()));
    *y = static_cast<uint32_t>(median(mady.data()));
}
}
