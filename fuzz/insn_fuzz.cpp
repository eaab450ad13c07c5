// Instruction streams on both engines in lockstep: the input chooses registers,
// flags, memory contents and a stream of valid Thumb and Thumb-2 instructions from every
// encoding class; our engine and Unicorn must agree after each instruction.
// A difference is a crash, with both states and the instruction printed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cpu/arch/engine.h"
#include "cpu/thumb/thumb.h"
#include "cpu/thumb/thumb_ops.h"
#include "io/error.h"

namespace {

constexpr uint32_t kCodeBase = 0x08000000, kCodeSize = 0x1000;
constexpr uint32_t kRamBase = 0x20000000, kRamSize = 0x2000;
constexpr int kMaxSteps = 300;

// A client that lets a stream run to its end (or its first event). The rig maps
// no I/O: random addresses would make unaligned peripheral accesses, which the
// architecture leaves UNPREDICTABLE (the firmware runs in lockstep cover I/O).
class Client final : public vb::EngineClient {
public:
    vb::Engine* engine = nullptr;
    int steps = 0;
    // A board never stops inside an IT block (its stops wait for the block's end): nor does this.
    bool on_insn(uint32_t) override { return ++steps <= kMaxSteps || (engine->reg(vb::Reg::XPSR) & 0x0600FC00); }
    uint32_t io_read(uint32_t addr, unsigned size) override {
        const uint32_t v = addr * 0x9E3779B1u;
        return size == 4 ? v : v & ((1u << (8 * size)) - 1);
    }
    void io_write(uint32_t, unsigned, uint32_t) override {}
    void on_event(vb::CpuEvent, uint32_t, uint32_t) override { engine->stop(); }
    void on_ram_write(uint32_t, unsigned) override {}
    void on_mem_access(uint32_t, unsigned, bool) override {}
};

struct Rig {
    std::vector<uint8_t> code = std::vector<uint8_t>(kCodeSize), ram = std::vector<uint8_t>(kRamSize);
    vb::InsnGate gate;
    Client client;
    std::unique_ptr<vb::Engine> engine;
    Rig() {
        gate.deadline = UINT64_MAX;
        engine = vb::make_lockstep_engine(client, gate);
        client.engine = engine.get();
        engine->map_memory(kCodeBase, kCodeSize, code.data(), false);
        engine->map_memory(kRamBase, kRamSize, ram.data(), true);
    }
};

// Registers a stream may write: not SP or PC, and not r0, the exclusive pairs' base.
uint32_t reg(FuzzedDataProvider& in) {
    static const uint8_t kRegs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14};
    return kRegs[in.ConsumeIntegralInRange<size_t>(0, sizeof kRegs - 1)];
}
uint32_t low(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<uint32_t>(1, 7); }
uint32_t bits(FuzzedDataProvider& in, unsigned n) { return in.ConsumeIntegral<uint32_t>() & ((1u << n) - 1); }

// One instruction of a class chosen by the input, as (halfword, second halfword or -1).
struct Insn {
    uint16_t h1;
    int32_t h2 = -1;
};

// The stream places its branches itself (forward over NOPs), so that every
// target is an instruction boundary: the decoder's own test for flow changes.
bool is_control(const Insn& x) {
    vb::thumb::Slot s;
    vb::thumb::decode(x.h1, static_cast<uint16_t>(x.h2 < 0 ? 0 : x.h2), s);
    return s.may_branch;
}

