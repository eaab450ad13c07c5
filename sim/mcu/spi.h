// STM32F1 SPI (SPI1-3) in SPI mode, as RM0008 25.5 lays it out: CR1, CR2, SR,
// DR, the CRC registers; I2S stays off (I2SCFGR.I2SMOD 0). A master frame of 8
// or 16 bits takes its time at fPCLK / 2^(BR+1) on the scheduler.
//
// The pins: a frame in flight is a sequence of SCK edges at exact virtual
// instants, produced lazily: `sync(ps)` hands every edge up to `ps` to the
// board (`on_edge`) and samples MISO at each sampling edge (`set_miso`), so a
// device on the bus sees the same edges in the same order as from a bit-banged
// link, interleaved in time with what the firmware does to other pins. The
// clock-phase rules: with CPHA 0 the first bit is on MOSI before the first
// edge and the leading edges sample; with CPHA 1 the leading edges shift and
// the trailing ones sample. RXNE rises at the last sampling edge, BSY falls at
// the end of the last clock cycle unless TXE was refilled, in which case the
// next frame follows at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/chip_map.h"
#include "mcu/peripheral.h"
#include "mcu/request_lines.h"
#include "mcu/scheduler.h"

namespace vb {

class Spi : public Peripheral {
public:
    enum Reg : uint32_t {
        CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, RXCRCR = 0x14, TXCRCR = 0x18,
        I2SCFGR = 0x1C, I2SPR = 0x20,
    };
    enum Cr1 : uint32_t {
        CPHA = 1u << 0, CPOL = 1u << 1, MSTR = 1u << 2, BR = 7u << 3, SPE = 1u << 6, LSBFIRST = 1u << 7,
        SSI = 1u << 8, SSM = 1u << 9, RXONLY = 1u << 10, DFF = 1u << 11, CRCNEXT = 1u << 12, CRCEN = 1u << 13,
        BIDIOE = 1u << 14, BIDIMODE = 1u << 15,
    };
    enum Cr2 : uint32_t { RXDMAEN = 1u << 0, TXDMAEN = 1u << 1, SSOE = 1u << 2, ERRIE = 1u << 5, RXNEIE = 1u << 6, TXEIE = 1u << 7 };
    enum Sr : uint32_t { RXNE = 1u << 0, TXE = 1u << 1, CHSIDE = 1u << 2, UDR = 1u << 3, CRCERR = 1u << 4, MODF = 1u << 5, OVR = 1u << 6, BSY = 1u << 7 };

    Spi(int index, int irq, const Clock& clock, Log& log, Scheduler& scheduler);
    // From its row of the chip's table: its name's number, its interrupt line,
    // the bus clock of its row's APB, the NVIC.
    explicit Spi(const ModelContext& c);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;

    // Wiring.
    void set_irq_sink(IrqSink* sink) { sink_ = sink; }
    void set_pclk(std::function<uint32_t()> fn) { pclk_ = std::move(fn); }
    // MISO's level at an instant (the instant just before a sampling edge).
    void set_miso(std::function<int(uint64_t ps)> fn) { miso_ = std::move(fn); }
    // The level of the NSS pin as an input, for hardware NSS management (SSM 0).
    void set_nss_input(std::function<bool()> fn) { nss_in_ = std::move(fn); }
    // SCK and MOSI as the SPI drives them, at each change (SCK edges, the first
    // bit, CPOL changes); NSS as its output drives it (SSOE: low while enabled as master).
    void on_edge(std::function<void(uint64_t ps, bool sck, bool mosi)> fn) { edge_ = std::move(fn); }
    void on_nss(std::function<void(uint64_t ps, bool level)> fn) { nss_ = std::move(fn); }
    void on_dma_change(std::function<void()> fn) { dma_change_ = std::move(fn); }
    // Called with every frame sent (MOSI) and received (MISO), at its end.
    void on_frame(std::function<void(uint16_t mosi, uint16_t miso)> fn) { frame_ = std::move(fn); }

    // Hands the edges due by `ps` to the board. The board calls it before it
    // lets the device on the bus see anything else happen at `ps`.
    void sync(uint64_t ps);
    // The NSS pin changed: MODF if the master loses its select.
    void nss_changed();

    bool dma_request(bool transmit) const;
    bool irq_level() const { return lines_.irq(); }
    uint32_t sr() const { return sr_; }
    bool sck() const { return sck_; }
    bool mosi() const { return mosi_; }
    bool nss_output() const { return nss_out_; }
    // SCK's frequency at the current settings.
    uint32_t sck_hz() const;
    uint64_t frames() const { return frames_; }

private:
    struct Frame {
        uint64_t start_ps = 0, half_ps = 0;
        uint16_t out = 0, in = 0;
        uint8_t bits = 0, next_edge = 0;  // edges 0 .. 2*bits-1 at start + (k+1)*half
        bool cpha = false, cpol = false, lsb = false, receive = true;
    };
    uint64_t cycle_at(uint64_t ps) const;
    bool bit_of(uint16_t word, int i) const;
    void start_frame(uint64_t now);
    void event(uint64_t due);
    void finish_frame(uint64_t end);
    bool master_ok();
    void update_nss(uint64_t now);
    void set_sck(uint64_t ps, bool sck, bool mosi);
    void crc_step(uint32_t& crc, uint16_t data) const;
    void update();
    std::string where(uint32_t offset) const;
    void report_once(unsigned key, uint64_t ps, const std::string& text);

    std::string name_;
    int irq_;
    const Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    Scheduler::Id ev_;
    IrqSink* sink_ = nullptr;
    std::function<uint32_t()> pclk_;
    std::function<int(uint64_t)> miso_;
    std::function<bool()> nss_in_;
    std::function<void(uint64_t, bool, bool)> edge_;
    std::function<void(uint64_t, bool)> nss_;
    std::function<void()> dma_change_;
    std::function<void(uint16_t, uint16_t)> frame_;

    uint32_t cr1_ = 0, cr2_ = 0, sr_ = TXE, tdr_ = 0, rdr_ = 0, crcpr_ = 7, rxcrc_ = 0, txcrc_ = 0;
    uint32_t i2scfgr_ = 0, i2spr_ = 2;
    bool sr_read_ = false, dr_read_ = false;  // halves of the MODF and OVR clearing sequences
    bool busy_ = false, rx_done_ = false;     // a frame in flight; its RXNE instant passed
    Frame f_;
    bool sck_ = false, mosi_ = false, nss_out_ = true;
    uint64_t frames_ = 0;
    RequestLines lines_;
    unsigned reported_ = 0;
};

}  // namespace vb
