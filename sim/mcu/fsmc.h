// STM32F103 FSMC, NOR/SRAM bank 1: the control and timing registers of its four
// sub-banks, and what one asynchronous access costs under their settings.
#pragma once

#include <array>
#include <cstdint>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"

namespace vb {

class Fsmc : public Peripheral {
public:
    // Register offsets of sub-bank n (1..4).
    static constexpr uint32_t bcr_offset(int n) { return 8u * (n - 1); }
    static constexpr uint32_t btr_offset(int n) { return 8u * (n - 1) + 4; }
    static constexpr uint32_t bwtr_offset(int n) { return 0x104 + 8u * (n - 1); }

    // BCRx bits.
    static constexpr uint32_t kBcrMbken = 1u << 0;     // memory bank enable
    static constexpr uint32_t kBcrMuxen = 1u << 1;     // address/data multiplexed
    static constexpr uint32_t kBcrBursten = 1u << 8;   // synchronous burst reads
    static constexpr uint32_t kBcrExtmod = 1u << 14;   // writes timed by BWTRx
    static constexpr uint32_t kBcrCburstrw = 1u << 19; // synchronous burst writes

    // BCRx MTYP[3:2] (00 SRAM, 01 PSRAM, 10 NOR, 11 reserved), MWID[5:4] (00 8-bit, 01 16-bit, else reserved).
    static constexpr uint32_t mtyp(uint32_t bcr) { return (bcr >> 2) & 0x3; }
    static constexpr uint32_t mwid(uint32_t bcr) { return (bcr >> 4) & 0x3; }

    // BTRx / BWTRx fields: ADDSET[3:0], ADDHLD[7:4], DATAST[15:8], ACCMOD[29:28].
    static constexpr uint32_t addset(uint32_t t) { return t & 0xF; }
    static constexpr uint32_t addhld(uint32_t t) { return (t >> 4) & 0xF; }
    static constexpr uint32_t datast(uint32_t t) { return (t >> 8) & 0xFF; }
    static constexpr uint32_t accmod(uint32_t t) { return (t >> 28) & 0x3; }
    static constexpr uint32_t kAccessModeD = 3;

    Fsmc(const Clock& clock, Log& log) : clock_(clock), log_(log) { reset(); }

    const char* name() const override { return "FSMC"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // Register reset values; the clock gate belongs to RCC and stays as it is.
    void reset() override;
    void state(StateIO& io) override {
        io.tag("FSMC")(clocked_)(bcr_)(btr_)(bwtr_);
        cycles_valid_ = 0;
    }

    // Clock gate from RCC AHBENR bit 8: a gated FSMC ignores writes and reads 0.
    void set_clock_enabled(bool on) override { clocked_ = on; }
    bool clock_enabled() const { return clocked_; }

    // Inspection, sub-bank 1..4.
    uint32_t bcr(int subbank) const { return bcr_.at(subbank - 1); }
    uint32_t btr(int subbank) const { return btr_.at(subbank - 1); }
    uint32_t bwtr(int subbank) const { return bwtr_.at(subbank - 1); }
    // The FSMC drives the sub-bank's chip select: clocked and MBKEN set.
    bool bank_enabled(int subbank) const { return clocked_ && (bcr(subbank) & kBcrMbken); }
    // Data bus width of the sub-bank in bits: 8 or 16 (a reserved MWID is
    // reported when written and taken as 16).
    unsigned bus_width(int subbank) const { return mwid(bcr(subbank)) == 0 ? 8 : 16; }
    // HCLK cycles of one asynchronous access to the sub-bank (asked at every
    // access: kept, and worked out again when a register changes).
    uint32_t access_cycles(int subbank, bool write) const {
        const int i = (subbank - 1) * 2 + (write ? 1 : 0);
        if (!(cycles_valid_ >> i & 1)) {
            cycles_[i] = work_out_cycles(subbank, write);
            cycles_valid_ |= 1u << i;
        }
        return cycles_[i];
    }

private:
    // The register at `offset` and its writable bits; logs and gives null for any other address.
    uint32_t* reg_at(uint32_t offset, uint32_t& mask);

    const Clock& clock_;
    Log& log_;
    bool clocked_ = false;
    uint32_t work_out_cycles(int subbank, bool write) const;
    std::array<uint32_t, 4> bcr_{}, btr_{}, bwtr_{};
    mutable std::array<uint32_t, 8> cycles_{};
    mutable uint32_t cycles_valid_ = 0;
};

}  // namespace vb
