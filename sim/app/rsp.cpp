/*
 * Speaks the GDB remote serial protocol on strings alone, with no socket in sight. Framer::feed
 * turns incoming bytes into events, keeping its place between calls; dispatch takes the text of
 * one packet, acts on a Target and returns the replies together with an action such as continue or
 * step; frame wraps a reply for sending. Resuming the target, sending and acknowledging are thus
 * left to the caller. The hexadecimal helpers are shared by both directions.
 */
#include "app/rsp.h"

#include <cstdio>
#include <cstdlib>

namespace vbapp::rsp {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hexadecimal number filling `text` exactly (up to 8 digits).
bool parse_hex(const std::string& text, uint32_t& v) {
    // Eight digits are just what 32 bits hold, so the shift below cannot lose any.
    if (text.empty() || text.size() > 8) return false;
    v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// "ADDR,LEN" at the start of `text`, up to `end` (a character or the end).
bool parse_addr_len(const std::string& text, uint32_t& addr, uint32_t& len) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) return false;
    return parse_hex(text.substr(0, comma), addr) && parse_hex(text.substr(comma + 1), len);
}

// Registers travel as memory bytes in the target's little-endian order, not as a written number:
// 0x08000123 becomes "23010008". hex_reg is the inverse.
std::string reg_hex(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    return to_hex(b, 4);
}

bool hex_reg(const std::string& hex, uint32_t& v) {
    std::vector<uint8_t> b;
    if (hex.size() != 8 || !from_hex(hex, b)) return false;
    v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return true;
}

// qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH over a document.
std::string xfer(const std::string& doc, const std::string& range) {
    uint32_t off = 0, len = 0;
    if (!parse_addr_len(range, off, len)) return "E01";
    // An offset at or past the end is answered as the end of the document; this also keeps substr
    // from throwing.
    if (off >= doc.size()) return "l";
    const std::string part = doc.substr(off, len);
    // "m" means more follows, "l" that this is the last part. For a document of 10 bytes, "0,4"
    // gives m and 4 bytes, while "8,4" gets the 2 that remain and l, as 8 + 2 reaches 10.
    std::string reply = off + part.size() >= doc.size() ? "l" : "m";
    reply.append(part);
    return reply;
}

}  // namespace

// May be called with any slice of the stream: a packet split over several calls is carried on from
// the state, sum and data kept in the object. Events are appended to out, which is not cleared.
void Framer::feed(const char* bytes, size_t n, std::vector<Event>& out) {
    for (size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Data;
                data_.clear();
                sum_ = 0;
                overflow_ = false;
            } else if (c == '\x03') {
                // Counts as an interrupt only between packets; inside one, the same byte may be
                // binary data and is kept as such.
                out.push_back({Event::Interrupt, {}});
            }  // acks and junk between packets are dropped
            break;
        case State::Data:
            if (c == '#') {
                state_ = State::Sum1;
            } else if (c == '$') {
                // A new start inside a packet: the old one was cut off.
                data_.clear();
                sum_ = 0;
                overflow_ = false;
            } else {
                // The sum runs over the bytes as sent, before unescaping, modulo 256. It goes on
                // even when the packet is too long to store, so the framer stays in step up to the
                // '#'.
                sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                if (data_.size() < kMaxPacket)
                    data_ += c;
                else
                    overflow_ = true;
            }
            break;
        case State::Sum1:
        case State::Sum2: {
            const int d = hex_digit(c);
            if (d < 0) {
                state_ = State::Idle;
                out.push_back({Event::BadChecksum, {}});
                break;
            }
            if (state_ == State::Sum1) {
                given_ = static_cast<uint8_t>(d << 4);
                state_ = State::Sum2;
                break;
            }
            given_ = static_cast<uint8_t>(given_ | d);
            state_ = State::Idle;
            // Tested first, because a packet cut at kMaxPacket must not be delivered even if its
            // checksum matches.
            if (overflow_)
                out.push_back({Event::TooLong, {}});
            else if (given_ != sum_)
                out.push_back({Event::BadChecksum, {}});
            else
                out.push_back({Event::Packet, data_});
            break;
        }
        }
    }
}

std::string frame(const std::string& data) {
    // The sum covers the escaped form: "OK" is 0x4f + 0x4b = 0x9a and goes out as "$OK#9a", while
    // a '*' is sent as '}' and 0x0a, both of them counted.
    uint8_t sum = 0;
    std::string out = "$";
    for (char c : data) {
        // '$', '#', '}' and '*' are escaped in replies.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
            sum = static_cast<uint8_t>(sum + '}' + static_cast<uint8_t>(c ^ 0x20));
        } else {
            out += c;
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
        }
    }
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum);
    return out + tail;
}

