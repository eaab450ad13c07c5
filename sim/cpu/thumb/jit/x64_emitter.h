// An x86-64 assembler for the translator: one member per instruction form it
// uses, named as the instruction is. Memory operands are [base + disp32] or
// [base + index * scale + disp32]; 32-bit operations unless the name says 64.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace vb::thumb::x64 {

// Writes x86-64 machine code at a moving pointer. The public members choose an opcode and mostly
// hand it to a few private encoders, which add the REX prefix, the ModRM and SIB bytes and the
// displacement; an immediate is appended afterwards, because it comes last in the encoding. A
// register number is split on the way: its low three bits go into ModRM, SIB or the opcode, its
// fourth into REX. Forward jumps go out with a zero offset and are patched once their target is
// known.
enum Reg : uint8_t { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
// Condition codes.
enum Cond : uint8_t { O = 0, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G };

// A memory operand.
struct Mem {
    Reg base;
    int32_t disp = 0;
    int index = -1;     // a register, or -1
    uint8_t scale = 1;  // 1, 2, 4, 8
};

class Emitter {
public:
    explicit Emitter(uint8_t* at) : p(at) {}
    // The write cursor. No end is kept, so the caller must see to it that the buffer has room for
    // what it emits.
    uint8_t* p;

    // --- moves ---
    void mov(Reg d, Reg s) { rr({0x89}, false, s, d); }
    // Opcodes of this store form put the destination in the r/m field, so s and d are passed to rr
    // swapped; movzx, movsx, imul and bsr have the destination in the reg field and pass d first.
    void mov64(Reg d, Reg s) { rr({0x89}, true, s, d); }
    void mov(Reg d, Mem m) { rm({0x8B}, false, d, m); }
    void mov64(Reg d, Mem m) { rm({0x8B}, true, d, m); }
    void mov(Mem m, Reg s) { rm({0x89}, false, s, m); }
    void mov16(Mem m, Reg s) { rm({0x89}, false, s, m, true); }
    // s should be RAX to RBX or R8 and up: rm does not force a REX prefix, and without one the
    // codes 4 to 7 mean AH, CH, DH and BH.
    void mov8(Mem m, Reg s) { rm({0x88}, false, s, m); }
    // Leaves the flags alone, which zeroing with xor would not, and clears the upper half of the
    // 64-bit register.
    void mov(Reg d, uint32_t imm) {
        rex(false, 0, 0, d);
        b(static_cast<uint8_t>(0xB8 | (d & 7)));
        d32(imm);
    }
    void mov64(Reg d, uint64_t imm) {
        rex(true, 0, 0, d);
        b(static_cast<uint8_t>(0xB8 | (d & 7)));
        d64(imm);
    }
    void mov(Mem m, uint32_t imm) {
        rm({0xC7}, false, 0, m);
        d32(imm);
    }
    void mov8(Mem m, uint8_t imm) {
        rm({0xC6}, false, 0, m);
        b(imm);
    }
    void movzx8(Reg d, Mem m) { rm({0x0F, 0xB6}, false, d, m); }
    void movzx16(Reg d, Mem m) { rm({0x0F, 0xB7}, false, d, m); }
    void movsx8(Reg d, Mem m) { rm({0x0F, 0xBE}, false, d, m); }
    void movsx16(Reg d, Mem m) { rm({0x0F, 0xBF}, false, d, m); }
    void movzx8(Reg d, Reg s) { rr({0x0F, 0xB6}, false, d, s, true); }
    void movzx16(Reg d, Reg s) { rr({0x0F, 0xB7}, false, d, s); }
    void movsx8(Reg d, Reg s) { rr({0x0F, 0xBE}, false, d, s, true); }
    void movsx16(Reg d, Reg s) { rr({0x0F, 0xBF}, false, d, s); }
    void movsxd(Reg d, Reg s) { rr({0x63}, true, d, s); }

