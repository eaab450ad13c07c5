// The board models' part of a snapshot, and the state file's header.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board/ads7843.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "board/panel.h"
#include "board/snapshot.h"
#include "board/stylus.h"
#include "io/state.h"

namespace vb {

// The same field list serves saving and loading, with the StateIO deciding the direction, so the
// order of the io() calls is the file format. Members that can't pass as they stand are copied to
// plain values first and rebuilt on loading. The snapshot functions tie a state to one format
// version and one firmware image through a header, and move the finished bytes to and from disk.
void Ili9320::state(StateIO& io) {
    io.tag("ILI9320");
    const size_t n = gram_.size();
    io(regs_)(gram_);
    // n was taken before io() could resize the vector, so it still holds the size this LCD was
    // built with.
    if (io.loading() && gram_.size() != n) throw Error("state: the LCD's memory has another size");
    io(index_)(cx_)(cy_)(fresh_index_)(gram_read_primed_)(read_latch_)(bus_cycles_)(narrow_reported_);
    io(gram_writes_)(bus_accesses_);
}

void Ads7843::state(StateIO& io) {
    io.tag("ADS7843");
    io(present_)(absent_level_)(forced_)(cs_)(dclk_)(din_)(cs_fell_ps_)(din_changed_ps_)(last_fall_ps_);
    io(selected_rise_ps_)(selected_fall_ps_)(rises_since_select_)(phase_)(out_)(command_)(command_bits_);
    io(start_rise_)(width_)(bits_out_)(result_)(power_down_)(acquiring_)(frame_)(out_frame_)(dout_shown_);
    // Pairs are not trivially copyable: as two vectors.
    std::vector<uint64_t> when;
    std::vector<int> level;
    for (const auto& [ps, l] : dout_pending_) {
        when.push_back(ps);
        level.push_back(l);
    }
    io(when)(level)(dout_head_)(min_ps_)(frames_)(frames_dropped_)(timing_);
    if (io.loading()) {
        // The vectors must pair up one to one. dout_head_ may equal the size but not pass it: with
        // 3 entries, 0 to 3 load and 4 is refused.
        if (when.size() != level.size() || dout_head_ > when.size()) throw Error("state: the touch link's DOUT queue is broken");
        dout_pending_.clear();
        for (size_t i = 0; i < when.size(); ++i) dout_pending_.emplace_back(when[i], level[i]);
    }
    uint64_t n = reported_.size();
    // Saving writes the set's size here; loading replaces n with the file's count, which drives
    // the loop below.
    io(n);
    if (!io.loading()) {
        // A copy, because a set's elements are const and io() takes something it could also write
        // to.
        for (std::string s : reported_) io(s);
        return;
    }
    reported_.clear();
    for (uint64_t i = 0; i < n; ++i) {
        std::string s;
        io(s);
        reported_.insert(std::move(s));
    }
}

void Panel::state(StateIO& io) {
    io.tag("PANEL");
    io(config_)(seed_);
    // The generator travels as text through its stream operators, which carry its full position:
    // after a load the noise continues where it stopped instead of restarting from seed_.
    std::string rng;
    if (!io.loading()) {
        std::ostringstream out;
        out << rng_;
        rng = out.str();
    }
    io(rng);
    if (io.loading()) {
        std::istringstream in(rng);
        in >> rng_;
        if (!in) throw Error("state: the panel's noise generator is broken");
    }
}

void Stylus::state(StateIO& io) {
    io.tag("STYLUS");
    io(keys_)(contacts_);
}

void Leds::state(StateIO& io) {
    io.tag("LEDS");
    io(lit_)(toggles_)(lit_ps_)(lit_since_)(ons_)(on_count_)(history_);
}

namespace snapshot {

// 64-bit FNV-1a over each segment's load address, memory size and bytes, in the image's order; the
// same segments in another order give another hash.
uint64_t firmware_hash(const ElfImage& elf) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    };
    for (const ElfSegment& s : elf.segments()) {
        mix(&s.paddr, sizeof s.paddr);
        mix(&s.memsz, sizeof s.memsz);
        mix(s.bytes.data(), s.bytes.size());
    }
    return h;
}

void write_header(StateIO& io, uint64_t hash) {
    char magic[8];
    std::memcpy(magic, kMagic, sizeof magic);
    uint32_t version = kVersion;
    io(magic)(version)(hash);
}

void check_header(StateIO& io, uint64_t hash) {
    char magic[8] = {};
    uint32_t version = 0;
    uint64_t theirs = 0;
    // Only the magic's read is caught: a file shorter than 8 bytes gets a message that says what
    // is wrong.
    try {
        io(magic);
    } catch (const Error&) {
        throw Error("not a vboard state file (too short)");
    }
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) throw Error("not a vboard state file");
    io(version);
    // Tested before anything further is read, since another version may lay out the rest
    // differently.
    if (version != kVersion)
        throw Error("state file of format version " + std::to_string(version) + ", this vboard reads version " +
                    std::to_string(kVersion));
    io(theirs);
    if (theirs != hash) throw Error("state file of another firmware build (its image differs from the one loaded)");
}

void events_state(StateIO& io, std::vector<StylusEvent>& events) {
    uint64_t n = events.size();
    io(n);
    if (io.loading()) {
        // Checked before the allocation, so a damaged count can't demand huge memory; exactly
        // 1,000,000 still passes.
        if (n > 1'000'000) throw Error("state: too many pen events");
        // Placeholders, overwritten field by field in the loop below.
        events.assign(n, StylusEvent{StylusEvent::Down, 0, 0, 0, 0, {}});
    }
    for (StylusEvent& e : events) {
        io(e.kind)(e.ps)(e.ps_to)(e.x)(e.y)(e.where);
        if (e.kind != StylusEvent::Down && e.kind != StylusEvent::Move && e.kind != StylusEvent::Up)
            throw Error("state: a pen event of no known kind");
    }
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only here; the test of the stream has to
    // come after it.
    if (out) out.close();
    if (!out) throw Error("cannot write " + path + ": " + std::strerror(errno));
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path + ": " + std::strerror(errno));
    // The extra parentheses keep this from being parsed as a function declaration. An empty file
    // gives an empty vector, not an error.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("cannot read " + path);
    return bytes;
}

}  // namespace snapshot
}  // namespace vb
