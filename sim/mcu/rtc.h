// The real-time clock (RM0008 section 18): a 20-bit prescaler and a 32-bit
// counter clocked by RTCCLK (LSE, LSI or HSE / 128, as RCC BDCR selects), the
// second, alarm and overflow flags, on the scheduler: the counter is worked
// out from virtual time when looked at, and wakes the board only at an instant
// that raises something.
//
// Its prescaler, divider, counter and alarm sit in the backup domain: a system
// reset keeps them counting and clears only CRH and CRL (the APB interface);
// BDRST or a power-on clears them. PRL, CNT and ALR take writes in
// configuration mode only (CRL CNF); they reach the counter when CNF clears,
// three RTCCLK periods later, with CRL RTOFF low meanwhile. After a reset, CNT
// and DIV read stale until CRL RSF says the interface has caught up.
#pragma once

#include <cstdint>
#include <functional>

#include "mcu/chip_map.h"
#include "mcu/peripheral.h"
#include "mcu/scheduler.h"

namespace vb {

class Clock;
class Log;

class Rtc : public Peripheral {
public:
    enum Reg : uint32_t {
        CRH = 0x00, CRL = 0x04, PRLH = 0x08, PRLL = 0x0C, DIVH = 0x10, DIVL = 0x14,
        CNTH = 0x18, CNTL = 0x1C, ALRH = 0x20, ALRL = 0x24,
    };
    // CRL's flags.
    static constexpr uint32_t SECF = 1u << 0, ALRF = 1u << 1, OWF = 1u << 2, RSF = 1u << 3, CNF = 1u << 4,
                              RTOFF = 1u << 5;
    static constexpr int kWriteEdges = 3;  // RTCCLK periods a configuration write takes

    explicit Rtc(const ModelContext& c);
    const char* name() const override { return "RTC"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;

    // BDRST or a power-on.
    void backup_reset();
    // The alarm's line into EXTI (line 17): it follows ALRF.
    void on_alarm(std::function<void(bool)> fn) { alarm_ = std::move(fn); }

    // Now, for tests and the debugger.
    uint32_t counter();
    uint32_t divider();
    uint32_t rtcclk_hz() const { return hz_; }

private:
    void sync();
    void advance(uint64_t edges);
    void step(uint64_t edges);
    void tick(uint64_t ticks);
    void commit();
    void clock_changed();
    void arm();
    void update_irq();
    void set_flags(uint32_t flags);
    uint64_t edge_ps(uint64_t edge) const;
    void write_config(uint32_t reg, uint32_t value);

    const Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    IrqSink& irq_;
    Rcc& rcc_;
    int line_;
    Scheduler::Id event_;
    std::function<void(bool)> alarm_;

    uint32_t crh_ = 0, flags_ = 0;  // flags_: CRL's SECF, ALRF, OWF, RSF, CNF
    uint32_t prl_ = 0x8000, div_ = 0x8000, cnt_ = 0, alr_ = 0xFFFFFFFF;
    // Configuration writes: the halves written (bit per PRLH..ALRL), held until CNF clears.
    uint32_t held_prl_ = 0, held_cnt_ = 0, held_alr_ = 0, held_ = 0;
    bool committing_ = false;  // RTOFF low until edge commit_edge_
    uint64_t commit_edge_ = 0;
    // RTCCLK: hz_ from anchor_ps_, when edge number anchor_edges_ was; edges_ counted so far.
    uint32_t hz_ = 0;
    uint64_t anchor_ps_ = 0, anchor_edges_ = 0, edges_ = 0;
    uint64_t rsf_edge_ = 1;  // RSF sets at this edge
    bool stale_ = false, warned_ = false;  // after a reset, until RSF sets
};

}  // namespace vb