    // --- arithmetic and logic, register and register ---
    void add(Reg d, Reg s) { rr({0x01}, false, s, d); }
    void add64(Reg d, Reg s) { rr({0x01}, true, s, d); }
    void adc(Reg d, Reg s) { rr({0x11}, false, s, d); }
    void sbb(Reg d, Reg s) { rr({0x19}, false, s, d); }
    void sub(Reg d, Reg s) { rr({0x29}, false, s, d); }
    void and_(Reg d, Reg s) { rr({0x21}, false, s, d); }
    void or_(Reg d, Reg s) { rr({0x09}, false, s, d); }
    void or64(Reg d, Reg s) { rr({0x09}, true, s, d); }
    void xor_(Reg d, Reg s) { rr({0x31}, false, s, d); }
    void cmp(Reg d, Reg s) { rr({0x39}, false, s, d); }
    void test(Reg d, Reg s) { rr({0x85}, false, s, d); }
    void test64(Reg d, Reg s) { rr({0x85}, true, s, d); }
    void not_(Reg r) { rr({0xF7}, false, 2, r); }
    void imul(Reg d, Reg s) { rr({0x0F, 0xAF}, false, d, s); }
    void imul64(Reg d, Reg s) { rr({0x0F, 0xAF}, true, d, s); }
    // The caller sets edx first, to zero here or with cdq for idiv. The quotient lands in eax and
    // the remainder in edx; a zero divisor or a quotient that does not fit raises a CPU exception.
    void div(Reg s) { rr({0xF7}, false, 6, s); }   // edx:eax / s
    void idiv(Reg s) { rr({0xF7}, false, 7, s); }  // edx:eax / s, signed
    void cdq() { b(0x99); }
    // A zero source sets ZF and gives no usable index, so callers must handle zero apart.
    void bsr(Reg d, Reg s) { rr({0x0F, 0xBD}, false, d, s); }
    void bswap(Reg r) {
        rex(false, 0, 0, r);
        b(0x0F);
        b(static_cast<uint8_t>(0xC8 | (r & 7)));
    }
    // After an x86 subtraction CF is the borrow, the inverse of ARM's carry; cmc turns one into
    // the other.
    void cmc() { b(0xF5); }
    void stc() { b(0xF9); }

    // --- with an immediate ---
    void add(Reg r, uint32_t imm) { ri(0, r, imm); }
    void or_(Reg r, uint32_t imm) { ri(1, r, imm); }
    void and_(Reg r, uint32_t imm) { ri(4, r, imm); }
    void sub(Reg r, uint32_t imm) { ri(5, r, imm); }
    void xor_(Reg r, uint32_t imm) { ri(6, r, imm); }
    void cmp(Reg r, uint32_t imm) { ri(7, r, imm); }
    void sbb(Reg r, uint32_t imm) { ri(3, r, imm); }
    // The processor sign-extends the 32-bit immediate to 64 bits, hence the signed parameter.
    void add64(Reg r, int32_t imm) {
        rr({0x81}, true, 0, r);
        d32(static_cast<uint32_t>(imm));
    }
    void test_al(uint8_t imm) {
        b(0xA8);
        b(imm);
    }
    // Copies the chosen bit of r into CF and leaves r unchanged.
    void bt(Reg r, uint8_t bit) {
        rr({0x0F, 0xBA}, false, 4, r);
        b(bit);
    }

