// Cortex-M3 system control space: SysTick, the system control block and the NVIC.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"
#include "mcu/scheduler.h"

namespace vb {

// Counts processor cycles (CLKSOURCE = 1) or HCLK / 8 (CLKSOURCE = 0); computed
// from the virtual cycle count, so VAL reads are exact at any instruction.
class SysTick : public Peripheral {
public:
    enum Reg : uint32_t { CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC };
    SysTick(const Clock& clock, Log& log) : clock_(clock), log_(log) {}
    const char* name() const override { return "SysTick"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;

    // On the scheduler: woken where the counter reaches 0, and `pend` called
    // when that pends the exception (TICKINT).
    void attach(Scheduler& sched, std::function<void()> pend);

    // Advances the counter to now; returns true if it wrapped to 0 with TICKINT set
    // since the last call (the exception becomes pending, and `pend` is called).
    bool update();
    // Cycle at which the counter next reaches 0, or UINT64_MAX when it is stopped.
    uint64_t next_zero_cycle() const;
    bool enabled() const { return ctrl_ & 1; }
    uint32_t ctrl() const { return ctrl_; }
    uint32_t load() const { return load_; }
    uint32_t value();
    uint64_t wraps() const { return wraps_; }

private:
    uint64_t divider() const { return (ctrl_ & 4) ? 1 : 8; }
    void arm() {
        if (sched_) sched_->at(event_, next_zero_cycle());
    }
    const Clock& clock_;
    Log& log_;
    Scheduler* sched_ = nullptr;
    Scheduler::Id event_ = 0;
    std::function<void()> pend_;
    uint32_t ctrl_ = 0, load_ = 0, val_ = 0;
    // While running: the cycle at which the counter next reaches zero.
    uint64_t next_zero_ = 0;
    uint64_t wraps_ = 0;
};

// The exceptions as one table, by exception number (2 NMI, 3 HardFault, 4
// MemManage .. 15 SysTick, 16 + n for IRQ n): each one's priority and whether
// it is enabled, pending and active, and the order the active ones nest in.
// The registers at 0xE000E100 (ISER, ICER, ISPR, ICPR, IABR, IPR) are its IRQ
// half; the SCB's ICSR, SHPR and SHCSR show the rest. Kept as bitmaps, so that
// the look for a pending exception costs nothing while none is.
//
// The interrupt lines are levels (IrqSink): a line held high keeps its
// interrupt pending, and pends it again when its handler returns or software
// clears it.
class Nvic : public Peripheral, public IrqSink {
public:
    static constexpr int kIrqs = 60, kIrq0 = 16, kVectors = kIrq0 + kIrqs;
    static constexpr int kNmi = 2, kHardFault = 3, kSvc = 11, kPendSv = 14, kSysTick = 15;
    Nvic(const Clock& clock, Log& log) : clock_(clock), log_(log) {}
    const char* name() const override { return "NVIC"; }
    // Offsets from 0xE000E100.
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // The lines keep their levels: they belong to the peripherals driving them.
    void reset() override;
    void state(StateIO& io) override;
    void set_irq(int irq, bool level) override;
    // True once after a line pended an interrupt: the core must look.
    bool take_raised() { return std::exchange(raised_, false); }
    // Called when an exception becomes pending (SCR.SEVONPEND makes that an event).
    void on_pended(std::function<void()> fn) { pended_ = std::move(fn); }

