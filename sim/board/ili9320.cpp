#include "board/ili9320.h"

#include <cstdio>
#include <stdexcept>

namespace vb {

namespace {

// The controller's register map; 0xE5 is the undocumented timing register the
// vendor's bring-up writes first.
constexpr uint8_t kRegisters[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x20,
    0x21, 0x22, 0x29, 0x2B, 0x30, 0x31, 0x32, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3C, 0x3D, 0x50, 0x51, 0x52,
    0x53, 0x60, 0x61, 0x6A, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x90, 0x92, 0x93, 0x95, 0x97, 0x98, 0xE5,
};

constexpr std::array<bool, 256> kExists = [] {
    std::array<bool, 256> e{};
    for (uint8_t r : kRegisters) e[r] = true;
    return e;
}();

// Silicon powers up with arbitrary GRAM; the model's is a fixed noise
// (xorshift32 from 0x9320), so an unpainted area shows as snow and every run
// starts alike.
std::vector<uint16_t> power_on_gram() {
    std::vector<uint16_t> g(Ili9320::kWidth * Ili9320::kHeight);
    uint32_t s = 0x9320;
    for (uint16_t& p : g) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        p = static_cast<uint16_t>(s >> 16);
    }
    return g;
}

// One step of the address counter along one axis, inside [lo, hi]; true when it wrapped.
bool step(uint16_t& c, uint16_t lo, uint16_t hi, bool up) {
    if (up ? c >= hi : c <= lo) {
        c = up ? lo : hi;
        return true;
    }
    c = static_cast<uint16_t>(up ? c + 1 : c - 1);
    return false;
}

std::string what(uint8_t r) {
    char b[40];
    std::snprintf(b, sizeof b, "ILI9320: register 0x%02X", r);
    return b;
}

}  // namespace

Ili9320::Ili9320(const Clock& clock, Log& log, const Fsmc& fsmc) : clock_(clock), log_(log), fsmc_(fsmc) { reset(); }

void Ili9320::reset() {
    regs_.fill(0);
    // The window's reset value is the whole panel.
    regs_[HorizontalEnd] = kWidth - 1;
    regs_[VerticalEnd] = kHeight - 1;
    gram_ = power_on_gram();
    index_ = cx_ = cy_ = read_latch_ = 0;
    fresh_index_ = gram_read_primed_ = false;
    bus_cycles_ = 1;
    narrow_reported_ = false;
    trace_.clear();
    gram_writes_ = bus_accesses_ = 0;
}

void Ili9320::set_device_code(uint16_t code, std::optional<uint16_t> first_read) {
    code_ = code;
    first_read_ = first_read;
}

uint16_t Ili9320::pixel(int x, int y) const {
    if (x < 0 || x >= kWidth || y < 0 || y >= kHeight)
        throw std::out_of_range("ILI9320: pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") is off the panel");
    return gram_[x + kWidth * y];
}

uint32_t Ili9320::wait_cycles(bool write) const {
    return bus_cycles_ * fsmc_.access_cycles(kSubbank, write) - 1;
}

// A 32-bit access on the 16-bit bus becomes two halfword cycles, low half first
// at the addressed halfword, high half at the next: so A0 differs between them.
uint32_t Ili9320::read(uint32_t offset, unsigned width) {
    const uint64_t ps = clock_.ps();
    if (fsmc_.bus_width(kSubbank) == 8) return narrow_read(offset, width, ps);
    bus_cycles_ = width == 4 ? 2 : 1;
    if (width == 2) return bus_read(offset & 2, ps);
    if (width == 4) {
        const uint16_t lo = bus_read(offset & 2, ps);
        return lo | static_cast<uint32_t>(bus_read((offset + 2) & 2, cycle_at(ps, 1, false))) << 16;
    }
    log_.guest_error(ps, "ILI9320: 8-bit read (ignored)");
    return 0;
}

void Ili9320::write(uint32_t offset, unsigned width, uint32_t value) {
    const uint64_t ps = clock_.ps();
    if (fsmc_.bus_width(kSubbank) == 8) return narrow_write(offset, width, value, ps);
    bus_cycles_ = width == 4 ? 2 : 1;
    if (width == 2) {
        bus_write(offset & 2, static_cast<uint16_t>(value), ps);
    } else if (width == 4) {
        bus_write(offset & 2, static_cast<uint16_t>(value), ps);
        bus_write((offset + 2) & 2, static_cast<uint16_t>(value >> 16), cycle_at(ps, 1, true));
    } else {
        log_.guest_error(ps, "ILI9320: 8-bit write (ignored): the controller has no byte lanes");
    }
}

// A bank set 8 bits wide: the FSMC makes a bus cycle of each byte, lowest
// first, and puts the byte address itself on the address lines, so A0 is its
// bit 0; only D7:D0 carry data, and the controller, wired for 16 bits, takes
// the rest of its bus as it finds it (the model: 0).
void Ili9320::report_narrow(uint64_t ps) {
    if (narrow_reported_) return;
    narrow_reported_ = true;
    log_.guest_error(ps, "ILI9320: FSMC bank 4 is 8 bits wide (BCR4 MWID 00) but the controller's bus is 16 bits: "
                         "each byte is a bus cycle of its own, RS follows the byte address, D15:D8 are undriven");
}

