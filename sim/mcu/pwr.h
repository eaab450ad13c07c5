// The power controller (RM0008 section 5.4) as far as the board needs it: CR's
// DBP, which opens the backup domain (BKP, RTC, RCC BDCR) to writes, and the
// rest of CR and CSR reading back. Sleep, Stop and Standby are the core's; the
// supply is a steady 3.3 V, above every PVD threshold.
#pragma once

#include <cstdint>

#include "mcu/chip_map.h"
#include "mcu/peripheral.h"

namespace vb {

class Clock;
class Log;

class Pwr : public Peripheral {
public:
    enum Reg : uint32_t { CR = 0x0, CSR = 0x4 };
    explicit Pwr(const ModelContext& c);
    const char* name() const override { return "PWR"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override { cr_ = csr_ = 0; }
    void state(StateIO& io) override { io.tag("PWR")(cr_)(csr_); }

    bool dbp() const { return cr_ & (1u << 8); }

private:
    const Clock& clock_;
    Log& log_;
    uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace vb
