// The semihosting calls newlib's start-up and library make, one by one, with
// what each answers printed: the same lines on the board as on QEMU's
// Cortex-M3 (the clocks' values left out, only whether they count). Built
// with CONSOLE_INPUT it reads its standard input too, and ends with a call
// the board does not answer after a line it leaves open.
#include <cstdint>

#include "vectors.h"

namespace {

uint32_t semi(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}
uint32_t semi(uint32_t op) { return semi(op, nullptr); }

void put(const char* s) { semi(0x04, s); }
void put_hex(uint32_t v) {
    char b[11] = "0x";
    for (int i = 0; i < 8; ++i) b[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    b[10] = 0;
    put(b);
}
void line(const char* what, uint32_t v) {
    put(what);
    put(" ");
    put_hex(v);
    put("\n");
}
void yes(const char* what, bool ok) {
    put(what);
    put(ok ? " yes\n" : " no\n");
}

}  // namespace

extern "C" void reset() {
    static const char tt[] = ":tt";
    const uint32_t open_in[3] = {reinterpret_cast<uint32_t>(tt), 0, 3};
    const uint32_t in = semi(0x01, open_in);
    const uint32_t isatty_in[1] = {in};
    line("istty stdin", semi(0x09, isatty_in));
    const uint32_t bogus[1] = {99};
    line("istty 99", semi(0x09, bogus));
    line("close 99", semi(0x02, bogus));
    line("errno", semi(0x13));
    const uint32_t neg[1] = {0xFFFFFFFF}, zero[1] = {0};
    line("iserror -1", semi(0x08, neg));
    line("iserror 0", semi(0x08, zero));
    uint32_t heap[4] = {1, 2, 3, 4};
    const uint32_t heap_at[1] = {reinterpret_cast<uint32_t>(heap)};
    line("heapinfo", semi(0x16, heap_at));
    for (uint32_t w : heap) line("  word", w);
    yes("clock counts", semi(0x10) != 0xFFFFFFFF);
    yes("time counts", semi(0x11) > 1'000'000'000u);
    uint32_t ticks[2] = {0, 0};
    yes("elapsed counts", semi(0x30, ticks) == 0);
    yes("tickfreq set", semi(0x31) != 0xFFFFFFFF);
#ifdef CONSOLE_INPUT
    line("readc", semi(0x07));
    char buf[8] = {};
    const uint32_t read_in[3] = {in, reinterpret_cast<uint32_t>(buf), 5};
    line("read left", semi(0x06, read_in));
    put("read \"");
    put(buf);
    put("\"\n");
    line("read at end", semi(0x06, read_in));
    put("an open line");
    const uint32_t system_in[2] = {reinterpret_cast<uint32_t>(tt), 3};
    semi(0x12, system_in);  // SYS_SYSTEM
#endif
    const uint32_t exit_block[2] = {0x20026, 0};
    semi(0x20, exit_block);
    target::trap();
}
TARGET_VECTORS(reset)
