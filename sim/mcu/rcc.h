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
class Scheduler;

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
        bool lse_crystal = true;                // the board's 32.768 kHz crystal on OSC32
        uint64_t lse_startup_ps = 3'000'000'000'000;  // tSU(LSE), typical with VDD stable: 3 s
        uint64_t lsi_startup_ps = 85'000'000;         // tSU(LSI), at most 85 us
    };
    static constexpr uint32_t kLseHz = 32768, kLsiHz = 40000;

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

    // The backup domain's side of RCC (rcc_backup.cpp): BDCR and the LSI.
    // LSERDY comes on the scheduler, after the LSE's start-up time.
    void attach(Scheduler& sched);
    // RTCCLK as BDCR selects it (RTCSEL, RTCEN): 0 while it does not run; the
    // instant it started.
    uint32_t rtcclk_hz() const;
    uint64_t rtcclk_start_ps() const;
    // Called when rtcclk_hz() changes, and at a backup domain reset (BDRST, power-on).
    void on_rtc_clock_change(std::function<void()> fn) { rtc_listeners_.push_back(std::move(fn)); }
    void on_backup_reset(std::function<void()> fn) { backup_reset_listeners_.push_back(std::move(fn)); }
    // PWR CR's DBP, which opens the backup domain to writes.
    void set_backup_access(std::function<bool()> dbp) { dbp_ = std::move(dbp); }
    // True if a write to the backup domain's register `reg` is allowed; else a guest error says why.
    bool backup_write_allowed(const char* reg) const;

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
    bool lse_ready() const;
    bool lsi_ready() const;
    void update_backup();
    void write_bdcr(uint32_t value);
    void write_csr(uint32_t value);
    void arm_lse();
    void reset_registers();
    void backup_domain_reset();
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
    uint64_t lse_on_ps_ = 0, lsi_on_ps_ = 0, rtcen_ps_ = 0;
    uint32_t rtc_hz_ = 0;  // rtcclk_hz() as last told
    Scheduler* sched_ = nullptr;
    unsigned lse_event_ = 0;
    std::function<bool()> dbp_;
    std::vector<std::function<void()>> rtc_listeners_, backup_reset_listeners_;
};

}  // namespace vb
