// The Unicorn 2 engine in Cortex-M3 mode. Unicorn has no NVIC: it reports SVC,
// BKPT, undefined encodings and exception returns as interrupts, and the core
// takes the exceptions itself.
#include <unicorn/unicorn.h>

#include <memory>
#include <string>
#include <vector>

#include "cpu/arch/engine.h"
#include "cpu/thumb/thumb.h"
#include "io/error.h"

namespace vb {
namespace {

// Turns a failed Unicorn call into an Error naming the step and Unicorn's own text, so setup and
// mapping stop at the first call that fails.
void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw Error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

// Indexed by the value of Reg, so the entries must stand in that enum's order. An enumerator added
// before Count without an entry here compiles and leaves a zero id.
constexpr int kRegIds[static_cast<int>(Reg::Count)] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,       UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,   UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,       UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12,  UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,       UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP,  UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

// Unicorn's interrupt numbers for the M profile.
constexpr uint32_t EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_BKPT = 7, EXCP_EXCEPTION_EXIT = 8, EXCP_NOCP = 17,
                   EXCP_INVSTATE = 18;

// Control sits inside uc_emu_start during run(), and Unicorn calls back into the static hooks
// below. Each gets a pointer to this object, or to an IoRegion that leads to it, and passes the
// event on to the client. Unicorn keeps those pointers, which is why the engine cannot be copied.
class UnicornEngine final : public Engine {
public:
    UnicornEngine(EngineClient& client, InsnGate& gate) : client_(client), gate_(gate) {
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
        // Unicorn takes the model only before it initializes the CPU, so this comes right after
        // the open and ahead of the hooks.
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
        // A hook on every instruction keeps the cycle count and PC exact at each access.
        check(uc_hook_add(uc_, &h_code_, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0), "code hook");
        // A begin above the end (1, 0) makes Unicorn call a hook at whatever address.
        check(uc_hook_add(uc_, &h_intr_, UC_HOOK_INTR, reinterpret_cast<void*>(&on_intr), this, 1, 0), "intr hook");
        check(uc_hook_add(uc_, &h_inval_, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid), this, 1, 0),
              "invalid-access hook");
    }
    ~UnicornEngine() override { uc_close(uc_); }
    UnicornEngine(const UnicornEngine&) = delete;
    UnicornEngine& operator=(const UnicornEngine&) = delete;

    const char* name() const override { return "unicorn"; }

    // Unicorn works on the caller's buffer itself, so `ptr` must stay valid as long as the engine.
    // Base and size must be multiples of Unicorn's 4 KB page. A guest write to a region that is
    // not writable ends the run as a WriteFault.
    void map_memory(uint32_t base, uint32_t size, uint8_t* ptr, bool writable) override {
        check(uc_mem_map_ptr(uc_, base, size, writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, ptr), "map memory");
        mapped_.push_back({base, size, ptr});
    }

    void map_io(uint32_t base, uint32_t size) override {
        // Unicorn holds on to the raw pointer as callback data. Allocating each region by itself
        // keeps that address fixed when the vector grows.
        regions_.push_back(std::make_unique<IoRegion>(IoRegion{this, base}));
        IoRegion* r = regions_.back().get();
        check(uc_mmio_map(uc_, base, size, &io_read, r, &io_write, r), "map I/O");
    }

    void watch_ram_writes(uint32_t lo, uint32_t hi) override {
        if (h_ramw_) {
            uc_hook_del(uc_, h_ramw_);
            h_ramw_ = 0;
        }
        // The range is half open while Unicorn's end is inclusive: 0x20000000 to 0x20005000 is
        // hooked up to 0x20004FFF. An empty range must not get through, since its end would fall
        // below its begin and mean every address; it just removes the old watch.
        if (lo < hi)
            check(uc_hook_add(uc_, &h_ramw_, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_ram_write), this, lo, hi - 1),
                  "RAM write hook");
        // Blocks translated earlier may lack the call to the new hook, so they are dropped and
        // translated again.
        invalidate_all();
    }

