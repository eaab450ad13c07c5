/*
 * Turns level changes on interrupt lines into pending bits and core events, and holds the
 * registers that route ports to those lines. An input edge and a software trigger take the same
 * two steps: the event mask decides whether the core hears an event, the interrupt mask whether a
 * pending bit is set. The pending bits alone then decide the NVIC levels. Writes that can alter
 * the routing or the watched lines end by calling the registered listeners.
 */
#include "mcu/exti.h"

#include <string>

namespace vb {

namespace {
// Indexed by offset / 4, so the order has to follow the register offsets.
const char* const kExtiNames[] = {"IMR", "EMR", "RTSR", "FTSR", "SWIER", "PR"};

// Word accesses only (RM0008: the EXTI and AFIO registers are words).
void check_width(Log& log, const Clock& clock, const char* block, uint32_t offset, unsigned width) {
    // A narrow access is reported but not refused: the callers round the offset down to its word,
    // so an 8-bit write at offset 1 replaces the whole register at 0.
    if (width != 4)
        log.guest_error(clock.ps(), std::string(block) + ": " + std::to_string(width * 8) + "-bit access at " +
                                        hex(offset, 1) + ": the registers take word accesses only");
}
}  // namespace

// --- EXTI --------------------------------------------------------------------

void Exti::reset() {
    imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
    events_ = 0;
    update_irqs();
    if (config_changed_) config_changed_();
}

// No earlier level is kept here, so a second call with the same level counts as another edge.
void Exti::edge(int line, bool level) {
    if (line < 0 || line >= kLines) return;
    const uint32_t bit = 1u << line;
    if (!((level ? rtsr_ : ftsr_) & bit)) return;
    // The masks apply at the moment of the edge: one that arrives with IMR clear is not
    // remembered, and setting IMR later does not raise it.
    make_events(bit & emr_);
    set_pending(bit & imr_);
}

void Exti::make_events(uint32_t bits) {
    if (!bits) return;
    // Counts lines, not calls: bits 0x5 add 2, while the core is told once.
    events_ += static_cast<uint64_t>(__builtin_popcount(bits));
    if (event_) event_();
}

void Exti::set_pending(uint32_t bits) {
    if (!bits) return;
    pr_ |= bits;
    update_irqs();
}

// The NVIC line of a group is high while any of its pending lines is.
void Exti::update_irqs() {
    for (int line = 0; line < kLines;) {
        const int irq = irq_of(line);
        bool high = false;
        for (; line < kLines && irq_of(line) == irq; ++line) high = high || (pr_ >> line & 1);
        irq_.set_irq(irq, high);
    }
}

uint32_t Exti::read(uint32_t offset, unsigned width) {
    check_width(log_, clock_, "EXTI", offset, width);
    switch (offset & ~3u) {
    case IMR: return imr_;
    case EMR: return emr_;
    case RTSR: return rtsr_;
    case FTSR: return ftsr_;
    case SWIER: return swier_;
    case PR: return pr_;
    default: log_.guest_error(clock_.ps(), "EXTI: read of reserved offset " + hex(offset, 1)); return 0;
    }
}

void Exti::write(uint32_t offset, unsigned width, uint32_t value) {
    check_width(log_, clock_, "EXTI", offset, width);
    const uint32_t reg = (offset & ~3u) / 4;
    if (reg > 5) {
        log_.guest_error(clock_.ps(), "EXTI: write to reserved offset " + hex(offset, 1));
        return;
    }
    if (value & ~kMask)
        log_.guest_error(clock_.ps(), std::string("EXTI: ") + kExtiNames[reg] + " bits 31:19 are reserved (" + hex(value) +
                                          " written)");
    value &= kMask;
    switch (offset & ~3u) {
    case IMR:
        imr_ = value;
        break;
    case EMR: emr_ = value; break;
    case RTSR: rtsr_ = value; break;
    case FTSR: ftsr_ = value; break;
    case SWIER: {
        // A 0 to 1 of a line's bit is an edge of its own, whatever its triggers.
        const uint32_t rising = value & ~swier_;
        // Stored only after rising is taken from the old value. Writing 1 over a 1 is no edge
        // until the bit has been cleared, through PR or by writing 0.
        swier_ = value;
        make_events(rising & emr_);
        set_pending(rising & imr_);
        break;
    }
    case PR:
        // Write 1 to clear, which clears the software request too.
        pr_ &= ~value;
        swier_ &= ~value;
        update_irqs();
        break;
    }
    // watched() does not depend on PR or SWIER, so writes to them skip the listener.
    if (config_changed_ && (offset & ~3u) != PR && (offset & ~3u) != SWIER) config_changed_();
}

// --- AFIO --------------------------------------------------------------------

namespace {
constexpr uint32_t kMaprRemaps = 0x001FFFFF;  // SPI1_REMAP .. ADC2_ETRGREG_REMAP
constexpr uint32_t kMapr2 = 1u << 10;        // FSMC_NADV: the only one a high-density part has
}  // namespace

void Afio::reset() {
    evcr_ = mapr_ = swj_ = mapr2_ = 0;
    exticr_.fill(0);
    for (const auto& fn : config_changed_) fn();
}

uint32_t Afio::read(uint32_t offset, unsigned width) {
    check_width(log_, clock_, "AFIO", offset, width);
    switch (offset & ~3u) {
    case EVCR: return evcr_;
    case MAPR: return mapr_;  // SWJ_CFG is write-only
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14: return exticr_[(offset - EXTICR1) / 4];
    case MAPR2: return mapr2_;
    default: log_.guest_error(clock_.ps(), "AFIO: read of reserved offset " + hex(offset, 1)); return 0;
    }
}

void Afio::write(uint32_t offset, unsigned width, uint32_t value) {
    check_width(log_, clock_, "AFIO", offset, width);
    switch (offset & ~3u) {
    case EVCR: evcr_ = value & 0xFF; break;
    case MAPR:
        if (value & ~(kMaprRemaps | 7u << 24))
            log_.guest_error(clock_.ps(), "AFIO: MAPR reserved bits set (" + hex(value) + ")");
        if ((value >> 24 & 7) > 4) log_.guest_error(clock_.ps(), "AFIO: MAPR SWJ_CFG " + std::to_string(value >> 24 & 7) + " is reserved");
        mapr_ = value & kMaprRemaps;
        swj_ = value >> 24 & 7;
        break;
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14: {
        const uint32_t i = (offset - EXTICR1) / 4;
        if (value & 0xFFFF0000u) log_.guest_error(clock_.ps(), "AFIO: EXTICR" + std::to_string(i + 1) + " bits 31:16 are reserved");
        for (int n = 0; n < 4; ++n)
            if ((value >> (4 * n) & 0xF) > 6)
                log_.guest_error(clock_.ps(), "AFIO: EXTICR" + std::to_string(i + 1) + " selects port " +
                                                  std::to_string(value >> (4 * n) & 0xF) + " for line " +
                                                  std::to_string(4 * i + n) + ": only A to G exist");
        exticr_[i] = value & 0xFFFF;
        break;
    }
    case MAPR2:
        if (value & ~kMapr2) log_.guest_error(clock_.ps(), "AFIO: MAPR2 bits other than FSMC_NADV are reserved on this part");
        mapr2_ = value & kMapr2;
        break;
    // Returns past the listeners, as nothing changed.
    default: log_.guest_error(clock_.ps(), "AFIO: write to reserved offset " + hex(offset, 1)); return;
    }
    for (const auto& fn : config_changed_) fn();
}

}  // namespace vb
