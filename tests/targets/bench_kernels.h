// The benchmark set's kernels: small loops of the kinds real firmware runs
// (copies, fills, checksums, sorting, filters, parsers, pixel work). Each
// takes a number of passes and returns a checksum that depends on every value
// it produced, so that the board, QEMU and the host (which compiles this same
// header for the tests) must agree. Plain C++ with no library: the target
// programs link none. Every kernel fits QEMU's 8 KB STM32F100 with its stack.
#pragma once

#include <cstdint>

namespace bench {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

inline u32 mix(u32 h, u32 v) {
    h ^= v;
    h *= 0x01000193u;
    return h ^ (h >> 15);
}

// xorshift32: the same data on every machine.
struct Rng {
    u32 s;
    u32 next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// Byte copies between buffers at every alignment.
inline u32 memcpy8(u32 passes) {
    static u8 src[1024], dst[1040];
    Rng r{1};
    for (u32 i = 0; i < sizeof src; ++i) src[i] = static_cast<u8>(r.next());
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        u8* d = dst + (p & 15);
        const u32 n = sizeof src - (p & 7);
        for (u32 i = 0; i < n; ++i) d[i] = src[i];
        src[p & 1023] ^= static_cast<u8>(p);
        h = mix(h, u32{d[p % n]} | u32{d[n - 1]} << 8);
    }
    return h;
}

// Word copies.
inline u32 memcpy32(u32 passes) {
    static u32 src[512], dst[520];
    Rng r{2};
    for (u32& w : src) w = r.next();
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        u32* d = dst + (p & 7);
        const u32 n = 512 - (p & 3);
        for (u32 i = 0; i < n; ++i) d[i] = src[i];
        src[p & 511] += p;
        h = mix(h, d[p % n] ^ d[n - 1]);
    }
    return h;
}

// Byte fills at every alignment and length.
inline u32 memset8(u32 passes) {
    static u8 buf[2048];
    for (u8& b : buf) b = 0;
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        u8* d = buf + (p & 7);
        const u32 n = 2000 - (p & 31);
        const u8 v = static_cast<u8>(p * 37);
        for (u32 i = 0; i < n; ++i) d[i] = v;
        h = mix(h, u32{buf[p % 2048]} | u32{d[n - 1]} << 8 | u32{buf[2040]} << 16);
    }
    return h;
}

// Word fills.
inline u32 memset32(u32 passes) {
    static u32 buf[1024];
    for (u32& w : buf) w = 0;
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        u32* d = buf + (p & 3);
        const u32 n = 1000 - (p & 15);
        const u32 v = p * 0x9E3779B9u;
        for (u32 i = 0; i < n; ++i) d[i] = v;
        h = mix(h, buf[p % 1024] ^ d[n - 1]);
    }
    return h;
}

// CRC-32 (IEEE, reflected), a bit at a time.
inline u32 crc_bit(u32 passes) {
    static u8 data[256];
    Rng r{3};
    for (u8& b : data) b = static_cast<u8>(r.next());
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        u32 crc = 0xFFFFFFFFu;
        for (u8 b : data) {
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        crc = ~crc;
        data[p & 255] = static_cast<u8>(crc);
        h = mix(h, crc);
    }
    return h;
}

// CRC-32 with a 256-entry table.
inline u32 crc_table(u32 passes) {
    static u32 table[256];
    static u8 data[2048];
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        table[i] = c;
    }
    Rng r{4};
    for (u8& b : data) b = static_cast<u8>(r.next());
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        u32 crc = 0xFFFFFFFFu;
        for (u8 b : data) crc = table[(crc ^ b) & 255] ^ (crc >> 8);
        crc = ~crc;
        data[p & 2047] ^= static_cast<u8>(crc >> 8);
        h = mix(h, crc);
    }
    return h;
}

// Insertion sort of fresh random words each pass.
inline u32 isort(u32 passes) {
    static int32_t a[96];
    Rng r{5};
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        for (int32_t& v : a) v = static_cast<int32_t>(r.next() >> (p & 7));
        for (int i = 1; i < 96; ++i) {
            const int32_t v = a[i];
            int j = i - 1;
            while (j >= 0 && a[j] > v) {
                a[j + 1] = a[j];
                --j;
            }
            a[j + 1] = v;
        }
        h = mix(h, static_cast<u32>(a[p % 96]) ^ static_cast<u32>(a[95]));
    }
    return h;
}

