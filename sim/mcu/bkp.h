// The backup registers (RM0008 section 6): DR1-DR42, RTCCR, CR and CSR. They
// sit in the backup domain: a system reset or BKPRST (the APB interface's
// reset) leaves them as they were, BDRST or a power-on clears them, and they
// take writes only while PWR CR's DBP is set. The board has nothing on the
// TAMPER pin (PC13): a tamper event never comes.
#pragma once

#include <array>
#include <cstdint>

#include "mcu/chip_map.h"
#include "mcu/peripheral.h"

namespace vb {

class Clock;
class Log;

class Bkp : public Peripheral {
public:
    static constexpr int kDataRegs = 42;
    enum Reg : uint32_t { RTCCR = 0x2C, CR = 0x30, CSR = 0x34 };
    explicit Bkp(const ModelContext& c);
    const char* name() const override { return "BKP"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override {}  // the interface only: the registers are the backup domain's
    void state(StateIO& io) override { io.tag("BKP")(dr_)(rtccr_)(cr_)(csr_); }

    // BDRST or a power-on.
    void backup_reset();
    // DRn (1..42), or -1 for an offset that holds none.
    static int data_index(uint32_t offset);
    uint16_t dr(int n) const { return dr_[n - 1]; }
    uint32_t rtccr() const { return rtccr_; }

private:
    const Clock& clock_;
    Log& log_;
    Rcc& rcc_;
    std::array<uint16_t, kDataRegs> dr_{};
    uint32_t rtccr_ = 0, cr_ = 0, csr_ = 0;
};

}  // namespace vb
