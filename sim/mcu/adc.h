// STM32F1 ADC (ADC1-3), RM0008 11: SR, CR1, CR2, SMPR1-2, JOFR1-4, HTR, LTR,
// SQR1-3, JSQR, JDR1-4, DR. A 12-bit successive-approximation converter:
// each conversion takes its channel's sample time plus 12.5 ADC clock cycles
// (ADCCLK = PCLK2 / ADCPRE) on the scheduler. Single, continuous, scan and
// discontinuous regular groups; injected groups by JSWSTART, after the
// regular group (JAUTO) or one channel per trigger (JDISCEN), interrupting a
// regular conversion as silicon does; the analog watchdog; calibration; the
// power-up time after ADON; DMA requests (ADC1, ADC3). Timer triggers and the
// dual modes are guest errors "not modelled".
//
// Inputs: channels 0-15 are pins (the wiring says which, and whether the pin is
// in analog mode), 16 the temperature sensor and 17 VREFINT on ADC1 with
// TSVREFE (datasheet: V25 1.43 V, Avg_Slope 4.3 mV/C, VREFINT 1.20 V);
// VDDA = VREF+ = 3.3 V.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"
#include "mcu/scheduler.h"

namespace vb {

struct ModelContext;
class Mcu;

// What the board puts on the ADC inputs: a voltage per pin (none: the pin
// floats at mid-scale) and the chip's temperature. ADC1-3 share one.
class AnalogInputs {
public:
    static constexpr double kVdda = 3.3, kUnconnected = 1.65;
    static constexpr double kV25 = 1.43, kAvgSlope = 0.0043, kVrefint = 1.20;
    AnalogInputs() { volts_.fill(kNone); }
    // Port 0 = A; a negative voltage clears the pin.
    void set(int port, int pin, double volts) { volts_[port * 16 + pin] = volts < 0 ? kNone : volts; }
    std::optional<double> get(int port, int pin) const {
        const double v = volts_[port * 16 + pin];
        return v < 0 ? std::nullopt : std::optional<double>(v);
    }
    void set_temperature(double celsius) { celsius_ = celsius; }
    double temperature() const { return celsius_; }
    // The temperature sensor's output at the chip's temperature.
    double sensor_volts() const { return kV25 - (celsius_ - 25.0) * kAvgSlope; }
    void state(StateIO& io) {
        io.tag("analog inputs")(volts_)(celsius_);
        if (!io.loading()) return;
        for (const double v : volts_)
            if (v != kNone && !(v >= 0 && v <= kVdda)) throw Error("state: an ADC input's voltage is out of range");
        if (!(celsius_ >= -40 && celsius_ <= 125)) throw Error("state: the chip's temperature is out of range");
    }

private:
    static constexpr double kNone = -1;
    std::array<double, 7 * 16> volts_;
    double celsius_ = 25.0;
};

// A channel's pin as the converter samples it.
struct AnalogSample {
    double volts = AnalogInputs::kUnconnected;
    bool analog_mode = true;  // CNF/MODE 0: else the reading is the wire's digital level
    std::string pin;          // "PA1", for messages
};

class Adc : public Peripheral {
public:
    enum Reg : uint32_t {
        SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR1 = 0x0C, SMPR2 = 0x10, JOFR1 = 0x14, HTR = 0x24, LTR = 0x28,
        SQR1 = 0x2C, SQR2 = 0x30, SQR3 = 0x34, JSQR = 0x38, JDR1 = 0x3C, DR = 0x4C,
    };
    enum Sr : uint32_t { AWD = 1u << 0, EOC = 1u << 1, JEOC = 1u << 2, JSTRT = 1u << 3, STRT = 1u << 4 };
    enum Cr1 : uint32_t {
        AWDCH = 0x1Fu, EOCIE = 1u << 5, AWDIE = 1u << 6, JEOCIE = 1u << 7, SCAN = 1u << 8, AWDSGL = 1u << 9,
        JAUTO = 1u << 10, DISCEN = 1u << 11, JDISCEN = 1u << 12, DISCNUM = 7u << 13, DUALMOD = 0xFu << 16,
        JAWDEN = 1u << 22, AWDEN = 1u << 23,
    };
    enum Cr2 : uint32_t {
        ADON = 1u << 0, CONT = 1u << 1, CAL = 1u << 2, RSTCAL = 1u << 3, DMA = 1u << 8, ALIGN = 1u << 11,
        JEXTSEL = 7u << 12, JEXTTRIG = 1u << 15, EXTSEL = 7u << 17, EXTTRIG = 1u << 20, JSWSTART = 1u << 21,
        SWSTART = 1u << 22, TSVREFE = 1u << 23,
    };
    static constexpr int kChannels = 18;
    // Datasheet: tSTAB (1 us at most) and tCAL (83 ADC cycles); the reset of
    // the calibration registers has no figure: a few ADC cycles here.
    static constexpr uint64_t kStabPs = 1'000'000;
    static constexpr uint32_t kCalCycles = 83, kRstCalCycles = 4;
    static constexpr uint32_t kMaxAdcHz = 14'000'000;

    // `index` 1..3; `irq` its NVIC line.
    Adc(int index, int irq, const Clock& clock, Log& log, Scheduler& scheduler, IrqSink* sink);
    // From its row of the chip's table: ADCCLK from RCC.
    explicit Adc(const ModelContext& c);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void set_clock_enabled(bool on) override;
    void state(StateIO& io) override;