// Binary search of a sorted table for random keys, hits and misses.
inline u32 bsearch(u32 passes) {
    static u32 table[1024];
    for (u32 i = 0; i < 1024; ++i) table[i] = i * 5 + (i & 3);
    Rng r{6};
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        const u32 key = r.next() % 5200;
        u32 lo = 0, hi = 1024;
        while (lo < hi) {
            const u32 mid = (lo + hi) / 2;
            if (table[mid] < key) lo = mid + 1;
            else hi = mid;
        }
        h = mix(h, lo < 1024 && table[lo] == key ? lo : ~lo);
    }
    return h;
}

// 64-bit multiply-accumulate of signed and unsigned 32-bit products.
inline u32 mac64(u32 passes) {
    static int32_t x[128];
    static u32 y[128];
    Rng r{7};
    for (int i = 0; i < 128; ++i) {
        x[i] = static_cast<int32_t>(r.next());
        y[i] = r.next();
    }
    u64 s = 0, u = 0;  // wrapping sums
    for (u32 p = 0; p < passes; ++p) {
        for (int i = 0; i < 128; ++i) {
            s += static_cast<u64>(int64_t{x[i]} * x[(i + p) & 127]);
            u += u64{y[i]} * y[127 - i];
        }
        y[p & 127] ^= static_cast<u32>(s);
    }
    return mix(mix(static_cast<u32>(s), static_cast<u32>(s >> 32)),
               static_cast<u32>(u) ^ static_cast<u32>(u >> 32));
}

// Words of text for the string kernels: lowercase words from a seed, NUL-ended.
inline void make_words(char (*w)[24], int n, u32 seed) {
    Rng r{seed};
    for (int i = 0; i < n; ++i) {
        const int len = 4 + static_cast<int>(r.next() % 19);
        // Shared prefixes make the comparisons run on.
        for (int k = 0; k < len; ++k) w[i][k] = static_cast<char>('a' + (k < 3 ? (i & 1) : r.next() % 4));
        w[i][len] = 0;
    }
}

// String comparison, every word against every other.
inline int str_compare(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

inline u32 strcmp(u32 passes) {
    static char words[48][24];
    make_words(words, 48, 8);
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        u32 order = 0;
        const int i = static_cast<int>(p % 48);
        for (int j = 0; j < 48; ++j) order = order * 3 + static_cast<u32>(str_compare(words[i], words[j]));
        words[(p * 7) % 48][p % 4] = static_cast<char>('a' + (p & 3));
        h = mix(h, static_cast<u32>(order));
    }
    return h;
}

inline u32 str_length(const char* s) {
    const char* e = s;
    while (*e) ++e;
    return static_cast<u32>(e - s);
}

inline u32 strlen(u32 passes) {
    static char text[1024];
    Rng r{9};
    for (char& c : text) c = static_cast<char>('a' + r.next() % 26);
    text[1023] = 0;
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        // A terminator moves about; the lengths before and after it.
        const u32 cut = 600 + r.next() % 400;
        text[cut] = 0;
        h = mix(h, str_length(text) + 3 * str_length(text + cut + 1));
        text[cut] = static_cast<char>('a' + p % 26);
    }
    return h;
}

// A 16-tap Q15 FIR filter over a block of samples.
inline u32 fir(u32 passes) {
    static int16_t in[512], out[512];
    // Their magnitudes sum below 2^16: the accumulator cannot overflow.
    static const int16_t taps[16] = {-60, 170, -410, 750, -1200, 2050, 4900, 7000,
                                     7000, 4900, 2050, -1200, 750, -410, 170, -60};
    Rng r{10};
    for (int16_t& s : in) s = static_cast<int16_t>(r.next());
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        for (int n = 15; n < 512; ++n) {
            int32_t acc = 0;
            for (int k = 0; k < 16; ++k) acc += int32_t{in[n - k]} * taps[k];
            int32_t y = acc >> 15;
            if (y > 32767) y = 32767;
            if (y < -32768) y = -32768;
            out[n] = static_cast<int16_t>(y);
        }
        in[p & 511] = out[(p * 13) % 497 + 15];
        h = mix(h, static_cast<u16>(out[p % 497 + 15]) | static_cast<u32>(static_cast<u16>(out[511])) << 16);
    }
    return h;
}

