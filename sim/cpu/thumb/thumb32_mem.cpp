// The 32-bit Thumb-2 loads and stores: multiple, dual, exclusive, table
// branches and single items.
#include "cpu/thumb/thumb_ops.h"

namespace vb::thumb {
namespace {

// SP and PC as operands: UNPREDICTABLE in most Thumb-2 encodings.
inline bool bad(unsigned r) { return r == 13 || r == 15; }

// LDM/STM: `index` for decrement before.
void ldm_stm(Machine& m, const Slot& s) {
    const uint32_t list = s.imm, count = static_cast<uint32_t>(__builtin_popcount(list));
    const uint32_t base = m.r[s.rn];
    uint32_t a = s.index ? base - 4 * count : base;
    Machine::need_aligned(a, 3);
    const uint32_t wb = s.index ? base - 4 * count : base + 4 * count;
    if (s.load) {
        uint32_t v[16];
        for (int i = 0; i < 16; ++i)
            if (list >> i & 1) {
                v[i] = m.read32(a);
                a += 4;
            }
        if (s.writeback) m.r[s.rn] = wb;
        for (int i = 0; i < 15; ++i)
            if (list >> i & 1) m.r[i] = v[i];
        if (list >> 15 & 1) m.bx(v[15]);
    } else {
        for (int i = 0; i < 15; ++i)
            if (list >> i & 1) {
                m.write32(a, m.r[i]);
                a += 4;
            }
        if (s.writeback) m.r[s.rn] = wb;
    }
}

// LDRD/STRD of rd and ra at rn + imm (a signed offset).
void ldrd_strd(Machine& m, const Slot& s) {
    const uint32_t base = s.rn == 15 ? m.r[15] & ~3u : m.r[s.rn];
    const uint32_t off = base + s.imm;
    const uint32_t a = s.index ? off : base;
    Machine::need_aligned(a, 3);
    if (s.load) {
        const uint32_t lo = m.read32(a), hi = m.read32(a + 4);
        if (s.writeback) m.r[s.rn] = off;
        m.r[s.rd] = lo;
        m.r[s.ra] = hi;
    } else {
        m.write32(a, m.r[s.rd]);
        m.write32(a + 4, m.r[s.ra]);
        if (s.writeback) m.r[s.rn] = off;
    }
}

// LDREX/STREX in three sizes; STREX writes its status to ra.
void ldrex(Machine& m, const Slot& s) {
    const uint32_t a = m.r[s.rn] + s.imm;
    Machine::need_aligned(a, s.size - 1u);
    m.r[s.rd] = m.read(a, s.size);
    m.excl = true;
    m.excl_addr = a;
}
void strex(Machine& m, const Slot& s) {
    const uint32_t a = m.r[s.rn] + s.imm;
    Machine::need_aligned(a, s.size - 1u);
    if (m.excl) {
        m.write(a, s.size, m.r[s.rd]);
        m.r[s.ra] = 0;
    } else {
        m.r[s.ra] = 1;
    }
    m.excl = false;
}

void tbb(Machine& m, const Slot& s) {
    const uint32_t base = m.r[s.rn], idx = m.r[s.rm];
    const uint32_t off = s.size == 2 ? m.read(base + 2 * idx, 2) : m.read(base + idx, 1);
    m.branch(m.r[15] + 2 * off);
}

// Single loads and stores: at rn + imm (rm none) or rn + (rm << amount), or
// at rn itself when not `index`.
void ldst32(Machine& m, const Slot& s) {
    const uint32_t base = s.rn == 15 ? m.r[15] & ~3u : m.r[s.rn];
    const uint32_t off = s.rm == kNone ? base + s.imm : base + (m.r[s.rm] << s.amount);
    const uint32_t a = s.index ? off : base;
    const unsigned size = s.size;
    if (s.load) {
        uint32_t v = m.read(a, size);
        if (s.sign) v = sign_extend(v, 8 * size);
        if (s.writeback) m.r[s.rn] = off;
        if (s.rd == 15) m.bx(v);
        else m.r[s.rd] = v;
    } else {
        m.write(a, size, m.r[s.rd]);
        if (s.writeback) m.r[s.rn] = off;
    }
}

void nop_hint(Machine&, const Slot&) {}

// What a single load or store costs, and the registers its address and data
// are in (for the pipelining of the next one): two cycles, one for a store
// with an immediate offset and no writeback (its data phase runs beside the
// next instruction); LDR to the PC is a branch, the other loads to it are hints.
void ldst32_cost(uint16_t h1, uint16_t h2, Slot& s) {
    const bool load = h1 & 0x10;
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15;
    const bool offset_only = (h1 & 0x80) || (h2 & 0x0F00) == 0x0C00;
    s.cost = {static_cast<uint8_t>(!load && offset_only && rn != 15 ? 1 : 2), 0, load ? Cost::Load : Cost::Store};
    if (load && rt == 15) {
        if (((h1 >> 5) & 3) == 2) s.cost.taken = 3;
        else s.cost = Cost{};
    }
    s.rd = rt;
    s.rn = rn;
    if (!(h1 & 0x80) && (h2 & 0x0FC0) == 0 && rn != 15) s.rm = h2 & 15;
}

}  // namespace

void decode_ldst_multiple(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned op = (h1 >> 7) & 3, rn = h1 & 15;
    const bool load = h1 & 0x10, wb = h1 & 0x20;
    s.cost = {static_cast<uint8_t>(1 + __builtin_popcount(h2)), 0, Cost::Multiple};
    if (load && (h2 & 0x8000)) {
        s.cost.taken = 3;
        s.may_branch = true;
    }
    if (op == 0 || op == 3) return;  // SRS, RFE: not on the M profile
    const unsigned n = static_cast<unsigned>(__builtin_popcount(h2));
    if (rn == 15 || n < 2 || (h2 & 0x2000)) return;
    if (load ? (h2 & 0xC000) == 0xC000 : (h2 & 0x8000) != 0) return;
    if (wb && (h2 >> rn & 1)) return;
    s.fn = ldm_stm;
    s.kind = Uop::Multiple;
    s.rn = static_cast<uint8_t>(rn);
    s.imm = h2;
    s.load = load;
    s.index = op == 2;
    s.writeback = wb;
}

namespace {

// LDREX, STREX (word: op3 is not there), and the byte and halfword ones.
void decode_exclusive(uint16_t h1, uint16_t h2, Slot& s, unsigned size) {
    const bool load = h1 & 0x10;
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15;
    s.cost = {2, 0, load ? Cost::Load : Cost::Store};
    s.rd = rt;
    s.rn = rn;
    if (rn == 15 || bad(rt)) return;
    // STREX's status register: bits 11:8 for the word, 3:0 for a byte or halfword.
    const uint8_t rd = size == 4 ? (h2 >> 8) & 15 : h2 & 15;
    if (size == 4) {
        if (load ? rd != 15 : (bad(rd) || rd == rn || rd == rt)) return;
    } else {
        if (load ? (h2 & 0x0F0F) != 0x0F0F : ((h2 & 0x0F00) != 0x0F00 || bad(rd) || rd == rn || rd == rt)) return;
    }
    s.fn = load ? ldrex : strex;
    if (!load) s.ra = rd;
    s.size = static_cast<uint8_t>(size);
    s.load = load;
    if (size == 4) s.imm = (h2 & 0xFFu) * 4;
}

void decode_dual(uint16_t h1, uint16_t h2, Slot& s) {
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15, rt2 = (h2 >> 8) & 15;
    const bool p = h1 & 0x100, u = h1 & 0x80, w = h1 & 0x20, load = h1 & 0x10;
    // The two words pipeline together, nothing else with them.
    s.cost = {3, 0, Cost::Multiple};
    if (w && rn == 15) return;
    if (w && (rn == rt || rn == rt2)) return;
    if (load ? (bad(rt) || bad(rt2) || rt == rt2) : (rn == 15 || bad(rt) || bad(rt2))) return;
    const uint32_t imm = (h2 & 0xFFu) * 4;
    s.fn = ldrd_strd;
    // A literal LDRD is left to the interpreter.
    s.kind = rn == 15 ? Uop::Unsupported : Uop::Dual;
    s.rd = rt;
    s.ra = rt2;
    s.rn = rn;
    s.imm = u ? imm : 0u - imm;
    s.index = p;
    s.writeback = w;
    s.load = load;
}

// The immediate and register forms both loads and stores share: imm12,
// imm8 with P, U and W, or a register shifted left by 0 to 3. False: undefined.
bool ldst32_address(uint16_t h1, uint16_t h2, Slot& s) {
    s.rd = (h2 >> 12) & 15;
    s.rn = h1 & 15;
    if (h1 & 0x80) {  // imm12
        s.imm = h2 & 0xFFF;
        return true;
    }
    if (h2 & 0x800) {  // imm8 with P, U, W
        const bool p = h2 & 0x400, u = h2 & 0x200, w = h2 & 0x100;
        if (!p && !w) return false;
        s.imm = u ? (h2 & 0xFFu) : 0u - (h2 & 0xFFu);
        s.index = p;
        s.writeback = w;
        return true;
    }
    if (h2 & 0x0FC0) return false;
    s.rm = h2 & 15;
    s.amount = (h2 >> 4) & 3;
    return !bad(s.rm);
}

}  // namespace

void decode_dual_excl(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned op1 = (h1 >> 7) & 3, op2 = (h1 >> 4) & 3, op3 = (h2 >> 4) & 15;
    if (op1 == 0 && op2 < 2) return decode_exclusive(h1, h2, s, 4);
    if (op1 == 1 && op2 == 1 && op3 < 2) {  // TBB, TBH
        s.cost = {2, 3, Cost::Other};
        s.may_branch = true;
        if ((h2 & 0xFF00) != 0xF000 || bad(h2 & 15)) return;
        s.fn = tbb;
        s.kind = Uop::TableBranch;
        s.rn = h1 & 15;
        s.rm = h2 & 15;
        s.size = op3 ? 2 : 1;
        return;
    }
    if (op1 == 1 && op2 < 2) {
        s.cost = {2, 0, op2 ? Cost::Load : Cost::Store};
        s.rd = (h2 >> 12) & 15;
        s.rn = h1 & 15;
        if (op3 == 4 || op3 == 5) decode_exclusive(h1, h2, s, op3 == 4 ? 1 : 2);
        return;
    }
    decode_dual(h1, h2, s);
}

void decode_store(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned sz = (h1 >> 5) & 3;
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15;
    ldst32_cost(h1, h2, s);
    if (sz == 3 || rn == 15 || (h1 & 0x100)) return;
    if (!ldst32_address(h1, h2, s)) return;
    if (s.writeback && rn == rt) return;
    if (rt == 15 || (rt == 13 && sz != 2)) return;
    s.fn = ldst32;
    s.kind = Uop::Mem;
    s.size = static_cast<uint8_t>(1u << sz);
}

void decode_load(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned sz = (h1 >> 5) & 3;
    const bool sign = h1 & 0x100;
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15;
    ldst32_cost(h1, h2, s);
    if (sz == 2 && !sign && rt == 15) s.may_branch = true;  // LDR to the PC
    if ((sign && sz == 2) || sz == 3) return;
    if (rn == 15) {  // literal
        s.rd = rt;
        s.rn = rn;
        s.imm = (h1 & 0x80) ? (h2 & 0xFFFu) : 0u - (h2 & 0xFFFu);
    } else if (!ldst32_address(h1, h2, s)) {
        return;
    }
    if (rt == 15 && sz != 2) {  // PLD, PLI
        const bool wb = s.writeback;
        s = Slot{};
        s.fn = wb ? undefined : nop_hint;
        s.kind = Uop::Nop;
        return;
    }
    if (s.writeback && rn == rt) return;
    if (rt == 13 && sz != 2) return;
    s.fn = ldst32;
    // A load to the PC is a branch: left to the interpreter.
    s.kind = rt == 15 ? Uop::Unsupported : Uop::Mem;
    s.size = static_cast<uint8_t>(1u << sz);
    s.sign = sign;
    s.load = true;
}

}  // namespace vb::thumb
