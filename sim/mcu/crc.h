// STM32F1 CRC calculation unit (RM0008 4): DR, IDR and CR.RESET. Each word
// written to DR goes into a CRC-32 with the polynomial 0x04C11DB7, most
// significant bit first, from 0xFFFFFFFF, with no reflection and no final
// XOR, as silicon computes it; the unit takes 4 AHB cycles per word, and a
// read of DR before they have passed waits for them.
#pragma once

#include <cstdint>
#include <memory>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"

namespace vb {

struct ModelContext;

class Crc : public Peripheral {
public:
    enum Reg : uint32_t { DR = 0x00, IDR = 0x04, CR = 0x08 };
    static constexpr uint32_t kPoly = 0x04C11DB7, kInit = 0xFFFFFFFF;

    Crc(const Clock& clock, Log& log) : clock_(clock), log_(log) {}
    explicit Crc(const ModelContext& c);

    const char* name() const override { return "CRC"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    uint32_t wait_cycles(bool write) const override { return write ? 0 : read_wait_; }
    void state(StateIO& io) override;

    // One word into a CRC.
    static uint32_t step(uint32_t crc, uint32_t word);

private:
    const Clock& clock_;
    Log& log_;
    uint32_t dr_ = kInit, idr_ = 0;
    uint64_t ready_ = 0;  // the cycle the last word's computation ends
    uint32_t read_wait_ = 0;
};

}  // namespace vb