// A loop around a call that is not inlined: the call, the return, the saved registers.
[[gnu::noinline]] inline u32 call_step(u32 a, u32 b, u32 c) {
    // Keeps the call from being folded into its caller by the optimiser.
    asm("" : "+r"(a));
    return (a ^ (b >> 3)) + c * 9 + (b << 1);
}

inline u32 call(u32 passes) {
    u32 a = 1, b = 2;
    for (u32 p = 0; p < passes; ++p) {
        a = call_step(a, b, p);
        b = call_step(b, a, p ^ 0x55);
    }
    return mix(a, b);
}

// A switch-heavy state machine: a tokenizer over generated text (numbers,
// hex literals, identifiers, operators, comments, spaces).
inline u32 fsm(u32 passes) {
    static char text[1536];
    Rng r{11};
    static const char alphabet[] = "0123456789xabcdefghz_ +-*/=;()\n#";
    for (char& c : text) c = alphabet[r.next() % 32];
    text[1535] = 0;
    enum State { Start, Number, Hex, Ident, Op, Comment, Space };
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        State st = Start;
        u32 counts[7] = {};
        u32 value = 0;
        for (const char* s = text; *s; ++s) {
            const char c = *s;
            switch (st) {
            case Start:
            case Space:
                if (c >= '0' && c <= '9') st = Number, value = static_cast<u32>(c - '0');
                else if ((c >= 'a' && c <= 'z') || c == '_') st = Ident;
                else if (c == '#') st = Comment;
                else if (c == ' ' || c == '\n') st = Space;
                else st = Op;
                break;
            case Number:
                if (c == 'x' && value == 0) st = Hex;
                else if (c >= '0' && c <= '9') value = value * 10 + static_cast<u32>(c - '0');
                else {
                    counts[Number] += value & 0xFF;
                    st = c == ' ' ? Space : Op;
                }
                break;
            case Hex:
                if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) value = value * 16 + static_cast<u32>(c & 15);
                else {
                    ++counts[Hex];
                    st = Start;
                }
                break;
            case Ident:
                if (!((c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9'))) {
                    ++counts[Ident];
                    st = c == '#' ? Comment : Op;
                }
                break;
            case Op:
                ++counts[Op];
                switch (c) {
                case '+': case '-': case '*': case '/': case '=': case ';': case '(': case ')': break;
                case '#': st = Comment; break;
                default: st = Start; break;
                }
                break;
            case Comment:
                if (c == '\n') {
                    ++counts[Comment];
                    st = Start;
                }
                break;
            }
        }
        for (u32 c : counts) h = mix(h, c);
        text[(p * 31) % 1535] = alphabet[p % 31];
    }
    return h;
}

// A small stack machine whose dispatch is a dense switch (a table branch).
inline u32 interp(u32 passes) {
    enum Op : u8 { Push, Add, Sub, Mul, Xor, Shr, Dup, Swap, Pick, Drop, Load, Store, Jnz, Dec, Halt };
    // acc = mem[0]; for (n = 20; n; --n) acc = (acc * 33 ^ n) + (acc >> 5); mem[0] = acc
    static const u8 code[] = {Push, 20, Load, 0,           // n acc
                              Dup, Push, 33, Mul, Pick, 2, Xor, // n acc acc*33^n
                              Swap, Push, 5, Shr, Add,       // n acc'
                              Swap, Dec, Swap, Pick, 1, Jnz, 4, // n-1 acc' (back while n-1)
                              Store, 0, Drop, Halt};
    static u32 mem[4] = {7, 0, 0, 0};
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        u32 stack[8];
        int sp = 0;
        u32 pc = 0;
        bool run = true;
        while (run) {
            const u8 op = code[pc++];
            switch (op) {
            case Push: stack[sp++] = code[pc++]; break;
            case Add: --sp, stack[sp - 1] += stack[sp]; break;
            case Sub: --sp, stack[sp - 1] -= stack[sp]; break;
            case Mul: --sp, stack[sp - 1] *= stack[sp]; break;
            case Xor: --sp, stack[sp - 1] ^= stack[sp]; break;
            case Shr: --sp, stack[sp - 1] >>= stack[sp] & 31; break;
            case Dup: stack[sp] = stack[sp - 1], ++sp; break;
            case Swap: {
                const u32 t = stack[sp - 1];
                stack[sp - 1] = stack[sp - 2];
                stack[sp - 2] = t;
                break;
            }
            case Pick: stack[sp] = stack[(sp - 1 - code[pc++]) & 7], ++sp; break;
            case Drop: --sp; break;
            case Load: stack[sp++] = mem[code[pc++] & 3]; break;
            case Store: mem[code[pc++] & 3] = stack[--sp]; break;
            case Jnz: {
                const u32 to = code[pc++];
                if (stack[--sp]) pc = to;
                break;
            }
            case Dec: --stack[sp - 1]; break;
            default: run = false; break;
            }
            // Keeps the stack inside its array whatever the code says.
            if (sp < 0 || sp > 7) sp = 3;
        }
        mem[0] ^= p;
        h = mix(h, mem[0]);
    }
    return h;
}