Insn pick(FuzzedDataProvider& in, int only = -1) {
    const unsigned cls = only >= 0 ? static_cast<unsigned>(only) : in.ConsumeIntegralInRange<unsigned>(0, 23);
    const uint32_t d = reg(in), n = reg(in), m = reg(in);
    auto t16 = [](uint32_t a) { return Insn{static_cast<uint16_t>(a)}; };
    auto t32 = [](uint32_t a, uint32_t b) { return Insn{static_cast<uint16_t>(a), static_cast<int32_t>(b & 0xFFFF)}; };
    switch (cls) {
    case 0: return t16((bits(in, 13) & ~0x3Fu) | low(in) << 3 | low(in));        // shifts, ADD/SUB
    case 1: return t16(0x2000 | bits(in, 13));                                      // mov/cmp/add/sub imm8
    case 2: return t16(0x4000 | bits(in, 4) << 6 | low(in) << 3 | low(in));        // ALU
    case 3: return t16(0x4400 | (bits(in, 2) & 2) << 8 | (d & 8) << 4 | m << 3 | (d & 7));  // ADD/MOV high
    case 4: return t16(0x4800 | (bits(in, 11) & 0x7FF));                           // LDR literal
    case 5: return t16(0x5000 | bits(in, 6) << 6 | low(in) << 3 | low(in));        // register offset
    case 6: return t16(0x6000 | (bits(in, 13) & ~0x3Fu) | low(in) << 3 | low(in)); // immediate offset
    case 7: return t16(0x9000 | (bits(in, 12) & 0x8FF) | low(in) << 8);            // SP-relative
    case 8: return t16(0xA000 | (bits(in, 12) & 0x8FF) | low(in) << 8);            // ADR, ADD rd, SP
    case 9: return t16(0xB200 | bits(in, 2) << 6 | low(in) << 3 | low(in));        // extend
    case 10: return t16(0xBA00 | (bits(in, 1) ? 3u : bits(in, 1)) << 6 | low(in) << 3 | low(in));  // REV
    case 11: return t16((bits(in, 1) ? 0xBC00 : 0xB400) | (bits(in, 8) | 1));     // PUSH/POP
    case 12: return t16(0xC000 | bits(in, 1) << 11 | low(in) << 8 | (bits(in, 8) | 1));  // LDM/STM
    case 13: return t32(0xF000 | bits(in, 1) << 10 | bits(in, 5) << 4 | n, bits(in, 3) << 12 | d << 8 | bits(in, 8));
    case 14: return t32(0xEA00 | bits(in, 5) << 4 | n, bits(in, 3) << 12 | d << 8 | bits(in, 4) << 4 | m);
    case 15: return t32(0xF200 | bits(in, 1) << 10 | bits(in, 5) << 4 | n, bits(in, 3) << 12 | d << 8 | bits(in, 8));
    case 16: return t32(0xFA00 | bits(in, 4) << 4 | n, 0xF000 | d << 8 | bits(in, 4) << 4 | m);
    case 17: return t32(0xFB00 | bits(in, 3) << 4 | n, reg(in) << 12 | d << 8 | bits(in, 4) << 4 | m);
    case 18: return t32(0xFB80 | bits(in, 3) << 4 | n, reg(in) << 12 | d << 8 | bits(in, 4) << 4 | m);
    case 19: {  // single loads and stores, the base in RAM
        const uint32_t size = bits(in, 2) % 3;
        return t32(0xF800 | bits(in, 1) << 8 | bits(in, 1) << 7 | size << 5 | bits(in, 1) << 4 | low(in),
                   d << 12 | bits(in, 12));
    }
    case 20:  // LDRD/STRD
        return t32(0xE840 | bits(in, 1) << 8 | bits(in, 1) << 7 | bits(in, 1) << 5 | bits(in, 1) << 4 | low(in),
                   reg(in) << 12 | reg(in) << 8 | bits(in, 8));
    case 21: return t32(0xE880 | bits(in, 1) << 8 | bits(in, 1) << 4 | low(in), bits(in, 13) & 0x1FFE);  // LDM/STM.W
    case 22: return bits(in, 1) ? t32(0xF3EF, 0x8000 | d << 8) : t32(0xF380 | n, 0x8800);  // MRS, MSR APSR
    default: {  // anything at all in the 16-bit or the 32-bit space, as the decoder sorts it
        const uint32_t a = bits(in, 16), b = bits(in, 16);
        return (a >> 11) >= 0x1D ? t32(a, b) : t16(a);
    }
    }
}

