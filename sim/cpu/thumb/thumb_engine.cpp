// Our own instruction engine: decodes each Thumb instruction once, keeps the
// decoded form per halfword, and runs it with a call per instruction. Memory
// the core maps is reached through page tables; I/O, unmapped space, watched
// ranges and stores into decoded code go through the slow paths here.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "cpu/arch/engine.h"
#include "cpu/thumb/thumb.h"
#include "cpu/thumb/thumb_jit.h"
#include "cpu/thumb/thumb_timing.h"
#include "io/error.h"
#include "io/state.h"

namespace vb {
namespace {

using thumb::Machine;
using thumb::MemFault;
using thumb::Slot;
using thumb::kPageBits;
using thumb::kPageSize;

// Execution starts in run(), which sets the PC and enters loop(). The loop looks up the decoded
// slot, either counts the instruction itself or asks the client first, and then runs a translated
// block, a straight run of slots or a single handler. Handlers leave a jump in m_.next and an
// event in m_.pending; report() turns the event into a client callback, which may change registers
// through set_reg() before the loop goes on. Memory faults travel as MemFault exceptions and
// become run()'s return value. Time is the sum of gate_.retired and gate_.extra, held against
// gate_.deadline before code runs without a callback. The setters that affect direct access
// rebuild the page tables, where a null pointer sends an access to the slow paths.
constexpr uint32_t kSlotsPerPage = kPageSize / 2;

class ThumbEngine final : public Engine, private thumb::JitHost {
public:
    ThumbEngine(EngineClient& client, InsnGate& gate, bool translate) : client_(client), gate_(gate) {
        m_.owner = this;
        m_.slow_read = &slow_read_thunk;
        m_.slow_write = &slow_write_thunk;
        // Cycles added through the machine land in the same counter that loop() compares with the
        // deadline.
        m_.extra = &gate_.extra;
        if (translate && translate_enabled()) {
            // The cast has to be made here: JitHost is a private base, so make_unique could not
            // convert the engine itself.
            jit_ = std::make_unique<thumb::Jit>(m_, gate_, static_cast<thumb::JitHost&>(*this));
            // A null jit_ means everything is interpreted, which is why its users test it first.
            if (!jit_->available()) jit_.reset();
        }
    }

    // VBOARD_TRANSLATE=0 keeps every instruction in the interpreter.
    static bool translate_enabled() {
        const char* v = std::getenv("VBOARD_TRANSLATE");
        // Only the exact text "0" turns translation off; an unset or empty variable leaves it on.
        return !v || std::strcmp(v, "0") != 0;
    }

    const char* name() const override { return "thumb"; }

    void map_memory(uint32_t base, uint32_t size, uint8_t* ptr, bool writable) override {
        // The pointer is kept, not the bytes, and also ends up in the page tables, so the host
        // memory must outlive its use here. Where regions overlap, the one mapped first wins,
        // because searches go in insertion order.
        mem_.push_back({base, size, ptr, writable});
        rebuild_pages();
    }
    void map_io(uint32_t base, uint32_t size) override {
        io_.push_back({base, size});
        // Pages wholly inside the range go to the client without a search.
        const uint64_t first = (uint64_t{base} + kPageSize - 1) >> kPageBits;
        // The start rounds up and the end rounds down: a range from the middle of page 5 to the
        // middle of page 8 marks pages 6 and 7. The partly covered pages are found through io_
        // instead. The 64-bit sums let a range end at the top of the address space.
        const uint64_t end = (uint64_t{base} + size) >> kPageBits;
        for (uint64_t page = first; page < end; ++page) io_page_[static_cast<uint32_t>(page)] = true;
    }

    // No rebuild is needed: the list is consulted only for stores to non-writable memory, and such
    // pages have no write pointer anyway.
    void store_through_bus(uint32_t base, uint32_t size) override { bus_stores_.push_back({base, size}); }
    bool stores_to_client(uint32_t a) const {
        for (const Range& r : bus_stores_)
            if (r.contains(a)) return true;
        return false;
    }

