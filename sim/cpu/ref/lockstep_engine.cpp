// Lockstep: our engine runs the board; Unicorn runs every instruction again
// from the same state and must end in the same one. Both share the memory:
// our engine's stores of each step are undone before Unicorn runs it, and
// Unicorn gets our engine's I/O read values instead of the peripherals'.
// A step is one instruction, or a whole IT block (Unicorn cannot start inside one).
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/arch/engine.h"
#include "io/error.h"

namespace vb {
namespace {

constexpr Reg kCompared[] = {Reg::R0,  Reg::R1,  Reg::R2,      Reg::R3,      Reg::R4,        Reg::R5,
                             Reg::R6,  Reg::R7,  Reg::R8,      Reg::R9,      Reg::R10,       Reg::R11,
                             Reg::R12, Reg::SP,  Reg::LR,      Reg::PC,      Reg::XPSR,      Reg::MSP,
                             Reg::PSP, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK, Reg::CONTROL};
constexpr const char* kRegNames[] = {"r0", "r1",  "r2",  "r3", "r4", "r5",   "r6",  "r7",      "r8",      "r9",
                                     "r10", "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask",
                                     "basepri", "faultmask", "control"};
constexpr int kNumCompared = sizeof kCompared / sizeof kCompared[0];
using Regs = std::array<uint32_t, kNumCompared>;

struct IoAccess {
    uint32_t addr;
    unsigned size;
    uint32_t value;
    bool write;
};

struct Event {
    CpuEvent kind;
    uint32_t pc;
};

const char* error_name(CpuError e) {
    switch (e) {
    case CpuError::None: return "no fault";
    case CpuError::FetchFault: return "a fetch fault";
    case CpuError::NoExecute: return "an execute-never fault";
    case CpuError::ReadFault: return "a read fault";
    case CpuError::WriteFault: return "a write fault";
    case CpuError::Unaligned: return "an alignment fault";
    case CpuError::Undefined: return "an undefined instruction";
    default: return "an engine error";
    }
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

class LockstepEngine final : public Engine, private EngineClient {
public:
    LockstepEngine(EngineClient& client, InsnGate& gate)
        : client_(client), gate_(gate), shadow_client_(*this) {
        own_gate_.deadline = UINT64_MAX;
        shadow_gate_.deadline = UINT64_MAX;
        ours_ = make_thumb_engine(*this, own_gate_, false);  // every instruction is a step of its own
        shadow_ = make_unicorn_engine(shadow_client_, shadow_gate_);
        ours_->trace_writes(&writes_);
    }

    const char* name() const override { return "lockstep"; }

    void map_memory(uint32_t base, uint32_t size, uint8_t* ptr, bool writable) override {
        ours_->map_memory(base, size, ptr, writable);
        shadow_->map_memory(base, size, ptr, writable);
        all_.push_back({base, size, ptr});
        if (writable) {
            mem_.push_back({base, size, ptr});
            shadow_->watch_ram_writes(base, base + size);
        }
    }
    void map_io(uint32_t base, uint32_t size) override {
        ours_->map_io(base, size);
        shadow_->map_io(base, size);
    }
    void watch_ram_writes(uint32_t lo, uint32_t hi) override { ours_->watch_ram_writes(lo, hi); }
    void set_usage_traps(bool div0, bool unaligned) override { ours_->set_usage_traps(div0, unaligned); }
    void signal_event() override { ours_->signal_event(); }
    // The clock is ours, under the model the core names: lockstep compares
    // architectural state only.
    void set_cycle_timing(const CycleTiming& t) override { ours_->set_cycle_timing(t); }
    bool has_manual_timing() const override { return true; }
    void watch_accesses(const std::vector<std::pair<uint32_t, uint32_t>>& r) override { ours_->watch_accesses(r); }
    uint32_t reg(Reg r) override { return ours_->reg(r); }
    void set_reg(Reg r, uint32_t v) override { ours_->set_reg(r, v); }

    CpuError run(uint32_t pc) override {
        const CpuError e = ours_->run(pc);
        take_cycles();
        finish(e);
        return e;
    }
    void stop() override { ours_->stop(); }
    uint32_t error_address() const override { return ours_->error_address(); }
    uint32_t stack_low_water() const override { return ours_->stack_low_water(); }
    void reset_stack_low_water() override { ours_->reset_stack_low_water(); }
    void invalidate(uint32_t addr, uint32_t len) override {
        ours_->invalidate(addr, len);
        shadow_->invalidate(addr, len);
    }
    void invalidate_all() override {
        ours_->invalidate_all();
        shadow_->invalidate_all();
    }

private:
    // --- our engine's client: the core's, with each step recorded ---------------------

    // Our engine counts the cycles its instructions cost beyond one into its own
    // gate: they go on to the core's before the core sees anything, so that the
    // clock runs as with our engine alone.
    void take_cycles() {
        gate_.extra += own_gate_.extra;
        own_gate_.extra = 0;
    }

    bool on_insn(uint32_t pc) override {
        take_cycles();
        if (open_ && !(ours_->reg(Reg::XPSR) & 0x0600FC00)) finish(CpuError::None);
        if (!gate_.pass(pc) && !client_.on_insn(pc)) return false;
        if (!open_) {
            open_ = true;
            count_ = 0;
            for (int i = 0; i < kNumCompared; ++i) before_[i] = ours_->reg(kCompared[i]);
            writes_.clear();
            io_.clear();
            event_.reset();
        }
        ++count_;
        return true;
    }
    uint32_t io_read(uint32_t addr, unsigned size) override {
        take_cycles();
        const uint32_t v = client_.io_read(addr, size);
        if (open_) io_.push_back({addr, size, v, false});
        return v;
    }
    void io_write(uint32_t addr, unsigned size, uint32_t value) override {
        take_cycles();
        if (open_) io_.push_back({addr, size, value, true});
        client_.io_write(addr, size, value);
    }
    void on_event(CpuEvent e, uint32_t pc, uint32_t number) override {
        take_cycles();
        // Sleep is no exception (Unicorn reports none): the step goes on.
        if (open_ && e != CpuEvent::Sleep) {
            event_ = Event{e, pc};
            finish(CpuError::None);
        }
        client_.on_event(e, pc, number);
    }
    void on_ram_write(uint32_t addr, unsigned size) override {
        take_cycles();
        client_.on_ram_write(addr, size);
    }
    void on_mem_access(uint32_t addr, unsigned size, bool write) override {
        take_cycles();
        client_.on_mem_access(addr, size, write);
    }

    // --- Unicorn's client: replays what our engine saw --------------------------------

    class Shadow final : public EngineClient {
    public:
        explicit Shadow(LockstepEngine& l) : l_(l) {}
        // Unicorn reports no instruction start for an IT, nor for one its
        // condition skips: the step ends where our engine's ended.
        bool on_insn(uint32_t pc) override {
            const uint64_t n = l_.shadow_steps_++;
            return n == 0 || (pc != l_.stop_pc_ && n <= l_.count_);
        }
        uint32_t io_read(uint32_t addr, unsigned size) override {
            const IoAccess* a = l_.next_io();
            if (!a || a->write || a->addr != addr || a->size != size) {
                l_.mismatch("Unicorn read " + std::to_string(size) + " bytes of I/O at " + hex32(addr) +
                            (a ? "; our engine's access there was different" : "; our engine made no such access"));
                return 0;
            }
            return a->value;
        }
        void io_write(uint32_t addr, unsigned size, uint32_t value) override {
            const IoAccess* a = l_.next_io();
            if (!a || !a->write || a->addr != addr || a->size != size || a->value != value)
                l_.mismatch("Unicorn wrote " + hex32(value) + " to I/O at " + hex32(addr) +
                            (a ? "; our engine's access there was different" : "; our engine made no such access"));
        }
        void on_event(CpuEvent e, uint32_t pc, uint32_t) override {
            if (!l_.shadow_event_) l_.shadow_event_ = Event{e, pc};
            l_.shadow_->stop();
        }
        void on_ram_write(uint32_t addr, unsigned size) override {
            // Called before the store: the bytes it replaces.
            for (unsigned i = 0; i < size; ++i)
                if (const uint8_t* p = l_.host(addr + i)) l_.shadow_written_.try_emplace(addr + i, *p);
        }
        void on_mem_access(uint32_t, unsigned, bool) override {}

    private:
        LockstepEngine& l_;
    };

    static std::string describe(const std::optional<Event>& e) {
        if (!e) return "none";
        return "event " + std::to_string(static_cast<int>(e->kind)) + " at " + hex32(e->pc);
    }

    const IoAccess* next_io() { return io_pos_ < io_.size() ? &io_[io_pos_++] : nullptr; }
    void mismatch(const std::string& what) {
        if (problem_.empty()) problem_ = what;
    }

    uint8_t* host(uint32_t addr) {
        for (const auto& m : mem_)
            if (addr - m.base < m.size) return m.ptr + (addr - m.base);
        return nullptr;
    }
    static uint32_t load(const uint8_t* p, unsigned size) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= uint32_t{p[i]} << (8 * i);
        return v;
    }
    static void store(uint8_t* p, unsigned size, uint32_t v) {
        for (unsigned i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }

    // Runs the step on Unicorn from the state it started in, and compares.
    void finish(CpuError ours_error) {
        if (!open_) return;
        open_ = false;
        Regs after{};
        for (int i = 0; i < kNumCompared; ++i) after[i] = ours_->reg(kCompared[i]);
        // Our engine's memory after the step, byte by byte; then the memory as it was.
        std::map<uint32_t, uint8_t> ours_bytes;
        for (const auto& w : writes_)
            for (unsigned i = 0; i < w.size; ++i) ours_bytes[w.addr + i] = static_cast<uint8_t>(w.value >> (8 * i));
        for (auto it = writes_.rbegin(); it != writes_.rend(); ++it)
            if (uint8_t* p = host(it->addr)) store(p, it->size, it->old_value);

        for (int i = 0; i < kNumCompared; ++i)
            if (kCompared[i] != Reg::SP && kCompared[i] != Reg::PC) shadow_->set_reg(kCompared[i], before_[i]);
        shadow_->set_reg(Reg::SP, before_[13]);
        shadow_steps_ = 0;
        // A step that faulted on our engine ends at the faulting instruction, which Unicorn must run too.
        stop_pc_ = ours_error == CpuError::None ? after[15] : 1;
        io_pos_ = 0;
        shadow_event_.reset();
        shadow_written_.clear();
        problem_.clear();
        CpuError theirs = shadow_->run(before_[15] | 1);

        bool compare_after_hint = false;
        // Unicorn ends its run on an undefined (or coprocessor) instruction where our
        // engine raises the event: the same outcome.
        const bool undefined_alike = event_ && shadow_event_ == std::nullopt && theirs == CpuError::Undefined &&
                                     (event_->kind == CpuEvent::Undefined || event_->kind == CpuEvent::NoCoprocessor);
        if (undefined_alike) {
            shadow_event_ = event_;
            theirs = CpuError::None;
        }
        // Unicorn takes WFE and SEV for undefined instructions; they are hints.
        if (theirs == CpuError::Undefined && ours_error == CpuError::None && is_hint(before_[15])) {
            theirs = CpuError::None;
            compare_after_hint = true;
        }
        // Unicorn fails a fetch in the step that branches there; our engine in the next.
        const bool fetch_next = ours_error == CpuError::None &&
                                (theirs == CpuError::FetchFault || theirs == CpuError::NoExecute) &&
                                shadow_->reg(Reg::PC) == after[15];
        std::string diff = problem_;
        if (diff.empty() && io_pos_ != io_.size()) diff = "Unicorn made fewer I/O accesses than our engine";
        if (diff.empty() && theirs != ours_error && !fetch_next)
            diff = std::string("the step ended with ") + error_name(ours_error) + " on our engine, " +
                   error_name(theirs) + " on Unicorn";
        if (diff.empty() && (event_.has_value() != shadow_event_.has_value() ||
                             (event_ && (event_->kind != shadow_event_->kind))))
            diff = "the step raised different exceptions (" + describe(event_) + " on our engine, " +
                   describe(shadow_event_) + " on Unicorn)";
        // Memory: the same bytes written, to the same values.
        for (const auto& [a, v] : ours_bytes) {
            const uint8_t* p = host(a);
            if (diff.empty() && p && *p != v)
                diff = "memory at " + hex32(a) + ": ours " + std::to_string(v) + ", Unicorn's " + std::to_string(*p);
            if (diff.empty() && !shadow_written_.count(a)) diff = "Unicorn did not write " + hex32(a);
        }
        // When both fault, Unicorn may report stores of the instructions after the
        // faulting one in its block, undone on the fault: not a difference.
        const bool both_faulted = ours_error != CpuError::None && theirs == ours_error;
        for (const auto& [a, old] : shadow_written_)
            if (diff.empty() && !ours_bytes.count(a) && !both_faulted)
                diff = "Unicorn wrote " + hex32(a) + ", our engine did not";
        for (const auto& [a, old] : shadow_written_)
            if (!ours_bytes.count(a))
                if (uint8_t* p = host(a)) *p = old;
        Regs theirs_regs{};
        const bool compare_regs = !event_ && ours_error == CpuError::None && !compare_after_hint;
        if (compare_regs)
            for (int i = 0; i < kNumCompared; ++i) {
                theirs_regs[i] = shadow_->reg(kCompared[i]);
                if (diff.empty() && theirs_regs[i] != after[i]) diff = std::string(kRegNames[i]) + " differs";
            }
        // Our engine's memory stands, whatever Unicorn wrote.
        for (const auto& [a, v] : ours_bytes)
            if (uint8_t* p = host(a)) *p = v;
        ++steps_;
        if (!diff.empty()) throw Error(report(diff, after, theirs_regs, compare_regs));
    }

    std::string report(const std::string& diff, const Regs& after, const Regs& theirs, bool with_theirs) {
        std::string s = "lockstep: our engine and Unicorn differ after step " + std::to_string(steps_) + " (" +
                        std::to_string(count_) + " instruction" + (count_ == 1 ? "" : "s") + " at " +
                        hex32(before_[15]) + ": ";
        for (uint32_t a = before_[15], i = 0; i < 2; ++i, a += 2) {
            const uint8_t* p = code(a);
            if (p) {
                char b[8];
                std::snprintf(b, sizeof b, "%04x ", load(p, 2));
                s += b;
            }
        }
        s += "): " + diff + "\n  register   before      ours        Unicorn\n";
        for (int i = 0; i < kNumCompared; ++i) {
            char line[96];
            std::snprintf(line, sizeof line, "  %-9s  %08x    %08x    %s%s\n", kRegNames[i], before_[i], after[i],
                          with_theirs ? hex32(theirs[i]).c_str() + 2 : "-",
                          with_theirs && theirs[i] != after[i] ? "   <--" : "");
            s += line;
        }
        return s;
    }

    bool is_hint(uint32_t pc) {
        const uint8_t* p = code(pc);
        if (!p) return false;
        const uint32_t h = load(p, 2);
        return (h & 0xFF0F) == 0xBF00 && ((h >> 4) & 0xF) >= 1 && ((h >> 4) & 0xF) <= 4;
    }

    const uint8_t* code(uint32_t a) {
        for (const auto& m : all_)
            if (a - m.base < m.size - 1) return m.ptr + (a - m.base);
        return nullptr;
    }

    struct Ram {
        uint32_t base, size;
        uint8_t* ptr;
    };

    EngineClient& client_;
    InsnGate& gate_;
    InsnGate own_gate_, shadow_gate_;
    Shadow shadow_client_;
    std::unique_ptr<Engine> ours_, shadow_;
    std::vector<Ram> mem_, all_;

    bool open_ = false;
    uint64_t count_ = 0, shadow_steps_ = 0, steps_ = 0;
    uint32_t stop_pc_ = 0;
    Regs before_{};
    std::vector<MemWrite> writes_;
    std::vector<IoAccess> io_;
    size_t io_pos_ = 0;
    std::optional<Event> event_, shadow_event_;
    std::map<uint32_t, uint8_t> shadow_written_;  // address, the byte before Unicorn's store
    std::string problem_;
};

}  // namespace

std::unique_ptr<Engine> make_lockstep_engine(EngineClient& client, InsnGate& gate) {
    return std::make_unique<LockstepEngine>(client, gate);
}

}  // namespace vb