    // --- with memory ---
    void add(Reg d, Mem m) { rm({0x03}, false, d, m); }
    void add64(Reg d, Mem m) { rm({0x03}, true, d, m); }
    void cmp(Reg d, Mem m) { rm({0x3B}, false, d, m); }
    void cmp64(Reg d, Mem m) { rm({0x3B}, true, d, m); }
    void and8(Reg d, Mem m) { rm({0x22}, false, d, m); }
    void or8(Reg d, Mem m) { rm({0x0A}, false, d, m); }
    void xor8(Reg d, Mem m) { rm({0x32}, false, d, m); }
    void cmp8(Reg d, Mem m) { rm({0x3A}, false, d, m); }
    void add64(Mem m, Reg s) { rm({0x01}, true, s, m); }
    void add64(Mem m, int32_t imm) {
        rm({0x81}, true, 0, m);
        d32(static_cast<uint32_t>(imm));
    }
    void sub64(Mem m, int32_t imm) {
        rm({0x81}, true, 5, m);
        d32(static_cast<uint32_t>(imm));
    }
    void cmp8(Mem m, uint8_t imm) {
        rm({0x80}, false, 7, m);
        b(imm);
    }
    // The sign extension means that 0xFF compares against 0xFFFFFFFF, not 255.
    void cmp(Mem m, uint8_t imm) {  // a dword against a sign-extended byte
        rm({0x83}, false, 7, m);
        b(imm);
    }
    void setcc(Cond c, Mem m) { rm({0x0F, static_cast<uint8_t>(0x90 | c)}, false, 0, m); }

    // --- shifts: by an immediate, and by cl ---
    void shl(Reg r, uint8_t n) { shift(4, r, n); }
    void shr(Reg r, uint8_t n) { shift(5, r, n); }
    void sar(Reg r, uint8_t n) { shift(7, r, n); }
    void ror(Reg r, uint8_t n) { shift(1, r, n); }
    void shl64(Reg r, uint8_t n) {
        rr({0xC1}, true, 4, r);
        b(n);
    }
    void shr64(Reg r, uint8_t n) {
        rr({0xC1}, true, 5, r);
        b(n);
    }
    // Rotates through the carry: CF enters bit 31 and the old bit 0 becomes CF, which is ARM's
    // RRX.
    void rcr1(Reg r) { rr({0xD1}, false, 3, r); }
    // The processor masks the count in cl to five bits, so 32 shifts by 0 here; the 64-bit forms
    // keep six bits and can take counts up to 63.
    void shl_cl(Reg r) { rr({0xD3}, false, 4, r); }
    void shr_cl(Reg r) { rr({0xD3}, false, 5, r); }
    void sar_cl(Reg r) { rr({0xD3}, false, 7, r); }
    void ror_cl(Reg r) { rr({0xD3}, false, 1, r); }
    void shl64_cl(Reg r) { rr({0xD3}, true, 4, r); }
    void shr64_cl(Reg r) { rr({0xD3}, true, 5, r); }
    void sar64_cl(Reg r) { rr({0xD3}, true, 7, r); }

    // --- the stack and calls ---
    void push(Reg r) {
        rex(false, 0, 0, r);
        b(static_cast<uint8_t>(0x50 | (r & 7)));
    }
    void pop(Reg r) {
        rex(false, 0, 0, r);
        b(static_cast<uint8_t>(0x58 | (r & 7)));
    }
    void ret() { b(0xC3); }
    // Overwrites RAX with the address, then emits call rax. The full 64-bit address reaches a
    // function at any distance, which a rel32 call could not.
    void call(const void* fn) {
        mov64(RAX, reinterpret_cast<uint64_t>(fn));
        b(0xFF);
        b(0xD0);
    }
    void jmp(Reg r) { rr({0xFF}, false, 4, r); }
    void int3() { b(0xCC); }

    // --- jumps: each returns the rel32 to patch once its target is known ---
    uint8_t* jcc(Cond c) {
        b(0x0F);
        b(static_cast<uint8_t>(0x80 | c));
        d32(0);
        // d32 has moved p past the placeholder, so the field starts four bytes back.
        return p - 4;
    }
    uint8_t* jmp() {
        b(0xE9);
        d32(0);
        return p - 4;
    }
    void jmp(const uint8_t* target) { patch(jmp(), target); }
    void jcc(Cond c, const uint8_t* target) { patch(jcc(c), target); }
    static void patch(uint8_t* at, const uint8_t* target) {
        // The offset counts from the end of the field. A jcc at 0x1000 has its field at 0x1002;
        // aimed at itself it gets 0x1000 - 0x1006 = -6. The target must lie within a signed 32-bit
        // distance.
        const int32_t rel = static_cast<int32_t>(target - (at + 4));
        std::memcpy(at, &rel, 4);
    }
    // The rel32s in `at` (nulls skipped) now lead here.
    void here(std::initializer_list<uint8_t*> at) {
        for (uint8_t* a : at)
            if (a) patch(a, p);
    }
    // The braces select the initializer_list overload; a plain here(at) would call itself without
    // end.
    void here(uint8_t* at) { here({at}); }

