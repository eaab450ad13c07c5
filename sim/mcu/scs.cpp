/*
 * Models the Cortex-M3's system registers on virtual time: counters are worked out when looked at,
 * not stepped. SysTick keeps the absolute cycle of its next zero; its wake-up and its CTRL and VAL
 * reads go through update(), which catches up on wraps and pends the exception through a callback.
 * Nvic owns the pending, active and priority state, which Scb and the STIR window read or change
 * through its methods without a copy of their own. The debug windows can share one record from
 * which the cycle counter is derived. Where SysTick's next zero may move, arm() must follow, or
 * the wake-up stays at the old cycle.
 */
#include "mcu/scs.h"

#include <cstdio>
#include <string>

namespace vb {

namespace {
// Bit 16 of CTRL: update() sets it on a wrap, a CTRL read or a VAL write clears it, and a CTRL
// write carries it over.
constexpr uint32_t kCountFlag = 1u << 16;
}  // namespace

// --- SysTick -------------------------------------------------------------

void SysTick::reset() {
    ctrl_ = 0;
    load_ = 0;
    val_ = 0;
    next_zero_ = 0;
    wraps_ = 0;
    // With the enable bit now 0, next_zero_cycle() gives UINT64_MAX, which is the scheduler's
    // kNever, so this cancels the wake-up.
    arm();
}

// Call once: the scheduler has no way to remove a source, and a second call would add another. The
// callback captures this, so the object must stay at its address while the scheduler runs.
void SysTick::attach(Scheduler& sched, std::function<void()> pend) {
    sched_ = &sched;
    pend_ = std::move(pend);
    event_ = sched.add("SysTick", [this](uint64_t) {
        update();
        // The scheduler clears a wake-up before calling it, so ask again here even when update()
        // returned early without arming.
        arm();
    });
    arm();
}

// The wake-up itself is not saved here, since the scheduler saves the due cycle of its sources.
// next_zero_ is an absolute cycle, so it makes sense only beside the clock count it was saved
// with.
void SysTick::state(StateIO& io) {
    io.tag("SysTick");
    io(ctrl_)(load_)(val_)(next_zero_)(wraps_);
}

uint64_t SysTick::next_zero_cycle() const {
    if (!enabled() || load_ == 0) return UINT64_MAX;
    return next_zero_;
}

// Leaves next_zero_ beyond now, so a second call at the same cycle finds nothing to do; reads,
// peeks and the wake-up can therefore all call it in any order. With LOAD 0 there are no wraps at
// all.
bool SysTick::update() {
    if (!enabled() || load_ == 0) return false;
    uint64_t now = clock_.cycles();
    if (now < next_zero_) return false;
    // Reaching 0 sets COUNTFLAG; the next count reloads LOAD, so a period is LOAD + 1 counts.
    uint64_t period = (static_cast<uint64_t>(load_) + 1) * divider();
    // Wraps passed, counting the one at next_zero_ itself. With LOAD 9 and divider 1 the period is
    // 10; if next_zero_ is 100 and now is 125, n = 25 / 10 + 1 = 3 and next_zero_ becomes 130.
    uint64_t n = (now - next_zero_) / period + 1;
    next_zero_ += n * period;
    wraps_ += n;
    ctrl_ |= kCountFlag;
    arm();
    // However many wraps were caught up, the exception is pended once, and only with TICKINT set;
    // COUNTFLAG and wraps_ have been updated either way.
    if (!(ctrl_ & 2)) return false;
    if (pend_) pend_();
    return true;
}

uint32_t SysTick::value() {
    if (!enabled()) return val_;
    update();
    if (load_ == 0) return 0;
    uint64_t now = clock_.cycles();
    // Rounded up, so a count lasts for its whole divider. With divider 8 and 17 cycles left, (17 +
    // 7) / 8 = 3; at 16 cycles left it becomes 2. update() above guarantees next_zero_ > now, so
    // the subtraction can't wrap.
    uint64_t left = (next_zero_ - now + divider() - 1) / divider();
    // Just after reaching zero the counter shows 0 for one count before reloading.
    uint64_t period = static_cast<uint64_t>(load_) + 1;
    return static_cast<uint32_t>(left >= period ? 0 : left);
}

uint32_t SysTick::read(uint32_t offset, unsigned width) {
    if (width != 4) log_.guest_error(clock_.ps(), "SysTick: " + std::to_string(width * 8) + "-bit read");
    switch (offset) {
    case CTRL: {
        // Catch up first, so that a wrap between the last look and now shows in the flag being
        // returned.
        update();
        uint32_t v = ctrl_;
        ctrl_ &= ~kCountFlag;  // COUNTFLAG clears on read
        return v;
    }
    case LOAD: return load_;
    case VAL: return value();
    case CALIB: return 0x40002328;  // no reference clock skew info; TENMS for 9 MHz
    default: log_.guest_error(clock_.ps(), "SysTick: read of " + hex(offset, 1)); return 0;
    }
}

// CTRL is the one register whose read has a side effect on the flag, so it is answered here with
// COUNTFLAG left set; the others share read().
uint32_t SysTick::peek(uint32_t offset, unsigned width) {
    if (offset != CTRL) return read(offset, width);
    update();
    return ctrl_;
}

void SysTick::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width != 4) log_.guest_error(clock_.ps(), "SysTick: " + std::to_string(width * 8) + "-bit write");
    switch (offset) {
    case CTRL: {
        bool was = enabled();
        // Must come before ctrl_ changes: value() depends on the old enable and divider bits. It
        // may also set COUNTFLAG, which the next assignment then keeps.
        if (was) val_ = this->value();
        uint32_t before = ctrl_;
        ctrl_ = (ctrl_ & kCountFlag) | (value & 7);
        if (!(ctrl_ & 4) && (value & 1)) log_.info(clock_.ps(), "SysTick: counting the external reference (HCLK/8)");
        if (!was && enabled()) {
            // From a cleared counter the first count loads LOAD; otherwise it counts down from VAL.
            uint64_t counts = val_ == 0 ? static_cast<uint64_t>(load_) + 1 : val_;
            // For example LOAD 99, VAL 0 and the HCLK / 8 clock give 100 counts, so the first zero
            // lies 800 cycles ahead.
            next_zero_ = clock_.cycles() + counts * divider();
        } else if (was && !enabled()) {
            // stopped: VAL keeps its value
        }
        (void)before;
        break;
    }
    case LOAD:
        if (value & ~0x00FFFFFFu) log_.guest_error(clock_.ps(), "SysTick: LOAD above 24 bits");
        load_ = value & 0x00FFFFFF;
        break;
    case VAL:
        // Any write clears the counter and COUNTFLAG; a running counter reloads at the next count.
        val_ = 0;
        ctrl_ &= ~kCountFlag;
        if (enabled()) next_zero_ = clock_.cycles() + (static_cast<uint64_t>(load_) + 1) * divider();
        break;
    case CALIB: log_.guest_error(clock_.ps(), "SysTick: write to read-only CALIB"); break;
    default: log_.guest_error(clock_.ps(), "SysTick: write of " + hex(offset, 1)); break;
    }
    // A write may have started, stopped or moved the count, so the wake-up is set again from the
    // new state; a stopped counter cancels it.
    arm();
}