// A filtered instruction: defined (our decoder leaves out UNDEFINED and
// UNPREDICTABLE encodings, where implementations may differ), not control.
Insn plain(FuzzedDataProvider& in, const std::vector<int>& classes = {}) {
    vb::thumb::Slot slot;
    for (int tries = 0; tries < 8; ++tries) {
        const Insn x = classes.empty() ? pick(in)
                                       : pick(in, classes[in.ConsumeIntegralInRange<size_t>(0, classes.size() - 1)]);
        if (((x.h1 >> 11) >= 0x1D) != (x.h2 >= 0) || is_control(x)) continue;
        // Coprocessor space: the Cortex-M3 raises NOCP; Unicorn reports an invalid instruction.
        if ((x.h1 & 0xEC00) == 0xEC00) continue;
        vb::thumb::decode(x.h1, static_cast<uint16_t>(x.h2 < 0 ? 0 : x.h2), slot);
        if (slot.fn != &vb::thumb::undefined) return x;
    }
    return Insn{0xBF00};
}

void put(std::vector<uint16_t>& s, const Insn& x) {
    s.push_back(x.h1);
    if (x.h2 >= 0) s.push_back(static_cast<uint16_t>(x.h2));
}

// The classes the translator takes (and those it leaves now and then).
const std::vector<int> kTranslated = {0, 1, 2, 3, 4, 5, 6, 6, 6, 7, 8, 9, 10, 11, 11, 12, 13, 14, 15, 16, 16, 17, 18, 18,
                                      19, 19, 19, 20, 21};

// TBB or TBH on a table right after it: an index in 0..n-1, then n targets, each a NOP before the rest.
void table_branch(FuzzedDataProvider& in, std::vector<uint16_t>& s) {
    const uint32_t r = low(in), n = in.ConsumeIntegralInRange<uint32_t>(1, 6);
    const bool half = in.ConsumeBool();
    s.push_back(static_cast<uint16_t>(0x2000 | r << 8 | in.ConsumeIntegralInRange<uint32_t>(0, n - 1)));  // movs r, #i
    s.push_back(0xE8DF), s.push_back(static_cast<uint16_t>(0xF000 | (half ? 0x10 : 0) | r));       // tbb/tbh [pc, r]
    const uint32_t table = half ? n : (n + 1) / 2;  // halfwords
    std::vector<uint8_t> bytes;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t e = table + j;
        bytes.push_back(static_cast<uint8_t>(e));
        if (half) bytes.push_back(static_cast<uint8_t>(e >> 8));
    }
    if (bytes.size() & 1) bytes.push_back(0);
    for (size_t j = 0; j < bytes.size(); j += 2) s.push_back(static_cast<uint16_t>(bytes[j] | bytes[j + 1] << 8));
    for (uint32_t j = 0; j < n; ++j) s.push_back(0xBF00);
}

// A loop back over one to six plain instructions, closed by a countdown of a
// low register (which the body may change too), a CBNZ, or a branch that never
// falls through: the run's deadline ends what the body does not.
void loop(FuzzedDataProvider& in, std::vector<uint16_t>& s, const std::vector<int>& classes) {
    const uint32_t r = low(in), kind = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    s.push_back(static_cast<uint16_t>(0x2000 | r << 8 | in.ConsumeIntegralInRange<uint32_t>(1, 9)));  // movs r, #n
    const size_t head = s.size();
    for (int i = in.ConsumeIntegralInRange<int>(1, 6); i > 0; --i) put(s, plain(in, classes));
    if (kind != 2) s.push_back(static_cast<uint16_t>(0x3800 | r << 8 | 1));  // subs r, #1
    // The branch's offset: from its own address + 4, in halfwords.
    const int32_t back = static_cast<int32_t>(head) - static_cast<int32_t>(s.size()) - 2;
    if (kind == 2 || back < -128) {
        s.push_back(static_cast<uint16_t>(0xE000 | (static_cast<uint32_t>(back) & 0x7FF)));  // b head
    } else if (kind == 3) {
        s.push_back(static_cast<uint16_t>(0xD100 | (static_cast<uint32_t>(back) & 0xFF)));  // bne head
    } else {
        // A conditional branch forward out of the loop, then a jump back: the loop's last pass leaves from within.
        s.push_back(static_cast<uint16_t>(0xD000 | 0));  // beq +0: over the jump back
        const int32_t b2 = static_cast<int32_t>(head) - static_cast<int32_t>(s.size()) - 2;
        s.push_back(static_cast<uint16_t>(0xE000 | (static_cast<uint32_t>(b2) & 0x7FF)));
    }
}