    void d64(uint64_t x) {
        std::memcpy(p, &x, 8);
        p += 8;
    }

private:
    void b(uint8_t x) { *p++ = x; }
    void d32(uint32_t x) {
        std::memcpy(p, &x, 4);
        p += 4;
    }
    // Sets W for 64-bit operands and R, X, B for the fourth bit of reg, index and base. A prefix
    // with no bit set is left out unless forced. Example: mov64(R8, RAX) has reg 0 and base 8, so
    // the prefix is 0x40 | 8 | 1 = 0x49.
    void rex(bool w, unsigned reg, unsigned index, unsigned base, bool force = false) {
        const uint8_t r = static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) |
                                               ((base & 8) ? 1 : 0));
        if (r != 0x40 || force) b(r);
    }
    // opcode reg, [mem]: always a 32-bit displacement.
    void rm(std::initializer_list<uint8_t> opcode, bool w, unsigned reg, Mem m, bool prefix16 = false) {
        // The 0x66 prefix has to come before REX, which must stand directly in front of the
        // opcode.
        if (prefix16) b(0x66);
        rex(w, reg, m.index < 0 ? 0 : static_cast<unsigned>(m.index), m.base, false);
        for (uint8_t o : opcode) b(o);
        // A low base code of 4 in ModRM announces a SIB byte, so RSP and also R12 take the other
        // path even without an index.
        if (m.index < 0 && (m.base & 7) != RSP) {
            b(static_cast<uint8_t>(0x80 | (reg & 7) << 3 | (m.base & 7)));
        } else {
            // A scale other than 2, 4 or 8 is encoded as 1.
            const uint8_t ss = m.scale == 8 ? 3 : m.scale == 4 ? 2 : m.scale == 2 ? 1 : 0;
            b(static_cast<uint8_t>(0x84 | (reg & 7) << 3));
            // Index code 4 without REX.X means no index, so RSP cannot serve as one, though R12
            // can. Example: [RBX + RCX * 4] gives 2 << 6 | 1 << 3 | 3 = 0x8B.
            b(static_cast<uint8_t>(ss << 6 | (m.index < 0 ? 4 : (m.index & 7)) << 3 | (m.base & 7)));
        }
        d32(static_cast<uint32_t>(m.disp));
    }
    // opcode reg, rm (both registers). `byte_regs`: a byte operand of rsi/rdi needs a REX prefix.
    void rr(std::initializer_list<uint8_t> opcode, bool w, unsigned reg, unsigned r, bool byte_regs = false) {
        // In a byte operand, codes 4 to 7 name AH, CH, DH and BH unless some REX prefix is
        // present; R8 and up bring one anyway.
        rex(w, reg, 0, r, byte_regs && (r & 7) >= 4 && r < 8);
        for (uint8_t o : opcode) b(o);
        b(static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (r & 7)));
    }
    // The digit sits in ModRM's reg field and selects the operation within opcode 0x81, for
    // example 5 for sub and 7 for cmp.
    void ri(unsigned digit, Reg r, uint32_t imm) {
        rr({0x81}, false, digit, r);
        d32(imm);
    }
    void shift(unsigned digit, Reg r, uint8_t n) {
        rr({0xC1}, false, digit, r);
        b(n);
    }
};

}  // namespace vb::thumb::x64
