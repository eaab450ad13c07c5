/*
 * Models the reset and clock control registers: oscillators, the SYSCLK switch, bus prescalers,
 * clock gates and peripheral resets. Register accesses call update(), which works out the ready
 * flags from the virtual time since each oscillator was turned on, then moves the switch, the core
 * clock and the backup-domain clocks to match. A write does this before and after it changes a
 * register, so its checks see the present state and its effects show at once. Changed bus
 * frequencies, gates and reset bits go out through registered callbacks.
 */
#include "mcu/rcc.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "mcu/flash.h"

namespace vb {

namespace {
constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18,
                   CSSON = 1u << 19, PLLON = 1u << 24, PLLRDY = 1u << 25;
// The ready bits are left out, so a write cannot set them; only update() derives them.
constexpr uint32_t kCrWritable = HSION | (0x1Fu << 3) | HSEON | HSEBYP | CSSON | PLLON;
constexpr uint32_t SW_MASK = 0x3, SWS_SHIFT = 2, PLL_CFG = 0x3Fu << 16;  // PLLSRC, PLLXTPRE, PLLMUL
constexpr uint32_t kCfgrWritable = 0x077FFFF3;  // all but SWS and the reserved bits

}  // namespace

Rcc::Rcc(Clock& clock, Log& log, const FlashIf& flash, Config cfg)
    : clock_(clock), log_(log), flash_(flash), cfg_(cfg) {
    reset();
}

void Rcc::reset() {
    reset_registers();
    // Cleared first because backup_domain_reset() keeps BDRST if it is set.
    bdcr_ = 0;
    backup_domain_reset();  // power-on: the board has no battery on VBAT
}

// Shared by both kinds of reset, so it must leave BDCR alone.
void Rcc::reset_registers() {
    cr_ = 0x00000083;  // HSION, HSIRDY, HSITRIM = 16
    cfgr_ = 0;
    cir_ = 0;
    ahbenr_ = 0x14;    // SRAM and FLITF clocks on
    apb2enr_ = apb1enr_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    csr_ = 0x0C000000;  // power-on and pin reset flags
    hse_on_ps_ = pll_on_ps_ = lsi_on_ps_ = 0;
    if (gates_changed_) gates_changed_();
    notify_clocks();
}

// BDCR lives in the backup domain: a system reset leaves it (and the LSE) running.
void Rcc::system_reset(uint32_t cause_flag) {
    // Saved first, since reset_registers() overwrites CSR. Only bits 31:26 survive, so LSION drops
    // and the LSI stops.
    const uint32_t flags = csr_ & 0xFC000000;
    reset_registers();
    csr_ = flags | 1u << 26 | cause_flag;
    update();  // SYSCLK back on HSI
}

bool Rcc::hse_ready() const {
    return (cr_ & HSEON) && cfg_.crystal && clock_.ps() >= hse_on_ps_ + cfg_.hse_startup_ps;
}

// The lock time runs from PLLON, not from the HSE becoming ready; with the HSE as source both
// conditions must hold.
bool Rcc::pll_ready() const {
    if (!(cr_ & PLLON) || clock_.ps() < pll_on_ps_ + cfg_.pll_lock_ps) return false;
    bool from_hse = cfgr_ & (1u << 16);
    return !from_hse || hse_ready();
}

// Follows SWS, the source in use, not SW, the one asked for. With an 8 MHz HSE undivided and a
// PLLMUL field of 7, mul is 9 and the result 72 MHz; field 15 would give 17 and is capped at 16.
uint32_t Rcc::sysclk_hz() const {
    switch ((cfgr_ >> SWS_SHIFT) & 3) {
    case 1: return cfg_.hse_hz;
    case 2: {
        uint32_t mul = ((cfgr_ >> 18) & 0xF) + 2;
        if (mul > 16) mul = 16;
        uint32_t in = (cfgr_ & (1u << 16)) ? cfg_.hse_hz / ((cfgr_ & (1u << 17)) ? 2 : 1) : kHsiHz / 2;
        return in * mul;
    }
    default: return kHsiHz;
    }
}

uint32_t Rcc::hclk_hz() const {
    uint32_t hpre = (cfgr_ >> 4) & 0xF;
    // There is no /32, so the shifts skip 5: HPRE 12 takes index 4, a shift of 6, which is /64.
    static const uint32_t shift[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // /2 /4 /8 /16 /64 /128 /256 /512
    return hpre < 8 ? sysclk_hz() : sysclk_hz() >> shift[hpre - 8];
}

// The order matters: apply_switch() tests the flags just computed in CR. The old CR is kept so
// that an interrupt flag rises only when its ready flag goes from 0 to 1.
void Rcc::update() {
    // Ready flags follow their oscillators; the switch follows SW once the source runs.
    uint32_t before = cr_;
    cr_ = (cr_ & ~(HSIRDY | HSERDY | PLLRDY)) | ((cr_ & HSION) ? HSIRDY : 0) | (hse_ready() ? HSERDY : 0) |
          (pll_ready() ? PLLRDY : 0);
    // A ready flag is set only while its interrupt is enabled (HSERDYIE, PLLRDYIE).
    if ((cr_ & HSERDY) && !(before & HSERDY) && (cir_ & (1u << 11))) cir_ |= 1u << 3;  // HSERDYF
    if ((cr_ & PLLRDY) && !(before & PLLRDY) && (cir_ & (1u << 12))) cir_ |= 1u << 4;  // PLLRDYF
    apply_switch();
    update_backup();
}

void Rcc::apply_switch() {
    uint32_t sw = cfgr_ & SW_MASK, sws = (cfgr_ >> SWS_SHIFT) & 3;
    if (sw == 3) sw = 0;  // not allowed: stays on HSI
    bool ready = sw == 0 ? (cr_ & HSIRDY) : sw == 1 ? (cr_ & HSERDY) : (cr_ & PLLRDY);
    // Until the requested source is ready SWS keeps its old value, and the core goes on running
    // from the old source.
    if (sw != sws && ready) cfgr_ = (cfgr_ & ~(3u << SWS_SHIFT)) | (sw << SWS_SHIFT);
    uint32_t hz = hclk_hz();
    if (hz != clock_.hz()) {
        // Wait states are judged against SYSCLK, not HCLK. A shortfall is only logged; the new
        // frequency still applies.
        if (FlashIf::required_latency(sysclk_hz()) > flash_.latency())
            log_.guest_error(clock_.ps(), "FLASH: SYSCLK " + std::to_string(sysclk_hz() / 1000000) + " MHz with " +
                                              std::to_string(flash_.latency()) + " wait states");
        clock_.set_hz(hz);
    }
    // Called even when HCLK is unchanged, because a PPRE write alone can move PCLK1 or PCLK2.
    notify_clocks();
}

void Rcc::notify_clocks() {
    const uint32_t now[3] = {hclk_hz(), pclk1_hz(), pclk2_hz()};
    if (now[0] == notified_[0] && now[1] == notified_[1] && now[2] == notified_[2]) return;
    // Stored before the calls, so a listener that leads back here finds nothing new and does not
    // recurse.
    std::copy(std::begin(now), std::end(now), std::begin(notified_));
    for (const auto& fn : clock_listeners_) fn();
}

void Rcc::state(StateIO& io) {
    io.tag("RCC");
    io(cr_)(cfgr_)(cir_)(ahbenr_)(apb2enr_)(apb1enr_)(bdcr_)(csr_)(hse_on_ps_)(pll_on_ps_)(apb2rstr_)(apb1rstr_);
    io(notified_)(lse_on_ps_)(lsi_on_ps_)(rtcen_ps_)(rtc_hz_);
    // Loading fills the enable registers without going through write(), so whoever follows the
    // gates must be told here.
    if (io.loading() && gates_changed_) gates_changed_();
}

uint32_t Rcc::read(uint32_t offset, unsigned width) {
    if (width != 4) log_.guest_error(clock_.ps(), "RCC: " + std::to_string(width * 8) + "-bit read");
    // Lets firmware that polls a ready flag see it rise once enough virtual time has passed.
    update();
    switch (offset & ~3u) {
    case CR: return cr_;
    case CFGR: return cfgr_;
    case CIR: return cir_;
    case APB2RSTR: return apb2rstr_;
    case APB1RSTR: return apb1rstr_;
    case AHBENR: return ahbenr_;
    case APB2ENR: return apb2enr_;
    case APB1ENR: return apb1enr_;
    case BDCR: return bdcr_;
    case CSR: return csr_;
    default: log_.guest_error(clock_.ps(), "RCC: read of reserved offset " + hex(offset)); return 0;
    }
}

void Rcc::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width != 4) log_.guest_error(clock_.ps(), "RCC: " + std::to_string(width * 8) + "-bit write");
    update();
    switch (offset & ~3u) {
    case CR: {
        uint32_t v = (cr_ & ~kCrWritable) | (value & kCrWritable);
        if ((v & HSEBYP) != (cr_ & HSEBYP) && (cr_ & HSEON))
            log_.guest_error(clock_.ps(), "RCC: HSEBYP changed while HSE is on");
        if (!(v & HSION) && ((cfgr_ >> SWS_SHIFT) & 3) == 0) v |= HSION;  // HSI cannot stop while it clocks the core
        // Stamped only when the bit goes from 0 to 1; writing CR again with HSEON set does not
        // restart the start-up time.
        if ((v & HSEON) && !(cr_ & HSEON)) hse_on_ps_ = clock_.ps();
        if ((v & PLLON) && !(cr_ & PLLON)) pll_on_ps_ = clock_.ps();
        if (!(v & PLLON) && ((cfgr_ >> SWS_SHIFT) & 3) == 2) v |= PLLON;  // nor the PLL
        // nor HSE while it drives SYSCLK, directly or through the PLL
        const uint32_t sws = (cfgr_ >> SWS_SHIFT) & 3;
        if (!(v & HSEON) && (sws == 1 || (sws == 2 && (cfgr_ & (1u << 16))))) v |= HSEON;
        cr_ = v;
        break;
    }
    case CFGR: {
        uint32_t v = (cfgr_ & ~kCfgrWritable) | (value & kCfgrWritable);
        if ((v & PLL_CFG) != (cfgr_ & PLL_CFG) && (cr_ & PLLON))
            log_.guest_error(clock_.ps(), "RCC: PLL configuration written while the PLL is on");
        cfgr_ = v;
        break;
    }
    // Bit 20 shifted down by 16 clears flag bit 4, PLLRDYF. The enables are replaced by each
    // write: 0x00100000 clears the flag and PLLRDYIE too, while 0x00101000 keeps that enable.
    case CIR:
        // Enables in [12:8] (and CSSF clear); the clear bits [23:16] are write-only.
        cir_ = (cir_ & 0xFF & ~((value >> 16) & 0x9F)) | (value & 0x1F00);
        break;
    case APB2RSTR:
    case APB1RSTR: {
        // A peripheral stays in reset while its bit is set; setting it resets it.
        const bool apb2 = (offset & ~3u) == APB2RSTR;
        uint32_t& r = apb2 ? apb2rstr_ : apb1rstr_;
        // Only newly set bits trigger a reset: with 0x4 held, writing 0xC resets just the
        // peripheral of bit 3. Clearing bits calls nothing.
        const uint32_t bits = value & (apb2 ? 0x0038FFFDu : 0x3AFEC9FFu), set = bits & ~r;
        r = bits;
        if (set && reset_) reset_(apb2 ? set : 0, apb2 ? 0 : set);
        break;
    }
    case AHBENR: ahbenr_ = value & 0x557; break;
    case APB2ENR: apb2enr_ = value & 0x3FFFD; break;
    case APB1ENR: apb1enr_ = value & 0x3AFEC9FF; break;
    case BDCR: write_bdcr(value); break;
    case CSR: write_csr(value); break;
    default: log_.guest_error(clock_.ps(), "RCC: write of reserved offset " + hex(offset)); return;
    }
    // Applies the new settings at once, such as a prescaler or a switch to a source already
    // running.
    update();
    if ((offset & ~3u) == AHBENR || (offset & ~3u) == APB2ENR || (offset & ~3u) == APB1ENR)
        if (gates_changed_) gates_changed_();
}

}  // namespace vb
