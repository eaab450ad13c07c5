// The STM32F103xE as data: one row per block of its address map (RM0008's
// memory map), with what the microcontroller needs to know of it: the model
// that answers there (or none yet), its clock gate and reset bit in RCC, and
// its interrupt lines. The address decoding, the clock gating, the APBxRSTR
// resets, the summary's list of unmodelled blocks used, and the memory map the
// ELF loader, the core and the debugger see all come from this one table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "io/memory_map.h"

namespace vb {

class Clock;
class Log;
class Scheduler;
class IrqSink;
class Rcc;
class Peripheral;
struct ChipRow;

// Why the system reset: RCC CSR's flags (PINRSTF, PORRSTF, SFTRSTF, IWDGRSTF, WWDGRSTF).
enum class ResetCause : uint8_t { Pin, Power, Software, Iwdg, Wwdg };

// What a model's constructor may take: the wiring every model shares.
struct ModelContext {
    Clock& clock;
    Log& log;
    Scheduler& scheduler;
    IrqSink& irq;
    Rcc& rcc;           // clock frequencies (pclk1_hz(), timer1_hz(), ...) and their changes
    const ChipRow& row; // its own row: name, base, interrupt lines
    // Resets the whole system (at the next instruction boundary).
    std::function<void(ResetCause)> system_reset = {};
};
// Builds a row's model; the microcontroller owns it.
using MakeModel = std::unique_ptr<Peripheral> (*)(const ModelContext&);

// The RCC register holding a block's clock-enable bit (AHBENR, APB1ENR, APB2ENR)
// and, for the APB buses, its reset bit (APB1RSTR, APB2RSTR).
enum class Bus : uint8_t { None, Ahb, Apb1, Apb2 };

// A block's lines into the NVIC, by IRQ number (0 = WWDG .. 59 = DMA2 channel 4/5).
struct IrqLines {
    std::array<uint8_t, 8> irq{};
    uint8_t count = 0;
    const uint8_t* begin() const { return irq.data(); }
    const uint8_t* end() const { return irq.data() + count; }
};
template <typename... T>
constexpr IrqLines irqs(T... n) {
    return IrqLines{{static_cast<uint8_t>(n)...}, sizeof...(T)};
}

struct ChipRow {
    enum Kind : uint8_t {
        Memory,      // directly mapped memory (flash, its boot alias, system memory, SRAM)
        Registers,   // a block of registers: a model, or unimplemented when it has none
        Bank,        // the FSMC bank the board's LCD hangs on
        BitBand,     // a bit-band alias of the 1 MB below it minus 32 MB
    };
    const char* name;
    uint32_t base, size;
    Kind kind = Registers;
    Bus bus = Bus::None;
    int8_t enable_bit = -1;  // clock gate: bit of the bus's ENR; -1: always clocked
    int8_t reset_bit = -1;   // bit of APBxRSTR; -1: none
    IrqLines lines{};
    MakeModel make = nullptr;  // null: unimplemented, or a model the Mcu binds itself
    uint32_t span = 0;         // bytes of registers the model decodes; 0: all of `size`
    MemRegion::Type memory = MemRegion::Io;  // Memory rows: what kind
};

// The rows, by base address.
std::span<const ChipRow> chip_rows();
// The row named `name` (exact), or null.
const ChipRow* find_row(const char* name);
// Memory and register windows as the debugger and the loaders see them:
// flash, its alias at 0, system memory, SRAM, and the I/O blocks merged into runs.
const MemoryMap& chip_memory_map();

// A model built from the context alone, for a row's `make`:
//   {"TIM2", 0x40000000, 0x400, ..., make_model<Timer>}
// with Timer(const ModelContext&).
template <typename T>
std::unique_ptr<Peripheral> make_model(const ModelContext& c) {
    return std::make_unique<T>(c);
}

}  // namespace vb