std::vector<uint16_t> stream(FuzzedDataProvider& in, const std::vector<int>& classes = {}) {
    std::vector<uint16_t> s;
    const size_t room = kCodeSize / 2 - 16;
    while (in.remaining_bytes() > 0 && s.size() < room) {
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: {  // an IT block of one to four plain instructions
            const unsigned cond = in.ConsumeIntegralInRange<unsigned>(0, 13);
            const unsigned mask = in.ConsumeIntegralInRange<unsigned>(1, 15);
            s.push_back(static_cast<uint16_t>(0xBF00 | cond << 4 | mask));
            for (int i = 4 - __builtin_ctz(mask); i > 0; --i) put(s, plain(in, classes));
            break;
        }
        case 1: {  // a forward branch over k NOPs
            const uint32_t k = in.ConsumeIntegralInRange<uint32_t>(1, 3), cond = in.ConsumeIntegralInRange<uint32_t>(0, 13);
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: s.push_back(static_cast<uint16_t>(0xD000 | cond << 8 | (k - 1))); break;   // B<c>
            case 1: s.push_back(static_cast<uint16_t>(0xB100 | bits(in, 1) << 11 | (k - 1) << 3 | low(in))); break;  // CB(N)Z
            case 2: s.push_back(0xF000), s.push_back(static_cast<uint16_t>(0xB800 | k)); break;  // B.W
            default: s.push_back(static_cast<uint16_t>(0xF000 | cond << 6)), s.push_back(static_cast<uint16_t>(0x8000 | k)); break;
            }
            for (uint32_t i = 0; i < k; ++i) s.push_back(0xBF00);
            break;
        }
        case 2: {  // an exclusive pair on r0
            const uint32_t sz = in.ConsumeIntegralInRange<uint32_t>(0, 2), t = reg(in);
            uint32_t st = reg(in);
            if (st == t) st = t == 12 ? 11 : 12;
            if (sz == 2) {
                s.push_back(0xE850), s.push_back(static_cast<uint16_t>(t << 12 | 0xF00));
                s.push_back(0xE840), s.push_back(static_cast<uint16_t>(t << 12 | st << 8));
            } else {
                s.push_back(0xE8D0), s.push_back(static_cast<uint16_t>(t << 12 | 0xF0F | (4 + sz) << 4));
                s.push_back(0xE8C0), s.push_back(static_cast<uint16_t>(t << 12 | 0xF00 | (4 + sz) << 4 | st));
            }
            break;
        }
        case 3:  // a loop of a few plain instructions (translated streams only)
            if (!classes.empty()) {
                loop(in, s, classes);
                break;
            }
            [[fallthrough]];
        case 4:
            if (!classes.empty()) {
                table_branch(in, s);
                break;
            }
            [[fallthrough]];
        default: put(s, plain(in, classes)); break;
        }
    }
    s.push_back(0xBE00);  // BKPT: the end
    return s;
}

// --- the translator against the interpreter ------------------------------------------

constexpr uint32_t kIoBase = 0x40000000, kIoSize = 0x1000;

