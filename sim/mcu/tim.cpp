// The timers' registers (RM0008 14.4, 15.4, 17.4): what each kind has, what
// a write changes, and the misuses silicon answers in its own way.
#include "mcu/tim.h"

namespace vb {

namespace {
// Indexed by offset / 4, so the order must follow the Reg enum: CCER at 0x20 is entry 8, DMAR at
// 0x4C is entry 19, the last.
const char* const kRegNames[] = {"CR1", "CR2", "SMCR", "DIER", "SR", "EGR", "CCMR1", "CCMR2", "CCER", "CNT",
                                 "PSC", "ARR", "RCR", "CCR1", "CCR2", "CCR3", "CCR4", "BDTR", "DCR", "DMAR"};
// An offset beyond the table comes out as a hex number, so a message can be built for any value.
std::string reg_name(uint32_t reg) { return reg / 4 < 20 ? kRegNames[reg / 4] : hex(reg, 2); }
}  // namespace

Timer::Timer(std::string name, Kind kind, const Clock& clock, Log& log, Scheduler& sched, IrqSink& irqs, Irqs lines)
    : name_(std::move(name)), kind_(kind), clock_(clock), log_(log), sched_(sched), irqs_(irqs), lines_(lines) {
    // A wake-up brings the state to the cycle it was asked for, and refresh() then settles what
    // follows from the new state, the same pair that ends a register write.
    event_ = sched_.add(name_, [this](uint64_t due) {
        sync_to(due);
        refresh();
    });
    reset();
}

void Timer::error(const std::string& text) const { log_.guest_error(clock_.ps(), name_ + ": " + text); }
void Timer::warning(const std::string& text) const { log_.guest_warning(clock_.ps(), name_ + ": " + text); }

// The input clock settings (div_, clocked_), the watched channels and what was last reported
// outward (outputs_, driven_, irq_levels_, dma_told_) are left alone: they belong to the
// surroundings, not to the registers.
void Timer::reset() {
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = psc_ = rcr_ = bdtr_ = dcr_ = 0;
    // Preload and shadow start equal, giving a full 65536-position cycle; a shadow left at 0 would
    // make counting() false.
    arr_ = arr_sh_ = 0xFFFF;
    ccmr_ = {};
    ccr_ = ccr_sh_ = {};
    psc_sh_ = cnt_ = pc_ = rep_ = 0;
    down_ = false;
    wave_ = {};
    refs_ = dma_ = 0;  // the controller hears of a dropped request at the refresh below
    // The state now stands at the present cycle, so time before the reset is not counted at the
    // next sync.
    last_cycle_ = clock_.cycles();
    frac_ = 0;
    refresh();
}

// No sync is needed first: the counter fields are consistent with last_cycle_, which travels with
// them. in_dmar_ is left out because it is true only inside a nested DMAR access.
void Timer::state(StateIO& io) {
    io.tag(name_.c_str());
    io(cr1_)(cr2_)(smcr_)(dier_)(sr_)(ccer_)(psc_)(arr_)(rcr_)(bdtr_)(dcr_)(ccmr_)(ccr_);
    io(psc_sh_)(arr_sh_)(ccr_sh_)(cnt_)(pc_)(rep_)(down_)(refs_)(outputs_)(driven_)(watched_)(irq_levels_)(dma_);
    io(last_cycle_)(div_)(frac_)(clocked_)(dma_told_);
    for (Waveform& w : wave_) io(w.rises)(w.first_rise)(w.last_rise)(w.high)(w.high_at_last_rise)(w.rose_at)(w.level);
}

// The controller served the request: it falls, and the next event that raises
// it is waited for again.
void Timer::dma_ack(int which) {
    // Cleared before the catch-up, so an event that falls between last_cycle_ and now can raise
    // the request again instead of being wiped with the served one.
    dma_ &= ~(1u << which);
    sync_to(clock_.cycles());
    refresh();
}

void Timer::set_cycles_per_tick(unsigned n) {
    // A divider of 0 is ignored; an unchanged one returns early, which keeps the partial tick in
    // frac_.
    if (n == div_ || n == 0) return;
    // The cycles already passed must be counted at the old rate. The started tick is then dropped,
    // since frac_ was measured against the old divider.
    sync_to(clock_.cycles());
    div_ = n;
    frac_ = 0;
    refresh();
}

void Timer::set_clock_enabled(bool on) {
    if (on == clocked_) return;
    // counting() looks at clocked_, so the time up to now has to be settled before the gate
    // changes.
    sync_to(clock_.cycles());
    clocked_ = on;
    refresh();
}

void Timer::watch_output(int ch, bool on) {
    // Channels are 1 to 4 here and bits start at 0: channel 3 is bit 2, value 4.
    const uint32_t bit = 1u << (ch - 1);
    if (((watched_ & bit) != 0) == on) return;
    sync_to(clock_.cycles());
    watched_ = on ? watched_ | bit : watched_ & ~bit;
    refresh();
}

// Expects a word-aligned offset; read() and write() round down before asking.
bool Timer::reg_exists(uint32_t reg) const {
    if (reg > DMAR) return false;
    switch (kind_) {
    case Kind::Basic:
        return reg == CR1 || reg == CR2 || reg == DIER || reg == SR || reg == EGR || reg == CNT || reg == PSC ||
               reg == ARR;
    case Kind::General: return reg != RCR && reg != BDTR;
    case Kind::Advanced: return true;
    }
    return false;
}

// The bits each kind implements; the rest are reserved (kept at 0).
uint32_t Timer::writable(uint32_t reg) const {
    const bool basic = kind_ == Kind::Basic, adv = kind_ == Kind::Advanced;
    switch (reg) {
    case CR1: return basic ? 0x8F : 0x3FF;
    case CR2: return basic ? 0x70 : adv ? 0x7FFD : 0xF8;
    case SMCR: return 0xFFF7;
    case DIER: return basic ? 0x101 : adv ? 0x7FFF : 0x5F5F;
    case SR: return basic ? 0x1 : adv ? 0x1EFF : 0x1E5F;
    case EGR: return basic ? 0x1 : adv ? 0xFF : 0x5F;
    // Four bits per channel: 0x3333 keeps the lower two of each nibble (CCxE, CCxP), and 0x3FFF
    // adds the complementary outputs' bits for channels 1 to 3.
    case CCER: return adv ? 0x3FFF : 0x3333;
    case RCR: return 0xFF;
    case DCR: return 0x1F1F;
    default: return 0xFFFF;
    }
}

uint32_t Timer::read(uint32_t offset, unsigned width) {
    if (width == 1) error("8-bit read at " + hex(offset, 2) + ": the timer registers take halfwords or words");
    // CNT and the flags are only as recent as the last sync, so they are brought up to date before
    // the register is looked at.
    sync();
    const uint32_t reg = offset & ~3u;
    if (!reg_exists(reg)) {
        error("read of reserved offset " + hex(offset, 2));
        return 0;
    }
    // Selects the addressed part of the word: a halfword read at 0x26 returns bits 16 to 31 of the
    // CNT word.
    const uint32_t v = read_reg(reg) >> (8 * (offset & 3));
    // Width 4 is taken apart because shifting a 32-bit value by 32 is undefined.
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

// Reading clears no flag in this model, so a peek can share the path, with its sync and its log
// entries.
uint32_t Timer::peek(uint32_t offset, unsigned width) { return read(offset, width); }

uint32_t Timer::read_reg(uint32_t reg) {
    switch (reg) {
    // In centre-aligned mode the counter owns DIR, so the bit comes from down_; the one stored in
    // cr1_ may be out of date.
    case CR1: return centre() ? (cr1_ & ~kDir) | (down_ ? kDir : 0) : cr1_;
    case CR2: return cr2_;
    case SMCR: return smcr_;
    case DIER: return dier_;
    case SR: return sr_;
    case EGR: return 0;  // write-only
    case CCMR1: return ccmr_[0];
    case CCMR2: return ccmr_[1];
    case CCER: return ccer_;
    case CNT: return cnt_;
    case PSC: return psc_;
    // PSC, ARR and the CCRs read back their preload values: with ARPE 1 a new ARR shows here while
    // the counter still runs to arr_sh_.
    case ARR: return arr_;
    case RCR: return rcr_;
    case CCR1: case CCR2: case CCR3: case CCR4: return ccr_[(reg - CCR1) / 4];
    case BDTR: return bdtr_;
    case DCR: return dcr_;
    case DMAR: {
        // The DMA's window onto the register block at DBA (one transfer of a burst).
        const uint32_t target = (dcr_ & 0x1F) * 4;
        // DBA counts words: 13 gives 0x34, CCR1. DBA 19 is DMAR itself and would recurse without
        // end.
        if (in_dmar_ || target == DMAR || !reg_exists(target)) {
            error("DMAR read with DCR.DBA at " + hex(target, 2) + ", which is no register to burst to");
            return 0;
        }
        in_dmar_ = true;
        const uint32_t v = read_reg(target);
        in_dmar_ = false;
        return v;
    }
    default: return 0;
    }
}

void Timer::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width == 1) error("8-bit write at " + hex(offset, 2) + ": the timer registers take halfwords or words");
    const uint32_t reg = offset & ~3u;
    if (!reg_exists(reg)) {
        error("write of " + hex(value, 1) + " to reserved offset " + hex(offset, 2) + " (ignored)");
        return;
    }
    if (width < 4) value = (value & ((1u << (8 * width)) - 1)) << (8 * (offset & 3));
    // Time up to now is counted under the old settings, then the write lands, then refresh() works
    // from the new ones. A write placed before the sync would apply to cycles already past.
    sync_to(clock_.cycles());
    write_reg(reg, value);
    refresh();
}

