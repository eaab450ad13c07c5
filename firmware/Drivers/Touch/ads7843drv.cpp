// ADS7843 touch controller: bit-banged conversion frames on port B, and the
// averaged, median-filtered raw pair built from them.
#include "ads7843drv.h"

#include <algorithm>
#include <array>
#include <utility>

#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

namespace {

// Port B lines of the link. DOUT (PB14) keeps its reset configuration, a floating input.
constexpr uint32_t kCs = GPIO_Pin_12;    // chip select, active low
constexpr uint32_t kDclk = GPIO_Pin_13;  // serial clock
constexpr uint32_t kDout = GPIO_Pin_14;  // result bits from the controller
constexpr uint32_t kDinBit = 15;
constexpr uint32_t kDin = 1u << kDinBit;  // command bits to the controller
constexpr uint16_t kPenPin = GPIO_Pin_7;  // PG7, the controller's PENIRQ, pulled up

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
// faster than its 2 MHz limit, so every phase is padded to its datasheet minimum,
// in cycles of the 72 MHz core rounded up. A pad is that minimum less the
// instructions the compiler put between the phase's two port accesses, counted in
// the disassembly at one cycle each: a lower bound of the real core, which only
// waits longer (flash wait states, pipeline refills after taken branches).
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

// Busy-waits N instructions: a subs/bne loop the compiler can neither drop nor
// move across the port accesses, with one plain move to make an even count.
template <uint32_t N>
[[gnu::always_inline]] inline void spin() {
    static_assert(N == 0 || (N >= 3 && N <= 2 * 255 + 2), "the loop takes 3 to 512 instructions");
    if constexpr (N != 0) {
        uint32_t n;
        if constexpr (N % 2 == 1) {
            asm volatile("movs %0, %1\n1:\tsubs %0, #1\n\tbne 1b" : "=&l"(n) : "n"((N - 1) / 2) : "cc", "memory");
        } else {
            asm volatile("movs %0, %1\n\tmov %0, %0\n1:\tsubs %0, #1\n\tbne 1b"
                         : "=&l"(n)
                         : "n"((N - 2) / 2)
                         : "cc", "memory");
        }
    }
}

// Instructions between the two port accesses of a phase besides its pad, as
// counted in this file's disassembly at -Os, up to and including the access that
// ends the phase. An edge is the store of a read-modify-write of ODR (load, logic
// operation, store).
// No phase relies on an IT instruction, which the core may fold into zero cycles.
// WR_CMD, per command bit:
constexpr uint32_t kCmdDinCode = 8;   // DCLK fall to DIN: loop branch, read-modify-write with the
                                      // command bit shifted into place
constexpr uint32_t kCmdRiseCode = 3;  // DIN to DCLK rise: read-modify-write
constexpr uint32_t kCmdFallCode = 4;  // DCLK rise to fall: read-modify-write, loop count
// RD_AD:
constexpr uint32_t kNinthDinCode = 7;    // last command fall to DIN low: loop exit, return, call,
                                         // port address, read-modify-write
constexpr uint32_t kNinthRiseCode = 4;   // DIN low to the ninth rise: result cleared, read-modify-write
constexpr uint32_t kReadFallCode = 4;    // DCLK rise to fall: loop branch, read-modify-write
constexpr uint32_t kReadSampleCode = 1;  // DCLK fall to the IDR load: the load
constexpr uint32_t kReadRiseCode = 6;    // IDR load to DCLK rise: bit shifted in, loop count,
                                         // read-modify-write

// A command bit: DIN is set up tDS ahead of the rise; the high phase completes the period.
constexpr uint32_t kCmdLow = kCmdDinCode + kDataSetup;
constexpr uint32_t kCmdHigh = std::max(kClockHigh, kClockPeriod - kCmdLow);
static_assert(kCmdLow >= kClockLow);
// CS falls before the first DIN update, so tCSS holds whenever tDS does.
static_assert(kSelectSetup <= kDataSetup);
// The ninth rise, in RD_AD, follows the last command bit's high phase.
constexpr uint32_t kNinthLow = std::max(kClockLow, kClockPeriod - kCmdHigh);
constexpr uint32_t kNinthSetup = std::max(kDataSetup, kNinthLow - kNinthDinCode);
// A result bit: DOUT is sampled tDO after the fall; the high phase completes the period.
constexpr uint32_t kReadLow = kDataOut + kReadRiseCode;
constexpr uint32_t kReadHigh = std::max(kClockHigh, kClockPeriod - kReadLow);
static_assert(kReadLow >= kClockLow);

// Every pin change is one read-modify-write of ODR; the store makes the edge.
inline void set(uint32_t bit) { GPIOB->ODR = GPIOB->ODR | bit; }
inline void clear(uint32_t bit) { GPIOB->ODR = GPIOB->ODR & ~bit; }

void WR_CMD(unsigned char cmd) {
    set(kCs);
    clear(kDin);
    clear(kDclk);
    clear(kCs);  // the frame opens with DCLK low
    for (int n = 7; n >= 0; --n) {
        // One read-modify-write that sets or clears DIN without a conditional
        // instruction, so both levels take the same, countable time.
        GPIOB->ODR = (GPIOB->ODR & ~kDin) | (((cmd >> n) & 1u) << kDinBit);
        spin<kDataSetup - kCmdRiseCode>();
        set(kDclk);  // the controller latches DIN
        spin<kCmdHigh - kCmdFallCode>();
        clear(kDclk);
    }
}

unsigned short RD_AD() {
    uint32_t result = 0;
    clear(kDin);
    spin<kNinthSetup - kNinthRiseCode>();
    set(kDclk);  // ninth rise: it covers the conversion, nothing is sampled
    for (int n = 0; n < kResultBits; ++n) {
        spin<kReadHigh - kReadFallCode>();
        clear(kDclk);  // the controller shifts out the next bit, MSB first
        spin<kDataOut - kReadSampleCode>();
        result = (result << 1) | ((GPIOB->IDR & kDout) != 0 ? 1u : 0u);
        set(kDclk);
    }
    set(kCs);  // the frame closes with DCLK high
    return static_cast<unsigned short>(result);
}

}  // namespace

extern "C" {

int prec = 20;

void TP_Init(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB | RCC_APB2Periph_GPIOG, ENABLE);
    // No level is written: the outputs start low, as the port resets them.
    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = kCs | kDclk | kDin;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_10MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOB, &GPIO_InitStructure);
    // The speed left in the record does nothing to an input.
    GPIO_InitStructure.GPIO_Pin = kPenPin;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IPU;
    GPIO_Init(GPIOG, &GPIO_InitStructure);
}

int Read_X(void) {
    WR_CMD(kReadX);
    return RD_AD();
}

int Read_Y(void) {
    WR_CMD(kReadY);
    return RD_AD();
}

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