// Alpha blending of two RGB565 images, 5 bits of alpha.
inline u32 blend(u32 passes) {
    static u16 a[1024], b[1024], out[1024];
    Rng r{12};
    for (int i = 0; i < 1024; ++i) {
        a[i] = static_cast<u16>(r.next());
        b[i] = static_cast<u16>(r.next());
    }
    u32 h = 0;
    for (u32 p = 0; p < passes; ++p) {
        const u32 alpha = p & 31;
        for (int i = 0; i < 1024; ++i) {
            // Both pixels spread to 0000 0ggg ggg0 0000 rrrr r000 000b bbbb: one multiply blends all three.
            const u32 x = (a[i] | u32{a[i]} << 16) & 0x07E0F81Fu;
            const u32 y = (b[i] | u32{b[i]} << 16) & 0x07E0F81Fu;
            const u32 m = ((x * alpha + y * (32 - alpha)) >> 5) & 0x07E0F81Fu;
            out[i] = static_cast<u16>(m | m >> 16);
        }
        a[p & 1023] = out[(p * 7) & 1023];
        h = mix(h, out[p & 1023] | u32{out[1023]} << 16);
    }
    return h;
}

// A CoreMark-like iteration of our own, with that benchmark's mix and data
// sizes (about 2 KB split three ways): a linked list searched, reversed and
// sorted; small integer matrices multiplied and accumulated; a state machine
// classifying the numbers in a text; a CRC-16 over what each produced.
inline u32 crc16(u32 crc, u32 v) {
    for (int i = 0; i < 16; ++i) {
        const u32 bit = (crc ^ (v >> i)) & 1;
        crc >>= 1;
        if (bit) crc ^= 0xA001;
    }
    return crc;
}

struct ListNode {
    ListNode* next;
    int16_t key, value;
};

inline ListNode* list_reverse(ListNode* l) {
    ListNode* out = nullptr;
    while (l) {
        ListNode* n = l->next;
        l->next = out;
        out = l;
        l = n;
    }
    return out;
}

// Merge sort of a linked list, bottom up, by value (by key when `by_key`).
inline ListNode* list_sort(ListNode* l, bool by_key) {
    auto less = [by_key](const ListNode* a, const ListNode* b) {
        return by_key ? a->key < b->key : a->value < b->value;
    };
    for (int width = 1;; width *= 2) {
        ListNode *head = nullptr, **tail = &head, *p = l;
        int merges = 0;
        while (p) {
            ++merges;
            ListNode* q = p;
            int ps = 0;
            while (ps < width && q) ++ps, q = q->next;
            int qs = width;
            while (ps > 0 || (qs > 0 && q)) {
                ListNode* e;
                if (ps > 0 && (qs == 0 || !q || !less(q, p))) e = p, p = p->next, --ps;
                else e = q, q = q->next, --qs;
                *tail = e;
                tail = &e->next;
            }
            p = q;
        }
        *tail = nullptr;
        l = head;
        if (merges <= 1) return l;
    }
}

