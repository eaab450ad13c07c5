// Someone else's firmware for this board: no demo symbols, its own start-up;
// blinks LED 1 (PF6) and writes to the DAC, which the board does not model.
#include <cstdint>

#include "vectors.h"

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kRccApb2enr = 0x40021018, kGpiofCrl = 0x40011C00, kGpiofBsrr = 0x40011C10;
constexpr uint32_t kDacDhr12r1 = 0x40007408;
}  // namespace

extern "C" void reset() {
    reg(kRccApb2enr) = reg(kRccApb2enr) | (1u << 7);  // IOPFEN
    reg(kGpiofCrl) = (reg(kGpiofCrl) & ~(0xFu << 24)) | (0x3u << 24);  // PF6 push-pull output, 50 MHz
    reg(kDacDhr12r1) = 0x800;
    for (;;) {
        reg(kGpiofBsrr) = 1u << 6;
        for (int i = 0; i < 20000; ++i) __asm__ volatile("nop");
        reg(kGpiofBsrr) = 1u << (16 + 6);
        for (int i = 0; i < 20000; ++i) __asm__ volatile("nop");
    }
}
TARGET_VECTORS(reset)