    // The range is half-open, and lo >= hi watches nothing.
    void watch_ram_writes(uint32_t lo, uint32_t hi) override {
        wlo_ = lo;
        whi_ = hi;
        rebuild_pages();
    }
    void watch_accesses(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) override {
        watch_.clear();
        // A zero length still watches one byte; with size 0 the overlap test would miss an access
        // starting at that address.
        for (auto [lo, len] : ranges) watch_.push_back({lo, len ? len : 1});
        rebuild_pages();
    }

    uint32_t reg(Reg r) override {
        const int i = static_cast<int>(r);
        if (i < 15) return m_.r[i];
        switch (r) {
        case Reg::PC: return m_.pc;
        case Reg::XPSR: return m_.xpsr();
        case Reg::MSP: return m_.msp();
        case Reg::PSP: return m_.psp();
        case Reg::PRIMASK: return m_.primask;
        case Reg::BASEPRI: return m_.basepri;
        case Reg::FAULTMASK: return m_.faultmask;
        case Reg::CONTROL: return m_.control;
        default: return 0;
        }
    }
    void set_reg(Reg r, uint32_t v) override {
        const int i = static_cast<int>(r);
        // SP is left out because writing it also needs alignment and note_sp().
        if (i < 13 || r == Reg::LR) {
            m_.r[i] = v;
            return;
        }
        switch (r) {
        case Reg::SP:
            m_.r[13] = v & ~3u;
            m_.note_sp();
            break;
        case Reg::PC:
            // As a debugger's write: the T bit lives in the xPSR, not here.
            if ((v & ~1u) != m_.next) jump_ = std::max(jump_, manual_ ? 1 : 0);
            // Both are written because the loop copies next into pc after an event; a client that
            // set only pc from on_event() would lose its jump.
            m_.pc = m_.next = v & ~1u;
            break;
        case Reg::XPSR: {
            // Taken before set_xpsr() overwrites it, so that a change of exception number can be
            // seen below.
            const uint32_t old_ipsr = m_.ipsr;
            m_.set_xpsr(v);
            // Exception entry and return clear the local monitor and register an event.
            if (m_.ipsr != old_ipsr) {
                m_.excl = false;
                m_.event = true;
            }
            break;
        }
        case Reg::MSP: m_.set_msp(v); break;
        case Reg::PSP: m_.set_psp(v); break;
        case Reg::PRIMASK: m_.primask = v & 1; break;
        case Reg::BASEPRI: m_.basepri = v & 0xFF; break;
        case Reg::FAULTMASK: m_.faultmask = v & 1; break;
        case Reg::CONTROL:
            // CONTROL bit 1 selects the stack pointer in Thread mode, so bank_sp() has to follow
            // the write.
            m_.control = v & 3;
            m_.bank_sp();
            break;
        default: break;
        }
    }

    void state(StateIO& io) override {
        io.tag("THUMB");
        // The order of the fields is the layout of the saved state. Memory maps, watches, timing
        // and decoded code are not part of it.
        io(m_.r)(m_.pc)(m_.next)(m_.n)(m_.z)(m_.c)(m_.v)(m_.q)(m_.thumb)(m_.it)(m_.ipsr)(m_.other_sp)(m_.psp_live);
        io(m_.sp_low)(m_.msp_low)(m_.primask)(m_.basepri)(m_.faultmask)(m_.control)(m_.excl)(m_.div0_trap);
        io(m_.event)(m_.excl_addr)(jump_);
    }

    CpuError run(uint32_t pc) override {
        // Resuming where the last run stopped is no jump, so the next instruction keeps its
        // ordinary cost. An existing 2 is kept by the max.
        if ((pc & ~1u) != m_.pc && manual_) jump_ = std::max(jump_, 1);
        m_.pc = pc & ~1u;
        stop_ = false;
        try {
            loop();
        } catch (const MemFault& f) {
            // The interpreter moves m_.pc on only after a handler returns, so when one throws,
            // m_.pc still names the faulting instruction.
            error_addr_ = f.address;
            return f.error;
        }
        return CpuError::None;
    }
    void stop() override {
        stop_ = true;
        // straight() tests m_.pending but not stop_, so the request must also be raised as an
        // event to break out of it. An event already waiting is not overwritten; the loop looks at
        // stop_ after reporting it.
        if (m_.pending == Machine::None) m_.pending = Machine::StopReq;
    }
    uint32_t error_address() const override { return error_addr_; }
    uint32_t stack_low_water() const override { return m_.msp_low_water(); }
    void reset_stack_low_water() override {
        m_.msp_low = UINT32_MAX;
        // While the process stack is live, r[13] says nothing about the main stack, so the mark
        // starts at the maximum and waits for the next main stack value.
        m_.sp_low = m_.psp_live ? UINT32_MAX : m_.r[13];
    }

