// The STM32F103ZET6: its Cortex-M3 core, flash, SRAM, the address map and the
// on-chip peripherals the board uses. The chips outside it attach to its pins
// and to the FSMC's bank 4.
//
// A new peripheral is a class and one row. The class derives from Peripheral
// (read, write, peek, reset, state); its constructor takes a ModelContext
// (chip_map.h) and keeps what it needs of it: the Clock and Log, the
// Scheduler (scheduler()) to be woken at a cycle of its own, the IrqSink
// (irq_sink()) to raise its row's interrupt lines as levels, Rcc for its bus
// clock (pclk1_hz(), timer1_hz(), ... and on_clock_change()). The row in
// chip_map.cpp names it, `make_model<Class>` as its `make`. From the row the
// microcontroller decodes its addresses, keeps its registers from the firmware
// while its RCC clock gate is shut (a guest error naming the gate; the model
// hears set_clock_enabled), resets it on its APBxRSTR bit, and names it in the
// summary while it has no model. `model<Class>("NAME")` finds it again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cpu/arch/clock.h"
#include "cpu/arch/core.h"
#include "io/log.h"
#include "io/memory_map.h"
#include "mcu/chip_map.h"
#include "mcu/dma.h"
#include "mcu/exti.h"
#include "mcu/flash.h"
#include "mcu/fsmc.h"
#include "mcu/gpio.h"
#include "mcu/rcc.h"
#include "mcu/scheduler.h"
#include "mcu/scs.h"

namespace vb {

struct McuConfig {
    bool crystal = true;  // the HSE crystal is fitted and starts
    bool strict = false;  // an access to a peripheral the board does not model is a bus error
    CoreConfig core;
    bool stop_on_reset = false;  // a system reset ends the run (Halted) instead
};

class Mcu final : public SystemBus, public DmaBus {
public:
    // In system memory: the device electronic signature.
    static constexpr uint32_t kFlashSizeReg = 0x1FFFF7E0, kUniqueIdReg = 0x1FFFF7E8;

    Mcu(Clock& clock, Log& log, McuConfig cfg);
    ~Mcu() override;
    Mcu(const Mcu&) = delete;
    Mcu& operator=(const Mcu&) = delete;

    Core& core() { return *core_; }
    FlashIf& flash_if() { return flash_if_; }
    Rcc& rcc() { return rcc_; }
    GpioPort& gpio(int index) { return *gpio_[index]; }  // 0 = A .. 6 = G
    SysTick& systick() { return systick_; }
    Scb& scb() { return scb_; }
    Nvic& nvic() { return nvic_; }
    Fsmc& fsmc() { return fsmc_; }
    Exti& exti() { return exti_; }
    Afio& afio() { return afio_; }
    // Every model that acts at a time of its own wakes up on it.
    Scheduler& scheduler() { return sched_; }
    // The NVIC's interrupt lines.
    IrqSink& irq_sink() { return nvic_; }
    // The model of row `name`, if it has one of type T.
    template <typename T>
    T* model(const char* name) {
        for (const Bound& b : bound_)
            if (std::string_view(b.row->name) == name) return dynamic_cast<T*>(b.model);
        return nullptr;
    }
    // Flash and SRAM, from the chip's table.
    const MemRegion& flash() const { return *flash_region_; }
    const MemRegion& ram() const { return *ram_region_; }

    // The device on the FSMC's bank 4; accesses reach it while the bank is enabled.
    void attach_bank4(Peripheral* device, int subbank) {
        bank4_ = device;
        bank4_subbank_ = subbank;
    }
    // Called at each look of the run loop (the board samples slow wires there).
    void on_look(std::function<void()> fn) { on_look_ = std::move(fn); }

    // Erases flash, paints SRAM with `ram_paint`, resets every peripheral; the
    // image is written by the caller before reset_core().
    void power_on(uint32_t ram_paint);
    // SP and PC from the vector table at 0.
    void reset_core();

    // Memory without side effects: flash, its alias, SRAM and system memory.
    uint8_t* memory(uint32_t addr, uint32_t len) override;
    bool is_flash(uint32_t addr, uint32_t len) const { return flash_region_->contains(addr, len); }
    bool is_ram(uint32_t addr, uint32_t len) const { return ram_region_->contains(addr, len); }

    // The debugger's and the test bench's view of I/O space: a peek has no side
    // effects; a poke is the write the firmware would make. False: nothing there.
    bool peek(uint32_t addr, unsigned size, uint32_t& value);
    bool poke(uint32_t addr, unsigned size, uint32_t value);

    // Memory, the scheduler's wake-ups and every model's registers (not the core's).
    void state(StateIO& io);

    // Peripherals the firmware used that the board does not model, in the order of
    // their first access: "USART1 (0x40013800)".
    const std::vector<std::string>& unmodelled_used() const { return unmodelled_used_; }

