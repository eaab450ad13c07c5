// A firmware that keeps its calibration in flash, as the touch demo could:
// the last 2 KB page holds a record (a magic word, a run count, six
// coefficients, a checksum). A run without one writes it; a later run finds
// it, says so and counts itself in it. Along the way it rewrites a tiny
// function in the page before and calls it again (code the core decoded must
// not outlive its erase), and times a program and an erase with the cycle
// counter. Everything it finds goes out through semihosting, or with
// ON_USART1 over USART1 at 115200 baud (for scenarios, which answer no
// semihosting), ending in a loop.
#include <cstdint>
#include <cstdio>

#include "serial.h"
#include "vectors.h"

extern "C" void _start();
extern "C" void reset() { _start(); }
TARGET_VECTORS(reset)

#ifdef ON_USART1
extern "C" int _write(int, const char* p, int n) {
    for (int i = 0; i < n; ++i) target::usart_put(target::kUsart1, p[i]);
    return n;
}
#endif

namespace {

struct Fpec {
    volatile uint32_t acr, keyr, optkeyr, sr, cr, ar, reserved, obr, wrpr;
};
Fpec& fpec = *reinterpret_cast<Fpec*>(0x40022000);
volatile uint32_t& demcr = *reinterpret_cast<volatile uint32_t*>(0xE000EDFC);
volatile uint32_t& dwt_ctrl = *reinterpret_cast<volatile uint32_t*>(0xE0001000);
volatile uint32_t& cyccnt = *reinterpret_cast<volatile uint32_t*>(0xE0001004);

constexpr uint32_t BSY = 1, PGERR = 4, WRPRTERR = 16, EOP = 32;
constexpr uint32_t PG = 1, PER = 2, STRT = 64, LOCK = 128;
constexpr uint32_t kCalPage = 0x0807F800, kCodePage = 0x0807F000, kMagic = 0x43414C31;  // "CAL1"

struct Record {
    uint32_t magic, runs;
    int32_t coef[6];
    uint32_t sum;
};

uint32_t checksum(const Record& r) {
    uint32_t h = 2166136261u;
    const auto* w = reinterpret_cast<const uint32_t*>(&r);
    for (unsigned i = 0; i < sizeof r / 4 - 1; ++i) h = (h ^ w[i]) * 16777619u;
    return h;
}

uint32_t wait_done() {
    while (fpec.sr & BSY) {
    }
    const uint32_t sr = fpec.sr;
    fpec.sr = EOP | PGERR | WRPRTERR;
    return sr;
}

uint32_t erase(uint32_t page) {
    fpec.cr = PER;
    fpec.ar = page;
    fpec.cr = PER | STRT;
    const uint32_t sr = wait_done();
    fpec.cr = 0;
    return sr;
}

uint32_t program(uint32_t addr, const uint16_t* half, unsigned n) {
    fpec.cr = PG;
    uint32_t sr = 0;
    for (unsigned i = 0; i < n; ++i) {
        *reinterpret_cast<volatile uint16_t*>(addr + 2 * i) = half[i];
        sr |= wait_done();
    }
    fpec.cr = 0;
    return sr;
}

// movs r0, #n; bx lr: a function in flash that returns n.
int call_code(int n) {
    const uint16_t code[2] = {static_cast<uint16_t>(0x2000 | n), 0x4770};
    erase(kCodePage);
    program(kCodePage, code, 2);
    auto fn = reinterpret_cast<int (*)()>(kCodePage | 1);
    int got = 0;
    for (int i = 0; i < 200; ++i) got = fn();  // often enough for the translator to take it up
    return got;
}

}  // namespace

int run() {
    demcr = demcr | (1u << 24);  // TRCENA
    dwt_ctrl = dwt_ctrl | 1;     // CYCCNTENA
    std::printf("OBR %08lx WRPR %08lx\n", static_cast<unsigned long>(fpec.obr), static_cast<unsigned long>(fpec.wrpr));
    fpec.keyr = 0x45670123;
    fpec.keyr = 0xCDEF89AB;
    if (fpec.cr & LOCK) {
        std::printf("FPEC still locked\n");
        return 1;
    }

    const auto& stored = *reinterpret_cast<const Record*>(kCalPage);
    Record r = stored;
    if (r.magic == kMagic && r.sum == checksum(r)) {
        std::printf("found calibration: runs %lu, coefficients %ld %ld %ld %ld %ld %ld\n",
                    static_cast<unsigned long>(r.runs), static_cast<long>(r.coef[0]), static_cast<long>(r.coef[1]),
                    static_cast<long>(r.coef[2]), static_cast<long>(r.coef[3]), static_cast<long>(r.coef[4]),
                    static_cast<long>(r.coef[5]));
        ++r.runs;
    } else {
        std::printf("no calibration in flash\n");
        r = Record{kMagic, 1, {-4102, 17, 3925611, 11, 5601, -1047222}, 0};
    }
    r.sum = checksum(r);

    // A programmed cell takes no other value but 0: PGERR, the record as it was.
    const uint16_t again = 0x1234;
    const uint32_t t0 = cyccnt;
    const uint32_t erase_sr = erase(kCalPage);
    const uint32_t t1 = cyccnt;
    const uint32_t prog_sr = program(kCalPage, reinterpret_cast<const uint16_t*>(&r), sizeof r / 2);
    const uint32_t t2 = cyccnt;
    const uint32_t pgerr = program(kCalPage, &again, 1) & PGERR;
    asm volatile("" ::: "memory");  // the flash changed under the compiler's feet
    std::printf("erase %s in %lu cycles, record %s in %lu cycles, reprogram %s\n", erase_sr == EOP ? "ok" : "FAILED",
                static_cast<unsigned long>(t1 - t0), prog_sr == EOP ? "ok" : "FAILED",
                static_cast<unsigned long>(t2 - t1), pgerr ? "refused (PGERR)" : "NOT REFUSED");
    const bool same = stored.magic == r.magic && stored.runs == r.runs && stored.sum == r.sum;
    std::printf("record reads back %s\n", same ? "intact" : "WRONG");

    const int first = call_code(7), second = call_code(9);
    std::printf("code in flash returned %d, then %d\n", first, second);
    fpec.cr = LOCK;
    const bool ok = erase_sr == EOP && prog_sr == EOP && pgerr && same && first == 7 && second == 9;
    return ok ? 0 : 1;
}

int main() {
#ifdef ON_USART1
    using namespace target;
    apb2enr() |= 1u << 2 | 1u << 14;  // GPIOA, USART1
    pin_mode(kGpioA, 9, 0xB);         // TX
    usart_init(kUsart1, 8000000, 115200);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("status %d\n", run());
    for (;;) {
    }
#else
    return run();
#endif
}
