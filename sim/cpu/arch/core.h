// The Cortex-M3 core around an instruction engine: the cycle clock, exception
// entry and return, fault capture and the stops a run ends at (time, a
// breakpoint, a watched function entry, a condition, a return to the caller).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/arch/clock.h"
#include "cpu/arch/engine.h"
#include "io/log.h"
#include "io/memory_map.h"

namespace vb {

namespace thumb {
struct Slot;
}

class StateIO;

// How a firmware fault showed itself.
struct FaultInfo {
    std::string kind;       // "bus error", "undefined instruction", ...
    uint32_t pc = 0;        // instruction that faulted (the stacked PC)
    uint32_t address = 0;   // data address, where there is one
    // The fault status registers as the handler finds them.
    uint32_t cfsr = 0, hfsr = 0, bfar = 0;
    int vector = 0;         // the handler it goes to (3 HardFault .. 6 UsageFault); 0: the core locked up
    uint64_t ps = 0;        // virtual time it happened
    bool lockup() const { return vector == 0; }
};

// Fault stops (DEMCR's vector catch bits): a fault stops the run at its
// handler's first instruction when the bit of its kind is set.
enum VectorCatch : uint32_t {
    kVcCoreReset = 1u << 0, kVcMmErr = 1u << 4, kVcNoCpErr = 1u << 5, kVcChkErr = 1u << 6, kVcStatErr = 1u << 7,
    kVcBusErr = 1u << 8, kVcIntErr = 1u << 9, kVcHardErr = 1u << 10,
    kVcFaults = kVcMmErr | kVcNoCpErr | kVcChkErr | kVcStatErr | kVcBusErr | kVcIntErr | kVcHardErr
};
// The vector catch bit a fault falls under: its handler's, and for UsageFault
// and BusFault the cause's.
uint32_t vector_catch_bit(const FaultInfo& f);

enum class StopReason { Time, Condition, Returned, Fault, CycleLimit, Halted, Breakpoint, Watchpoint, Semihosting, Lockup };

// A data watchpoint, as the DWT comparators match: an address range and the accesses that hit it.
struct Watchpoint {
    enum Kind { Write = 1, Read = 2, Access = 3 };
    uint32_t addr, len;
    Kind kind;
};

// What a semihosting call (BKPT 0xAB) asks of the host: r0 the operation, r1 its argument.
// The handler returns the value for r0; it may also end the run (set `exit`).
struct SemihostingCall {
    uint32_t op, arg;
    bool exit = false;
    int exit_status = 0;
};

// A firmware store to RAM outside .data, .bss and the stack.
struct StrayWrite {
    uint32_t pc, address, size;
};

// What the core needs of the microcontroller around it.
class SystemBus {
public:
    virtual ~SystemBus() = default;
    // I/O space. False: the access ends in a bus error (and has no effect). `wait`
    // gets the cycles the access held the bus beyond the instruction's own;
    // `reschedule` asks the core to look at its next event again.
    virtual bool io_read(uint32_t addr, unsigned size, uint32_t& value, uint32_t& wait) = 0;
    virtual bool io_write(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait, bool& reschedule) = 0;
    // Directly mapped memory holding [addr, addr + len), or null.
    virtual uint8_t* memory(uint32_t addr, uint32_t len) = 0;
    // DWT CYCCNT as a word read of it gives now: the register a timing loop
    // polls, read without the search of the memory map.
    virtual uint32_t cycle_counter() = 0;

    // At each look of the run loop, with the clock at now: timers and clocks catch up.
    virtual void update() = 0;
    // Cycle of the next event the core must stop for (a timer reaching zero).
    virtual uint64_t next_event_cycle() = 0;
    // After the look, before the engine runs on.
    virtual void after_look() = 0;

