/*
 * Models both watchdogs without counting tick by tick. Each keeps a count and the instant it was
 * taken, works out the present count from the time elapsed since, and keeps one scheduler event
 * for the next instant that matters. Register writes and clock changes move that base or the
 * event; when the event fires, the count or deadline is worked out afresh before anything is done.
 * The IWDG measures in picoseconds, so its deadline is independent of SYSCLK, while the WWDG
 * measures in processor cycles scaled by the APB1 divider.
 */
#include "mcu/watchdog.h"

#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/rcc.h"

namespace vb {

namespace {
// Only logs: the caller goes on with the access whatever its width.
void check_width(Log& log, const Clock& clock, const char* block, unsigned width) {
    if (width != 4 && width != 2)
        log.guest_error(clock.ps(), std::string(block) + ": " + std::to_string(width * 8) +
                                        "-bit access: the registers take half-words or words");
}
}  // namespace

// --- IWDG --------------------------------------------------------------------

Iwdg::Iwdg(const ModelContext& c)
    : clock_(c.clock), log_(c.log), sched_(c.scheduler), reset_(c.system_reset),
      event_(c.scheduler.add("IWDG", [this](uint64_t) {
          // The deadline is worked out again from the present PR and RLR, so an event that fires
          // before it arms itself again instead of resetting.
          if (running_ && clock_.ps() >= reload_ps_ + uint64_t{rlr_} * tick_ps()) {
              running_ = false;
              if (reset_) reset_(ResetCause::Iwdg);
          } else {
              arm();
          }
      })) {
    // Instants in picoseconds move in cycles when SYSCLK changes.
    c.rcc.on_clock_change([this] { arm(); });
}

void Iwdg::reset() {
    running_ = unlocked_ = false;
    pr_ = 0;
    rlr_ = 0xFFF;
    reload_ps_ = pr_busy_ps_ = rlr_busy_ps_ = 0;
    sched_.cancel(event_);
}

void Iwdg::state(StateIO& io) { io.tag("IWDG")(running_)(unlocked_)(pr_)(rlr_)(reload_ps_)(pr_busy_ps_)(rlr_busy_ps_); }

uint32_t Iwdg::counter() const {
    if (!running_) return rlr_;
    // With PR 0 a tick is 4 LSI periods, 100 us: 350 us after a reload with RLR 10, three whole
    // ticks have passed and the counter reads 7.
    const uint64_t ticks = (clock_.ps() - reload_ps_) / tick_ps();
    return ticks >= rlr_ ? 0 : rlr_ - static_cast<uint32_t>(ticks);
}

void Iwdg::reload() {
    reload_ps_ = clock_.ps();
    arm();
}

// The counter reaches 0 RLR ticks after the reload, and resets then.
void Iwdg::arm() {
    // The clock-change callback also comes here while the watchdog is stopped, and must not start
    // it.
    if (!running_) return sched_.cancel(event_);
    const uint64_t at = reload_ps_ + uint64_t{rlr_} * tick_ps();
    // The scheduler counts in cycles, so the picosecond deadline is converted at the current clock
    // rate; a clock change makes that conversion stale.
    sched_.at(event_, clock_.cycles() + clock_.cycles_until_ps(at));
}

uint32_t Iwdg::read(uint32_t offset, unsigned width) {
    check_width(log_, clock_, "IWDG", width);
    const uint64_t now = clock_.ps();
    switch (offset & ~3u) {
    case KR: return 0;  // write-only
    case PR: return pr_;
    case RLR: return rlr_;
    // The busy bits clear by comparison with the present time and need no event of their own.
    case SR: return (now < pr_busy_ps_ ? 1u : 0) | (now < rlr_busy_ps_ ? 2u : 0);
    default: log_.guest_error(now, "IWDG: read of reserved offset " + hex(offset, 1)); return 0;
    }
}

void Iwdg::write(uint32_t offset, unsigned width, uint32_t value) {
    check_width(log_, clock_, "IWDG", width);
    const uint64_t now = clock_.ps();
    switch (offset & ~3u) {
    case KR:
        value &= 0xFFFF;
        // Any other key, a reload included, locks PR and RLR again.
        unlocked_ = value == 0x5555;
        if (value == 0xAAAA) reload();
        // A second start key while running does not reload the counter.
        if (value == 0xCCCC && !running_) {
            running_ = true;
            reload();
        }
        break;
    case PR:
    case RLR: {
        const bool pr = (offset & ~3u) == PR;
        if (!unlocked_) {
            log_.guest_error(now, std::string("IWDG: write to ") + (pr ? "PR" : "RLR") +
                                      " without the 0x5555 key in KR (ignored)");
            break;
        }
        // The value crosses into the LSI domain: SR shows it busy for five LSI periods.
        if (pr) {
            pr_ = value & 7;
            pr_busy_ps_ = now + 5 * kLsiPs;
        } else {
            rlr_ = value & 0xFFF;
            rlr_busy_ps_ = now + 5 * kLsiPs;
        }
        break;
    }
    case SR: log_.guest_error(now, "IWDG: write to read-only SR"); break;
    default: log_.guest_error(now, "IWDG: write to reserved offset " + hex(offset, 1)); break;
    }
}

// --- WWDG --------------------------------------------------------------------

Wwdg::Wwdg(const ModelContext& c)
    : clock_(c.clock), log_(c.log), sched_(c.scheduler), irq_(c.irq), rcc_(c.rcc),
      line_(c.row.lines.count ? c.row.lines.irq[0] : 0), reset_(c.system_reset),
      event_(c.scheduler.add("WWDG", [this](uint64_t cycle) { due(cycle); })) {
    c.rcc.on_clock_change([this] {
        rebase();
        arm();
    });
}

// Cycles per count: with HCLK at 72 MHz, PCLK1 at 36 MHz and WDGTB 3, (4096 << 3) * 2 = 65536. A
// PCLK1 of zero counts as undivided, which avoids a division by zero.
uint64_t Wwdg::period() const {
    const uint64_t apb = rcc_.pclk1_hz() ? rcc_.hclk_hz() / rcc_.pclk1_hz() : 1;
    return (uint64_t{4096} << (cfr_ >> 7 & 3)) * apb;
}

uint32_t Wwdg::counter() const {
    if (!clocked_) return count_;
    const uint64_t n = (clock_.cycles() - base_) / period();
    // The mask wraps the 7-bit counter: one count after 0 it reads 0x7F.
    return static_cast<uint32_t>((count_ - n) & 0x7F);
}

void Wwdg::rebase() {
    const uint64_t now = clock_.cycles();
    if (clocked_) {
        const uint64_t n = (now - base_) / period();
        count_ = static_cast<uint32_t>((count_ - n) & 0x7F);
        // Advances by whole counts only, so the part of a count already elapsed is kept. With a
        // period of 4096 and 10000 cycles gone, the base moves by 8192 and 1808 cycles still
        // stand.
        base_ += n * period();
    } else {
        base_ = now;
    }
}

// Next: the count of 0x40 (EWI) or 0x3F (the reset), from the counter now.
void Wwdg::arm() {
    // With neither WDGA nor EWI set, reaching 0x40 or 0x3F has no effect, so no event is needed.
    if (!clocked_ || (!(cr_ & 0x80) && !(cfr_ & 0x200))) return sched_.cancel(event_);
    rebase();
    const uint32_t t = count_;
    // Below 0x40 the way leads through the wrap: from 0x10 it is 0x10 + 0x40 = 80 counts.
    const uint64_t to40 = t >= 0x40 ? t - 0x40 : t + 0x80 - 0x40;
    // Heads for 0x40 only if EWI is on, its flag is not yet pending and the counter is not already
    // there; otherwise for 0x3F. From 0x7F with EWI on that is 63 counts, then one more to the
    // reset.
    const uint64_t steps = (cfr_ & 0x200) && !(sr_ & 1) && to40 > 0 ? to40 : (t >= 0x3F ? t - 0x3F : t + 0x80 - 0x3F);
    sched_.at(event_, base_ + steps * period());
}

void Wwdg::due(uint64_t) {
    const uint32_t t = counter();
    if (t == 0x40 && (cfr_ & 0x200)) {
        sr_ |= 1;  // EWIF
        irq_.set_irq(line_, true);
    }
    if (t == 0x3F && (cr_ & 0x80)) {
        if (reset_) reset_(ResetCause::Wwdg);
        return;
    }
    arm();
}

// Leaves clocked_ alone, as the clock gate is set from outside through set_clock_enabled.
void Wwdg::reset() {
    cr_ = 0x7F;
    cfr_ = 0x7F;
    sr_ = 0;
    count_ = 0x7F;
    base_ = clock_.cycles();
    irq_.set_irq(line_, false);
    sched_.cancel(event_);
}

void Wwdg::set_clock_enabled(bool on) {
    // The gates are applied again after a reset or a state load: no change, no new base.
    if (on == clocked_) return;
    // Must come before clocked_ changes: when the gate closes, this folds the counts elapsed so
    // far into count_, which then stands still.
    rebase();
    clocked_ = on;
    base_ = clock_.cycles();
    arm();
}

void Wwdg::state(StateIO& io) { io.tag("WWDG")(clocked_)(cr_)(cfr_)(sr_)(count_)(base_); }

uint32_t Wwdg::read(uint32_t offset, unsigned width) {
    check_width(log_, clock_, "WWDG", width);
    switch (offset & ~3u) {
    case CR: return (cr_ & 0x80) | counter();
    case CFR: return cfr_;
    case SR: return sr_;
    default: log_.guest_error(clock_.ps(), "WWDG: read of reserved offset " + hex(offset, 1)); return 0;
    }
}

void Wwdg::write(uint32_t offset, unsigned width, uint32_t value) {
    check_width(log_, clock_, "WWDG", width);
    switch (offset & ~3u) {
    case CR: {
        const uint32_t t = counter();
        const bool enabled = (cr_ | value) & 0x80;  // WDGA: set by software, cleared only by a reset
        // The window applies only once WDGA is already set, so the write that starts the watchdog
        // is exempt. With a window of 0x50, a refresh at 0x60 resets and one at 0x50 is accepted.
        if (enabled && (cr_ & 0x80) && t > (cfr_ & 0x7F)) {
            log_.guest_error(clock_.ps(), "WWDG: CR refreshed at " + hex(t, 2) + ", above the window " +
                                              hex(cfr_ & 0x7F, 2) + ": the watchdog resets");
            if (reset_) reset_(ResetCause::Wwdg);
            return;
        }
        cr_ = (cr_ & 0x80) | (value & 0xFF);
        count_ = value & 0x7F;
        // A refresh also starts a new full count period.
        base_ = clock_.cycles();
        if (enabled && !(count_ & 0x40)) {
            // T6 clear with the watchdog on: a reset at once.
            if (reset_) reset_(ResetCause::Wwdg);
            return;
        }
        break;
    }
    case CFR:
        // Settles the elapsed counts under the old WDGTB before the new one changes period().
        rebase();
        // EWI is set by software, cleared only by a reset.
        cfr_ = (value & 0x1FF) | (cfr_ & 0x200) | (value & 0x200);
        break;
    case SR:
        // The AND means that writing 1 keeps the flag but cannot set it.
        sr_ &= value & 1;  // EWIF: write 0 to clear
        if (!(sr_ & 1)) irq_.set_irq(line_, false);
        break;
    default: log_.guest_error(clock_.ps(), "WWDG: write to reserved offset " + hex(offset, 1)); return;
    }
    // The write may have changed the count, the period or the flag, each of which decides the next
    // wake-up.
    arm();
}

}  // namespace vb