    void watch_accesses(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) override {
        for (uc_hook h : h_watch_) uc_hook_del(uc_, h);
        h_watch_.clear();
        for (auto [lo, len] : ranges) {
            uc_hook h = 0;
            // Computed in 64 bits so that the sum cannot wrap at the top of the address space. A
            // length of 0 watches one byte: for 0x20000000 the end is 0x20000000 too.
            const uint64_t hi = uint64_t{lo} + (len ? len : 1) - 1;
            check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_access), this,
                              lo, hi),
                  "watchpoint hook");
            h_watch_.push_back(h);
        }
        invalidate_all();
    }

    uint32_t reg(Reg r) override {
        uint32_t v = 0;
        uc_reg_read(uc_, kRegIds[static_cast<int>(r)], &v);
        return v;
    }
    void set_reg(Reg r, uint32_t v) override { uc_reg_write(uc_, kRegIds[static_cast<int>(r)], &v); }

    // Blocks until a hook stops the emulation or Unicorn gives up. A requested stop also comes
    // back as None, so the caller learns its reason from the client, not from this result.
    CpuError run(uint32_t pc) override {
        error_addr_ = 0;
        // A run starts outside any IT block (the core stops only at their ends).
        it_ = {};
        // Bit 0 selects Thumb state: 0x08000100 is started as 0x08000101. The last two zeros set
        // no limit on time or instruction count.
        switch (uc_emu_start(uc_, pc | 1, 0, 0, 0)) {
        case UC_ERR_OK: return CpuError::None;
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT: return CpuError::FetchFault;
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_READ_PROT: return CpuError::ReadFault;
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_WRITE_PROT: return CpuError::WriteFault;
        case UC_ERR_READ_UNALIGNED:
        case UC_ERR_WRITE_UNALIGNED:
        case UC_ERR_FETCH_UNALIGNED: return CpuError::Unaligned;
        case UC_ERR_INSN_INVALID: return CpuError::Undefined;
        default: return CpuError::Other;
        }
    }
    void stop() override { uc_emu_stop(uc_); }
    uint32_t error_address() const override { return error_addr_; }

    void invalidate(uint32_t addr, uint32_t len) override {
        // The end is exclusive and widened first, so a range that reaches 4 GB ends at 0x100000000
        // and not at 0.
        uc_ctl_remove_cache(uc_, addr, static_cast<uint64_t>(addr) + len);
    }
    void invalidate_all() override {
        for (auto [base, size, ptr] : mapped_) uc_ctl_remove_cache(uc_, base, static_cast<uint64_t>(base) + size);
    }

