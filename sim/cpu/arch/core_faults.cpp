// Faults as the Cortex-M3 takes them: the status registers, the handler a
// fault goes to (its own, or HardFault when that is disabled or cannot
// preempt), the errors of exception entry and return, the write buffer's
// imprecise bus errors, and the lock-up where nothing can take a fault.
#include <string>

#include "cpu/arch/core.h"
#include "cpu/thumb/thumb.h"

namespace vb {

namespace {
// BusFault status: a precise error with its address, and an imprecise one.
constexpr uint32_t kPrecise = 1u << 9 | 1u << 15, kImprecise = 1u << 10;
// A store below the PPB (which is strongly ordered) goes through the write
// buffer: the instruction completes, and its bus error comes after it,
// imprecise (IMPRECISERR, no BFAR), returning to the next instruction.
bool buffered(uint32_t addr) { return addr < 0xE0000000; }
std::string imprecise_write(uint32_t addr) {
    return "bus error: write to " + hex(addr) + " (imprecise, through the write buffer)";
}

// The ITSTATE of xPSR after one instruction of its block.
uint32_t it_advanced(uint32_t xpsr) {
    uint32_t it = (xpsr >> 25 & 3) | (xpsr >> 8 & 0xFC);
    if (!(it & 0xF)) return xpsr;
    it = (it & 7) == 0 ? 0 : (it & 0xE0) | ((it << 1) & 0x1F);
    return (xpsr & ~(3u << 25 | 0x3Fu << 10)) | (it & 3) << 25 | (it >> 2) << 10;
}
}  // namespace

// A bus error on an I/O access: precise at the accessing instruction
// (PRECISERR, BFARVALID), or imprecise after a buffered store; the exception is
// taken before the next instruction.
void Core::io_bus_error(uint32_t addr, bool write) {
    if (!io_fault_) {
        if (write && buffered(addr)) io_fault_ = FaultInfo{imprecise_write(addr), 0, addr, kImprecise, 0, 0};
        else io_fault_ = FaultInfo{std::string("bus error: ") + (write ? "write to " : "read of ") + hex(addr),
                                   reg(Reg::PC), addr, kPrecise, 0, addr};
    }
    request_stop();
}

// A push of the frame failed: a BusFault (STKERR) derived from the entry, or
// HardFault, FORCED, when BusFault is disabled or cannot preempt. Of the two
// the more urgent is entered, on the frame as far as it went; the other stays
// pending. With nothing able to preempt the context (HardFault, NMI or
// FAULTMASK), the core locks up.
void Core::stacking_error(int original, uint32_t return_pc, uint32_t frame, int before, uint32_t exc_return) {
    FaultInfo f{"stacking error: exception frame at " + hex(frame) + " outside RAM", return_pc, frame, 1u << 12, 0, 0};
    if (before < 0) return lock_up(f, before);
    int derived = kBusFault;
    if (!(bus_.shcsr() >> 17 & 1) || bus_.priority(kBusFault) >= before) {
        derived = kHardFault;
        f.hfsr = 1u << 30;
    }
    bus_.record_fault(f.cfsr, f.hfsr, 0);
    uint32_t bfar = 0;
    bus_.fault_status(f.cfsr, f.hfsr, bfar);
    f.vector = derived;
    int taken = original;
    if (derived != original && bus_.priority(derived) < bus_.priority(original)) {
        taken = derived;
        bus_.set_pending(original);
    } else if (derived == kBusFault) {
        bus_.set_pending(derived);
    }
    enter(taken, exc_return);
    extra_ += kEntryCycles;
    returned_at_ = UINT64_MAX;
    fault_taken(f);
}

// A frame that cannot be read back: a BusFault (UNSTKERR), or HardFault
// (FORCED) when BusFault is disabled or cannot preempt the context returned
// to; entered on the frame as it stands, nothing unstacked.
void Core::unstacking_error(uint32_t exc_return, uint32_t sp) {
    FaultInfo f{"unstacking error: exception frame at " + hex(sp) + " outside RAM", reg(Reg::PC), sp, 1u << 11, 0, 0};
    const int before = exec_priority();
    if (before < 0) return lock_up(f, before);
    f.vector = fault_vector(f, before);
    bus_.record_fault(f.cfsr, f.hfsr, 0);
    uint32_t bfar = 0;
    bus_.fault_status(f.cfsr, f.hfsr, bfar);
    enter(f.vector, exc_return);
    extra_ += manual() ? kTailChainCycles : kEntryCycles;
    returned_at_ = UINT64_MAX;
    fault_taken(f);
}

int Core::fault_vector(FaultInfo& f, int before) {
    const int own = (f.cfsr & 0xFF) ? kMemManage : (f.cfsr & 0xFF00) ? kBusFault : (f.cfsr >> 16) ? kUsageFault : 0;
    if (own && !f.hfsr && (bus_.shcsr() >> (16 + own - kMemManage) & 1) && bus_.priority(own) < before) return own;
    if (!f.hfsr) f.hfsr = 1u << 30;  // FORCED: a fault escalated to HardFault
    return kHardFault;
}

// A fault where nothing can take it (the execution priority -1 or -2: in
// HardFault or NMI, or under FAULTMASK): the core locks up and stops for good.
void Core::lock_up(FaultInfo f, int before) {
    bus_.record_fault(f.cfsr, f.hfsr, (f.cfsr & (1u << 15)) ? f.bfar : 0);
    uint32_t bfar = 0;
    bus_.fault_status(f.cfsr, f.hfsr, bfar);
    f.kind += before == -2 ? " in the NMI handler" : !active_.empty() && active_.back() == kHardFault
                                                         ? " in the HardFault handler"
                                                         : " with FAULTMASK set";
    f.vector = 0;
    fault_taken(f);
}

// A fault: into its own handler (MemManage, BusFault, UsageFault) when SHCSR
// enables it and its priority lets it in, else into HardFault; the run goes on.
void Core::raise_fault(FaultInfo f) {
    // A bus error on an I/O access not yet taken came first.
    if (io_fault_) {
        f = *io_fault_;
        io_fault_.reset();
    }
    const int before = exec_priority();
    const bool imprecise = f.cfsr & kImprecise;
    if (imprecise) f.pc = reg(Reg::PC) & ~1u;  // asynchronous: it returns to where the core is now
    if (before < 0) return lock_up(f, before);
    // Asynchronous, an enabled BusFault that cannot preempt yet waits, pending.
    const bool waits = imprecise && (bus_.shcsr() >> 17 & 1) && bus_.priority(kBusFault) >= before;
    f.vector = waits ? kBusFault : fault_vector(f, before);
    bus_.record_fault(f.cfsr, f.hfsr, (f.cfsr & (1u << 15)) ? f.bfar : 0);
    uint32_t bfar = 0;
    bus_.fault_status(f.cfsr, f.hfsr, bfar);
    if (waits) {
        bus_.set_pending(kBusFault);
        fault_taken(f);
        return;
    }
    // Heard of before the entry, which may itself fault (a stacking error).
    fault_taken(f);
    take_exception(f.vector, f.pc);
}

// Each fault once, as it is raised: counted, the first kept, the hook asked
// whether the run stops here; the run loop looks again either way.
void Core::fault_taken(FaultInfo& f) {
    clock_.set_cycles(cycles());
    f.ps = clock_.ps();
    ++fault_count_;
    if (!fault_) fault_ = f;
    last_fault_ = f;
    if (f.lockup()) lockup_fault_ = f;
    if (fault_hook_ && fault_hook_(f)) fault_stop_ = true;
    request_stop();
}

int Core::fault_handler_active(uint64_t* since_ps) const {
    for (auto it = active_.rbegin(); it != active_.rend(); ++it)
        if (*it >= kHardFault && *it <= kUsageFault) {
            if (since_ps) *since_ps = entered_ps_[*it];
            return *it;
        }
    return 0;
}

uint32_t vector_catch_bit(const FaultInfo& f) {
    switch (f.vector) {
    case Core::kHardFault: return kVcHardErr;
    case Core::kMemManage: return kVcMmErr;
    case Core::kBusFault: return (f.cfsr & (3u << 11)) ? kVcIntErr : kVcBusErr;  // STKERR, UNSTKERR
    case Core::kUsageFault:
        if (f.cfsr & (1u << 19)) return kVcNoCpErr;
        if (f.cfsr & (3u << 24)) return kVcChkErr;  // UNALIGNED, DIVBYZERO
        return kVcStatErr;                          // UNDEFINSTR, INVSTATE, INVPC
    default: return 0;
    }
}

void Core::memory_fault(CpuError e) {
    const uint32_t pc = reg(Reg::PC), addr = engine_->error_address();
    FaultInfo f{"", pc, addr, 0, 0, 0};
    switch (e) {
    case CpuError::FetchFault:
        f.kind = "bus error: instruction fetch from " + hex(addr);
        f.cfsr = 1u << 8;  // IBUSERR
        break;
    case CpuError::NoExecute:
        f.kind = "instruction fetch from execute-never address " + hex(addr);
        f.cfsr = 1u << 0;  // IACCVIOL: a MemManage fault, escalated
        break;
    case CpuError::WriteFault:
        if (buffered(addr)) {
            // The store left for the buffer: the core is past it.
            f.kind = imprecise_write(addr);
            f.cfsr = kImprecise;
            set_reg(Reg::XPSR, it_advanced(reg(Reg::XPSR)));
            set_reg(Reg::PC, (pc + thumb::insn_len(code16(pc))) | 1);
            break;
        }
        [[fallthrough]];
    case CpuError::ReadFault:
        f.kind = std::string("bus error: ") + (e == CpuError::ReadFault ? "read of " : "write to ") + hex(addr);
        f.cfsr = kPrecise;
        f.bfar = addr;
        break;
    case CpuError::Unaligned:
        f.kind = "unaligned access at " + hex(addr);
        f.cfsr = 1u << 24;
        break;
    case CpuError::Undefined:
        f.kind = "undefined instruction";
        f.cfsr = 1u << 16;
        break;
    default: f.kind = std::string("emulator error in ") + engine_->name(); break;
    }
    raise_fault(f);
}

}  // namespace vb
