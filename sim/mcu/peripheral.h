// A memory-mapped peripheral model: plain C++, testable without the CPU.
#pragma once

#include <cstdint>
#include <string>

#include "io/state.h"

namespace vb {

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual const char* name() const = 0;
    // `offset` from the peripheral's base, `width` in bytes (1, 2 or 4).
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, unsigned width, uint32_t value) = 0;
    // What a read would return, without its side effects (for debuggers and
    // tests). The default suits registers whose reads change nothing.
    virtual uint32_t peek(uint32_t offset, unsigned width) { return read(offset, width); }
    // Documented reset values.
    virtual void reset() = 0;
    // The clock gate in RCC opened or closed (the microcontroller already keeps
    // a gated block's registers from the firmware; a model that counts time
    // stops and starts here).
    virtual void set_clock_enabled(bool /*on*/) {}
    // Processor cycles the last access held the bus beyond the instruction's own cycle.
    virtual uint32_t wait_cycles(bool /*write*/) const { return 0; }
    // Saves or loads (io.loading()) every field that changes while the board
    // runs, in one order; what wiring gives at construction stays out. Every
    // model overrides it; the default refuses, so a model without one cannot
    // be part of a snapshot unnoticed.
    virtual void state(StateIO&) { throw Error(std::string(name()) + ": its state cannot be saved"); }
};

// Where a peripheral's interrupt requests go: the NVIC's lines, by IRQ number
// (0 = WWDG .. 59 = DMA2 channel 4/5). A request is a level: the NVIC pends
// the interrupt while it is high, and again after the handler returns if the
// source still asks.
class IrqSink {
public:
    virtual ~IrqSink() = default;
    virtual void set_irq(int irq, bool level) = 0;
};

}  // namespace vb
