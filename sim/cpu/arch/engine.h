// An instruction engine for the Cortex-M3: runs Thumb code over memory the core
// maps into it and reports every instruction start, I/O access and exception
// request to the core. Nothing outside the cpu layer sees which engine runs.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vb {

class StateIO;

// The M-profile register file as the debugger and the tests see it.
enum class Reg : int {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC,
    XPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL,
    Count
};

// Why the engine handed control back in the middle of an instruction stream.
enum class CpuEvent {
    Svc,            // SVC: the supervisor call exception
    Bkpt,           // BKPT
    Undefined,      // an undefined or unallocated encoding
    NoCoprocessor,  // a coprocessor instruction
    InvalidState,   // execution with the T bit clear
    ExceptionExit,  // a branch to an EXC_RETURN value in handler mode
    DivideByZero,   // UDIV/SDIV by zero with the trap on (the instruction did not complete)
    Sleep,          // WFI, or WFE with no event registered: the core sleeps until an exception
    Other,          // anything else the engine reports by number
};

// Why a run of the engine ended with an error.
enum class CpuError {
    None,
    FetchFault,   // instruction fetch from nothing (IBUSERR)
    NoExecute,    // instruction fetch from an execute-never region of the memory map (IACCVIOL)
    ReadFault,
    WriteFault,
    Unaligned,
    Undefined,
    Other
};

// The loops the core may skip are at most this many bytes, from their head to
// their closing branch: the backward jumps it must see.
constexpr uint32_t kLoopSpan = 24;

// The core's per-instruction fast path, shared with the engine so that the
// common case (known code, nothing to do there, no stop due) costs no call:
// the engine counts the instruction itself when flags_at(pc) is exactly
// `plain` and the cycle count is below the deadline, and calls on_insn otherwise.
struct InsnGate {
    uint8_t* flash_flags = nullptr;  // per halfword of [flash_base, flash_base + flash_size)
    uint32_t flash_base = 0, flash_size = 0;
    uint8_t* ram_flags = nullptr;    // the same for code in RAM
    uint32_t ram_base = 0, ram_size = 0;
    uint8_t plain = 0, mask = 0;
    uint64_t retired = 0, extra = 0, deadline = 0;
    uint32_t last_pc = 1;
    // A backward jump of at most this many bytes goes to the client (kLoopSpan,
    // or 0 when the client skips no loop).
    uint32_t loop_span = 0;
    // Whether the client skips the loop from `head` to its closing branch at
    // `end` (asked once per loop, from the code alone): an engine that runs
    // such loops on by itself still takes those closing jumps to the client,
    // and only those. Null: none is skipped.
    bool (*skips_loop)(void* client, uint32_t head, uint32_t end) = nullptr;
    void* client = nullptr;

    // A jump from `from` back to `to` within the span: it closes a loop.
    bool loop_back(uint32_t from, uint32_t to) const { return to < from && from - to <= loop_span; }

    const uint8_t* flags_at(uint32_t pc) const {
        if (pc - flash_base < flash_size) return flash_flags + ((pc - flash_base) >> 1);
        if (pc - ram_base < ram_size) return ram_flags + ((pc - ram_base) >> 1);
        return nullptr;
    }

    // The instruction at pc is counted here (true) or goes to the client.
    // An engine that keeps what flags_at says per decoded instruction must
    // look again after Engine::invalidate of its address.
    bool pass(uint32_t pc) {
        const uint8_t* f = flags_at(pc);
        if (!f || (*f & mask) != plain || retired + extra >= deadline || loop_back(last_pc, pc))
            return false;
        ++retired;
        last_pc = pc;
        return true;
    }
};

// The cycle clock. Simple: one cycle per instruction plus bus waits. Manual:
// the Cortex-M3 Technical Reference Manual's instruction timing, with the
// flash wait states the prefetch buffer does not hide.
enum class CycleModel { Simple, Manual };
const char* cycle_model_name(CycleModel m);

struct CycleTiming {
    CycleModel model = CycleModel::Simple;
    uint32_t flash_size = 0;      // flash at 0x08000000 (and its alias at 0)
    uint32_t flash_latency = 0;   // FLASH_ACR.LATENCY
    bool prefetch = true;         // FLASH_ACR.PRFTBE
    bool operator==(const CycleTiming&) const = default;
};