// --- SCB -----------------------------------------------------------------

namespace {
// SHPR bytes of exceptions 7 to 10 and 13 are reserved: read as zero, ignore writes.
bool reserved_priority(unsigned exc) { return (exc >= 7 && exc <= 10) || exc == 13; }
// SHCSR's active bits and pended bits, by exception number.
constexpr struct {
    int exc;
    unsigned bit;
} kActiveBits[] = {{4, 0}, {5, 1}, {6, 3}, {11, 7}, {12, 8}, {14, 10}, {15, 11}},
  kPendedBits[] = {{4, 13}, {5, 14}, {6, 12}, {11, 15}};
}  // namespace

// Handler priorities and pended bits are not cleared here: they live in the Nvic and go with its
// reset.
void Scb::reset() {
    vtor_ = 0;
    scr_ = 0;
    ccr_ = 0x200;  // STKALIGN: exception frames 8-byte aligned
    shcsr_ = 0;
    cfsr = hfsr = mmfar = bfar = 0;
}

uint32_t Scb::shcsr() const {
    uint32_t v = shcsr_;
    for (const auto& a : kActiveBits)
        if (nvic_.active(a.exc)) v |= 1u << a.bit;
    for (const auto& p : kPendedBits)
        if (nvic_.pending(p.exc)) v |= 1u << p.bit;
    return v;
}

