/*
 * Emulates the backup registers: 42 half-words of data plus the RTCCR, CR and CSR control
 * registers. Reads are open, while a write must first be allowed by the Rcc. Contents are cleared
 * through the Rcc's backup reset callback. Settings whose effect is not simulated are stored and
 * logged.
 */
#include "mcu/bkp.h"

#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/rcc.h"

namespace vb {

namespace {
// RTCCR: CAL[6:0], CCO, ASOE, ASOS. CR: TPE, TPAL. CSR: CTE, CTI (write-only), TPIE, TEF, TIF (read-only).
constexpr uint32_t kRtccrBits = 0x3FF, CCO = 1u << 7, ASOE = 1u << 8, kCrBits = 0x3, TPE = 1u << 0;
constexpr uint32_t CTE = 1u << 0, CTI = 1u << 1, TPIE = 1u << 2, TEF = 1u << 8, TIF = 1u << 9;
}  // namespace

Bkp::Bkp(const ModelContext& c) : clock_(c.clock), log_(c.log), rcc_(c.rcc) {
    // The callback captures this, so the object must not move or go away while the Rcc can still
    // call it.
    c.rcc.on_backup_reset([this] { backup_reset(); });
}

void Bkp::backup_reset() {
    dr_.fill(0);
    rtccr_ = cr_ = csr_ = 0;
}

// DR1-DR10 at 0x04-0x28, DR11-DR42 at 0x40-0xBC.
int Bkp::data_index(uint32_t offset) {
    // Never returns 0: offset 0x00 gives -1, so callers can test n > 0 for a data register. The
    // second bank runs from 0x40, index 11, to 0xBC, 31 + 11 = 42.
    const uint32_t w = offset & ~3u;
    if (w >= 0x04 && w <= 0x28) return static_cast<int>(w / 4);
    if (w >= 0x40 && w <= 0xBC) return static_cast<int>((w - 0x40) / 4 + 11);
    return -1;
}

uint32_t Bkp::read(uint32_t offset, unsigned width) {
    if (width == 1) log_.guest_error(clock_.ps(), "BKP: 8-bit read: the registers take half-words or words");
    if (const int n = data_index(offset); n > 0) return dr_[n - 1];
    switch (offset & ~3u) {
    case RTCCR: return rtccr_;
    case CR: return cr_;
    case CSR: return csr_;
    default: log_.guest_error(clock_.ps(), "BKP: read of reserved offset " + hex(offset, 1)); return 0;
    }
}

void Bkp::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width == 1) log_.guest_error(clock_.ps(), "BKP: 8-bit write: the registers take half-words or words");
    const int n = data_index(offset);
    const uint32_t w = offset & ~3u;
    if (n < 0 && w != RTCCR && w != CR && w != CSR) {
        log_.guest_error(clock_.ps(), "BKP: write to reserved offset " + hex(offset, 1));
        return;
    }
    const std::string reg = n > 0 ? "DR" + std::to_string(n) : w == RTCCR ? "RTCCR" : w == CR ? "CR" : "CSR";
    // A refused write ends here, before any register changes. Reserved offsets were already turned
    // away above, so they don't reach this check.
    if (!rcc_.backup_write_allowed(("BKP " + reg).c_str())) return;
    const uint32_t bits = n > 0 ? 0xFFFF : w == RTCCR ? kRtccrBits : w == CR ? kCrBits : (CTE | CTI | TPIE | TEF | TIF);
    if (value & ~bits)
        log_.guest_error(clock_.ps(), "BKP: " + reg + " reserved bits written (" + hex(value) + "), ignored");
    if (n > 0) {
        // Data registers keep the low 16 bits; higher bits were reported above.
        dr_[n - 1] = static_cast<uint16_t>(value);
        return;
    }
    switch (w) {
    case RTCCR:
        rtccr_ = value & kRtccrBits;
        if (rtccr_ & 0x7F) log_.unimp(clock_.ps(), "BKP: RTCCR CAL: the RTC counts without the calibration's skipped pulses");
        if (rtccr_ & (CCO | ASOE)) log_.unimp(clock_.ps(), "BKP: RTCCR CCO/ASOE: no output on the TAMPER pin");
        break;
    case CR:
        cr_ = value & kCrBits;
        if (cr_ & TPE) log_.unimp(clock_.ps(), "BKP: CR TPE: nothing drives the TAMPER pin, no tamper event comes");
        break;
    default:
        // CTE and CTI clear TEF and TIF, and read as 0; only TPIE is kept.
        if (value & CTE) csr_ &= ~TEF;
        if (value & CTI) csr_ &= ~TIF;
        // TEF and TIF come from the old value, never from the write. With CSR at 0x304, writing
        // 0x5 clears TEF and leaves 0x204.
        csr_ = (csr_ & (TEF | TIF)) | (value & TPIE);
        break;
    }
}

}  // namespace vb