// Counts as the core does, answers I/O with values that depend on the order of
// the accesses, makes each I/O access wait, and now and then makes one due at
// once (as an interrupt pended by a peripheral): all of it logged with its cycle.
class PlainClient final : public vb::EngineClient {
public:
    vb::Engine* engine = nullptr;
    vb::InsnGate gate;
    uint64_t stop_at = UINT64_MAX;
    int steps = 0;
    uint32_t due_every = 0, accesses = 0;
    struct Access {
        uint32_t addr, size, value;
        bool write;
        uint64_t cycle;
        bool operator==(const Access&) const = default;
    };
    std::vector<Access> log;
    std::vector<uint8_t> flags = std::vector<uint8_t>(kCodeSize / 2, 1);

    PlainClient() {
        gate.flash_flags = flags.data();
        gate.flash_base = kCodeBase;
        gate.flash_size = kCodeSize;
        gate.plain = gate.mask = 1;
        // Short jumps back come here; half the loops, by their addresses, count as
        // ones a core would skip (the translated code then leaves at each pass).
        gate.loop_span = 24;
        gate.skips_loop = [](void*, uint32_t head, uint32_t end) { return ((head ^ end) * 0x9E3779B1u) >> 31 != 0; };
    }
    uint64_t now() const { return gate.retired + gate.extra; }
    bool on_insn(uint32_t pc) override {
        if (++steps > 20000 || now() >= stop_at) return false;
        ++gate.retired;
        gate.last_pc = pc;
        return true;
    }
    void access(uint32_t addr, unsigned size, uint32_t value, bool write) {
        log.push_back({addr, size, value, write, gate.retired - 1 + gate.extra});
        gate.extra += 2;
        if (due_every && ++accesses % due_every == 0) gate.deadline = stop_at = std::min(stop_at, now());
    }
    uint32_t io_read(uint32_t addr, unsigned size) override {
        uint32_t v = (addr + static_cast<uint32_t>(log.size())) * 0x9E3779B1u;
        if (size < 4) v &= (1u << (8 * size)) - 1;
        access(addr, size, v, false);
        return v;
    }
    void io_write(uint32_t addr, unsigned size, uint32_t v) override { access(addr, size, v, true); }
    void on_event(vb::CpuEvent, uint32_t, uint32_t) override { engine->stop(); }
    void on_ram_write(uint32_t, unsigned) override {}
    void on_mem_access(uint32_t, unsigned, bool) override {}
};

struct PlainRig {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    PlainClient client;
    std::unique_ptr<vb::Engine> engine;
    explicit PlainRig(std::vector<uint8_t>& code, bool translate) {
        engine = vb::make_thumb_engine(client, client.gate, translate);
        client.engine = engine.get();
        engine->map_memory(kCodeBase, kCodeSize, code.data(), false);
        engine->map_memory(kRamBase, kRamSize, ram.data(), true);
        engine->map_io(kIoBase, kIoSize);
        engine->set_cycle_timing({vb::CycleModel::Manual, kCodeSize, 2, true});
    }
};

struct Start {
    std::vector<std::pair<vb::Reg, uint32_t>> regs;
    std::vector<uint8_t> ram;
    uint64_t deadline;
    uint32_t due_every;
};