    // Exceptions: priorities (-2 NMI, -1 HardFault, else the group priority of
    // the priority byte), the best pending one whose group priority beats
    // `below` (0 if none; ties by subpriority, then the lower number), and what
    // taking it means.
    virtual int priority(int exc) = 0;
    // A priority byte's group priority (AIRCR.PRIGROUP): only it decides preemption.
    virtual int group(int priority) = 0;
    virtual int take_pending(int below) = 0;
    // What take_pending would take, left pending.
    virtual int peek_pending(int below) = 0;
    // Makes `exc` pending again: one whose entry gave way to another.
    virtual void set_pending(int exc) = 0;
    virtual void set_active(int exc, bool on) = 0;
    virtual uint32_t vtor() = 0;
    // SHCSR: which configurable fault handlers are enabled (bits 16 to 18).
    virtual uint32_t shcsr() = 0;
    virtual bool stack_align8() = 0;
    // SCR.SLEEPONEXIT: back in thread mode from the last handler, the core sleeps.
    virtual bool sleep_on_exit() = 0;
    // Fault status registers: OR in the new bits, read them back.
    virtual void record_fault(uint32_t cfsr, uint32_t hfsr, uint32_t bfar) = 0;
    virtual void fault_status(uint32_t& cfsr, uint32_t& hfsr, uint32_t& bfar) = 0;
};

struct CoreConfig {
    // Skip busy-wait loops that only an exception can end, and countdown loops
    // whose end is known, as long as nothing the firmware can observe differs.
    bool fast_forward = true;
    // The plain path: every instruction run one by one, no skipping of any kind.
    bool reference = false;
    EngineKind engine = EngineKind::Thumb;
    // The manual's instruction timing where the engine has it (ours), else one cycle each.
    CycleModel cycle_model = CycleModel::Manual;
    // The chip's memory: its flash (aliased at 0) and SRAM hold code the core keeps flags for.
    MemoryMap memory;
};

class Core final : public EngineClient {
public:
    static constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvc = 11,
                         kPendSv = 14, kSysTick = 15, kIrq0 = 16;
    // Called functions return here: the first word of the system memory area, which holds `b .`.
    static constexpr uint32_t kReturnTrap = 0x1FFFF000;

    Core(Clock& clock, Log& log, SystemBus& bus, const CoreConfig& cfg = {});
    ~Core() override;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    Engine& engine() { return *engine_; }
    const CoreConfig& config() const { return cfg_; }

    // Power-on: SP and PC from the vector table at `vectors`, counters cleared.
    void reset(uint32_t sp, uint32_t pc);
    // A system reset (SYSRESETREQ, a watchdog): the core's registers and
    // exception state from reset, SP and PC given; the clock, the counters,
    // breakpoints and watchpoints run on. Called between instructions (at a look).
    void system_reset(uint32_t sp, uint32_t pc);
    // Ends the run at the next look with StopReason::Halted.
    void request_halt() {
        halt_req_ = true;
        request_stop();
    }

    // Runs until `end_cycle`, a stop, a fault, or `cond` (looked at least every `check_cycles`).
    StopReason run(uint64_t end_cycle, const std::function<bool()>& cond = nullptr, uint64_t check_cycles = 0);

    uint32_t reg(Reg r) { return engine_->reg(r); }
    void set_reg(Reg r, uint32_t v) { engine_->set_reg(r, v); }

    // Stops: a run ends with Condition before the instruction at `addr` (Thumb bit ignored).
    void add_breakpoint(uint32_t addr);
    void remove_breakpoint(uint32_t addr);
    // Calls `fn` whenever execution enters `addr`, before its instruction runs.
    void on_entry(uint32_t addr, std::function<void()> fn);
    uint64_t entries(uint32_t addr) const;

    // Code at [addr, addr + len) changed.
    void code_changed(uint32_t addr, uint32_t len);
    // RAM at [addr, addr + len) was written from outside (a debugger, a test): code there may have changed.
    void ram_changed(uint32_t addr, uint32_t len);

    // Debugging. Data watchpoints stop a run after the access completes, with
    // the PC past the instruction; the stop reason says which one hit.
    void add_watchpoint(Watchpoint w);
    void remove_watchpoint(Watchpoint w);
    const std::vector<Watchpoint>& watchpoints() const { return watchpoints_; }
    // The watchpoint the last Watchpoint stop hit, and the accessed address.
    const Watchpoint& watch_hit() const { return watch_hit_; }
    uint32_t watch_address() const { return watch_addr_; }
    // Runs exactly one instruction with exceptions held off (as a debugger's
    // step with interrupts masked); pending ones are taken at the next run.
    StopReason step();
    // BKPT: 0xAB with a semihosting handler is a host call; else, with a
    // debugger attached, it stops the run (StopReason::Breakpoint, the PC at the
    // BKPT); else it is a fault, HardFault with HFSR.DEBUGEVT, as on silicon.
    void set_debugger_attached(bool on) { debugger_attached_ = on; }
    void set_semihosting(std::function<uint32_t(SemihostingCall&)> fn) { semihosting_ = std::move(fn); }
    // Set when a semihosting call asked to end the run (StopReason::Semihosting).
    const std::optional<int>& exit_status() const { return exit_status_; }

    // An event from outside the core (an EXTI line in EMR, an interrupt pended
    // under SEVONPEND): it wakes a WFE, else it sets the event register.
    void signal_event();
    // Cycles another bus master (DMA) took from the running core's data bus; none while it sleeps.
    void stall(uint64_t cycles) {
        if (!asleep_) extra_ += cycles;
    }