    void invalidate(uint32_t addr, uint32_t len) override {
        // A 32-bit instruction may start in the halfword before the range.
        const uint32_t lo = (addr & ~1u) - 2;
        for (uint64_t a = lo; a < uint64_t{addr} + len; a += 2) drop_slot(static_cast<uint32_t>(a));
        if (jit_) jit_->invalidate(addr < 2 ? 0 : addr - 2, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{addr} + len, 0xFFFFFFFFu)));
    }
    void invalidate_all() override {
        // Within a running block the flush only marks itself as pending and asks the block to
        // leave; Jit::run() completes it afterwards.
        if (jit_) jit_->flush();
        for (uint32_t p : code_pages_) {
            dcache_[p] = nullptr;
        }
        code_pages_.clear();
        // This frees the slots, and the interpreter reads a slot's length and cost after its
        // handler returns. So this must not be called from inside a handler's memory access;
        // invalidate() only clears slots and can be.
        owned_.clear();
        // With no decoded code left, writable pages can get their direct write pointers back.
        rebuild_pages();
    }

    void signal_event() override { m_.event = true; }
    void set_usage_traps(bool divide_by_zero, bool unaligned) override {
        m_.div0_trap = divide_by_zero;
        if (unaligned != unalign_trap_) {
            // Every access then takes the slow path, which checks alignment.
            unalign_trap_ = unaligned;
            rebuild_pages();
        }
    }

    void set_cycle_timing(const CycleTiming& t) override {
        // An unchanged timing must not cost the decoded slots and translated blocks.
        if (t == timing_) return;
        timing_ = t;
        manual_ = t.model == CycleModel::Manual;
        m_.manual = manual_;
        m_.flash_size = t.flash_size;
        m_.flash_wait = manual_ ? t.flash_latency : 0;
        // A jump charge still outstanding belongs to the old model.
        jump_ = 0;
        if (jit_) jit_->set_timing(t);
        // Every decoded instruction's cost changes with it. Called from inside a
        // store (to FLASH_ACR): the slots are cleared, not freed.
        for (uint32_t p : code_pages_)
            for (uint32_t i = 0; i < kSlotsPerPage; ++i) dcache_[p][i].fn = nullptr;
    }
    bool has_manual_timing() const override { return true; }

    void trace_writes(std::vector<MemWrite>* log) override {
        // The log stays the caller's and must live until it is replaced; null ends tracing. The
        // rebuild withdraws write pointers while a log is set, so stores reach slow_write_impl()
        // and are recorded.
        trace_ = log;
        rebuild_pages();
    }

private:
    struct Mem {
        uint32_t base, size;
        uint8_t* ptr;
        bool writable;
        // An address below base wraps to a large offset and fails the first test. With size 0x100,
        // a 4-byte access at offset 0xFE passes that test but ends at 0x102, so the second one
        // rejects it.
        bool contains(uint32_t a, unsigned n) const { return a - base < size && a - base + uint64_t{n} <= size; }
    };
    struct Range {
        uint32_t base, size;
        bool contains(uint32_t a) const { return a - base < size; }
        // Both ranges are half-open: against base 0x100, two bytes at 0xFE do not overlap, four
        // bytes do.
        bool overlaps(uint32_t a, unsigned n) const { return a < base + uint64_t{size} && base < uint64_t{a} + n; }
    };