uint32_t Scb::read(uint32_t offset, unsigned width) {
    if (offset >= SHPR1 && offset < SHCSR) {
        uint32_t v = 0;
        for (unsigned i = 0; i < width; ++i) {
            // SHPR1 starts at exception 4, one byte per exception. A word read at 0x20 covers 12
            // to 15, so PendSV (14) lands in bits 23:16 and SysTick (15) in bits 31:24.
            const unsigned exc = 4 + offset - SHPR1 + i;
            if (!reserved_priority(exc)) v |= static_cast<uint32_t>(shp(static_cast<int>(exc))) << (8 * i);
        }
        return v;
    }
    if (width != 4) log_.guest_error(clock_.ps(), "SCB: " + std::to_string(width * 8) + "-bit read of " + hex(offset, 1));
    switch (offset & ~3u) {
    case CPUID: return 0x411FC231;  // Cortex-M3 r1p1
    case ICSR:
        // The limit passed to best_pending() is above any priority, so the pending field shows the
        // best candidate even when it could not preempt the running handler. Bit 11 is set while
        // at most one exception is active.
        return (nvic_.pending(Nvic::kNmi) ? 1u << 31 : 0) | (nvic_.pending(Nvic::kPendSv) ? 1u << 28 : 0) |
               (nvic_.pending(Nvic::kSysTick) ? 1u << 26 : 0) | (nvic_.irq_pending() ? 1u << 22 : 0) |
               static_cast<uint32_t>(nvic_.best_pending(0x7FFFFFFF)) << 12 | (nvic_.active_count() <= 1 ? 1u << 11 : 0) |
               static_cast<uint32_t>(nvic_.vectactive());
    case VTOR: return vtor_;
    // The key half reads back as the complement of the 0x05FA a write needs, so writing back a
    // value just read is rejected.
    case AIRCR: return 0xFA050000 | nvic_.prigroup() << 8;
    case SCR: return scr_;
    case CCR: return ccr_;
    case SHCSR: return shcsr();
    case CFSR: return cfsr;
    case HFSR: return hfsr;
    case DFSR: return 0;
    case MMFAR: return mmfar;
    case BFAR: return bfar;
    case AFSR: return 0;
    default: log_.unimp(clock_.ps(), "SCB: read of " + hex(offset, 1)); return 0;
    }
}

void Scb::write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset >= SHPR1 && offset < SHCSR) {
        // Only the top four priority bits are implemented.
        for (unsigned i = 0; i < width; ++i) {
            const unsigned exc = 4 + offset - SHPR1 + i;
            if (!reserved_priority(exc)) nvic_.set_priority(static_cast<int>(exc), static_cast<uint8_t>(value >> (8 * i)));
        }
        return;
    }
    if (width != 4) log_.guest_error(clock_.ps(), "SCB: " + std::to_string(width * 8) + "-bit write of " + hex(offset, 1));
    switch (offset & ~3u) {
    case ICSR:
        if (value & (1u << 31)) nvic_.set_pending(Nvic::kNmi, true);
        if (value & (1u << 28)) nvic_.set_pending(Nvic::kPendSv, true);
        // Clears are tested after sets, so a write with both bits of a pair leaves the exception
        // not pending.
        if (value & (1u << 27)) nvic_.set_pending(Nvic::kPendSv, false);
        if (value & (1u << 26)) nvic_.set_pending(Nvic::kSysTick, true);
        if (value & (1u << 25)) nvic_.set_pending(Nvic::kSysTick, false);
        break;
    // The mask drops the low seven bits, so the table base is a multiple of 128 bytes.
    case VTOR: vtor_ = value & 0x3FFFFF80; break;
    case AIRCR:
        if ((value >> 16) != 0x05FA) {
            log_.guest_error(clock_.ps(), "SCB: AIRCR write without VECTKEY");
            break;
        }
        // set_prigroup() keeps three bits of this. The grouping is stored before a reset request
        // in the same write is acted on.
        nvic_.set_prigroup(value >> 8);
        if (value & 0x4) {
            if (on_reset_request) on_reset_request();
            else log_.unimp(clock_.ps(), "SCB: system reset request");
        }
        break;
    case SCR: scr_ = value & 0x16; break;
    case CCR: ccr_ = value & 0x31B; break;
    case SHCSR:
        // The enables, and the pended bits of SVCall and the configurable faults.
        shcsr_ = value & 0x70000;
        // Both values are applied: a 0 in a pended bit takes the exception back. Firmware changing
        // an enable must therefore read, modify and write. Active bits in the value are ignored.
        for (const auto& p : kPendedBits) nvic_.set_pending(p.exc, value >> p.bit & 1);
        break;
    case CFSR: cfsr &= ~value; break;  // write 1 to clear
    case HFSR: hfsr &= ~value; break;
    case MMFAR: mmfar = value; break;
    case BFAR: bfar = value; break;
    default: log_.unimp(clock_.ps(), "SCB: write of " + hex(offset, 1)); break;
    }
}