void Timer::write_reg(uint32_t reg, uint32_t value) {
    // DMAR is exempt from the reserved-bit check because the nested write_reg() checks the value
    // against its target's own mask.
    const uint32_t mask = writable(reg);
    // SR is cleared by writing ~flag, which sets reserved bits on every firmware that does it.
    if (reg != SR && reg != DMAR && (value & ~mask))
        error(reg_name(reg) + ": reserved bits " + hex(value & ~mask, 1) + " written as 1 (ignored; RM0008 keeps them at 0)");
    value &= mask;
    switch (reg) {
    case CR1: write_cr1(value); break;
    case CR2: cr2_ = value; break;
    case SMCR:
        // Logged only when SMS goes from 0 to a mode, not on later writes that keep one set.
        if ((value & 7) && !(smcr_ & 7))
            log_.unimp(clock_.ps(), name_ + ": slave mode " + std::to_string(value & 7) + " (SMCR.SMS): counting stays on the internal clock");
        if ((value & (1u << 14)) && !(smcr_ & (1u << 14)))
            log_.unimp(clock_.ps(), name_ + ": external clock mode 2 (SMCR.ECE): counting stays on the internal clock");
        smcr_ = value;
        break;
    case DIER:
        dier_ = value;
        // DIER bits 8 to 14 line up with requests 0 to 6: UDE is bit 8 and request 0, the
        // trigger's enable bit 14 and request 6.
        dma_ &= dier_ >> 8 & 0x7F;  // a request whose enable is cleared goes
        break;
    // Writing 0xFFFE clears just UIF; a 1 can never set a flag.
    case SR: sr_ &= value; break;  // rc_w0: a 0 clears, a 1 leaves the flag
    case EGR: write_egr(value); break;
    case CCMR1: write_ccmr(0, value); break;
    case CCMR2: write_ccmr(1, value); break;
    case CCER:
        for (int ch = 0; ch < 4; ++ch)
            if (!is_output_channel(ch) && ((value & ~ccer_) >> (4 * ch)) & 1)
                log_.unimp(clock_.ps(), name_ + ": input capture on channel " + std::to_string(ch + 1) +
                                            ": no input edges reach the timer; CCR" + std::to_string(ch + 1) + " keeps its value");
        ccer_ = value;
        break;
    case CNT:
        cnt_ = value;
        // Compared with the shadow, which the counter really uses. With ARR 99 and CNT 150,
        // prefix_len() gives 65536 - 150 = 65386 ticks before the wrap.
        if (cnt_ > arr_sh_ && (cr1_ & kCen) && !centre() && !down_)
            warning("CNT " + std::to_string(cnt_) + " above ARR " + std::to_string(arr_sh_) +
                    ": the counter runs to 0xFFFF and wraps before its next overflow (RM0008 15.3.2)");
        break;
    case PSC:
        if (value != psc_ && (cr1_ & kCen))
            warning("PSC changed while counting: the new prescaler takes effect at the next update event (RM0008 15.3.1)");
        psc_ = value;
        break;
    case ARR:
        arr_ = value;
        // With ARPE 1 only the preload changes, and arr_sh_ waits for an update event or for ARPE
        // to be cleared.
        if (!(cr1_ & kArpe)) {
            if ((cr1_ & kCen) && value != 0 && cnt_ > value && !centre() && !down_)
                warning("ARR " + std::to_string(value) + " below CNT " + std::to_string(cnt_) +
                        " without preload (ARPE 0): the counter runs to 0xFFFF and wraps before its next overflow (RM0008 15.3.2)");
            arr_sh_ = value;
        }
        if (value == 0 && (cr1_ & kCen)) error("ARR 0 with the counter enabled: the counter is blocked (RM0008 15.4.12)");
        break;
    case RCR: rcr_ = value; break;
    case CCR1: case CCR2: case CCR3: case CCR4: {
        const int ch = static_cast<int>((reg - CCR1) / 4);
        if (!is_output_channel(ch)) {
            error("CCR" + std::to_string(ch + 1) + " is read-only while channel " + std::to_string(ch + 1) +
                  " is an input (CC" + std::to_string(ch + 1) + "S not 0; write ignored)");
            break;
        }
        ccr_[ch] = value;
        // The enable is bit 3 or 11 of the channel's CCMR: index 3 (channel 4) looks at bit 11 of
        // CCMR2. When it is set, the shadow waits for an update event.
        if (!((ccmr_[ch / 2] >> (3 + 8 * (ch & 1))) & 1)) ccr_sh_[ch] = value;  // OCxPE 0: at once
        break;
    }
    case BDTR: bdtr_ = value; break;
    case DCR: dcr_ = value; break;
    case DMAR: {
        const uint32_t target = (dcr_ & 0x1F) * 4;
        if (in_dmar_ || target == DMAR || !reg_exists(target)) {
            error("DMAR write with DCR.DBA at " + hex(target, 2) + ", which is no register to burst to (ignored)");
            break;
        }
        in_dmar_ = true;
        // Going through write_reg() gives the target its usual mask, checks and shadow loads; the
        // sync and refresh of the outer write() cover both.
        write_reg(target, value & 0xFFFF);
        in_dmar_ = false;
        break;
    }
    default: break;
    }
}

