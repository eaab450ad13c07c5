// printf over USART1 at 115200 baud from the 8 MHz reset clock: newlib's
// stdio with its _write on the USART, polled. The same image prints the same
// text on QEMU's stm32vldiscovery (-serial stdio); semihosting ends the run.
#include <cstdio>

#include "serial.h"
#include "vectors.h"

extern "C" void _start();
extern "C" void reset() { _start(); }
TARGET_VECTORS(reset)

extern "C" int _write(int, const char* p, int n) {
    for (int i = 0; i < n; ++i) target::usart_put(target::kUsart1, p[i]);
    return n;
}

#ifndef LINES
#define LINES 5
#endif

int main() {
    using namespace target;
    apb2enr() |= 1u << 2 | 1u << 14;  // GPIOA, USART1
    pin_mode(kGpioA, 9, 0xB);         // TX
    pin_mode(kGpioA, 10, 0x4);        // RX
    usart_init(kUsart1, 8000000, 115200);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#ifdef MIXED
    // Each source starts a line the other then cuts into: semihosting while
    // USART1's characters are still on the line, and the other way round.
    std::printf("usart be");
    semihosting_write0("semihosting line\nand a half");
    std::printf("gins\nnext ");
    semihosting_write0(" line\n");
    std::printf("line\n");
    usart_drain(kUsart1);
    semihosting_exit();
#endif
    std::printf("hello over USART1\n");
    unsigned h = 2166136261u;
    for (int i = 1; i <= LINES; ++i) {
        h = (h ^ static_cast<unsigned>(i)) * 16777619u;
        std::printf("line %d of %d: %08x %s\n", i, LINES, h, i % 2 ? "odd" : "even");
    }
    std::printf("done\n");
    usart_drain(kUsart1);
    semihosting_exit();
}
