// DMA programs as a user writes them for this board, on the 8 MHz HSI after
// reset. PROGRAM 1, LCD fill: the top half of the panel drawn by the CPU, the
// bottom half by DMA1 channel 1 memory-to-memory into the ILI9320's data
// register (CPAR 0x6C000002, PINC off), each row from the same 240-pixel
// pattern; the cycles each took, on the DWT counter, left in RAM.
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

void lcd(uint16_t index, uint16_t value) {
    reg16(kLcdIndex) = index;
    reg16(kLcdData) = value;
}

void cpu_rows(int first, int count) {
    for (int y = first; y < first + count; ++y)
        for (int x = 0; x < kW; ++x) reg16(kLcdData) = row[x];
}

// Each row: CMAR at the pattern, MINC, 16-bit both sides, memory to "peripheral".
void dma_rows(int count) {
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

TARGET_VECTORS(reset)