    // SystemBus.
    bool io_read(uint32_t addr, unsigned size, uint32_t& value, uint32_t& wait) override;
    bool io_write(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait, bool& reschedule) override;
    void update() override;
    uint64_t next_event_cycle() override { return sched_.next(); }
    void after_look() override {
        if (reset_requested_) system_reset();
        if (on_look_) on_look_();
    }
    // A system reset at the next look: RAM kept, the peripherals and the core
    // from reset, RCC CSR told why.
    void request_reset(ResetCause cause);
    // System resets so far, by cause.
    uint64_t resets(ResetCause cause) const { return resets_[static_cast<int>(cause)]; }
    uint64_t total_resets() const { return resets_[0] + resets_[1] + resets_[2] + resets_[3] + resets_[4]; }
    int priority(int exc) override { return nvic_.group(nvic_.priority(exc)); }
    int group(int priority) override { return nvic_.group(priority); }
    int take_pending(int below) override { return nvic_.take_pending(below); }
    int peek_pending(int below) override { return nvic_.best_pending(below); }
    void set_pending(int exc) override { nvic_.set_pending(exc, true); }
    void set_active(int exc, bool on) override { nvic_.set_active(exc, on); }
    uint32_t vtor() override { return scb_.vtor(); }
    uint32_t shcsr() override { return scb_.shcsr(); }
    bool stack_align8() override { return scb_.ccr() & 0x200; }
    bool sleep_on_exit() override { return scb_.scr() & 0x2; }
    uint32_t cycle_counter() override { return dwt_.cyccnt(); }
    void record_fault(uint32_t cfsr, uint32_t hfsr, uint32_t bfar) override;
    // DmaBus: the bus as the DMA controllers see it (dma_wiring.cpp).
    bool dma_read(uint32_t addr, unsigned size, uint32_t& value, uint32_t& wait) override;
    bool dma_write(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait) override;
    void dma_transfer_done(uint64_t from, uint64_t to) override;
    void fault_status(uint32_t& cfsr, uint32_t& hfsr, uint32_t& bfar) override;

private:
    enum Kind : uint8_t { kHole, kUnimp, kModel, kBank4, kBitBand };
    // A run of the address map: reserved, unmodelled, or one model's registers
    // (offsets from `base`; `span` of them decode, the rest of the run is unmodelled).
    struct Region {
        uint32_t base, size;
        Kind kind;
        Peripheral* model = nullptr;
        uint32_t span = 0;
        bool reschedule = false;  // writes may move the core's next event
        const ChipRow* row = nullptr;  // null: space between the rows
        const uint32_t* gate = nullptr;  // the RCC enable register, when gated
        uint32_t gate_mask = 0;
    };
    // A row and the model answering there.
    struct Bound {
        const ChipRow* row;
        Peripheral* model;
    };
    void bind_models(Clock& clock, Log& log);
    void build_regions();
    void gates_changed();
    void route_edges();
    void system_reset();
    void reset_peripherals();
    void peripheral_reset(uint32_t apb2, uint32_t apb1);
    bool gated(const Region& r, uint32_t addr, bool write);
    const Region* find(uint32_t addr) const;
    Peripheral* route(const Region& r, uint32_t off) const {
        return r.kind == kBank4 ? bank4_ : off < r.span ? r.model : nullptr;
    }
    bool bank4_driven() const { return bank4_ && fsmc_.bank_enabled(bank4_subbank_); }
    bool bank4_error(uint32_t addr, bool write);
    bool bit_band(const Region& r, uint32_t addr, bool write, uint32_t& value, uint32_t& wait);
    bool unmodelled(uint32_t addr, bool write);
    bool flash_store(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait);
    uint32_t flash_stall(uint64_t ps);

    Clock& clock_;
    Log& log_;
    const MemRegion* flash_region_;
    const MemRegion* ram_region_;
    const MemRegion* sysmem_region_;
    std::vector<uint8_t> flash_, ram_, sysmem_;
    Scheduler sched_;
    FlashIf flash_if_;
    Rcc rcc_;
    std::array<std::unique_ptr<GpioPort>, 7> gpio_;
    SysTick systick_;
    Nvic nvic_;
    Scb scb_;
    Exti exti_;
    Afio afio_;
    DebugRegs demcr_, dwt_, stir_;
    Fsmc fsmc_;
    Peripheral* bank4_ = nullptr;
    int bank4_subbank_ = 4;
    std::function<void()> on_look_;
    // The bus matrix (dma_wiring.cpp): DMA on the AHB until this cycle; a DMA access in progress.
    uint64_t dma_ahb_until_ = 0;
    bool dma_access_ = false, dma_on_ahb_ = false;
    uint32_t ahb_contention() const {
        const uint64_t now = clock_.cycles();
        return !dma_access_ && now < dma_ahb_until_ ? static_cast<uint32_t>(dma_ahb_until_ - now) : 0;
    }
    bool strict_ = false, stop_on_reset_ = false;
    bool reset_requested_ = false;
    ResetCause reset_cause_ = ResetCause::Pin;
    std::array<uint64_t, 5> resets_{};
    std::vector<std::string> unmodelled_used_;
    std::vector<uint32_t> unmodelled_seen_;  // base addresses
    std::vector<Region> regions_;  // sorted by base
    std::vector<Bound> bound_;     // rows with a model, by base
    std::vector<std::unique_ptr<Peripheral>> owned_;  // the models the rows made
    // The region last found in each of 64 slots of 1 KB blocks: a firmware's
    // loop alternates between a few registers (a port, the cycle counter).
    mutable std::array<const Region*, 64> recent_{};
    std::unique_ptr<Core> core_;
};

// Gives the DMA controllers the bus and connects the peripherals' requests.
void link_dma(Mcu& mcu);

}  // namespace vb
