// The external interrupt controller and the alternate-function I/O block
// (RM0008 sections 10.3 and 9.4): EXTICR routes pin n of one port to EXTI line
// n; an edge the line's trigger selects sets its pending bit (an interrupt
// while IMR has it) and makes an event (while EMR has it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"

namespace vb {

class Exti : public Peripheral {
public:
    static constexpr int kLines = 19;  // 0-15 the pins, 16 PVD, 17 RTC alarm, 18 USB wake-up
    static constexpr uint32_t kMask = (1u << kLines) - 1;
    enum Reg : uint32_t { IMR = 0x00, EMR = 0x04, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10, PR = 0x14 };
    // The NVIC line a line's pending bit raises: 0-4 their own, 5-9 and 10-15 shared.
    static constexpr int irq_of(int line) {
        return line < 5 ? 6 + line : line < 10 ? 23 : line < 16 ? 40 : line == 16 ? 1 : line == 17 ? 41 : 42;
    }

    Exti(const Clock& clock, Log& log, IrqSink& irq) : clock_(clock), log_(log), irq_(irq) {}
    const char* name() const override { return "EXTI"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override { io.tag("EXTI")(imr_)(emr_)(rtsr_)(ftsr_)(swier_)(pr_)(events_); }

    // A new level on line `line`'s input.
    void edge(int line, bool level);
    // Lines whose edges matter now (a trigger selected): the ports watch those pins.
    uint32_t watched() const { return (rtsr_ | ftsr_) & (imr_ | emr_); }
    // Called when watched() may have changed.
    void on_config_change(std::function<void()> fn) { config_changed_ = std::move(fn); }
    // An event (an edge of a line EMR lets through) goes to the core, for WFE.
    void on_event(std::function<void()> fn) { event_ = std::move(fn); }
    uint64_t events() const { return events_; }

private:
    void set_pending(uint32_t bits);
    void make_events(uint32_t bits);
    void update_irqs();
    const Clock& clock_;
    Log& log_;
    IrqSink& irq_;
    uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
    uint64_t events_ = 0;
    std::function<void()> config_changed_, event_;
};

class Afio : public Peripheral {
public:
    enum Reg : uint32_t { EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, MAPR2 = 0x1C };
    Afio(const Clock& clock, Log& log) : clock_(clock), log_(log) {}
    const char* name() const override { return "AFIO"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override { io.tag("AFIO")(evcr_)(mapr_)(swj_)(exticr_)(mapr2_); }

    // The port (0 = A .. 6 = G) whose pin `line` drives EXTI line `line`.
    int port_of(int line) const { return exticr_[line / 4] >> (4 * (line % 4)) & 0xF; }
    uint32_t mapr() const { return mapr_; }
    // SWJ_CFG as last written (it reads back as 0).
    uint32_t swj_cfg() const { return swj_; }
    // Called after every write and reset (EXTICR routes edges, MAPR moves the timers' pins).
    void on_config_change(std::function<void()> fn) { config_changed_.push_back(std::move(fn)); }

private:
    const Clock& clock_;
    Log& log_;
    uint32_t evcr_ = 0, mapr_ = 0, swj_ = 0, mapr2_ = 0;
    std::array<uint32_t, 4> exticr_{};
    std::vector<std::function<void()>> config_changed_;
};

}  // namespace vb
