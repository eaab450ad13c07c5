// DMA programs as a user writes them for this board, on the 8 MHz HSI after
// reset. PROGRAM 1, LCD fill: the top half of the panel drawn by the CPU, the
// bottom half by DMA1 channel 1 memory-to-memory into the ILI9320's data
// register (CPAR 0x6C000002, PINC off), each row from the same 240-pixel
// pattern; the cycles each took, on the DWT counter, left in RAM. PROGRAM 2,
// USART transmit: a line out of USART1 (PA9, 115200 baud from 8 MHz) by DMA1
// channel 4, the CPU only polling TCIF4.
#include <cstdint>

#include "vectors.h"

extern "C" {
volatile uint32_t dma_done, cpu_cycles, dma_cycles, dma_isr;
}

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
volatile uint16_t& reg16(uint32_t addr) { return *reinterpret_cast<volatile uint16_t*>(addr); }
constexpr uint32_t kRcc = 0x40021000, kAhbenr = kRcc + 0x14;
constexpr uint32_t kFsmc = 0xA0000000, kBcr4 = kFsmc + 0x18, kBtr4 = kFsmc + 0x1C;
constexpr uint32_t kLcdIndex = 0x6C000000, kLcdData = 0x6C000002;
constexpr uint32_t kDma1 = 0x40020000, kIsr = kDma1, kIfcr = kDma1 + 4, kCcr1 = kDma1 + 0x08, kCndtr1 = kDma1 + 0x0C,
                   kCpar1 = kDma1 + 0x10, kCmar1 = kDma1 + 0x14;
constexpr uint32_t kDemcr = 0xE000EDFC, kDwtCtrl = 0xE0001000, kCyccnt = 0xE0001004;
constexpr int kW = 240, kH = 320;

uint16_t row[kW];

[[maybe_unused]] void lcd(uint16_t index, uint16_t value) {
    reg16(kLcdIndex) = index;
    reg16(kLcdData) = value;
}

[[maybe_unused]] void cpu_rows(int first, int count) {
    for (int y = first; y < first + count; ++y)
        for (int x = 0; x < kW; ++x) reg16(kLcdData) = row[x];
}

// Each row: CMAR at the pattern, MINC, 16-bit both sides, memory to "peripheral".
[[maybe_unused]] void dma_rows(int count) {
    for (int y = 0; y < count; ++y) {
        reg(kCpar1) = kLcdData;
        reg(kCmar1) = reinterpret_cast<uint32_t>(row);
        reg(kCndtr1) = kW;
        reg(kCcr1) = 1u << 14 | 1u << 12 | 1u << 10 | 1u << 8 | 1u << 7 | 1u << 4 | 1u;  // MEM2MEM PL1 16/16 MINC DIR EN
        while (!(reg(kIsr) & 2)) {
        }
        reg(kIfcr) = 1;  // CGIF1
        reg(kCcr1) = 0;
    }
}
}  // namespace

#if PROGRAM == 2
const char kLine[] = "DMA says hello\r\n";

extern "C" void reset() {
    reg(kAhbenr) = reg(kAhbenr) | 1u << 0;                       // DMA1EN
    reg(kRcc + 0x18) = reg(kRcc + 0x18) | 1u << 14 | 1u << 2;     // USART1EN, IOPAEN
    constexpr uint32_t kCrhA = 0x40010804, kUsart1 = 0x40013800;
    reg(kCrhA) = (reg(kCrhA) & ~0xF0u) | 0xB0u;                   // PA9: alternate function push-pull, 50 MHz
    reg(kUsart1 + 0x08) = 69;                                     // BRR: 8 MHz / 115200
    reg(kUsart1 + 0x14) = 1u << 7;                                // CR3.DMAT
    reg(kUsart1 + 0x0C) = 1u << 13 | 1u << 3;                     // UE, TE
    constexpr uint32_t kCcr4 = kDma1 + 0x44, kCndtr4 = kDma1 + 0x48, kCpar4 = kDma1 + 0x4C, kCmar4 = kDma1 + 0x50;
    reg(kCpar4) = kUsart1 + 0x04;
    reg(kCmar4) = reinterpret_cast<uint32_t>(kLine);
    reg(kCndtr4) = sizeof kLine - 1;
    reg(kCcr4) = 1u << 8 | 1u << 7 | 1u << 4 | 1u;  // PSIZE 16, MINC, DIR, EN: bytes from memory, half-words to DR
    while (!(reg(kIsr) & 1u << 13)) {
    }
    dma_isr = reg(kIsr);
    reg(kIfcr) = 1u << 12;
    dma_done = 1;
    target::trap();
}
#else
extern "C" void reset() {
    reg(kAhbenr) = reg(kAhbenr) | 1u << 8 | 1u << 0;  // FSMCEN, DMA1EN
    reg(kBtr4) = 0x00000201;                           // ADDSET 1, DATAST 2
    reg(kBcr4) = 1u << 12 | 1u << 4 | 1u;               // WREN, 16 bits, MBKEN
    for (int x = 0; x < kW; ++x) row[x] = static_cast<uint16_t>(x * 0x0821u ^ 0xA55Au);
    lcd(0x03, 0x1030);  // x then y, both up
    lcd(0x50, 0);
    lcd(0x51, kW - 1);
    lcd(0x52, 0);
    lcd(0x53, kH - 1);
    lcd(0x20, 0);
    lcd(0x21, 0);
    reg16(kLcdIndex) = 0x22;
    reg(kDemcr) = reg(kDemcr) | 1u << 24;  // TRCENA
    reg(kDwtCtrl) = reg(kDwtCtrl) | 1u;
    uint32_t t = reg(kCyccnt);
    cpu_rows(0, kH / 2);
    cpu_cycles = reg(kCyccnt) - t;
    t = reg(kCyccnt);
    dma_rows(kH / 2);
    dma_cycles = reg(kCyccnt) - t;
    dma_isr = reg(kIsr);
    dma_done = 1;
    target::trap();
}
#endif

TARGET_VECTORS(reset)
