/*
 * Models a 16-pin GPIO port as memory-mapped registers that guest code reads and writes. A write
 * stores the register value, refreshes the cached mask of output pins when the configuration
 * changes, and then tells the listeners which pins are driven differently. IDR is not stored: each
 * read works it out from the configuration, ODR and whatever drives the pins from outside. While
 * clocked_ is false, an access is only logged, and a read returns 0.
 */
#include "vboard/gpio.h"

#include <cstdio>

namespace vb {

namespace {
// CNF[1:0] of an input pin.
constexpr uint32_t kCnfAnalog = 0, kCnfPull = 2;

}  // namespace

GpioPort::GpioPort(char letter, const Clock& clock, Log& log)
    : letter_(letter), name_(std::string("GPIO") + letter), clock_(clock), log_(log) {}

void GpioPort::reset() {
    uint32_t before = odr_;
    crl_ = crh_ = 0x44444444;  // every pin a floating input
    odr_ = 0;
    lckr_ = 0;
    update_outputs();
    notify_changes(before);
}

// Gives the pin's four configuration bits, MODE in the low two and CNF in the high two. Pin 10,
// for example, takes bits 8 to 11 of crh_.
uint32_t GpioPort::mode_field(int pin) const {
    uint32_t cr = pin < 8 ? crl_ : crh_;
    return (cr >> ((pin & 7) * 4)) & 0xF;
}

// Tries the connected source first, then the pull resistor, then the float level. The pull counts
// only with MODE 0, so a released open-drain output goes straight from the source to the float
// level.
int GpioPort::input_level(int pin) const {
    if (inputs_[pin]) {
        int v = inputs_[pin]();
        if (v != kReleased) return v ? 1 : 0;
    }
    uint32_t f = mode_field(pin);
    if ((f & 0x3) == 0 && (f >> 2) == kCnfPull) return (odr_ >> pin) & 1;  // pull-up when ODR is 1
    return float_level_[pin];
}

bool GpioPort::pin_level(int pin) const {
    uint32_t f = mode_field(pin);
    if ((f & 0x3) == 0) return input_level(pin);
    bool open_drain = f & 0x4;
    bool high = (odr_ >> pin) & 1;
    // An open-drain output set high is released: the wire follows whoever drives it.
    if (open_drain && high) return input_level(pin);
    return high;
}

uint32_t GpioPort::idr() const {
    uint32_t v = 0;
    for (int pin = 0; pin < 16; ++pin) {
        uint32_t f = mode_field(pin);
        // The Schmitt trigger is off in analog mode: such pins read 0.
        if ((f & 0x3) == 0 && (f >> 2) == kCnfAnalog) continue;
        // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): clang 14 misreads the bool.
        v |= static_cast<uint32_t>(pin_level(pin)) << pin;
    }
    return v;
}

// Must run after a change to crl_ or crh_, because outputs_ caches which pins have a nonzero MODE.
void GpioPort::update_outputs() {
    outputs_ = 0;
    for (int pin = 0; pin < 16; ++pin)
        if (mode_field(pin) & 0x3) outputs_ |= 1u << pin;
}

void GpioPort::notify_changes(uint32_t before_driven) {
    if (listeners_.empty()) return;
    uint32_t after = driven_bits();
    if (after == before_driven) return;
    for (int pin = 0; pin < 16; ++pin) {
        // Each pin is compared on two bits of the driven word: pin 3 uses bits 3 and 19.
        uint32_t mask = 1u << pin | 1u << (pin + 16);
        if ((after & mask) != (before_driven & mask)) {
            bool level = pin_level(pin);
            for (const auto& fn : listeners_) fn(pin, level);
        }
    }
}

uint32_t GpioPort::read(uint32_t offset, unsigned width) {
    if (!clocked_) {
        log_.guest_error(clock_.ps(), name_ + ": read at " + hex(offset, 1) + " with the port clock off");
        return 0;
    }
    if (width != 4) log_.guest_error(clock_.ps(), name_ + ": " + std::to_string(width * 8) + "-bit read");
    switch (offset & ~3u) {
    case CRL: return crl_;
    case CRH: return crh_;
    case IDR: return idr();
    case ODR: return odr_;
    case BSRR:
    case BRR: return 0;  // write-only
    case LCKR: return lckr_;
    default:
        log_.guest_error(clock_.ps(), name_ + ": read of reserved offset " + hex(offset, 1));
        return 0;
    }
}

void GpioPort::write(uint32_t offset, unsigned width, uint32_t value) {
    if (!clocked_) {
        log_.guest_error(clock_.ps(), name_ + ": write at " + hex(offset, 1) + " with the port clock off (ignored)");
        return;
    }
    // Another width is logged but still acts on the whole register: offset 0x0E is handled as
    // 0x0C.
    if (width != 4) log_.guest_error(clock_.ps(), name_ + ": " + std::to_string(width * 8) + "-bit write");
    // Taken before the switch, since notify_changes() compares it with the state after the write.
    uint32_t before = driven_bits();
    switch (offset & ~3u) {
    case CRL:
        crl_ = value;
        update_outputs();
        break;
    case CRH:
        crh_ = value;
        update_outputs();
        break;
    case IDR: log_.guest_error(clock_.ps(), name_ + ": write to read-only IDR"); return;
    case ODR: odr_ = value & 0xFFFF; break;
    case BSRR: {
        // When both BSy and BRy are set, BSy has priority.
        uint32_t set = value & 0xFFFF, clr = (value >> 16) & ~set & 0xFFFF;
        // Writing 0x00030001 gives set = 1 and clr = 2, so bit 0 goes high, bit 1 goes low and the
        // rest stay.
        odr_ = (odr_ | set) & ~clr;
        break;
    }
    case BRR: odr_ &= ~(value & 0xFFFF); break;
    case LCKR:
        lckr_ = value & 0x1FFFF;
        if (value & 0x10000) log_.unimp(clock_.ps(), name_ + ": configuration lock sequence");
        break;
    default:
        log_.guest_error(clock_.ps(), name_ + ": write of reserved offset " + hex(offset, 1));
        return;
    }
    notify_changes(before);
}

// The pin number wraps at 16. Connecting a source does not call the listeners.
void GpioPort::connect_input(int pin, InputFn fn) { inputs_[pin & 15] = std::move(fn); }
void GpioPort::add_output_listener(OutputFn fn) { listeners_.push_back(std::move(fn)); }
void GpioPort::set_float_level(int pin, int level) { float_level_[pin & 15] = level ? 1 : 0; }

}  // namespace vb
