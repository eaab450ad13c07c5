// RCC's backup-domain control (RM0008 7.3.9, BDCR) and the LSI (7.3.10, CSR):
// the clocks the RTC may count from. BDCR sits in the backup domain: PWR CR's
// DBP must be set before it takes a write, a system reset leaves it alone, and
// only BDRST (or a power-on without a battery) clears it.
#include <string>

#include "mcu/rcc.h"
#include "mcu/scheduler.h"

namespace vb {

namespace {
constexpr uint32_t LSEON = 1u << 0, LSERDY = 1u << 1, LSEBYP = 1u << 2, RTCSEL = 3u << 8, RTCEN = 1u << 15,
                   BDRST = 1u << 16;
constexpr uint32_t kBdcrWritable = LSEON | LSEBYP | RTCSEL | RTCEN | BDRST;
constexpr uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24;
constexpr uint32_t HSERDY = 1u << 17;
}  // namespace

void Rcc::attach(Scheduler& sched) {
    sched_ = &sched;
    lse_event_ = sched.add("LSE", [this](uint64_t) { update(); });
    // The instant is in picoseconds: a new SYSCLK moves it in cycles.
    on_clock_change([this] { arm_lse(); });
}

bool Rcc::lse_ready() const {
    // A crystal needs the oscillator: bypass expects a clock on OSC32_IN, and the board has none.
    return (bdcr_ & LSEON) && !(bdcr_ & LSEBYP) && cfg_.lse_crystal && clock_.ps() >= lse_on_ps_ + cfg_.lse_startup_ps;
}

bool Rcc::lsi_ready() const { return (csr_ & LSION) && clock_.ps() >= lsi_on_ps_ + cfg_.lsi_startup_ps; }

void Rcc::arm_lse() {
    if (!sched_) return;
    if (!(bdcr_ & LSEON) || (bdcr_ & LSERDY) || (bdcr_ & LSEBYP) || !cfg_.lse_crystal) return sched_->cancel(lse_event_);
    sched_->at(lse_event_, clock_.cycles() + clock_.cycles_until_ps(lse_on_ps_ + cfg_.lse_startup_ps));
}

uint32_t Rcc::rtcclk_hz() const {
    if (!(bdcr_ & RTCEN)) return 0;
    switch ((bdcr_ & RTCSEL) >> 8) {
    case 1: return (bdcr_ & LSERDY) ? kLseHz : 0;
    case 2: return (csr_ & LSIRDY) ? kLsiHz : 0;
    case 3: return (cr_ & HSERDY) ? cfg_.hse_hz / 128 : 0;
    default: return 0;
    }
}

uint64_t Rcc::rtcclk_start_ps() const {
    uint64_t ready = 0;
    switch ((bdcr_ & RTCSEL) >> 8) {
    case 1: ready = lse_on_ps_ + cfg_.lse_startup_ps; break;
    case 2: ready = lsi_on_ps_ + cfg_.lsi_startup_ps; break;
    case 3: ready = hse_on_ps_ + cfg_.hse_startup_ps; break;
    default: break;
    }
    return ready > rtcen_ps_ ? ready : rtcen_ps_;
}

// The ready flags follow their oscillators; the RTC hears of a new RTCCLK.
void Rcc::update_backup() {
    const uint32_t bdcr = bdcr_, csr = csr_;
    bdcr_ = lse_ready() ? bdcr_ | LSERDY : bdcr_ & ~LSERDY;
    csr_ = lsi_ready() ? csr_ | LSIRDY : csr_ & ~LSIRDY;
    // A ready flag is set only while its interrupt is enabled (LSIRDYIE, LSERDYIE).
    if ((csr_ & LSIRDY) && !(csr & LSIRDY) && (cir_ & (1u << 8))) cir_ |= 1u << 0;
    if ((bdcr_ & LSERDY) && !(bdcr & LSERDY) && (cir_ & (1u << 9))) cir_ |= 1u << 1;
    const uint32_t hz = rtcclk_hz();
    if (hz == rtc_hz_) return;
    rtc_hz_ = hz;
    for (const auto& fn : rtc_listeners_) fn();
}

bool Rcc::backup_write_allowed(const char* reg) const {
    if (dbp_ && dbp_()) return true;
    log_.guest_error(clock_.ps(), std::string(reg) +
                                      ": write ignored: the backup domain is write-protected until PWR CR's DBP is set");
    return false;
}

void Rcc::backup_domain_reset() {
    bdcr_ &= BDRST;
    lse_on_ps_ = rtcen_ps_ = 0;
    if (sched_) sched_->cancel(lse_event_);
    for (const auto& fn : backup_reset_listeners_) fn();
    update_backup();
}

void Rcc::write_bdcr(uint32_t value) {
    if (!backup_write_allowed("RCC BDCR")) return;
    if (value & ~(kBdcrWritable | LSERDY))
        log_.guest_error(clock_.ps(), "RCC: BDCR reserved bits written (" + hex(value) + ")");
    const uint32_t old = bdcr_;
    if ((value & BDRST) && !(old & BDRST)) {
        bdcr_ = BDRST;
        backup_domain_reset();
        return;
    }
    if (value & BDRST) return;  // the domain is held in reset: the other bits stay 0
    uint32_t v = (old & LSERDY) | (value & kBdcrWritable);
    if ((v & LSEBYP) != (old & LSEBYP) && (old & LSEON)) {
        log_.guest_error(clock_.ps(), "RCC: BDCR LSEBYP written while LSEON is set (ignored): it may change only with the LSE off");
        v = (v & ~LSEBYP) | (old & LSEBYP);
    }
    if ((old & RTCSEL) && (v & RTCSEL) != (old & RTCSEL)) {
        log_.guest_error(clock_.ps(), "RCC: BDCR RTCSEL is set once: a new source needs a backup domain reset (BDRST) first");
        v = (v & ~RTCSEL) | (old & RTCSEL);
    }
    if ((v & LSEON) && !(old & LSEON)) {
        lse_on_ps_ = clock_.ps();
        if (v & LSEBYP)
            log_.guest_error(clock_.ps(), "RCC: BDCR LSEON with LSEBYP: the board has a 32.768 kHz crystal, not a clock on "
                                          "OSC32_IN, so the LSE does not start");
    }
    if (!(v & LSEON)) v &= ~LSERDY;
    if ((v & RTCEN) && !(old & RTCEN)) rtcen_ps_ = clock_.ps();
    bdcr_ = v;
    arm_lse();
}

void Rcc::write_csr(uint32_t value) {
    if ((value & LSION) && !(csr_ & LSION)) lsi_on_ps_ = clock_.ps();
    csr_ = (csr_ & ~LSION) | (value & LSION);
    if (!(csr_ & LSION)) csr_ &= ~LSIRDY;
    if (value & RMVF) csr_ &= 0x00FFFFFF;
}

}  // namespace vb
