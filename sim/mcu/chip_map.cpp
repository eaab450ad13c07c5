/*
 * Keeps the chip's address map as one constant table and derives from it what the rest of the
 * simulator looks up. A row ties an address range to its bus gate, reset bit and interrupt lines
 * and, where it has one, to the function that builds its model. The table's order is checked while
 * compiling. chip_rows() and find_row() hand out the rows themselves, while chip_memory_map()
 * folds them into a shorter list of regions on its first call and keeps that list for later ones.
 */
#include "mcu/chip_map.h"

#include <algorithm>
#include <cstring>

#include "mcu/adc.h"
#include "mcu/bkp.h"
#include "mcu/crc.h"
#include "mcu/dma.h"
#include "mcu/i2c.h"
#include "mcu/pwr.h"
#include "mcu/rtc.h"
#include "mcu/spi.h"
#include "mcu/tim.h"
#include "mcu/usart.h"
#include "mcu/watchdog.h"

namespace vb {

namespace {
using K = ChipRow;
// Blocks with consecutive slots touch without overlapping: TIM2 at 0x40000000 ends at 0x40000400,
// where TIM3 begins.
constexpr uint32_t k1K = 0x400;

// RM0008 (STM32F101xx..F107xx reference manual), the memory map and the RCC
// registers; the high-density STM32F103xE has neither TIM9-14 nor the
// connectivity line's Ethernet and OTG. Interrupt lines are the positions of
// the high-density vector table. Blocks the Mcu models itself (RCC, FLASH,
// the GPIO ports, the FSMC, the core's own) have no `make`: it binds them.
constexpr ChipRow kRows[] = {
    {"flash alias", 0x00000000, 0x80000, K::Memory, Bus::None, -1, -1, {}, nullptr, 0, MemRegion::Rom},
    {"flash", 0x08000000, 0x80000, K::Memory, Bus::None, -1, -1, {}, nullptr, 0, MemRegion::Flash},
    {"system memory", 0x1FFFF000, 0x1000, K::Memory, Bus::None, -1, -1, {}, nullptr, 0, MemRegion::Rom},
    {"SRAM", 0x20000000, 0x10000, K::Memory, Bus::None, -1, -1, {}, nullptr, 0, MemRegion::Ram},
    {"SRAM bit-band alias", 0x22000000, 0x02000000, K::BitBand},
    // APB1
    {"TIM2", 0x40000000, k1K, K::Registers, Bus::Apb1, 0, 0, irqs(28), make_timer},
    {"TIM3", 0x40000400, k1K, K::Registers, Bus::Apb1, 1, 1, irqs(29), make_timer},
    {"TIM4", 0x40000800, k1K, K::Registers, Bus::Apb1, 2, 2, irqs(30), make_timer},
    {"TIM5", 0x40000C00, k1K, K::Registers, Bus::Apb1, 3, 3, irqs(50), make_timer},
    {"TIM6", 0x40001000, k1K, K::Registers, Bus::Apb1, 4, 4, irqs(54), make_timer},
    {"TIM7", 0x40001400, k1K, K::Registers, Bus::Apb1, 5, 5, irqs(55), make_timer},
    // RTC: clocked by BDCR.RTCEN in the backup domain, not by an ENR bit.
    {"RTC", 0x40002800, k1K, K::Registers, Bus::None, -1, -1, irqs(3, 41), make_model<Rtc>},
    {"WWDG", 0x40002C00, k1K, K::Registers, Bus::Apb1, 11, 11, irqs(0), make_model<Wwdg>},
    {"IWDG", 0x40003000, k1K, K::Registers, Bus::None, -1, -1, {}, make_model<Iwdg>},  // the LSI clocks it
    {"SPI2", 0x40003800, k1K, K::Registers, Bus::Apb1, 14, 14, irqs(36), make_model<Spi>},
    {"SPI3", 0x40003C00, k1K, K::Registers, Bus::Apb1, 15, 15, irqs(51), make_model<Spi>},
    {"USART2", 0x40004400, k1K, K::Registers, Bus::Apb1, 17, 17, irqs(38), make_model<Usart>},
    {"USART3", 0x40004800, k1K, K::Registers, Bus::Apb1, 18, 18, irqs(39), make_model<Usart>},
    {"UART4", 0x40004C00, k1K, K::Registers, Bus::Apb1, 19, 19, irqs(52), make_model<Usart>},
    {"UART5", 0x40005000, k1K, K::Registers, Bus::Apb1, 20, 20, irqs(53), make_model<Usart>},
    {"I2C1", 0x40005400, k1K, K::Registers, Bus::Apb1, 21, 21, irqs(31, 32), make_model<I2c>},
    {"I2C2", 0x40005800, k1K, K::Registers, Bus::Apb1, 22, 22, irqs(33, 34), make_model<I2c>},
    {"USB", 0x40005C00, k1K, K::Registers, Bus::Apb1, 23, 23, irqs(19, 20, 42)},
    {"USB/CAN SRAM", 0x40006000, k1K, K::Registers},
    {"CAN", 0x40006400, k1K, K::Registers, Bus::Apb1, 25, 25, irqs(19, 20, 21, 22)},
    {"BKP", 0x40006C00, k1K, K::Registers, Bus::Apb1, 27, 27, irqs(2), make_model<Bkp>},
    {"PWR", 0x40007000, k1K, K::Registers, Bus::Apb1, 28, 28, irqs(1), make_model<Pwr>},
    {"DAC", 0x40007400, k1K, K::Registers, Bus::Apb1, 29, 29},
    // APB2
    {"AFIO", 0x40010000, k1K, K::Registers, Bus::Apb2, 0, 0},
    {"EXTI", 0x40010400, k1K, K::Registers, Bus::None, -1, -1, irqs(6, 7, 8, 9, 10, 23, 40)},
    {"GPIOA", 0x40010800, k1K, K::Registers, Bus::Apb2, 2, 2},
    {"GPIOB", 0x40010C00, k1K, K::Registers, Bus::Apb2, 3, 3},
    {"GPIOC", 0x40011000, k1K, K::Registers, Bus::Apb2, 4, 4},
    {"GPIOD", 0x40011400, k1K, K::Registers, Bus::Apb2, 5, 5},
    {"GPIOE", 0x40011800, k1K, K::Registers, Bus::Apb2, 6, 6},
    {"GPIOF", 0x40011C00, k1K, K::Registers, Bus::Apb2, 7, 7},
    {"GPIOG", 0x40012000, k1K, K::Registers, Bus::Apb2, 8, 8},
    {"ADC1", 0x40012400, k1K, K::Registers, Bus::Apb2, 9, 9, irqs(18), make_model<Adc>},
    {"ADC2", 0x40012800, k1K, K::Registers, Bus::Apb2, 10, 10, irqs(18), make_model<Adc>},
    {"TIM1", 0x40012C00, k1K, K::Registers, Bus::Apb2, 11, 11, irqs(24, 25, 26, 27), make_timer},
    {"SPI1", 0x40013000, k1K, K::Registers, Bus::Apb2, 12, 12, irqs(35), make_model<Spi>},
    {"TIM8", 0x40013400, k1K, K::Registers, Bus::Apb2, 13, 13, irqs(43, 44, 45, 46), make_timer},
    {"USART1", 0x40013800, k1K, K::Registers, Bus::Apb2, 14, 14, irqs(37), make_model<Usart>},
    {"ADC3", 0x40013C00, k1K, K::Registers, Bus::Apb2, 15, 15, irqs(47), make_model<Adc>},
    // AHB
    {"SDIO", 0x40018000, k1K, K::Registers, Bus::Ahb, 10, -1, irqs(49)},
    {"DMA1", 0x40020000, k1K, K::Registers, Bus::Ahb, 0, -1, irqs(11, 12, 13, 14, 15, 16, 17), make_dma},
    {"DMA2", 0x40020400, k1K, K::Registers, Bus::Ahb, 1, -1, irqs(56, 57, 58, 59), make_dma},
    {"RCC", 0x40021000, k1K, K::Registers, Bus::None, -1, -1, irqs(5)},
    {"FLASH", 0x40022000, k1K, K::Registers, Bus::None, -1, -1, irqs(4)},
    {"CRC", 0x40023000, k1K, K::Registers, Bus::Ahb, 6, -1, {}, make_model<Crc>},
    {"peripheral bit-band alias", 0x42000000, 0x02000000, K::BitBand},
    {"FSMC bank 1 NOR/SRAM 4", 0x6C000000, 0x04000000, K::Bank},
    {"FSMC", 0xA0000000, 0x1000, K::Registers, Bus::Ahb, 8, -1, irqs(48)},
    // The private peripheral bus.
    {"ITM", 0xE0000000, 0x1000, K::Registers},
    {"DWT", 0xE0001000, 0x1000, K::Registers, Bus::None, -1, -1, {}, nullptr, 0x8},
    {"FPB", 0xE0002000, 0x1000, K::Registers},
    {"SCS (ICTR, ACTLR)", 0xE000E000, 0x10, K::Registers},
    {"SysTick", 0xE000E010, 0x10, K::Registers},
    {"NVIC", 0xE000E100, 0x400, K::Registers},
    {"SCB", 0xE000ED00, 0x40, K::Registers},
    {"DEMCR", 0xE000EDF0, 0x10, K::Registers},
    {"STIR", 0xE000EF00, 0x100, K::Registers, Bus::None, -1, -1, {}, nullptr, 0x4},
    {"TPIU", 0xE0040000, 0x1000, K::Registers},
    {"ETM", 0xE0041000, 0x1000, K::Registers},
    {"DBGMCU", 0xE0042000, 0x1000, K::Registers},
};

// Space between the rows inside these windows answers as a block nobody
// models (it reads 0); anywhere else it is reserved and answers with a bus error.
constexpr MemRegion kIoWindows[] = {
    {"peripherals", 0x40000000, 0x30000, MemRegion::Io},
    {"private peripheral bus", 0xE0000000, 0x100000, MemRegion::Io},
};

// Compares each row with the one before it, so a single pass proves both the order and the absence
// of overlaps. A row may start exactly where the last one ended, and gaps are allowed. The sum is
// taken in 64 bits because a block reaching the top of the address space would wrap in 32:
// 0xFFFFF000 + 0x1000 would give 0 and let a bad successor pass.
constexpr bool sorted() {
    for (size_t i = 1; i < std::size(kRows); ++i)
        if (kRows[i].base < uint64_t{kRows[i - 1].base} + kRows[i - 1].size) return false;
    return true;
}
// A row added in the wrong place or with too large a size stops the build here instead of
// misdirecting accesses at run time.
static_assert(sorted(), "chip rows by base address, none overlapping");
}  // namespace

// The span views the static table directly, so it stays valid and costs no copy.
std::span<const ChipRow> chip_rows() { return kRows; }

// A linear search by exact, case-sensitive name, so "flash" doesn't match "flash alias". The
// result points into the static table and needs no freeing; callers must handle null for a name
// that no row has.
const ChipRow* find_row(const char* name) {
    for (const ChipRow& r : kRows)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

// The map is built once, by the lambda that initialises the static, and every later call returns
// the same object. The regions come out in ascending order: the memory rows first, as the table
// has them, then the I/O runs, which all lie above SRAM.
const MemoryMap& chip_memory_map() {
    static const MemoryMap map = [] {
        MemoryMap m;
        // The windows go in ahead of the rows. The stable sort below keeps that order for equal
        // bases, so "peripherals" precedes TIM2, which shares its base 0x40000000, and the merged
        // run takes the window's name and not the timer's.
        std::vector<MemRegion> io(std::begin(kIoWindows), std::end(kIoWindows));
        // Bit-band aliases match neither branch and stay out of the map. The LCD's bank isn't a
        // register block, but it counts as I/O here.
        for (const ChipRow& r : kRows) {
            if (r.kind == ChipRow::Memory)
                m.push_back({r.name, r.base, r.size, r.memory, r.memory == MemRegion::Flash ? 0x800u : 0});
            else if (r.kind != ChipRow::BitBand)
                io.push_back({r.name, r.base, r.size, MemRegion::Io});
        }
        // The register blocks as runs: one window for what touches.
        std::stable_sort(io.begin(), io.end(), [](const MemRegion& a, const MemRegion& b) { return a.base < b.base; });
        // Each entry either extends the last run or starts a new one. The peripherals window ends
        // at 0x40030000 and swallows the blocks from TIM2 to CRC; the bank at 0x6C000000 and the
        // FSMC at 0xA0000000 each stand alone; the private bus window takes in ITM to DBGMCU. That
        // leaves four I/O regions.
        for (const MemRegion& r : io) {
            // back() needs a non-empty map, which the memory rows pushed above guarantee. The
            // push_back below may invalidate this reference, so it must not be used after that.
            MemRegion& last = m.back();
            // The type test keeps an I/O block from being merged into SRAM. The larger of the two
            // ends wins because a block may end well inside the run: at TIM2 the run stays at
            // 0x40030000 instead of shrinking to 0x40000400.
            if (last.type == MemRegion::Io && r.base <= uint64_t{last.base} + last.size)
                last.size = static_cast<uint32_t>(std::max<uint64_t>(uint64_t{last.base} + last.size, uint64_t{r.base} + r.size) - last.base);
            else
                m.push_back(r);
        }
        return m;
    }();
    return map;
}

}  // namespace vb
