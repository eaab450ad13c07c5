/*
 * Models the CRC unit as a running value that is updated at once, with the hardware's delay kept
 * apart as a time stamp. A write to DR folds the word in and notes when the result is due; a read
 * before then returns the finished value and leaves the remaining cycles for wait_cycles() to
 * report.
 */
#include "mcu/crc.h"

#include "mcu/chip_map.h"

namespace vb {

Crc::Crc(const ModelContext& c) : Crc(c.clock, c.log) {}

// The bit shifted out at the top decides whether the polynomial is folded in. From 0, the word 1
// shifts up for 31 rounds to 0x80000000, and the last round gives 0x04C11DB7.
uint32_t Crc::step(uint32_t crc, uint32_t word) {
    crc ^= word;
    for (int i = 0; i < 32; ++i) crc = crc & 0x80000000u ? crc << 1 ^ kPoly : crc << 1;
    return crc;
}

void Crc::reset() {
    dr_ = kInit;
    idr_ = 0;
    ready_ = 0;
    read_wait_ = 0;
}

void Crc::state(StateIO& io) {
    io.tag("CRC");
    io(dr_)(idr_)(ready_)(read_wait_);
}

uint32_t Crc::peek(uint32_t offset, unsigned /*width*/) {
    switch (offset) {
    case DR: return dr_;
    case IDR: return idr_;
    default: return 0;  // CR.RESET reads 0; the rest is reserved
    }
}

uint32_t Crc::read(uint32_t offset, unsigned width) {
    // Cleared first so that a wait left by an earlier DR read isn't charged to another register.
    read_wait_ = 0;
    if (offset == DR) {
        const uint64_t now = clock_.cycles();
        // The read's own cycle counts towards the delay: after a write at cycle 100, ready_ is
        // 104, so a read at 101 waits 2 and one at 103 waits 0.
        if (ready_ > now + 1) read_wait_ = static_cast<uint32_t>(ready_ - now - 1);
    }
    if (offset > CR || (offset & 3) || (offset == DR && width != 4))
        log_.guest_error(clock_.ps(), "CRC: " + std::to_string(width) + "-byte read at offset " + hex(offset, 2) +
                                          (offset > CR ? ", which is reserved" : ": DR takes words only"));
    return peek(offset, width);
}

void Crc::write(uint32_t offset, unsigned width, uint32_t value) {
    auto error = [&](const std::string& why) { log_.guest_error(clock_.ps(), "CRC: " + why); };
    switch (offset) {
    case DR:
        if (width != 4) {
            error(std::to_string(width) + "-byte write to CRC_DR: it takes words only (ignored)");
            return;
        }
        dr_ = step(dr_, value);
        ready_ = clock_.cycles() + 4;
        return;
    case IDR:
        if (value & ~0xFFu) error("CRC_IDR written with reserved bits " + hex(value & ~0xFFu));
        idr_ = value & 0xFF;
        return;
    case CR:
        if (value & ~1u) error("CRC_CR written with reserved bits " + hex(value & ~1u));
        // Only the CRC restarts; IDR keeps its byte, unlike in reset().
        if (value & 1) dr_ = kInit;  // RESET: reads 0 again at once
        return;
    default: error("write to reserved offset " + hex(offset, 2) + " (ignored)");
    }
}

}  // namespace vb
