/*
 * Steps the touch controller's serial link from one line change to the next. pins_at turns changes
 * into select, rising, falling and deselect; rising edges take command bits in, falling edges
 * sample the panel and shift the result out. phase_ and out_ advance separately, so a command can
 * arrive while the previous result is leaving, and frame_ is handed over to out_frame_ at the
 * sampling edge. Output levels go through drive into a queue stamped with the time they take
 * effect, which settle consumes and dout_at only reads. Times passed in must not run backwards,
 * because intervals are unsigned differences.
 */
#include "board/ads7843.h"

#include <cstdio>

namespace vb {
namespace {

constexpr uint64_t kPsPerNs = 1000;

// Bits 6..4 hold the channel: 0xD0 gives 5, 0x90 gives 1.
int channel_of(uint8_t command) { return (command >> 4) & 7; }
bool twelve_bit(uint8_t command) { return !(command & 0x08); }

}  // namespace

Ads7843::Ads7843(const Clock& clock, Log& log, Panel& panel) : clock_(clock), log_(log), panel_(panel) {}

// The presence setting, forced result, frame log settings and listener survive. Pending DOUT
// changes are dropped without a listener call, and emptying reported_ lets each message be logged
// again.
void Ads7843::reset() {
    cs_ = true;
    dclk_ = din_ = false;
    cs_fell_ps_ = din_changed_ps_ = 0;
    last_fall_ps_.reset();
    selected_rise_ps_.reset();
    selected_fall_ps_.reset();
    rises_since_select_ = 0;
    phase_ = Phase::Idle;
    out_ = Out::None;
    command_ = 0;
    command_bits_ = 0;
    start_rise_ = 0;
    bits_out_ = 0;
    result_ = 0;
    power_down_ = 0;
    acquiring_ = false;
    frame_.reset();
    out_frame_.reset();
    dout_shown_ = GpioPort::kReleased;
    dout_pending_.clear();
    dout_head_ = 0;
    clear_frames();
    reset_timing();
    reported_.clear();
}

// --- Lines in ---

void Ads7843::pins_at(uint64_t now, bool cs, bool dclk, bool din) {
    settle(now);
    // With no controller the levels are still followed, so that once it is present again only real
    // changes count as edges.
    if (!present_) {
        cs_ = cs;
        dclk_ = dclk;
        din_ = din;
        return;
    }
    // Lines that move together: a selection first, a deselection last, DIN
    // before DCLK (so a simultaneous change shows as zero setup time).
    const bool falls = cs_ && !cs, rises = !cs_ && cs;
    if (falls) select(now);
    if (din != din_) {
        din_ = din;
        din_changed_ps_ = now;
    }
    if (dclk != dclk_) {
        dclk_ = dclk;
        dclk ? rising(now) : falling(now);
    }
    if (rises) deselect(now);
}

void Ads7843::dout_sampled_at(uint64_t now) {
    settle(now);
    // Until DCLK has fallen within this selection there is no edge to measure the read from, so
    // nothing is checked.
    if (present_ && !cs_ && selected_fall_ps_) check(TouchTiming::DoutRead, now - *selected_fall_ps_);
}

void Ads7843::select(uint64_t now) {
    cs_ = false;
    cs_fell_ps_ = now;
    selected_rise_ps_.reset();
    selected_fall_ps_.reset();
    rises_since_select_ = 0;
    phase_ = Phase::Idle;
    out_ = Out::None;
    drive(now, 0);
}

void Ads7843::deselect(uint64_t now) {
    cs_ = true;
    close_frames();
    phase_ = Phase::Idle;
    out_ = Out::None;
    acquiring_ = false;
    drive(now, GpioPort::kReleased);
}

void Ads7843::rising(uint64_t now) {
    if (cs_) return;
    if (rises_since_select_ == 0) check(TouchTiming::CsSetup, now - cs_fell_ps_);
    // last_fall_ps_ outlives a deselection, so the low time may reach back before CS fell; the
    // period check below uses only edges of this selection.
    if (last_fall_ps_) check(TouchTiming::ClockLow, now - *last_fall_ps_);
    if (selected_rise_ps_) check(TouchTiming::ClockPeriod, now - *selected_rise_ps_);
    check(TouchTiming::DinSetup, now - din_changed_ps_);
    selected_rise_ps_ = now;
    ++rises_since_select_;

    const bool start = phase_ == Phase::Idle && din_;
    // The first rising edge after the sample ends the busy clock, so the falling edge that follows
    // presents the MSB.
    if (out_ == Out::Busy) out_ = Out::Shift;
    // A finished frame ends where the next begins; one still shifting out shares the edge.
    if (out_frame_ && (!start || out_ == Out::Shift)) ++out_frame_->rising_edges;
    if (start) {
        open_frame(now);
        return;
    }
    if (frame_) ++frame_->rising_edges;
    if (phase_ == Phase::Command) {
        command_ = static_cast<uint8_t>(command_ << 1 | din_);
        // Keeps the partial command left-aligned, so bits not yet received read 0: after 1, 0, 1
        // command_ is 5, the shift is 8 - 3 = 5, and the frame shows 0xA0.
        frame_->command = static_cast<uint8_t>(command_ << (8 - ++command_bits_));
        if (command_bits_ == 8) {
            power_down_ = command_ & 3;
            if (power_down_ == 2)
                report_once(LogKind::GuestError, now, "ADS7843: reserved power-down mode PD1..PD0 = 10");
            phase_ = Phase::Hold;
        }
    }
}

void Ads7843::falling(uint64_t now) {
    // Recorded even while deselected, for the clock-low check at the next selected rising edge.
    last_fall_ps_ = now;
    if (cs_) return;
    if (selected_rise_ps_) check(TouchTiming::ClockHigh, now - *selected_rise_ps_);
    selected_fall_ps_ = now;

    // From the 5th falling edge the drivers of the plate being measured are on.
    if (phase_ == Phase::Command && command_bits_ >= 5) acquiring_ = true;
    int level = 0;
    if (phase_ == Phase::Hold) {
        // DOUT cannot carry the busy clock and a bit of the result before.
        if (out_ == Out::Shift)
            report_once(LogKind::GuestError, now,
                        "ADS7843: a conversion sampled before the previous result was out (fewer than " +
                            std::to_string(kMinClocksPerConversion) +
                            " clocks per conversion); the earlier result is cut short");
        // The order matters: the older frame is logged first, then this one moves to out_frame_,
        // because convert writes its result there. The level stays 0 through the busy clock.
        close_frame(out_frame_);
        out_frame_ = frame_;
        frame_.reset();
        convert(now);
        acquiring_ = false;
        phase_ = Phase::Idle;
        out_ = Out::Busy;
    } else if (out_ == Out::Shift) {
        // MSB first: with 12 bits the shifts run from 11 down to 0, and the twelfth falling edge
        // sets Done. Later falling edges then drive 0.
        level = (result_ >> (width_ - 1 - bits_out_)) & 1;
        if (++bits_out_ == width_) {
            out_ = Out::Done;
            out_frame_->complete = true;
            // With no new command under way the finished frame stays open, so that rising still
            // counts its trailing clocks until the next start bit or CS rising.
            if (frame_) close_frame(out_frame_);  // overlapped: the next frame is already coming in
        }
    }
    drive(now, level);
}

void Ads7843::open_frame(uint64_t now) {
    // Must be worked out before out_frame_ is closed below, or a following frame would pass for
    // the first of the selection.
    const bool first = !frame_ && !out_frame_;
    if (out_ == Out::Shift) {
        // In a 16-clock overlap, starts at rises 1 and 17 are 16 apart and pass; starts at 1 and
        // 15 are 14 apart and are reported.
        if (rises_since_select_ - start_rise_ < kMinClocksPerConversion)
            report_once(LogKind::GuestError, now,
                        "ADS7843: start bit " + std::to_string(rises_since_select_ - start_rise_) +
                            " clocks after the last; the datasheet's fastest overlap is " +
                            std::to_string(kMinClocksPerConversion) + " clocks per conversion");
    } else {
        close_frame(out_frame_);
    }
    start_rise_ = rises_since_select_;
    // The first frame also counts the clocks since CS fell that came before its start bit; a later
    // one starts at 1, its own start bit. 0x80 is that start bit, left-aligned.
    frame_ = TouchFrame{first ? cs_fell_ps_ : now, 0x80, 0, first ? rises_since_select_ : 1, false};
    command_ = 1;
    command_bits_ = 1;
    phase_ = Phase::Command;
}

// Empties the slot whether or not the frame is logged. Past the limit the earliest frames are kept
// and later ones only counted.
void Ads7843::close_frame(std::optional<TouchFrame>& frame) {
    if (!frame) return;
    if (frame_log_) {
        if (frames_.size() < frame_limit_)
            frames_.push_back(*frame);
        else
            ++frames_dropped_;
    }
    frame.reset();
}

// The older frame first: the frame log keeps the order the commands came in.
void Ads7843::close_frames() {
    close_frame(out_frame_);
    close_frame(frame_);
}

// Needs out_frame_ to be set already. width_ is fixed here for the whole shift-out, so a command
// arriving meanwhile cannot change it. A forced result is masked to the width: 0xABC in 8-bit mode
// becomes 0xBC.
void Ads7843::convert(uint64_t now) {
    const int channel = channel_of(command_);
    const bool twelve = twelve_bit(command_);
    if (channel != Panel::kChannelX && channel != Panel::kChannelY)
        report_once(LogKind::Unimplemented, now,
                    "ADS7843: channel A2..A0 = " + std::to_string(channel) + " reads a constant");
    width_ = twelve ? 12 : 8;
    const auto mask = static_cast<uint16_t>((1u << width_) - 1);
    result_ = forced_ ? static_cast<uint16_t>(*forced_ & mask) : panel_.convert(channel, twelve, now);
    bits_out_ = 0;
    out_frame_->result = result_;
}

// --- DOUT and the pen line ---

void Ads7843::drive(uint64_t now, int level) {
    // Compares with the last level queued, not the one showing, so a change back is not lost while
    // an earlier one is still pending.
    const int last = dout_head_ == dout_pending_.size() ? dout_shown_ : dout_pending_.back().second;
    if (level == last) return;
    dout_pending_.emplace_back(now + kDoutDelayPs, level);
    if (dout_listener_) dout_listener_(now + kDoutDelayPs, level);
}

// Moves changes that are due, including one due exactly now, into dout_shown_. Entries are in time
// order, so the scan stops at the first future one.
void Ads7843::settle(uint64_t now) {
    while (dout_head_ < dout_pending_.size() && dout_pending_[dout_head_].first <= now)
        dout_shown_ = dout_pending_[dout_head_++].second;
    if (dout_head_ == dout_pending_.size()) {
        dout_pending_.clear();
        dout_head_ = 0;
    }
}

// Walks the queue as settle does but consumes nothing, so asking about a later instant does not
// disturb the state.
int Ads7843::dout_at(uint64_t now) const {
    if (!present_) return absent_level_;
    int level = dout_shown_;
    for (size_t i = dout_head_; i < dout_pending_.size() && dout_pending_[i].first <= now; ++i)
        level = dout_pending_[i].second;
    return level;
}

int Ads7843::penirq() const {
    // Early command bits do not release the pen line; acquiring_ starts at the fifth falling edge.
    // Done no longer counts as converting, so the line can go low again before CS rises.
    const bool converting = acquiring_ || out_ == Out::Busy || out_ == Out::Shift;
    if (!present_ || power_down_ != 0 || converting) return GpioPort::kReleased;
    return panel_.touched(clock_.ps()) ? 0 : GpioPort::kReleased;
}

void Ads7843::set_present(bool present, int dout_when_absent) {
    const uint64_t now = clock_.ps();
    // Any negative level means released and any nonzero one becomes 1. This is stored even when
    // presence does not change.
    absent_level_ = dout_when_absent < 0 ? GpioPort::kReleased : dout_when_absent != 0;
    if (present == present_) return;
    settle(now);
    present_ = present;
    frame_.reset();
    out_frame_.reset();
    phase_ = Phase::Idle;
    out_ = Out::None;
    acquiring_ = false;
    dout_pending_.clear();
    dout_head_ = 0;
    // The selected chip drives 0 while idle, the same level select queues. The listener hears of
    // the switch at once, without the DOUT delay.
    dout_shown_ = cs_ ? GpioPort::kReleased : 0;
    if (dout_listener_) dout_listener_(now, present ? dout_shown_ : absent_level_);
}

// --- Logs ---

void Ads7843::clear_frames() {
    frames_.clear();
    frames_dropped_ = 0;
}

// A lower limit does not trim frames already kept; it only stops new ones from being added.
void Ads7843::set_frame_log(bool on, size_t limit) {
    frame_log_ = on;
    frame_limit_ = limit;
}

void Ads7843::check(TouchTiming::Kind kind, uint64_t dt_ps) {
    ++timing_.checks[kind];
    // Kept in picoseconds; the division is made only for a new minimum.
    if (dt_ps < min_ps_[kind]) {
        min_ps_[kind] = dt_ps;
        timing_.min_ns[kind] = static_cast<double>(dt_ps) / kPsPerNs;
    }
    // An interval equal to the limit passes: for a 200 ns limit, 200,000 ps is fine and 199,999 ps
    // counts as a violation.
    if (dt_ps < TouchTiming::kLimitNs[kind] * kPsPerNs) ++timing_.violations[kind];
}

std::string Ads7843::timing_report() const {
    std::string out = "touch link timing (virtual ns):\n";
    char line[128];
    for (int k = 0; k < TouchTiming::kKinds; ++k) {
        const double min = timing_.min_ns[k];
        char seen[32] = "-";
        // A kind that was never measured still holds infinity and prints as a dash.
        if (min != TouchTiming::kNone) std::snprintf(seen, sizeof seen, "%.1f", min);
        std::snprintf(line, sizeof line, "  %-12s min %8s  limit %3llu  %llu violations in %llu checks\n",
                      TouchTiming::kNames[k], seen, static_cast<unsigned long long>(TouchTiming::kLimitNs[k]),
                      static_cast<unsigned long long>(timing_.violations[k]),
                      static_cast<unsigned long long>(timing_.checks[k]));
        out += line;
    }
    return out;
}

void Ads7843::report_once(LogKind kind, uint64_t now, const std::string& text) {
    // The whole text is the key, so the same message with a different number in it is logged
    // separately.
    if (!reported_.insert(text).second) return;
    if (kind == LogKind::GuestError)
        log_.guest_error(now, text);
    else
        log_.unimp(now, text);
}

}  // namespace vb
