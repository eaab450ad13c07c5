/*
 * Runs the DMA channels off a single scheduler event, so they take turns on the bus one transfer
 * at a time. Peripherals register request levels with connect() and report changes through
 * requests_changed(); that call, a CCR write and the clock gate all lead to schedule(), which sets
 * the event if some channel has work. The event runs step(), which picks the winner, moves one
 * item, updates the interrupt lines and schedules the next. Nothing moves until set_bus() has
 * supplied a bus and the clock is enabled.
 */
#include "mcu/dma.h"

#include <algorithm>
#include <cstring>

#include "io/error.h"
#include "mcu/chip_map.h"

namespace vb {

namespace {
constexpr uint32_t kCcrMask = 0x7FFF, kCndtrMask = 0xFFFF;
const char* const kChRegs[] = {"CCR", "CNDTR", "CPAR", "CMAR"};
// Codes 0, 1 and 2 give 1, 2 and 4 bytes. The reserved code 3 gives 8, which the callers cap at 4.
unsigned psize(uint32_t ccr) { return 1u << (ccr >> 8 & 3); }
unsigned msize(uint32_t ccr) { return 1u << (ccr >> 10 & 3); }
}  // namespace

// The event takes its name from name_, as the parameter has been moved from by then; this relies
// on name_ being declared before ev_. The callback holds this, so the object must stay at its
// address while the scheduler can call it.
Dma::Dma(std::string name, int channels, std::array<int, kMaxChannels> irqs, const Clock& clock, Log& log,
         Scheduler& scheduler, IrqSink& irq)
    : name_(std::move(name)),
      channels_(channels),
      irq_lines_(irqs),
      clock_(clock),
      log_(log),
      sched_(scheduler),
      irq_(irq),
      ev_(scheduler.add(name_, [this](uint64_t due) { step(due); })) {}

// The wiring, the clock gate and the transfer count survive. levels_ is kept too, so that
// update_irqs() sees which lines were high and lowers them.
void Dma::reset() {
    ch_ = {};
    isr_ = 0;
    busy_until_ = 0;
    sched_.cancel(ev_);
    update_irqs();
}

void Dma::state(StateIO& io) {
    io.tag(name_.c_str());
    for (Channel& c : ch_) io(c.ccr)(c.cndtr)(c.cpar)(c.cmar)(c.left)(c.par)(c.mar);
    io(isr_)(levels_)(busy_until_)(transfers_)(clocked_);
}

void Dma::set_clock_enabled(bool on) {
    clocked_ = on;
    if (on) schedule(clock_.cycles() + 1);
    else sched_.cancel(ev_);
}

// Channels are numbered from 1 here and from 0 inside, without a range check. A channel may have
// several sources, and any one of them can request it.
void Dma::connect(int channel, std::function<bool()> level, std::function<void()> ack) {
    sources_[channel - 1].push_back({std::move(level), std::move(ack)});
}

// A transfer's own bus accesses can change a peripheral's request and call back here. That is
// ignored because step() schedules anew once the transfer's end is known.
void Dma::requests_changed() {
    if (!in_step_) schedule(clock_.cycles() + 1);
}

// For channel registers the caller must have ruled out the reserved word at 0x10 of each 20-byte
// block, since it would index past kChRegs.
std::string Dma::reg_name(uint32_t offset) const {
    if (offset == ISR) return name_ + "_ISR";
    if (offset == IFCR) return name_ + "_IFCR";
    const uint32_t rel = offset - 0x08;
    return name_ + "_" + kChRegs[rel % 20 / 4] + std::to_string(rel / 20 + 1);
}

uint32_t Dma::read(uint32_t offset, unsigned width) {
    if (width != 4 || offset & 3) {
        log_.guest_error(clock_.ps(), name_ + ": " + std::to_string(width) + "-byte read at offset " + hex(offset, 2) +
                                          ": its registers take words only (reads 0)");
        return 0;
    }
    if (offset == ISR) return isr_;
    if (offset == IFCR) return 0;  // write-only
    // Offset 0x1C, for example, gives rel 20, hence n 1 and register 0: channel 2's CCR.
    const uint32_t rel = offset - 0x08;
    const int n = static_cast<int>(rel / 20);
    if (offset < 0x08 || n >= channels_ || rel % 20 == 0x10) return 0;  // reserved
    const Channel& c = ch_[n];
    switch (rel % 20) {
    case CCR: return c.ccr;
    case CNDTR: return c.left;
    case CPAR: return c.cpar;
    default: return c.cmar;
    }
}

void Dma::write(uint32_t offset, unsigned width, uint32_t value) {
    auto error = [&](const std::string& why) { log_.guest_error(clock_.ps(), name_ + ": " + why); };
    if (width != 4 || offset & 3) {
        error(std::to_string(width) + "-byte write at offset " + hex(offset, 2) + ": its registers take words only (ignored)");
        return;
    }
    if (offset == ISR) {
        error("write to ISR, which is read-only (clear its flags through IFCR; ignored)");
        return;
    }
    if (offset == IFCR) {
        const uint32_t valid = (1u << (4 * channels_)) - 1;
        if (value & ~valid) error("IFCR written with reserved bits " + hex(value & ~valid));
        // CGIFx clears the channel's four flags.
        uint32_t clear = value & valid;
        // Writing 0x10 (channel 2's GIF) thus widens to 0xF0.
        for (int n = 0; n < channels_; ++n)
            if (clear >> (4 * n) & GIF) clear |= 0xFu << (4 * n);
        isr_ &= ~clear;
        update_irqs();
        return;
    }
    const uint32_t rel = offset - 0x08;
    const int n = static_cast<int>(rel / 20);
    if (offset < 0x08 || n >= channels_ || rel % 20 == 0x10) {
        error("write to reserved offset " + hex(offset, 2) + " (ignored)");
        return;
    }
    Channel& c = ch_[n];
    const uint32_t reg = rel % 20;
    if (reg == CCR) {
        if (value & ~kCcrMask) error(reg_name(offset) + " written with reserved bits " + hex(value & ~kCcrMask));
        value &= kCcrMask;
        if ((value >> 8 & 3) == 3 || (value >> 10 & 3) == 3)
            error(reg_name(offset) + ": PSIZE or MSIZE 11 is reserved (taken as 32 bits)");
        // Only a 0 to 1 change of EN reloads the addresses; rewriting CCR on a running channel
        // leaves its position alone.
        const bool was_on = c.ccr & EN;
        c.ccr = value;
        if (!was_on && (value & EN)) enable(n);
        update_irqs();
        schedule(clock_.cycles() + 1);
        return;
    }
    // CNDTR, CPAR and CMAR hold still while the channel is enabled.
    if (c.ccr & EN) {
        error(reg_name(offset) + " written while the channel is enabled (CCR.EN 1; ignored)");
        return;
    }
    if (reg == CNDTR) {
        if (value & ~kCndtrMask) error(reg_name(offset) + " written with reserved bits " + hex(value & ~kCndtrMask));
        // cndtr keeps the programmed count for the half-way test and circular reloads, while left
        // counts down and is what a read returns.
        c.cndtr = c.left = value & kCndtrMask;
    } else if (reg == CPAR) {
        c.cpar = value;
    } else {
        c.cmar = value;
    }
}

// Enabling a channel starts it from its programmed addresses.
void Dma::enable(int n) {
    Channel& c = ch_[n];
    c.par = c.cpar;
    c.mar = c.cmar;
    const unsigned p = std::min(psize(c.ccr), 4u), m = std::min(msize(c.ccr), 4u);
    if (c.cpar % p || c.cmar % m)
        log_.guest_error(clock_.ps(), name_ + ": channel " + std::to_string(n + 1) + " enabled with CPAR " + hex(c.cpar) +
                                          " or CMAR " + hex(c.cmar) + " not aligned to its PSIZE/MSIZE");
}

// A memory-to-memory channel needs no source and keeps requesting until its count runs out.
bool Dma::requested(int n) const {
    const Channel& c = ch_[n];
    if (!(c.ccr & EN) || c.left == 0) return false;
    if (c.ccr & MEM2MEM) return true;
    for (const Source& s : sources_[n])
        if (s.level()) return true;
    return false;
}

// Software priority (CCR.PL) first, then the lower channel number.
int Dma::winner() const {
    // The strict comparison keeps the lower channel on a tie: with equal priority channel 2 beats
    // channel 5, which wins only with a higher PL.
    int best = -1;
    for (int n = 0; n < channels_; ++n)
        if (requested(n) && (best < 0 || (ch_[n].ccr >> 12 & 3) > (ch_[best].ccr >> 12 & 3))) best = n;
    return best;
}

void Dma::schedule(uint64_t from) {
    if (!clocked_ || !bus_ || winner() < 0) {
        sched_.cancel(ev_);
        return;
    }
    // A transfer can't start before the previous one has left the bus: from 101 with busy_until_
    // 105 gives 105. An event already due at that time or sooner stays put.
    const uint64_t t = std::max(from, busy_until_);
    if (sched_.when(ev_) > t) sched_.at(ev_, t);
}

void Dma::step(uint64_t due) {
    // The winner is chosen now and not when the event was set, since requests may have dropped or
    // a higher priority arrived meanwhile.
    const int n = winner();
    if (n < 0 || !clocked_ || !bus_) return;
    in_step_ = true;
    const uint32_t cycles = transfer(n);
    in_step_ = false;
    busy_until_ = due + cycles;
    bus_->dma_transfer_done(due, busy_until_);
    update_irqs();
    schedule(busy_until_);
}

// One transfer of channel n: a read of the source, a write of the
// destination, each an AHB access of a cycle plus what the target holds the
// bus for. Returns the cycles it took.
uint32_t Dma::transfer(int n) {
    Channel& c = ch_[n];
    const bool from_memory = c.ccr & DIR;
    const unsigned ps = std::min(psize(c.ccr), 4u), ms = std::min(msize(c.ccr), 4u);
    const uint32_t src = from_memory ? c.mar : c.par, dst = from_memory ? c.par : c.mar;
    const unsigned ss = from_memory ? ms : ps, ds = from_memory ? ps : ms;
    uint32_t value = 0, rwait = 0, wwait = 0;
    // A failed read skips the write. A narrower destination gets the low bytes: 0x12345678 written
    // as a halfword is 0x5678. The 4-byte case is split off because shifting by 32 is undefined.
    const bool ok = bus_->dma_read(src, ss, value, rwait) &&
                    bus_->dma_write(dst, ds, ds == 4 ? value : value & ((1u << (8 * ds)) - 1), wwait);
    if (!ok) {
        // RM0008 13.3.6: a bus error disables the channel and sets TEIF.
        c.ccr &= ~EN;
        isr_ |= (TEIF | GIF) << (4 * n);
        log_.guest_error(clock_.ps(), name_ + ": channel " + std::to_string(n + 1) + " transfer error: nothing answers at " +
                                          hex(src) + " or " + hex(dst) + " (channel disabled)");
        return 2 + rwait + wwait;
    }
    ++transfers_;
    // The acknowledge goes to the requests that were up, not to every one the channel ORs.
    for (const Source& s : sources_[n])
        if (s.ack && s.level()) s.ack();
    if (c.ccr & PINC) c.par += ps;
    if (c.ccr & MINC) c.mar += ms;
    --c.left;
    // A count of 5 sets HTIF with 2 left; a count of 1 sets HTIF and TCIF together. The test must
    // precede the circular reload below.
    if (c.left == c.cndtr / 2) isr_ |= (HTIF | GIF) << (4 * n);
    if (c.left == 0) {
        isr_ |= (TCIF | GIF) << (4 * n);
        // Without CIRC the count stays 0 and requested() turns false, though EN remains set.
        if (c.ccr & CIRC) {
            c.left = c.cndtr;
            c.par = c.cpar;
            c.mar = c.cmar;
        }
    }
    return 3 + rwait + wwait;
}

// A line is high while one of its channels has a flag whose interrupt is enabled.
void Dma::update_irqs() {
    std::array<bool, kMaxChannels> high{};
    for (int n = 0; n < channels_; ++n) {
        // TCIF, HTIF and TEIF sit at the same bits 1 to 3 as their enables in CCR, so one AND
        // pairs them; GIF is masked out.
        const uint32_t flags = isr_ >> (4 * n) & 0xE, enables = ch_[n].ccr & 0xE;
        if (flags & enables) high[n] = true;
    }
    for (int n = 0; n < channels_; ++n) {
        // Channels sharing a line are ORed, so one of them going quiet doesn't lower a line that
        // another still holds.
        bool level = false;
        for (int m = 0; m < channels_; ++m)
            if (irq_lines_[m] == irq_lines_[n]) level |= high[m];
        if (level != levels_[n]) {
            levels_[n] = level;
            if (irq_lines_[n] >= 0) irq_.set_irq(irq_lines_[n], level);
        }
    }
}

std::unique_ptr<Peripheral> make_dma(const ModelContext& c) {
    const bool dma2 = std::strcmp(c.row.name, "DMA2") == 0;
    const int channels = dma2 ? 5 : 7;
    std::array<int, Dma::kMaxChannels> lines{};
    lines.fill(-1);
    // The last listed line serves any channels beyond the list: DMA2 has four, so its channels 4
    // and 5 both get 59.
    for (int n = 0; n < channels; ++n)
        if (c.row.lines.count) lines[n] = c.row.lines.irq[std::min<int>(n, c.row.lines.count - 1)];
    return std::make_unique<Dma>(c.row.name, channels, lines, c.clock, c.log, c.scheduler, c.irq);
}

}  // namespace vb
