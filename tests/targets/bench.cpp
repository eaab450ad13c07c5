// One program of the benchmark set (BENCH names the kernel, PASSES its work):
// runs the kernel once and prints "NAME CHECKSUM" through semihosting, then
// exits 0, so that the same image times alike on the board and on QEMU. The
// tests call bench_run with fewer passes and check it against the host.
#include <cstdint>

#include "bench_kernels.h"
#include "vectors.h"

namespace {

void semihost(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

#define STR2(x) #x
#define STR(x) STR2(x)

void print(uint32_t v) {
    char line[40];
    int n = 0;
    for (const char* p = STR(BENCH) " "; *p; ++p) line[n++] = *p;
    for (int i = 7; i >= 0; --i) line[n++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    line[n++] = '\n';
    line[n] = 0;
    semihost(0x04, line);  // SYS_WRITE0
}

[[maybe_unused]] void print_line(const char* a, uint32_t x, const char* b, uint32_t y, const char* c, uint32_t hundredths) {
    char line[96];
    int n = 0;
    auto text = [&](const char* t) {
        while (*t) line[n++] = *t++;
    };
    auto number = [&](uint32_t v) {
        char d[10];
        int k = 0;
        do d[k++] = static_cast<char>('0' + v % 10), v /= 10;
        while (v);
        while (k) line[n++] = d[--k];
    };
    text(a), number(x), text(b), number(y), text(c), number(hundredths / 100), text(".");
    line[n++] = static_cast<char>('0' + hundredths / 10 % 10);
    line[n++] = static_cast<char>('0' + hundredths % 10);
    line[n++] = '\n';
    line[n] = 0;
    semihost(0x04, line);
}

}  // namespace

extern "C" uint32_t bench_run(uint32_t passes);

#ifdef SCORE
namespace {
// A score as CoreMark gives one, per MHz: iterations per million cycles, timed
// by the DWT cycle counter at no and at two wait states (the prefetch buffer
// on). Only the board counts cycles; the first line, the checksum, is what
// every runner must agree on.
void score() {
    auto reg = [](uint32_t a) { return reinterpret_cast<volatile uint32_t*>(a); };
    *reg(0xE000EDFC) |= 1u << 24;  // DEMCR.TRCENA
    *reg(0xE0001000) |= 1;         // DWT_CTRL.CYCCNTENA
    for (uint32_t ws = 0; ws <= 2; ws += 2) {
        *reg(0x40022000) = 0x10 | ws;  // FLASH_ACR: PRFTBE, LATENCY
        const uint32_t c0 = *reg(0xE0001004);
        bench_run(SCORE);
        const uint32_t cycles = *reg(0xE0001004) - c0;
        const uint32_t per = cycles / SCORE;
        print_line("wait states ", ws, ": ", per, " cycles an iteration, score per MHz ",
                   per ? 100'000'000u / per : 0);
    }
    *reg(0x40022000) = 0x10;
}
}  // namespace
#endif

extern "C" [[gnu::noinline, gnu::used]] uint32_t bench_run(uint32_t passes) { return bench::BENCH(passes); }

extern "C" char __bss_start__[], __bss_end__[];

extern "C" void reset() {
    for (char* p = __bss_start__; p < __bss_end__; ++p) *p = 0;
    print(bench_run(PASSES));
#ifdef SCORE
    score();
#endif
    semihost(0x18, reinterpret_cast<const void*>(0x20026));  // SYS_EXIT, ADP_Stopped_ApplicationExit
    target::trap();
}
TARGET_VECTORS(reset)
