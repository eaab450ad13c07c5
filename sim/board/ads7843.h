// ADS7843 touch-screen controller: the serial frame decoded from the CS, DCLK
// and DIN edges, DOUT driven back, the pen interrupt line, and a check of the
// datasheet's interface timing in virtual nanoseconds.
//
// A frame: CS falls; DIN is latched on each rising DCLK edge and the frame
// starts at the first 1 (S), followed by A2..A0, MODE (1: 8-bit), SER/DFR,
// PD1, PD0. The input is sampled at the falling edge after PD0 (the end of
// the acquisition, from the 5th falling edge on); one busy clock follows, and
// the falling edges after it present the result MSB first, 12 or 8 bits, then
// zeros. A start bit after the command begins the next frame (CS may stay
// low); the result still going out keeps shifting while the next command comes
// in, which is how the datasheet's 16- and 15-clock frames overlap. CS rising
// abandons a frame wherever it is.
//
// DOUT follows the chip's output 200 ns late, the datasheet's worst case for
// DCLK falling to DOUT valid; enabling and releasing it at CS falling and
// rising take the same 200 ns (the datasheet's CS-to-DOUT figures), which
// keeps every DOUT change in the order of the edges that cause it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cpu/arch/clock.h"
#include "mcu/gpio.h"
#include "io/log.h"
#include "board/panel.h"

namespace vb {

class StateIO;

struct TouchFrame {
    uint64_t start_ps;  // CS fell; for a frame that followed another with CS low, its start bit
    uint8_t command;    // the command byte; bits not received read 0
    uint16_t result;    // the conversion shifted out (12 or 8 bits); 0 if none was made
    int rising_edges;   // DCLK rising edges from start_ps to the end of the frame
    bool complete;      // every result bit was presented
};

struct TouchTiming {
    enum Kind { ClockHigh, ClockLow, ClockPeriod, DinSetup, CsSetup, DoutRead, kKinds };
    static constexpr const char* kNames[kKinds] = {"DCLK high", "DCLK low", "DCLK period",
                                                    "DIN setup", "CS setup", "DOUT read"};
    static constexpr uint64_t kLimitNs[kKinds] = {200, 200, 500, 100, 100, 200};
    static constexpr double kNone = std::numeric_limits<double>::infinity();

    uint64_t checks[kKinds] = {};
    uint64_t violations[kKinds] = {};
    double min_ns[kKinds] = {kNone, kNone, kNone, kNone, kNone, kNone};  // kNone: nothing measured

    uint64_t total_violations() const {
        uint64_t n = 0;
        for (uint64_t v : violations) n += v;
        return n;
    }
};

class Ads7843 {
public:
    static constexpr uint64_t kDoutDelayPs = 200'000;
    static constexpr size_t kDefaultFrameLimit = 100'000;

    Ads7843(const Clock& clock, Log& log, Panel& panel);

    // Power-on state: deselected, powered down with the pen interrupt enabled,
    // lines taken as CS high, DCLK and DIN low. Keeps the test overrides.
    void reset();

    // The board calls this on every change of the three lines, at clock.ps();
    // or, for lines an SPI peripheral drives, at the instant of the edge (never
    // before the last change it reported).
    void pins(bool cs, bool dclk, bool din) { pins_at(clock_.ps(), cs, dclk, din); }
    void pins_at(uint64_t ps, bool cs, bool dclk, bool din);
    // The board calls this at each read of the port holding DOUT while CS is
    // low, and at each sampling edge of an SPI peripheral.
    void dout_sampled() { dout_sampled_at(clock_.ps()); }
    void dout_sampled_at(uint64_t ps);

    // Level on DOUT now (or at `ps`): 0 or 1, or GpioPort::kReleased while deselected.
    int dout() const { return dout_at(clock_.ps()); }
    int dout_at(uint64_t ps) const;
    // Pen interrupt: 0 while the panel is touched and the pen interrupt is
    // enabled (PD1..PD0 = 00) and no conversion is under way; else released
    // (open drain: the pull-up makes it 1).
    int penirq() const;

