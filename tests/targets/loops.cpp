// Three loops for measuring instruction engines, one per program (LOOP selects):
// data processing in registers, loads and stores over SRAM, and reads of a
// peripheral register. Each prints a checksum that depends on every value it
// touched and exits through semihosting, so that the same image runs on the
// board and on QEMU and both must print the same line. No loop has a closed
// form: each pass feeds the next through a non-linear mix.
#include <cstdint>

#include "vectors.h"

namespace {

void semihost(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

void print_hex(const char* label, uint32_t v) {
    char line[40];
    int n = 0;
    for (const char* p = label; *p; ++p) line[n++] = *p;
    for (int i = 7; i >= 0; --i) line[n++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    line[n++] = '\n';
    line[n] = 0;
    semihost(0x04, line);  // SYS_WRITE0
}

[[noreturn]] void exit_ok() {
    semihost(0x18, reinterpret_cast<const void*>(0x20026));  // SYS_EXIT, ADP_Stopped_ApplicationExit
    target::trap();
}

}  // namespace

// Outside the anonymous namespace: each program uses one loop; the linker drops the others.
namespace loops {

}  // namespace loops
namespace {
inline uint32_t mix(uint32_t h, uint32_t v) {
    h ^= v;
    h *= 0x01000193u;
    return h ^ (h >> 15);
}
}  // namespace
namespace loops {

[[gnu::noinline]] uint32_t data_processing(uint32_t n) {
    uint32_t a = 0x12345678, b = 0x9abcdef0, c = 0x0badf00d, d = 0xdeadbeef;
    for (uint32_t i = 0; i < n; ++i) {
        a += b ^ (c >> 3);
        b = (b << 7 | b >> 25) + d;
        c ^= a * 5 + i;
        d = d - (a & 0xFF00FF) + (c >> 11);
    }
    return mix(mix(mix(a, b), c), d);
}

// 1 KB of words, walked in a data-dependent order: fits QEMU's 8 KB machine.
uint32_t buffer[256];

[[gnu::noinline]] uint32_t sram(uint32_t passes) {
    for (uint32_t i = 0; i < 256; ++i) buffer[i] = i * 0x9E3779B9u;
    uint32_t h = 1;
    for (uint32_t p = 0; p < passes; ++p)
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t j = (buffer[i] ^ h) & 255;
            buffer[i] = buffer[i] * 33 + buffer[j];
            h = mix(h, buffer[i]);
        }
    return h;
}

// GPIOA's output data register: a peripheral both machines answer (QEMU's
// STM32F100 as an unimplemented device, which reads zero; the board's port,
// with its clock off, its reset value zero).
[[gnu::noinline]] uint32_t peripheral(uint32_t n) {
    volatile const uint32_t* odr = reinterpret_cast<volatile const uint32_t*>(0x4001080C);
    uint32_t h = 7;
    for (uint32_t i = 0; i < n; ++i) h = (h + *odr + i) * 0x01000193u;
    return h;
}

}  // namespace loops

namespace {
using namespace loops;

void run() {
#if LOOP == 1
    print_hex("data processing ", data_processing(40'000'000));
#elif LOOP == 2
    print_hex("sram ", sram(40'000));
#else
    print_hex("peripheral ", peripheral(10'000'000));
#endif
    exit_ok();
}

}  // namespace

extern "C" void reset() { run(); }
TARGET_VECTORS(reset)
