// The STM32F103's timers (RM0008 section 14 advanced TIM1/TIM8, 15 general-purpose
// TIM2-TIM5, 17 basic TIM6/TIM7). The counter is not ticked: its state follows
// from the virtual cycle when something looks at it, and the model asks the
// scheduler for a wake-up only at an event an enabled interrupt, a DMA request
// or a watched output needs. An idle or unobserved timer costs nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"
#include "mcu/scheduler.h"

namespace vb {

class GpioPort;
class Mcu;
struct ModelContext;

class Timer : public Peripheral {
public:
    enum class Kind : uint8_t { Basic, General, Advanced };
    enum Reg : uint32_t {
        CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C,
        CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, RCR = 0x30, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C,
        CCR4 = 0x40, BDTR = 0x44, DCR = 0x48, DMAR = 0x4C,
    };
    // CR1, SR/DIER and BDTR bits the board and the tests name.
    static constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                              kArpe = 1u << 7;
    static constexpr uint32_t kUif = 1u << 0, kTif = 1u << 6, kBif = 1u << 7, kUde = 1u << 8;
    static constexpr uint32_t kMoe = 1u << 15;
    static constexpr uint32_t kCcif(int ch) { return 1u << ch; }  // channel 1..4

    // NVIC lines (-1: none). A basic or general-purpose timer has one line, `up`,
    // for all its flags; TIM1/TIM8 have four.
    struct Irqs {
        int up = -1, cc = -1, trg_com = -1, brk = -1;
    };
    // DMA requests by number: update, channels 1..4, COM, trigger.
    enum Dma : int { kDmaUpdate = 0, kDmaCom = 5, kDmaTrigger = 6 };

    Timer(std::string name, Kind kind, const Clock& clock, Log& log, Scheduler& sched, IrqSink& irqs, Irqs lines);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;
    Kind kind() const { return kind_; }

    // HCLK cycles per tick of TIMxCLK for an APB prescaler field PPREx of
    // RCC_CFGR: TIMxCLK is PCLKx when the prescaler is 1, else twice PCLKx.
    static unsigned cycles_per_tick(uint32_t ppre);
    // A new APB prescaler, from the current cycle on.
    void set_cycles_per_tick(unsigned n);
    // The APB clock gate: with it off the counter stands still.
    void set_clock_enabled(bool on) override;

    // OCx (channel 1..4): OCxREF through CCxP while CCxE (and, on TIM1/TIM8,
    // MOE) enable it; 0 while disabled, when the timer does not drive its pin.
    bool output(int ch) const { return (outputs_ >> (ch - 1)) & 1; }
    bool output_driven(int ch) const { return (driven_ >> (ch - 1)) & 1; }
    // Called when an output changes, at the cycle it changes for a watched
    // one: its level, or -1 when the timer stops driving it.
    void on_output(std::function<void(int ch, int level)> fn) { output_fn_ = std::move(fn); }
    // A pin follows channel `ch`: every edge gets a wake-up of its own.
    void watch_output(int ch, bool on);

    // The waveform a channel put on its pin (while the pin followed it): rising
    // edges, and from the first rise to the last the cycles it was high.
    struct Waveform {
        uint64_t rises = 0, first_rise = 0, last_rise = 0, high = 0, high_at_last_rise = 0, rose_at = 0;
        bool level = false;
        // Whole periods seen: at least two rises.
        bool periodic() const { return rises >= 2 && last_rise > first_rise; }
        double duty() const { return periodic() ? double(high_at_last_rise) / double(last_rise - first_rise) : 0; }
        double period_cycles() const { return periodic() ? double(last_rise - first_rise) / double(rises - 1) : 0; }
    };
    const Waveform& waveform(int ch) const { return wave_[ch - 1]; }

    // A DMA request raised by an event whose DMA enable bit is set, held until
    // the DMA controller acknowledges it (or the enable bit is cleared).
    bool dma_request(int which) const { return (dma_ >> which) & 1; }
    void dma_ack(int which);
    // Called when a request rises or falls, as a level the controller looks at.
    void on_dma_change(std::function<void()> fn) { dma_change_ = std::move(fn); }

