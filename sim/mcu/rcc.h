// Reset and clock control of the STM32F103.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"

namespace vb {

class FlashIf;

class Rcc : public Peripheral {
public:
    enum Reg : uint32_t {
        CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
        AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24,
    };
    static constexpr uint32_t kHsiHz = 8000000;

    struct Config {
        bool crystal = true;             // 8 MHz crystal fitted and oscillating
        uint32_t hse_hz = 8000000;
        uint64_t hse_startup_ps = 500'000'000;  // 0.5 ms from HSEON to HSERDY
        uint64_t pll_lock_ps = 100'000'000;     // 0.1 ms from PLLON to PLLRDY
    };

    Rcc(Clock& clock, Log& log, const FlashIf& flash, Config cfg);

    const char* name() const override { return "RCC"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;
    // A system reset: every register to its reset value but CSR's reset
    // flags, which keep what they had and add the cause's (and PINRSTF: the
    // reset pulses NRST).
    void system_reset(uint32_t cause_flag);
    uint32_t csr() const { return csr_; }

    // Brings oscillator and switch state up to the current virtual time.
    void update();

    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    // The APB clocks (CFGR PPRE1, PPRE2), and the timers' clocks on each bus:
    // PCLK itself when the bus prescaler is 1, else twice PCLK.
    uint32_t pclk1_hz() const { return apb_hz(cfgr_ >> 8); }
    uint32_t pclk2_hz() const { return apb_hz(cfgr_ >> 11); }
    uint32_t timer1_hz() const { return timer_hz(cfgr_ >> 8); }   // TIM2-7
    uint32_t timer2_hz() const { return timer_hz(cfgr_ >> 11); }  // TIM1, TIM8
    uint32_t adc_hz() const { return pclk2_hz() / (2 * (((cfgr_ >> 14) & 3) + 1)); }
    // Called after any change of HCLK, PCLK1 or PCLK2 (a switch, a prescaler write).
    void on_clock_change(std::function<void()> fn) { clock_listeners_.push_back(std::move(fn)); }
    // The clock-enable register of a bus: 0 AHBENR, 1 APB1ENR, 2 APB2ENR.
    const uint32_t& enable_register(int bus) const { return bus == 0 ? ahbenr_ : bus == 1 ? apb1enr_ : apb2enr_; }
    uint32_t ahbenr() const { return ahbenr_; }
    uint32_t apb2enr() const { return apb2enr_; }
    uint32_t apb1enr() const { return apb1enr_; }
    uint32_t cr() const { return cr_; }
    uint32_t cfgr() const { return cfgr_; }
    uint32_t cir() const { return cir_; }
    Config& config() { return cfg_; }

    // Called after any change of a clock-enable register.
    void on_gates_changed(std::function<void()> fn) { gates_changed_ = std::move(fn); }
    // Called with the APB2 and APB1 reset bits a write sets: those peripherals reset.
    void on_peripheral_reset(std::function<void(uint32_t apb2, uint32_t apb1)> fn) { reset_ = std::move(fn); }

private:
    bool hse_ready() const;
    bool pll_ready() const;
    void apply_switch();
    void notify_clocks();
    uint32_t apb_hz(uint32_t ppre) const { return ppre & 4 ? hclk_hz() >> ((ppre & 3) + 1) : hclk_hz(); }
    uint32_t timer_hz(uint32_t ppre) const { return ppre & 4 ? 2 * apb_hz(ppre) : hclk_hz(); }

    Clock& clock_;
    Log& log_;
    const FlashIf& flash_;
    Config cfg_;
    uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
    uint64_t hse_on_ps_ = 0, pll_on_ps_ = 0;
    std::function<void()> gates_changed_;
    std::function<void(uint32_t, uint32_t)> reset_;
    uint32_t apb2rstr_ = 0, apb1rstr_ = 0;
    std::vector<std::function<void()>> clock_listeners_;
    uint32_t notified_[3] = {};  // HCLK, PCLK1, PCLK2 as last told
};

}  // namespace vb
