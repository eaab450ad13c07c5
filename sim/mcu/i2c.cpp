/*
 * Plays out the master side of an I2C bus with no device on it, one timed phase at a time. A CR1
 * or DR write calls begin(), which sets phase_ and schedules its end; event() then changes the
 * status flags and may begin the next phase. A start sets SB, reading SR1 and then writing DR
 * sends the address, and the address ends in AF. update_irqs() turns flags and enable bits into
 * interrupt levels, so it has to run after either changes.
 */
#include "mcu/i2c.h"

#include <algorithm>

#include "mcu/chip_map.h"
#include "mcu/rcc.h"

namespace vb {

namespace {
// Both tables are indexed by offset / 4 and must stay in register order.
const char* const kRegs[] = {"CR1", "CR2", "OAR1", "OAR2", "DR", "SR1", "SR2", "CCR", "TRISE"};
// Writable bits (RM0008 26.6); SR1's error flags clear by writing 0.
constexpr uint32_t kMasks[] = {0xBFFB, 0x1F3F, 0xA3FF, 0x00FF, 0x00FF, 0xDF00, 0, 0xCFFF, 0x003F};
}  // namespace

I2c::I2c(std::string name, int ev, int er, const Clock& clock, Log& log, Scheduler& scheduler, IrqSink& irq,
         std::function<uint32_t()> cycles_per_pclk)
    : name_(std::move(name)),
      ev_line_(ev),
      er_line_(er),
      clock_(clock),
      log_(log),
      sched_(scheduler),
      irq_(irq),
      cycles_per_pclk_(std::move(cycles_per_pclk)),
      ev_(scheduler.add(name_, [this](uint64_t due) { event(due); })) {}

I2c::I2c(const ModelContext& c)
    : I2c(c.row.name, c.row.lines.count > 0 ? c.row.lines.irq[0] : -1, c.row.lines.count > 1 ? c.row.lines.irq[1] : -1,
          c.clock, c.log, c.scheduler, c.irq, [&rcc = c.rcc] {
              // Asked again for each phase, so a clock change counts from the next one; a stopped
              // APB1 clock gives 1 instead of a division by zero.
              const uint32_t p = rcc.pclk1_hz();
              return p ? std::max(1u, rcc.hclk_hz() / p) : 1u;
          }) {}

void I2c::reset() {
    cr1_ = cr2_ = oar1_ = oar2_ = dr_ = sr1_ = sr2_ = ccr_ = 0;
    trise_ = 2;
    phase_ = Phase::Idle;
    sr1_read_ = false;
    address_ = 0;
    sched_.cancel(ev_);
    update_irqs();
}

void I2c::state(StateIO& io) {
    io.tag(name_.c_str());
    // The line levels are saved with the flags because update_irqs() calls set_irq() only when
    // they differ.
    io(cr1_)(cr2_)(oar1_)(oar2_)(dr_)(sr1_)(sr2_)(ccr_)(trise_)(phase_)(sr1_read_)(ev_level_)(er_level_)(address_);
}

// Standard mode: SCL high and low for CCR APB1 cycles each; fast mode 1 + 2
// (DUTY 0) or 9 + 16 (DUTY 1) CCRs.
uint64_t I2c::scl_cycles() const {
    const uint32_t c = ccr_ & 0xFFF;
    // CCR 180 in standard mode, with two CPU cycles per APB1 cycle, gives 2 * 180 * 2 = 720.
    const uint64_t pclks = !(ccr_ & 0x8000) ? 2ull * c : (ccr_ & 0x4000) ? 25ull * c : 3ull * c;
    return pclks * cycles_per_pclk_();
}

uint32_t I2c::peek(uint32_t offset, unsigned /*width*/) {
    switch (offset) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case OAR1: return oar1_;
    case OAR2: return oar2_;
    case DR: return dr_;
    case SR1: return sr1_;
    case SR2: return sr2_;
    case CCR: return ccr_;
    case TRISE: return trise_;
    default: return 0;
    }
}

uint32_t I2c::read(uint32_t offset, unsigned width) {
    // First half of clearing SB; peek() has no such effect, so an inspection cannot advance the
    // sequence.
    if (offset == SR1) sr1_read_ = true;
    if (offset > TRISE || (offset & 3))
        log_.guest_error(clock_.ps(), name_ + ": " + std::to_string(width) + "-byte read of reserved offset " + hex(offset, 2));
    return peek(offset, width);
}

void I2c::begin(Phase p, uint64_t bits) {
    phase_ = p;
    const uint64_t scl = scl_cycles();
    if (!scl) {
        log_.guest_error(clock_.ps(), name_ + ": a transfer with CCR 0: SCL does not run");
        sched_.cancel(ev_);
        return;
    }
    // The period is fixed here: a CCR write during the phase does not move its end.
    sched_.at(ev_, clock_.cycles() + bits * scl);
}

