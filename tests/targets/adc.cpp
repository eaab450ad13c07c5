// ADC programs as a user writes them for this board, on the 8 MHz HSI after
// reset (ADCCLK = PCLK2 / 2 = 4 MHz), printing through semihosting and
// leaving their results in RAM. Each powers ADC1 up, resets and runs the
// calibration, then:
//   PROGRAM 1: reads the temperature sensor (channel 16, TSVREFE) and VREFINT
//              (17) and prints the temperature in hundredths of a degree;
//   PROGRAM 2: one scan of PA1, PA2, PC0 and PB0 (channels 1, 2, 10, 8) into
//              RAM by DMA1 channel 1, and prints the codes;
//   PROGRAM 3: converts PA3 (channel 3) continuously and counts conversions
//              until the reading rises past 3000, with the DWT cycle count then.
#include <cstdint>

#include "vectors.h"

extern "C" {
volatile uint32_t adc_done, adc_codes[4], adc_conversions, adc_cycles;
volatile int32_t adc_centi_c;
}

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kRcc = 0x40021000, kAhbenr = kRcc + 0x14, kApb2enr = kRcc + 0x18;
constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00, kGpioC = 0x40011000;
constexpr uint32_t kAdc1 = 0x40012400, kSr = kAdc1, kCr1 = kAdc1 + 4, kCr2 = kAdc1 + 8, kSmpr1 = kAdc1 + 0x0C,
                   kSmpr2 = kAdc1 + 0x10, kSqr1 = kAdc1 + 0x2C, kSqr3 = kAdc1 + 0x34, kDr = kAdc1 + 0x4C;
constexpr uint32_t kDma1 = 0x40020000, kIsr = kDma1, kCcr1 = kDma1 + 0x08, kCndtr1 = kDma1 + 0x0C,
                   kCpar1 = kDma1 + 0x10, kCmar1 = kDma1 + 0x14;
constexpr uint32_t kDemcr = 0xE000EDFC, kDwtCtrl = 0xE0001000, kCyccnt = 0xE0001004;
constexpr uint32_t kAdon = 1u << 0, kCont = 1u << 1, kCal = 1u << 2, kRstCal = 1u << 3, kDma = 1u << 8,
                   kExtSwStart = 7u << 17 | 1u << 20, kSwStart = 1u << 22, kTsVrefE = 1u << 23;
constexpr uint32_t kEoc = 1u << 1, kScan = 1u << 8;

uint32_t semi(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}
void put(const char* s) { semi(0x04, s); }
void put_int(int32_t v, int decimals = 0) {
    char b[16];
    char* p = b + sizeof b;
    *--p = 0;
    const bool neg = v < 0;
    uint32_t u = neg ? static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
    for (int i = 0; u || i <= decimals; ++i) {
        if (decimals && i == decimals) *--p = '.';
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    }
    if (neg) *--p = '-';
    put(p);
}
[[noreturn]] void finish() {
    adc_done = 1;
    semi(0x18, reinterpret_cast<const void*>(0x20026));  // SYS_EXIT, ADP_Stopped_ApplicationExit
    target::trap();
}

// On, past tSTAB (1 us: 8 cycles at 8 MHz, far more here), calibrated.
void power_up(uint32_t cr2) {
    reg(kApb2enr) = reg(kApb2enr) | 1u << 9 | 1u << 2 | 1u << 3 | 1u << 4;  // ADC1EN, IOPAEN, IOPBEN, IOPCEN
    reg(kCr2) = kAdon | cr2;
    for (int i = 0; i < 10; ++i) asm volatile("nop");
    reg(kCr2) = kAdon | cr2 | kRstCal;
    while (reg(kCr2) & kRstCal) {
    }
    reg(kCr2) = kAdon | cr2 | kCal;
    while (reg(kCr2) & kCal) {
    }
}

[[maybe_unused]] uint32_t convert(uint32_t channel) {
    reg(kSqr3) = channel;
    reg(kCr2) = reg(kCr2) | kSwStart;
    while (!(reg(kSr) & kEoc)) {
    }
    return reg(kDr);
}
}  // namespace