    void loop() {
        InsnGate& g = gate_;
        if (!m_.thumb) {
            // Execution with the T bit clear faults at once.
            m_.next = m_.pc;
            // m_.next is set beforehand, so a client that redirects the PC is followed and one
            // that does not leaves it where it was.
            client_.on_event(CpuEvent::InvalidState, m_.pc, 0);
            m_.pc = m_.next;
        }
        for (;;) {
            const uint32_t pc = m_.pc;
            const Slot* sp = &slot(pc);
            // A slot the core has nothing to do at (known code, no stop there) is
            // counted here; the flags are looked at again until it is.
            if (sp->plain && g.retired + g.extra < g.deadline && !g.loop_back(g.last_pc, pc)) {
                ++g.retired;
                g.last_pc = pc;
            } else {
                // Returning here leaves m_.pc at an instruction that has not been executed.
                if (!client_.on_insn(pc) || stop_) return;
                // The callback may have moved the PC or dropped the slot, so the earlier pointer
                // cannot be reused.
                sp = &slot(m_.pc);
                // Remembering the result in the slot lets later visits skip the callback, as long
                // as the deadline and loop_back() allow it.
                if (const uint8_t* f = g.flags_at(m_.pc)) const_cast<Slot*>(sp)->plain = (*f & g.mask) == g.plain;
            }
            const Slot& s = *sp;
            const uint32_t at = m_.pc, fall = at + s.len;
            if (__builtin_expect(jump_ != 0, 0)) {
                // Jumped to: no neighbour to pipeline or fold with, the fetch starts here.
                g.extra += static_cast<uint64_t>(int64_t{s.jumped});
                jump_ = 0;
            }
            // In Thumb code the PC reads as the instruction's address plus 4, whatever the
            // instruction's length.
            m_.r[15] = at + 4;
            // Only an instruction that may jump or raise an event reads or writes `next`.
            if (__builtin_expect(!s.jumps && m_.it == 0, 1)) {
                uint64_t cost;
                uint8_t* block = jit_ ? jit_->block(at, cost) : nullptr;
                // This instruction is already in retired, and the block's cost includes it, hence
                // the -1. With retired 100, extra 0 and cost 8 the sum is 107: a deadline of 108
                // lets the block run, 107 does not, and straight() then goes slot by slot. cost is
                // set only when a block is returned.
                if (block && g.retired + g.extra - 1 + cost < g.deadline) {
                    // A memory fault inside the block is rethrown by run() on this side of the
                    // translated code and reaches the catch in ThumbEngine::run().
                    if (jit_->run(block) && manual_) jump_ = 2;
                    if (__builtin_expect(m_.pending != Machine::None, 0)) {
                        report();
                        m_.pc = m_.next;
                        if (stop_) return;
                    }
                    continue;
                }
                if (straight(sp, fall)) continue;
                report();
                m_.pc = m_.next;
                if (stop_) return;
                continue;
            }
            // The default successor; a handler that jumps overwrites it, and the comparison with
            // fall below is what detects a taken branch.
            m_.next = fall;
            if (__builtin_expect(m_.it != 0, 0)) {
                // An instruction whose condition fails takes one cycle.
                if (thumb::condition_passed(m_, m_.it >> 4)) {
                    s.fn(m_, s);
                    m_.note_sp();
                    g.extra += static_cast<uint64_t>(int64_t{s.cyc});
                }
                // A fault or breakpoint leaves the block where it was; the rest complete.
                const Machine::Pending p = m_.pending;
                // The IT state must advance before report(), because the client may load a new
                // xPSR there, IT bits included, and that value must not be shifted.
                if (!(p == Machine::Bkpt || p == Machine::Undef || p == Machine::NoCp)) advance_it();
            } else {
                s.fn(m_, s);
                m_.note_sp();
                g.extra += static_cast<uint64_t>(int64_t{s.cyc});
            }
            if (m_.next != fall && manual_) taken_branch(s);
            if (__builtin_expect(m_.pending != Machine::None, 0)) {
                report();
                if (stop_) {
                    // The client may have redirected next during the event, so a later run() has
                    // to resume from it.
                    m_.pc = m_.next;
                    return;
                }
            }
            m_.pc = m_.next;
        }
    }
    // Runs straight-line code from `sp` (plain, not a jump, outside an IT block)
    // slot after slot in its page while the next is the same kind and no stop is
    // due: a loop of its own, so the common instructions' calls are predicted
    // apart from the branches'. False: an event is pending at m_.pc (and m_.next set).
    bool straight(const Slot* sp, uint32_t fall) {
        InsnGate& g = gate_;
        for (;;) {
            sp->fn(m_, *sp);
            m_.note_sp();
            // Read after the handler ran: a store that overwrites its own instruction clears only
            // fn, so cyc and len are still valid.
            g.extra += static_cast<uint64_t>(int64_t{sp->cyc});
            if (__builtin_expect(m_.pending != Machine::None, 0)) {
                // m_.pc still names the instruction that raised the event, and report() relies on
                // having both addresses.
                m_.next = fall;
                return false;
            }
            const uint32_t pc = fall;
            // Moved on before the checks, so that a true return leaves m_.pc at the next
            // instruction, not yet counted.
            m_.pc = pc;
            // The next slot lies in another page (a 32-bit instruction may end past the boundary).
            if ((pc ^ (pc - sp->len)) >> kPageBits) return true;
            // Slots are per halfword, so a 4-byte instruction is followed by the slot two further
            // on.
            const Slot* n = sp + sp->len / 2;
            // fn is null if the next instruction was never decoded or if the store just made
            // dropped it; loop() then decodes it afresh.
            if (!n->fn || !n->plain || n->jumps || g.retired + g.extra >= g.deadline) return true;
            ++g.retired;
            g.last_pc = pc;
            m_.r[15] = pc + 4;
            fall = pc + n->len;
            sp = n;
        }
    }