// What the engine calls back into; implemented by the core.
class EngineClient {
public:
    virtual ~EngineClient() = default;
    // Before each instruction the gate does not pass: false stops the engine
    // with that instruction not yet run.
    virtual bool on_insn(uint32_t pc) = 0;
    // Accesses to mapped I/O space (absolute address).
    virtual uint32_t io_read(uint32_t addr, unsigned size) = 0;
    virtual void io_write(uint32_t addr, unsigned size, uint32_t value) = 0;
    virtual void on_event(CpuEvent e, uint32_t pc, uint32_t number) = 0;
    // A store into a watched RAM range.
    virtual void on_ram_write(uint32_t addr, unsigned size) = 0;
    // An access inside one of the ranges given to watch_accesses.
    virtual void on_mem_access(uint32_t addr, unsigned size, bool write) = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;

    // Memory the engine reads and writes directly; `ptr` stays valid for its life.
    virtual void map_memory(uint32_t base, uint32_t size, uint8_t* ptr, bool writable) = 0;
    // Address ranges whose every access goes to the client's io_read/io_write.
    virtual void map_io(uint32_t base, uint32_t size) = 0;
    // Stores into read-only memory in [base, base + size) go to the client's
    // io_write (a flash programming interface) instead of faulting. Engines
    // that cannot, ignore it: those stores fault.
    virtual void store_through_bus(uint32_t base, uint32_t size) { (void)base, (void)size; }
    // Stores into [lo, hi) reach on_ram_write (off when lo == hi).
    virtual void watch_ram_writes(uint32_t lo, uint32_t hi) = 0;
    // Every access (data, not fetch) inside these ranges reaches on_mem_access.
    virtual void watch_accesses(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) = 0;

    virtual uint32_t reg(Reg r) = 0;
    virtual void set_reg(Reg r, uint32_t v) = 0;

    // Runs from `pc` until the client stops it or an error ends it.
    virtual CpuError run(uint32_t pc) = 0;
    // Ends the current run after the current instruction (callable from callbacks).
    virtual void stop() = 0;
    // The address of the access that made the last run fail.
    virtual uint32_t error_address() const = 0;

    // Code in [addr, addr + len) changed: drop what was decoded from it.
    virtual void invalidate(uint32_t addr, uint32_t len) = 0;
    // Every client callback is to be made again (new breakpoints, watched entries).
    virtual void invalidate_all() = 0;

    // Lockstep: every store to mapped memory, with the bytes it replaced, is
    // appended to `log` (null: off). Engines that cannot, ignore it.
    struct MemWrite {
        uint32_t addr;
        unsigned size;
        uint32_t old_value, value;
    };
    virtual void trace_writes(std::vector<MemWrite>* log) { (void)log; }

    // CCR.DIV_0_TRP and CCR.UNALIGN_TRP: division by zero, and any unaligned
    // access, become UsageFaults. Engines that cannot, ignore it.
    virtual void set_usage_traps(bool divide_by_zero, bool unaligned) { (void)divide_by_zero, (void)unaligned; }

    // The main stack's low-water mark: the lowest MSP since the last reset of
    // it (0: the engine keeps none).
    virtual uint32_t stack_low_water() const { return 0; }
    // Sets the event register WFE waits on (an event from outside the core).
    virtual void signal_event() {}
    virtual void reset_stack_low_water() {}

    // How many cycles each instruction costs. Engines that cannot, keep one each.
    virtual void set_cycle_timing(const CycleTiming& t) { (void)t; }
    // Whether they can.
    virtual bool has_manual_timing() const { return false; }

    // The architectural state a snapshot keeps: the register file, and what an
    // engine holds beyond it (the exclusive monitor, the event register).
    virtual void state(StateIO& io);
};

// The engines: our own Thumb-2 interpreter, Unicorn (the reference), and both
// in lockstep, compared after every instruction.
enum class EngineKind { Thumb, Unicorn, Lockstep };
const char* engine_name(EngineKind k);
// The engine named by VBOARD_ENGINE, else our own (a bad name is an Error).
EngineKind default_engine();

// `translate`: runs of plain instructions become host code (unless VBOARD_TRANSLATE=0).
std::unique_ptr<Engine> make_thumb_engine(EngineClient& client, InsnGate& gate, bool translate = true);
std::unique_ptr<Engine> make_unicorn_engine(EngineClient& client, InsnGate& gate);
std::unique_ptr<Engine> make_lockstep_engine(EngineClient& client, InsnGate& gate);

}  // namespace vb
