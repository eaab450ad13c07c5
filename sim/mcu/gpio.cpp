/*
 * Decodes the CRL and CRH mode fields into per-pin masks, from which input and output levels are
 * computed with bitwise operations. Code that changes modes, ODR or a peripheral's level takes
 * driven_bits() first, makes its change, rebuilds the masks if a mode field moved, and then hands
 * the old value to notify_changes(), which works out what moved and tells the listeners. A
 * snapshot taken late, or masks left stale, would lose notifications.
 */
#include "mcu/gpio.h"

#include <cstdio>
#include <utility>

namespace vb {

namespace {
// CNF[1:0] of an input pin.
constexpr uint32_t kCnfAnalog = 0, kCnfPull = 2;

}  // namespace

GpioPort::GpioPort(char letter, const Clock& clock, Log& log)
    : letter_(letter), name_(std::string("GPIO") + letter), clock_(clock), log_(log) {}

// The clock gate, the peripheral levels from drive_alternate() and the board wiring survive a
// reset; only the registers and the lock sequence go back.
void GpioPort::reset() {
    const uint32_t before = driven_bits();
    crl_ = crh_ = 0x44444444;  // every pin a floating input
    odr_ = 0;
    lckr_ = 0;
    lock_step_ = 0;
    locked_ = false;
    update_outputs();
    notify_changes(before);
    modes_changed();
}

// What wiring gives (the inputs, the listeners, the float levels) stays out.
void GpioPort::state(StateIO& io) {
    io.tag(name_.c_str());
    const uint32_t before = driven_bits();
    io(crl_)(crh_)(odr_)(lckr_)(lock_step_)(locked_)(clocked_)(af_driven_)(af_level_);
    if (!io.loading()) return;
    // The per-pin masks are not saved, so a load rebuilds them from CRL and CRH before comparing
    // with the levels held before the load.
    update_outputs();
    notify_changes(before);
    modes_changed();
}

uint32_t GpioPort::mode_field(int pin) const {
    uint32_t cr = pin < 8 ? crl_ : crh_;
    // Eight pins of four bits fill each register: pin 10 is in CRH, shifted by (10 & 7) * 4 = 8.
    return (cr >> ((pin & 7) * 4)) & 0xF;
}

int GpioPort::input_level(int pin) const {
    if (inputs_[pin]) {
        int v = inputs_[pin]();
        if (v != kReleased) return v ? 1 : 0;
    }
    if ((pull_ >> pin) & 1) return (odr_ >> pin) & 1;  // pull-up when ODR is 1
    return (float_mask_ >> pin) & 1;
}

uint32_t GpioPort::idr() const {
    // Pins no device drives, worked out for all sixteen at once.
    const uint32_t o = out();
    // Pins the port leaves alone: inputs, and open-drain outputs set high. The inversion also sets
    // bits 16 and up, which the final mask drops.
    const uint32_t released = ~outputs_ | (open_drain_ & o);
    uint32_t in = (pull_ & odr_) | (~pull_ & float_mask_);
    for (uint32_t m = connected_; m; m &= m - 1) {
        const int pin = __builtin_ctz(m);
        const int v = inputs_[pin]();
        if (v != kReleased) in = (in & ~(1u << pin)) | (v ? 1u << pin : 0);
    }
    // Push-pull outputs read back their own level. An open-drain pin held low is in neither term
    // and so reads 0.
    const uint32_t v = (o & outputs_ & ~open_drain_) | (released & in);
    // The Schmitt trigger is off in analog mode: such pins read 0.
    return v & ~analog_ & 0xFFFF;
}

void GpioPort::update_outputs() {
    outputs_ = open_drain_ = pull_ = analog_ = alternate_ = 0;
    for (int pin = 0; pin < 16; ++pin) {
        const uint32_t f = mode_field(pin), bit = 1u << pin;
        // A non-zero MODE makes an output: 0xB sets outputs_ and alternate_, while 0x8 has MODE 0
        // and CNF 2, an input with a pull. A floating input, 0x4, sets no mask at all.
        if (f & 0x3) {
            outputs_ |= bit;
            if (f & 0x4) open_drain_ |= bit;
            if (f & 0x8) alternate_ |= bit;
        } else if ((f >> 2) == kCnfPull) {
            pull_ |= bit;
        } else if ((f >> 2) == kCnfAnalog) {
            analog_ |= bit;
        }
    }
    // af_driven_ is kept whatever the mode, so a level a peripheral set earlier takes effect once
    // the pin enters an alternate-function mode.
    af_pins_ = af_driven_ & alternate_;
}

void GpioPort::check_edges() {
    const uint32_t now = idr() & edge_mask_, diff = now ^ last_edges_;
    last_edges_ = now;
    if (!edge_listener_) return;
    for (uint32_t m = diff; m; m &= m - 1) edge_listener_(__builtin_ctz(m), now >> __builtin_ctz(m) & 1);
}

void GpioPort::notify_changes(uint32_t before_driven) {
    if (edge_mask_) check_edges();  // a mode or an output moved what the input stage sees
    // driven_bits() holds the outputs in the low half and their levels in the high half. Pin 3, an
    // output going high, gives 0x00000008 ^ 0x00080008 = 0x00080000, folded below to the mask 0x8.
    const uint32_t diff = driven_bits() ^ before_driven;
    // An input's pull can flip through ODR without touching driven_bits(), which is why the edge
    // check comes before this return.
    if (!diff) return;
    if (change_listener_) change_listener_((diff | diff >> 16) & 0xFFFF);
    if (listeners_.empty()) return;
    for (uint32_t m = (diff | diff >> 16) & 0xFFFF; m; m &= m - 1) {
        const int pin = __builtin_ctz(m);
        const bool level = pin_level(pin);
        for (const auto& fn : listeners_) fn(pin, level);
    }
}

// RM0008 allows the GPIO registers word accesses only and leaves the result of
// a byte or halfword one undocumented: named as the firmware's error, and the
// access made on the register's low lanes.
void GpioPort::narrow_access(uint32_t offset, unsigned width, bool write, uint32_t value) {
    static const char* const kNames[] = {"CRL", "CRH", "IDR", "ODR", "BSRR", "BRR", "LCKR"};
    const uint32_t reg = (offset & ~3u) / 4;
    std::string m = name_;
    m += ": ";
    m += std::to_string(width * 8);
    if (write) {
        m += "-bit write of ";
        m += hex(value, 1);
        m += " to ";
    } else {
        m += "-bit read of ";
    }
    m += reg < 7 ? std::string(kNames[reg]) : hex(offset & ~3u, 1);
    if (offset & 3) {
        m += '+';
        m += std::to_string(offset & 3);
    }
    m += ": the GPIO registers take word accesses only (RM0008); made on lane 0";
    log_.guest_error(clock_.ps(), m);
}

uint32_t GpioPort::read(uint32_t offset, unsigned width) {
    if (!clocked_) {
        log_.guest_error_with(clock_.ps(), [&] { return name_ + ": read at " + hex(offset, 1) + " with the port clock off"; });
        return 0;
    }
    if (width != 4) narrow_access(offset, width, false, 0);
    uint32_t v = 0;
    switch (offset & ~3u) {
    case CRL: v = crl_; break;
    case CRH: v = crh_; break;
    case IDR: v = idr(); break;
    case ODR: v = odr_; break;
    case BSRR:
    case BRR: break;  // write-only
    case LCKR:
        // The read that completes the key sequence locks the configuration and still shows LCKK 0.
        if (lock_step_ == 3) {
            lock_step_ = 0;
            locked_ = true;
            v = lckr_ & 0xFFFF;
        } else {
            v = (lckr_ & 0xFFFF) | (locked_ ? 0x10000u : 0);
        }
        break;
    default: log_.guest_error(clock_.ps(), name_ + ": read of reserved offset " + hex(offset, 1)); break;
    }
    if (read_listener_) read_listener_(offset);
    return v;
}

uint32_t GpioPort::peek(uint32_t offset, unsigned width) {
    // Taken out for the call so that an inspection does not trigger the read listener, then put
    // back.
    auto listener = std::exchange(read_listener_, nullptr);
    const uint32_t v = read(offset, width);
    read_listener_ = std::move(listener);
    return v;
}

void GpioPort::write(uint32_t offset, unsigned width, uint32_t value) {
    if (!clocked_) {
        log_.guest_error_with(clock_.ps(), [&] { return name_ + ": write at " + hex(offset, 1) + " with the port clock off (ignored)"; });
        return;
    }
    if (width != 4) narrow_access(offset, width, true, value);
    uint32_t before = driven_bits();
    switch (offset & ~3u) {
    case CRL:
        crl_ = (value & ~locked_field_mask(false)) | (crl_ & locked_field_mask(false));
        update_outputs();
        notify_changes(before);
        modes_changed();
        return;
    case CRH:
        crh_ = (value & ~locked_field_mask(true)) | (crh_ & locked_field_mask(true));
        update_outputs();
        notify_changes(before);
        modes_changed();
        return;
    case IDR: log_.guest_error(clock_.ps(), name_ + ": write to read-only IDR"); return;
    case ODR: odr_ = value & 0xFFFF; break;
    case BSRR: {
        // When both BSy and BRy are set, BSy has priority.
        uint32_t set = value & 0xFFFF, clr = (value >> 16) & ~set & 0xFFFF;
        odr_ = (odr_ | set) & ~clr;
        break;
    }
    case BRR: odr_ &= ~(value & 0xFFFF); break;
    case LCKR: {
        if (locked_) break;  // until the port is reset
        // Each write is compared with the one before through lckr_: 0x10001, 0x00001, 0x10001
        // reaches step 3, and the next LCKR read locks. A write that breaks the sequence starts
        // over at step 1 if it carries LCKK, else at 0.
        const bool key = value & 0x10000, same = (value & 0xFFFF) == (lckr_ & 0xFFFF);
        if (lock_step_ == 1 && !key && same) lock_step_ = 2;
        else if (lock_step_ == 2 && key && same) lock_step_ = 3;
        else lock_step_ = key ? 1 : 0;
        lckr_ = value & 0xFFFF;
        break;
    }
    default:
        log_.guest_error(clock_.ps(), name_ + ": write of reserved offset " + hex(offset, 1));
        return;
    }
    notify_changes(before);
}

// Spreads each LCK bit over its pin's four mode bits: with the port locked, lckr_ 0x0105 gives
// 0xF0F for CRL and 0xF for CRH.
uint32_t GpioPort::locked_field_mask(bool high) const {
    if (!locked_) return 0;
    uint32_t m = 0;
    for (int i = 0; i < 8; ++i)
        if ((lckr_ >> (i + (high ? 8 : 0))) & 1) m |= 0xFu << (4 * i);
    return m;
}

void GpioPort::connect_input(int pin, InputFn fn) {
    inputs_[pin & 15] = std::move(fn);
    // connected_ mirrors which entries hold a function, as idr() calls those without checking; an
    // empty `fn` disconnects the pin.
    connected_ = inputs_[pin & 15] ? connected_ | 1u << (pin & 15) : connected_ & ~(1u << (pin & 15));
}
void GpioPort::add_output_listener(OutputFn fn) { listeners_.push_back(std::move(fn)); }
// kReleased clears both the drive and the level bit. While the pin is in another mode the values
// are only stored, and what the port drives does not change.
void GpioPort::drive_alternate(int pin, int level) {
    const uint32_t bit = 1u << (pin & 15), before = driven_bits();
    af_driven_ = level == kReleased ? af_driven_ & ~bit : af_driven_ | bit;
    af_level_ = level == 1 ? af_level_ | bit : af_level_ & ~bit;
    af_pins_ = af_driven_ & alternate_;
    notify_changes(before);
}
void GpioPort::set_float_level(int pin, int level) {
    float_mask_ = level ? float_mask_ | 1u << (pin & 15) : float_mask_ & ~(1u << (pin & 15));
    inputs_changed();
}

}  // namespace vb
