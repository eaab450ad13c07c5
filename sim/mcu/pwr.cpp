#include "mcu/pwr.h"

#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/rcc.h"

namespace vb {

namespace {
// CR: LPDS, PDDS, CWUF, CSBF, PVDE, PLS[7:5], DBP. CSR: WUF, SBF, PVDO, EWUP.
constexpr uint32_t kCrBits = 0x1FF, CWUF = 1u << 2, CSBF = 1u << 3, kCsrBits = 0x107, EWUP = 1u << 8;
}  // namespace

Pwr::Pwr(const ModelContext& c) : clock_(c.clock), log_(c.log) {
    c.rcc.set_backup_access([this] { return dbp(); });
}

uint32_t Pwr::read(uint32_t offset, unsigned width) {
    if (width == 1) log_.guest_error(clock_.ps(), "PWR: 8-bit read: the registers take half-words or words");
    switch (offset & ~3u) {
    case CR: return cr_;
    // PVDO stays 0: VDD is above the threshold PLS selects (2.2 to 2.9 V).
    case CSR: return csr_;
    default: log_.guest_error(clock_.ps(), "PWR: read of reserved offset " + hex(offset, 1)); return 0;
    }
}

void Pwr::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width == 1) log_.guest_error(clock_.ps(), "PWR: 8-bit write: the registers take half-words or words");
    switch (offset & ~3u) {
    case CR:
        if (value & ~kCrBits) log_.guest_error(clock_.ps(), "PWR: CR bits 31:9 are reserved (" + hex(value) + " written)");
        // CWUF and CSBF clear WUF and SBF, and read as 0.
        if (value & CWUF) csr_ &= ~1u;
        if (value & CSBF) csr_ &= ~2u;
        cr_ = value & kCrBits & ~(CWUF | CSBF);
        break;
    case CSR:
        // WUF, SBF and PVDO are read-only: a read-modify-write writes them back unharmed.
        if (value & ~kCsrBits)
            log_.guest_error(clock_.ps(), "PWR: CSR bits 31:9 and 7:3 are reserved (" + hex(value) + " written)");
        csr_ = (csr_ & ~EWUP) | (value & EWUP);
        break;
    default: log_.guest_error(clock_.ps(), "PWR: write to reserved offset " + hex(offset, 1)); break;
    }
}

}  // namespace vb