    // Frames closed since the last clear, the first `limit` of them kept.
    const std::vector<TouchFrame>& frames() const { return frames_; }
    uint64_t frames_dropped() const { return frames_dropped_; }
    void clear_frames();
    void set_frame_log(bool on, size_t limit = kDefaultFrameLimit);

    // Test overrides: every conversion returns `result` (cut to 8 bits in
    // 8-bit mode); or no controller at all, DOUT floating at `dout_when_absent`
    // (0, 1, or GpioPort::kReleased) and the pen line released.
    void force_result(std::optional<uint16_t> result) { forced_ = result; }
    void set_present(bool present, int dout_when_absent = 1);

    const TouchTiming& timing() const { return timing_; }
    void reset_timing() {
        timing_ = {};
        for (auto& m : min_ps_) m = UINT64_MAX;
    }
    std::string timing_report() const;

    // Called with each change of DOUT and the virtual time it takes effect,
    // which may lie up to kDoutDelayPs ahead of the clock.
    void on_dout_change(std::function<void(uint64_t ps, int level)> fn) { dout_listener_ = std::move(fn); }

    // Everything a later run depends on, for a board snapshot (board_state.cpp).
    void state(StateIO& io);

private:
    // The command side (waiting for S, taking the command, holding the sample)
    // and the result side (the busy clock, then the bits) move independently.
    enum class Phase { Idle, Command, Hold };
    enum class Out { None, Busy, Shift, Done };
    // The datasheet's fastest overlap: the next acquisition may begin only
    // once the conversion before it is out.
    static constexpr int kMinClocksPerConversion = 15;

    void select(uint64_t now);
    void deselect(uint64_t now);
    void rising(uint64_t now);
    void falling(uint64_t now);
    void open_frame(uint64_t now);
    void close_frame(std::optional<TouchFrame>& frame);
    void close_frames();
    void convert(uint64_t now);
    void drive(uint64_t now, int level);
    void settle(uint64_t now);
    void check(TouchTiming::Kind kind, uint64_t dt_ps);
    void report_once(LogKind kind, uint64_t now, const std::string& text);

    const Clock& clock_;
    Log& log_;
    Panel& panel_;

    bool present_ = true;
    int absent_level_ = 1;
    std::optional<uint16_t> forced_;

    // The lines as last seen, and when they last moved.
    bool cs_ = true, dclk_ = false, din_ = false;
    uint64_t cs_fell_ps_ = 0, din_changed_ps_ = 0;
    std::optional<uint64_t> last_fall_ps_;
    std::optional<uint64_t> selected_rise_ps_, selected_fall_ps_;  // edges since CS fell
    int rises_since_select_ = 0;

    Phase phase_ = Phase::Idle;
    Out out_ = Out::None;
    uint8_t command_ = 0;
    int command_bits_ = 0;
    int start_rise_ = 0;  // rises_since_select_ at the last start bit
    int width_ = 12, bits_out_ = 0;
    uint16_t result_ = 0;
    uint8_t power_down_ = 0;  // PD1..PD0 of the last full command
    bool acquiring_ = false;  // the plate drivers are on for a sample
    // The frame whose command is coming in, and the one whose result is going out.
    std::optional<TouchFrame> frame_, out_frame_;

    // DOUT as it shows on the pin before the pending changes, and those changes.
    int dout_shown_ = GpioPort::kReleased;
    // Changes of DOUT not yet on the wire, oldest first from dout_head_: a vector
    // that is emptied rather than popped, so the steady state allocates nothing.
    std::vector<std::pair<uint64_t, int>> dout_pending_;
    size_t dout_head_ = 0;
    uint64_t min_ps_[TouchTiming::kKinds] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    std::function<void(uint64_t, int)> dout_listener_;

    std::vector<TouchFrame> frames_;
    bool frame_log_ = true;
    size_t frame_limit_ = kDefaultFrameLimit;
    uint64_t frames_dropped_ = 0;

    TouchTiming timing_;
    std::set<std::string> reported_;
};

}  // namespace vb