std::string to_hex(const uint8_t* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string to_hex(const std::string& text) {
    return to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool from_hex(const std::string& hex, std::vector<uint8_t>& out) {
    // An odd length fails before out is touched; a bad digit fails midway and leaves the bytes
    // decoded so far, so out is of use only on true.
    if (hex.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string console(const std::string& text) {
    std::string s = "O";
    s.append(to_hex(text));
    return s;
}

std::vector<uint8_t> unescape(const std::string& data) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < data.size(); ++i) {
        // The byte after '}' was sent XOR 0x20, so '}' and 0x03 give back '#'. A '}' at the very
        // end has nothing to escape and is kept as it is.
        if (data[i] == '}' && i + 1 < data.size())
            out.push_back(static_cast<uint8_t>(data[++i] ^ 0x20));
        else
            out.push_back(static_cast<uint8_t>(data[i]));
    }
    return out;
}

// The regnum values are the same indices that g, G, p and P pass to Target::reg and set_reg, so
// the order here and in the Target must agree.
std::string target_xml() {
    std::string x = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
<architecture>arm</architecture>
<feature name="org.gnu.gdb.arm.m-profile">
)";
    for (int i = 0; i <= 12; ++i)
        x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x += R"(<reg name="sp" bitsize="32" type="data_ptr" regnum="13"/>
<reg name="lr" bitsize="32" regnum="14"/>
<reg name="pc" bitsize="32" type="code_ptr" regnum="15"/>
<reg name="xpsr" bitsize="32" regnum="16"/>
</feature>
<feature name="org.gnu.gdb.arm.m-system">
<reg name="msp" bitsize="32" type="data_ptr" regnum="17"/>
<reg name="psp" bitsize="32" type="data_ptr" regnum="18"/>
<reg name="primask" bitsize="32" regnum="19" group="system"/>
<reg name="basepri" bitsize="32" regnum="20" group="system"/>
<reg name="faultmask" bitsize="32" regnum="21" group="system"/>
<reg name="control" bitsize="32" regnum="22" group="system"/>
</feature>
</target>
)";
    return x;
}

