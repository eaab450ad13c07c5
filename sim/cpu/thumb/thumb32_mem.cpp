// The 32-bit Thumb-2 loads and stores: multiple, dual, exclusive, table
// branches and single items. Fields as in the data-processing file.
#include "cpu/thumb/thumb_ops.h"
#include "cpu/thumb/thumb_uop.h"

namespace vb::thumb {
namespace {

// SP and PC as operands: UNPREDICTABLE in most Thumb-2 encodings.
inline bool bad(unsigned r) { return r == 13 || r == 15; }

// LDM/STM: d bit 0 = load, bit 1 = decrement before, e = writeback.
void ldm_stm(Machine& m, const Slot& s) {
    const uint32_t list = s.imm, count = static_cast<uint32_t>(__builtin_popcount(list));
    const uint32_t base = m.r[s.b];
    uint32_t a = (s.d & 2) ? base - 4 * count : base;
    Machine::need_aligned(a, 3);
    const uint32_t wb = (s.d & 2) ? base - 4 * count : base + 4 * count;
    if (s.d & 1) {
        uint32_t v[16];
        for (int i = 0; i < 16; ++i)
            if (list >> i & 1) {
                v[i] = m.read32(a);
                a += 4;
            }
        if (s.e) m.r[s.b] = wb;
        for (int i = 0; i < 15; ++i)
            if (list >> i & 1) m.r[i] = v[i];
        if (list >> 15 & 1) m.bx(v[15]);
    } else {
        for (int i = 0; i < 15; ++i)
            if (list >> i & 1) {
                m.write32(a, m.r[i]);
                a += 4;
            }
        if (s.e) m.r[s.b] = wb;
    }
}

// LDRD/STRD: d bit 0 = load, imm the signed offset; c: 1 index (P), e: writeback.
void ldrd_strd(Machine& m, const Slot& s) {
    const uint32_t base = s.b == 15 ? m.r[15] & ~3u : m.r[s.b];
    const uint32_t off = base + s.imm;
    const uint32_t a = s.c ? off : base;
    Machine::need_aligned(a, 3);
    if (s.d & 1) {
        const uint32_t lo = m.read32(a), hi = m.read32(a + 4);
        if (s.e) m.r[s.b] = off;
        m.r[s.a] = lo;
        m.r[s.d >> 1] = hi;
    } else {
        m.write32(a, m.r[s.a]);
        m.write32(a + 4, m.r[s.d >> 1]);
        if (s.e) m.r[s.b] = off;
    }
}

// LDREX/STREX in three sizes (e = bytes); STREX writes its status to c.
void ldrex(Machine& m, const Slot& s) {
    const uint32_t a = m.r[s.b] + s.imm;
    Machine::need_aligned(a, s.e - 1u);
    m.r[s.a] = m.read(a, s.e);
    m.excl = true;
    m.excl_addr = a;
}
void strex(Machine& m, const Slot& s) {
    const uint32_t a = m.r[s.b] + s.imm;
    Machine::need_aligned(a, s.e - 1u);
    if (m.excl) {
        m.write(a, s.e, m.r[s.a]);
        m.r[s.c] = 0;
    } else {
        m.r[s.c] = 1;
    }
    m.excl = false;
}

void tbb(Machine& m, const Slot& s) {
    const uint32_t base = m.r[s.b], idx = m.r[s.c];
    const uint32_t off = s.d ? m.read(base + 2 * idx, 2) : m.read(base + idx, 1);
    m.branch(m.r[15] + 2 * off);
}

// Single loads and stores. d: size (1, 2, 4) | 8 for sign extension | 16 for
// a load; c: Rm (0xFF for an immediate); e: bit 0 index (P), bit 1 writeback,
// bits 7:4 the register shift; imm the signed immediate offset.
void ldst32(Machine& m, const Slot& s) {
    const uint32_t base = s.b == 15 ? m.r[15] & ~3u : m.r[s.b];
    const uint32_t off = s.c == 0xFF ? base + s.imm : base + (m.r[s.c] << (s.e >> 4));
    const uint32_t a = (s.e & 1) ? off : base;
    const unsigned size = s.d & 7;
    if (s.d & 16) {
        uint32_t v = m.read(a, size);
        if (s.d & 8) v = sign_extend(v, 8 * size);
        if (s.e & 2) m.r[s.b] = off;
        if (s.a == 15) m.bx(v);
        else m.r[s.a] = v;
    } else {
        m.write(a, size, m.r[s.a]);
        if (s.e & 2) m.r[s.b] = off;
    }
}

void nop_hint(Machine&, const Slot&) {}

}  // namespace

bool describe_mem32(const Slot& s, uint32_t pc, Uop& u) {
    if (s.fn == nop_hint) {
        u.kind = Uop::Nop;
        return true;
    }
    if (s.fn == ldm_stm) {
        u.kind = Uop::Multiple;
        u.rn = static_cast<int8_t>(s.b);
        u.imm = s.imm;
        u.load = s.d & 1;
        u.index = s.d & 2;
        u.writeback = s.e;
        return true;
    }
    if (s.fn == ldrd_strd) {
        if (s.b == 15) return true;  // literal: left to the interpreter
        u.kind = Uop::Dual;
        u.load = s.d & 1;
        u.rd = static_cast<int8_t>(s.a);
        u.ra = static_cast<int8_t>(s.d >> 1);
        u.rn = static_cast<int8_t>(s.b);
        u.imm = s.imm;
        u.index = s.c;
        u.writeback = s.e;
        return true;
    }
    if (s.fn == tbb) {
        u.kind = Uop::TableBranch;
        u.rn = static_cast<int8_t>(s.b);
        u.rm = static_cast<int8_t>(s.c);
        u.size = s.d ? 2 : 1;
        return true;
    }
    if (s.fn != ldst32) return false;
    const bool load = s.d & 16;
    if (load && s.a == 15) return true;  // a branch: Unsupported
    u.kind = Uop::Mem;
    u.load = load;
    u.sign = s.d & 8;
    u.size = s.d & 7;
    u.rd = static_cast<int8_t>(s.a);
    u.index = s.e & 1;
    u.writeback = s.e & 2;
    if (s.b == 15) {
        u.rn = -1;
        u.k = ((pc + 4) & ~3u) + s.imm;
        u.imm = 0;
        return true;
    }
    u.rn = static_cast<int8_t>(s.b);
    if (s.c == 0xFF) {
        u.imm = s.imm;
    } else {
        u.rm = static_cast<int8_t>(s.c);
        u.amount = static_cast<uint8_t>(s.e >> 4);
    }
    return true;
}

void decode_ldst_multiple(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned op = (h1 >> 7) & 3, rn = h1 & 15;
    const bool load = h1 & 0x10, wb = h1 & 0x20;
    s.fn = undefined;
    if (op == 0 || op == 3) return;  // SRS, RFE: not on the M profile
    s.b = static_cast<uint8_t>(rn);
    s.imm = h2;
    s.d = static_cast<uint8_t>((load ? 1 : 0) | (op == 2 ? 2 : 0));
    s.e = wb;
    const unsigned n = static_cast<unsigned>(__builtin_popcount(h2));
    if (rn == 15 || n < 2 || (h2 & 0x2000)) return;
    if (load ? (h2 & 0xC000) == 0xC000 : (h2 & 0x8000) != 0) return;
    if (wb && (h2 >> rn & 1)) return;
    s.fn = ldm_stm;
}

void decode_dual_excl(uint16_t h1, uint16_t h2, Slot& s) {
    const unsigned op1 = (h1 >> 7) & 3, op2 = (h1 >> 4) & 3, op3 = (h2 >> 4) & 15;
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15, rd = (h2 >> 8) & 15;
    s.fn = undefined;
    s.b = rn;
    if (op1 == 0 && op2 < 2) {  // STREX, LDREX
        s.a = rt;
        s.imm = (h2 & 0xFFu) * 4;
        s.e = 4;
        if (rn == 15 || bad(rt)) return;
        if (op2 == 0) {
            if (bad(rd) || rd == rn || rd == rt) return;
            s.c = rd;
            s.fn = strex;
        } else {
            if (rd != 15) return;
            s.fn = ldrex;
        }
        return;
    }
    if (op1 == 1 && op2 < 2) {
        if (op2 == 1 && (op3 == 0 || op3 == 1)) {  // TBB, TBH
            if ((h2 & 0xFF00) != 0xF000 || bad(h2 & 15)) return;
            s.fn = tbb;
            s.c = h2 & 15;
            s.d = op3;
            return;
        }
        if (op3 != 4 && op3 != 5) return;
        s.a = rt;
        s.e = op3 == 4 ? 1 : 2;
        if (rn == 15 || bad(rt)) return;
        if (op2 == 0) {  // STREXB/H: Rd in the low nibble
            const uint8_t rs = h2 & 15;
            if ((h2 & 0x0F00) != 0x0F00 || bad(rs) || rs == rn || rs == rt) return;
            s.c = rs;
            s.fn = strex;
        } else {
            if ((h2 & 0x0F0F) != 0x0F0F) return;
            s.fn = ldrex;
        }
        return;
    }
    // LDRD/STRD
    const bool p = h1 & 0x100, u = h1 & 0x80, w = h1 & 0x20, load = h1 & 0x10;
    const uint32_t imm = (h2 & 0xFFu) * 4;
    s.a = rt;
    s.imm = u ? imm : 0u - imm;
    s.c = p;
    s.e = w;
    s.d = static_cast<uint8_t>((load ? 1 : 0) | rd << 1);
    if (w && rn == 15) return;
    if (w && (rn == rt || rn == rd)) return;
    if (load ? (bad(rt) || bad(rd) || rt == rd) : (rn == 15 || bad(rt) || bad(rd))) return;
    s.fn = ldrd_strd;
}

void decode_store(uint16_t h1, uint16_t h2, Slot& s) {
    s.fn = undefined;
    const unsigned sz = (h1 >> 5) & 3;
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15;
    if (sz == 3 || rn == 15) return;
    s.a = rt;
    s.b = rn;
    s.d = static_cast<uint8_t>(1u << sz);
    if (h1 & 0x80) {  // imm12
        s.c = 0xFF;
        s.imm = h2 & 0xFFF;
        s.e = 1;
    } else if (h2 & 0x800) {  // imm8 with P, U, W
        const bool p = h2 & 0x400, u = h2 & 0x200, w = h2 & 0x100;
        if (!p && !w) return;
        s.c = 0xFF;
        s.imm = u ? (h2 & 0xFFu) : 0u - (h2 & 0xFFu);
        s.e = static_cast<uint8_t>((p ? 1 : 0) | (w ? 2 : 0));
        if (w && rn == rt) return;
    } else {
        if (h2 & 0x0FC0) return;
        s.c = h2 & 15;
        s.e = static_cast<uint8_t>(1 | ((h2 >> 4) & 3) << 4);
        if (bad(s.c)) return;
    }
    if (rt == 15 || (rt == 13 && sz != 2)) return;
    s.fn = ldst32;
}

void decode_load(uint16_t h1, uint16_t h2, Slot& s) {
    s.fn = undefined;
    const unsigned sz = (h1 >> 5) & 3;
    const bool sign = h1 & 0x100;
    const uint8_t rn = h1 & 15, rt = (h2 >> 12) & 15;
    if (sign && sz == 2) return;
    s.a = rt;
    s.b = rn;
    s.d = static_cast<uint8_t>((1u << sz) | (sign ? 8 : 0) | 16);
    bool wb = false;
    if (rn == 15) {  // literal
        s.c = 0xFF;
        s.imm = (h1 & 0x80) ? (h2 & 0xFFFu) : 0u - (h2 & 0xFFFu);
        s.e = 1;
    } else if (h1 & 0x80) {
        s.c = 0xFF;
        s.imm = h2 & 0xFFF;
        s.e = 1;
    } else if (h2 & 0x800) {
        const bool p = h2 & 0x400, u = h2 & 0x200, w = h2 & 0x100;
        if (!p && !w) return;
        s.c = 0xFF;
        s.imm = u ? (h2 & 0xFFu) : 0u - (h2 & 0xFFu);
        s.e = static_cast<uint8_t>((p ? 1 : 0) | (w ? 2 : 0));
        wb = w;
    } else {
        if (h2 & 0x0FC0) return;
        s.c = h2 & 15;
        s.e = static_cast<uint8_t>(1 | ((h2 >> 4) & 3) << 4);
        if (bad(s.c)) return;
    }
    if (rt == 15 && sz != 2) {  // PLD, PLI
        s.fn = wb ? undefined : nop_hint;
        return;
    }
    if (wb && rn == rt) return;
    if (rt == 13 && sz != 2) return;
    s.fn = ldst32;
}

}  // namespace vb::thumb