    // Brings the counter to the current cycle, the flags, interrupts and outputs with it.
    void sync();
    uint32_t counter() {
        sync();
        return cnt_;
    }

private:
    // Positions of one counting cycle (RM0008 15.3.2): up and down counting
    // run through ARR + 1 positions, centre-aligned through 2 * ARR.
    uint64_t cycle_len() const { return centre() ? 2ull * arr_sh_ : arr_sh_ + 1ull; }
    bool centre() const { return (cr1_ >> 5) & 3; }
    bool counting() const { return (cr1_ & kCen) && arr_sh_ != 0 && clocked_; }
    uint64_t phase() const;
    void set_phase(uint64_t p);
    // With CNT above ARR the counter first runs to 0xFFFF and wraps, or counts down to ARR.
    uint64_t prefix_len() const {
        if (down_) return uint64_t{cnt_} - arr_sh_;
        return 0x10000ull - cnt_;
    }
    uint64_t prefix_hit(uint32_t value) const;
    uint64_t start_phase(uint64_t& pre) const;
    int targets(int ch, uint64_t t[2], bool flag[2]) const;
    uint32_t ocm(int ch) const { return (ccmr_[ch / 2] >> (4 + 8 * (ch & 1))) & 7; }
    bool is_output_channel(int ch) const { return ((ccmr_[ch / 2] >> (8 * (ch & 1))) & 3) == 0; }

    void advance(uint64_t ticks);
    uint64_t walk(uint64_t k);
    void match(int ch, uint64_t n, bool flag);
    void skip_periods(uint64_t& n);
    void update_event(bool software);
    uint64_t ticks_to_update() const;
    uint64_t ticks_to_overflow() const;
    uint64_t ticks_to_match(int ch, bool flag_only) const;
    uint64_t cycle_of(uint64_t cnt_ticks) const;
    void sync_to(uint64_t cycle);
    void refresh();
    void plan();
    bool ref_level(int ch) const;
    void note_edge(int ch, bool level);

    uint32_t read_reg(uint32_t reg);
    void write_reg(uint32_t reg, uint32_t value);
    void write_cr1(uint32_t value);
    void write_ccmr(int index, uint32_t value);
    void write_egr(uint32_t value);
    uint32_t writable(uint32_t reg) const;
    bool reg_exists(uint32_t reg) const;
    void error(const std::string& text) const;
    void warning(const std::string& text) const;

    std::string name_;
    Kind kind_;
    const Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    IrqSink& irqs_;
    Irqs lines_;
    Scheduler::Id event_;
    std::function<void(int, int)> output_fn_;
    std::function<void()> dma_change_;

    // Registers as written (PSC, ARR and the CCRs are the preload registers).
    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccer_ = 0, psc_ = 0, arr_ = 0xFFFF, rcr_ = 0;
    uint32_t bdtr_ = 0, dcr_ = 0;
    std::array<uint32_t, 2> ccmr_{};
    std::array<uint32_t, 4> ccr_{};
    // What the counter uses: loaded from the preloads at an update event.
    uint32_t psc_sh_ = 0, arr_sh_ = 0xFFFF;
    std::array<uint32_t, 4> ccr_sh_{};
    // The counter: CNT, its direction, the prescaler's count, the repetition count.
    uint32_t cnt_ = 0, pc_ = 0, rep_ = 0;
    bool down_ = false;
    uint32_t refs_ = 0;     // OCxREF, bit per channel
    uint32_t outputs_ = 0;  // OCx as last reported
    uint32_t driven_ = 0;   // outputs the timer drives
    uint32_t watched_ = 0;  // channels a pin follows
    uint32_t irq_levels_ = 0;  // bit per line: up, cc, trg_com, brk
    uint32_t dma_ = 0;
    uint32_t dma_told_ = 0;  // the requests as the DMA controller last heard of them
    std::array<Waveform, 4> wave_{};
    // Time: the cycle the state stands at, HCLK cycles per TIMxCLK tick and the part of one already passed.
    uint64_t last_cycle_ = 0;
    uint32_t div_ = 1, frac_ = 0;
    bool clocked_ = true;
    bool in_dmar_ = false;
};

// A row's model (chip_map.cpp): the kind and lines from the row, the clock from RCC.
std::unique_ptr<Peripheral> make_timer(const ModelContext& c);
// The timers' DMA requests into the DMA1 and DMA2 channels RM0008's tables give.
void link_timer_dma(Mcu& mcu);
// The channels of TIM1-TIM5 and TIM8 on their pins, as AFIO_MAPR's remaps
// place them: a channel the timer drives sets the level of its pin while the
// pin is an alternate-function output, and only then asks for a wake-up at
// each edge.
void link_timer_pins(Mcu& mcu);
// The pin ("PC6") channel `ch` of `timer` is on under `mapr`, or "" for none.
std::string timer_channel_pin(const std::string& timer, int ch, uint32_t mapr);

}  // namespace vb