// Carries out one packet, given without its frame. Single-letter commands are chosen by the first
// character alone, so a named packet must not begin with one of those letters; the others leave
// the switch and are compared by name. stop is the stop reply to repeat when the debugger asks for
// the state.
Reply dispatch(Target& t, const std::string& p, const std::string& stop) {
    Reply r;
    // Returns nothing, so "return one(...), r" queues the packet and then yields r through the
    // comma operator.
    auto one = [&](std::string s) { r.packets.push_back(std::move(s)); };
    if (p.empty()) {
        one("");
        return r;
    }
    const char cmd = p[0];
    const std::string rest = p.substr(1);
    switch (cmd) {
    case '?': one(stop); return r;
    case 'g': {
        std::string all;
        for (int i = 0; i < Target::kRegs; ++i) all += reg_hex(t.reg(i));
        one(all);
        return r;
    }
    case 'G': {
        // Takes either the full set or only the first 17 registers, r0 to xpsr, which is 136
        // digits.
        if (rest.size() != Target::kRegs * 8u && rest.size() != 17 * 8u) return one("E01"), r;
        for (size_t i = 0; i * 8 < rest.size(); ++i) {
            // The whole packet is checked before the first register is set, so a bad digit cannot
            // leave the target half changed.
            uint32_t v;
            if (!hex_reg(rest.substr(i * 8, 8), v)) return one("E01"), r;
        }
        for (size_t i = 0; i * 8 < rest.size(); ++i) {
            uint32_t v = 0;
            hex_reg(rest.substr(i * 8, 8), v);
            t.set_reg(static_cast<int>(i), v);
        }
        one("OK");
        return r;
    }
    case 'p': {
        uint32_t n;
        if (!parse_hex(rest, n) || n >= Target::kRegs) return one("E01"), r;
        one(reg_hex(t.reg(static_cast<int>(n))));
        return r;
    }
    case 'P': {
        const auto eq = rest.find('=');
        uint32_t n, v;
        if (eq == std::string::npos || !parse_hex(rest.substr(0, eq), n) || n >= Target::kRegs ||
            !hex_reg(rest.substr(eq + 1), v))
            return one("E01"), r;
        t.set_reg(static_cast<int>(n), v);
        one("OK");
        return r;
    }
    case 'm': {
        uint32_t addr, len;
        // Each byte takes two digits in the reply, so half of kMaxPacket is the most that fits.
        if (!parse_addr_len(rest, addr, len) || len > kMaxPacket / 2) return one("E01"), r;
        std::vector<uint8_t> bytes;
        if (!t.read(addr, len, bytes)) return one("E14"), r;  // EFAULT
        one(to_hex(bytes.data(), bytes.size()));
        return r;
    }
    case 'M':
    case 'X': {
        const auto colon = rest.find(':');
        uint32_t addr, len;
        if (colon == std::string::npos || !parse_addr_len(rest.substr(0, colon), addr, len)) return one("E01"), r;
        std::vector<uint8_t> bytes;
        if (cmd == 'M') {
            if (!from_hex(rest.substr(colon + 1), bytes)) return one("E01"), r;
        } else {
            bytes = unescape(rest.substr(colon + 1));
        }
        // The length stated must match the data decoded, or nothing is written.
        if (bytes.size() != len) return one("E01"), r;
        // A write of no bytes succeeds without touching the target; GDB sends an empty X to find
        // out whether binary writes are supported.
        one(len == 0 || t.write(addr, bytes) ? "OK" : "E14");
        return r;
    }
    // No packet is queued for resuming: in this protocol the answer is the stop reply, due when
    // the target halts again.
    case 'c': r.action = Action::Continue; return r;
    case 'b':  // bs, bc: backwards (the old baud-rate packet 'b' is not answered)
        if (rest == "s") r.action = Action::ReverseStep;
        else if (rest == "c") r.action = Action::ReverseContinue;
        else one("E01");
        return r;
    case 's': r.action = Action::Step; return r;
    case 'D': r.action = Action::Detach; one("OK"); return r;
    case 'k': r.action = Action::Kill; return r;
    case 'H':  // one thread: any is it
    case 'T': one("OK"); return r;
    case 'Z':
    case 'z': {
        // Z<type>,<addr>,<kind>
        if (rest.size() < 3 || rest[1] != ',') return one("E01"), r;
        const int type = rest[0] - '0';
        uint32_t addr, len;
        const std::string args = rest.substr(2);
        const auto semi = args.find(';');  // conditions are not supported: ignored
        // "0,8000100,2" gives type 0, address 0x8000100 and 2 as the last number. Without a
        // semicolon, substr takes the text to its end.
        if (type < 0 || type > 4 || !parse_addr_len(args.substr(0, semi), addr, len)) return one("E01"), r;
        const bool ok = cmd == 'Z' ? t.insert(type, addr, len) : t.remove(type, addr, len);
        one(ok ? "OK" : "E01");
        return r;
    }
    default: break;
    }
    if (p == "qSupported" || p.rfind("qSupported:", 0) == 0) {
        one("PacketSize=" + std::to_string(kMaxPacket) +
            ";qXfer:features:read+;qXfer:memory-map:read+;vContSupported+;QStartNoAckMode+;swbreak+;hwbreak+;ReverseStep+;ReverseContinue+");
    } else if (p == "QStartNoAckMode") {
        one("OK");
        r.no_ack = true;
    } else if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        // The number is the length of the prefix just matched, leaving "OFFSET,LENGTH"; it has to
        // change along with the prefix.
        one(xfer(target_xml(), p.substr(31)));
    } else if (p.rfind("qXfer:memory-map:read::", 0) == 0) {
        one(xfer(t.memory_map(), p.substr(23)));
    } else if (p == "qAttached" || p.rfind("qAttached:", 0) == 0) {
        one("1");
    } else if (p == "qC") {
        one("QC1");
    } else if (p == "qfThreadInfo") {
        one("m1");
    } else if (p == "qsThreadInfo") {
        one("l");
    } else if (p.rfind("qSymbol", 0) == 0) {
        one("OK");
    } else if (p.rfind("qRcmd,", 0) == 0) {
        // The command comes as hexadecimal text: 68656c70 is "help". What it prints goes back
        // first as a console packet, and the OK after it ends the exchange.
        std::vector<uint8_t> text;
        if (!from_hex(p.substr(6), text)) return one("E01"), r;
        std::string out;
        t.monitor(std::string(text.begin(), text.end()), out);
        if (!out.empty()) one(console(out));
        one("OK");
    } else if (p == "vCont?") {
        one("vCont;c;C;s;S;t");
    } else if (p.rfind("vCont;", 0) == 0) {
        // One thread: the first action decides.
        const char a = p.size() > 6 ? p[6] : '?';
        // Only the letter counts: "vCont;s:1;c" steps, and a signal number after C or S is
        // ignored.
        if (a == 'c' || a == 'C') r.action = Action::Continue;
        else if (a == 's' || a == 'S') r.action = Action::Step;
        else if (a == 't') one(stop);
        else one("E01");
    } else if (p.rfind("vKill", 0) == 0) {
        r.action = Action::Kill;
        one("OK");
    } else if (p.rfind("vFlashErase:", 0) == 0) {
        uint32_t addr, len;
        one(parse_addr_len(p.substr(12), addr, len) && t.flash_erase(addr, len) ? "OK" : "E01");
    } else if (p.rfind("vFlashWrite:", 0) == 0) {
        // The first colon ends the address; later ones belong to the binary data.
        const auto colon = p.find(':', 12);
        uint32_t addr;
        if (colon == std::string::npos || !parse_hex(p.substr(12, colon - 12), addr)) return one("E01"), r;
        one(t.flash_write(addr, unescape(p.substr(colon + 1))) ? "OK" : "E01");
    } else if (p == "vFlashDone") {
        t.flash_done();
        one("OK");
    } else {
        one("");  // not supported (vMustReplyEmpty among them: the empty reply is what it asks)
    }
    return r;
}

}  // namespace vbapp::rsp
