// STM32F1 USART (USART1-3) and UART (UART4-5), asynchronous mode: SR, DR, BRR,
// CR1-CR3 and GTPR as RM0008 27.6 lays them out. A character takes its frame
// time (start bit, 8 or 9 data bits, the stop bits) at the baud rate BRR gives
// from the bus clock, on the scheduler; interrupt requests are levels; the DMA
// requests are state a DMA controller polls.
//
// The host side: bytes the line carries out (`on_transmit`, with the virtual
// instant the stop bit ends) and bytes that arrive on RX (`receive`). The host
// holds its bytes while the receiver is off, as a terminal does when the other
// end is not listening; once it is on they arrive back to back at the frame
// rate, whether the firmware reads them or not (overrun, as on silicon).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/chip_map.h"
#include "mcu/peripheral.h"
#include "mcu/request_lines.h"
#include "mcu/scheduler.h"

namespace vb {

class Usart : public Peripheral {
public:
    enum Reg : uint32_t { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18 };
    enum Sr : uint32_t {
        PE = 1u << 0, FE = 1u << 1, NE = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4,
        RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7, LBD = 1u << 8, CTS = 1u << 9,
    };
    enum Cr1 : uint32_t {
        SBK = 1u << 0, RWU = 1u << 1, RE = 1u << 2, TE = 1u << 3, IDLEIE = 1u << 4, RXNEIE = 1u << 5,
        TCIE = 1u << 6, TXEIE = 1u << 7, PEIE = 1u << 8, PS = 1u << 9, PCE = 1u << 10, WAKE = 1u << 11,
        M = 1u << 12, UE = 1u << 13,
    };
    enum Cr3 : uint32_t { EIE = 1u << 0, DMAR = 1u << 6, DMAT = 1u << 7 };
    static constexpr size_t kHostQueueLimit = 1 << 20;  // bytes the host may have waiting

    // `index` 1..5 (USART1..3, UART4..5) names it; `irq` is its NVIC line.
    Usart(int index, int irq, const Clock& clock, Log& log, Scheduler& scheduler);
    // From its row of the chip's table: its name's number, its interrupt line,
    // the bus clock of its row's APB, the NVIC.
    explicit Usart(const ModelContext& c);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;

    // Wiring.
    void set_irq_sink(IrqSink* sink) { sink_ = sink; }
    // The bus clock the baud rate divides (PCLK2 for USART1, PCLK1 for the others).
    void set_pclk(std::function<uint32_t()> fn) { pclk_ = std::move(fn); }
    // Whether the TX pin is in an alternate-function output mode, and its name.
    void set_tx_pin(std::string pin, std::function<bool()> is_alternate) {
        tx_pin_ = std::move(pin);
        tx_pin_ok_ = std::move(is_alternate);
    }
    // A character leaves on the line: its data bits, at the end of its stop bits.
    void on_transmit(std::function<void(uint16_t data, uint64_t ps)> fn) { transmit_ = std::move(fn); }
    // Called whenever a DMA request may have changed.
    void on_dma_change(std::function<void()> fn) { dma_change_ = std::move(fn); }

    // Host side: bytes that reach RX, after those still waiting.
    void receive(const std::string& bytes);
    size_t host_waiting() const { return host_.size(); }

    // The DMA requests: transmit (DMAT and TXE), receive (DMAR and RXNE).
    bool dma_request(bool transmit) const;
    bool irq_level() const { return lines_.irq(); }
    uint32_t sr() const { return sr_; }

    // Counts since power-on.
    uint64_t transmitted() const { return tx_count_; }
    uint64_t received() const { return rx_count_; }
    uint64_t overruns() const { return overruns_; }
    uint64_t host_dropped() const { return host_dropped_; }  // past kHostQueueLimit
    // Picoseconds one character takes at the current settings (0: no baud rate).
    uint64_t frame_ps() const;

private:
    uint64_t cycle_at(uint64_t ps) const;
    bool line_ok(bool transmit, uint64_t now);
    void try_transmit(uint64_t now_ps);
    void tx_done(uint64_t due);
    void try_receive(uint64_t now_ps);
    void rx_event(uint64_t due);
    void update();
    std::string where(uint32_t offset) const;
    void report_once(unsigned key, uint64_t ps, const std::string& text);

    std::string name_;
    int irq_;
    const Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    Scheduler::Id tx_ev_, rx_ev_;
    IrqSink* sink_ = nullptr;
    std::function<uint32_t()> pclk_;
    std::string tx_pin_;
    std::function<bool()> tx_pin_ok_;
    std::function<void(uint16_t, uint64_t)> transmit_;
    std::function<void()> dma_change_;

    // Registers.
    uint32_t sr_ = TXE | TC, tdr_ = 0, rdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    bool sr_read_ = false;  // the first half of the SR-then-DR clearing sequences
    // Transmitter: the shift register busy with a character or the idle frame TE sends first.
    bool tx_busy_ = false, tx_preamble_ = false;
    uint32_t tx_shift_ = 0;
    uint64_t tx_end_ps_ = 0;
    // Receiver: a character coming in, then an idle frame's watch for IDLE.
    enum class Rx : uint8_t { Off, Byte, IdleWatch } rx_ = Rx::Off;
    bool idle_armed_ = false;  // IDLE is set once after RXNE was
    uint64_t rx_end_ps_ = 0;
    std::deque<uint8_t> host_;
    uint64_t tx_count_ = 0, rx_count_ = 0, overruns_ = 0, host_dropped_ = 0;
    RequestLines lines_;
    unsigned reported_ = 0;  // reasons already reported, until the setting changes
};

}  // namespace vb
