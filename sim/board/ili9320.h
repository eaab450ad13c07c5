// ILI9320 TFT controller on the FSMC's 16-bit bus, chip select NE4: index and
// data registers (register select on A0), the register file, 240 x 320 GRAM and
// the address counter that the entry mode and the window drive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cpu/arch/clock.h"
#include "mcu/fsmc.h"
#include "io/log.h"
#include "mcu/peripheral.h"

namespace vb {

class StateIO;

// One halfword cycle on the LCD bus.
struct LcdBusEvent {
    uint64_t ps;     // virtual time of the access
    bool write;      // else a read
    bool data;       // A0 high: the data register; else the index register
    uint16_t value;  // written, or returned
};

class Ili9320 : public Peripheral {
public:
    static constexpr int kWidth = 240, kHeight = 320;  // horizontal (x) and vertical (y) GRAM addresses
    static constexpr int kSubbank = 4;                 // NE4
    static constexpr uint16_t kDefaultCode = 0x9320;

    // Registers of the controller's register map that the model acts on.
    enum Reg : uint8_t {
        DriverCodeRead = 0x00,
        EntryMode = 0x03,
        DisplayControl1 = 0x07,
        HorizontalAddress = 0x20,
        VerticalAddress = 0x21,
        GramData = 0x22,
        HorizontalStart = 0x50,
        HorizontalEnd = 0x51,
        VerticalStart = 0x52,
        VerticalEnd = 0x53,
    };
    // R03 bits: AM picks the axis that moves first (1: vertical), I/D0 and I/D1
    // count x and y up when set; ORG and TRI are not modelled. BGR matches the
    // panel's colour filter order, so GRAM words are RGB565 as written.
    static constexpr uint16_t kEntryAm = 1u << 3, kEntryIdX = 1u << 4, kEntryIdY = 1u << 5;
    static constexpr uint16_t kEntryOrg = 1u << 7, kEntryTri = 1u << 15;
    // R07 D1:D0 = 11: the panel shows the GRAM.
    static constexpr uint16_t kDisplayOn = 0x0003;

    Ili9320(const Clock& clock, Log& log, const Fsmc& fsmc);

    const char* name() const override { return "ILI9320"; }
    // `offset` from 0x6C000000; its bit 1 is the FSMC's A0 on a 16-bit bus, its bit 0 on an 8-bit one.
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // The controller's reset state and the power-on GRAM pattern; also empties
    // the trace and the counters. Device code, tracing and listener stay.
    void reset() override;
    uint32_t wait_cycles(bool write) const override;
    // What a read would return, with no dummy cycle consumed, no GRAM address
    // step and nothing traced or counted (a debugger's look).
    uint32_t peek(uint32_t offset, unsigned width) override;

    // The board raises a bus fault instead of calling read/write when this is false.
    bool accessible() const { return fsmc_.bank_enabled(kSubbank); }

    // What register 0x00 reads; `first_read`, if given, is what the first data
    // read after each index write of 0 returns instead (the identification's dummy).
    void set_device_code(uint16_t code, std::optional<uint16_t> first_read = {});

    // Inspection.
    uint16_t pixel(int x, int y) const;
    const std::vector<uint16_t>& gram() const { return gram_; }  // index x + 240 y
    uint16_t reg(uint8_t r) const { return r == DriverCodeRead ? code_ : regs_[r]; }
    uint16_t index() const { return index_; }
    uint16_t cursor_x() const { return cx_; }
    uint16_t cursor_y() const { return cy_; }
    bool display_on() const { return (regs_[DisplayControl1] & kDisplayOn) == kDisplayOn; }
    uint64_t gram_writes() const { return gram_writes_; }
    uint64_t bus_accesses() const { return bus_accesses_; }

    // Bus trace, one event per halfword cycle.
    void set_trace(bool on) { tracing_ = on; }
    const std::vector<LcdBusEvent>& trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    // Called for every bus cycle as it happens, traced or not (for digests of long runs).
    void on_bus(std::function<void(const LcdBusEvent&)> fn) { on_bus_ = std::move(fn); }
    // Called for every GRAM write with its address and colour.
    void on_pixel(std::function<void(int x, int y, uint16_t colour)> fn) { on_pixel_ = std::move(fn); }

    // Everything a later run depends on, for a board snapshot (board_state.cpp).
    void state(StateIO& io) override;

private:
    // Time of bus cycle `n` (from 0) of an access starting at `ps`.
    uint64_t cycle_at(uint64_t ps, unsigned n, bool write) const;
    uint32_t narrow_read(uint32_t offset, unsigned width, uint64_t ps);
    void narrow_write(uint32_t offset, unsigned width, uint32_t value, uint64_t ps);
    void report_narrow(uint64_t ps);
    uint16_t bus_read(bool data, uint64_t ps);
    void bus_write(bool data, uint16_t value, uint64_t ps);
    uint16_t read_data();
    void write_register(uint16_t value);
    void write_gram(uint16_t colour);
    void advance();

    const Clock& clock_;
    Log& log_;
    const Fsmc& fsmc_;

    uint16_t code_ = kDefaultCode;
    std::optional<uint16_t> first_read_;

    std::array<uint16_t, 256> regs_{};
    std::vector<uint16_t> gram_;
    uint16_t index_ = 0;
    uint16_t cx_ = 0, cy_ = 0;       // address counter
    bool fresh_index_ = false;      // no data access since the last index write
    bool gram_read_primed_ = false; // the dummy read of a GRAM read has been made
    uint16_t read_latch_ = 0;       // last value the data register returned
    unsigned bus_cycles_ = 1;       // bus cycles of the last access
    bool narrow_reported_ = false;  // the 8-bit bank has been reported

    bool tracing_ = false;
    std::vector<LcdBusEvent> trace_;
    std::function<void(int, int, uint16_t)> on_pixel_;
    std::function<void(const LcdBusEvent&)> on_bus_;
    uint64_t gram_writes_ = 0, bus_accesses_ = 0;
};

}  // namespace vb