uint32_t Ili9320::narrow_read(uint32_t offset, unsigned width, uint64_t ps) {
    report_narrow(ps);
    bus_cycles_ = width;
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= static_cast<uint32_t>(bus_read((offset + i) & 1, cycle_at(ps, i, false)) & 0xFF) << (8 * i);
    return v;
}

void Ili9320::narrow_write(uint32_t offset, unsigned width, uint32_t value, uint64_t ps) {
    report_narrow(ps);
    bus_cycles_ = width;
    for (unsigned i = 0; i < width; ++i)
        bus_write((offset + i) & 1, static_cast<uint16_t>(value >> (8 * i) & 0xFF), cycle_at(ps, i, true));
}

uint64_t Ili9320::cycle_at(uint64_t ps, unsigned n, bool write) const {
    return ps + n * fsmc_.access_cycles(kSubbank, write) * 1'000'000'000'000ull / clock_.hz();
}

uint16_t Ili9320::bus_read(bool data, uint64_t ps) {
    ++bus_accesses_;
    uint16_t v = 0;
    if (data)
        v = read_data();
    else
        log_.unimp(ps, "ILI9320: status read (RS low) is not modelled");
    if (tracing_) trace_.push_back({ps, false, data, v});
    if (on_bus_) on_bus_({ps, false, data, v});
    return v;
}

void Ili9320::bus_write(bool data, uint16_t value, uint64_t ps) {
    ++bus_accesses_;
    if (tracing_) trace_.push_back({ps, true, data, value});
    if (on_bus_) on_bus_({ps, true, data, value});
    if (data) {
        write_register(value);
    } else {
        index_ = value & 0xFF;  // IR[7:0]; the upper byte is ignored
        fresh_index_ = true;
        gram_read_primed_ = false;
    }
}

uint32_t Ili9320::peek(uint32_t offset, unsigned width) {
    auto one = [this](bool data) -> uint16_t {
        if (!data) return 0;  // the status read is not modelled
        if (index_ == GramData) return gram_read_primed_ ? gram_[cx_ + kWidth * cy_] : read_latch_;
        if (index_ == DriverCodeRead) return fresh_index_ && first_read_ ? *first_read_ : code_;
        return kExists[index_] ? regs_[index_] : 0;
    };
    if (width == 4) return one(offset & 2) | static_cast<uint32_t>(one((offset + 2) & 2)) << 16;
    return width == 2 ? one(offset & 2) : 0;
}

uint16_t Ili9320::read_data() {
    const bool fresh = fresh_index_;
    fresh_index_ = false;
    uint16_t v;
    if (index_ == GramData) {
        // A GRAM read starts with a dummy cycle that returns the stale latch,
        // then pixels, the counter moving as for writes.
        if (!gram_read_primed_) {
            gram_read_primed_ = true;
            return read_latch_;
        }
        v = gram_[cx_ + kWidth * cy_];
        advance();
    } else if (index_ == DriverCodeRead) {
        v = fresh && first_read_ ? *first_read_ : code_;
    } else if (kExists[index_]) {
        v = regs_[index_];
    } else {
        log_.guest_error(clock_.ps(), what(static_cast<uint8_t>(index_)) + " does not exist (read)");
        v = 0;
    }
    return read_latch_ = v;
}

void Ili9320::write_register(uint16_t v) {
    fresh_index_ = false;
    const auto r = static_cast<uint8_t>(index_);
    auto in_range = [&](uint16_t limit) {
        if (v < limit) return true;
        log_.guest_error(clock_.ps(), what(r) + ": " + std::to_string(v) + " is off the panel (write dropped)");
        return false;
    };
    switch (r) {
    case GramData: write_gram(v); return;
    case DriverCodeRead: return;  // starts the oscillator; reads still give the code
    case HorizontalAddress:
        if (in_range(kWidth)) regs_[r] = cx_ = v;
        return;
    case VerticalAddress:
        if (in_range(kHeight)) regs_[r] = cy_ = v;
        return;
    case HorizontalStart:
    case HorizontalEnd:
        if (in_range(kWidth)) regs_[r] = v;
        return;
    case VerticalStart:
    case VerticalEnd:
        if (in_range(kHeight)) regs_[r] = v;
        return;
    case EntryMode:
        if (v & (kEntryOrg | kEntryTri))
            log_.unimp(clock_.ps(), what(r) + ": ORG and TRI are not modelled");
        regs_[r] = v;
        return;
    default:
        if (kExists[r])
            regs_[r] = v;
        else
            log_.guest_error(clock_.ps(), what(r) + " does not exist (write ignored)");
    }
}

void Ili9320::write_gram(uint16_t colour) {
    gram_[cx_ + kWidth * cy_] = colour;
    ++gram_writes_;
    gram_read_primed_ = false;
    if (on_pixel_) on_pixel_(cx_, cy_, colour);
    advance();
}

// The counter moves along x (AM = 0) or y (AM = 1) in the direction I/D gives;
// past the window's edge it wraps to the other edge and steps the other axis,
// and past the window's last address back to its first.
void Ili9320::advance() {
    const uint16_t em = regs_[EntryMode];
    const auto x = [&] { return step(cx_, regs_[HorizontalStart], regs_[HorizontalEnd], em & kEntryIdX); };
    const auto y = [&] { return step(cy_, regs_[VerticalStart], regs_[VerticalEnd], em & kEntryIdY); };
    if (em & kEntryAm) {
        if (y()) x();
    } else {
        if (x()) y();
    }
}

}  // namespace vb