    void taken_branch(const Slot& s) {
        gate_.extra += thumb::refill_cycles(timing_, s.cost.taken, m_.next);
        // The refill is charged here, while the target's own cost as a jumped-to instruction is
        // added when the loop reaches it.
        jump_ = 2;
    }

    void advance_it() {
        // The top four bits are the current condition, and low bits of zero mark the last
        // instruction. For ITE EQ the state 0x0C (EQ) becomes 0x18 (NE), and then 0, which ends
        // the block.
        if ((m_.it & 7) == 0) m_.it = 0;
        else m_.it = static_cast<uint8_t>((m_.it & 0xE0) | ((m_.it << 1) & 0x1F));
    }

    // Hands an event to the core, which may change every register.
    void report() {
        const Machine::Pending p = m_.pending;
        const uint32_t arg = m_.pending_arg;
        // Cleared before the callback, since stop() raises its request only when nothing is
        // pending.
        m_.pending = Machine::None;
        switch (p) {
        // SVC reports the address after the instruction. The fault and breakpoint cases set next
        // back to pc instead, so the same instruction is met again unless the client moves the PC.
        case Machine::Svc: client_.on_event(CpuEvent::Svc, m_.next, arg); break;
        case Machine::ExcReturn: client_.on_event(CpuEvent::ExceptionExit, arg, 0); break;
        case Machine::Bkpt:
            m_.next = m_.pc;
            client_.on_event(CpuEvent::Bkpt, m_.pc, arg);
            break;
        case Machine::Undef:
            m_.next = m_.pc;
            client_.on_event(CpuEvent::Undefined, m_.pc, 0);
            break;
        case Machine::NoCp:
            m_.next = m_.pc;
            client_.on_event(CpuEvent::NoCoprocessor, m_.pc, 0);
            break;
        case Machine::Sleep: client_.on_event(CpuEvent::Sleep, m_.next, 0); break;
        case Machine::DivZero:
            m_.next = m_.pc;
            client_.on_event(CpuEvent::DivideByZero, m_.pc, 0);
            break;
        case Machine::InvState: {
            // At the branch's target, before anything runs there.
            const uint32_t at = m_.next;
            client_.on_event(CpuEvent::InvalidState, at, 0);
            break;
        }
        default: break;
        }
    }

    // --- the translator's view ---------------------------------------------------------