#if PROGRAM == 1
extern "C" void reset() {
    power_up(kTsVrefE | kExtSwStart);
    reg(kSmpr1) = 7u << 18 | 7u << 21;  // 239.5 cycles: 60 us, past the sensor's 17.1 us
    const uint32_t sensor = convert(16), vrefint = convert(17);
    // T = (V25 - Vsense) / Avg_Slope + 25, with V25 1.43 V and 4.3 mV/C, in microvolts.
    const int32_t uv = static_cast<int32_t>(sensor * 825000u / 1024u);
    adc_centi_c = (1430000 - uv) / 43 + 2500;
    adc_codes[0] = sensor;
    adc_codes[1] = vrefint;
    put("temperature ");
    put_int(adc_centi_c, 2);
    put(" C (code ");
    put_int(static_cast<int32_t>(sensor));
    put(")\nvrefint ");
    put_int(static_cast<int32_t>((vrefint * 3300u + 2048u) / 4096u));
    put(" mV\n");
    finish();
}
#elif PROGRAM == 2
extern "C" void reset() {
    reg(kAhbenr) = reg(kAhbenr) | 1u << 0;  // DMA1EN
    power_up(kExtSwStart | kDma);
    // PA1, PA2, PB0, PC0 in analog mode (CNF/MODE 0); the others stay floating inputs.
    reg(kGpioA) = reg(kGpioA) & ~(0xFu << 4 | 0xFu << 8);
    reg(kGpioB) = reg(kGpioB) & ~0xFu;
    reg(kGpioC) = reg(kGpioC) & ~0xFu;
    reg(kSmpr2) = 5u << 3 | 5u << 6 | 5u << 24;  // 55.5 cycles
    reg(kSmpr1) = 5u;
    reg(kSqr1) = 3u << 20;  // four conversions
    reg(kSqr3) = 1u | 2u << 5 | 10u << 10 | 8u << 15;
    reg(kCr1) = kScan;
    reg(kCpar1) = kDr;
    reg(kCmar1) = reinterpret_cast<uint32_t>(adc_codes);
    reg(kCndtr1) = 4;
    reg(kCcr1) = 2u << 10 | 2u << 8 | 1u << 7 | 1u;  // MSIZE 32, PSIZE 32, MINC, EN
    reg(kCr2) = reg(kCr2) | kSwStart;
    while (!(reg(kIsr) & 2)) {  // TCIF1
    }
    put("scan");
    for (uint32_t c : adc_codes) {
        put(" ");
        put_int(static_cast<int32_t>(c));
    }
    put("\n");
    finish();
}
#elif PROGRAM == 3
extern "C" void reset() {
    reg(kDemcr) = reg(kDemcr) | 1u << 24;  // TRCENA
    reg(kCyccnt) = 0;
    reg(kDwtCtrl) = reg(kDwtCtrl) | 1;
    power_up(0);
    reg(kGpioA) = reg(kGpioA) & ~(0xFu << 12);  // PA3 analog
    reg(kSmpr2) = 7u << 9;  // 252 cycles a conversion: 63 us
    reg(kSqr3) = 3;
    reg(kCr2) = kAdon | kCont;  // CONT first: ADON again with nothing else changed starts
    reg(kCr2) = kAdon | kCont;
    uint32_t n = 0, code = 0;
    do {
        while (!(reg(kSr) & kEoc)) {
        }
        code = reg(kDr);
        if (n == 0) adc_codes[0] = code;
        ++n;
    } while (code <= 3000);
    adc_cycles = reg(kCyccnt);
    adc_conversions = n;
    adc_codes[1] = code;
    put("continuous first ");
    put_int(static_cast<int32_t>(adc_codes[0]));
    put(" then ");
    put_int(static_cast<int32_t>(code));
    put(" after ");
    put_int(static_cast<int32_t>(n));
    put(" conversions\n");
    finish();
}
#endif

TARGET_VECTORS(reset)
