// Translation of Thumb blocks to x86-64. The Machine is reached through rbx,
// the gate's counters through rbp, the page tables through r13 (reads) and r14
// (writes), this translator through r12; the guest registers a block uses most
// live in r15, rsi, rdi and r8-r11 for its length, the rest and the flags stay
// in the Machine. Counts are kept as constants in the code and added at each
// way out, so that a block costs the interpreter's bookkeeping once rather than
// per instruction.
#include "cpu/thumb_jit.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "cpu/thumb_ops.h"
#include "cpu/thumb_timing.h"
#include "cpu/thumb_uop.h"

namespace vb::thumb {

struct Jit::Page {
    uint8_t* entry[kPageSize / 2] = {};  // a block's entry for a taken branch, or null
    // After a translation that came to nothing (code not yet run through, or
    // not translated): looks to let pass before the next try, and tries so far.
    uint8_t wait[kPageSize / 2] = {};
    uint8_t fails[kPageSize / 2] = {};
    bool any = false;
    void clear() {
        if (!any) return;
        std::memset(entry, 0, sizeof entry);
        std::memset(wait, 0, sizeof wait);
        std::memset(fails, 0, sizeof fails);
        any = false;
    }
};

namespace {

constexpr size_t kCodeSize = size_t{64} << 20;
constexpr size_t kBlockRoom = size_t{256} << 10;  // more than the largest block
constexpr int kStub = 96;                         // each of a block's two entries
constexpr int kMaxInsns = 64;

enum R : uint8_t { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
// x86 condition codes.
enum CC : uint8_t { O = 0, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G };

}  // namespace

struct Jit::Emitter {
    uint8_t* p;

