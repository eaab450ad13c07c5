// STM32F1 DMA controller (DMA1: 7 channels, DMA2: 5), RM0008 13: ISR, IFCR and
// per channel CCR, CNDTR, CPAR, CMAR. The controller is a bus master: each
// transfer reads its source and writes its destination through the bus the
// core uses (DmaBus), so peripherals, the FSMC's timing and bus errors are the
// same as for the CPU. Transfers run on the scheduler, one wake-up per
// transfer: the first a cycle after the request (arbitration), each next one
// when the accesses of the one before have ended, so what the firmware reads
// of CNDTR and ISR moves at the cycles silicon's would.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"
#include "mcu/scheduler.h"

namespace vb {

struct ModelContext;

// Another master's view of the bus: false when nothing answers (an AHB error).
class DmaBus {
public:
    virtual ~DmaBus() = default;
    virtual bool dma_read(uint32_t addr, unsigned size, uint32_t& value, uint32_t& wait) = 0;
    virtual bool dma_write(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait) = 0;
    // A transfer's accesses held the bus from `from` to `to` (cycles).
    virtual void dma_transfer_done(uint64_t from, uint64_t to) { (void)from, (void)to; }
};

class Dma : public Peripheral {
public:
    enum Reg : uint32_t { ISR = 0x00, IFCR = 0x04 };
    // Channel n's registers at 0x08 + 20 * (n - 1) + these.
    enum ChReg : uint32_t { CCR = 0x0, CNDTR = 0x4, CPAR = 0x8, CMAR = 0xC };
    enum Ccr : uint32_t {
        EN = 1u << 0, TCIE = 1u << 1, HTIE = 1u << 2, TEIE = 1u << 3, DIR = 1u << 4, CIRC = 1u << 5,
        PINC = 1u << 6, MINC = 1u << 7, MEM2MEM = 1u << 14,
    };
    // ISR flags of a channel, shifted by 4 * (n - 1).
    enum Flag : uint32_t { GIF = 1, TCIF = 2, HTIF = 4, TEIF = 8 };
    static constexpr int kMaxChannels = 7;
    static uint32_t ch_reg(int channel, ChReg r) { return 0x08 + 20 * static_cast<uint32_t>(channel - 1) + r; }

    // `channels` 7 or 5; `irqs[n - 1]` is channel n's NVIC line (DMA2's 4 and 5 share one).
    Dma(std::string name, int channels, std::array<int, kMaxChannels> irqs, const Clock& clock, Log& log,
        Scheduler& scheduler, IrqSink& irq);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void set_clock_enabled(bool on) override;
    void state(StateIO& io) override;

    void set_bus(DmaBus* bus) { bus_ = bus; }
    // A peripheral's request line into `channel`: its level, and what a
    // transfer serving it tells the peripheral (a timer drops its latched request).
    void connect(int channel, std::function<bool()> level, std::function<void()> ack = {});
    // A request level may have changed.
    void requests_changed();

    int channels() const { return channels_; }
    uint64_t transfers() const { return transfers_; }

private:
    struct Channel {
        uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
        uint32_t left = 0, par = 0, mar = 0;  // the counter and the current addresses
    };
    struct Source {
        std::function<bool()> level;
        std::function<void()> ack;
    };
    bool requested(int ch) const;
    int winner() const;
    void schedule(uint64_t from);
    void step(uint64_t due);
    uint32_t transfer(int ch);
    void enable(int ch);
    void update_irqs();
    std::string reg_name(uint32_t offset) const;

    std::string name_;
    int channels_;
    std::array<int, kMaxChannels> irq_lines_;
    const Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    IrqSink& irq_;
    Scheduler::Id ev_;
    DmaBus* bus_ = nullptr;
    std::array<std::vector<Source>, kMaxChannels> sources_;
    bool clocked_ = false, in_step_ = false;

    std::array<Channel, kMaxChannels> ch_{};
    uint32_t isr_ = 0;
    std::array<bool, kMaxChannels> levels_{};
    uint64_t busy_until_ = 0;  // the cycle the transfer in progress ends
    uint64_t transfers_ = 0;
};

// The DMA1 and DMA2 rows' model.
std::unique_ptr<Peripheral> make_dma(const ModelContext& c);

}  // namespace vb
