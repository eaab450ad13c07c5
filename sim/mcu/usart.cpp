/*
 * Models a serial port one whole character at a time, on the scheduler's clock. A guest write to
 * DR fills TDR, try_transmit moves it to the shift register and books the frame's end, and tx_done
 * then hands the data to the host callback. In the other direction, host bytes queue up until
 * try_receive books a frame and rx_event puts the byte in RDR. Frame ends are kept in picoseconds,
 * so back-to-back characters start at the exact end of the one before. Code that changes a status
 * or enable bit must finish with update(), which derives the interrupt and DMA levels from the
 * registers.
 */
#include "mcu/usart.h"

#include "mcu/rcc.h"

#include <algorithm>
#include <vector>

namespace vb {

namespace {
constexpr uint32_t kSrMask = 0x3FF, kCr1Mask = 0x3FFF, kCr2Mask = 0x7F6F, kCr3Mask = 0x7FF;
constexpr uint32_t kSrClearable = Usart::CTS | Usart::LBD | Usart::TC | Usart::RXNE;  // rc_w0
constexpr uint32_t kCr2Unmodelled = 1u << 11 | 1u << 14;  // CLKEN, LINEN
constexpr uint32_t kCr3Unmodelled = 0x33E;  // IREN, IRLP, HDSEL, NACK, SCEN, RTSE, CTSE
// Reasons reported once until the setting that causes them changes.
enum Reason : unsigned { kUeOff = 1, kTeOff = 2, kNoBaud = 4, kPin = 8, kWidth = 16, kUnmodelled = 32 };
constexpr uint64_t kPsPerS = 1000000000000ull;

const char* reg_name(uint32_t offset) {
    static const char* names[] = {"SR", "DR", "BRR", "CR1", "CR2", "CR3", "GTPR"};
    return offset <= Usart::GTPR && offset % 4 == 0 ? names[offset / 4] : "reserved";
}
}  // namespace

Usart::Usart(int index, int irq, const Clock& clock, Log& log, Scheduler& scheduler)
    : name_((index <= 3 ? "USART" : "UART") + std::to_string(index)),
      irq_(irq),
      clock_(clock),
      log_(log),
      sched_(scheduler) {
    // Both handlers ignore the due cycle and work from tx_end_ps_ or rx_end_ps_, so rounding to
    // whole cycles does not add up over a run of characters.
    tx_ev_ = sched_.add(name_ + " TX", [this](uint64_t due) { tx_done(due); });
    rx_ev_ = sched_.add(name_ + " RX", [this](uint64_t due) { rx_event(due); });
}

namespace {
// "USART2" and "UART4" end in their number.
int number_of(const char* name) {
    // Only the last character counts: "UART4" gives '4' - '0' = 4. An empty name gives 1.
    const std::string n = name;
    return n.empty() ? 1 : n.back() - '0';
}
}  // namespace

Usart::Usart(const ModelContext& c) : Usart(number_of(c.row.name), c.row.lines.irq[0], c.clock, c.log, c.scheduler) {
    sink_ = &c.irq;
    const bool apb2 = c.row.bus == Bus::Apb2;
    Rcc& rcc = c.rcc;
    // The bus clock is asked for at each frame computation, so a clock change affects the next
    // frame and not the one already booked. The lambda holds a reference, so the Rcc must outlive
    // this object.
    pclk_ = [&rcc, apb2] { return apb2 ? rcc.pclk2_hz() : rcc.pclk1_hz(); };
}

// The host queue and its drop count are left alone: bytes the host has sent, even one half
// received, arrive once the guest enables the receiver again.
void Usart::reset() {
    sr_ = TXE | TC;
    tdr_ = rdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    sr_read_ = tx_busy_ = tx_preamble_ = idle_armed_ = false;
    tx_shift_ = 0;
    tx_end_ps_ = rx_end_ps_ = 0;
    rx_ = Rx::Off;
    tx_count_ = rx_count_ = overruns_ = 0;
    reported_ = 0;
    sched_.cancel(tx_ev_);
    sched_.cancel(rx_ev_);
    update();
}

std::string Usart::where(uint32_t offset) const { return name_ + "_" + reg_name(offset & ~3u); }

void Usart::report_once(unsigned key, uint64_t ps, const std::string& text) {
    if (reported_ & key) return;
    reported_ |= key;
    log_.guest_error(ps, text);
}

uint64_t Usart::cycle_at(uint64_t ps) const { return clock_.cycles() + clock_.cycles_until_ps(ps); }

uint64_t Usart::frame_ps() const {
    const uint64_t pclk = pclk_ ? pclk_() : 8000000;
    // Callers take 0 to mean that no frame can be timed.
    if (brr_ < 16 || pclk == 0) return 0;  // USARTDIV below 1 gives no baud rate
    // In half bits: the start bit, the data bits (parity among them), and STOP's 1, 0.5, 2 or 1.5 stop bits.
    static constexpr uint64_t kStopHalves[4] = {2, 1, 4, 3};
    // Half bits keep 0.5 and 1.5 stop bits in integers. With M = 0 and one stop bit this is 2 * 9
    // + 2 = 20, so BRR = 69 at 8 MHz gives 69 * 20 * 10^12 / 16000000 = 86250000 ps. The largest
    // product, 65535 * 24 * 10^12, still fits 64 bits.
    const uint64_t halves = 2 * (1 + ((cr1_ & M) ? 9 : 8)) + kStopHalves[(cr2_ >> 12) & 3];
    // A bit lasts 16 * USARTDIV = BRR cycles of the bus clock.
    return brr_ * halves * kPsPerS / (2 * pclk);
}

// Whether the transmitter may move a character now; says why not, once.
bool Usart::line_ok(bool transmit, uint64_t now) {
    if (!(cr1_ & UE)) {
        if (transmit) report_once(kUeOff, now, where(DR) + " written while CR1.UE is 0 (the USART is disabled): nothing is sent");
        return false;
    }
    if (transmit && !(cr1_ & TE)) {
        report_once(kTeOff, now, where(DR) + " written while CR1.TE is 0 (the transmitter is off): the character waits in TDR");
        return false;
    }
    // A disabled receiver is no guest error: the bytes simply stay in the host queue.
    if (!transmit && !(cr1_ & RE)) return false;
    if (frame_ps() == 0) {
        report_once(kNoBaud, now, where(BRR) + " " + hex(brr_, 4) + " gives USARTDIV below 1: no baud rate, nothing moves");
        return false;
    }
    return true;
}

void Usart::try_transmit(uint64_t now) {
    // TXE clear means TDR holds a character. line_ok comes last because it may log, and with
    // nothing to send there is nothing to report.
    if (tx_busy_ || (sr_ & TXE) || !line_ok(true, now)) return;
    tx_shift_ = tdr_;
    sr_ |= TXE;  // TDR moved into the shift register
    sr_ &= ~TC;
    tx_busy_ = true;
    tx_end_ps_ = now + frame_ps();
    sched_.at(tx_ev_, cycle_at(tx_end_ps_));
}

void Usart::tx_done(uint64_t) {
    tx_busy_ = false;
    const uint64_t end = tx_end_ps_;
    // The idle frame only takes up line time: it carries no character and is not counted.
    if (tx_preamble_) {
        tx_preamble_ = false;
    } else {
        ++tx_count_;
        const bool nine = (cr1_ & M) && !(cr1_ & PCE);
        // Strips the parity bit's place: 9 data bits with M alone, 7 with PCE alone, otherwise 8.
        // Under PCE alone 0xC1 goes out as 0x41.
        const auto data = static_cast<uint16_t>(tx_shift_ & (nine ? 0x1FF : (cr1_ & (M | PCE)) == PCE ? 0x7F : 0xFF));
        if (tx_pin_ok_ && !tx_pin_ok_()) {
            report_once(kPin, end, name_ + ": TX pin " + tx_pin_ + " is not in an alternate-function output mode: " +
                                       "the characters do not reach the line");
        } else {
            reported_ &= ~kPin;
            if (transmit_) transmit_(data, end);
        }
    }
    if (!(sr_ & TXE)) try_transmit(end);  // back to back
    // TC must wait for the attempt above. If a character moved, the line is busy again; if it is
    // still held in TDR because TE is off, TXE is clear and transmission is not complete.
    if (!tx_busy_ && (sr_ & TXE)) sr_ |= TC;
    update();
}

void Usart::receive(const std::string& bytes) {
    for (char c : bytes) {
        if (host_.size() >= kHostQueueLimit) {
            ++host_dropped_;
            continue;
        }
        host_.push_back(static_cast<uint8_t>(c));
    }
    try_receive(clock_.ps());
}

void Usart::try_receive(uint64_t now) {
    // An idle watch does not block a new byte, only a byte in progress does. The byte stays at the
    // front of the queue until its frame ends, so abandoning the frame loses nothing.
    if (rx_ == Rx::Byte || host_.empty() || !line_ok(false, now)) return;
    // A frame cannot start before the previous one has ended, even when the host delivers bytes in
    // a burst.
    rx_end_ps_ = std::max(now, rx_end_ps_) + frame_ps();
    rx_ = Rx::Byte;
    sched_.at(rx_ev_, cycle_at(rx_end_ps_));
}

void Usart::rx_event(uint64_t) {
    if (rx_ == Rx::IdleWatch) {
        sr_ |= IDLE;
        idle_armed_ = false;
        rx_ = Rx::Off;
        update();
        return;
    }
    if (rx_ != Rx::Byte) return;
    const uint8_t b = host_.front();
    host_.pop_front();
    ++rx_count_;
    rx_ = Rx::Off;
    if (sr_ & RXNE) {
        // The shift register's character is lost; RDR keeps the unread one.
        sr_ |= ORE;
        ++overruns_;
    } else {
        rdr_ = b;
        sr_ |= RXNE;
        // Armed by a character that reaches RDR and disarmed when IDLE is set, so a line that
        // stays quiet raises IDLE once and not after every further frame time.
        idle_armed_ = true;
    }
    if (!host_.empty()) {
        try_receive(rx_end_ps_);
    } else if (idle_armed_ && (cr1_ & UE) && (cr1_ & RE)) {
        // The line idle for a whole frame after the stop bit.
        rx_ = Rx::IdleWatch;
        sched_.at(rx_ev_, cycle_at(rx_end_ps_ + frame_ps()));
    }
    update();
}

bool Usart::dma_request(bool transmit) const {
    if (transmit) return (cr3_ & DMAT) && (sr_ & TXE) && (cr1_ & UE) && (cr1_ & TE);
    return (cr3_ & DMAR) && (sr_ & RXNE);
}

void Usart::update() {
    const uint32_t s = sr_, c = cr1_;
    // RXNEIE covers an overrun too, so the line can stay up after RXNE is cleared. The last term
    // reports receive errors under EIE only while DMA reception is on.
    const bool level = ((s & PE) && (c & PEIE)) || ((s & TXE) && (c & TXEIE)) || ((s & TC) && (c & TCIE)) ||
                       ((s & (RXNE | ORE)) && (c & RXNEIE)) || ((s & IDLE) && (c & IDLEIE)) ||
                       ((cr3_ & EIE) && (cr3_ & DMAR) && (s & (FE | NE | ORE)));
    lines_.drive(level, dma_request(true), dma_request(false), sink_, irq_, dma_change_);
}

// Reads without side effects; read() adds the flag clearing.
uint32_t Usart::peek(uint32_t offset, unsigned) {
    switch (offset & ~3u) {
        case SR: return sr_;
        case DR: return rdr_;
        case BRR: return brr_;
        case CR1: return cr1_;
        case CR2: return cr2_;
        case CR3: return cr3_;
        case GTPR: return gtpr_;
        default: return 0;
    }
}

uint32_t Usart::read(uint32_t offset, unsigned width) {
    const uint64_t now = clock_.ps();
    if (width == 1) report_once(kWidth, now, where(offset) + ": byte access (the USART takes halfwords and words)");
    if ((offset & ~3u) > GTPR) {
        log_.guest_error(now, name_ + ": read of reserved offset " + hex(offset, 2));
        return 0;
    }
    const uint32_t v = peek(offset, width);
    if ((offset & ~3u) == SR) sr_read_ = true;
    if ((offset & ~3u) == DR) {
        sr_ &= ~RXNE;
        // The error and idle flags need an SR read followed by a DR read. After an overrun,
        // reading DR alone clears RXNE but leaves ORE set.
        if (sr_read_) sr_ &= ~(ORE | IDLE | FE | NE | PE);
        sr_read_ = false;
        update();
    }
    return v;
}

void Usart::write(uint32_t offset, unsigned width, uint32_t value) {
    const uint64_t now = clock_.ps();
    if (width == 1) report_once(kWidth, now, where(offset) + ": byte access (the USART takes halfwords and words)");
    const uint32_t reg = offset & ~3u;
    static constexpr uint32_t kMasks[] = {kSrMask, 0x1FF, 0xFFFF, kCr1Mask, kCr2Mask, kCr3Mask, 0xFFFF};
    if (reg > GTPR) {
        log_.guest_error(now, name_ + ": write to reserved offset " + hex(offset, 2) + " (ignored)");
        return;
    }
    // The reserved-offset check above must come first, as it keeps this index inside the table.
    if (value & ~kMasks[reg / 4])
        log_.guest_error(now, where(reg) + ": " + hex(value) + " sets reserved bits " + hex(value & ~kMasks[reg / 4]));
    value &= kMasks[reg / 4];
    switch (reg) {
        case SR:
            sr_ &= value | ~kSrClearable;  // rc_w0: a 0 clears, a 1 keeps
            break;
        case DR:
            tdr_ = value;
            sr_ &= ~TXE;
            // An SR read followed by a DR write clears TC. The write uses up the SR read, so a
            // later DR read needs a new one to clear errors.
            if (sr_read_) sr_ &= ~TC;
            sr_read_ = false;
            try_transmit(now);
            break;
        case BRR:
            brr_ = value;
            reported_ &= ~kNoBaud;
            break;
        case CR1: {
            const uint32_t was = cr1_;
            cr1_ = value;
            if ((was ^ value) & (UE | TE | RE)) reported_ &= ~(kUeOff | kTeOff | kNoBaud);
            if ((value & (SBK | RWU)) && !(reported_ & kUnmodelled)) {
                reported_ |= kUnmodelled;
                log_.unimp(now, where(reg) + ": break and mute mode are not modelled");
            }
            // Setting TE sends an idle frame first (RM0008 27.3.2).
            const uint32_t on = UE | TE;
            // Only the change to both bits set starts the idle frame. It must be booked before
            // try_transmit below, so that a character waiting in TDR finds the transmitter busy
            // and follows it.
            if ((value & on) == on && (was & on) != on && !tx_busy_ && line_ok(true, now)) {
                tx_busy_ = tx_preamble_ = true;
                tx_end_ps_ = now + frame_ps();
                sched_.at(tx_ev_, cycle_at(tx_end_ps_));
            }
            if ((was & RE) && !(value & RE) && rx_ != Rx::Off) {
                rx_ = Rx::Off;  // a character coming in is abandoned; the host sends it again
                sched_.cancel(rx_ev_);
            }
            // Either direction may have been held up by the bits just written, so both are tried
            // again.
            try_transmit(now);
            try_receive(now);
            break;
        }
        case CR2:
            cr2_ = value;
            if (value & kCr2Unmodelled)
                log_.unimp(now, where(reg) + ": synchronous clock and LIN modes are not modelled");
            break;
        case CR3:
            cr3_ = value;
            if (value & kCr3Unmodelled)
                log_.unimp(now, where(reg) + ": IrDA, smartcard, half-duplex and flow control are not modelled");
            break;
        case GTPR: gtpr_ = value; break;
    }
    update();
}

void Usart::state(StateIO& io) {
    io.tag(name_.c_str());
    // Saving and loading run this same sequence, so the order of the fields is the format of the
    // saved state.
    io(sr_)(tdr_)(rdr_)(brr_)(cr1_)(cr2_)(cr3_)(gtpr_)(sr_read_);
    io(tx_busy_)(tx_preamble_)(tx_shift_)(tx_end_ps_);
    io(rx_)(idle_armed_)(rx_end_ps_);
    // The queue passes through a vector and is copied back only on loading.
    std::vector<uint8_t> host(host_.begin(), host_.end());
    io(host);
    if (io.loading()) host_.assign(host.begin(), host.end());
    io(tx_count_)(rx_count_)(overruns_)(host_dropped_);
    lines_.state(io);
    io(reported_);
}

}  // namespace vb
