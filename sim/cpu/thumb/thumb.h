// The state and memory of our own Thumb-2 interpreter for the Cortex-M3, shared
// by its decoder, its instruction handlers and the engine around them.
//
// Each instruction is decoded once into a Slot (its handler, its fields, what
// it is and costs) and kept per halfword; memory is reached through two page tables that
// point straight at host memory, so loads and stores to RAM and flash cost no
// call. Everything else (I/O, faults, watched ranges, stores into decoded code)
// takes the slow path.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <vector>

#include "cpu/arch/engine.h"
#include "cpu/thumb/thumb_uop.h"

namespace vb::thumb {

struct Machine;
struct Slot;
using Handler = void (*)(Machine&, const Slot&);

// A register field that names no register.
constexpr uint8_t kNone = 0xFF;

// Thumb-2: a halfword whose top five bits are 11101, 11110 or 11111 starts a 32-bit instruction.
inline unsigned insn_len(uint16_t h) { return (h >> 11) >= 0x1D ? 4 : 2; }

// One decoded instruction: everything its encoding says, worked out once when
// it is decoded. The interpreter runs `fn` on it; the timing, the translator
// (through describe) and the core's loop skipping read the rest.
struct Slot {
    Handler fn = nullptr;
    uint32_t imm = 0;  // an immediate (expanded), an offset, a register list, SYSm
    uint8_t len = 0;
    // Registers: 15 is the PC as an operand, kNone no register. rd is the
    // destination (Rt of a load or store, RdLo); ra the second one (Ra, RdHi,
    // Rt2, a STREX status).
    uint8_t rd = kNone, rn = kNone, rm = kNone, ra = kNone;
    Uop::Kind kind = Uop::Unsupported;  // what the translator makes of it
    Uop::Op op = Uop::And;
    Uop::Flags flags = Uop::NoFlags;    // the flags it sets
    uint8_t shift = 0, amount = 0;      // rm's shift type and amount; a bit field's lsb and width
    uint8_t size = 4;                   // bytes an access moves
    uint8_t cond = 14;                  // a branch's condition (14: always); a hint's number
    bool load : 1 = false, sign : 1 = false, index : 1 = true, writeback : 1 = false;
    bool link : 1 = false, accumulate : 1 = false, nonzero : 1 = false;  // BL/BLX; MLAL; CBNZ
    bool quiet_in_it : 1 = false;  // a 16-bit form that sets its flags only outside an IT block
    bool carry_imm : 1 = false;    // a logical op's carry becomes the immediate's bit 31
    bool masks : 1 = false;        // writes a mask register: may let an exception in
    bool may_branch : 1 = false;  // a branch, a write of the PC, an exception the encoding asks for
    bool jumps : 1 = false;  // may_branch, or undefined: the engine reads Machine::next after it
    bool plain : 1 = false;  // the core's gate lets it through (see InsnGate)
    Cost cost;               // the cycles its encoding costs (thumb_timing)
    // Manual cycle model: cycles beyond the one every instruction counts, when
    // reached in sequence (a folded IT counts -1).
    int8_t cyc = 0;
    // Manual cycle model: cycles to add when reached otherwise than in sequence
    // (thumb::InsnTiming::jumped).
    int8_t jumped : 4 = 0;

    bool sets_flags() const { return flags != Uop::NoFlags; }
};

// Fills `s` for the instruction whose halfwords are h1 (and h2 for a 32-bit one).
void decode(uint16_t h1, uint16_t h2, Slot& s);

// A branch's target from the instruction at pc.
inline uint32_t branch_target(const Slot& s, uint32_t pc) { return pc + 4 + s.imm; }

// A memory access the engine cannot complete: the run ends with this error.
struct MemFault {
    CpuError error;
    uint32_t address;
};

constexpr uint32_t kPageBits = 12, kPageSize = 1u << kPageBits, kPages = 1u << (32 - kPageBits);

// One entry per page of the 4 GB space, zeroed lazily by the host (calloc).
template <typename T>
class PageTable {
public:
    PageTable() : p_(static_cast<T*>(std::calloc(kPages, kEntry))) {
        if (!p_) throw std::bad_alloc();
    }
    ~PageTable() { std::free(p_); }
    PageTable(const PageTable&) = delete;
    PageTable& operator=(const PageTable&) = delete;
    T& operator[](uint32_t i) { return p_[i]; }
    T* data() const { return p_; }
    const T& operator[](uint32_t i) const { return p_[i]; }

private:
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the entries are pointers by design.
    static constexpr size_t kEntry = sizeof(T);
    T* p_;
};

struct Machine {
    uint32_t r[16] = {};
    uint32_t pc = 0;       // the instruction being run
    uint32_t next = 0;     // where execution goes after it
    bool n = false, z = false, c = false, v = false, q = false;
    bool thumb = true;
    uint8_t it = 0;        // ITSTATE
    uint32_t ipsr = 0;
    uint32_t other_sp = 0; // the banked stack pointer not in r[13]
    bool psp_live = false; // r[13] holds PSP
    // The main stack's low-water mark: the lowest r[13] since it last became
    // MSP (sp_low, which whatever writes r[13] notes), and before (msp_low).
    uint32_t sp_low = UINT32_MAX, msp_low = UINT32_MAX;
    uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
    bool excl = false;     // the local exclusive monitor
    bool div0_trap = false;  // CCR.DIV_0_TRP
    bool event = false;      // the event register WFE waits on (SEV, exceptions)
    uint32_t excl_addr = 0;

    // Manual cycle model: cycles the operands or the memory add, into the core's count.
    uint64_t* extra = nullptr;
    bool manual = false;
    uint32_t flash_wait = 0;  // FLASH_ACR.LATENCY for a data read from flash (0: none)
    uint32_t flash_size = 0;  // at 0x08000000 and its alias at 0
    void stall(unsigned n) {
        if (manual) *extra += n;
    }