// What the state machine makes of a word: an integer, a decimal, a number with an exponent, or none.
inline int classify(const char* s, int n) {
    enum { Start, Sign, Int, Dot, Frac, Exp, ExpSign, ExpInt, Bad } st = Start;
    for (int i = 0; i < n; ++i) {
        const char c = s[i];
        const bool digit = c >= '0' && c <= '9';
        switch (st) {
        case Start: st = digit ? Int : (c == '+' || c == '-') ? Sign : c == '.' ? Dot : Bad; break;
        case Sign: st = digit ? Int : c == '.' ? Dot : Bad; break;
        case Int: st = digit ? Int : c == '.' ? Dot : (c == 'e' || c == 'E') ? Exp : Bad; break;
        case Dot: st = digit ? Frac : Bad; break;
        case Frac: st = digit ? Frac : (c == 'e' || c == 'E') ? Exp : Bad; break;
        case Exp: st = digit ? ExpInt : (c == '+' || c == '-') ? ExpSign : Bad; break;
        case ExpSign:
        case ExpInt: st = digit ? ExpInt : Bad; break;
        case Bad: return 3;
        }
    }
    return st == Int ? 0 : st == Frac ? 1 : st == ExpInt ? 2 : 3;
}

inline u32 coremark(u32 passes) {
    constexpr int kNodes = 56, kN = 9, kText = 640;
    static ListNode nodes[kNodes];
    static int16_t ma[kN][kN], mb[kN][kN];
    static int32_t mc[kN][kN];
    static char text[kText];
    static const char* const kWords[] = {"5012", "1234", "-874", "+122", "35.54400", ".1234500", "-110.700",
                                         "+0.64400", "5.500e+3", "-.123e-2", "-87e+832", "+0.6e-12",
                                         "T0.3e-1F", "-T.T++Tq", "1T3.4e4z", "34.0e-T^"};
    Rng r{13};
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) {
            ma[i][j] = static_cast<int16_t>(r.next() & 0x3FF);
            mb[i][j] = static_cast<int16_t>((r.next() & 0x3FF) - 0x200);
        }
    for (char& c : text) c = 0;
    for (int i = 0, at = 0; at + 9 <= kText; ++i) {
        const char* w = kWords[r.next() & 15];
        while (*w) text[at++] = *w++;
        text[at++] = ',';
    }
    u32 crc = 0;
    for (u32 p = 0; p < passes; ++p) {
        // The list: built in one order, found into, reversed, sorted twice.
        for (int i = 0; i < kNodes; ++i) {
            nodes[i].next = i + 1 < kNodes ? &nodes[i + 1] : nullptr;
            nodes[i].key = static_cast<int16_t>(i);
            nodes[i].value = static_cast<int16_t>((i * 37 + p * 11) & 0x7FF);
        }
        ListNode* l = nodes;
        u32 found = 0;
        for (int k = 0; k < 8; ++k) {
            const int16_t want = static_cast<int16_t>((k * 7 + p) % kNodes);
            int steps = 0;
            for (const ListNode* n = l; n; n = n->next, ++steps)
                if (n->key == want) break;
            found += static_cast<u32>(steps);
        }
        l = list_reverse(l);
        l = list_sort(l, false);
        crc = crc16(crc, static_cast<u32>(l->value) | static_cast<u32>(l->next->value) << 8);
        l = list_sort(l, true);
        crc = crc16(crc, found ^ static_cast<u32>(l->key));
        // The matrices: a product, then a product of a masked copy, accumulated.
        const int16_t bias = static_cast<int16_t>(p & 0xFF);
        for (int i = 0; i < kN; ++i)
            for (int j = 0; j < kN; ++j) {
                int32_t acc = 0;
                for (int k = 0; k < kN; ++k) acc += int32_t{ma[i][k]} * (mb[k][j] + bias);
                mc[i][j] = acc;
            }
        u32 msum = 0;
        for (int i = 0; i < kN; ++i)
            for (int j = 0; j < kN; ++j) {
                int32_t acc = 0;
                for (int k = 0; k < kN; ++k) acc += ((mc[i][k] >> 2) & 0xF) * ((mc[k][j] >> 5) & 0x7F);
                msum += static_cast<u32>(acc);
            }
        crc = crc16(crc, msum);
        // The state machine over every word of the text, which each pass changes a little.
        u32 counts[4] = {};
        for (int at = 0; at < kText;) {
            int n = 0;
            while (at + n < kText && text[at + n] != ',' && text[at + n]) ++n;
            ++counts[classify(text + at, n)];
            at += n + 1;
        }
        text[(p * 13) % kText] ^= 1;
        for (u32 c : counts) crc = crc16(crc, c);
    }
    return crc;
}

}  // namespace bench
