/*
 * Plays SPI master frames edge by edge on virtual time. A write to DR or CR1 can start a frame
 * through start_frame(), which fixes its shape and timing and asks the scheduler for a wake-up
 * near its end. In between, sync() works out the clock edges up to a given time, calling the
 * board's SCK, MOSI and MISO callbacks; register accesses run it first, so that they act on a bus
 * brought up to now. event() delivers the received word and finish_frame() chains the next frame.
 * After flags or enables change, update() must run to redrive the interrupt and DMA lines.
 */
#include "mcu/spi.h"

#include "mcu/rcc.h"

namespace vb {

namespace {
constexpr uint64_t kPsPerS = 1000000000000ull;
constexpr uint32_t kCr2Mask = 0xE7, kI2sCfgMask = 0x0FBF, kI2sPrMask = 0x03FF;
// Settings the manual allows to change only while no frame is in flight.
constexpr uint32_t kFrameShape = Spi::BR | Spi::CPOL | Spi::CPHA | Spi::DFF | Spi::LSBFIRST;
// Bits of reported_: a complaint is logged once, then kept quiet until reset. kSpeOff and kSlave
// are also rearmed when CR1 changes SPE or MSTR.
enum Reason : unsigned { kSpeOff = 1, kSlave = 2, kWidth = 4, kCrcNext = 8, kI2s = 16, kReshape = 32 };

const char* reg_name(uint32_t offset) {
    // Indexed by offset / 4, so the names must stay in register order.
    static const char* names[] = {"CR1", "CR2", "SR", "DR", "CRCPR", "RXCRCR", "TXCRCR", "I2SCFGR", "I2SPR"};
    return offset <= Spi::I2SPR && offset % 4 == 0 ? names[offset / 4] : "reserved";
}
}  // namespace

Spi::Spi(int index, int irq, const Clock& clock, Log& log, Scheduler& scheduler)
    : name_("SPI" + std::to_string(index)), irq_(irq), clock_(clock), log_(log), sched_(scheduler) {
    ev_ = sched_.add(name_, [this](uint64_t due) { event(due); });
}

// The index is the fourth character of the row's name, so "SPI2" gives 2; it works for a single
// digit.
Spi::Spi(const ModelContext& c) : Spi(c.row.name[3] - '0', c.row.lines.irq[0], c.clock, c.log, c.scheduler) {
    sink_ = &c.irq;
    const bool apb2 = c.row.bus == Bus::Apb2;
    Rcc& rcc = c.rcc;
    // Asks the RCC at the time of use, so a later change of the bus prescaler reaches the next
    // frame.
    pclk_ = [&rcc, apb2] { return apb2 ? rcc.pclk2_hz() : rcc.pclk1_hz(); };
}

void Spi::reset() {
    cr1_ = cr2_ = 0;
    sr_ = TXE;
    tdr_ = rdr_ = rxcrc_ = txcrc_ = i2scfgr_ = 0;
    crcpr_ = 7;
    i2spr_ = 2;
    sr_read_ = dr_read_ = busy_ = rx_done_ = false;
    f_ = {};
    sck_ = mosi_ = false;
    nss_out_ = true;
    frames_ = 0;
    reported_ = 0;
    // The frame was dropped above, so its wake-up has to go too; update() then lowers the lines to
    // match the cleared enables.
    sched_.cancel(ev_);
    update();
}

std::string Spi::where(uint32_t offset) const { return name_ + "_" + reg_name(offset & ~3u); }

void Spi::report_once(unsigned key, uint64_t ps, const std::string& text) {
    if (reported_ & key) return;
    reported_ |= key;
    log_.guest_error(ps, text);
}

// Frames are timed in picoseconds but the scheduler takes cycles.
uint64_t Spi::cycle_at(uint64_t ps) const { return clock_.cycles() + clock_.cycles_until_ps(ps); }

uint32_t Spi::sck_hz() const {
    const uint32_t pclk = pclk_ ? pclk_() : 8000000;
    // BR divides by a power of two starting at 2: at 72 MHz, BR 2 shifts by 3 and gives 9 MHz.
    return pclk >> (((cr1_ & BR) >> 3) + 1);
}

// i counts bits in the order they go on the wire: for 8 bits, i = 0 is bit 7, or bit 0 with
// LSBFIRST.
bool Spi::bit_of(uint16_t word, int i) const { return f_.lsb ? (word >> i) & 1 : (word >> (f_.bits - 1 - i)) & 1; }

void Spi::set_sck(uint64_t ps, bool sck, bool mosi) {
    // The listener hears of changes only, with clock and data in one call.
    if (sck == sck_ && mosi == mosi_) return;
    sck_ = sck;
    mosi_ = mosi;
    if (edge_) edge_(ps, sck, mosi);
}

// Master with its select: in hardware NSS management (SSM 0) without the
// output (SSOE 0) the pin must stay high, with SSM 1 the SSI bit stands for it.
bool Spi::master_ok() {
    // Besides answering, this raises the mode fault, dropping a frame in flight. It does not call
    // update(), so the code that leads here has to do so afterwards.
    if (!(cr1_ & MSTR) || !(cr1_ & SPE)) return false;
    const bool nss_low = (cr1_ & SSM) ? !(cr1_ & SSI) : !(cr2_ & SSOE) && nss_in_ && !nss_in_();
    if (!nss_low) return true;
    sr_ |= MODF;
    cr1_ &= ~(SPE | MSTR);
    busy_ = false;
    sr_ &= ~BSY;
    sched_.cancel(ev_);
    log_.guest_error(clock_.ps(), name_ + ": mode fault (MODF): the master's NSS input is low (" +
                                      ((cr1_ & SSM) ? std::string("SSM 1 with SSI 0") : "SSM 0, SSOE 0 and the NSS pin low") +
                                      "); SPE and MSTR cleared");
    update_nss(clock_.ps());
    return false;
}

void Spi::nss_changed() {
    if ((cr1_ & MSTR) && (cr1_ & SPE)) {
        // Play the edges up to now first: a mode fault would clear busy_, and sync() does nothing
        // after that.
        sync(clock_.ps());
        master_ok();
        update();
    }
}

void Spi::update_nss(uint64_t now) {
    const bool level = !((cr1_ & MSTR) && (cr1_ & SPE) && (cr2_ & SSOE));
    if (level == nss_out_) return;
    nss_out_ = level;
    if (nss_) nss_(now, level);
}

void Spi::start_frame(uint64_t now) {
    const bool rx_only = (cr1_ & RXONLY) || ((cr1_ & BIDIMODE) && !(cr1_ & BIDIOE));
    // master_ok() is tested last because it can raise a mode fault; an idle master with nothing to
    // send never gets that far. Receive-only mode needs no data in DR to start.
    if (busy_ || ((sr_ & TXE) && !rx_only) || !master_ok()) return;
    f_ = {};
    f_.start_ps = now;
    // Half a bit is 2^BR periods of PCLK. With BR 2 at 72 MHz that is 4 * 10^12 / 72000000 = 55555
    // ps, rounded down. The shape is copied here, so later CR1 writes don't bend the edges of this
    // frame.
    f_.half_ps = (uint64_t{1} << ((cr1_ & BR) >> 3)) * kPsPerS / (pclk_ ? pclk_() : 8000000);
    f_.bits = (cr1_ & DFF) ? 16 : 8;
    f_.cpha = cr1_ & CPHA;
    f_.cpol = cr1_ & CPOL;
    f_.lsb = cr1_ & LSBFIRST;
    f_.receive = !((cr1_ & BIDIMODE) && (cr1_ & BIDIOE));
    if (!rx_only) {
        f_.out = static_cast<uint16_t>(tdr_);
        sr_ |= TXE;  // TDR moved into the shift register
        if (cr1_ & CRCEN) crc_step(txcrc_, f_.out);
    }
    if (cr1_ & CRCNEXT) report_once(kCrcNext, now, where(CR1) + ": CRCNEXT (sending the CRC) is not modelled");
    busy_ = true;
    rx_done_ = false;
    sr_ |= BSY;
    // With CPHA 0 the first edge already samples, so the first bit must stand on MOSI before it.
    if (!f_.cpha && !rx_only) set_sck(now, sck_, bit_of(f_.out, 0));
    const uint64_t end = f_.start_ps + 2 * f_.bits * f_.half_ps;
    // The wake-up comes at the last sampling edge. For 8 bits and CPHA 0 that is 15 half periods
    // after the start, with one closing edge to follow; with CPHA 1 it is the 16th and last edge.
    sched_.at(ev_, cycle_at(f_.cpha ? end : end - f_.half_ps));
}

// Can be called at any moment: next_edge remembers how far the frame has been played, and the loop
// stops at the first edge later than ps. Edge k falls k + 1 half periods after the start; even
// ones are leading, and k / 2 is the bit.
void Spi::sync(uint64_t ps) {
    if (!busy_) return;
    while (f_.next_edge < 2 * f_.bits) {
        const int k = f_.next_edge;
        const uint64_t t = f_.start_ps + static_cast<uint64_t>(k + 1) * f_.half_ps;
        if (t > ps) break;
        const bool leading = k % 2 == 0;
        const int i = k / 2;
        if ((f_.cpha ? !leading : leading) && f_.receive) {
            const int m = miso_ ? miso_(t) : 1;  // as the line stands just before the edge
            if (m > 0) f_.in |= static_cast<uint16_t>(f_.lsb ? 1u << i : 1u << (f_.bits - 1 - i));
        }
        bool mosi = mosi_;
        // Data moves on the edge that does not sample: bit i on the leading edge with CPHA 1, the
        // next bit on the trailing edge with CPHA 0, where the last trailing edge has none left to
        // send.
        if (f_.cpha ? leading : (!leading && i + 1 < f_.bits)) mosi = bit_of(f_.out, f_.cpha ? i : i + 1);
        set_sck(t, leading ? !f_.cpol : f_.cpol, mosi);
        ++f_.next_edge;
    }
}

// Runs once per frame with CPHA 1 and twice with CPHA 0: first to deliver the word, then, with
// rx_done_ set, to close the frame.
void Spi::event(uint64_t) {
    if (!busy_) return;
    const uint64_t end = f_.start_ps + 2 * f_.bits * f_.half_ps;
    if (!rx_done_) {
        sync(f_.cpha ? end : end - f_.half_ps);
        rx_done_ = true;
        ++frames_;
        if (f_.receive) {
            if (sr_ & RXNE) {
                sr_ |= OVR;  // the new frame is lost; DR keeps the unread one
            } else {
                rdr_ = f_.in;
                sr_ |= RXNE;
            }
            if (cr1_ & CRCEN) crc_step(rxcrc_, f_.in);
        }
        if (frame_) frame_(f_.out, f_.in);
        if (!f_.cpha) {
            sched_.at(ev_, cycle_at(end));
            update();
            return;
        }
    }
    finish_frame(end);
}

void Spi::finish_frame(uint64_t end) {
    sync(end);
    // Must be cleared first, or start_frame() would refuse. The next frame begins at the exact end
    // of this one rather than at the clock's current time, so chained frames don't drift, and BSY
    // stays set between them.
    busy_ = false;
    start_frame(end);  // back to back when TXE was refilled, or for ever in receive-only mode
    if (!busy_) sr_ &= ~BSY;
    update();
}

void Spi::crc_step(uint32_t& crc, uint16_t data) const {
    const int w = (cr1_ & DFF) ? 16 : 8;
    const uint32_t mask = (1u << w) - 1;
    for (int j = w - 1; j >= 0; --j) {
        // The bit shifted out, combined with the next data bit, decides whether the polynomial is
        // applied. With polynomial 7, a CRC of 0 and data 0x01, seven zero bits change nothing and
        // the last gives 0x07.
        const bool fb = ((crc >> (w - 1)) ^ (data >> j)) & 1;
        crc = (crc << 1) & mask;
        if (fb) crc ^= crcpr_ & mask;
    }
}

bool Spi::dma_request(bool transmit) const {
    // Sending needs SPE, receiving does not, so a word already in DR can still be fetched after
    // the SPI is disabled.
    if (transmit) return (cr2_ & TXDMAEN) && (sr_ & TXE) && (cr1_ & SPE);
    return (cr2_ & RXDMAEN) && (sr_ & RXNE);
}

void Spi::update() {
    const bool level = ((sr_ & TXE) && (cr2_ & TXEIE)) || ((sr_ & RXNE) && (cr2_ & RXNEIE)) ||
                       ((cr2_ & ERRIE) && (sr_ & (OVR | MODF | CRCERR)));
    lines_.drive(level, dma_request(true), dma_request(false), sink_, irq_, dma_change_);
}

// Has no side effects, which lets read() take its value here before clearing flags. DR gives the
// received word; writes to DR go to tdr_ instead.
uint32_t Spi::peek(uint32_t offset, unsigned) {
    switch (offset & ~3u) {
        case CR1: return cr1_;
        case CR2: return cr2_;
        case SR: return sr_;
        case DR: return rdr_;
        case CRCPR: return crcpr_;
        case RXCRCR: return rxcrc_;
        case TXCRCR: return txcrc_;
        case I2SCFGR: return i2scfgr_;
        case I2SPR: return i2spr_;
        default: return 0;
    }
}

uint32_t Spi::read(uint32_t offset, unsigned width) {
    const uint64_t now = clock_.ps();
    if (width == 1) report_once(kWidth, now, where(offset) + ": byte access (the SPI takes halfwords and words)");
    if ((offset & ~3u) > I2SPR) {
        log_.guest_error(now, name_ + ": read of reserved offset " + hex(offset, 2));
        return 0;
    }
    sync(now);
    const uint32_t v = peek(offset, width);
    switch (offset & ~3u) {
        case SR:
            sr_read_ = true;
            if (dr_read_ && (sr_ & OVR)) sr_ &= ~OVR;  // read DR, then SR (RM0008 25.3.10)
            dr_read_ = false;
            update();
            break;
        case DR:
            sr_ &= ~RXNE;
            // The first half of clearing OVR, remembered only if the overrun was already flagged
            // at this read; an SR read completes it.
            dr_read_ = (sr_ & OVR) != 0;
            update();
            break;
        default: break;
    }
    return v;
}

void Spi::write(uint32_t offset, unsigned width, uint32_t value) {
    const uint64_t now = clock_.ps();
    if (width == 1) report_once(kWidth, now, where(offset) + ": byte access (the SPI takes halfwords and words)");
    const uint32_t reg = offset & ~3u;
    if (reg > I2SPR) {
        log_.guest_error(now, name_ + ": write to reserved offset " + hex(offset, 2) + " (ignored)");
        return;
    }
    static constexpr uint32_t kMasks[] = {0xFFFF, kCr2Mask, 0xFF, 0xFFFF, 0xFFFF, 0, 0, kI2sCfgMask, kI2sPrMask};
    if (value & ~kMasks[reg / 4])
        log_.guest_error(now, where(reg) + ": " + hex(value) + " sets reserved or read-only bits " + hex(value & ~kMasks[reg / 4]));
    value &= kMasks[reg / 4];
    // Edges due before this write are played under the old settings.
    sync(now);
    switch (reg) {
        case CR1: {
            const uint32_t was = cr1_;
            if (busy_ && ((was ^ value) & kFrameShape))
                report_once(kReshape, now, where(reg) + ": BR, CPOL, CPHA, DFF or LSBFIRST changed during a frame (BSY 1)");
            else if ((was & SPE) && (value & SPE) && ((was ^ value) & DFF))
                log_.guest_error(now, where(reg) + ": DFF changed while SPE is 1 (allowed only with the SPI disabled)");
            // Done before master_ok() below, which may raise MODF again at once, for example if
            // SSM is 1 and SSI still 0.
            if (sr_read_ && (sr_ & MODF)) sr_ &= ~MODF;  // read SR, then write CR1
            sr_read_ = false;
            cr1_ = value;
            if ((was & SPE) && !(value & SPE) && busy_) {
                log_.guest_error(now, where(reg) + ": SPE cleared during a frame (BSY 1): the frame is cut short");
                busy_ = false;
                sr_ &= ~BSY;
                sched_.cancel(ev_);
            }
            // An idle clock rests at CPOL, so a change of polarity shows on the pin at once;
            // during a frame sync() drives it.
            if (!busy_) set_sck(now, value & CPOL, mosi_);
            if ((value ^ was) & (SPE | MSTR)) reported_ &= ~(kSpeOff | kSlave);
            // The order matters: a mode fault may take SPE and MSTR away, the NSS output then
            // follows them, and so the select is low before the first clock edge. start_frame()
            // also picks up a word written to DR earlier while the SPI was off.
            master_ok();
            update_nss(now);
            start_frame(now);
            break;
        }
        case CR2:
            cr2_ = value;
            update_nss(now);
            break;
        case SR:
            sr_ &= value | ~CRCERR;  // CRCERR is rc_w0; the rest read only
            break;
        case DR:
            tdr_ = (cr1_ & DFF) ? value : value & 0xFF;
            // When the SPI is idle, start_frame() below takes the word and sets TXE again within
            // this same write. During a frame the word waits in tdr_, and a further write replaces
            // it.
            sr_ &= ~TXE;
            if (!(cr1_ & SPE))
                report_once(kSpeOff, now, where(reg) + " written while CR1.SPE is 0: the frame waits until the SPI is enabled");
            else if (!(cr1_ & MSTR))
                report_once(kSlave, now, where(reg) + ": a slave's frame waits for a master's clock, and nothing on the board drives SCK");
            start_frame(now);
            break;
        case CRCPR:
            crcpr_ = value;
            break;
        case I2SCFGR:
            i2scfgr_ = value;
            if (value & (1u << 11)) report_once(kI2s, now, where(reg) + ": I2S mode (I2SMOD) is not modelled");
            break;
        case I2SPR: i2spr_ = value; break;
        default: break;
    }
    update();
}

// A frame caught halfway is saved with its progress, while its pending wake-up is saved by the
// scheduler. The order of the fields is the saved layout, for loading as well.
void Spi::state(StateIO& io) {
    io.tag(name_.c_str());
    io(cr1_)(cr2_)(sr_)(tdr_)(rdr_)(crcpr_)(rxcrc_)(txcrc_)(i2scfgr_)(i2spr_);
    io(sr_read_)(dr_read_)(busy_)(rx_done_)(f_)(sck_)(mosi_)(nss_out_)(frames_);
    lines_.state(io);
    io(reported_);
}

}  // namespace vb