    const Slot* plain_slot(uint32_t pc) override {
        const Slot* page = dcache_[pc >> kPageBits];
        // Nothing is decoded on behalf of the translator: it sees only slots the interpreter has
        // already filled and found plain.
        if (!page) return nullptr;
        const Slot& s = page[(pc & (kPageSize - 1)) >> 1];
        return s.fn && s.plain ? &s : nullptr;
    }
    uint32_t slow_read(uint32_t a, unsigned size) override { return slow_read_impl(a, size); }
    void slow_write(uint32_t a, unsigned size, uint32_t v) override { slow_write_impl(a, size, v); }

    // --- decoded code ---------------------------------------------------------------

    [[gnu::always_inline]] const Slot& slot(uint32_t pc) {
        Slot* page = dcache_[pc >> kPageBits];
        if (page) {
            // The offset in the page is halved to get the index: offset 0x10A is slot 0x85.
            const Slot& s = page[(pc & (kPageSize - 1)) >> 1];
            if (s.fn) return s;
        }
        return decode_at(pc);
    }

    [[gnu::noinline]] Slot& decode_at(uint32_t pc) {
        const uint32_t p = pc >> kPageBits;
        if (!dcache_[p]) {
            owned_.push_back(std::make_unique<Slot[]>(kSlotsPerPage));
            dcache_[p] = owned_.back().get();
            code_pages_.push_back(p);
            // Must come after dcache_[p] is set: the rebuild then takes away the page's write
            // pointer, so later stores go through slow_write_impl() and invalidate what they
            // overwrite.
            rebuild_page(p);
        }
        const uint16_t h1 = fetch16(pc);
        // The second halfword is fetched only when needed, so a 16-bit instruction in the last
        // halfword of memory does not fault.
        const uint16_t h2 = thumb::insn_len(h1) == 4 ? fetch16(pc + 2) : 0;
        Slot& s = dcache_[p][(pc & (kPageSize - 1)) >> 1];
        thumb::decode(h1, h2, s);
        if (manual_) apply_timing(s, pc);
        return s;
    }

    // The slot's cost in the manual model (thumb_timing: from the encodings alone).
    void apply_timing(Slot& s, uint32_t pc) {
        const thumb::InsnTiming t =
            thumb::time_insn(timing_, pc, [this](uint32_t a, uint16_t& h) { return peek16(a, h); });
        s.cyc = static_cast<int8_t>(t.cyc);
        // The charge after a jump is capped at 7, so 9 would be stored as 7.
        s.jumped = static_cast<int8_t>(std::min(t.jumped, 7));
    }
    // Unlike fetch16() this returns false for unmapped addresses, because working out a cost must
    // not raise a fault.
    bool peek16(uint32_t a, uint16_t& h) const {
        for (const Mem& r : mem_)
            if (r.contains(a, 2)) {
                h = static_cast<uint16_t>(r.ptr[a - r.base] | r.ptr[a - r.base + 1] << 8);
                return true;
            }
        return false;
    }

    void drop_slot(uint32_t a) {
        if (Slot* page = dcache_[a >> kPageBits]) page[(a & (kPageSize - 1)) >> 1].fn = nullptr;
    }

    // The default memory map makes the peripheral, device and system regions execute-never.
    uint16_t fetch16(uint32_t a) {
        for (const Mem& r : mem_)
            if (r.contains(a, 2)) return static_cast<uint16_t>(r.ptr[a - r.base] | r.ptr[a - r.base + 1] << 8);
        // Reached only when no mapped memory holds the halfword: 0x40000000 then gives NoExecute
        // and 0x20000000 gives FetchFault.
        const bool xn = (a >= 0x40000000 && a < 0x60000000) || a >= 0xA0000000;
        throw MemFault{xn ? CpuError::NoExecute : CpuError::FetchFault, a};
    }

    // --- page tables --------------------------------------------------------------

    // Only pages of mapped memory are ever set.
    void rebuild_pages() {
        // A page that a region covers only in part gets no pointers, and its accesses go through
        // the search in the slow paths.
        for (const Mem& r : mem_)
            for (uint64_t a = r.base; a + kPageSize <= uint64_t{r.base} + r.size; a += kPageSize)
                rebuild_page(static_cast<uint32_t>(a >> kPageBits));
    }

