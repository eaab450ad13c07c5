// The translator: runs of plain, straight-line instructions (the ones the core
// lets through without a look) become x86-64 host code, one block per run,
// ended by a branch, an instruction it does not translate or the end of the
// page. A block does exactly what the interpreter would do slot by slot: the
// same registers, flags, memory and cycle counts, and it leaves as soon as
// anything the interpreter checks between instructions comes up (an event,
// a store into code, the deadline). A taken branch whose target has a block
// goes straight on into it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "cpu/thumb/thumb.h"

namespace vb::thumb {

// The engine, as the translator sees it.
class JitHost {
public:
    virtual ~JitHost() = default;
    // The slot at pc if it is decoded and plain (the core passes it without a look), else null.
    virtual const Slot* plain_slot(uint32_t pc) = 0;
    // Accesses the page tables do not reach; may throw MemFault.
    virtual uint32_t slow_read(uint32_t a, unsigned size) = 0;
    virtual void slow_write(uint32_t a, unsigned size, uint32_t v) = 0;
};

class Jit {
public:
    Jit(Machine& m, InsnGate& g, JitHost& host);
    ~Jit();
    Jit(const Jit&) = delete;
    Jit& operator=(const Jit&) = delete;

    // False where the host gives no executable memory: the engine interprets.
    bool available() const { return code_ != nullptr; }

    // The block starting at pc (translated at a first look), or null. `cost`:
    // the cycles from its first instruction's start to its last one's.
    uint8_t* block(uint32_t pc, uint64_t& cost);
    // Runs a block whose first instruction the caller has counted and whose
    // last one starts before the deadline. True: it ended on a taken branch.
    // Machine::pc and next hold where execution goes on; a fault in an access
    // is thrown again here.
    bool run(uint8_t* block);

    // Blocks over [lo, hi) are dropped (their code stays until the next flush).
    void invalidate(uint32_t lo, uint32_t hi);
    // Every block is dropped; deferred while one runs.
    void flush();
    void set_timing(const CycleTiming& t);

    // Called from translated code.
    static uint32_t read_helper(Jit* j, uint32_t a, uint32_t size, uint32_t rest);
    static void write_helper(Jit* j, uint32_t a, uint32_t size, uint32_t value, uint32_t rest);
    static void bx_helper(Jit* j, uint32_t target);
    static void unaligned_helper(Jit* j, uint32_t a);
    // Runs an instruction the interpreter's way (the handler's own cycles and events).
    static void handler_helper(Jit* j, const Slot* s);

    static constexpr int kStub = 96;  // each of a block's two entries

    struct Page {
        uint8_t* entry[kPageSize / 2] = {};  // a block's entry for a taken branch, or null
        // After a translation that came to nothing (code not yet run through, or
        // not translated): looks to let pass before the next try, and tries so far.
        uint8_t wait[kPageSize / 2] = {};
        uint8_t fails[kPageSize / 2] = {};
        bool any = false;
        void clear();
    };

private:
    friend class Translator;
    Page& page_of(uint32_t pc);
    bool manual() const { return timing_.model == CycleModel::Manual; }
    uint8_t* translate(uint32_t pc);
    void after_access(uint32_t rest);
    void reset_code();

    Machine& m_;
    InsnGate& g_;
    JitHost& host_;
    CycleTiming timing_;
    uint8_t* code_ = nullptr;
    size_t code_size_ = 0, used_ = 0;
    uint8_t* enter_ = nullptr;     // (m, g, body): the shared prologue
    uint8_t* epilogue_ = nullptr;
    PageTable<Page*> pages_;
    std::vector<std::unique_ptr<Page>> owned_;
    bool running_ = false, flush_pending_ = false;
    std::exception_ptr fault_;
};

}  // namespace vb::thumb
