// A memory-mapped peripheral model: plain C++, testable without the CPU.
#pragma once

#include <cstdint>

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
    // Processor cycles the last access held the bus beyond the instruction's own cycle.
    virtual uint32_t wait_cycles(bool /*write*/) const { return 0; }
};

}  // namespace vb
