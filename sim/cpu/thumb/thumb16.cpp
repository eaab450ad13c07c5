// The 16-bit Thumb instructions, and the decoder's entry point. r[15] reads as
// the instruction's address plus 4 (the engine sets it before each one).
#include <array>
#include <utility>

#include "cpu/thumb/thumb_ops.h"

namespace vb::thumb {

// Decodes 16-bit Thumb instructions into Slots and holds the handlers that later run them. decode
// clears the Slot and sends 32-bit encodings to decode32, the rest to decode16, which goes by the
// top four bits to a decoder per group; that one fills in the handler, operands, flags and cost. A
// handler then takes its operands from the Slot and works on the registers, flags and memory of
// the Machine. It changes the flow by writing Machine::next, or by leaving a request in
// Machine::pending for the engine; when it does neither, next stays as it was.
bool condition_passed(const Machine& m, unsigned cond) {
    bool r;
    switch (cond >> 1) {
    case 0: r = m.z; break;
    case 1: r = m.c; break;
    case 2: r = m.n; break;
    case 3: r = m.v; break;
    case 4: r = m.c && !m.z; break;
    case 5: r = m.n == m.v; break;
    case 6: r = m.n == m.v && !m.z; break;
    default: return true;  // AL (and 0b1111, which the encodings do not reach)
    }
    // An odd condition is the opposite of the even one below it: 0 is EQ and tests z, 1 is NE and
    // inverts it. 14 and 15 have returned already, so 15 does not turn into "never".
    return (cond & 1) ? !r : r;
}

namespace {

// The 16-bit forms that keep a result set their flags only outside an IT block.
inline bool sets(const Machine& m, const Slot& s) { return !(s.quiet_in_it && m.in_it()); }

void shift_imm(Machine& m, const Slot& s) {
    bool c;
    // The current carry goes in as well, and c reaches the Machine only if the instruction may set
    // flags. V is not touched.
    const uint32_t r = shift_c(m.r[s.rm], static_cast<Shift>(s.shift), s.amount, m.c, c);
    m.r[s.rd] = r;
    if (sets(m, s)) {
        m.set_nz(r);
        m.c = c;
    }
}

// ADD/SUB register and 3-bit or 8-bit immediate.
template <bool Sub, bool Imm>
void add_sub(Machine& m, const Slot& s) {
    const uint32_t x = m.r[s.rn], y = Imm ? s.imm : m.r[s.rm];
    bool c, v;
    // Subtraction is x + ~y + 1, so carry means "no borrow": 5 - 3 gives 2 with carry set, 3 - 5
    // gives 0xFFFFFFFE with carry clear.
    const uint32_t r = Sub ? add_with_carry(x, ~y, true, c, v) : add_with_carry(x, y, false, c, v);
    m.r[s.rd] = r;
    if (sets(m, s)) {
        m.set_nz(r);
        m.c = c;
        m.v = v;
    }
}

void mov_imm(Machine& m, const Slot& s) {
    m.r[s.rd] = s.imm;
    // C and V keep their values. The immediate is at most 255, so N always ends up clear.
    if (sets(m, s)) m.set_nz(s.imm);
}

void cmp_imm(Machine& m, const Slot& s) {
    bool c, v;
    // Sets the flags inside an IT block too, as a compare has no other result. The call fills c
    // and v, so they may be copied only after it.
    m.set_nz(add_with_carry(m.r[s.rn], ~s.imm, true, c, v));
    m.c = c;
    m.v = v;
}

// The sixteen data-processing operations on low registers (one handler per
// opcode): rd = rn op rm, rd none for the compares and tests.
template <int Op>
void dp_reg(Machine& m, const Slot& s) {
    constexpr bool kWrites = Op != 0x8 && Op != 0xA && Op != 0xB;
    // The decoder leaves rn as kNone for MVN and rm as kNone for RSB. Zero stands in for them
    // here, since r[kNone] would index far beyond the sixteen registers.
    const uint32_t x = Op == 0xF ? 0 : m.r[s.rn], y = Op == 0x9 ? 0 : m.r[s.rm];
    uint32_t r = 0;
    // c and v start as the current flags, so an operation that does not produce a carry writes the
    // old one back.
    bool c = m.c, v = m.v, arith = false;
    switch (Op) {
    case 0x0: r = x & y; break;
    case 0x1: r = x ^ y; break;
    // Only the low byte of the register counts: 0x101 shifts by 1, and amounts of 32 to 255 do
    // reach shift_c.
    case 0x2: r = shift_c(x, LSL, y & 0xFF, m.c, c); break;
    case 0x3: r = shift_c(x, LSR, y & 0xFF, m.c, c); break;
    case 0x4: r = shift_c(x, ASR, y & 0xFF, m.c, c); break;
    case 0x5: r = add_with_carry(x, y, m.c, c, v), arith = true; break;
    // With carry clear, one more is taken off: 5 - 3 gives 5 + ~3 + 0 = 1, and with carry set 2.
    case 0x6: r = add_with_carry(x, ~y, m.c, c, v), arith = true; break;
    case 0x7: r = shift_c(x, ROR, y & 0xFF, m.c, c); break;
    case 0x8: r = x & y; break;
    // ~x + 1 is 0 - x. For x = 0 the sum wraps to 0 and sets the carry, meaning no borrow.
    case 0x9: r = add_with_carry(~x, 0, true, c, v), arith = true; break;  // RSB #0
    case 0xA: r = add_with_carry(x, ~y, true, c, v), arith = true; break;
    case 0xB: r = add_with_carry(x, y, false, c, v), arith = true; break;
    case 0xC: r = x | y; break;
    case 0xD: r = x * y; break;
    case 0xE: r = x & ~y; break;
    default: r = ~y; break;
    }
    // The compares have rd = kNone, so this guard also keeps the write inside the register array.
    if (kWrites) m.r[s.rd] = r;
    if (!kWrites || sets(m, s)) {
        m.set_nz(r);
        // MUL leaves C as it is, and V changes only for the additions and subtractions.
        if (Op != 0xD) m.c = c;
        if (arith) m.v = v;
    }
}

void add_high(Machine& m, const Slot& s) {
    const uint32_t r = m.r[s.rn] + m.r[s.rm];
    // A sum written to the PC goes through branch, which drops bit 0 and stays in Thumb state,
    // unlike bx. No flags change.
    if (s.rd == 15) m.branch(r);
    else m.r[s.rd] = r;
}

void cmp_high(Machine& m, const Slot& s) {
    bool c, v;
    m.set_nz(add_with_carry(m.r[s.rn], ~m.r[s.rm], true, c, v));
    m.c = c;
    m.v = v;
}

void mov_high(Machine& m, const Slot& s) {
    if (s.rd == 15) m.branch(m.r[s.rm]);
    else m.r[s.rd] = m.r[s.rm];
}

void bx(Machine& m, const Slot& s) {
    // The target is read before the link is written; BLX with r14 as its operand would otherwise
    // jump to its own return address.
    const uint32_t t = m.r[s.rm];
    // The return address is the next halfword with bit 0 set to mark Thumb state: a BLX at 0x100
    // leaves 0x103.
    if (s.link) m.r[14] = (m.pc + 2) | 1;  // BLX
    m.bx(t);
}

// Loads and stores with a register or immediate offset, one handler per kind
// (0 STR, 1 STRH, 2 STRB, 3 LDRSB, 4 LDR, 5 LDRH, 6 LDRB, 7 LDRSH).
template <bool Imm, int Kind>
void ldst(Machine& m, const Slot& s) {
    // The address is worked out before the destination is written, so rd may be the same register
    // as rn or rm. The sum wraps at 32 bits, and no alignment is demanded here, unlike in push,
    // pop and ldm_stm16.
    const uint32_t a = m.r[s.rn] + (Imm ? s.imm : m.r[s.rm]);
    switch (Kind) {
    case 0: m.write(a, 4, m.r[s.rd]); break;
    case 1: m.write(a, 2, m.r[s.rd]); break;
    case 2: m.write(a, 1, m.r[s.rd]); break;
    // A byte of 0x80 becomes 0xFFFFFF80 in the register.
    case 3: m.r[s.rd] = sign_extend(m.read(a, 1), 8); break;
    case 4: m.r[s.rd] = m.read(a, 4); break;
    case 5: m.r[s.rd] = m.read(a, 2); break;
    case 6: m.r[s.rd] = m.read(a, 1); break;
    default: m.r[s.rd] = sign_extend(m.read(a, 2), 16); break;
    }
}

// The PC is rounded down to a word first: at 0x102 it reads as 0x106, so an offset of 8 loads from
// 0x10C.
void ldr_lit(Machine& m, const Slot& s) { m.r[s.rd] = m.read32((m.r[15] & ~3u) + s.imm); }

// ADR and ADD (SP plus immediate): rd = base + imm, the PC's base word-aligned.
void add_base(Machine& m, const Slot& s) { m.r[s.rd] = (s.rn == 15 ? m.r[15] & ~3u : m.r[s.rn]) + s.imm; }
template <bool Sub>
void sp_adjust(Machine& m, const Slot& s) { m.r[13] = Sub ? m.r[13] - s.imm : m.r[13] + s.imm; }

void cbz(Machine& m, const Slot& s) {
    // Neither reads nor changes the flags. decode_misc builds the offset without a sign, so this
    // branch goes forwards only.
    if ((m.r[s.rn] != 0) == s.nonzero) m.branch(m.r[15] + s.imm);
}

void extend(Machine& m, const Slot& s) { m.r[s.rd] = extended(s.op, m.r[s.rm]); }

void rev(Machine& m, const Slot& s) { m.r[s.rd] = rearranged(s.op, m.r[s.rm]); }

void push(Machine& m, const Slot& s) {
    const uint32_t list = s.imm;
    // Starts at the final, lowest address and stores upwards, so lower registers land lower. With
    // SP at 0x20001000, pushing r0 and r14 puts r0 at 0x20000FF8 and r14 at 0x20000FFC.
    uint32_t a = m.r[13] - 4 * static_cast<uint32_t>(__builtin_popcount(list));
    Machine::need_aligned(a, 3);
    const uint32_t base = a;
    for (int i = 0; i < 15; ++i)
        if (list >> i & 1) {
            m.write32(a, m.r[i]);
            a += 4;
        }
    // SP moves only after the last store, so an access that throws midway leaves it as it was.
    m.r[13] = base;
}

void pop(Machine& m, const Slot& s) {
    const uint32_t list = s.imm;
    uint32_t a = m.r[13];
    Machine::need_aligned(a, 3);
    // The words are collected here first and registers written only once all reads are done, so a
    // read that throws changes none of them.
    uint32_t v[16];
    for (int i = 0; i < 16; ++i)
        if (list >> i & 1) {
            v[i] = m.read32(a);
            a += 4;
        }
    for (int i = 0; i < 15; ++i)
        if (list >> i & 1) m.r[i] = v[i];
    // SP must be final before bx runs, because bx may request an exception return, which unstacks
    // from it.
    m.r[13] = a;
    // Bit 0 of the popped value counts: if it is clear, bx leaves Thumb state and requests
    // InvState.
    if (list >> 15 & 1) m.bx(v[15]);
}

// LDM/STM with a 16-bit encoding: a load writes its base back unless it loads it.
void ldm_stm16(Machine& m, const Slot& s) {
    const uint32_t list = s.imm;
    uint32_t a = m.r[s.rn];
    Machine::need_aligned(a, 3);
    if (s.load) {
        uint32_t v[8];
        for (int i = 0; i < 8; ++i)
            if (list >> i & 1) {
                v[i] = m.read32(a);
                a += 4;
            }
        for (int i = 0; i < 8; ++i)
            if (list >> i & 1) m.r[i] = v[i];
        // When the base is in the list, the decoder clears writeback, so the loaded value stays in
        // rn.
        if (s.writeback) m.r[s.rn] = a;
    } else {
        for (int i = 0; i < 8; ++i)
            if (list >> i & 1) {
                m.write32(a, m.r[i]);
                a += 4;
            }
        // A store writes its base back after the loop, so a base that is itself in the list is
        // stored with its old value.
        m.r[s.rn] = a;
    }
}

// CPSID sets the masks in imm (I: bit 1, F: bit 0), CPSIE clears them.
template <bool Disable>
void cps(Machine& m, const Slot& s) {
    // Bit 0 of control makes thread mode unprivileged. There the instruction does nothing and
    // raises no fault; handler mode is always privileged.
    if (m.handler_mode() || !(m.control & 1)) {
        const uint32_t v = Disable ? 1 : 0;
        if (s.imm & 2) m.primask = v;
        if (s.imm & 1) m.faultmask = v;
    }
}

// Replaces the whole ITSTATE byte: condition in the high four bits, mask in the low four. 0xBF08,
// IT EQ, gives 0x08, and the nonzero mask makes in_it true.
void it(Machine& m, const Slot& s) { m.it = static_cast<uint8_t>(s.imm); }
void hint16(Machine& m, const Slot& s) { hint(m, s.imm); }

void bkpt(Machine& m, const Slot& s) {
    m.pending = Machine::Bkpt;
    m.pending_arg = s.imm;
}
void svc(Machine& m, const Slot& s) {
    m.pending = Machine::Svc;
    m.pending_arg = s.imm;
}

void b_cond(Machine& m, const Slot& s) {
    // A condition that fails leaves next as it was, so execution goes on in sequence.
    if (condition_passed(m, s.cond)) m.branch(m.r[15] + s.imm);
}
void b(Machine& m, const Slot& s) { m.branch(m.r[15] + s.imm); }

template <typename T, T... I>
constexpr std::array<Handler, sizeof...(I)> dp_reg_table(std::integer_sequence<T, I...>) {
    return {dp_reg<I>...};
}
template <bool Imm, typename T, T... I>
constexpr std::array<Handler, sizeof...(I)> ldst_table(std::integer_sequence<T, I...>) {
    return {ldst<Imm, I>...};
}
// The template argument is also the array index, so kDpReg[op] is dp_reg<op>. The numbering has to
// match the switch cases in dp_reg and ldst, as the decoder indexes with raw encoding bits.
constexpr auto kDpReg = dp_reg_table(std::make_integer_sequence<int, 16>{});
constexpr auto kLdstReg = ldst_table<false>(std::make_integer_sequence<int, 8>{});
constexpr auto kLdstImm = ldst_table<true>(std::make_integer_sequence<int, 8>{});
// The first index chooses subtraction, the second an immediate operand.
constexpr Handler kAddSub[2][2] = {{add_sub<false, false>, add_sub<false, true>}, {add_sub<true, false>, add_sub<true, true>}};

// --- decoding --------------------------------------------------------------------------

// A data-processing record: rd = rn op rm (or imm); kNone where there is none.
void dp_form(Slot& s, Handler fn, Uop::Op op, unsigned rd, unsigned rn, unsigned rm, Uop::Flags flags) {
    s.fn = fn;
    s.kind = Uop::Dp;
    s.op = op;
    s.rd = static_cast<uint8_t>(rd);
    s.rn = static_cast<uint8_t>(rn);
    s.rm = static_cast<uint8_t>(rm);
    s.flags = flags;
    // Compares pass kNone as rd and so set flags inside an IT block too. The forms with NoFlags
    // get true here, but their handlers do not consult it.
    s.quiet_in_it = rd != kNone;
}

// A load or store: the kind as the ldst tables number them.
void mem_form(Slot& s, bool imm_form, unsigned kind, unsigned rt, unsigned rn, unsigned rm, uint32_t imm) {
    // Indexed by the same kind as the handler tables. Kinds 3 and up are loads, and of those 3 and
    // 7 extend the sign.
    static constexpr uint8_t kSizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    s.fn = imm_form ? kLdstImm[kind] : kLdstReg[kind];
    s.kind = Uop::Mem;
    s.size = kSizes[kind];
    s.load = kind >= 3;
    s.sign = kind == 3 || kind == 7;
    s.rd = static_cast<uint8_t>(rt);
    s.rn = static_cast<uint8_t>(rn);
    s.rm = static_cast<uint8_t>(rm);
    s.imm = imm;
    // A store with an immediate offset takes one cycle: its data phase runs
    // beside the next instruction.
    s.cost = {static_cast<uint8_t>(s.load || !imm_form ? 2 : 1), 0, s.load ? Cost::Load : Cost::Store};
}

void branch_form(Slot& s, Handler fn, unsigned cond, uint32_t offset) {
    s.fn = fn;
    s.kind = Uop::Branch;
    s.cond = static_cast<uint8_t>(cond);
    // The offset is relative to the instruction's address plus 4, which is what r[15] reads as
    // when the handler adds it.
    s.imm = offset;
    s.cost.taken = 1;
    s.may_branch = true;
}

// Shifts by an immediate, ADD/SUB with three registers or a 3-bit immediate.
void decode_shift_add(uint16_t h, Slot& s) {
    const unsigned lo3 = h & 7, mid3 = (h >> 3) & 7, top3 = (h >> 6) & 7;
    // The value that would be a fourth shift type holds ADD and SUB instead; bit 9 picks SUB, bit
    // 10 the immediate. Example: 0x1C48 is ADD r0, r1, #1.
    if ((h >> 11) == 3) {
        const bool sub = (h >> 9) & 1, imm = h & 0x400;
        dp_form(s, kAddSub[sub][imm], sub ? Uop::Sub : Uop::Add, lo3, mid3, imm ? kNone : top3, Uop::NZCV);
        if (imm) s.imm = top3;
        return;
    }
    Shift t;
    unsigned amount;
    // The raw field cannot be used as the amount: in LSR and ASR a zero stands for 32.
    decode_imm_shift((h >> 11) & 3, (h >> 6) & 31, t, amount);
    dp_form(s, shift_imm, Uop::Mov, lo3, kNone, mid3, Uop::NZC);
    s.shift = t;
    s.amount = static_cast<uint8_t>(amount);
}

// MOV, CMP, ADD, SUB with an 8-bit immediate.
void decode_imm8(uint16_t h, Slot& s) {
    // For CMP this register is the first operand, not a destination, so it is passed as rn.
    const unsigned rd = (h >> 8) & 7;
    switch ((h >> 11) & 3) {
    case 0: dp_form(s, mov_imm, Uop::Mov, rd, kNone, kNone, Uop::NZ); break;
    case 1: dp_form(s, cmp_imm, Uop::Sub, kNone, rd, kNone, Uop::NZCV); break;
    case 2: dp_form(s, kAddSub[0][1], Uop::Add, rd, rd, kNone, Uop::NZCV); break;
    default: dp_form(s, kAddSub[1][1], Uop::Sub, rd, rd, kNone, Uop::NZCV); break;
    }
    // Must follow the switch, since dp_form does not set imm. 0x2A05 gives CMP r2 with 5.
    s.imm = h & 0xFF;
}

// The low-register operations, the high-register ones with BX/BLX, and LDR (literal).
void decode_group4(uint16_t h, Slot& s) {
    const unsigned lo3 = h & 7, mid3 = (h >> 3) & 7;
    if ((h & 0xFC00) == 0x4000) {
        struct Form {
            Uop::Op op;
            Uop::Flags flags;
            bool compare;
        };
        // In opcode order, in step with the cases of dp_reg. TST, CMP and CMN share their
        // operation with AND, SUB and ADD and differ in that they keep no result.
        static constexpr Form kForms[16] = {
            {Uop::And, Uop::NZC, false},  {Uop::Eor, Uop::NZC, false},  {Uop::Lsl, Uop::NZC, false},
            {Uop::Lsr, Uop::NZC, false},  {Uop::Asr, Uop::NZC, false},  {Uop::Adc, Uop::NZCV, false},
            {Uop::Sbc, Uop::NZCV, false}, {Uop::Ror, Uop::NZC, false},  {Uop::And, Uop::NZC, true},
            {Uop::Rsb, Uop::NZCV, false}, {Uop::Sub, Uop::NZCV, true},  {Uop::Add, Uop::NZCV, true},
            {Uop::Orr, Uop::NZC, false},  {Uop::Mul, Uop::NZ, false},   {Uop::Bic, Uop::NZC, false},
            {Uop::Mvn, Uop::NZC, false}};
        const unsigned op = (h >> 6) & 0xF;
        const Form& f = kForms[op];
        // RSB takes rm as its only register (0 - rm); MVN has no first operand.
        const unsigned rn = op == 0x9 ? mid3 : op == 0xF ? kNone : lo3, rm = op == 0x9 ? kNone : mid3;
        dp_form(s, kDpReg[op], f.op, f.compare ? kNone : lo3, rn, rm, f.flags);
        return;
    }
    if ((h & 0xFC00) == 0x4400) {
        // Bit 7 of the encoding is the fourth bit of rdn: in 0x4685, 8 | 5 names r13, and rm is
        // r0.
        const unsigned rdn = ((h >> 4) & 8) | lo3, rm = (h >> 3) & 15;
        switch ((h >> 8) & 3) {
        case 0: dp_form(s, add_high, Uop::Add, rdn, rdn, rm, Uop::NoFlags); break;
        case 1:
            dp_form(s, cmp_high, Uop::Sub, kNone, rdn, rm, Uop::NZCV);
            if (rdn < 8 && rm < 8) s.fn = undefined;  // UNPREDICTABLE on low pairs
            if (rdn == 15) s.kind = Uop::Unsupported;
            // Returns before the check for a PC write below: here rdn is only compared, so 15 must
            // not count as a branch.
            return;
        case 2: dp_form(s, mov_high, Uop::Mov, rdn, kNone, rm, Uop::NoFlags); break;
        default:
            // The low three bits must be zero, and BLX from the PC is refused. BX from the PC does
            // run in the handler, but is not offered to the translator.
            s.fn = (h & 7) || ((h >> 7) & 1 && rm == 15) ? undefined : bx;
            s.kind = s.fn == bx && rm != 15 ? Uop::Bx : Uop::Unsupported;
            s.rm = static_cast<uint8_t>(rm);
            s.link = (h >> 7) & 1;
            s.cost.taken = 2;
            s.may_branch = true;
            return;
        }
        // A write of the PC: a branch from a register.
        if (rdn == 15) {
            s.kind = Uop::Unsupported;
            s.cost.taken = 2;
            s.may_branch = true;
        }
        return;
    }
    mem_form(s, true, 4, (h >> 8) & 7, 15, kNone, (h & 0xFFu) * 4);
    // Comes after mem_form, which has just installed the general load; that one would not round
    // the PC down to a word.
    s.fn = ldr_lit;
}

// Loads and stores: register offset, immediate offset, SP-relative.
void decode_ldst(uint16_t h, Slot& s) {
    const unsigned lo3 = h & 7, mid3 = (h >> 3) & 7;
    const bool load = h & 0x800;
    const unsigned imm5 = (h >> 6) & 31;
    switch (h >> 12) {
    // Bits 9 to 11 are already the kind in the order of the tables. The immediate forms scale
    // their offset by the access size, so a word load reaches 31 * 4 = 124.
    case 0x5: mem_form(s, false, (h >> 9) & 7, lo3, mid3, (h >> 6) & 7, 0); return;
    case 0x6: mem_form(s, true, load ? 4 : 0, lo3, mid3, kNone, imm5 * 4); return;
    case 0x7: mem_form(s, true, load ? 6 : 2, lo3, mid3, kNone, imm5); return;
    case 0x8: mem_form(s, true, load ? 5 : 1, lo3, mid3, kNone, imm5 * 2); return;
    default: mem_form(s, true, load ? 4 : 0, (h >> 8) & 7, 13, kNone, (h & 0xFFu) * 4); return;
    }
}

// IT, and the hints in its space.
void decode_it_hint(uint16_t h, Slot& s) {
    if (h & 0xF) {
        // With AL, each further "then" adds a 0 to the mask and a single 1 ends it, so a second
        // set bit means an "else", which AL cannot have.
        const unsigned first = (h >> 4) & 0xF;
        s.fn = it;
        s.kind = Uop::It;
        // The condition 0b1111, and AL with a mask that asks for "else", are UNPREDICTABLE.
        if (first == 0xF || (first == 0xE && __builtin_popcount(h & 0xF) != 1)) {
            s.fn = undefined;
            s.kind = Uop::Unsupported;
        }
        s.imm = h & 0xFF;
        s.cost.kind = Cost::It;
        s.may_branch = true;
        return;
    }
    s.fn = hint16;  // NOP, YIELD, WFE, WFI, SEV; the rest of the space as NOP
    s.imm = (h >> 4) & 0xF;
    // WFE, WFI and SEV keep the default kind, Unsupported, because they touch the event register
    // or ask for sleep.
    if (s.imm == 0 || s.imm == 1 || s.imm > 4) s.kind = Uop::Nop;
}

// The miscellaneous 16-bit instructions.
void decode_misc(uint16_t h, Slot& s) {
    const unsigned lo3 = h & 7, mid3 = (h >> 3) & 7;
    switch ((h >> 8) & 0xF) {
    case 0x0:
        dp_form(s, (h >> 7) & 1 ? sp_adjust<true> : sp_adjust<false>, (h >> 7) & 1 ? Uop::Sub : Uop::Add, 13, 13, kNone,
                Uop::NoFlags);
        s.imm = (h & 0x7F) * 4u;
        return;
    case 0x1: case 0x3: case 0x9: case 0xB:
        // Bit 9 becomes offset bit 6 and the five-bit field bits 1 to 5, for 0 to 126 bytes.
        // 0xB108 has a field of 1, so it branches to its own address plus 4 + 2.
        branch_form(s, cbz, 14, (((h >> 9) & 1u) << 6) | (((h >> 3) & 31u) << 1));
        s.rn = static_cast<uint8_t>(lo3);
        s.nonzero = (h >> 11) & 1;
        return;
    case 0x2: {
        static constexpr Uop::Op kOps[4] = {Uop::Sxth, Uop::Sxtb, Uop::Uxth, Uop::Uxtb};
        dp_form(s, extend, kOps[(h >> 6) & 3], lo3, kNone, mid3, Uop::NoFlags);
        return;
    }
    case 0x4: case 0x5: case 0xC: case 0xD: {
        const bool is_push = !(h & 0x800);
        // Bit 8 adds r14 to a push and the PC to a pop. 0xB510, PUSH {r4, r14}, gives 0x10 | 1 <<
        // 14 = 0x4010.
        s.imm = (h & 0xFF) | ((h & 0x100) ? 1u << (is_push ? 14 : 15) : 0);
        // An empty list is undefined.
        s.fn = !s.imm ? undefined : is_push ? push : pop;
        s.kind = !s.imm ? Uop::Unsupported : is_push ? Uop::Push : Uop::Pop;
        s.cost = {static_cast<uint8_t>(1 + __builtin_popcount(h & 0x1FF)), 0, Cost::Multiple};
        if ((h & 0xFF00) == 0xBD00) {
            s.cost.taken = 3;
            s.may_branch = true;
        }
        return;
    }
    case 0x6:
        // CPS: I (bit 1) and F (bit 0)
        s.fn = (h & 0xFFEC) == 0xB660 && (h & 3) != 0 ? ((h >> 4) & 1 ? cps<true> : cps<false>) : undefined;
        s.imm = h & 3;
        s.may_branch = (h & 0xFFE0) == 0xB660;
        s.masks = (h & 0xFFEC) == 0xB660;
        return;
    case 0xA: {
        static constexpr Uop::Op kOps[4] = {Uop::Rev, Uop::Rev16, Uop::Rev, Uop::Revsh};
        // This encoding is unassigned. Returning keeps the undefined handler, and the third entry
        // of kOps is never used.
        if (((h >> 6) & 3) == 2) return;
        dp_form(s, rev, kOps[(h >> 6) & 3], lo3, kNone, mid3, Uop::NoFlags);
        return;
    }
    case 0xE:
        s.fn = bkpt;
        s.imm = h & 0xFF;
        s.may_branch = true;
        return;
    case 0xF: decode_it_hint(h, s); return;
    default: return;
    }
}

void decode16(uint16_t h, Slot& s) {
    // The default for all groups: a decoder that returns without choosing a handler leaves the
    // instruction undefined.
    s.fn = undefined;
    s.len = 2;
    switch (h >> 12) {
    case 0x0: case 0x1: decode_shift_add(h, s); return;
    case 0x2: case 0x3: decode_imm8(h, s); return;
    case 0x4: decode_group4(h, s); return;
    case 0x5: case 0x6: case 0x7: case 0x8: case 0x9: decode_ldst(h, s); return;
    case 0xA:
        // Bit 11 chooses SP over the PC as the base; with rn = 15, add_base rounds the PC down to
        // a word.
        dp_form(s, add_base, Uop::Add, (h >> 8) & 7, (h & 0x800) ? 13 : 15, kNone, Uop::NoFlags);
        s.imm = (h & 0xFF) * 4u;
        return;
    case 0xB: decode_misc(h, s); return;
    case 0xC:
        s.fn = (h & 0xFF) ? ldm_stm16 : undefined;
        s.kind = (h & 0xFF) ? Uop::Multiple : Uop::Unsupported;
        s.rn = (h >> 8) & 7;
        s.load = (h >> 11) & 1;
        s.imm = h & 0xFF;
        s.index = false;
        // A load keeps the loaded value when its base is in the list: 0xC903 loads r0 and r1
        // through r1, bit 1 of the list is set, so there is no writeback.
        s.writeback = !(s.load && (s.imm >> s.rn & 1));
        s.cost = {static_cast<uint8_t>(1 + __builtin_popcount(h & 0xFF)), 0, Cost::Multiple};
        return;
    case 0xD: {
        const unsigned cond = (h >> 8) & 0xF;
        // Set ahead of the tests below, so that UDF and SVC carry it as well.
        s.may_branch = true;
        if (cond == 0xE) return;  // UDF
        if (cond == 0xF) {
            s.fn = svc;
            s.imm = h & 0xFF;
            return;
        }
        // The field counts halfwords and is signed: in 0xD0FE, 0xFE << 1 = 0x1FC extends to -4,
        // which cancels the PC's plus 4 and branches to itself.
        branch_form(s, b_cond, cond, sign_extend((h & 0xFFu) << 1, 9));
        return;
    }
    case 0xE: branch_form(s, b, 14, sign_extend((h & 0x7FFu) << 1, 12)); return;
    default: return;
    }
}

}  // namespace

// Only leaves the request; registers, flags and next stay as they are.
void undefined(Machine& m, const Slot&) { m.pending = Machine::Undef; }

void hint(Machine& m, unsigned which) {
    switch (which) {
    case 2:  // WFE: an event already registered is consumed; else sleep
        if (m.event) m.event = false;
        else m.pending = Machine::Sleep;
        break;
    // Unlike WFE, WFI asks for sleep whatever the event register holds, and does not clear it.
    case 3: m.pending = Machine::Sleep; break;
    case 4: m.event = true; break;
    default: break;
    }
}

void decode(uint16_t h1, uint16_t h2, Slot& s) {
    // The group decoders set only the fields they need, so leftovers of an earlier instruction in
    // this Slot have to go first.
    s = Slot{};
    if (insn_len(h1) == 4) {
        decode32(h1, h2, s);
        s.len = 4;
    } else {
        decode16(h1, s);
    }
    // An undefined instruction raises its fault where it is.
    s.jumps = s.may_branch || s.fn == undefined;
    // A decoder may have set a kind before it fell back to undefined, as CMP does for two low
    // registers; the translator must not take that for a real operation.
    if (s.fn == undefined) s.kind = Uop::Unsupported;
}

}  // namespace vb::thumb