void Timer::write_cr1(uint32_t v) {
    const uint32_t old = cr1_;
    if (((v >> 8) & 3) == 3) error("CR1: CKD 11 is reserved");
    const uint32_t cms_old = (old >> 5) & 3, cms_new = (v >> 5) & 3;
    if ((old & kCen) && (v & kCen) && (cms_old == 0) != (cms_new == 0))
        error("CR1: switching between edge-aligned and centre-aligned counting while the counter is enabled is not allowed (RM0008 15.4.1)");
    // DIR is read-only in centre-aligned mode: the counter sets it.
    if (cms_new) v = (v & ~kDir) | (old & kDir);
    cr1_ = v;
    // Edge-aligned counting takes its direction from DIR as written. Entering centre-aligned mode
    // starts upwards, while a write that stays in it leaves the current direction alone.
    if (!cms_new) down_ = v & kDir;
    else if (!cms_old) down_ = false;
    // Clearing ARPE lets a waiting ARR through at once. This precedes the check for 0 below, which
    // must see the value the counter will use.
    if (!(v & kArpe)) arr_sh_ = arr_;
    if ((v & kCen) && !(old & kCen) && arr_sh_ == 0)
        error("CR1: counter enabled with ARR 0: the counter is blocked (RM0008 15.4.12)");
}

