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

}  // namespace

extern "C" [[gnu::noinline, gnu::used]] uint32_t bench_run(uint32_t passes) { return bench::BENCH(passes); }

extern "C" char __bss_start__[], __bss_end__[];

extern "C" void reset() {
    for (char* p = __bss_start__; p < __bss_end__; ++p) *p = 0;
    print(bench_run(PASSES));
    semihost(0x18, reinterpret_cast<const void*>(0x20026));  // SYS_EXIT, ADP_Stopped_ApplicationExit
    target::trap();
}
TARGET_VECTORS(reset)