// One run from `st` on each rig; any difference aborts with both states.
void compare_run(PlainRig& a, PlainRig& b, const Start& st, const char* what) {
    vb::CpuError err[2];
    PlainRig* rigs[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        PlainRig& r = *rigs[i];
        r.ram = st.ram;
        for (auto [reg, v] : st.regs) r.engine->set_reg(reg, v);
        r.client.gate.retired = r.client.gate.extra = 0;
        r.client.gate.last_pc = 1;
        r.client.gate.deadline = r.client.stop_at = st.deadline;
        r.client.due_every = st.due_every;
        r.client.accesses = 0;
        r.client.steps = 0;
        r.client.log.clear();
        err[i] = r.engine->run(kCodeBase | 1);
    }
    std::string diff;
    char line[160];
    for (int r = 0; r <= static_cast<int>(vb::Reg::CONTROL); ++r) {
        const auto reg = static_cast<vb::Reg>(r);
        const uint32_t x = a.engine->reg(reg), y = b.engine->reg(reg);
        if (x != y) {
            std::snprintf(line, sizeof line, "  register %d: translated %08x, interpreted %08x\n", r, x, y);
            diff += line;
        }
    }
    if (err[0] != err[1] || (err[0] != vb::CpuError::None && a.engine->error_address() != b.engine->error_address()))
        diff += "  the runs ended differently\n";
    if (a.client.gate.retired != b.client.gate.retired || a.client.gate.extra != b.client.gate.extra) {
        std::snprintf(line, sizeof line, "  counts: translated %llu + %llu, interpreted %llu + %llu\n",
                      static_cast<unsigned long long>(a.client.gate.retired), static_cast<unsigned long long>(a.client.gate.extra),
                      static_cast<unsigned long long>(b.client.gate.retired), static_cast<unsigned long long>(b.client.gate.extra));
        diff += line;
    }
    if (a.client.gate.last_pc != b.client.gate.last_pc) diff += "  last_pc differs\n";
    if (a.ram != b.ram) diff += "  RAM differs\n";
    if (!(a.client.log == b.client.log)) {
        std::snprintf(line, sizeof line, "  I/O differs: %zu accesses translated, %zu interpreted\n", a.client.log.size(),
                      b.client.log.size());
        diff += line;
    }
    if (!diff.empty()) {
        std::fprintf(stderr, "translator and interpreter differ (%s run):\n%s", what, diff.c_str());
        std::abort();
    }
}

struct TranslatorCase {
    int io_reg;
    uint32_t io_offset;
    uint64_t deadline;
    uint32_t due_every;
    bool div0_trap;
    explicit TranslatorCase(FuzzedDataProvider& in)
        : io_reg(in.ConsumeIntegralInRange<int>(1, 7)), io_offset(in.ConsumeIntegral<uint32_t>() & 0x3FC),
          deadline(in.ConsumeIntegralInRange<uint64_t>(1, 3000)), due_every(in.ConsumeIntegralInRange<uint32_t>(0, 8)),
          div0_trap(in.ConsumeBool()) {}
};