    bool ram_watched(uint32_t a, uint32_t n) const {
        return wlo_ < whi_ && a < whi_ && uint64_t{wlo_} < uint64_t{a} + n;
    }

    // A page goes straight to host memory unless something must see its accesses.
    void rebuild_page(uint32_t p) {
        const uint32_t a = p << kPageBits;
        uint8_t *rp = nullptr, *wp = nullptr;
        const bool wwatch = ram_watched(a, kPageSize);
        for (const Mem& r : mem_) {
            if (!r.contains(a, kPageSize)) continue;
            bool watched = false;
            for (const Range& w : watch_) watched = watched || w.overlaps(a, kPageSize);
            // One watched byte makes the whole page slow, for reads too; check_watch() then
            // decides by the exact range.
            if (watched) break;
            rp = r.ptr + (a - r.base);
            // A write pointer is withheld wherever a store has a side effect: a fault or bus
            // write, a RAM watch callback, dropping decoded code, or a trace entry.
            if (r.writable && !wwatch && !dcache_[p] && !trace_) wp = rp;
            if (unalign_trap_) rp = wp = nullptr;
            break;
        }
        // Stored even when null, so a page that has lost direct access is really withdrawn.
        // Translated code uses the same tables, so they are updated in place.
        m_.rpage[p] = rp;
        m_.wpage[p] = wp;
    }

    // --- slow paths -----------------------------------------------------------------

    static uint32_t slow_read_thunk(Machine& m, uint32_t a, unsigned size) {
        return static_cast<ThumbEngine*>(m.owner)->slow_read_impl(a, size);
    }
    static void slow_write_thunk(Machine& m, uint32_t a, unsigned size, uint32_t v) {
        static_cast<ThumbEngine*>(m.owner)->slow_write_impl(a, size, v);
    }

    void check_watch(uint32_t a, unsigned size, bool write) {
        for (const Range& w : watch_)
            if (w.overlaps(a, size)) {
                // The client is told once per call, even if several ranges overlap the access.
                client_.on_mem_access(a, size, write);
                return;
            }
    }

    uint32_t slow_read_impl(uint32_t a, unsigned size) {
        // The mask works because sizes are powers of two: a 4-byte access at 0x1002 leaves 2 and
        // faults.
        if (unalign_trap_ && (a & (size - 1))) throw MemFault{CpuError::Unaligned, a};
        // The watch is reported before the access is made, so the client also hears of one that
        // then faults.
        if (!watch_.empty()) check_watch(a, size, false);
        if (io_page_[a >> kPageBits]) return client_.io_read(a, size);
        for (const Mem& r : mem_)
            if (r.contains(a, size)) {
                uint32_t v = 0;
                for (unsigned i = 0; i < size; ++i) v |= uint32_t{r.ptr[a - r.base + i]} << (8 * i);
                return v;
            }
        for (const Range& r : io_)
            if (r.contains(a)) return client_.io_read(a, size);
        // An access straddling two regions: byte by byte, each to its own.
        if (size > 1 && (contains_any(a) || contains_any(a + size - 1))) {
            uint32_t v = 0;
            // Single bytes do not split again, which ends the recursion. If only the first two of
            // four bytes are mapped, the fault carries the address of the third.
            for (unsigned i = 0; i < size; ++i) v |= slow_read_impl(a + i, 1) << (8 * i);
            return v;
        }
        throw MemFault{CpuError::ReadFault, a};
    }

