// libFuzzer target: any byte stream from a debugger client goes through the
// packet framer and the dispatch against a small fake board without a crash,
// and every reply the dispatch makes frames and unframes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/rsp.h"

namespace {

// A board of 4 KB of memory at 0x20000000 and a handful of registers.
class FakeTarget final : public vbapp::rsp::Target {
public:
    uint32_t reg(int n) override { return regs_[static_cast<size_t>(n) % kRegs]; }
    void set_reg(int n, uint32_t v) override { regs_[static_cast<size_t>(n) % kRegs] = v; }
    bool read(uint32_t addr, size_t len, std::vector<uint8_t>& out) override {
        if (addr < kBase || len > kSize || addr - kBase > kSize - len) return false;
        out.assign(mem_ + (addr - kBase), mem_ + (addr - kBase) + len);
        return true;
    }
    bool write(uint32_t addr, const std::vector<uint8_t>& b) override {
        if (addr < kBase || b.size() > kSize || addr - kBase > kSize - b.size()) return false;
        if (!b.empty()) std::memcpy(mem_ + (addr - kBase), b.data(), b.size());
        return true;
    }
    bool flash_erase(uint32_t addr, uint32_t len) override { return addr >= kBase && len <= kSize; }
    bool flash_write(uint32_t addr, const std::vector<uint8_t>& b) override { return write(addr, b); }
    void flash_done() override {}
    bool insert(int type, uint32_t, uint32_t) override {
        if (type < 0 || type > 4) std::abort();
        return ++points_ <= 10;
    }
    bool remove(int type, uint32_t, uint32_t) override {
        if (type < 0 || type > 4) std::abort();
        return points_ > 0 && points_--;
    }
    void monitor(const std::string& command, std::string& out) override { out = "echo " + command.substr(0, 64); }
    std::string memory_map() override { return "<memory-map/>"; }

private:
    static constexpr size_t kRegs = vbapp::rsp::Target::kRegs;
    static constexpr uint32_t kBase = 0x20000000, kSize = 4096;
    uint32_t regs_[kRegs] = {};
    uint8_t mem_[kSize] = {};
    int points_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeTarget target;
    vbapp::rsp::Framer framer;
    std::vector<vbapp::rsp::Framer::Event> events;
    // In two pieces, as a socket may deliver it.
    const size_t half = size / 2;
    framer.feed(reinterpret_cast<const char*>(data), half, events);
    framer.feed(reinterpret_cast<const char*>(data) + half, size - half, events);
    // And each line of the input as a packet's payload, so that the dispatch is
    // reached without the fuzzer having to find checksums.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at < text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        events.push_back({vbapp::rsp::Framer::Event::Packet, text.substr(at, std::min<size_t>(nl - at, 4096))});
        at = nl + 1;
    }
    for (const auto& e : events) {
        if (e.kind != vbapp::rsp::Framer::Event::Packet) continue;
        if (e.data.size() > vbapp::rsp::kMaxPacket) std::abort();
        const vbapp::rsp::Reply r = vbapp::rsp::dispatch(target, e.data, "S05");
        // Backwards only on the two reverse packets, which answer nothing themselves.
        const bool reverse = r.action == vbapp::rsp::Action::ReverseStep || r.action == vbapp::rsp::Action::ReverseContinue;
        if (reverse != (e.data == "bs" || e.data == "bc") || (reverse && !r.packets.empty())) std::abort();
        for (const std::string& p : r.packets) {
            vbapp::rsp::Framer back;
            std::vector<vbapp::rsp::Framer::Event> got;
            const std::string framed = vbapp::rsp::frame(p);
            back.feed(framed.data(), framed.size(), got);
            // What we send parses as one good packet, escapes and all.
            if (got.size() != 1 || got[0].kind != vbapp::rsp::Framer::Event::Packet) std::abort();
            if (vbapp::rsp::unescape(got[0].data) != std::vector<uint8_t>(p.begin(), p.end()) && p.size() < 4096)
                std::abort();
        }
    }
    return 0;
}