    // Set by a handler that needs the engine: an event to report, a mask change.
    enum Pending : uint8_t { None, Svc, Bkpt, Undef, NoCp, ExcReturn, InvState, DivZero, Sleep, StopReq };
    Pending pending = None;
    uint32_t pending_arg = 0;
    // Set by an access that translated code must leave after (1) or at (2, a fault).
    uint8_t jit_exit = 0;
    uint32_t jit_tmp[16] = {};  // what a translated POP has read before it writes a register

    // Page tables: host memory of each 4 KB page, or null (slow path).
    PageTable<uint8_t*> rpage, wpage;

    // Slow paths, defined by the engine.
    uint32_t (*slow_read)(Machine&, uint32_t addr, unsigned size) = nullptr;
    void (*slow_write)(Machine&, uint32_t addr, unsigned size, uint32_t value) = nullptr;
    void* owner = nullptr;

    bool in_it() const { return (it & 0xF) != 0; }
    bool handler_mode() const { return ipsr != 0; }

    bool in_flash(uint32_t a) const { return (a & ~0x08000000u) < flash_size; }

    uint32_t read(uint32_t a, unsigned size) {
        if (flash_wait && in_flash(a)) *extra += flash_wait;
        uint8_t* p = rpage[a >> kPageBits];
        if (p && (a & (kPageSize - 1)) <= kPageSize - size) {
            p += a & (kPageSize - 1);
            if (size == 4) {
                uint32_t w;
                std::memcpy(&w, p, 4);
                return w;
            }
            if (size == 2) {
                uint16_t h;
                std::memcpy(&h, p, 2);
                return h;
            }
            return *p;
        }
        return slow_read(*this, a, size);
    }
    void write(uint32_t a, unsigned size, uint32_t value) {
        uint8_t* p = wpage[a >> kPageBits];
        if (p && (a & (kPageSize - 1)) <= kPageSize - size) {
            p += a & (kPageSize - 1);
            if (size == 4) std::memcpy(p, &value, 4);
            else if (size == 2) {
                const uint16_t h = static_cast<uint16_t>(value);
                std::memcpy(p, &h, 2);
            } else {
                *p = static_cast<uint8_t>(value);
            }
            return;
        }
        slow_write(*this, a, size, value);
    }
    uint32_t read32(uint32_t a) { return read(a, 4); }
    void write32(uint32_t a, uint32_t v) { write(a, 4, v); }

    // Word accesses of LDM/STM/LDRD/STRD/LDREX/STREX must be aligned.
    static void need_aligned(uint32_t a, uint32_t mask) {
        if (a & mask) throw MemFault{CpuError::Unaligned, a};
    }

    uint32_t apsr() const {
        return (n ? 1u << 31 : 0) | (z ? 1u << 30 : 0) | (c ? 1u << 29 : 0) | (v ? 1u << 28 : 0) | (q ? 1u << 27 : 0);
    }
    uint32_t xpsr() const {
        const uint32_t itbits = ((it & 3u) << 25) | ((it >> 2 & 0x3Fu) << 10);
        return apsr() | itbits | (thumb ? 1u << 24 : 0) | (ipsr & 0x1FF);
    }
    void set_xpsr(uint32_t x) {
        n = x >> 31 & 1;
        z = x >> 30 & 1;
        c = x >> 29 & 1;
        v = x >> 28 & 1;
        q = x >> 27 & 1;
        it = static_cast<uint8_t>(((x >> 25) & 3) | (((x >> 10) & 0x3F) << 2));
        if (!(it & 0xF)) it = 0;  // no block
        thumb = x >> 24 & 1;
        ipsr = x & 0x1FF;
        bank_sp();
    }
    // r[13] holds the stack the mode and CONTROL.SPSEL select.
    void bank_sp() {
        const bool want_psp = !handler_mode() && (control & 2);
        if (want_psp != psp_live) {
            if (want_psp) msp_low = msp_low_water();
            std::swap(r[13], other_sp);
            psp_live = want_psp;
            sp_low = want_psp ? UINT32_MAX : r[13];
        }
    }
    void note_sp() {
        if (r[13] < sp_low) sp_low = r[13];
    }
    uint32_t msp_low_water() const { return psp_live ? msp_low : (sp_low < msp_low ? sp_low : msp_low); }
    uint32_t msp() const { return psp_live ? other_sp : r[13]; }
    uint32_t psp() const { return psp_live ? r[13] : other_sp; }
    void set_msp(uint32_t v) {
        if (!psp_live) {
            r[13] = v & ~3u;
            note_sp();
        } else {
            other_sp = v & ~3u;
            if (other_sp < msp_low) msp_low = other_sp;
        }
    }
    void set_psp(uint32_t v) { (psp_live ? r[13] : other_sp) = v & ~3u; }

    // Writes of the PC by an instruction: interworking and exception return.
    void branch(uint32_t target) { next = target & ~1u; }
    void bx(uint32_t target) {
        if (handler_mode() && (target & 0xF0000000) == 0xF0000000) {
            pending = ExcReturn;
            pending_arg = target;
            return;
        }
        next = target & ~1u;
        if (!(target & 1)) {
            // The branch completes; the next instruction faults (INVSTATE).
            thumb = false;
            pending = InvState;
        }
    }
    void set_nz(uint32_t res) {
        n = res >> 31;
        z = res == 0;
    }
};

bool condition_passed(const Machine& m, unsigned cond);

// The hints: 0 NOP, 1 YIELD, 2 WFE, 3 WFI, 4 SEV.
void hint(Machine& m, unsigned which);

}  // namespace vb::thumb
