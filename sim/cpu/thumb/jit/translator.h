// One block's translation: the run of instructions it takes, what each costs,
// and its x86-64 code, one emit function per kind of instruction. The Machine
// is reached through rbx, the gate's counters through rbp, the page tables
// through r13 (reads) and r14 (writes), the Jit through r12; guest registers as
// the register cache has them. Counts are constants in the code, added at each
// way out, so that a block costs the interpreter's bookkeeping once rather than
// per instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/thumb/jit/regcache.h"
#include "cpu/thumb/jit/x64_emitter.h"
#include "cpu/thumb/thumb_jit.h"
#include "cpu/thumb/thumb_uop.h"

namespace vb::thumb {

class Translator {
public:
    Translator(Jit& jit, uint32_t start) : j_(jit), start_(start), e_(jit.code_ + jit.used_) {}
    // The block's entry, or null if there is nothing to translate; `end`: past its code.
    uint8_t* translate(uint8_t*& end);

    // What the translator takes; everything else ends the block before it (the
    // interpreter runs it). `in_it`: inside an IT block.
    static bool takes(const Uop& u, const Slot& s, bool in_it);

private:
    struct Insn {
        const Slot* s;
        Uop u;
        uint32_t pc;
        uint8_t it = 0;  // ITSTATE at it, inside an IT block
    };
    struct Exit {
        uint8_t* at;  // the rel32 to patch
        size_t i;     // after this instruction
    };
    struct Cold {
        uint8_t* at;
        uint8_t* resume;  // null: an alignment fault, no access
        size_t i;
        bool load, sign;
        uint8_t size;
        int8_t value;  // a store's register
    };
    using Emit = void (Translator::*)(size_t i);

    bool collect();
    bool collect_it(uint32_t& pc, const Slot& s, const Uop& u);
    void plan_counts();
    void plan_registers();
    void plan_flags();
    void emit_stubs(uint8_t* entry, uint8_t* body);
    void emit_insn(size_t i);
    void emit_exits();
    void emit_colds();

    // One per kind of instruction.
    void emit_nop(size_t i);
    void emit_dp(size_t i);
    void emit_mem(size_t i);
    void emit_push_pop(size_t i);
    void emit_multiple(size_t i);
    void emit_dual(size_t i);
    void emit_bx(size_t i);
    void emit_branch(size_t i);
    void emit_table_branch(size_t i);
    void emit_divide(size_t i);
    void emit_long_multiply(size_t i);

    // Data processing.
    void operand2(const Uop& u, bool carry, uint8_t keep);
    void register_shift(const Uop& u, bool carry, uint8_t keep);
    void bit_op(const Uop& u);
    void set_nz(uint8_t keep);
    void set_nzcv(bool add, uint8_t keep);
    void stall_check(size_t i);

    // Memory.
    void access(size_t i, bool load, unsigned size, bool sign, int value, bool flash_check);
    void need_aligned(size_t i, uint32_t mask);
    void go_on(size_t i);
    void transfer(size_t i, int base, uint16_t list, bool load, bool before, bool writeback, int pc_target);

    // Flow.
    uint8_t* jump_if(unsigned cond);
    void count(uint32_t d_retired, int64_t d_extra, uint32_t last);
    void exit_to(uint32_t next, uint32_t code);
    void leave(size_t i, uint32_t next, uint32_t code, bool back);
    void dynamic_branch(size_t i, uint32_t taken);
    void chain(size_t i, uint32_t target, uint32_t extra_cost, bool taken);
    void loop_back(size_t i, size_t t, int64_t taken_cost);
    int index_of(uint32_t target) const;
    bool to_core(size_t i, uint32_t target) const;
    void plan_loops();
    uint32_t rest(size_t i) const;
    bool manual() const { return j_.manual(); }
    uint16_t live_regs(size_t i) const;

    Jit& j_;
    const uint32_t start_;
    x64::Emitter e_;
    RegCache rc_;
    std::vector<Insn> insns_;
    size_t k_ = 0;
    // What each instruction adds to `extra` that is known now: the wait of a
    // literal load from flash (before its access) and its own cycles (after).
    std::vector<int64_t> pre_, before_;
    uint64_t cost_ = 0;  // from the start of the first to the start of the last
    // Per instruction: the registers written before it, those it or any after it
    // touch, the flags (NZCV, bit 3 = N) it must set for those after it to see.
    std::vector<uint16_t> written_before_, touched_from_;
    std::vector<uint8_t> keep_flags_;
    std::vector<uint8_t*> code_at_;
    std::vector<Exit> exits_;
    std::vector<Cold> colds_;
    bool loops_ = false;  // a jump back into the block: any written register may be only in its host register
};

}  // namespace vb::thumb
