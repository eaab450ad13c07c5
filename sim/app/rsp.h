// GDB's remote serial protocol: framing of packets ($data#cs), acknowledgements,
// the interrupt byte, escapes of binary data, and the dispatch of a packet to a
// debug target. No sockets here: the server feeds bytes in and sends what comes
// out, so the parser and the dispatch can be fuzzed on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vbapp::rsp {

constexpr size_t kMaxPacket = 0x4000;  // what qSupported announces as PacketSize

// Splits the byte stream from the client into packets and interrupts.
class Framer {
public:
    struct Event {
        enum Kind { Packet, Interrupt, BadChecksum, TooLong } kind;
        std::string data;  // a packet's payload, escapes kept (binary packets decode them)
    };
    // Feeds bytes; complete events are appended to `out`.
    void feed(const char* bytes, size_t n, std::vector<Event>& out);

private:
    enum class State { Idle, Data, Sum1, Sum2 } state_ = State::Idle;
    std::string data_;
    uint8_t sum_ = 0, given_ = 0;
    bool overflow_ = false;
};

// "$data#cs" for a reply.
std::string frame(const std::string& data);
// Hex of bytes, and back (false on an odd length or a non-hex digit).
std::string to_hex(const uint8_t* bytes, size_t n);
std::string to_hex(const std::string& text);
bool from_hex(const std::string& hex, std::vector<uint8_t>& out);
// An "O" packet: text for the debugger's console.
std::string console(const std::string& text);
// The binary payload of X and vFlashWrite: '}' escapes the next byte XOR 0x20.
std::vector<uint8_t> unescape(const std::string& data);

// What the dispatch needs of the board. Register numbers follow the target
// description: r0-r12, sp, lr, pc, xpsr (0-16), msp, psp, primask, basepri,
// faultmask, control (17-22).
class Target {
public:
    static constexpr int kRegs = 23;
    virtual ~Target() = default;
    virtual uint32_t reg(int n) = 0;
    virtual void set_reg(int n, uint32_t v) = 0;
    virtual bool read(uint32_t addr, size_t len, std::vector<uint8_t>& out) = 0;  // no side effects
    virtual bool write(uint32_t addr, const std::vector<uint8_t>& bytes) = 0;
    virtual bool flash_erase(uint32_t addr, uint32_t len) = 0;
    virtual bool flash_write(uint32_t addr, const std::vector<uint8_t>& bytes) = 0;
    virtual void flash_done() = 0;
    // Z/z types 0-4; false: not possible there (or no comparator left).
    virtual bool insert(int type, uint32_t addr, uint32_t len) = 0;
    virtual bool remove(int type, uint32_t addr, uint32_t len) = 0;
    // Monitor command; its output (lines) goes to `out`.
    virtual void monitor(const std::string& command, std::string& out) = 0;
    virtual std::string memory_map() = 0;
};

// What the server must do after a packet, besides sending the reply.
enum class Action { None, Continue, Step, Detach, Kill, ReverseStep, ReverseContinue };

struct Reply {
    std::vector<std::string> packets;  // each sent framed, in order ("O" console output first)
    Action action = Action::None;
    bool no_ack = false;  // QStartNoAckMode was accepted
};

// The reply to one packet. `stop` is the current stop reply ("S05", ...).
Reply dispatch(Target& target, const std::string& packet, const std::string& stop);

std::string target_xml();

}  // namespace vbapp::rsp