void I2c::write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset > TRISE || (offset & 3)) {
        log_.guest_error(clock_.ps(), name_ + ": " + std::to_string(width) + "-byte write to reserved offset " + hex(offset, 2) + " (ignored)");
        return;
    }
    const uint32_t idx = offset / 4, mask = kMasks[idx];
    if (offset == SR2) {
        log_.guest_error(clock_.ps(), name_ + "_SR2 is read-only (ignored)");
        return;
    }
    if (offset != SR1 && (value & ~mask))
        log_.guest_error(clock_.ps(), name_ + "_" + kRegs[idx] + " written with reserved bits " + hex(value & ~mask));
    value &= mask;
    switch (offset) {
    case CR1:
        if (value & SWRST) {
            reset();
            // reset() cleared CR1, so SWRST is put back and reads as set until CR1 is written
            // without it.
            cr1_ = SWRST;
            return;
        }
        cr1_ = value;
        if (!(cr1_ & PE)) {
            // Off: the interface lets go of the bus.
            sr1_ = 0;
            sr2_ = 0;
            cr1_ &= ~(START | STOP);
            phase_ = Phase::Idle;
            sched_.cancel(ev_);
        } else if ((cr1_ & START) && phase_ == Phase::Idle) {
            // A START written during a phase stays in cr1_; event() acts on it when an address
            // ends.
            begin(Phase::Start, 1);
        } else if ((cr1_ & STOP) && phase_ == Phase::Idle && (sr2_ & MSL)) {
            begin(Phase::Stop, 1);
        }
        break;
    case CR2:
        cr2_ = value;
        if ((value & 0x3F) < 2 || (value & 0x3F) > 36)
            log_.guest_error(clock_.ps(), name_ + "_CR2.FREQ " + std::to_string(value & 0x3F) + " MHz outside 2..36");
        break;
    case OAR1: oar1_ = value; break;
    case OAR2: oar2_ = value; break;
    case DR:
        dr_ = value;
        if ((sr1_ & SB) && sr1_read_) {
            sr1_ &= ~SB;
            address_ = value;
            // Bit 0 is the direction: 0xA0 sets TRA, 0xA1 clears it.
            sr2_ = (sr2_ & ~uint32_t{TRA}) | ((value & 1) ? 0u : uint32_t{TRA});
            begin(Phase::Address, 9);  // eight bits and the acknowledge slot
        }
        break;
    case SR1: {
        // rc_w0: a 0 clears an error flag; the event flags are read-only.
        const uint32_t clear = mask & ~value;
        // Writing 0xFBFF gives clear = 0x0400, so only AF goes.
        sr1_ &= ~clear;
        break;
    }
    case CCR: ccr_ = value; break;
    case TRISE: trise_ = value; break;
    default: break;
    }
    // A write to a register other than SR1 ends the sequence, so one that falls between the SR1
    // read and the DR write leaves SB set.
    if (offset != SR1) sr1_read_ = false;
    update_irqs();
}

void I2c::event(uint64_t /*due*/) {
    const Phase p = phase_;
    // Idle first, so that a begin() below can set the next phase and the check at the end sees
    // whether one did.
    phase_ = Phase::Idle;
    switch (p) {
    case Phase::Start:
        cr1_ &= ~START;
        sr1_ |= SB;
        sr2_ |= MSL | BUSY;
        sr1_read_ = false;
        break;
    case Phase::Address:
        // Nobody on the bus pulls SDA low in the acknowledge slot.
        sr1_ |= AF;
        if (cr1_ & STOP) begin(Phase::Stop, 1);
        else if (cr1_ & START) begin(Phase::Start, 1);
        break;
    case Phase::Stop:
        cr1_ &= ~STOP;
        sr2_ &= ~(MSL | BUSY | TRA);
        break;
    case Phase::Idle: break;
    }
    // Catches a STOP written while the start was going out, when MSL was not yet set.
    if (phase_ == Phase::Idle && (cr1_ & STOP) && (sr2_ & MSL)) begin(Phase::Stop, 1);
    update_irqs();
}

// set_irq() is called only on a change, and a line stays up until its flags or its enable bit are
// cleared.
void I2c::update_irqs() {
    const bool ev = (cr2_ & ITEVTEN) && (sr1_ & (SB | ADDR | BTF));
    const bool er = (cr2_ & ITERREN) && (sr1_ & (BERR | ARLO | AF | OVR));
    if (ev != ev_level_ && ev_line_ >= 0) irq_.set_irq(ev_line_, ev);
    if (er != er_level_ && er_line_ >= 0) irq_.set_irq(er_line_, er);
    ev_level_ = ev;
    er_level_ = er;
}

}  // namespace vb