    // Wiring.
    void set_adc_clock(std::function<uint32_t()> hz) { adc_hz_ = std::move(hz); }
    void set_irq_sink(IrqSink* sink) { sink_ = sink; }
    // A line shared with another model, which the ADC keeps alive.
    void share_irq_sink(std::shared_ptr<IrqSink> sink) {
        sink_ = sink.get();
        shared_sink_ = std::move(sink);
    }
    // Channel 0..15's pin, or null when the channel has no pin on this ADC.
    void set_pins(std::function<std::optional<AnalogSample>(int channel)> fn) { pins_ = std::move(fn); }
    void set_inputs(std::shared_ptr<AnalogInputs> in) { inputs_ = std::move(in); }
    AnalogInputs& inputs() { return *inputs_; }
    void on_dma_change(std::function<void()> fn) { dma_change_ = std::move(fn); }

    // A regular result waits in DR for the DMA (DMA set); reading DR serves it.
    bool dma_request() const { return dma_req_; }
    bool irq_level() const { return irq_level_; }
    uint64_t conversions() const { return conversions_; }
    // The code channel `ch` converts to now (no side effects but the guest errors of a misused input).
    uint16_t code(int ch);
    // The conversion time of `ch` at the current sample time and ADCCLK, in picoseconds.
    uint64_t conversion_ps(int ch) const;

private:
    enum class Phase : uint8_t { Idle, Cal, RstCal, Convert };
    uint32_t adc_hz() const;
    uint64_t adc_cycles_ps(uint64_t half_cycles) const;
    uint64_t cycle_at(uint64_t ps) const { return clock_.cycles() + clock_.cycles_until_ps(ps); }
    void write_cr1(uint32_t v);
    void write_cr2(uint32_t v);
    void power(bool on);
    void start_timed(Phase p, uint64_t ps);
    void trigger_regular();
    void trigger_injected();
    void start_next(uint64_t now);
    void event(uint64_t due);
    void finish_conversion(uint64_t end);
    void after_regular(int ch, uint16_t c);
    void after_injected(int ch, uint16_t c);
    int regular_length() const;
    int regular_channel(int pos) const;
    int injected_length() const;
    int injected_channel(int pos) const;
    void watchdog(int ch, uint16_t c, bool injected);
    bool wanted_level() const;
    void update();
    std::string where(uint32_t offset) const;
    void report_once(uint32_t key, const std::string& text);

    std::string name_;
    int index_, irq_;
    const Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    Scheduler::Id ev_;
    IrqSink* sink_ = nullptr;
    std::shared_ptr<IrqSink> shared_sink_;
    std::function<uint32_t()> adc_hz_;
    std::function<std::optional<AnalogSample>(int)> pins_;
    std::shared_ptr<AnalogInputs> inputs_ = std::make_shared<AnalogInputs>();
    std::function<void()> dma_change_;
    bool clocked_ = false;

    uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0, htr_ = 0xFFF, ltr_ = 0;
    uint32_t sqr1_ = 0, sqr2_ = 0, sqr3_ = 0, jsqr_ = 0, dr_ = 0;
    std::array<uint32_t, 4> jofr_{}, jdr_{};
    Phase phase_ = Phase::Idle;
    uint64_t end_ps_ = 0;      // when the phase in progress ends
    uint64_t stable_ps_ = 0;   // ADON's power-up time ends
    bool reg_active_ = false, inj_active_ = false;  // a group triggered and not done
    int32_t reg_pos_ = 0, inj_pos_ = 0, disc_left_ = 0;
    int32_t conv_ch_ = 0;
    bool conv_injected_ = false;
    bool dma_req_ = false, irq_level_ = false;
    uint64_t conversions_ = 0;
    uint32_t reported_ = 0;  // guest errors said once
    uint32_t reported_pins_ = 0;  // channels whose pin was sampled out of analog mode
};

// ADC1-3's inputs on their pins (the STM32F103xE datasheet's pin definitions),
// one AnalogInputs for the three, ADC1 and ADC2 on their shared interrupt
// line, and the DMA requests of ADC1 (DMA1 channel 1) and ADC3 (DMA2 channel 5).
void link_adc(Mcu& mcu);

// The STM32F103xE datasheet's pin definitions (LQFP144): channel n's pin on
// ADC1 and ADC2, and on ADC3; port 0 = A, -1: none.
struct AdcPin {
    int8_t port, pin;
};
inline constexpr std::array<AdcPin, 16> kAdc12Pins = {{
    {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7},
    {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5},
}};
inline constexpr std::array<AdcPin, 16> kAdc3Pins = {{
    {0, 0}, {0, 1}, {0, 2}, {0, 3}, {5, 6}, {5, 7}, {5, 8}, {5, 9},
    {5, 10}, {5, 3}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {5, 4}, {5, 5},
}};

// Whether a pin (port 0 = A) is an input of any ADC, and a list of them for messages.
inline bool is_adc_pin(int port, int pin) {
    for (const auto* table : {&kAdc12Pins, &kAdc3Pins})
        for (const AdcPin& c : *table)
            if (c.port == port && c.pin == pin) return true;
    return false;
}
inline const char* adc_pin_list() { return "PA0-PA7, PB0, PB1, PC0-PC5, PF3-PF10"; }

}  // namespace vb
