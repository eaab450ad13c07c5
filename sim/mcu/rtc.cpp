#include "mcu/rtc.h"

#include <algorithm>
#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/rcc.h"

namespace vb {

namespace {
constexpr uint64_t kPsPerS = 1'000'000'000'000ull;
constexpr uint64_t k2to32 = uint64_t{1} << 32;
const char* const kNames[] = {"CRH", "CRL", "PRLH", "PRLL", "DIVH", "DIVL", "CNTH", "CNTL", "ALRH", "ALRL"};
// The halves a configuration write holds, one bit per register from PRLH.
constexpr uint32_t held_bit(uint32_t reg) { return 1u << ((reg - Rtc::PRLH) / 4); }
uint32_t set_half(uint32_t word, bool high, uint32_t half) {
    return high ? (word & 0xFFFF) | (half & 0xFFFF) << 16 : (word & 0xFFFF0000) | (half & 0xFFFF);
}
}  // namespace

Rtc::Rtc(const ModelContext& c)
    : clock_(c.clock), log_(c.log), sched_(c.scheduler), irq_(c.irq), rcc_(c.rcc),
      line_(c.row.lines.count ? c.row.lines.irq[0] : 3), event_(c.scheduler.add("RTC", [this](uint64_t) {
          sync();
          update_irq();
          arm();
      })) {
    c.rcc.on_rtc_clock_change([this] { clock_changed(); });
    c.rcc.on_backup_reset([this] { backup_reset(); });
    // Instants are in picoseconds: a new SYSCLK moves them in cycles.
    c.rcc.on_clock_change([this] { arm(); });
}

void Rtc::backup_reset() {
    crh_ = flags_ = 0;
    prl_ = div_ = 0x8000;
    cnt_ = 0;
    alr_ = 0xFFFFFFFF;
    held_ = held_prl_ = held_cnt_ = held_alr_ = 0;
    committing_ = false;
    commit_edge_ = 0;
    hz_ = 0;
    anchor_ps_ = clock_.ps();
    anchor_edges_ = edges_ = 0;
    rsf_edge_ = 1;
    stale_ = warned_ = false;
    if (alarm_) alarm_(false);
    irq_.set_irq(line_, false);
    sched_.cancel(event_);
}

// The APB interface: CRH and CRL from reset; the counter runs on, and CNT and
// DIV read stale until RSF sets at the next RTCCLK edge.
void Rtc::reset() {
    sync();
    crh_ = 0;
    if ((flags_ & ALRF) && alarm_) alarm_(false);
    flags_ = 0;
    held_ = 0;
    rsf_edge_ = edges_ + 1;
    stale_ = true;
    warned_ = false;
    update_irq();
    arm();
}

void Rtc::state(StateIO& io) {
    io.tag("RTC")(crh_)(flags_)(prl_)(div_)(cnt_)(alr_)(held_prl_)(held_cnt_)(held_alr_)(held_)(committing_);
    io(commit_edge_)(hz_)(anchor_ps_)(anchor_edges_)(edges_)(rsf_edge_)(stale_)(warned_);
}

uint64_t Rtc::edge_ps(uint64_t edge) const {
    const unsigned __int128 d = static_cast<unsigned __int128>(edge - anchor_edges_) * kPsPerS;
    const unsigned __int128 at = anchor_ps_ + (d + hz_ - 1) / hz_;
    return at > Scheduler::kNever / 2 ? Scheduler::kNever / 2 : static_cast<uint64_t>(at);
}

// Counts the RTCCLK edges up to now.
void Rtc::sync() {
    if (!hz_) return;
    const uint64_t now = clock_.ps();
    if (now <= anchor_ps_) return;
    const uint64_t target =
        anchor_edges_ + static_cast<uint64_t>(static_cast<unsigned __int128>(now - anchor_ps_) * hz_ / kPsPerS);
    if (target > edges_) advance(target - edges_);
}

// A configuration write lands at its edge: the edges before it count with the old values.
void Rtc::advance(uint64_t n) {
    while (n) {
        if (committing_ && commit_edge_ - edges_ <= n) {
            const uint64_t m = commit_edge_ - edges_;
            step(m);
            n -= m;
            commit();
        } else {
            step(n);
            n = 0;
        }
    }
}

// The divider counts down at each edge; the edge after 0 reloads it from PRL
// and ticks the counter.
void Rtc::step(uint64_t n) {
    edges_ += n;
    if (edges_ >= rsf_edge_) {
        flags_ |= RSF;
        stale_ = false;
    }
    if (n <= div_) {
        div_ -= static_cast<uint32_t>(n);
        return;
    }
    n -= uint64_t{div_} + 1;
    const uint64_t period = uint64_t{prl_} + 1;
    div_ = prl_ - static_cast<uint32_t>(n % period);
    tick(1 + n / period);
}

void Rtc::tick(uint64_t t) {
    uint32_t raised = SECF;
    uint64_t to_alarm = static_cast<uint32_t>(alr_ - cnt_);
    if (!to_alarm) to_alarm = k2to32;
    if (to_alarm <= t) raised |= ALRF;
    if (k2to32 - cnt_ <= t) raised |= OWF;
    cnt_ = static_cast<uint32_t>(cnt_ + t);
    set_flags(raised);
}

void Rtc::set_flags(uint32_t f) {
    const bool alarm = (f & ALRF) && !(flags_ & ALRF);
    flags_ |= f;
    if (alarm && alarm_) alarm_(true);
}

void Rtc::commit() {
    committing_ = false;
    // Each half written lands; the other keeps what the register has now.
    auto land = [this](uint32_t& r, uint32_t held, uint32_t high, uint32_t low) {
        if (held_ & held_bit(high)) r = (r & 0xFFFF) | (held & 0xFFFF0000);
        if (held_ & held_bit(low)) r = (r & 0xFFFF0000) | (held & 0xFFFF);
    };
    const uint32_t prl = prl_;
    land(prl_, held_prl_, PRLH, PRLL);
    land(cnt_, held_cnt_, CNTH, CNTL);
    land(alr_, held_alr_, ALRH, ALRL);
    prl_ &= 0xFFFFF;
    if (!prl_ && prl)
        log_.guest_warning(clock_.ps(), "RTC: PRL = 0: the flags and interrupts do not assert correctly (RM0008)");
    held_ = 0;
}

void Rtc::clock_changed() {
    const uint32_t hz = rcc_.rtcclk_hz();
    if (hz == hz_) return;
    sync();
    const uint64_t now = clock_.ps();
    // A clock that just started counts from the instant it did, however late this is heard.
    anchor_ps_ = hz_ ? now : std::min(now, std::max(rcc_.rtcclk_start_ps(), anchor_ps_));
    anchor_edges_ = edges_;
    hz_ = hz;
    sync();
    update_irq();
    arm();
}

// The next edge that raises something: a configuration write landing, a second
// while SECIE is set, the alarm (EXTI line 17 may be watching), an overflow
// while OWIE is set.
void Rtc::arm() {
    if (!hz_) return sched_.cancel(event_);
    sync();
    const uint64_t period = uint64_t{prl_} + 1, first = edges_ + div_ + 1;
    auto at_tick = [&](uint64_t k) { return first + (k - 1) * period; };  // the k-th tick from now
    uint64_t next = UINT64_MAX;
    if (committing_) next = commit_edge_;
    if (crh_ & SECF) next = std::min(next, first);
    if (!(flags_ & ALRF)) {
        const uint64_t k = static_cast<uint32_t>(alr_ - cnt_);
        next = std::min(next, at_tick(k ? k : k2to32));
    }
    if ((crh_ & OWF) && !(flags_ & OWF)) next = std::min(next, at_tick(k2to32 - cnt_));
    if (next == UINT64_MAX) return sched_.cancel(event_);
    // Counted edges are behind us: a wake-up for one of them would come again and again.
    const uint64_t ps = edge_ps(std::max(next, edges_ + 1));
    if (ps >= Scheduler::kNever / 2) return sched_.cancel(event_);
    sched_.at(event_, clock_.cycles() + clock_.cycles_until_ps(ps));
}

// RTC_IRQn: each flag with its enable (SECIE, ALRIE, OWIE line up with SECF, ALRF, OWF).
void Rtc::update_irq() { irq_.set_irq(line_, flags_ & crh_ & 7); }

uint32_t Rtc::counter() {
    sync();
    return cnt_;
}

uint32_t Rtc::divider() {
    sync();
    return div_;
}

uint32_t Rtc::read(uint32_t offset, unsigned width) {
    if (width == 1) log_.guest_error(clock_.ps(), "RTC: 8-bit read: the registers take half-words or words");
    rcc_.update();
    sync();
    const uint32_t reg = offset & ~3u;
    if ((reg == DIVH || reg == DIVL || reg == CNTH || reg == CNTL) && stale_ && !warned_) {
        warned_ = true;
        log_.guest_warning(clock_.ps(), std::string("RTC: ") + kNames[reg / 4] +
                                            " read after a reset before RSF was set: silicon may return a stale value "
                                            "(clear RSF and wait for it)");
    }
    switch (reg) {
    case CRH: return crh_;
    case CRL: return flags_ | (committing_ ? 0 : RTOFF);
    case PRLH:
    case PRLL:
    case ALRH:
    case ALRL: return 0;  // write-only
    case DIVH: return div_ >> 16;
    case DIVL: return div_ & 0xFFFF;
    case CNTH: return cnt_ >> 16;
    case CNTL: return cnt_ & 0xFFFF;
    default: log_.guest_error(clock_.ps(), "RTC: read of reserved offset " + hex(offset, 1)); return 0;
    }
}

uint32_t Rtc::peek(uint32_t offset, unsigned width) {
    const bool warned = warned_;
    warned_ = true;  // a debugger's look is not the firmware's read
    const uint32_t v = read(offset, width);
    warned_ = warned;
    return v;
}

void Rtc::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width == 1) log_.guest_error(clock_.ps(), "RTC: 8-bit write: the registers take half-words or words");
    const uint32_t reg = offset & ~3u;
    if (reg > ALRL) {
        log_.guest_error(clock_.ps(), "RTC: write to reserved offset " + hex(offset, 1));
        return;
    }
    const std::string name = std::string("RTC ") + kNames[reg / 4];
    if (!rcc_.backup_write_allowed(name.c_str())) return;
    rcc_.update();
    sync();
    switch (reg) {
    case CRH:
        if (value & ~7u) log_.guest_error(clock_.ps(), "RTC: CRH bits 15:3 are reserved (" + hex(value) + " written)");
        crh_ = value & 7;
        break;
    case CRL: {
        if (value & ~0x3Fu) log_.guest_error(clock_.ps(), "RTC: CRL bits 15:6 are reserved (" + hex(value) + " written)");
        // SECF, ALRF, OWF and RSF clear on a 0 and keep on a 1.
        const uint32_t cleared = ~value & (SECF | ALRF | OWF | RSF) & flags_;
        if ((cleared & ALRF) && alarm_) alarm_(false);
        flags_ &= ~cleared;
        if (cleared & RSF) rsf_edge_ = edges_ + 1;
        const bool cnf = value & CNF;
        if (cnf && !(flags_ & CNF)) {
            if (committing_) {
                log_.guest_error(clock_.ps(), "RTC: CRL CNF set while RTOFF is 0: the last write has not finished (ignored)");
                break;
            }
            flags_ |= CNF;
            held_ = 0;
        } else if (!cnf && (flags_ & CNF)) {
            // Leaving configuration mode starts the write.
            flags_ &= ~CNF;
            committing_ = true;
            commit_edge_ = edges_ + kWriteEdges;
            if (!hz_)
                log_.guest_error(clock_.ps(), "RTC: configuration written with RTCCLK stopped (RCC BDCR RTCEN, RTCSEL and "
                                              "the source's ready flag): RTOFF stays 0 until it runs");
        }
        break;
    }
    case DIVH:
    case DIVL: log_.guest_error(clock_.ps(), "RTC: write to read-only " + std::string(kNames[reg / 4]) + " (ignored)"); break;
    default: write_config(reg, value); break;
    }
    update_irq();
    arm();
}

// PRL, CNT and ALR: held in configuration mode, landing when it ends.
void Rtc::write_config(uint32_t reg, uint32_t value) {
    const char* name = kNames[reg / 4];
    if (committing_) {
        log_.guest_error(clock_.ps(), std::string("RTC: write to ") + name + " while RTOFF is 0: the last write has not "
                                                                               "finished (ignored)");
        return;
    }
    if (!(flags_ & CNF)) {
        log_.guest_error(clock_.ps(), std::string("RTC: write to ") + name +
                                          " outside configuration mode (set CRL CNF first; ignored)");
        return;
    }
    const uint32_t bits = reg == PRLH ? 0xF : 0xFFFF;
    if (value & ~bits)
        log_.guest_error(clock_.ps(), std::string("RTC: ") + name + " reserved bits written (" + hex(value) + ")");
    const bool high = reg == PRLH || reg == CNTH || reg == ALRH;
    uint32_t& held = reg <= PRLL ? held_prl_ : reg <= CNTL ? held_cnt_ : held_alr_;
    held = set_half(held, high, value & bits);
    held_ |= held_bit(reg);
}

}  // namespace vb
