// The timers' counting in closed form: from the state at one cycle to the state
// at a later one, and the cycle of the next event someone waits for.
//
// Inside ARR the counter's state is a position p of one counting cycle of C
// positions (RM0008 15.3.2): up counting has CNT = p, down counting CNT = ARR - p,
// both with C = ARR + 1 and the overflow (underflow) on entering p = 0;
// centre-aligned counts up for p < ARR and down from p = ARR, C = 2 * ARR, with
// an overflow at p = ARR and an underflow at p = 0. A compare match is entering
// a position where CNT equals the CCR. Between two update events nothing but the
// position changes, so a window of any length costs a few divisions.
#include <algorithm>

#include "mcu/tim.h"

namespace vb {

namespace {
constexpr uint64_t kNever = Scheduler::kNever;

// Times position t is entered in the unwrapped positions (p0, p0 + k] of a cycle of c.
uint64_t entries(uint64_t p0, uint64_t k, uint64_t t, uint64_t c) {
    const uint64_t d = t > p0 ? t - p0 : t + c - p0;
    return k >= d ? 1 + (k - d) / c : 0;
}
// Ticks from p0 until position t is next entered.
uint64_t distance(uint64_t p0, uint64_t t, uint64_t c) { return t > p0 ? t - p0 : t + c - p0; }
}  // namespace

unsigned Timer::cycles_per_tick(uint32_t ppre) {
    // PPRE 0xx: HCLK not divided, TIMxCLK = HCLK. 100: /2, doubled back. 101..111: /4../16, doubled.
    ppre &= 7;
    return ppre < 5 ? 1 : 1u << (ppre - 4);
}

uint64_t Timer::phase() const {
    const uint64_t a = arr_sh_;
    if (!centre()) return down_ ? a - cnt_ : cnt_;
    if (!down_) return cnt_;
    return cnt_ == 0 ? 0 : 2 * a - cnt_;
}

void Timer::set_phase(uint64_t p) {
    const uint64_t a = arr_sh_;
    if (!centre()) {
        cnt_ = static_cast<uint32_t>(down_ ? a - p : p);
    } else {
        down_ = p >= a;
        cnt_ = static_cast<uint32_t>(p < a ? p : 2 * a - p);
    }
}

// Ticks until the counter, still outside ARR, next holds `value`; 0: not before it is inside.
uint64_t Timer::prefix_hit(uint32_t value) const {
    if (!down_) return value > cnt_ ? value - cnt_ : value == 0 ? prefix_len() : 0;
    return value >= arr_sh_ && value < cnt_ ? cnt_ - value : 0;
}

// The position the counter is at, or enters once its way back inside ARR
// (`pre` ticks) is done; the wrap from 0xFFFF and the count down to ARR are
// neither overflow nor underflow.
uint64_t Timer::start_phase(uint64_t& pre) const {
    pre = 0;
    if (cnt_ <= arr_sh_) return phase();
    pre = prefix_len();
    return down_ && centre() ? arr_sh_ : 0;
}

// Positions where channel `ch` matches, and whether each sets CCxIF: in
// centre-aligned mode CMS says whether matches counting up, down or both do.
int Timer::targets(int ch, uint64_t t[2], bool flag[2]) const {
    const uint64_t a = arr_sh_, c = ccr_sh_[ch];
    if (!is_output_channel(ch) || c > a) return 0;
    if (!centre()) {
        t[0] = down_ ? a - c : c;
        flag[0] = true;
        return 1;
    }
    const uint32_t cms = (cr1_ >> 5) & 3;
    if (c == 0 || c == a) {
        t[0] = c;
        flag[0] = true;
        return 1;
    }
    t[0] = c;
    flag[0] = cms != 1;
    t[1] = 2 * a - c;
    flag[1] = cms != 2;
    return 2;
}

// A channel's match, n times: the flag, its DMA request, OCxREF in the modes a match changes.
void Timer::match(int ch, uint64_t n, bool flag) {
    if (!n) return;
    const uint32_t bit = 1u << ch;
    switch (ocm(ch)) {
    case 1: refs_ |= bit; break;
    case 2: refs_ &= ~bit; break;
    case 3:
        if (n & 1) refs_ ^= bit;
        break;
    default: break;
    }
    if (!flag) return;
    sr_ |= kCcif(ch + 1);
    if ((dier_ >> (9 + ch)) & 1 && !(cr2_ & 0x8)) dma_ |= 1u << (ch + 1);
}

// Moves the counter k counter-clock ticks on, through no update event but
// perhaps one at the very last tick; returns the overflows and underflows passed.
uint64_t Timer::walk(uint64_t k) {
    if (!k) return 0;
    const uint64_t a = arr_sh_;
    if (cnt_ > a) {
        const uint64_t len = prefix_len();
        for (int ch = 0; ch < 4 && kind_ != Kind::Basic; ++ch) {
            const uint64_t d = is_output_channel(ch) ? prefix_hit(ccr_sh_[ch]) : 0;
            const uint32_t cms = (cr1_ >> 5) & 3, c = ccr_sh_[ch];
            const bool flag = cms == 0 || cms == 3 || c == 0 || c == a || (cms == 1) == down_;
            if (d && d <= std::min(k, len)) match(ch, 1, flag);
        }
        if (k < len) {
            cnt_ = static_cast<uint32_t>(down_ ? cnt_ - k : cnt_ + k);
            return 0;
        }
        k -= len;
        const bool rising = !down_;
        cnt_ = rising ? 0 : static_cast<uint32_t>(a);
        if (centre()) down_ = !rising;
        if (!k) return 0;
    }
    const uint64_t c = cycle_len(), p0 = phase();
    for (int ch = 0; ch < 4 && kind_ != Kind::Basic; ++ch) {
        uint64_t t[2];
        bool flag[2];
        const int n = targets(ch, t, flag);
        for (int i = 0; i < n; ++i) match(ch, entries(p0, k, t[i], c), flag[i]);
    }
    const uint64_t ovf = entries(p0, k, 0, c) + (centre() ? entries(p0, k, a, c) : 0);
    set_phase((p0 + k) % c);
    return ovf;
}

// Counter-clock ticks to the next overflow or underflow.
uint64_t Timer::ticks_to_overflow() const {
    uint64_t pre;
    const uint64_t p = start_phase(pre), a = arr_sh_;
    if (!centre()) return pre + cycle_len() - p;
    return pre + (p < a ? a - p : 2 * a - p);
}

// Counter-clock ticks to the next update event: the repetition counter lets RCR
// overflows pass first (RM0008 14.3.3); UDIS makes none.
uint64_t Timer::ticks_to_update() const {
    if (cr1_ & kUdis) return kNever;
    const uint64_t spacing = centre() ? arr_sh_ : cycle_len();
    return ticks_to_overflow() + uint64_t{rep_} * spacing;
}

uint64_t Timer::ticks_to_match(int ch, bool flag_only) const {
    uint64_t t[2];
    bool flag[2];
    const int n = targets(ch, t, flag);
    uint64_t pre;
    const uint64_t p = start_phase(pre);
    if (pre) {
        const uint64_t d = is_output_channel(ch) ? prefix_hit(ccr_sh_[ch]) : 0;
        if (d) return d;
    }
    uint64_t best = kNever;
    for (int i = 0; i < n; ++i)
        if (flag[i] || !flag_only) best = std::min(best, pre + distance(p, t[i], cycle_len()));
    return best;
}

// The cycle at which the counter has made `cnt_ticks` more ticks, from the
// state at last_cycle_; the prescaler counts PSC + 1 TIMxCLK ticks per tick.
uint64_t Timer::cycle_of(uint64_t cnt_ticks) const {
    const uint64_t q = psc_sh_ + 1ull;
    const uint64_t psc_ticks = (q - pc_) + (cnt_ticks - 1) * q;
    return last_cycle_ + psc_ticks * div_ - frac_;
}

// After an update event with nothing left to load, every 2 * (RCR + 1) cycles
// of positions repeat the same state: whole runs of them are skipped at once.
void Timer::skip_periods(uint64_t& n) {
    const uint64_t q = psc_sh_ + 1ull, super = cycle_len() * (rcr_ + 1ull), span = super * q;
    if (n < 2 * span) return;
    const uint64_t m = n / span - 1;
    n -= m * span;
    for (int ch = 0; ch < 4 && kind_ != Kind::Basic; ++ch) {
        uint64_t t[2];
        bool flag[2];
        const int k = targets(ch, t, flag);
        for (int i = 0; i < k; ++i) match(ch, m * (rcr_ + 1ull), flag[i]);
    }
}

// n TIMxCLK ticks of counting.
void Timer::advance(uint64_t n) {
    while (n && counting()) {
        const uint64_t q = psc_sh_ + 1ull, u = ticks_to_update();
        const uint64_t need = u == kNever ? kNever : (q - pc_) + (u - 1) * q;
        if (n < need) {
            const uint64_t k = (pc_ + n) / q;
            pc_ = static_cast<uint32_t>((pc_ + n) % q);
            const uint64_t ovf = walk(k);
            rep_ -= static_cast<uint32_t>(std::min<uint64_t>(ovf, rep_));
            return;
        }
        walk(u);
        pc_ = 0;
        n -= need;
        update_event(false);
        if (!centre() && down_) cnt_ = arr_sh_;  // counting down restarts from the ARR just loaded
        if (counting()) skip_periods(n);
    }
}

// An update event (RM0008 15.3.1): the preloads reach the shadow registers, the
// repetition counter reloads, UIF is set (not by UG under URS), OPM stops the counter.
void Timer::update_event(bool software) {
    if (cr1_ & kUdis) return;
    psc_sh_ = psc_;
    arr_sh_ = arr_;
    ccr_sh_ = ccr_;
    rep_ = rcr_;
    if (software && (cr1_ & kUrs)) return;
    sr_ |= kUif;
    if (dier_ & kUde) dma_ |= 1u << kDmaUpdate;
    if (cr2_ & 0x8)  // CCDS: the channels' DMA requests come with the update event
        for (int ch = 0; ch < 4; ++ch)
            if ((dier_ >> (9 + ch)) & 1) dma_ |= 1u << (ch + 1);
    if (kind_ == Kind::Advanced && (bdtr_ & (1u << 14))) bdtr_ |= kMoe;  // AOE
    if (!software && (cr1_ & kOpm)) cr1_ &= ~kCen;
}

void Timer::sync_to(uint64_t cycle) {
    if (cycle <= last_cycle_) return;
    const uint64_t e = cycle - last_cycle_ + frac_;
    last_cycle_ = cycle;
    frac_ = static_cast<uint32_t>(e % div_);
    if (!clocked_) return;
    advance(e / div_);
}

void Timer::sync() {
    sync_to(clock_.cycles());
    refresh();
}

// PWM modes (RM0008 15.3.9): mode 1 is active while CNT < CCR counting up and
// while CNT <= CCR counting down; mode 2 the opposite.
bool Timer::ref_level(int ch) const {
    const uint32_t m = ocm(ch);
    if (m == 4) return false;
    if (m == 5) return true;
    if (m < 6) return (refs_ >> ch) & 1;
    const uint32_t c = ccr_sh_[ch];
    const bool active = down_ ? cnt_ <= c : cnt_ < c;
    return m == 6 ? active : !active;
}

void Timer::note_edge(int ch, bool level) {
    Waveform& w = wave_[ch];
    if (level == w.level) return;
    w.level = level;
    if (!level) {
        if (w.rises) w.high += last_cycle_ - w.rose_at;
        return;
    }
    if (!w.rises) w.first_rise = last_cycle_;
    w.high_at_last_rise = w.high;
    w.last_rise = w.rose_at = last_cycle_;
    ++w.rises;
}

// Levels out (pins, interrupt lines) and the next wake-up asked for.
void Timer::refresh() {
    uint32_t outs = 0, driven = 0;
    if (kind_ != Kind::Basic) {
        const bool advanced = kind_ == Kind::Advanced, moe = bdtr_ & kMoe, ossi = bdtr_ & (1u << 10);
        for (int ch = 0; ch < 4; ++ch) {
            if (!is_output_channel(ch)) continue;
            const uint32_t bit = 1u << ch;
            refs_ = ref_level(ch) ? refs_ | bit : refs_ & ~bit;
            const bool enabled = (ccer_ >> (4 * ch)) & 1, polarity = (ccer_ >> (4 * ch + 1)) & 1;
            bool level = enabled && (((refs_ >> ch) & 1) != polarity);
            bool drives = enabled;
            // MOE off: not driven, or at the idle level OISx under OSSI (RM0008 14.4.18).
            if (advanced && !moe) {
                drives = enabled && ossi;
                level = drives && ((cr2_ >> (8 + 2 * ch)) & 1);
            }
            if (level) outs |= bit;
            if (drives) driven |= bit;
        }
    }
    const uint32_t changed = (outs ^ outputs_) | (driven ^ driven_);
    // A watched output changes at its own cycle: its waveform is exact.
    for (uint32_t edges = (outs ^ outputs_) & driven & watched_; edges; edges &= edges - 1) {
        const int ch = __builtin_ctz(edges);
        note_edge(ch, (outs >> ch) & 1);
    }
    outputs_ = outs;
    driven_ = driven;
    if (changed && output_fn_)
        for (int ch = 0; ch < 4; ++ch)
            if ((changed >> ch) & 1) output_fn_(ch + 1, (driven >> ch) & 1 ? static_cast<int>((outs >> ch) & 1) : -1);

    const uint32_t f = sr_ & dier_ & 0xFF;
    uint32_t levels;
    if (kind_ != Kind::Advanced) levels = f ? 1 : 0;
    else levels = (f & 1) | ((f & 0x1E) ? 2 : 0) | ((f & 0x60) ? 4 : 0) | ((f & 0x80) ? 8 : 0);
    const int lines[4] = {lines_.up, lines_.cc, lines_.trg_com, lines_.brk};
    for (int i = 0; i < 4; ++i)
        if (((levels ^ irq_levels_) >> i) & 1 && lines[i] >= 0) irqs_.set_irq(lines[i], (levels >> i) & 1);
    irq_levels_ = levels;
    if (dma_ != dma_told_) {
        dma_told_ = dma_;
        if (dma_change_) dma_change_();
    }
    plan();
}

// The next cycle something waits for: a flag whose interrupt or DMA request is
// enabled and not yet raised, or an edge of a watched output. Always also the
// next update event, where the shadows may change what follows.
void Timer::plan() {
    if (!counting()) {
        sched_.cancel(event_);
        return;
    }
    bool wanted = ((dier_ & 1) && !(sr_ & kUif)) || ((dier_ & kUde) && !(dma_ & 1)) ||
                  ((cr2_ & 0x8) && (dier_ & 0x1E00));
    uint64_t best = kNever;
    for (int ch = 0; ch < 4 && kind_ != Kind::Basic; ++ch) {
        const bool irq = ((dier_ >> (ch + 1)) & 1) && !(sr_ & kCcif(ch + 1));
        const bool dma = ((dier_ >> (ch + 9)) & 1) && !(cr2_ & 0x8) && !((dma_ >> (ch + 1)) & 1);
        if (irq || dma) best = std::min(best, ticks_to_match(ch, true));
        if (((watched_ & driven_) >> ch) & 1) {
            wanted = true;
            best = std::min({best, ticks_to_match(ch, false), ticks_to_overflow()});
        }
    }
    if (best == kNever && !wanted) {
        sched_.cancel(event_);
        return;
    }
    best = std::min(best, ticks_to_update());
    sched_.at(event_, best == kNever ? kNever : cycle_of(best));
}

}  // namespace vb