void Timer::write_ccmr(int index, uint32_t v) {
    for (int half = 0; half < 2; ++half) {
        const int ch = 2 * index + half, shift = 8 * half;
        const uint32_t ccs_old = (ccmr_[index] >> shift) & 3, ccs_new = (v >> shift) & 3;
        // CCxS is writable only while the channel is off (CCxE 0).
        if (ccs_new != ccs_old && ((ccer_ >> (4 * ch)) & 1)) {
            error("CCMR" + std::to_string(index + 1) + ": CC" + std::to_string(ch + 1) +
                  "S changed while CC" + std::to_string(ch + 1) + "E is 1 (kept; RM0008 15.4.7)");
            // Only the CCxS field is put back; the rest of the write still counts.
            v = (v & ~(3u << shift)) | (ccs_old << shift);
        }
        // Tests v after any CCxS restore, so the channel's effective direction decides. Turning
        // preload off passes a waiting CCR value to the comparison at once.
        if (((v >> shift) & 3) == 0 && !((v >> (shift + 3)) & 1)) ccr_sh_[ch] = ccr_[ch];  // OCxPE 0
    }
    // Stored last because the loop still needs the old CCxS fields.
    ccmr_[index] = v;
}

void Timer::write_egr(uint32_t v) {
    if (v & 1) {  // UG: the counter and prescaler restart, and an update event unless UDIS
        // Comes first so that a down-counter restarts from the newly loaded arr_sh_: with ARR 999
        // waiting in the preload, CNT becomes 999 and not the old limit.
        update_event(true);
        pc_ = 0;
        if (centre()) down_ = false;
        cnt_ = !centre() && down_ ? arr_sh_ : 0;
        rep_ = rcr_;
    }
    for (int ch = 0; ch < 4 && kind_ != Kind::Basic; ++ch) {
        // For index 1 (channel 2) the event is EGR bit 2, the flag SR bit 2, the DMA enable DIER
        // bit 10 and the request number 2.
        if (!((v >> (ch + 1)) & 1)) continue;
        // CCxG: a capture on an input channel (CCxOF if CCxIF was still set), else just the flag.
        if (!is_output_channel(ch)) {
            // Must be tested before CCxIF is set below, or every capture would count as an
            // overcapture.
            if (sr_ & kCcif(ch + 1)) sr_ |= 1u << (9 + ch);
            ccr_[ch] = ccr_sh_[ch] = cnt_;
        }
        sr_ |= kCcif(ch + 1);
        if ((dier_ >> (9 + ch)) & 1) dma_ |= 1u << (ch + 1);
    }
    // COMG and BG get past the writable() mask only on an advanced timer; 0x5F strips bits 5 and 7
    // on a general-purpose one.
    if (v & (1u << 5)) {  // COMG
        sr_ |= 1u << 5;
        if (dier_ & (1u << 13)) dma_ |= 1u << kDmaCom;
    }
    if (v & (1u << 6)) {
        sr_ |= kTif;
        if (dier_ & (1u << 14)) dma_ |= 1u << kDmaTrigger;
    }
    if (v & (1u << 7)) {  // BG: a break: MOE falls
        sr_ |= kBif;
        // MOE stays 0 until something writes BDTR again, so firmware reads it back cleared after
        // the break.
        bdtr_ &= ~kMoe;
    }
}

}  // namespace vb
