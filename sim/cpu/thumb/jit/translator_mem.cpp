// Loads and stores: through the page tables inline, or the slow path; and the
// instructions that move lists of registers.
#include "cpu/thumb/jit/layout.h"
#include "cpu/thumb/jit/translator.h"

namespace vb::thumb {

using namespace x64;
using namespace layout;

// One access at the address in eax (a load leaves its value there): the
// flash's wait, the page, host memory or the slow path.
void Translator::access(size_t i, bool load, unsigned size, bool sign, int value, bool flash_check) {
    const uint32_t flash_wait = manual() ? j_.timing_.flash_latency : 0;
    if (load && flash_wait && flash_check) {
        // A data read from flash waits: the instructions after it start later
        // than the block was entered for, so the deadline is looked at again.
        e_.mov(RDX, RAX);
        e_.and_(RDX, 0xF7FFFFFF);
        e_.cmp(RDX, j_.timing_.flash_size);
        uint8_t* skip = e_.jcc(AE);
        e_.add64(kExtra, static_cast<int32_t>(flash_wait));
        e_.mov64(RDX, kRetired);
        e_.add64(RDX, kExtra);
        e_.add64(RDX, static_cast<int32_t>(static_cast<int64_t>(i) + before_[i] + rest(i)));
        e_.cmp64(RDX, kDeadline);
        uint8_t* in_time = e_.jcc(B);
        e_.mov8(kExit, 1);
        e_.here({in_time, skip});
    }
    e_.mov(RDX, RAX);
    e_.shr(RDX, kPageBits);
    e_.mov64(RDX, Mem{load ? R13 : R14, 0, RDX, 8});
    e_.test64(RDX, RDX);
    uint8_t* cold = e_.jcc(E);
    e_.mov(RCX, RAX);
    e_.and_(RCX, kPageSize - 1);
    uint8_t* cold2 = nullptr;
    if (size > 1) {
        e_.cmp(RCX, kPageSize - size);
        cold2 = e_.jcc(A);
    }
    const Mem at{RDX, 0, RCX, 1};
    if (load) {
        switch (size | (sign ? 8 : 0)) {
        case 4: e_.mov(RAX, at); break;
        case 2: e_.movzx16(RAX, at); break;
        case 1: e_.movzx8(RAX, at); break;
        case 10: e_.movsx16(RAX, at); break;
        default: e_.movsx8(RAX, at); break;
        }
    } else {
        e_.add64(RDX, RCX);
        rc_.get(e_, RCX, value);
        const Mem to{RDX};
        if (size == 4) e_.mov(to, RCX);
        else if (size == 2) e_.mov16(to, RCX);
        else e_.mov8(to, RCX);
    }
    uint8_t* resume = e_.p;
    const uint8_t sz = static_cast<uint8_t>(size);
    for (uint8_t* at_cold : {cold, cold2})
        if (at_cold) colds_.push_back({at_cold, resume, i, load, sign, sz, static_cast<int8_t>(value)});
}

// Word accesses of LDM/STM/LDRD/STRD need a word-aligned address (in eax): else the interpreter's fault.
void Translator::need_aligned(size_t i, uint32_t mask) {
    e_.test_al(static_cast<uint8_t>(mask));
    colds_.push_back({e_.jcc(NE), nullptr, i, false, false, 4, -1});
}

// After an access the core saw: out after this instruction if it asked.
void Translator::go_on(size_t i) {
    e_.cmp8(kExit, 0);
    exits_.push_back({e_.jcc(NE), i});
}

void Translator::emit_mem(size_t i) {
    const Uop& u = insns_[i].u;
    // The address into eax.
    if (u.rn < 0) {
        e_.mov(RAX, u.k);
    } else {
        rc_.get(e_, RAX, u.rn);
        if (u.index) {
            if (u.rm >= 0) {
                rc_.get(e_, RCX, u.rm);
                if (u.amount) e_.shl(RCX, u.amount);
                e_.add(RAX, RCX);
            } else if (u.imm) {
                e_.add(RAX, u.imm);
            }
        }
    }
    access(i, u.load, u.size, u.sign, u.rd, u.rn >= 0 || insns_[i].it);
    if (u.load) rc_.put(e_, u.rd, RAX);
    if (u.writeback) {
        rc_.get(e_, RCX, u.rn);
        e_.add(RCX, u.imm);
        rc_.put(e_, u.rn, RCX);
    }
    go_on(i);
}

// Words to or from the list's registers, lowest first, from `base` (or 4 for
// each below it, `before`). What a load reads is kept until every read is done,
// as a fault leaves the registers; a PC in the list is a branch, the block's last.
void Translator::transfer(size_t i, int base, uint16_t list, bool load, bool before, bool writeback, int pc_target) {
    const uint32_t n = static_cast<uint32_t>(__builtin_popcount(list));
    uint32_t at = 0;
    for (int r = 0; r < 16; ++r) {
        if (!(list >> r & 1)) continue;
        rc_.get(e_, RAX, base);
        const uint32_t off = before ? at - 4 * n : at;
        if (off) e_.add(RAX, off);
        if (at == 0) need_aligned(i, 3);
        access(i, load, 4, false, r, true);
        if (load) e_.mov(tmp(at), RAX);
        at += 4;
    }
    if (writeback) {
        rc_.get(e_, RAX, base);
        if (before) e_.sub(RAX, 4 * n);
        else e_.add(RAX, 4 * n);
        rc_.put(e_, base, RAX);
    }
    if (load) {
        at = 0;
        for (int r = 0; r < 15; ++r)
            if (list >> r & 1) {
                e_.mov(RAX, tmp(at));
                rc_.put(e_, r, RAX);
                at += 4;
            }
    }
    if (pc_target >= 0) {
        e_.mov(RAX, tmp(4 * (n - 1)));
        dynamic_branch(i, insns_[i].s->cost.taken);
        return;
    }
    go_on(i);
}

void Translator::emit_push_pop(size_t i) {
    const Uop& u = insns_[i].u;
    const bool push = u.kind == Uop::Push;
    transfer(i, 13, static_cast<uint16_t>(u.imm), !push, push, true, !push && (u.imm >> 15 & 1) ? 15 : -1);
}

void Translator::emit_multiple(size_t i) {
    const Uop& u = insns_[i].u;
    transfer(i, u.rn, static_cast<uint16_t>(u.imm), u.load, u.index, u.writeback, u.load && (u.imm >> 15 & 1) ? 15 : -1);
}

// LDRD/STRD: two words at an aligned address; the registers change only once both loads are done.
void Translator::emit_dual(size_t i) {
    const Uop& u = insns_[i].u;
    for (int word = 0; word < 2; ++word) {
        rc_.get(e_, RAX, u.rn);
        const uint32_t off = (u.index ? u.imm : 0) + 4u * static_cast<uint32_t>(word);
        if (off) e_.add(RAX, off);
        if (word == 0) need_aligned(i, 3);
        access(i, u.load, 4, false, word ? u.ra : u.rd, true);
        if (u.load) e_.mov(tmp(4u * static_cast<uint32_t>(word)), RAX);
    }
    if (u.writeback) {
        rc_.get(e_, RAX, u.rn);
        e_.add(RAX, u.imm);
        rc_.put(e_, u.rn, RAX);
    }
    if (u.load) {
        e_.mov(RAX, tmp(0));
        rc_.put(e_, u.rd, RAX);
        e_.mov(RAX, tmp(4));
        rc_.put(e_, u.ra, RAX);
    }
    go_on(i);
}

}  // namespace vb::thumb