// --- NVIC ----------------------------------------------------------------

void Nvic::reset() {
    enabled_ = active_ = 0;
    // Lines still held high pend again at once; levels_ itself is kept because the peripherals own
    // it.
    pending_ = levels_;
    sys_pending_ = sys_active_ = 0;
    prio_.fill(0);
    prigroup_ = 0;
    nesting_.clear();
}

void Nvic::state(StateIO& io) {
    io.tag("NVIC")(enabled_)(pending_)(active_)(levels_)(sys_pending_)(sys_active_)(prio_)(prigroup_)(nesting_);
}

// A number outside 0 to kIrqs - 1 is ignored, so a caller may pass -1 for no line.
void Nvic::set_irq(int irq, bool level) {
    if (irq < 0 || irq >= kIrqs) return;
    const uint64_t bit = 1ull << irq;
    if (!level) {
        // Dropping the line does not withdraw an interrupt already pended; that stays latched
        // until taken or cleared by software.
        levels_ &= ~bit;
        return;
    }
    levels_ |= bit;
    // Pended while high; while its handler runs, again at its return.
    if (!(active_ & bit) && !(pending_ & bit)) {
        pending_ |= bit;
        raised_ = true;
        if (pended_) pended_();
    }
}

// Exception numbers below 2 are ignored. For IRQs, pended() compares with the old bitmap, so
// setting a bit that was already set does not call the callback again.
void Nvic::set_pending(int exc, bool on) {
    if (exc >= kIrq0) {
        const uint64_t bit = 1ull << (exc - kIrq0), before = pending_;
        pending_ = on ? pending_ | bit : pending_ & ~bit;
        pended(before);
    } else if (exc >= kNmi) {
        sys_pending_ = on ? sys_pending_ | 1u << exc : sys_pending_ & ~(1u << exc);
    }
}

void Nvic::set_active(int exc, bool on) {
    if (exc >= kIrq0) {
        const uint64_t bit = 1ull << (exc - kIrq0);
        active_ = on ? active_ | bit : active_ & ~bit;
        const uint64_t before = pending_;
        // set_irq() does not pend a line while its handler is active, so a line still high at the
        // return is picked up here; without this its interrupt would be lost until the line was
        // driven again.
        if (!on) pending_ |= levels_ & bit;  // the line still asks
        pended(before);
    } else if (exc > 0) {
        sys_active_ = on ? sys_active_ | 1u << exc : sys_active_ & ~(1u << exc);
    }
    if (on) nesting_.push_back(exc);
    else if (!nesting_.empty()) nesting_.pop_back();
}

// The group priority decides whether a candidate may preempt, the whole byte which candidate wins.
// With PRIGROUP 4 the group mask is 0xE0: 0x20 and 0x30 share group 0x20, so neither passes a
// limit of 0x20, but under a higher limit 0x20 is chosen over 0x30.
int Nvic::best_pending(int below) const {
    int best = 0, best_prio = 0x7FFFFFFF;
    // In exception-number order: of equal priorities the lower number wins.
    auto consider = [&](int exc) {
        const int p = priority(exc);
        if (group(p) < below && p < best_prio) best = exc, best_prio = p;
    };
    // m &= m - 1 drops the lowest set bit, so the loops run once per pending exception. System
    // exceptions go in without an enable check; IRQs need their enable bit.
    for (uint32_t m = sys_pending_; m; m &= m - 1) consider(__builtin_ctz(m));
    for (uint64_t m = pending_ & enabled_; m; m &= m - 1) consider(kIrq0 + __builtin_ctzll(m));
    return best;
}

