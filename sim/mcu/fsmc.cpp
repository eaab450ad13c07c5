#include "mcu/fsmc.h"

#include <cstdio>
#include <string>

namespace vb {

namespace {
// Writable bits. BCRx bit 7 is reserved yet resets to 1 and reads back what is
// written; BWTRx bits 19:16 likewise keep the ones of the reset value.
constexpr uint32_t kBcrMask = 0x0008FFFF;
constexpr uint32_t kTimingMask = 0x3FFFFFFF;
constexpr uint32_t kBcr1Reset = 0x000030DB, kBcrReset = 0x000030D2, kTimingReset = 0x0FFFFFFF;
// BCR1/BTR1 .. BCR4/BTR4 fill the first 0x20 bytes.
constexpr uint32_t kBtrEnd = 0x20;
// The NAND / PC Card banks' registers, which the board does not model.
constexpr uint32_t kNandFirst = 0x060, kNandLast = 0x0A4;

std::string where(uint32_t offset) {
    char b[48];
    std::snprintf(b, sizeof b, "FSMC: offset 0x%03X", offset);
    return b;
}

// Registers take aligned words only.
std::string bad_width(unsigned width) { return width == 4 ? "unaligned" : std::to_string(width * 8) + "-bit"; }
}  // namespace

void Fsmc::reset() {
    bcr_ = {kBcr1Reset, kBcrReset, kBcrReset, kBcrReset};
    btr_.fill(kTimingReset);
    bwtr_.fill(kTimingReset);
    cycles_valid_ = 0;
}

uint32_t Fsmc::work_out_cycles(int subbank, bool write) const {
    // Asynchronous access in mode 1 / mode A, after the reference manual's
    // waveforms, where a field value n lasts n + 1 HCLK: an address phase of
    // ADDSET + 1, a data phase of DATAST + 1, and for a write one HCLK more
    // (NWE rises one cycle before NEx). A multiplexed bus and mode D hold the
    // address for another ADDHLD + 1. With extended mode on, writes take their
    // timing from BWTRx.
    // BTR4 0x00000200 (ADDSET 0, DATAST 2): a read takes 4 HCLK, a write 5.
    const uint32_t ctl = bcr(subbank);
    const uint32_t t = write && (ctl & kBcrExtmod) ? bwtr(subbank) : btr(subbank);
    uint32_t cycles = addset(t) + 1 + datast(t) + 1 + (write ? 1 : 0);
    if ((ctl & kBcrMuxen) || ((ctl & kBcrExtmod) && accmod(t) == kAccessModeD)) cycles += addhld(t) + 1;
    return cycles;
}

uint32_t* Fsmc::reg_at(uint32_t offset, uint32_t& mask) {
    mask = kTimingMask;
    if (offset < kBtrEnd) {
        if (offset % 8) return &btr_[offset / 8];
        mask = kBcrMask;
        return &bcr_[offset / 8];
    }
    if (offset >= bwtr_offset(1) && offset <= bwtr_offset(4) && (offset - bwtr_offset(1)) % 8 == 0)
        return &bwtr_[(offset - bwtr_offset(1)) / 8];
    if (offset >= kNandFirst && offset <= kNandLast)
        log_.unimp(clock_.ps(), where(offset) + ": NAND/PC Card registers are not modelled");
    else
        log_.guest_error(clock_.ps(), where(offset) + ": reserved address");
    return nullptr;
}

uint32_t Fsmc::read(uint32_t offset, unsigned width) {
    if (!clocked_) {
        log_.guest_error_with(clock_.ps(), [&] { return where(offset) + " read with the FSMC clock off"; });
        return 0;
    }
    if (width != 4 || offset % 4) {
        log_.guest_error(clock_.ps(), where(offset) + ": " + bad_width(width) + " read (ignored)");
        return 0;
    }
    uint32_t mask;
    const uint32_t* r = reg_at(offset, mask);
    return r ? *r : 0;
}

void Fsmc::write(uint32_t offset, unsigned width, uint32_t value) {
    if (!clocked_) {
        log_.guest_error_with(clock_.ps(), [&] { return where(offset) + " written with the FSMC clock off (ignored)"; });
        return;
    }
    if (width != 4 || offset % 4) {
        log_.guest_error(clock_.ps(), where(offset) + ": " + bad_width(width) + " write (ignored)");
        return;
    }
    uint32_t mask;
    uint32_t* r = reg_at(offset, mask);
    if (!r) return;
    *r = value & mask;
    cycles_valid_ = 0;
    if (mask == kBcrMask) {
        if (value & (kBcrBursten | kBcrCburstrw))
            log_.unimp(clock_.ps(), where(offset) + ": synchronous mode (accesses stay asynchronous)");
        // PSRAM and NOR take the SRAM's asynchronous cycle here (mode 2 only adds NADV).
        if (mtyp(value) == 3) log_.guest_error(clock_.ps(), where(offset) + ": MTYP 11 is reserved");
        if (mwid(value) > 1)
            log_.guest_error(clock_.ps(), where(offset) + ": MWID " + (mwid(value) == 2 ? "10" : "11") +
                                              " is reserved (taken as 16 bits)");
    } else if (datast(value) == 0) {
        log_.guest_error(clock_.ps(), where(offset) + ": DATAST 0 is reserved");
    }
}

}  // namespace vb