void translator_check(const TranslatorCase& c, const std::vector<uint16_t>& s, const std::vector<uint8_t>& ram,
                      const std::vector<std::pair<vb::Reg, uint32_t>>& regs) {
    static std::vector<uint8_t> code(kCodeSize);
    static PlainRig translated(code, true), interpreted(code, false);
    std::memset(code.data(), 0xFF, kCodeSize);
    std::memcpy(code.data(), s.data(), s.size() * 2);
    for (PlainRig* r : {&translated, &interpreted}) {
        r->engine->invalidate_all();
        r->engine->set_usage_traps(c.div0_trap, false);  // a divide by zero then stops the run at it
    }
    // Loops run until the deadline: every run has one.
    constexpr uint64_t kRunCycles = 15000;
    Start st{regs, ram, kRunCycles, 0};
    // One of the bases in I/O space: the accesses through it take the slow paths.
    st.regs.push_back({static_cast<vb::Reg>(c.io_reg), kIoBase + 0x400 + c.io_offset});
    // The first run marks the code plain as it goes; the second translates it,
    // and stops at a deadline and where an access makes one due.
    compare_run(translated, interpreted, st, "first");
    st.deadline = c.deadline;
    st.due_every = c.due_every;
    compare_run(translated, interpreted, st, "second");
    st.deadline = kRunCycles;
    st.due_every = 0;
    compare_run(translated, interpreted, st, "third");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh pair of engines now and then: after some 100,000 streams on one
    // instance, Unicorn 2.0.1 once crashed in its own translation-cache
    // invalidation (page_collection_lock), which no single input repeats.
    static std::unique_ptr<Rig> fresh;
    static unsigned used = 0;
    if (!fresh || ++used % 5000 == 0) fresh = std::make_unique<Rig>();
    Rig& rig = *fresh;
    FuzzedDataProvider in(data, size);
    std::memset(rig.ram.data(), 0, kRamSize);
    const std::vector<uint8_t> fill = in.ConsumeBytes<uint8_t>(256);
    for (size_t i = 0; i < kRamSize; ++i) rig.ram[i] = fill.empty() ? 0 : static_cast<uint8_t>(fill[i % fill.size()] + i / fill.size());
    vb::Engine& e = *rig.engine;
    // r0: a word in RAM for the exclusive pairs; r1-r7 words in RAM (LDM, LDRD and
    // the exclusives need aligned bases: Unicorn, unlike the Cortex-M3, performs
    // them unaligned; offsets make the unaligned loads and stores); the rest anything.
    e.set_reg(vb::Reg::R0, kRamBase + 0x1000);
    for (int r = 1; r <= 7; ++r)
        e.set_reg(static_cast<vb::Reg>(r), kRamBase + 0x400 + (in.ConsumeIntegral<uint32_t>() & 0x7FC));
    // Values of every width (multiply and divide cycles depend on it), of either sign.
    for (int r = 8; r <= 12; ++r) {
        const uint32_t v = in.ConsumeIntegral<uint32_t>();
        const int by = in.ConsumeIntegralInRange<int>(0, 31);
        e.set_reg(static_cast<vb::Reg>(r), static_cast<uint32_t>(static_cast<int32_t>(v) >> by));
    }
    e.set_reg(vb::Reg::LR, in.ConsumeIntegral<uint32_t>());
    e.set_reg(vb::Reg::XPSR, (in.ConsumeIntegral<uint32_t>() & 0xF8000000) | 1u << 24);
    e.set_reg(vb::Reg::CONTROL, 0);
    e.set_reg(vb::Reg::SP, kRamBase + 0x1800);
    std::vector<std::pair<vb::Reg, uint32_t>> regs;
    for (int r = 0; r <= static_cast<int>(vb::Reg::CONTROL); ++r)
        if (r != static_cast<int>(vb::Reg::PC)) regs.push_back({static_cast<vb::Reg>(r), e.reg(static_cast<vb::Reg>(r))});
    const std::vector<uint8_t> ram0 = rig.ram;

    const TranslatorCase tcase(in);
    // Mostly what the translator takes, in long runs; then the lockstep stream.
    const size_t split = in.remaining_bytes() / 2;
    FuzzedDataProvider part(data + (size - in.remaining_bytes()), split);
    in.ConsumeBytes<uint8_t>(split);
    translator_check(tcase, stream(part, kTranslated), ram0, regs);
    // CLREX first: the local monitor is not part of the state lockstep compares,
    // and an LDREX of an earlier input must not make this one's STREX succeed.
    std::vector<uint16_t> s = {0xF3BF, 0x8F2F};
    const std::vector<uint16_t> body = stream(in);
    s.insert(s.end(), body.begin(), body.end());
    // INSN_FUZZ_DUMP=1 prints the stream, for a look at a crash with objdump's eyes.
    if (std::getenv("INSN_FUZZ_DUMP"))
        for (size_t i = 0; i < s.size(); ++i) std::fprintf(stderr, "%08x: %04x\n", kCodeBase + 2 * static_cast<uint32_t>(i), s[i]);
    std::memset(rig.code.data(), 0xFF, kCodeSize);
    std::memcpy(rig.code.data(), s.data(), s.size() * 2);
    e.invalidate(kCodeBase, kCodeSize);  // only the code changed
    rig.client.steps = 0;
    try {
        e.run(kCodeBase | 1);
    } catch (const vb::Error& err) {
        // The Cortex-M3 faults an LDM, LDRD or exclusive at an address that is not a
        // word; Unicorn does not model that: not a difference of ours.
        if (std::strstr(err.what(), "ended with an alignment fault on our engine")) return 0;
        std::fprintf(stderr, "%s\n", err.what());
        std::abort();
    }
    return 0;
}