uint32_t Nvic::read(uint32_t offset, unsigned width) {
    if (offset >= 0x300 && offset < 0x300 + kIrqs) {
        uint32_t v = 0;
        // Bytes past the last IRQ read as zero instead of running off the priority array.
        for (unsigned i = 0; i < width && offset - 0x300 + i < kIrqs; ++i)
            v |= static_cast<uint32_t>(prio_[kIrq0 + offset - 0x300 + i]) << (8 * i);
        return v;
    }
    if (width != 4) log_.guest_error(clock_.ps(), "NVIC: " + std::to_string(width * 8) + "-bit read");
    // Each register block holds one bit per IRQ in 32-bit words: offset 0x104 is word 1 of the
    // pending set, IRQs 32 and up.
    uint32_t word = (offset & 0x7F) / 4;
    auto bits = [&](uint64_t v) { return word < 2 ? static_cast<uint32_t>(v >> (32 * word)) : 0u; };
    switch (offset & ~0x7Fu) {
    case 0x000:
    case 0x080: return bits(enabled_);
    case 0x100:
    case 0x180: return bits(pending_);
    case 0x200: return bits(active_);
    default: log_.unimp(clock_.ps(), "NVIC: read of " + hex(offset, 1)); return 0;
    }
}

void Nvic::write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset >= 0x300 && offset < 0x300 + kIrqs) {
        for (unsigned i = 0; i < width && offset - 0x300 + i < kIrqs; ++i)
            prio_[kIrq0 + offset - 0x300 + i] = (value >> (8 * i)) & 0xF0;
        return;
    }
    if (width != 4) log_.guest_error(clock_.ps(), "NVIC: " + std::to_string(width * 8) + "-bit write");
    uint32_t word = (offset & 0x7F) / 4;
    // Words from 2 up hold no IRQs, and shifting a 64-bit value by 64 or more would be undefined.
    if (word >= 2) return;
    uint64_t mask = static_cast<uint64_t>(value) << (32 * word) & ((1ull << kIrqs) - 1);
    const uint64_t before = pending_;
    switch (offset & ~0x7Fu) {
    case 0x000: enabled_ |= mask; break;
    case 0x080: enabled_ &= ~mask; break;
    case 0x100: pending_ |= mask; break;
    // The clear spares lines that are high and not active. An active one does lose its pending
    // bit, and set_active() pends it again at the handler's return if the line is still high.
    case 0x180: pending_ &= ~mask | (levels_ & ~active_); break;  // a line still high pends again
    default: log_.unimp(clock_.ps(), "NVIC: write of " + hex(offset, 1)); break;
    }
    pended(before);
}

// --- DEMCR, DWT, STIR --------------------------------------------------------

uint32_t DebugRegs::cyccnt() const {
    if (!counting()) return state_.count;
    return state_.count + static_cast<uint32_t>(clock_.cycles() - state_.since);
}

void DebugRegs::set_counting(uint32_t demcr, uint32_t ctrl) {
    // Taken under the old settings, before either enable changes. Rebasing count and since
    // afterwards keeps the value continuous, and leaves cycles spent stopped out of it.
    const uint32_t now = cyccnt();
    state_.demcr = demcr;
    state_.ctrl = ctrl;
    state_.count = now;
    state_.since = clock_.cycles();
}

uint32_t DebugRegs::read(uint32_t offset, unsigned width) {
    if (width != 4) log_.guest_error(clock_.ps(), std::string(name()) + ": " + std::to_string(width * 8) + "-bit read");
    switch (window_) {
    case Demcr:
        if (offset == 0xC) return state_.demcr;
        return 0;  // DHCSR, DCRSR, DCRDR: no debugger
    case Dwt:
        if (offset == 0x0) return 4u << 28 | state_.ctrl;  // NUMCOMP: four comparators
        if (offset == 0x4) return cyccnt();
        log_.unimp(clock_.ps(), "DWT: read of " + hex(offset, 1) + " (only CTRL and CYCCNT are modelled)");
        return 0;
    default: return 0;  // STIR is write-only
    }
}

void DebugRegs::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width != 4) log_.guest_error(clock_.ps(), std::string(name()) + ": " + std::to_string(width * 8) + "-bit write");
    switch (window_) {
    case Demcr:
        if (offset == 0xC) set_counting(value & 0x010F07F1, state_.ctrl);
        return;
    case Dwt:
        if (offset == 0x0) {
            set_counting(state_.demcr, value & 0x1);
        } else if (offset == 0x4) {
            state_.count = value;
            state_.since = clock_.cycles();
        } else {
            log_.unimp(clock_.ps(), "DWT: write of " + hex(offset, 1) + " (only CTRL and CYCCNT are modelled)");
        }
        return;
    default:
        // The IRQ number is nine bits wide; numbers with no IRQ behind them are ignored.
        if (offset == 0 && (value & 0x1FF) < Nvic::kIrqs) nvic_.set_pending(Nvic::kIrq0 + static_cast<int>(value & 0x1FF), true);
        return;
    }
}

}  // namespace vb
