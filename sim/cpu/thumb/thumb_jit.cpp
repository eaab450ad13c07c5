// The translator's home: the code buffer, the blocks per page, the way in and
// out of translated code, and the calls it makes back. What a block is made of
// is the Translator's (jit/translator.h).
#include "cpu/thumb/thumb_jit.h"

#include <sys/mman.h>

#include <cstring>

#include "cpu/thumb/jit/translator.h"
#include "cpu/thumb/jit/x64_emitter.h"

namespace vb::thumb {

using namespace x64;

void Jit::Page::clear() {
    if (!any) return;
    std::memset(entry, 0, sizeof entry);
    std::memset(wait, 0, sizeof wait);
    std::memset(fails, 0, sizeof fails);
    any = false;
}

namespace {

constexpr size_t kCodeSize = size_t{64} << 20;
constexpr size_t kBlockRoom = size_t{256} << 10;  // more than the largest block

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
    Emitter e(code_);
    enter_ = e.p;
    for (Reg r : {RBX, RBP, R12, R13, R14, R15}) e.push(r);
    e.add64(RSP, -8);  // calls from the blocks see an aligned stack
    e.mov64(RBX, RDI);
    e.mov64(RBP, RSI);
    e.mov64(R12, RDX);
    e.mov64(R13, reinterpret_cast<uint64_t>(m_.rpage.data()));
    e.mov64(R14, reinterpret_cast<uint64_t>(m_.wpage.data()));
    e.jmp(RCX);
    epilogue_ = e.p;
    e.add64(RSP, 8);
    for (Reg r : {R15, R14, R13, R12, RBP, RBX}) e.pop(r);
    e.ret();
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

void Jit::handler_helper(Jit* j, const Slot* s) { s->fn(j->m_, *s); }

uint8_t* Jit::translate(uint32_t start) {
    Translator t(*this, start);
    uint8_t* end = nullptr;
    uint8_t* entry = t.translate(end);
    if (!entry) return nullptr;
    used_ = static_cast<size_t>(end - code_);
    used_ = (used_ + 15) & ~size_t{15};
    return entry;
}

}  // namespace vb::thumb
