// STM32F1 GPIO port: CRL/CRH 4-bit mode fields, IDR/ODR/BSRR/BRR/LCKR,
// pull-ups and pull-downs, inputs driven by the board's devices.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"

namespace vb {

class GpioPort : public Peripheral {
public:
    enum Reg : uint32_t { CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18 };

    // What a device drives onto a pin: 0 or 1, or kReleased when it does not drive it.
    static constexpr int kReleased = -1;
    using InputFn = std::function<int()>;
    // Called whenever the level the port drives on a pin changes (pin, new level).
    using OutputFn = std::function<void(int pin, bool level)>;

    GpioPort(char letter, const Clock& clock, Log& log);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;

    // Board wiring.
    void connect_input(int pin, InputFn fn);
    void add_output_listener(OutputFn fn);
    // Called once per register write that changes what the port drives, with the
    // pins whose level or drive changed as a mask: the cheap form for hot wires.
    void on_change(std::function<void(uint32_t pins)> fn) { change_listener_ = std::move(fn); }
    // Called after every read of the port's registers (offset), e.g. to sample a device's timing.
    void on_read(std::function<void(uint32_t offset)> fn) { read_listener_ = std::move(fn); }
    // A peripheral's output (a timer channel, say) on `pin`: while the pin is in
    // an alternate-function output mode it drives `level` (0 or 1) instead of
    // ODR; kReleased when the peripheral does not drive it.
    void drive_alternate(int pin, int level);
    // Called after CRL or CRH change, and after a reset.
    void add_mode_listener(std::function<void()> fn) { mode_listeners_.push_back(std::move(fn)); }
    // Level an undriven floating input reads (0 or 1); default 0.
    void set_float_level(int pin, int level);
    // Edges on the pins of `pins` as the input stage sees them (what IDR
    // would read), for EXTI: `fn` hears each change of level. Whoever drives
    // an input calls inputs_changed() when its level may have moved.
    void on_edge(std::function<void(int pin, bool level)> fn) { edge_listener_ = std::move(fn); }
    void watch_edges(uint32_t pins) {
        edge_mask_ = pins & 0xFFFF;
        last_edges_ = idr() & edge_mask_;
        if (watch_listener_) watch_listener_();
    }
    uint32_t watched_edges() const { return edge_mask_; }
    // Called after the watched pins change (a device may then schedule its edges).
    void on_watch_change(std::function<void()> fn) { watch_listener_ = std::move(fn); }
    void inputs_changed() {
        if (edge_mask_) check_edges();
    }
    // Clock gate from RCC APB2ENR: a gated port ignores writes and reads 0.
    void set_clock_enabled(bool on) override { clocked_ = on; }
    bool clock_enabled() const { return clocked_; }

    // Inspection.
    char letter() const { return letter_; }
    uint32_t mode_field(int pin) const;  // CNF[1:0]:MODE[1:0]
    bool is_output(int pin) const { return (outputs_ >> pin) & 1; }
    bool is_alternate(int pin) const { return is_output(pin) && (mode_field(pin) & 0x8); }
    // What the output stage puts out: ODR, or the peripheral's level on an
    // alternate-function pin a peripheral drives.
    uint32_t out() const { return (odr_ & ~af_pins_) | (af_level_ & af_pins_); }
    uint32_t odr() const { return odr_; }
    // Level on the wire: driven by the port when it is an output, else the input level.
    bool pin_level(int pin) const {
        const uint32_t bit = 1u << pin;
        // An input, or an open-drain output set high (released): the wire follows whoever drives it.
        if (!(outputs_ & bit) || (open_drain_ & out() & bit)) return input_level(pin);
        return out() & bit;
    }
    uint32_t idr() const;  // what IDR would read now
    // The wire as a probe sees it: 0 or 1, or kReleased when nothing drives it
    // (a floating input no device drives, without a pull).
    int wire(int pin) const {
        const uint32_t bit = 1u << pin;
        if ((outputs_ & bit) && !(open_drain_ & out() & bit)) return (out() & bit) != 0;
        if (inputs_[pin]) {
            const int v = inputs_[pin]();
            if (v != kReleased) return v ? 1 : 0;
        }
        if (pull_ & bit) return (odr_ & bit) != 0;
        return kReleased;
    }

private:
    void check_edges();
    void narrow_access(uint32_t offset, unsigned width, bool write, uint32_t value);
    int input_level(int pin) const;
    void notify_changes(uint32_t before_driven);
    // Pins in an output mode in [15:0], their ODR levels in [31:16].
    uint32_t driven_bits() const { return outputs_ | (out() & outputs_) << 16; }
    void update_outputs();

    char letter_;
    std::string name_;
    const Clock& clock_;
    Log& log_;
    uint32_t crl_ = 0x44444444, crh_ = 0x44444444, odr_ = 0, lckr_ = 0;
    // The lock key sequence (write LCKK 1, 0, 1 with the same LCK bits, then
    // read): how far it has come, and whether the configuration is locked.
    int lock_step_ = 0;
    bool locked_ = false;
    // The CRL/CRH bits of the locked pins.
    uint32_t locked_field_mask(bool high) const;
    uint32_t outputs_ = 0;     // pins whose MODE field is non-zero
    uint32_t open_drain_ = 0;  // outputs in an open-drain mode
    uint32_t pull_ = 0;        // inputs with a pull-up or pull-down
    uint32_t analog_ = 0;      // inputs in analog mode
    uint32_t alternate_ = 0;   // outputs in an alternate-function mode
    uint32_t af_driven_ = 0, af_level_ = 0;  // pins a peripheral drives, and its levels
    uint32_t af_pins_ = 0;                   // of them, those in an alternate-function mode
    uint32_t connected_ = 0;   // pins a device drives
    uint32_t float_mask_ = 0;  // level an undriven floating input reads, per pin
    bool clocked_ = false;
    InputFn inputs_[16];
    std::vector<OutputFn> listeners_;
    std::vector<std::function<void()>> mode_listeners_;
    void modes_changed() {
        for (const auto& fn : mode_listeners_) fn();
    }
    std::function<void(uint32_t)> read_listener_, change_listener_;
    std::function<void(int, bool)> edge_listener_;
    std::function<void()> watch_listener_;
    uint32_t edge_mask_ = 0, last_edges_ = 0;
};

}  // namespace vb
