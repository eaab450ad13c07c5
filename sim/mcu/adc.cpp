/*
 * Emulates one ADC at register level for guest code, in simulated time. Register writes change the
 * configuration or, through CR2, request work. A trigger marks a group active, start_next() picks
 * the next channel and books the one scheduler event, and event() ends the phase and hands a
 * finished conversion to after_regular() or after_injected(), after which start_next() runs again.
 * phase_ says what the converter is busy with, while reg_active_ and inj_active_ say which groups
 * still want it. Code that changes SR flags or CR1 interrupt enables must be followed by update(),
 * which drives the interrupt line.
 */
#include "mcu/adc.h"

#include <algorithm>
#include <cmath>

#include "mcu/chip_map.h"
#include "mcu/rcc.h"

namespace vb {

namespace {
constexpr uint64_t kPsPerS = 1'000'000'000'000ull;
// Bits a write may change in SR, CR1 and CR2. write() reports bits outside the mask and drops
// them.
constexpr uint32_t kSrMask = 0x1F, kCr1Mask = 0x00CFFFFF, kCr2Mask = 0x00FEF90F;
// SMPx: 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5 cycles, in half cycles.
constexpr uint32_t kSampleHalves[8] = {3, 15, 27, 57, 83, 111, 143, 479};
// The temperature sensor's sampling time (datasheet TS_temp): 17.1 us at least.
constexpr uint64_t kSensorSamplePs = 17'100'000;
// Software-start selections of EXTSEL and JEXTSEL.
constexpr uint32_t kSwStart = 7;

// Keys for report_once(), kept as bits of the one word reported_, so each value must be a distinct
// power of two. Messages that share a key also share the single report: whichever comes first
// silences the other until reset().
enum Reason : uint32_t {
    kWidth = 1, kDual = 2, kExtTrig = 4, kJExtTrig = 8, kFast = 16, kSensor = 32, kSensorTime = 64,
    kChannel = 128, kDisc = 256, kAuto = 512, kNoDma = 1024,
};

const char* reg_name(uint32_t offset) {
    // Indexed by offset / 4, so the order must follow the register map: DR at 0x4C is entry 19,
    // the last.
    static const char* names[] = {"SR",  "CR1", "CR2", "SMPR1", "SMPR2", "JOFR1", "JOFR2", "JOFR3", "JOFR4", "HTR",
                                  "LTR", "SQR1", "SQR2", "SQR3", "JSQR", "JDR1", "JDR2", "JDR3", "JDR4", "DR"};
    return offset <= Adc::DR && offset % 4 == 0 ? names[offset / 4] : "reserved";
}
}  // namespace

Adc::Adc(int index, int irq, const Clock& clock, Log& log, Scheduler& scheduler, IrqSink* sink)
    : name_("ADC" + std::to_string(index)), index_(index), irq_(irq), clock_(clock), log_(log), sched_(scheduler),
      sink_(sink) {
    // The callback captures this, so the object must stay at the same address while the event is
    // registered.
    ev_ = sched_.add(name_, [this](uint64_t due) { event(due); });
}

// The unit number is the fourth character of the row's name, so "ADC3" gives 3. The lambda keeps a
// reference to the Rcc, which must outlive this object.
Adc::Adc(const ModelContext& c) : Adc(c.row.name[3] - '0', c.row.lines.irq[0], c.clock, c.log, c.scheduler, &c.irq) {
    Rcc& rcc = c.rcc;
    adc_hz_ = [&rcc] { return rcc.adc_hz(); };
}

// Restores the register values and drops work in progress. Wiring, inputs and the clock-enable
// state are left alone.
void Adc::reset() {
    sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = ltr_ = sqr1_ = sqr2_ = sqr3_ = jsqr_ = dr_ = 0;
    htr_ = 0xFFF;
    jofr_ = {};
    jdr_ = {};
    phase_ = Phase::Idle;
    end_ps_ = stable_ps_ = 0;
    reg_active_ = inj_active_ = conv_injected_ = false;
    reg_pos_ = inj_pos_ = disc_left_ = conv_ch_ = 0;
    // Remembered before the flag falls, so the listener is told only of a real change and sees
    // dma_request() false when it asks.
    const bool had_dma = dma_req_;
    dma_req_ = false;
    conversions_ = 0;
    reported_ = reported_pins_ = 0;
    sched_.cancel(ev_);
    update();
    if (had_dma && dma_change_) dma_change_();
}

void Adc::set_clock_enabled(bool on) {
    clocked_ = on;
    // Without its clock the converter stops where it is; what it was doing is lost.
    if (!on && phase_ != Phase::Idle) {
        // Registers other than the calibration bits keep their values, and so do the sequence
        // positions, unlike in power(false), which rewinds them.
        phase_ = Phase::Idle;
        cr2_ &= ~(CAL | RSTCAL);
        reg_active_ = inj_active_ = false;
        sched_.cancel(ev_);
    }
}

std::string Adc::where(uint32_t offset) const { return name_ + "_" + reg_name(offset & ~3u); }

void Adc::report_once(uint32_t key, const std::string& text) {
    if (reported_ & key) return;
    reported_ |= key;
    log_.guest_error(clock_.ps(), text);
}

uint32_t Adc::adc_hz() const {
    // Without a wired clock source the ADC runs at 4 MHz. A source that returns 0 is raised to 1
    // Hz because adc_cycles_ps() divides by the result.
    const uint32_t hz = adc_hz_ ? adc_hz_() : 4'000'000;
    return hz ? hz : 1;
}

// Works in half cycles because sample times end in .5. Adding adc_hz(), half of the divisor,
// rounds to the nearest picosecond. At 14 MHz, 28 half cycles (1.5 + 12.5 cycles) give 1,000,000
// ps.
uint64_t Adc::adc_cycles_ps(uint64_t half_cycles) const {
    return (half_cycles * kPsPerS + adc_hz()) / (2ull * adc_hz());
}

uint64_t Adc::conversion_ps(int ch) const {
    // Channels 0-9 have 3-bit fields in SMPR2 and 10-17 in SMPR1; a channel number beyond those
    // uses setting 0. The 25 added below is the fixed 12.5 cycles. Setting 7 makes 479 + 25 = 504
    // half cycles, which is 18 us at 14 MHz.
    const uint32_t smp = ch < 10 ? smpr2_ >> (3 * ch) : ch < kChannels ? smpr1_ >> (3 * (ch - 10)) : 0;
    return adc_cycles_ps(kSampleHalves[smp & 7] + 25);
}

// Sequences: SQ1 is SQR3[4:0] .. SQ16 SQR1[19:15]; the injected group is the
// last JL+1 of JSQ1..JSQ4.
int Adc::regular_length() const { return (cr1_ & (SCAN | DISCEN)) ? static_cast<int>((sqr1_ >> 20) & 0xF) + 1 : 1; }

// Positions count from 0, six to a register: position 7 is the second field of SQR2, bits 9:5. The
// result can be as high as 31; code() deals with numbers that are no channel.
int Adc::regular_channel(int pos) const {
    const uint32_t reg = pos < 6 ? sqr3_ : pos < 12 ? sqr2_ : sqr1_;
    return static_cast<int>((reg >> (5 * (pos % 6))) & 0x1F);
}

int Adc::injected_length() const { return (cr1_ & (SCAN | JDISCEN)) ? static_cast<int>((jsqr_ >> 20) & 3) + 1 : 1; }

// With JL = 1 the group has two entries and first is 2, so positions 0 and 1 read JSQ3 (shift 10)
// and JSQ4 (shift 15).
int Adc::injected_channel(int pos) const {
    const int first = 3 - static_cast<int>((jsqr_ >> 20) & 3);
    return static_cast<int>((jsqr_ >> (5 * (first + pos))) & 0x1F);
}

// Turns the input voltage into a 12-bit code: 1.65 V gives 2048, and 3.3 V gives 4096, which the
// clamp holds at 4095. With no pin callback set, the default sample reads as mid-scale; a callback
// that returns null reads as 0 V.
uint16_t Adc::code(int ch) {
    double v = 0;
    if (ch < 16) {
        const std::optional<AnalogSample> s = pins_ ? pins_(ch) : std::optional<AnalogSample>(AnalogSample{});
        if (s) {
            v = s->volts;
            // Each channel has its own bit here, so one misconfigured pin does not hide the report
            // for another.
            if (!s->analog_mode && !(reported_pins_ >> ch & 1)) {
                reported_pins_ |= 1u << ch;
                log_.guest_error(clock_.ps(), name_ + ": channel " + std::to_string(ch) + " (" + s->pin +
                                                  ") sampled while the pin is not in analog mode (CNF/MODE 0); "
                                                  "the reading is the wire's level");
            }
        }
        // No pin on this ADC for the channel: tied to VSS inside (ADC3's 14 and 15 on small packages).
    } else if (ch < kChannels && index_ == 1) {
        // Channels 16 and 17 have a source on ADC1 alone. On the other units no branch matches, v
        // stays 0 and the code is 0.
        if (!(cr2_ & TSVREFE)) {
            report_once(kSensor, where(CR2) + ": channel " + std::to_string(ch) +
                                     " converted with TSVREFE 0: the temperature sensor and VREFINT are off");
            return 0;
        }
        v = ch == 16 ? inputs_->sensor_volts() : AnalogInputs::kVrefint;
    } else if (ch >= kChannels) {
        report_once(kChannel, name_ + ": channel " + std::to_string(ch) + " in a sequence (channels 0 to 17)");
        return 0;
    }
    const double c = std::round(v / AnalogInputs::kVdda * 4096.0);
    return static_cast<uint16_t>(std::clamp(c, 0.0, 4095.0));
}

// Reads without side effects: EOC and the DMA request survive, unlike in read(). The JOFR and JDR
// banks are matched by range after the switch, and offsets past DR give 0.
uint32_t Adc::peek(uint32_t offset, unsigned) {
    switch (offset & ~3u) {
        case SR: return sr_;
        case CR1: return cr1_;
        case CR2: return cr2_;
        case SMPR1: return smpr1_;
        case SMPR2: return smpr2_;
        case HTR: return htr_;
        case LTR: return ltr_;
        case SQR1: return sqr1_;
        case SQR2: return sqr2_;
        case SQR3: return sqr3_;
        case JSQR: return jsqr_;
        case DR: return dr_;
        default: break;
    }
    const uint32_t reg = offset & ~3u;
    if (reg >= JOFR1 && reg < HTR) return jofr_[(reg - JOFR1) / 4];
    if (reg >= JDR1 && reg < DR) return jdr_[(reg - JDR1) / 4];
    return 0;
}

// A narrow read is reported once but still returns the whole register. Reading DR is what consumes
// a result, for the guest and for the DMA alike.
uint32_t Adc::read(uint32_t offset, unsigned width) {
    if (width != 4) report_once(kWidth, where(offset) + ": " + std::to_string(width) + "-byte read (the ADC takes words)");
    if ((offset & ~3u) > DR) {
        log_.guest_error(clock_.ps(), name_ + ": read of reserved offset " + hex(offset, 2));
        return 0;
    }
    const uint32_t v = peek(offset, width);
    if ((offset & ~3u) == DR) {
        sr_ &= ~EOC;
        // The request is withdrawn before the callback runs, so a listener that polls
        // dma_request() finds it already served.
        const bool had = dma_req_;
        dma_req_ = false;
        update();
        if (had && dma_change_) dma_change_();
    }
    return v;
}

void Adc::write(uint32_t offset, unsigned width, uint32_t value) {
    const uint32_t reg = offset & ~3u;
    if (reg > DR) {
        log_.guest_error(clock_.ps(), name_ + ": write to reserved offset " + hex(offset, 2) + " (ignored)");
        return;
    }
    if (width != 4) {
        log_.guest_error(clock_.ps(), where(reg) + ": " + std::to_string(width) + "-byte write: the ADC takes words only (ignored)");
        return;
    }
    // The default of 12 bits fits JOFRx, HTR and LTR, which have no case of their own below.
    uint32_t mask = 0xFFF;
    switch (reg) {
        case SR: mask = kSrMask; break;
        case CR1: mask = index_ == 1 ? kCr1Mask : kCr1Mask & ~DUALMOD; break;
        case CR2: mask = index_ == 1 ? kCr2Mask : kCr2Mask & ~TSVREFE; break;
        case SMPR1: mask = 0x00FFFFFF; break;
        case SMPR2: case SQR2: case SQR3: mask = 0x3FFFFFFF; break;
        case SQR1: mask = 0x00FFFFFF; break;
        case JSQR: mask = 0x003FFFFF; break;
        default: break;
    }
    // JDR1 up to DR are results. Leaving before the reserved-bit check keeps this to one message,
    // and it guarantees that the default case further down sees only JOFR offsets.
    if (reg >= JDR1) {
        log_.guest_error(clock_.ps(), where(reg) + ": write to a read-only register (ignored)");
        return;
    }
    if (value & ~mask)
        log_.guest_error(clock_.ps(), where(reg) + ": " + hex(value) + " sets reserved bits " + hex(value & ~mask));
    value &= mask;
    switch (reg) {
        case SR:
            // With SR at 0x12 (STRT and EOC), writing 0x1D leaves 0x10. A write can't set a flag,
            // and clearing EOC this way does not withdraw a pending DMA request.
            sr_ &= value | ~kSrMask;  // rc_w0: a 0 clears, a 1 keeps
            update();
            break;
        case CR1: write_cr1(value); break;
        case CR2: write_cr2(value); break;
        case SMPR1: smpr1_ = value; break;
        case SMPR2: smpr2_ = value; break;
        case HTR: htr_ = value; break;
        case LTR: ltr_ = value; break;
        case SQR1: sqr1_ = value; break;
        case SQR2: sqr2_ = value; break;
        case SQR3: sqr3_ = value; break;
        case JSQR: jsqr_ = value; break;
        default: jofr_[(reg - JOFR1) / 4] = value; break;
    }
}

void Adc::write_cr1(uint32_t v) {
    // The value is stored before the checks, so a reported combination still takes effect.
    cr1_ = v;
    if (v & DUALMOD) report_once(kDual, where(CR1) + ": DUALMOD " + std::to_string((v & DUALMOD) >> 16) + ": the dual modes are not modelled (ADC1 and ADC2 run apart)");
    if ((v & JAUTO) && (v & (DISCEN | JDISCEN)))
        report_once(kAuto, where(CR1) + ": JAUTO with DISCEN or JDISCEN (the manual forbids auto-injection in discontinuous mode)");
    if ((v & DISCEN) && (v & JDISCEN))
        report_once(kDisc, where(CR1) + ": DISCEN and JDISCEN together (discontinuous mode on one group at a time)");
    // Enabling an interrupt whose flag is already set raises the line at once.
    update();
}

void Adc::write_cr2(uint32_t v) {
    const uint32_t old = cr2_;
    // The start bits are masked out of the comparison because hardware may still hold them. With
    // CR2 at 1, writing 1 again triggers; writing 3 changes CONT and so only configures.
    const uint64_t now = clock_.ps();
    // ADON written 1 again with nothing else changed starts a regular conversion.
    if ((old & ADON) && v == (old & ~(SWSTART | JSWSTART))) {
        trigger_regular();
        return;
    }
    // CAL, RSTCAL and the start bits are set by software and cleared by hardware.
    constexpr uint32_t kHw = CAL | RSTCAL | SWSTART | JSWSTART;
    // Writing 0 to a hardware-cleared bit does not cancel it; the old value is carried over.
    cr2_ = (v & ~kHw) | (old & kHw);
    // Must precede the calibration and start requests below, which depend on ADON and on the
    // stable_ps_ set here. One write can thus power up and start.
    if ((v & ADON) != (old & ADON)) power(v & ADON);
    if ((v & DMA) && index_ == 2)
        report_once(kNoDma, where(CR2) + ": DMA set on ADC2, which has no DMA request (its data goes through ADC1 in dual mode)");
    if ((v & EXTTRIG) && ((v >> 17) & 7) != kSwStart)
        report_once(kExtTrig, where(CR2) + ": EXTSEL " + std::to_string((v >> 17) & 7) + ": external triggers from timers are not modelled");
    if ((v & JEXTTRIG) && ((v >> 12) & 7) != kSwStart)
        report_once(kJExtTrig, where(CR2) + ": JEXTSEL " + std::to_string((v >> 12) & 7) + ": external triggers from timers are not modelled");
    // Only a rising bit starts the reset; repeating it while pending does not restart the time. If
    // the same write also sets CAL, this phase runs first and CAL is refused as busy.
    if ((v & RSTCAL) && !(old & RSTCAL)) {
        cr2_ |= RSTCAL;
        start_timed(Phase::RstCal, adc_cycles_ps(2 * kRstCalCycles));
    }
    if ((v & CAL) && !(old & CAL)) {
        cr2_ |= CAL;
        // The factor 2 turns cycles into half cycles: 166 of them last about 5.93 us at 14 MHz.
        start_timed(Phase::Cal, adc_cycles_ps(2 * kCalCycles));
    }
    if (v & SWSTART) {
        // Set before the trigger because start_next() clears it when the conversion begins. It
        // stays visible while a calibration delays the start.
        cr2_ |= SWSTART;
        if (!(v & EXTTRIG) || ((v >> 17) & 7) != kSwStart)
            log_.guest_error(now, where(CR2) + ": SWSTART with EXTTRIG 0 or EXTSEL not 111: no regular conversion starts");
        else
            trigger_regular();
    }
    if (v & JSWSTART) {
        cr2_ |= JSWSTART;
        if (!(v & JEXTTRIG) || ((v >> 12) & 7) != kSwStart)
            log_.guest_error(now, where(CR2) + ": JSWSTART with JEXTTRIG 0 or JEXTSEL not 111: no injected conversion starts");
        else
            trigger_injected();
    }
    update();
}

void Adc::power(bool on) {
    if (on) {
        // Power-up schedules nothing; later starts compare themselves with this time and wait if
        // they are early.
        stable_ps_ = clock_.ps() + kStabPs;
        return;
    }
    // Power-down: a conversion or calibration in progress is lost.
    phase_ = Phase::Idle;
    cr2_ &= ~(CAL | RSTCAL | SWSTART | JSWSTART);
    reg_active_ = inj_active_ = false;
    reg_pos_ = inj_pos_ = 0;
    sched_.cancel(ev_);
}

// Calibration and its reset: the converter must be on, stable and idle.
void Adc::start_timed(Phase p, uint64_t ps) {
    // The caller has already set the bit in cr2_, so a refusal has to clear it again or the guest
    // would poll it forever.
    const uint32_t bit = p == Phase::Cal ? CAL : RSTCAL;
    const char* what = p == Phase::Cal ? "CAL" : "RSTCAL";
    const uint64_t now = clock_.ps();
    if (!(cr2_ & ADON) || phase_ != Phase::Idle) {
        log_.guest_error(now, where(CR2) + ": " + what + " set while the ADC is " +
                                  (!(cr2_ & ADON) ? "off (ADON 0)" : "busy") + ": ignored");
        cr2_ &= ~bit;
        return;
    }
    // A request made 0.4 us after ADON runs from the 1 us mark, so the wait is added to the phase.
    uint64_t from = now;
    if (now < stable_ps_) {
        log_.guest_error(now, where(CR2) + ": " + what + " set within tSTAB (1 us) of ADON: it waits for the power-up");
        from = stable_ps_;
    }
    phase_ = p;
    end_ps_ = from + ps;
    // The scheduler works in CPU cycles, but end_ps_ stays the reference and event() checks it on
    // waking.
    sched_.at(ev_, cycle_at(end_ps_));
}

// Marks the group active and starts it if the converter is idle. Otherwise event() or
// finish_conversion() picks it up through start_next().
void Adc::trigger_regular() {
    if (!(cr2_ & ADON)) return;
    if ((cr1_ & DISCEN) && (cr2_ & CONT))
        report_once(kDisc, where(CR1) + ": DISCEN with CONT (the manual forbids discontinuous and continuous together)");
    if (reg_active_) return;  // a trigger during the group is ignored
    reg_active_ = true;
    // Discontinuous mode resumes where the last trigger stopped. With three channels and DISCNUM
    // 1, the first trigger converts positions 0 and 1, the second position 2. The length test
    // covers a sequence shortened in between.
    if (!(cr1_ & DISCEN) || reg_pos_ >= regular_length()) reg_pos_ = 0;
    disc_left_ = static_cast<int32_t>((cr1_ & DISCNUM) >> 13) + 1;
    if (phase_ == Phase::Idle) start_next(clock_.ps());
}

void Adc::trigger_injected() {
    if (!(cr2_ & ADON)) return;
    if (cr1_ & JAUTO) {
        report_once(kAuto, where(CR2) + ": JSWSTART with JAUTO set (the injected group follows the regular one by itself)");
        return;
    }
    if (inj_active_) return;
    inj_active_ = true;
    if (!(cr1_ & JDISCEN) || inj_pos_ >= injected_length()) inj_pos_ = 0;
    // Neither reg_active_ nor reg_pos_ is touched, so the interrupted channel is sampled again
    // from the beginning.
    if (phase_ == Phase::Convert && !conv_injected_) {
        // A regular conversion in progress is reset; the group resumes with it afterwards.
        phase_ = Phase::Idle;
        // Without this the old wake-up would remain booked for a conversion that no longer exists.
        sched_.cancel(ev_);
    }
    if (phase_ == Phase::Idle) start_next(clock_.ps());
}

// The next conversion: the injected group first, then the regular one.
void Adc::start_next(uint64_t now) {
    if (!inj_active_ && !reg_active_) return;
    // Group and channel are latched here, so rewriting a sequence register during the conversion
    // does not change the one in progress.
    conv_injected_ = inj_active_;
    if (conv_injected_) {
        // JSTRT marks the start of a group, except in discontinuous mode, where each channel has
        // its own trigger and sets it again.
        if (inj_pos_ == 0 || (cr1_ & JDISCEN)) sr_ |= JSTRT;
        cr2_ &= ~JSWSTART;
        conv_ch_ = injected_channel(inj_pos_);
    } else {
        sr_ |= STRT;
        cr2_ &= ~SWSTART;
        conv_ch_ = regular_channel(reg_pos_);
    }
    uint64_t from = now;
    if (now < stable_ps_) {
        log_.guest_error(now, name_ + ": conversion started within tSTAB (1 us) of ADON: it waits for the power-up");
        from = stable_ps_;
    }
    if (adc_hz() > kMaxAdcHz)
        report_once(kFast, name_ + ": ADCCLK " + std::to_string(adc_hz()) + " Hz is above the 14 MHz the ADC allows (RCC_CFGR ADCPRE)");
    // Taking the 12.5 fixed cycles off leaves the sampling time. At 14 MHz, 239.5 cycles give
    // about 17.107 us and pass, while 71.5 cycles give about 5.1 us and are reported.
    if (index_ == 1 && conv_ch_ >= 16 && conv_ch_ < kChannels &&
        conversion_ps(conv_ch_) - adc_cycles_ps(25) < kSensorSamplePs)
        report_once(kSensorTime, name_ + ": channel " + std::to_string(conv_ch_) +
                                     " sampled for less than the 17.1 us the temperature sensor and VREFINT need (SMPR1)");
    phase_ = Phase::Convert;
    end_ps_ = from + conversion_ps(conv_ch_);
    sched_.at(ev_, cycle_at(end_ps_));
    update();
}

void Adc::event(uint64_t) {
    const uint64_t now = clock_.ps();
    // A wake-up with nothing in progress is ignored.
    if (phase_ == Phase::Idle) return;
    if (now < end_ps_) {  // SYSCLK changed under the wake-up
        sched_.at(ev_, cycle_at(end_ps_));
        return;
    }
    switch (phase_) {
        case Phase::Cal:
            cr2_ &= ~CAL;
            dr_ = 0;  // the calibration code: an ideal converter needs none
            phase_ = Phase::Idle;
            break;
        case Phase::RstCal:
            cr2_ &= ~RSTCAL;
            phase_ = Phase::Idle;
            break;
        // Returns directly because finish_conversion() starts the next conversion and updates the
        // line itself.
        case Phase::Convert: finish_conversion(end_ps_); return;
        case Phase::Idle: break;
    }
    // Serves a trigger that arrived during the calibration.
    start_next(now);
    update();
}

// Takes the nominal end rather than the current time, so that chained conversions follow each
// other exactly and wake-up rounding does not add up over a long sequence.
void Adc::finish_conversion(uint64_t end) {
    phase_ = Phase::Idle;
    ++conversions_;
    // The input is evaluated at the end of the conversion, so a voltage changed midway counts with
    // its new value.
    const uint16_t c = code(conv_ch_);
    if (conv_injected_)
        after_injected(conv_ch_, c);
    else
        after_regular(conv_ch_, c);
    start_next(end);
    update();
}

void Adc::after_regular(int ch, uint16_t c) {
    // Left alignment turns 0xABC into 0xABC0. The watchdog below still gets the unshifted code.
    dr_ = (cr2_ & ALIGN) ? uint32_t{c} << 4 : c;
    if (cr1_ & AWDEN) watchdog(ch, c, false);
    const int len = regular_length();
    ++reg_pos_;
    const bool end_of_group = reg_pos_ >= len;
    // In scan mode EOC marks the group's end; each result goes to the DMA.
    if (!(cr1_ & (SCAN | DISCEN)) || end_of_group) sr_ |= EOC;
    if (cr2_ & DMA && index_ != 2) {
        // DR and EOC are already set when the callback runs, so a DR read from inside it returns
        // this result. An earlier result not yet read has been overwritten.
        dma_req_ = true;
        if (dma_change_) dma_change_();
    }
    // The group stops after DISCNUM + 1 channels or at its end, whichever comes first. Returning
    // here means CONT and JAUTO have no effect in this mode.
    if (cr1_ & DISCEN) {
        if (end_of_group) reg_pos_ = 0;
        if (end_of_group || --disc_left_ <= 0) reg_active_ = false;
        return;
    }
    if (!end_of_group) return;
    reg_pos_ = 0;
    // With CONT the group stays active, and start_next() begins again at position 0.
    if (!(cr2_ & CONT)) reg_active_ = false;
    // start_next() prefers the injected group, so it runs before a continuous regular group
    // repeats.
    if (cr1_ & JAUTO) {
        inj_active_ = true;
        inj_pos_ = 0;
    }
}

void Adc::after_injected(int ch, uint16_t c) {
    // Results fill JDR1 upwards by position, whichever JSQ field named the channel.
    const int x = inj_pos_;
    // Code 100 with offset 300 gives -200, stored as 0xFF38, or as 0xF9C0 when left-aligned. The
    // extremes, 4095 * 8 = 32760 either way, still fit in 16 bits.
    const int32_t value = static_cast<int32_t>(c) - static_cast<int32_t>(jofr_[x]);
    // Signed: right-aligned with the sign over bits 15:12, left-aligned shifted by 3.
    jdr_[x] = static_cast<uint16_t>(static_cast<int16_t>((cr2_ & ALIGN) ? value * 8 : value));
    if (cr1_ & JAWDEN) watchdog(ch, c, true);
    ++inj_pos_;
    const bool end_of_group = inj_pos_ >= injected_length();
    if (end_of_group) {
        sr_ |= JEOC;
        inj_pos_ = 0;
    }
    // In discontinuous mode inj_pos_ is kept, so the next trigger takes the next channel.
    if (end_of_group || (cr1_ & JDISCEN)) inj_active_ = false;
}

// Compares the raw code, before alignment or injected offset. The limits themselves are inside the
// window: a code equal to HTR or LTR sets no flag. With AWDSGL only the channel in AWDCH is
// watched.
void Adc::watchdog(int ch, uint16_t c, bool) {
    if ((cr1_ & AWDSGL) && static_cast<uint32_t>(ch) != (cr1_ & AWDCH)) return;
    if (c > htr_ || c < ltr_) sr_ |= AWD;
}

bool Adc::wanted_level() const {
    return ((sr_ & EOC) && (cr1_ & EOCIE)) || ((sr_ & JEOC) && (cr1_ & JEOCIE)) || ((sr_ & AWD) && (cr1_ & AWDIE));
}

// The line is a level that lasts until the flag or its enable is cleared. The sink hears only of
// changes.
void Adc::update() {
    const bool level = wanted_level();
    if (level == irq_level_) return;
    irq_level_ = level;
    if (sink_) sink_->set_irq(irq_, level);
}

// The order of fields is the saved format, so saving and loading must both run through this same
// sequence. ADCs that share one AnalogInputs each store a copy of it.
void Adc::state(StateIO& io) {
    io.tag(name_.c_str());
    io(sr_)(cr1_)(cr2_)(smpr1_)(smpr2_)(htr_)(ltr_)(sqr1_)(sqr2_)(sqr3_)(jsqr_)(dr_)(jofr_)(jdr_);
    io(phase_)(end_ps_)(stable_ps_)(reg_active_)(inj_active_)(reg_pos_)(inj_pos_)(disc_left_)(conv_ch_)(conv_injected_);
    io(dma_req_)(conversions_)(reported_)(reported_pins_);
    inputs_->state(io);
    if (io.loading()) {
        // Positions index jofr_ and jdr_ and set shift counts, so values from a damaged state must
        // be rejected before the converter runs on.
        const bool sane = phase_ <= Phase::Convert && reg_pos_ >= 0 && reg_pos_ <= 15 && inj_pos_ >= 0 &&
                          inj_pos_ <= 3 && disc_left_ >= -1 && disc_left_ <= 8 && conv_ch_ >= 0 && conv_ch_ <= 31;
        if (!sane) throw Error("state: " + name_ + "'s sequence positions are out of range");
        // The line as the saved flags leave it (ADC1 and ADC2 share one).
        irq_level_ = !wanted_level();
        // irq_level_ was just set to the opposite of the wanted level, so update() sees a change
        // and passes the level to the sink even when it is low.
        update();
    }
}

}  // namespace vb
