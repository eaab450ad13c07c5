// Cortex-M3 system control space: SysTick, the system control block and the NVIC.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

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

class Scb : public Peripheral {
public:
    // Offsets from 0xE000ED00.
    enum Reg : uint32_t {
        CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14, SHPR1 = 0x18, SHPR2 = 0x1C,
        SHPR3 = 0x20, SHCSR = 0x24, CFSR = 0x28, HFSR = 0x2C, DFSR = 0x30, MMFAR = 0x34, BFAR = 0x38, AFSR = 0x3C,
    };
    Scb(const Clock& clock, Log& log) : clock_(clock), log_(log) { reset(); }
    const char* name() const override { return "SCB"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override {
        io.tag("SCB")(vtor_)(aircr_)(scr_)(ccr_)(shcsr_)(shp_)(cfsr)(hfsr)(mmfar)(bfar);
        io(nmi_pending)(pendsv_pending)(systick_pending)(vectactive)(active_count)(active_mask);
    }

    uint32_t vtor() const { return vtor_; }
    uint32_t prigroup() const { return (aircr_ >> 8) & 7; }
    uint32_t ccr() const { return ccr_; }
    uint32_t scr() const { return scr_; }
    uint32_t shcsr() const { return shcsr_; }
    // SHCSR's pended bits, of SVCall and the configurable faults (4, 5, 6, 11):
    // an exception that could not be taken yet, the SVC or fault stays pending.
    // Any other exception has none (0).
    static constexpr uint32_t pended_mask(int exc) {
        return exc == 4 ? 1u << 13 : exc == 5 ? 1u << 14 : exc == 6 ? 1u << 12 : exc == 11 ? 1u << 15 : 0;
    }
    bool pended(int exc) const { return shcsr_ & pended_mask(exc); }
    void set_pended(int exc, bool on) { shcsr_ = on ? shcsr_ | pended_mask(exc) : shcsr_ & ~pended_mask(exc); }
    // Priority byte of system handler `exc` (4..15); implemented bits only.
    uint8_t shp(int exc) const { return shp_[exc - 4]; }
    uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
    // Set by writes to ICSR; the board takes them.
    bool nmi_pending = false, pendsv_pending = false, systick_pending = false;
    uint32_t vectactive = 0;  // maintained by the board
    uint32_t active_count = 0;  // exceptions active, nested
    uint32_t active_mask = 0;   // bit per system exception number (4..15) active
    // ICSR's VECTPENDING (the best pending exception's number) and ISRPENDING (an
    // interrupt pending), from the microcontroller.
    std::function<uint32_t()> pending_state;

private:
    const Clock& clock_;
    Log& log_;
    uint32_t vtor_ = 0, aircr_ = 0xFA050000, scr_ = 0, ccr_ = 0x200, shcsr_ = 0;
    std::array<uint8_t, 12> shp_{};
};

// The interrupt lines are levels (IrqSink): a line held high keeps its
// interrupt pending, and pends it again when its handler returns or software
// clears it.
class Nvic : public Peripheral, public IrqSink {
public:
    static constexpr int kIrqs = 60;
    Nvic(const Clock& clock, Log& log) : clock_(clock), log_(log) {}
    const char* name() const override { return "NVIC"; }
    // Offsets from 0xE000E100.
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // The lines keep their levels: they belong to the peripherals driving them.
    void reset() override { enabled_ = active_ = 0, pending_ = levels_; prio_.fill(0); }
    void state(StateIO& io) override { io.tag("NVIC")(enabled_)(pending_)(active_)(levels_)(prio_); }
    void set_irq(int irq, bool level) override;
    // True once after a line pended an interrupt: the core must look.
    bool take_raised() { return std::exchange(raised_, false); }

    bool enabled(int irq) const { return (enabled_ >> irq) & 1; }
    bool pending(int irq) const { return (pending_ >> irq) & 1; }
    uint8_t priority(int irq) const { return prio_[irq]; }
    void set_pending(int irq, bool on) { pending_ = on ? pending_ | 1ull << irq : pending_ & ~(1ull << irq); }
    void set_active(int irq, bool on) {
        active_ = on ? active_ | 1ull << irq : active_ & ~(1ull << irq);
        if (!on) pending_ |= levels_ & 1ull << irq;
    }
    // Highest-priority enabled and pending interrupt, or -1.
    int next_pending() const;

private:
    const Clock& clock_;
    Log& log_;
    uint64_t enabled_ = 0, pending_ = 0, active_ = 0, levels_ = 0;
    std::array<uint8_t, kIrqs> prio_{};
    bool raised_ = false;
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