    uint64_t cycles() const { return retired_ + extra_; }
    // The model the clock follows (Unicorn keeps the simple one).
    CycleModel cycle_model() const { return timing_.model; }
    // FLASH_ACR: the wait states and the prefetch buffer.
    void set_flash_timing(uint32_t latency, bool prefetch);
    uint64_t instructions() const { return retired_; }
    uint64_t fast_forwarded() const { return skipped_; }
    // The instructions those skipped loops would have run (counted in instructions()).
    uint64_t skipped_instructions() const { return skipped_insns_; }
    uint64_t exceptions_taken(int vector) const { return exc_count_[vector & 127]; }
    // WFI, WFE or sleep-on-exit: the clock runs on to the next event until an exception wakes it.
    bool asleep() const { return asleep_; }

    // Faults run the firmware's handlers, as on silicon. `hook` hears of each
    // as it is raised (the status registers set, the handler entered or the
    // core locked up); true stops the run there (StopReason::Fault), before
    // the handler's first instruction. A lock-up always ends the run
    // (StopReason::Lockup, at every run until a reset).
    void set_fault_hook(std::function<bool(const FaultInfo&)> hook) { fault_hook_ = std::move(hook); }
    // The first fault since reset, how many there were, and the one that locked the core up.
    const std::optional<FaultInfo>& fault() const { return fault_; }
    const std::optional<FaultInfo>& last_fault() const { return last_fault_; }
    uint64_t fault_count() const { return fault_count_; }
    const std::optional<FaultInfo>& lockup() const { return lockup_fault_; }
    // The innermost active fault handler (3..6, 0: none) and when it was entered.
    int fault_handler_active(uint64_t* since_ps = nullptr) const;

    // Stores to RAM outside [lo, hi), counted (the first 100 kept); lo == hi turns it off.
    void check_ram_writes(uint32_t lo, uint32_t hi);
    uint64_t stray_write_count() const { return stray_count_; }
    const std::vector<StrayWrite>& stray_writes() const { return strays_; }

    // Registers, counters and exception state for a snapshot (sim/cpu/core_state.cpp).
    // A load keeps breakpoints, watchpoints and watched entries, and drops what
    // was learnt of the code.
    void state(StateIO& io);

    // EngineClient.
    bool on_insn(uint32_t pc) override;
    uint32_t io_read(uint32_t addr, unsigned size) override;
    void io_write(uint32_t addr, unsigned size, uint32_t value) override;
    void on_event(CpuEvent e, uint32_t pc, uint32_t number) override;
    void on_ram_write(uint32_t addr, unsigned size) override;
    void on_mem_access(uint32_t addr, unsigned size, bool write) override;

private:
    // Exception entry, return, and a tail-chain from one handler to the next.
    static constexpr uint32_t kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6;

    // Per halfword of code memory: what to do when execution reaches it.
    enum : uint8_t {
        kDecoded = 1, kWatched = 2, kBreak = 4, kCountdown = 8, kLoopKnown = 16, kLoopPure = 32, kIt = 64,
        kMaskOp = 128
    };
    // Flags that send an instruction down the slow path.
    static constexpr uint8_t kAttention = kDecoded | kWatched | kBreak | kCountdown | kIt | kMaskOp;

    static constexpr uint32_t kCycleCounter = 0xE0001004;  // DWT CYCCNT

    bool on_insn_slow(uint32_t pc, uint8_t* flags, uint64_t now);
    void loop_closed(uint32_t pc, uint64_t now);
    // The instruction at addr, as our engine's decoder has it (the loops the
    // core skips are known from it, whichever engine runs).
    thumb::Slot decoded(uint32_t addr);
    uint8_t learn(uint32_t addr);
    int countdown_reg(uint32_t head);
    bool poll_regs(uint32_t head, int& t, int& c, int& d);

    uint8_t* code_flags(uint32_t addr);
    uint16_t code16(uint32_t addr);
    bool loop_pure(uint32_t head, uint32_t end);
    static bool skips_loop(void* core, uint32_t head, uint32_t end);
    void try_fast_forward(uint64_t now);
    bool countdown(uint32_t pc, uint64_t now);
    bool cycle_poll(uint32_t pc, uint64_t now);
    void sync_clock() { clock_.set_cycles(retired_ - 1 + extra_); }

    int exec_priority(bool primask = true);
    uint32_t mem32(uint32_t a);
    void take_exception(int exc, uint32_t return_pc);
    void enter(int exc, uint32_t exc_return);
    void late_arrival(int entered);
    void stacking_error(int original, uint32_t return_pc, uint32_t frame, int before, uint32_t exc_return);
    void exception_return(uint32_t exc_return);
    void raise_fault(FaultInfo f);
    void memory_fault(CpuError e);
    void unstacking_error(uint32_t exc_return, uint32_t sp);
    // The fault's own handler (MemManage, BusFault, UsageFault) if enabled and it can preempt, else HardFault.
    int fault_vector(FaultInfo& f, int before);
    void lock_up(FaultInfo f, int before);
    void fault_taken(FaultInfo& f);