    // The whole priority byte (-2 NMI, -1 HardFault); its group priority
    // under AIRCR.PRIGROUP, which alone decides preemption.
    int priority(int exc) const {
        return exc >= 4 ? prio_[exc] : exc == kNmi ? -2 : exc == kHardFault ? -1 : exc == 1 ? -3 : 0;
    }
    int group(int priority) const { return priority < 0 ? priority : priority & (0xFF << (prigroup_ + 1)) & 0xFF; }
    uint32_t prigroup() const { return prigroup_; }
    void set_prigroup(uint32_t g) { prigroup_ = g & 7; }
    // SHPR's bytes, exceptions 4..15; the four implemented bits.
    void set_priority(int exc, uint8_t p) { prio_[exc] = p & 0xF0; }
    // IRQs: their ISER bit; exceptions: always (the core decides escalation).
    bool enabled(int exc) const { return exc < kIrq0 || (enabled_ >> (exc - kIrq0) & 1); }
    bool pending(int exc) const { return exc < kIrq0 ? sys_pending_ >> exc & 1 : pending_ >> (exc - kIrq0) & 1; }
    bool active(int exc) const { return exc < kIrq0 ? sys_active_ >> exc & 1 : active_ >> (exc - kIrq0) & 1; }
    void set_pending(int exc, bool on);
    // Entry (on) and return (off); the innermost active last.
    void set_active(int exc, bool on);
    // The pending, enabled exception of the highest priority whose group
    // priority is below `below` (ties: the lower number), or 0.
    int best_pending(int below) const;
    // Takes it: no longer pending.
    int take_pending(int below) {
        const int e = best_pending(below);
        if (e) set_pending(e, false);
        return e;
    }
    // ICSR's view: the innermost active exception, how many are, an IRQ pending.
    int vectactive() const { return nesting_.empty() ? 0 : nesting_.back(); }
    size_t active_count() const { return nesting_.size(); }
    bool irq_pending() const { return pending_ & enabled_; }

private:
    const Clock& clock_;
    Log& log_;
    uint64_t enabled_ = 0, pending_ = 0, active_ = 0, levels_ = 0;  // IRQ n at bit n
    uint32_t sys_pending_ = 0, sys_active_ = 0;                      // exception n < 16 at bit n
    std::array<uint8_t, kVectors> prio_{};
    uint32_t prigroup_ = 0;
    std::vector<int> nesting_;
    bool raised_ = false;
    std::function<void()> pended_;
    void pended(uint64_t before) {
        if ((pending_ & ~before) && pended_) pended_();
    }
};

class Scb : public Peripheral {
public:
    // Offsets from 0xE000ED00.
    enum Reg : uint32_t {
        CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14, SHPR1 = 0x18, SHPR2 = 0x1C,
        SHPR3 = 0x20, SHCSR = 0x24, CFSR = 0x28, HFSR = 0x2C, DFSR = 0x30, MMFAR = 0x34, BFAR = 0x38, AFSR = 0x3C,
    };
    Scb(const Clock& clock, Log& log, Nvic& nvic) : clock_(clock), log_(log), nvic_(nvic) { reset(); }
    const char* name() const override { return "SCB"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override { io.tag("SCB")(vtor_)(scr_)(ccr_)(shcsr_)(cfsr)(hfsr)(mmfar)(bfar); }

    uint32_t vtor() const { return vtor_; }
    uint32_t ccr() const { return ccr_; }
    uint32_t scr() const { return scr_; }
    // SHCSR as the firmware reads it: the enables, and the active and pended
    // bits from the exceptions' table.
    uint32_t shcsr() const;
    // Priority byte of system handler `exc` (4..15); implemented bits only.
    uint8_t shp(int exc) const { return static_cast<uint8_t>(nvic_.priority(exc)); }
    uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
    // AIRCR.SYSRESETREQ written with its key: the system resets.
    std::function<void()> on_reset_request;

private:
    const Clock& clock_;
    Log& log_;
    Nvic& nvic_;
    uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0x200;
    uint32_t shcsr_ = 0;  // the enables, bits 18:16
};

// The debug registers a firmware uses for time: DEMCR (0xE000EDFC, at offset
// 0xC of the 0xE000EDF0 block), whose TRCENA powers the DWT, and the DWT's
// cycle counter (CTRL.CYCCNTENA, CYCCNT); and STIR (0xE000EF00), which pends
// an interrupt by number. One model, three windows: `window` says which.
class DebugRegs : public Peripheral {
public:
    enum Window { Demcr, Dwt, Stir };
    DebugRegs(const Clock& clock, Log& log, Nvic& nvic, Window w, DebugRegs* shared = nullptr)
        : clock_(clock), log_(log), nvic_(nvic), window_(w), state_(shared ? shared->state_ : own_) {}
    const char* name() const override { return window_ == Dwt ? "DWT" : window_ == Stir ? "STIR" : "DEMCR"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override { state_ = State{}; }
    // The three windows share one state: the DEMCR window saves it.
    void state(StateIO& io) override {
        io.tag(name());
        if (&state_ == &own_) io(state_);
    }
    // Counting: DEMCR.TRCENA and DWT_CTRL.CYCCNTENA.
    bool counting() const { return (state_.demcr >> 24 & 1) && (state_.ctrl & 1); }
    uint32_t cyccnt() const;

private:
    struct State {
        uint32_t demcr = 0, ctrl = 0;
        uint32_t count = 0;       // CYCCNT when it last stopped or was written
        uint64_t since = 0;       // the cycle it has counted from, while counting
    };
    void set_counting(uint32_t demcr, uint32_t ctrl);
    const Clock& clock_;
    Log& log_;
    Nvic& nvic_;
    Window window_;
    State own_;
    State& state_;
};

}  // namespace vb