    void slow_write_impl(uint32_t a, unsigned size, uint32_t v) {
        if (unalign_trap_ && (a & (size - 1))) throw MemFault{CpuError::Unaligned, a};
        // Called before the bytes change, so the client can still see the old contents.
        if (ram_watched(a, size)) client_.on_ram_write(a, size);
        if (!watch_.empty()) check_watch(a, size, true);
        if (io_page_[a >> kPageBits]) {
            client_.io_write(a, size, v);
            return;
        }
        for (const Mem& r : mem_)
            if (r.contains(a, size)) {
                if (!r.writable) {
                    if (!stores_to_client(a)) throw MemFault{CpuError::WriteFault, a};
                    client_.io_write(a, size, v);
                    return;
                }
                // Both ends are tested because the store may cross into another page, and only one
                // of them may hold decoded code.
                if (dcache_[a >> kPageBits] || dcache_[(a + size - 1) >> kPageBits]) invalidate(a, size);
                if (trace_) {
                    uint32_t old = 0;
                    for (unsigned i = 0; i < size; ++i) old |= uint32_t{r.ptr[a - r.base + i]} << (8 * i);
                    // A 4-byte value is passed as it is, since shifting 1u by 32 is undefined. For
                    // one byte, 0x1234 is logged as 0x34.
                    trace_->push_back({a, size, old, size == 4 ? v : v & ((1u << (8 * size)) - 1)});
                }
                for (unsigned i = 0; i < size; ++i) r.ptr[a - r.base + i] = static_cast<uint8_t>(v >> (8 * i));
                return;
            }
        for (const Range& r : io_)
            if (r.contains(a)) {
                client_.io_write(a, size, v);
                return;
            }
        if (size > 1 && (contains_any(a) || contains_any(a + size - 1))) {
            // Bytes go out in ascending order, so a fault part of the way leaves the earlier ones
            // written.
            for (unsigned i = 0; i < size; ++i) slow_write_impl(a + i, 1, v >> (8 * i));
            return;
        }
        throw MemFault{CpuError::WriteFault, a};
    }

    bool contains_any(uint32_t a) const {
        for (const Mem& r : mem_)
            if (r.contains(a, 1)) return true;
        for (const Range& r : io_)
            if (r.contains(a)) return true;
        return false;
    }

    EngineClient& client_;
    InsnGate& gate_;
    Machine m_;
    bool stop_ = false;
    uint32_t error_addr_ = 0;
    std::vector<Mem> mem_;
    std::vector<Range> io_, watch_, bus_stores_;
    uint32_t wlo_ = 0, whi_ = 0;
    std::vector<MemWrite>* trace_ = nullptr;
    bool unalign_trap_ = false;
    CycleTiming timing_;
    bool manual_ = false;
    int jump_ = 0;  // 1: the PC was set; 2: a taken branch (see the loop's head)
    // A non-null entry means the page has slots and no write pointer. The pointers are borrowed;
    // owned_ holds the storage.
    thumb::PageTable<Slot*> dcache_;
    thumb::PageTable<bool> io_page_;
    std::vector<std::unique_ptr<Slot[]>> owned_;
    std::vector<uint32_t> code_pages_;
    // Declared last so that it is destroyed first: it keeps references to m_ and to the engine
    // itself.
    std::unique_ptr<thumb::Jit> jit_;
};

}  // namespace

const char* cycle_model_name(CycleModel m) { return m == CycleModel::Manual ? "manual" : "simple"; }

const char* engine_name(EngineKind k) {
    switch (k) {
    case EngineKind::Thumb: return "thumb";
    case EngineKind::Unicorn: return "unicorn";
    // Any value other than the two above reads as "lockstep".
    default: return "lockstep";
    }
}

EngineKind default_engine() {
    const char* e = std::getenv("VBOARD_ENGINE");
    // Unset and empty both mean the default. An unknown name throws below, so a typing mistake
    // does not quietly select another engine.
    if (!e || !*e || !std::strcmp(e, "thumb")) return EngineKind::Thumb;
    if (!std::strcmp(e, "unicorn")) return EngineKind::Unicorn;
    if (!std::strcmp(e, "lockstep")) return EngineKind::Lockstep;
    throw Error(std::string("VBOARD_ENGINE: unknown engine '") + e + "' (thumb, unicorn, lockstep)");
}

// The environment can only turn translation off; with translate false it is not even consulted.
std::unique_ptr<Engine> make_thumb_engine(EngineClient& client, InsnGate& gate, bool translate) {
    return std::make_unique<ThumbEngine>(client, gate, translate);
}

}  // namespace vb
