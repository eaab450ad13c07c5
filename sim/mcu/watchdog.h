// The two watchdogs (RM0008 sections 19 and 20), on the scheduler: each
// wakes only at the instant it would act.
//   IWDG: KR keys (0xCCCC start, 0xAAAA reload, 0x5555 unlocks PR and RLR),
//         a 12-bit down-counter from the 40 kHz LSI through PR; 0 resets.
//   WWDG: a 7-bit down-counter from PCLK1 / 4096 / 2^WDGTB; T6 clearing
//         (0x40 to 0x3F) resets, and so does a refresh while the counter is
//         above the window; at 0x40 the early wake-up interrupt (EWI).
#pragma once

#include <cstdint>
#include <functional>

#include "mcu/chip_map.h"
#include "mcu/peripheral.h"
#include "mcu/scheduler.h"

namespace vb {

class Clock;
class Log;
class Rcc;

class Iwdg : public Peripheral {
public:
    static constexpr uint64_t kLsiPs = 25'000'000;  // 40 kHz
    enum Reg : uint32_t { KR = 0x0, PR = 0x4, RLR = 0x8, SR = 0xC };
    explicit Iwdg(const ModelContext& c);
    const char* name() const override { return "IWDG"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;

    bool running() const { return running_; }
    // The counter now (RLR while stopped).
    uint32_t counter() const;

private:
    uint64_t tick_ps() const { return kLsiPs * (4u << (pr_ > 6 ? 6 : pr_)); }
    void reload();
    void arm();
    Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    std::function<void(ResetCause)> reset_;
    Scheduler::Id event_;
    bool running_ = false, unlocked_ = false;
    uint32_t pr_ = 0, rlr_ = 0xFFF;
    uint64_t reload_ps_ = 0;    // when the counter last took RLR
    uint64_t pr_busy_ps_ = 0, rlr_busy_ps_ = 0;  // SR.PVU, SR.RVU until then
};

class Wwdg : public Peripheral {
public:
    enum Reg : uint32_t { CR = 0x0, CFR = 0x4, SR = 0x8 };
    explicit Wwdg(const ModelContext& c);
    const char* name() const override { return "WWDG"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;
    void set_clock_enabled(bool on) override;

    // T[6:0] now.
    uint32_t counter() const;

private:
    uint64_t period() const;  // processor cycles per count
    void rebase();
    void arm();
    void due(uint64_t cycle);
    Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    IrqSink& irq_;
    Rcc& rcc_;
    int line_;
    std::function<void(ResetCause)> reset_;
    Scheduler::Id event_;
    bool clocked_ = false;
    uint32_t cr_ = 0x7F, cfr_ = 0x7F, sr_ = 0;
    uint32_t count_ = 0x7F;   // T at base_
    uint64_t base_ = 0;       // the cycle count_ held (counting from there while clocked)
};

}  // namespace vb