    Clock& clock_;
    Log& log_;
    SystemBus& bus_;
    CoreConfig cfg_;
    // Flash and SRAM, from the chip's memory map: fixed for the core's life.
    const uint32_t kFlashBase, kFlashSize, kRamBase, kRamSize;
    std::unique_ptr<Engine> engine_;

    // The engine's fast path keeps the counters there.
    InsnGate gate_;
    uint64_t& retired_ = gate_.retired;
    uint64_t& extra_ = gate_.extra;
    uint64_t& deadline_ = gate_.deadline;
    uint32_t& last_pc_ = gate_.last_pc;
    uint64_t skipped_ = 0, skipped_insns_ = 0;
    bool stop_req_ = false, hit_break_ = false, returned_ = false, halt_req_ = false;
    void request_stop() {
        stop_req_ = true;
        deadline_ = 0;
    }

    // Code memory the flags cover: flash and its alias at 0, and RAM.
    std::vector<uint8_t> flash_flags_, ram_flags_;
    std::vector<uint32_t> loop_end_;     // per flash halfword: closing branch of a known loop
    std::map<uint32_t, std::vector<std::function<void()>>> watchers_;
    std::map<uint32_t, uint64_t> entries_;
    std::vector<uint32_t> breakpoints_;

    // The IT block being run, (it_start_, it_end_): the engine cannot be stopped and
    // restarted inside one (Unicorn keeps no IT state across a restart), so stops
    // wait for its end, at most four instructions.
    uint32_t it_start_ = 0, it_end_ = 0;

    // Busy-wait fast-forward.
    uint32_t loop_head_ = 1;
    bool io_since_loop_ = false, loop_regs_valid_ = false;
    uint64_t loop_start_retired_ = 0, loop_len_ = 1;
    uint64_t loop_start_cycles_ = 0, loop_cycles_ = 1;
    uint64_t pass_len_ = 0, pass_cycles_ = 0;  // the pass measured before
    // A countdown loop's pass, measured once under the manual model.
    uint32_t cd_head_ = 1, cd_count_ = 0;
    // A poll of the DWT cycle counter, measured on one pass.
    uint32_t poll_head_ = 1, poll_diff_ = 0, poll_due_ = 0;
    uint32_t last_read_ = 0;  // the address of the last I/O read
    struct PollShape {
        uint32_t head = 1;
        bool poll = false;
        uint8_t t = 0, c = 0, d = 0;
    };
    std::array<PollShape, 8> poll_shapes_{};
    uint64_t poll_retired_ = 0, poll_cycles_ = 0;
    uint64_t cd_retired_ = 0, cd_cycles_ = 0;

    CycleTiming timing_;
    bool manual() const { return timing_.model == CycleModel::Manual; }
    // The write buffer: the cycle its bus transfer ends; a later access waits for it.
    uint64_t bus_free_ = 0;
    uint64_t bus_wait(uint64_t now);
    // The cycle count right after an exception return (tail-chaining if an entry follows).
    uint64_t returned_at_ = UINT64_MAX;
    std::array<uint32_t, 17> loop_regs_{};

    // Exceptions.
    std::vector<int> active_;
    std::optional<FaultInfo> io_fault_, fault_, last_fault_, lockup_fault_;
    uint64_t fault_count_ = 0;
    bool fault_stop_ = false;
    std::function<bool(const FaultInfo&)> fault_hook_;
    std::array<uint64_t, 128> exc_count_{};
    std::array<uint64_t, 7> entered_ps_{};  // the last entry of each fault handler

    std::vector<Watchpoint> watchpoints_;
    Watchpoint watch_hit_{0, 0, Watchpoint::Write};
    uint32_t watch_addr_ = 0;
    bool hit_watch_ = false, hit_bkpt_ = false, stepping_ = false, debugger_attached_ = false;
    bool skip_break_once_ = false;
    std::function<uint32_t(SemihostingCall&)> semihosting_;
    std::optional<int> exit_status_;
    bool exit_req_ = false;
    bool asleep_ = false;  // WFI, WFE or sleep-on-exit: until an exception is taken
    bool wfe_ = false, woken_ = false;  // asleep in WFE; an event came since
    void check_watch(uint32_t addr, unsigned size, bool write);
    void watch_ranges_changed();
    void io_bus_error(uint32_t addr, bool write);
    void on_bkpt(uint32_t pc);
    void sleep(bool wfe);

    uint32_t own_lo_ = 0, own_hi_ = 0;
    uint64_t stray_count_ = 0;
    std::vector<StrayWrite> strays_;
};

}  // namespace vb