    void b(uint8_t x) { *p++ = x; }
    void d32(uint32_t x) {
        std::memcpy(p, &x, 4);
        p += 4;
    }
    void d64(uint64_t x) {
        std::memcpy(p, &x, 8);
        p += 8;
    }
    void rex(bool w, unsigned reg, unsigned index, unsigned base, bool force = false) {
        const uint8_t r = static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) | ((base & 8) ? 1 : 0));
        if (r != 0x40 || force) b(r);
    }
    // [base + disp32] or [base + index + disp32]; always a 32-bit displacement.
    void mem(unsigned reg, unsigned base, int index, int32_t disp) {
        if (index < 0 && (base & 7) != RSP) {
            b(static_cast<uint8_t>(0x80 | (reg & 7) << 3 | (base & 7)));
        } else {
            b(static_cast<uint8_t>(0x84 | (reg & 7) << 3));
            b(static_cast<uint8_t>((index < 0 ? 4 : (index & 7)) << 3 | (base & 7)));
        }
        d32(static_cast<uint32_t>(disp));
    }
    // op reg, [base + index + disp] (or the reverse direction, as the opcode says).
    void op_m(std::initializer_list<uint8_t> opcode, bool w, unsigned reg, unsigned base, int index, int32_t disp,
              bool prefix16 = false) {
        if (prefix16) b(0x66);
        rex(w, reg, index < 0 ? 0 : static_cast<unsigned>(index), base);
        for (uint8_t o : opcode) b(o);
        mem(reg, base, index, disp);
    }
    void op_r(std::initializer_list<uint8_t> opcode, bool w, unsigned reg, unsigned rm) {
        rex(w, reg, 0, rm);
        for (uint8_t o : opcode) b(o);
        b(static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
    }

    // 32-bit moves and arithmetic.
    void load(unsigned r, unsigned base, int32_t disp) { op_m({0x8B}, false, r, base, -1, disp); }
    void store(unsigned r, unsigned base, int32_t disp) { op_m({0x89}, false, r, base, -1, disp); }
    void mov_ri(unsigned r, uint32_t imm) {
        rex(false, 0, 0, r);
        b(static_cast<uint8_t>(0xB8 | (r & 7)));
        d32(imm);
    }
    void mov_ri64(unsigned r, uint64_t imm) {
        rex(true, 0, 0, r);
        b(static_cast<uint8_t>(0xB8 | (r & 7)));
        d64(imm);
    }
    void mov_mi(unsigned base, int32_t disp, uint32_t imm) {
        op_m({0xC7}, false, 0, base, -1, disp);
        d32(imm);
    }
    void mov_mi8(unsigned base, int32_t disp, uint8_t imm) {
        op_m({0xC6}, false, 0, base, -1, disp);
        b(imm);
    }
    // ALU r, r: opcode 01 add, 09 or, 11 adc, 19 sbb, 21 and, 29 sub, 31 xor, 39 cmp, 85 test, 89 mov (r/m, r).
    void alu_rr(uint8_t op, unsigned dst, unsigned src) { op_r({op}, false, src, dst); }
    // ALU r, imm32: /0 add, /1 or, /4 and, /5 sub, /6 xor, /7 cmp.
    void alu_ri(unsigned digit, unsigned r, uint32_t imm) {
        op_r({0x81}, false, digit, r);
        d32(imm);
    }
    // 64-bit [base + disp] op= imm32 (sign-extended).
    void alu_mi64(unsigned digit, unsigned base, int32_t disp, int32_t imm) {
        op_m({0x81}, true, digit, base, -1, disp);
        d32(static_cast<uint32_t>(imm));
    }
    void cmp_mi8(unsigned base, int32_t disp, uint8_t imm) {
        op_m({0x80}, false, 7, base, -1, disp);
        b(imm);
    }
    void shift_ri(unsigned digit, unsigned r, uint8_t n) {
        op_r({0xC1}, false, digit, r);
        b(n);
    }
    void setcc(uint8_t cc, unsigned base, int32_t disp) { op_m({0x0F, static_cast<uint8_t>(0x90 | cc)}, false, 0, base, -1, disp); }

    // Jumps: the rel32 to patch once the target is known.
    uint8_t* jcc(uint8_t cc) {
        b(0x0F);
        b(static_cast<uint8_t>(0x80 | cc));
        d32(0);
        return p - 4;
    }
    uint8_t* jmp() {
        b(0xE9);
        d32(0);
        return p - 4;
    }
    static void patch(uint8_t* at, const uint8_t* target) {
        const int32_t rel = static_cast<int32_t>(target - (at + 4));
        std::memcpy(at, &rel, 4);
    }
    void jmp_to(const uint8_t* target) { patch(jmp(), target); }
    void add_rax(int32_t imm) {
        b(0x48);
        b(0x05);
        d32(static_cast<uint32_t>(imm));
    }
    void call(const void* fn) {
        mov_ri64(RAX, reinterpret_cast<uint64_t>(fn));
        b(0xFF);
        b(0xD0);
    }
};

namespace {

constexpr int32_t off_r(int i) { return static_cast<int32_t>(offsetof(Machine, r) + 4 * static_cast<size_t>(i)); }
constexpr int32_t kPc = offsetof(Machine, pc), kNext = offsetof(Machine, next), kN = offsetof(Machine, n),
                  kZ = offsetof(Machine, z), kC = offsetof(Machine, c), kV = offsetof(Machine, v),
                  kPending = offsetof(Machine, pending), kExit = offsetof(Machine, jit_exit);
constexpr int32_t kRetired = offsetof(InsnGate, retired), kExtra = offsetof(InsnGate, extra),
                  kDeadline = offsetof(InsnGate, deadline), kLastPc = offsetof(InsnGate, last_pc);

bool logical(Uop::Op op) { return op <= Uop::Eor || op == Uop::Mov || op == Uop::Mvn; }

// A block's last instruction: one that writes the PC.
bool ends_block(const Uop& u) { return u.kind == Uop::Branch || u.kind == Uop::Bx || (u.kind == Uop::Pop && (u.imm >> 15 & 1)); }

}  // namespace

Jit::Jit(Machine& m, InsnGate& g, JitHost& host) : m_(m), g_(g), host_(host) {
    void* p = mmap(nullptr, kCodeSize, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    code_ = static_cast<uint8_t*>(p);
    code_size_ = kCodeSize;
    reset_code();
}

Jit::~Jit() {
    if (code_) munmap(code_, code_size_);
}

// The shared way in (m, g, jit, body) and out, at the start of the buffer.
void Jit::reset_code() {
    Emitter e{code_};
    enter_ = e.p;
    for (unsigned r : {RBX, RBP, R12, R13, R14, R15}) {
        e.rex(false, 0, 0, r);
        e.b(static_cast<uint8_t>(0x50 | (r & 7)));
    }
    e.op_r({0x83}, true, 5, RSP);  // sub rsp, 8: calls from the blocks see an aligned stack
    e.b(8);
    e.op_r({0x89}, true, RDI, RBX);
    e.op_r({0x89}, true, RSI, RBP);
    e.op_r({0x89}, true, RDX, R12);
    e.mov_ri64(R13, reinterpret_cast<uint64_t>(m_.rpage.data()));
    e.mov_ri64(R14, reinterpret_cast<uint64_t>(m_.wpage.data()));
    e.b(0xFF);  // jmp rcx
    e.b(0xE1);
    epilogue_ = e.p;
    e.op_r({0x83}, true, 0, RSP);
    e.b(8);
    for (unsigned r : {R15, R14, R13, R12, RBP, RBX}) {
        e.rex(false, 0, 0, r);
        e.b(static_cast<uint8_t>(0x58 | (r & 7)));
    }
    e.b(0xC3);
    used_ = static_cast<size_t>(e.p - code_);
    used_ = (used_ + 63) & ~size_t{63};
}

void Jit::set_timing(const CycleTiming& t) {
    timing_ = t;
    flush();
}

void Jit::flush() {
    if (running_) {
        flush_pending_ = true;
        m_.jit_exit |= 1;
        return;
    }
    flush_pending_ = false;
    for (auto& page : owned_) page->clear();
    if (code_) reset_code();
}

void Jit::invalidate(uint32_t lo, uint32_t hi) {
    // A block never starts in one page and runs into the next, but its last
    // instruction may end there.
    uint32_t first = lo >> kPageBits;
    if (first) --first;
    const uint32_t last = (hi > lo ? hi - 1 : lo) >> kPageBits;
    for (uint64_t p = first; p <= last; ++p)
        if (Page* page = pages_[static_cast<uint32_t>(p)]) page->clear();
    m_.jit_exit |= 1;
}

Jit::Page& Jit::page_of(uint32_t pc) {
    Page*& p = pages_[pc >> kPageBits];
    if (!p) {
        owned_.push_back(std::make_unique<Page>());
        p = owned_.back().get();
    }
    return *p;
}

uint8_t* Jit::block(uint32_t pc, uint64_t& cost) {
    if (!code_) return nullptr;
    Page& pg = page_of(pc);
    const uint32_t i = (pc & (kPageSize - 1)) >> 1;
    uint8_t* entry = pg.entry[i];
    if (!entry) {
        if (pg.wait[i]) {
            --pg.wait[i];
            return nullptr;
        }
        if (used_ + kBlockRoom > code_size_) flush();
        entry = translate(pc);
        pg.any = true;
        if (!entry) {
            // Soon at first (the code after it may just not have run yet), then ever later.
            pg.wait[i] = static_cast<uint8_t>((1u << pg.fails[i]) - 1);
            if (pg.fails[i] < 7) ++pg.fails[i];
            return nullptr;
        }
        pg.entry[i] = entry;
    }
    std::memcpy(&cost, entry - 8, 8);
    return entry;
}

bool Jit::run(uint8_t* entry) {
    using Enter = uint32_t (*)(Machine*, InsnGate*, Jit*, uint8_t*);
    uint32_t code;
    {
        // Flushes wait while a block's code is in use.
        struct Running {
            bool& flag;
            explicit Running(bool& f) : flag(f) { flag = true; }
            ~Running() { flag = false; }
        } running(running_);
        code = reinterpret_cast<Enter>(enter_)(&m_, &g_, this, entry + 2 * kStub);
    }
    m_.jit_exit = 0;
    if (flush_pending_) flush();
    if (code == 3) {
        std::exception_ptr f = fault_;
        fault_ = nullptr;
        std::rethrow_exception(f);
    }
    return code == 1;
}

// After an access the core saw: the block goes on only if the interpreter would
// have run its next instruction, and every one after it, without a look.
void Jit::after_access(uint32_t rest) {
    if (m_.pending != Machine::None || g_.retired + g_.extra + rest >= g_.deadline) m_.jit_exit |= 1;
}

uint32_t Jit::read_helper(Jit* j, uint32_t a, uint32_t size, uint32_t rest) {
    try {
        const uint32_t v = j->host_.slow_read(a, size);
        j->after_access(rest);
        return v;
    } catch (...) {
        j->fault_ = std::current_exception();
        j->m_.jit_exit = 2;
        return 0;
    }
}

void Jit::write_helper(Jit* j, uint32_t a, uint32_t size, uint32_t value, uint32_t rest) {
    try {
        j->host_.slow_write(a, size, value);
        j->after_access(rest);
    } catch (...) {
        j->fault_ = std::current_exception();
        j->m_.jit_exit = 2;
    }
}

void Jit::bx_helper(Jit* j, uint32_t target) { j->m_.bx(target); }

void Jit::unaligned_helper(Jit* j, uint32_t a) {
    j->fault_ = std::make_exception_ptr(MemFault{CpuError::Unaligned, a});
    j->m_.jit_exit = 2;
}

uint8_t* Jit::translate(uint32_t start) {
    struct Insn {
        const Slot* s;
        Uop u;
        uint32_t pc;
    };
    std::vector<Insn> insns;
    uint32_t pc = start;
    const uint32_t page = start >> kPageBits;
    while (insns.size() < kMaxInsns) {
        const Slot* s = host_.plain_slot(pc);
        if (!s) break;
        Uop u = describe(*s, pc, false);
        if (u.kind == Uop::It) {
            // The whole block, if it is data processing only: each instruction then
            // runs under its condition, and nothing leaves the block halfway.
            std::vector<Insn> body;
            uint32_t q = pc + s->len;
            uint8_t it = static_cast<uint8_t>(u.imm);
            bool ok = true;
            while (it && ok) {
                const Slot* t = (q >> kPageBits) == page ? host_.plain_slot(q) : nullptr;
                Uop v = t ? describe(*t, q, true) : Uop{};
                ok = t && !t->jumps && (v.kind == Uop::Dp || v.kind == Uop::Nop);
                if (!ok) break;
                v.cond = static_cast<uint8_t>(it >> 4);
                body.push_back({t, v, q});
                q += t->len;
                it = (it & 7) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
            }
            if (!ok || (q >> kPageBits) != page || insns.size() + 1 + body.size() > kMaxInsns) break;
            insns.push_back({s, u, pc});
            insns.insert(insns.end(), body.begin(), body.end());
            pc = q;
            continue;
        }
        const bool ends = ends_block(u);
        if (u.kind == Uop::Unsupported || (s->jumps && !ends)) break;
        insns.push_back({s, u, pc});
        pc += s->len;
        if (ends || (pc >> kPageBits) != page) break;
    }
    const size_t k = insns.size();
    if (k == 0 || (k == 1 && !insns[0].s->jumps)) return nullptr;

    auto in_flash = [&](uint32_t a) { return (a & ~0x08000000u) < timing_.flash_size; };
    const uint32_t flash_wait = manual() ? timing_.flash_latency : 0;
    // What each instruction adds to `extra` that is known now: the wait of a
    // literal load from flash (before its access) and its own cycles (after).
    std::vector<int64_t> pre(k, 0), before(k + 1, 0);
    for (size_t i = 0; i < k; ++i) {
        const Uop& u = insns[i].u;
        if (u.kind == Uop::Mem && u.load && u.rn < 0 && in_flash(u.k)) pre[i] = flash_wait;
        before[i + 1] = before[i] + pre[i] + insns[i].s->cyc;
    }
    // From the start of the first to the start of the last.
    const uint64_t cost = static_cast<uint64_t>(static_cast<int64_t>(k - 1) + before[k - 1]);
    // After instruction i's access (with `extra` as the interpreter has it then):
    // the cycles to the start of the last instruction.
    auto rest = [&](size_t i) -> uint32_t {
        const int64_t r = insns[i].s->cyc + (i + 1 < k ? static_cast<int64_t>(k - 2 - i) + before[k - 1] - before[i + 1] : 0);
        return static_cast<uint32_t>(r < 0 ? 0 : r);
    };

    Emitter e{code_ + used_};
    std::memcpy(e.p, &cost, 8);
    e.p += 8;
    uint8_t* const entry = e.p;

    struct Exit {
        uint8_t* at;  // the rel32 to patch
        uint32_t next, last;
        uint32_t d_retired;
        int64_t d_extra;
    };
    std::vector<Exit> exits;
    struct Cold {
        uint8_t* at;
        uint8_t* resume;
        size_t i;
        uint32_t rest;
        bool load, sign;
        uint8_t size;
        int8_t value;  // a store's register (-1: an alignment fault, no access)
    };
    std::vector<Cold> colds;

    uint8_t* const body = entry + 2 * kStub;
    // The two ways in from another block: after a taken branch (with the cycle a
    // sequential-only fold or a misaligned 32-bit target costs) and in sequence.
    const Slot& first = *insns[0].s;
    const uint32_t taken_adj =
        manual() ? first.seq + ((start & 2) && first.len == 4 ? 1u : 0u) : 0u;
    for (int which = 0; which < 2; ++which) {
        Emitter s{entry + which * kStub};
        const uint32_t adj = which == 0 ? taken_adj : 0;
        s.op_m({0x8B}, true, RAX, RBP, -1, kRetired);
        s.op_m({0x03}, true, RAX, RBP, -1, kExtra);
        s.rex(true, 0, 0, RAX);
        s.b(0x05);  // add rax, imm32
        s.d32(static_cast<uint32_t>(cost + adj));
        s.op_m({0x3B}, true, RAX, RBP, -1, kDeadline);
        uint8_t* bail = s.jcc(AE);
        s.alu_mi64(0, RBP, kRetired, 1);
        if (adj) s.alu_mi64(0, RBP, kExtra, static_cast<int32_t>(adj));
        s.jmp_to(body);
        Emitter::patch(bail, s.p);
        s.mov_mi(RBX, kPc, start);
        s.mov_mi(RBX, kNext, start);
        s.mov_ri(RAX, which == 0 ? 1 : 0);
        s.jmp_to(epilogue_);
        while (s.p < entry + (which + 1) * kStub) s.b(0xCC);
    }

    e.p = body;
    auto reg = [](int r) { return off_r(r); };
    // The registers the block uses most live in host registers for its length:
    // loaded on the way in, written back on every way out and around each call.
    static constexpr uint8_t kHost[] = {R15, RSI, RDI, R8, R9, R10, R11};  // r15 outlives a call
    int8_t host_of[16];
    std::memset(host_of, -1, sizeof host_of);
    bool written[16] = {};
    // Per instruction: the registers written before it, and those it or any after it touch.
    std::vector<uint16_t> written_before(k + 1, 0), touched_from(k + 1, 0);
    {
        int uses[16] = {};
        uint16_t touched = 0;
        auto use = [&](int r) {
            if (r >= 0 && r < 15) ++uses[r], touched = static_cast<uint16_t>(touched | 1u << r);
        };
        for (size_t i = 0; i < k; ++i) {
            const Uop& u = insns[i].u;
            touched = 0;
            bool was[16];
            std::memcpy(was, written, sizeof was);
            use(u.rd), use(u.rn), use(u.rm), use(u.ra), use(u.cbz);
            if (u.kind == Uop::Dp && u.rd >= 0) written[u.rd] = true;
            if (u.kind == Uop::Mem && u.load) written[u.rd] = true;
            if (u.kind == Uop::Mem && u.writeback) written[u.rn] = true;
            if (u.link) use(14), written[14] = true;
            if (u.kind == Uop::Push || u.kind == Uop::Pop) {
                use(13), use(13);
                written[13] = true;
                for (int r = 0; r < 15; ++r)
                    if (u.imm >> r & 1) {
                        use(r);
                        if (u.kind == Uop::Pop) written[r] = true;
                    }
            }
            uint16_t wb = 0;
            for (int r = 0; r < 15; ++r)
                if (was[r]) wb = static_cast<uint16_t>(wb | 1u << r);
            written_before[i] = wb;
            touched_from[i] = touched;
        }
        for (size_t i = k; i-- > 0;) touched_from[i] = static_cast<uint16_t>(touched_from[i] | touched_from[i + 1]);
        size_t n = 0;
        for (int round = 0; round < 16 && n < sizeof kHost; ++round) {
            int best = -1;
            for (int r = 0; r < 15; ++r)
                if (host_of[r] < 0 && uses[r] >= 2 && (best < 0 || uses[r] > uses[best])) best = r;
            if (best < 0) break;
            host_of[best] = static_cast<int8_t>(kHost[n++]);
        }
    }
    auto get = [&](unsigned host, int r) {
        if (host_of[r] >= 0) {
            if (static_cast<unsigned>(host_of[r]) != host) e.alu_rr(0x89, host, static_cast<unsigned>(host_of[r]));
        } else {
            e.load(host, RBX, reg(r));
        }
    };
    auto put = [&](int r, unsigned host) {
        if (host_of[r] >= 0) e.alu_rr(0x89, static_cast<unsigned>(host_of[r]), host);
        else e.store(host, RBX, reg(r));
    };
    auto load_all = [&]() {
        for (int r = 0; r < 15; ++r)
            if (host_of[r] >= 0) e.load(static_cast<unsigned>(host_of[r]), RBX, reg(r));
    };
    auto write_back = [&](uint16_t only = 0xFFFF) {
        for (int r = 0; r < 15; ++r)
            if (host_of[r] >= 0 && written[r] && (only >> r & 1)) e.store(static_cast<unsigned>(host_of[r]), RBX, reg(r));
    };
    // After a call: the host registers it may have changed that the rest of the block needs.
    auto reload = [&](uint16_t which) {
        for (int r = 0; r < 15; ++r)
            if (host_of[r] >= 0 && host_of[r] != R15 && (which >> r & 1)) e.load(static_cast<unsigned>(host_of[r]), RBX, reg(r));
    };
    load_all();
    // Second operand into ecx; for a logical op that sets C, the shifter's carry into C.
    auto operand2 = [&](const Uop& u, bool carry) {
        if (u.rm < 0) {
            e.mov_ri(RCX, u.imm);
            return;
        }
        get(RCX, u.rm);
        const unsigned n = u.amount;
        switch (u.shift) {
        case LSL:
            if (n == 0) return;
            e.shift_ri(4, RCX, static_cast<uint8_t>(n));
            break;
        case LSR:
        case ASR:
            if (n == 32) {
                e.op_r({0x0F, 0xBA}, false, 4, RCX);  // bt ecx, 31
                e.b(31);
                if (carry) e.setcc(B, RBX, kC);
                if (u.shift == LSR) e.alu_rr(0x31, RCX, RCX);
                else e.shift_ri(7, RCX, 31);
                return;
            }
            e.shift_ri(u.shift == LSR ? 5 : 7, RCX, static_cast<uint8_t>(n));
            break;
        case ROR:
            if (n == 0) return;
            e.shift_ri(1, RCX, static_cast<uint8_t>(n));
            break;
        default:  // RRX: C in, bit 0 out
            e.cmp_mi8(RBX, kC, 1);
            e.b(0xF5);  // cmc
            e.op_r({0xD1}, false, 3, RCX);  // rcr ecx, 1
            break;
        }
        if (carry) e.setcc(B, RBX, kC);
    };
    auto nz = [&]() {
        e.alu_rr(0x85, RAX, RAX);
        e.setcc(S, RBX, kN);
        e.setcc(E, RBX, kZ);
    };

    // The counts of the instructions done (the first was counted on the way in),
    // and the last of them for the core's loop detection.
    auto count = [&](uint32_t d_retired, int64_t d_extra, uint32_t last) {
        if (d_retired) e.alu_mi64(0, RBP, kRetired, static_cast<int32_t>(d_retired));
        if (d_extra) e.alu_mi64(0, RBP, kExtra, static_cast<int32_t>(d_extra));
        e.mov_mi(RBP, kLastPc, last);
    };
    // Out to the dispatcher, to go on at `next`: 0 in sequence, 1 after a taken branch, 3 at a fault.
    auto exit_to = [&](uint32_t next, uint32_t code) {
        e.mov_mi(RBX, kPc, next);
        e.mov_mi(RBX, kNext, next);
        e.mov_ri(RAX, code);
        e.jmp_to(epilogue_);
    };
    // A jump taken when the condition passes, on the flags as they are.
    auto jump_if = [&](unsigned cond) -> uint8_t* {
        const int32_t f[4] = {kZ, kC, kN, kV};
        switch (cond >> 1) {
        case 0: case 1: case 2: case 3:
            e.cmp_mi8(RBX, f[cond >> 1], 0);
            return e.jcc((cond & 1) ? E : NE);
        case 4:  // HI: C and not Z
            e.op_m({0x0F, 0xB6}, false, RAX, RBX, -1, kZ);
            e.alu_ri(6, RAX, 1);
            e.op_m({0x22}, false, RAX, RBX, -1, kC);
            return e.jcc((cond & 1) ? E : NE);
        case 5:  // GE: N == V
            e.op_m({0x0F, 0xB6}, false, RAX, RBX, -1, kN);
            e.op_m({0x3A}, false, RAX, RBX, -1, kV);
            return e.jcc((cond & 1) ? NE : E);
        default:  // GT: not Z and N == V
            e.op_m({0x0F, 0xB6}, false, RAX, RBX, -1, kN);
            e.op_m({0x32}, false, RAX, RBX, -1, kV);
            e.op_m({0x0A}, false, RAX, RBX, -1, kZ);
            return e.jcc((cond & 1) ? NE : E);
        }
    };
    // One access at the address in eax (a load leaves its value there): the
    // flash's wait, the page, host memory or the slow path.
    auto access = [&](size_t i, bool load, unsigned size, bool sign, int value, bool flash_check) {
        if (load && flash_wait && flash_check) {
            // A data read from flash waits: the instructions after it start
            // later than the block was entered for, so the deadline is looked at again.
            e.alu_rr(0x89, RDX, RAX);
            e.alu_ri(4, RDX, 0xF7FFFFFF);
            e.alu_ri(7, RDX, timing_.flash_size);
            uint8_t* skip = e.jcc(AE);
            e.alu_mi64(0, RBP, kExtra, static_cast<int32_t>(flash_wait));
            e.op_m({0x8B}, true, RDX, RBP, -1, kRetired);
            e.op_m({0x03}, true, RDX, RBP, -1, kExtra);
            e.op_r({0x81}, true, 0, RDX);
            e.d32(static_cast<uint32_t>(static_cast<int64_t>(i) + before[i] + rest(i)));
            e.op_m({0x3B}, true, RDX, RBP, -1, kDeadline);
            uint8_t* in_time = e.jcc(B);
            e.mov_mi8(RBX, kExit, 1);
            Emitter::patch(in_time, e.p);
            Emitter::patch(skip, e.p);
        }
        e.alu_rr(0x89, RDX, RAX);
        e.shift_ri(5, RDX, kPageBits);
        e.op_m({0x8B}, true, RDX, load ? R13 : R14, RDX, 0);  // mov rdx, [table + rdx*8]
        e.p[-5] = static_cast<uint8_t>(e.p[-5] | 0xC0);          // (the SIB byte's scale: 8)
        e.op_r({0x85}, true, RDX, RDX);
        uint8_t* cold = e.jcc(E);
        e.alu_rr(0x89, RCX, RAX);
        e.alu_ri(4, RCX, kPageSize - 1);
        uint8_t* cold2 = nullptr;
        if (size > 1) {
            e.alu_ri(7, RCX, kPageSize - size);
            cold2 = e.jcc(A);
        }
        if (load) {
            switch (size | (sign ? 8 : 0)) {
            case 4: e.op_m({0x8B}, false, RAX, RDX, RCX, 0); break;
            case 2: e.op_m({0x0F, 0xB7}, false, RAX, RDX, RCX, 0); break;
            case 1: e.op_m({0x0F, 0xB6}, false, RAX, RDX, RCX, 0); break;
            case 10: e.op_m({0x0F, 0xBF}, false, RAX, RDX, RCX, 0); break;
            default: e.op_m({0x0F, 0xBE}, false, RAX, RDX, RCX, 0); break;
            }
        } else {
            e.op_r({0x01}, true, RCX, RDX);  // add rdx, rcx
            get(RCX, value);
            switch (size) {
            case 4: e.op_m({0x89}, false, RCX, RDX, -1, 0); break;
            case 2: e.op_m({0x89}, false, RCX, RDX, -1, 0, true); break;
            default: e.op_m({0x88}, false, RCX, RDX, -1, 0); break;
            }
        }
        uint8_t* resume = e.p;
        const uint8_t sz = static_cast<uint8_t>(size);
        colds.push_back({cold, resume, i, rest(i), load, sign, sz, static_cast<int8_t>(value)});
        if (cold2) colds.push_back({cold2, resume, i, rest(i), load, sign, sz, static_cast<int8_t>(value)});
    };
    // LDM/STM-like instructions need a word-aligned base: else the interpreter's fault.
    auto need_aligned = [&](size_t i) {
        e.b(0xA8);  // test al, 3
        e.b(3);
        colds.push_back({e.jcc(NE), nullptr, i, 0, false, false, 4, -1});
    };
    // A branch to a register's value (in eax), as BX does it: interworking and
    // exception returns through the Machine, the refill, then on into the block there.
    auto dynamic_branch = [&](size_t i, uint32_t pc_i, uint32_t fall, uint32_t taken) {
        write_back();
        e.mov_mi(RBX, kNext, fall);
        e.b(0xA8);  // test al, 1
        e.b(1);
        uint8_t* slow1 = e.jcc(E);
        e.op_m({0x83}, false, 7, RBX, -1, static_cast<int32_t>(offsetof(Machine, ipsr)));  // cmp dword [ipsr], 0
        e.b(0);
        uint8_t* plain = e.jcc(E);
        e.alu_ri(7, RAX, 0xF0000000);
        uint8_t* slow2 = e.jcc(AE);
        Emitter::patch(plain, e.p);
        e.alu_ri(4, RAX, ~1u);
        e.store(RAX, RBX, kNext);
        uint8_t* done = e.jmp();
        Emitter::patch(slow1, e.p);
        Emitter::patch(slow2, e.p);
        e.op_r({0x89}, true, R12, RDI);
        e.alu_rr(0x89, RSI, RAX);
        e.call(reinterpret_cast<const void*>(&Jit::bx_helper));
        Emitter::patch(done, e.p);
        count(static_cast<uint32_t>(i), before[i + 1], pc_i);
        e.load(RDX, RBX, kNext);
        e.store(RDX, RBX, kPc);
        e.alu_ri(7, RDX, fall);
        uint8_t* not_taken = e.jcc(E);
        if (manual()) {
            if (taken) e.alu_mi64(0, RBP, kExtra, static_cast<int32_t>(taken));
            if (timing_.flash_latency) {
                e.load(RCX, RBX, kNext);
                e.alu_ri(4, RCX, 0xF7FFFFFF);
                e.alu_ri(7, RCX, timing_.flash_size);
                uint8_t* nf = e.jcc(AE);
                uint8_t* nf2 = nullptr;
                if (!timing_.prefetch) {
                    e.load(RCX, RBX, kNext);
                    e.alu_ri(4, RCX, 7);
                    nf2 = e.jcc(E);
                }
                e.alu_mi64(0, RBP, kExtra, static_cast<int32_t>(timing_.flash_latency));
                Emitter::patch(nf, e.p);
                if (nf2) Emitter::patch(nf2, e.p);
            }
        }
        // On into the target's block: not with an event pending, nor on a short jump back.
        e.cmp_mi8(RBX, kPending, 0);
        uint8_t* no1 = e.jcc(NE);
        e.cmp_mi8(RBX, kExit, 0);
        uint8_t* no2 = e.jcc(NE);
        e.load(RDX, RBX, kNext);
        e.alu_ri(7, RDX, pc_i);
        uint8_t* ahead = e.jcc(AE);
        e.mov_ri(RCX, pc_i);
        e.alu_rr(0x29, RCX, RDX);
        e.alu_ri(7, RCX, g_.loop_span);
        uint8_t* no3 = e.jcc(BE);
        Emitter::patch(ahead, e.p);
        e.alu_rr(0x89, RCX, RDX);
        e.shift_ri(5, RCX, kPageBits);
        e.mov_ri64(RAX, reinterpret_cast<uint64_t>(pages_.data()));
        e.op_m({0x8B}, true, RAX, RAX, RCX, 0);  // mov rax, [pages + rcx*8]
        e.p[-5] = static_cast<uint8_t>(e.p[-5] | 0xC0);
        e.op_r({0x85}, true, RAX, RAX);
        uint8_t* no4 = e.jcc(E);
        e.alu_rr(0x89, RCX, RDX);
        e.alu_ri(4, RCX, kPageSize - 2);
        e.op_m({0x8B}, true, RAX, RAX, RCX, static_cast<int32_t>(offsetof(Page, entry)));  // [rax + rcx*4]
        e.p[-5] = static_cast<uint8_t>(e.p[-5] | 0x80);
        e.op_r({0x85}, true, RAX, RAX);
        uint8_t* no5 = e.jcc(E);
        e.b(0xFF);  // jmp rax
        e.b(0xE0);
        for (uint8_t* at : {no1, no2, no3, no4, no5}) Emitter::patch(at, e.p);
        e.mov_ri(RAX, 1);
        e.jmp_to(epilogue_);
        Emitter::patch(not_taken, e.p);
        e.mov_ri(RAX, 0);
        e.jmp_to(epilogue_);
    };

    // Where each instruction's code starts, for a jump back into the block.
    std::vector<uint8_t*> code_at(k, nullptr);
    // A taken branch back to an instruction of this block (not one inside an
    // IT block, which would run there without its condition): the counts go on
    // as if the block had been entered there, and the registers stay where they are.
    auto index_of = [&](uint32_t target) -> int {
        for (size_t t = 0; t < k; ++t)
            if (insns[t].pc == target)
                return insns[t].u.kind != Uop::Branch && insns[t].u.cond != 14 ? -1 : static_cast<int>(t);
        return -1;
    };
    bool loops = false;  // then every register the block writes may be a host register's only
    auto loop_back = [&](size_t i, size_t t, int64_t taken_cost) {
        loops = true;
        const Slot& head = *insns[t].s;
        const int64_t adj = manual() ? head.seq + ((insns[t].pc & 2) && head.len == 4 ? 1 : 0) : 0;
        const int64_t to_last = static_cast<int64_t>(k - 1 - t) + before[k - 1] - before[t];
        // The instruction at t must start, and the last one after it, before the deadline.
        e.op_m({0x8B}, true, RAX, RBP, -1, kRetired);
        e.op_m({0x03}, true, RAX, RBP, -1, kExtra);
        e.rex(true, 0, 0, RAX);
        e.b(0x05);  // add rax, imm32
        e.d32(static_cast<uint32_t>(static_cast<int64_t>(i) + before[i + 1] + taken_cost + adj + to_last));
        e.op_m({0x3B}, true, RAX, RBP, -1, kDeadline);
        uint8_t* late = e.jcc(AE);
        e.alu_mi64(0, RBP, kRetired, static_cast<int32_t>(i + 1 - t));
        e.alu_mi64(0, RBP, kExtra, static_cast<int32_t>(before[i + 1] + taken_cost + adj - before[t]));
        e.jmp_to(code_at[t]);
        Emitter::patch(late, e.p);
    };

    for (size_t i = 0; i < k; ++i) {
        const Insn& in = insns[i];
        const Uop& u = in.u;
        const uint32_t fall = in.pc + in.s->len;
        code_at[i] = e.p;
        // Inside an IT block: an instruction whose condition fails takes one cycle.
        uint8_t* cond_end = nullptr;
        if (u.kind != Uop::Branch && u.cond != 14) {
            uint8_t* run = jump_if(u.cond);
            if (in.s->cyc) e.alu_mi64(5, RBP, kExtra, in.s->cyc);
            cond_end = e.jmp();
            Emitter::patch(run, e.p);
        }
        switch (u.kind) {
        case Uop::Nop:
        case Uop::It: break;
        case Uop::Dp: {
            const bool lcarry = u.flags == Uop::NZC && logical(u.op);
            switch (u.op) {
            case Uop::Mul:
            case Uop::Mla:
            case Uop::Mls:
                get(RAX, u.rn);
                get(RCX, u.rm);
                e.op_r({0x0F, 0xAF}, false, RAX, RCX);  // imul eax, ecx
                if (u.op != Uop::Mul) {
                    get(RDX, u.ra);
                    if (u.op == Uop::Mla) {
                        e.alu_rr(0x01, RAX, RDX);
                    } else {
                        e.alu_rr(0x29, RDX, RAX);
                        e.alu_rr(0x89, RAX, RDX);
                    }
                }
                if (u.flags != Uop::NoFlags) nz();
                break;
            case Uop::Movt:
                get(RAX, u.rd);
                e.alu_ri(4, RAX, 0xFFFF);
                e.alu_ri(1, RAX, u.imm << 16);
                break;
            case Uop::Sxth:
            case Uop::Sxtb:
            case Uop::Uxth:
            case Uop::Uxtb: {
                operand2(u, false);
                static constexpr uint8_t kExt[] = {0xBF, 0xBE, 0xB7, 0xB6};
                e.op_r({0x0F, kExt[u.op - Uop::Sxth]}, false, RAX, RCX);
                break;
            }
            default: {
                operand2(u, lcarry);
                if (u.op != Uop::Mov && u.op != Uop::Mvn) {
                    if (u.rn >= 0) get(RAX, u.rn);
                    else e.mov_ri(RAX, u.k);
                }
                switch (u.op) {
                case Uop::And: e.alu_rr(0x21, RAX, RCX); break;
                case Uop::Bic:
                    e.op_r({0xF7}, false, 2, RCX);
                    e.alu_rr(0x21, RAX, RCX);
                    break;
                case Uop::Orr: e.alu_rr(0x09, RAX, RCX); break;
                case Uop::Orn:
                    e.op_r({0xF7}, false, 2, RCX);
                    e.alu_rr(0x09, RAX, RCX);
                    break;
                case Uop::Eor: e.alu_rr(0x31, RAX, RCX); break;
                case Uop::Mov: e.alu_rr(0x89, RAX, RCX); break;
                case Uop::Mvn:
                    e.op_r({0xF7}, false, 2, RCX);
                    e.alu_rr(0x89, RAX, RCX);
                    break;
                case Uop::Add: e.alu_rr(0x01, RAX, RCX); break;
                case Uop::Adc:
                    e.cmp_mi8(RBX, kC, 1);
                    e.b(0xF5);
                    e.alu_rr(0x11, RAX, RCX);
                    break;
                case Uop::Sbc:
                    e.cmp_mi8(RBX, kC, 1);  // CF = borrow in = !C
                    e.alu_rr(0x19, RAX, RCX);
                    break;
                case Uop::Sub: e.alu_rr(0x29, RAX, RCX); break;
                default:  // Rsb
                    e.alu_rr(0x29, RCX, RAX);
                    e.alu_rr(0x89, RAX, RCX);
                    break;
                }
                if (u.flags == Uop::NZCV) {
                    e.setcc(S, RBX, kN);
                    e.setcc(E, RBX, kZ);
                    const bool add = u.op == Uop::Add || u.op == Uop::Adc;
                    e.setcc(add ? B : AE, RBX, kC);  // x86 subtracts with a borrow, ARM with a carry
                    e.setcc(O, RBX, kV);
                } else if (u.flags != Uop::NoFlags) {
                    nz();
                    if (u.flags == Uop::NZC && u.imm_carry >= 0 && u.rm < 0)
                        e.mov_mi8(RBX, kC, static_cast<uint8_t>(u.imm_carry));
                }
                break;
            }
            }
            if (u.rd >= 0) put(u.rd, RAX);
            break;
        }
        case Uop::Mem: {
            // The address into eax.
            if (u.rn < 0) {
                e.mov_ri(RAX, u.k);
            } else {
                get(RAX, u.rn);
                if (u.index) {
                    if (u.rm >= 0) {
                        get(RCX, u.rm);
                        if (u.amount) e.shift_ri(4, RCX, u.amount);
                        e.alu_rr(0x01, RAX, RCX);
                    } else if (u.imm) {
                        e.alu_ri(0, RAX, u.imm);
                    }
                }
            }
            access(i, u.load, u.size, u.sign, u.rd, u.rn >= 0);
            if (u.load) put(u.rd, RAX);
            if (u.writeback) {
                get(RCX, u.rn);
                e.alu_ri(0, RCX, u.imm);
                put(u.rn, RCX);
            }
            e.cmp_mi8(RBX, kExit, 0);
            exits.push_back({e.jcc(NE), fall, in.pc, static_cast<uint32_t>(i), before[i + 1]});
            break;
        }
        case Uop::Push:
        case Uop::Pop: {
            const bool push = u.kind == Uop::Push;
            const uint32_t n = static_cast<uint32_t>(__builtin_popcount(u.imm));
            uint32_t at = 0;
            for (int r = 0; r < 16; ++r) {
                if (!(u.imm >> r & 1)) continue;
                get(RAX, 13);
                const uint32_t off = push ? at - 4 * n : at;
                if (off) e.alu_ri(0, RAX, off);
                if (at == 0) need_aligned(i);
                access(i, !push, 4, false, r, true);
                // What a pop reads is kept until every read is done, as a fault leaves the registers.
                if (!push) e.store(RAX, RBX, static_cast<int32_t>(offsetof(Machine, jit_tmp) + at));
                at += 4;
            }
            at = 0;
            if (!push)
                for (int r = 0; r < 15; ++r)
                    if (u.imm >> r & 1) {
                        e.load(RAX, RBX, static_cast<int32_t>(offsetof(Machine, jit_tmp) + at));
                        put(r, RAX);
                        at += 4;
                    }
            get(RAX, 13);
            e.alu_ri(push ? 5 : 0, RAX, 4 * n);
            put(13, RAX);
            if (!push && (u.imm >> 15 & 1)) {
                e.load(RAX, RBX, static_cast<int32_t>(offsetof(Machine, jit_tmp) + 4 * (n - 1)));
                dynamic_branch(i, in.pc, fall, in.s->taken);
                break;
            }
            e.cmp_mi8(RBX, kExit, 0);
            exits.push_back({e.jcc(NE), fall, in.pc, static_cast<uint32_t>(i), before[i + 1]});
            break;
        }
        case Uop::Bx:
            get(RAX, u.rm);
            if (u.link) {
                e.mov_ri(RCX, (in.pc + 2) | 1);
                put(14, RCX);
            }
            dynamic_branch(i, in.pc, fall, in.s->taken);
            break;
        case Uop::Branch: {
            if (u.link) {
                e.mov_ri(RAX, fall | 1);
                put(14, RAX);
            }
            const bool taken_is_fall = u.target == fall;
            const uint32_t taken_cost = manual() ? refill_cycles(timing_, in.s->taken, u.target) : 0;
            uint8_t* to_taken = nullptr;
            if (taken_is_fall) {
                // Both ways are the fall-through (no refill): nothing to test.
            } else if (u.cbz >= 0) {
                get(RAX, u.cbz);
                e.alu_rr(0x85, RAX, RAX);
                to_taken = e.jcc(u.cbnz ? NE : E);
            } else if (u.cond != 14) {
                to_taken = jump_if(u.cond);
            }
            const bool always = !taken_is_fall && u.cbz < 0 && u.cond == 14;
            auto chain = [&](uint32_t target, uint32_t extra_cost, bool taken) {
                // A short jump back closing a loop the core skips goes to the core;
                // any other loop runs on here.
                const bool to_core = target < in.pc && in.pc - target <= g_.loop_span && g_.skips_loop &&
                                     g_.skips_loop(g_.client, target, in.pc);
                const int t = taken && !to_core ? index_of(target) : -1;
                if (t >= 0 && t <= static_cast<int>(i)) loop_back(i, static_cast<size_t>(t), extra_cost);
                write_back();
                count(static_cast<uint32_t>(i), before[i + 1] + extra_cost, in.pc);
                uint8_t* no_chain[2] = {nullptr, nullptr};
                if (!to_core) {
                    Page& tp = page_of(target);
                    e.cmp_mi8(RBX, kPending, 0);
                    no_chain[0] = e.jcc(NE);
                    e.mov_ri64(RAX, reinterpret_cast<uint64_t>(&tp.entry[(target & (kPageSize - 1)) >> 1]));
                    e.op_m({0x8B}, true, RAX, RAX, -1, 0);
                    e.op_r({0x85}, true, RAX, RAX);
                    no_chain[1] = e.jcc(E);
                    if (!taken) e.add_rax(kStub);
                    e.b(0xFF);  // jmp rax
                    e.b(0xE0);
                }
                for (uint8_t* at : no_chain)
                    if (at) Emitter::patch(at, e.p);
                exit_to(target, taken ? 1 : 0);
            };
            if (always) {
                chain(u.target, taken_cost, true);
            } else {
                chain(fall, 0, false);
                if (to_taken) {
                    Emitter::patch(to_taken, e.p);
                    chain(u.target, taken_cost, true);
                }
            }
            break;
        }
        default: break;
        }
        if (cond_end) Emitter::patch(cond_end, e.p);
        if (ends_block(u)) break;
        if (i + 1 == k) {
            // The run ends before an instruction the block leaves to the interpreter.
            write_back();
            count(static_cast<uint32_t>(i), before[i + 1], in.pc);
            exit_to(fall, 0);
        }
    }

    // Ways out in the middle: after an access the core saw (0), or at a fault (3).
    auto leave = [&](uint32_t next, uint32_t last, uint32_t d_retired, int64_t d_extra, uint32_t code, bool back) {
        if (back) write_back();
        count(d_retired, d_extra, last);
        exit_to(next, code);
    };
    for (const Exit& x : exits) {
        Emitter::patch(x.at, e.p);
        leave(x.next, x.last, x.d_retired, x.d_extra, 0, true);
    }
    // The slow paths: the counts as the interpreter has them at this instruction,
    // the PC the core may look at, the access, then back or out at a fault.
    for (const Cold& c : colds) {
        const Insn& in = insns[c.i];
        Emitter::patch(c.at, e.p);
        if (!c.resume) {
            write_back();
            e.op_r({0x89}, true, R12, RDI);
            e.alu_rr(0x89, RSI, RAX);
            e.call(reinterpret_cast<const void*>(&Jit::unaligned_helper));
            leave(in.pc, in.pc, static_cast<uint32_t>(c.i), before[c.i] + pre[c.i], 3, false);
            continue;
        }
        const int32_t dr = static_cast<int32_t>(c.i), dx = static_cast<int32_t>(before[c.i] + pre[c.i]);
        if (dr) e.alu_mi64(0, RBP, kRetired, dr);
        if (dx) e.alu_mi64(0, RBP, kExtra, dx);
        e.mov_mi(RBX, kPc, in.pc);
        e.mov_mi(RBP, kLastPc, in.pc);
        if (!c.load) get(RCX, c.value);
        write_back(loops ? 0xFFFF : written_before[c.i]);
        e.op_r({0x89}, true, R12, RDI);
        e.alu_rr(0x89, RSI, RAX);
        e.mov_ri(RDX, c.size);
        if (c.load) {
            e.mov_ri(RCX, c.rest);
            e.call(reinterpret_cast<const void*>(&Jit::read_helper));
        } else {
            e.mov_ri(R8, c.rest);
            e.call(reinterpret_cast<const void*>(&Jit::write_helper));
        }
        if (dr) e.alu_mi64(5, RBP, kRetired, dr);
        if (dx) e.alu_mi64(5, RBP, kExtra, dx);
        e.alu_rr(0x89, RDX, RAX);  // the value read, past the reloads
        reload(loops ? 0xFFFF : static_cast<uint16_t>(written_before[c.i] | touched_from[c.i]));
        e.alu_rr(0x89, RAX, RDX);
        e.cmp_mi8(RBX, kExit, 2);
        uint8_t* fault = e.jcc(E);
        if (c.load && c.sign) e.op_r({0x0F, static_cast<uint8_t>(c.size == 1 ? 0xBE : 0xBF)}, false, RAX, RAX);
        e.jmp_to(c.resume);
        Emitter::patch(fault, e.p);
        leave(in.pc, in.pc, static_cast<uint32_t>(c.i), before[c.i] + pre[c.i], 3, false);
    }
    used_ = static_cast<size_t>(e.p - code_);
    used_ = (used_ + 15) & ~size_t{15};
    return entry;
}

}  // namespace vb::thumb
