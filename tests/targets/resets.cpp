// Resets read back in RCC CSR: the first boot asks SYSRESETREQ, the second
// starts the IWDG and lets it expire, the third stays. RAM survives a system
// reset, so the boots are counted there, behind a mark.
#include <cstdint>

#include "vectors.h"

extern "C" {
// Not initialised by the image: a power-on paints RAM, a reset keeps it.
__attribute__((section(".bss"))) volatile uint32_t boot_mark, boots, csr_at_boot[4];
}

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kRccCsr = 0x40021024, kAircr = 0xE000ED0C, kIwdg = 0x40003000;
constexpr uint32_t kMark = 0x600DB007;
}  // namespace

extern "C" void reset() {
    if (boot_mark != kMark) {
        boot_mark = kMark;
        boots = 0;
    }
    const uint32_t n = boots;
    boots = n + 1;
    if (n < 4) csr_at_boot[n] = reg(kRccCsr);
    reg(kRccCsr) = 1u << 24;  // RMVF: clear the flags for the next boot
    if (n == 0) reg(kAircr) = 0x05FA0004;  // SYSRESETREQ
    if (n == 1) {
        reg(kIwdg + 0x0) = 0x5555;  // unlock PR and RLR
        reg(kIwdg + 0x4) = 0;       // LSI / 4: 100 us a count
        reg(kIwdg + 0x8) = 10;      // 1 ms
        reg(kIwdg + 0x0) = 0xCCCC;  // start
    }
    for (;;) __asm__ volatile("wfi");
}
TARGET_VECTORS(reset)