private:
    static void on_code(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto* s = static_cast<UnicornEngine*>(user);
        const uint32_t pc = static_cast<uint32_t>(address);
        // Must come before the gate: it adds the skipped instructions to gate_.retired, which has
        // to be up to date when this one is judged. The client is asked only if the gate does not
        // pass the instruction.
        s->track_it(pc);
        if (!s->gate_.pass(pc) && !s->client_.on_insn(pc)) uc_emu_stop(s->uc_);
    }

    // Unicorn reports no start for an instruction of an IT block whose
    // condition fails; silicon, and our engine, spend a cycle on it. The ones
    // the block passed over before `pc` are counted here, so that the simple
    // model counts alike on both engines.
    void track_it(uint32_t pc) {
        if (it_.n) {
            // With three instructions in the block and the first two failing, the first report is
            // at[2]: two are counted here and the third is stepped over below. If `pc` is already
            // past the block, all that remain are counted.
            while (it_.pos < it_.n && it_.at[it_.pos] != pc) {
                ++gate_.retired;
                ++it_.pos;
            }
            if (it_.pos < it_.n) ++it_.pos;
            if (it_.pos == it_.n) it_.n = 0;
        }
        const uint16_t h = code16(pc);
        // 0xBFxy is IT only with a nonzero low digit; with zero it is a hint such as NOP. The test
        // also keeps zero away from __builtin_ctz, whose result would be undefined.
        if ((h & 0xFF00) == 0xBF00 && (h & 0xF)) {
            it_ = {};
            uint32_t a = pc + 2;
            // The lowest set bit of the mask marks the block's length: 0xBF08 gives 4 - 3 = 1
            // instruction, 0xBF04 gives 2, 0xBF01 gives 4.
            it_.n = 4 - static_cast<unsigned>(__builtin_ctz(h & 0xF));
            for (unsigned i = 0; i < it_.n; ++i) {
                it_.at[i] = a;
                a += thumb::insn_len(code16(a));
            }
        }
    }
    uint16_t code16(uint32_t a) const {
        // An address below the base wraps to a large number and fails the same comparison. Using
        // size - 1 keeps the second byte inside the region as well.
        for (const auto& m : mapped_)
            if (a - m.base < m.size - 1) return static_cast<uint16_t>(m.ptr[a - m.base] | m.ptr[a - m.base + 1] << 8);
        // Zero does not match the IT pattern, so an address outside mapped memory starts no block.
        return 0;
    }

    struct IoRegion {
        UnicornEngine* engine;
        uint32_t base;
    };
    static uint64_t io_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* r = static_cast<IoRegion*>(user);
        // Unicorn passes an offset into the region; the client expects the full address, hence the
        // base.
        return r->engine->client_.io_read(r->base + static_cast<uint32_t>(offset), size);
    }
    static void io_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* r = static_cast<IoRegion*>(user);
        r->engine->client_.io_write(r->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
    }

    static bool on_invalid(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
        static_cast<UnicornEngine*>(user)->error_addr_ = static_cast<uint32_t>(address);
        // False tells Unicorn the access was not repaired, so uc_emu_start returns the error that
        // run() translates.
        return false;
    }

    static void on_ram_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
        static_cast<UnicornEngine*>(user)->client_.on_ram_write(static_cast<uint32_t>(address),
                                                                static_cast<unsigned>(size));
    }

    static void on_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
        static_cast<UnicornEngine*>(user)->client_.on_mem_access(static_cast<uint32_t>(address),
                                                                 static_cast<unsigned>(size), type == UC_MEM_WRITE);
    }

    static void on_intr(uc_engine*, uint32_t intno, void* user) {
        auto* s = static_cast<UnicornEngine*>(user);
        s->it_ = {};  // an exception leaves the block
        uint32_t pc = s->reg(Reg::PC);
        CpuEvent e = CpuEvent::Other;
        switch (intno) {
        case EXCP_EXCEPTION_EXIT: e = CpuEvent::ExceptionExit; break;
        case EXCP_SWI: e = CpuEvent::Svc; break;
        case EXCP_BKPT: e = CpuEvent::Bkpt; break;
        case EXCP_UDEF: e = CpuEvent::Undefined; break;
        case EXCP_NOCP: e = CpuEvent::NoCoprocessor; break;
        case EXCP_INVSTATE: e = CpuEvent::InvalidState; break;
        default: break;
        }
        // The raw number goes along so that the client can still tell apart the interrupts lumped
        // together as Other.
        s->client_.on_event(e, pc, intno);
    }

    EngineClient& client_;
    InsnGate& gate_;
    uc_engine* uc_ = nullptr;
    uc_hook h_code_ = 0, h_intr_ = 0, h_inval_ = 0, h_ramw_ = 0;
    std::vector<uc_hook> h_watch_;
    struct Mapped {
        uint32_t base, size;
        const uint8_t* ptr;
    };
    std::vector<Mapped> mapped_;
    // The IT block being run: its instructions' addresses, and how many Unicorn has reached.
    struct ItBlock {
        uint32_t at[4];
        // `pos` indexes the next address expected; `n` of 0 means no block is being followed.
        unsigned n, pos;
    } it_{};
    std::vector<std::unique_ptr<IoRegion>> regions_;
    uint32_t error_addr_ = 0;
};

}  // namespace

// The engine keeps references to both arguments, so they must outlive it.
std::unique_ptr<Engine> make_unicorn_engine(EngineClient& client, InsnGate& gate) {
    return std::make_unique<UnicornEngine>(client, gate);
}

}  // namespace vb
