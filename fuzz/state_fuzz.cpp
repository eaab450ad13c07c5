// libFuzzer target: any bytes as a state file into a board with a firmware
// loaded are refused with vb::Error or loaded, never a crash; a refused file
// leaves the board as it was. Most inputs get this firmware's header in front,
// so that the fuzzer spends its time in the models' sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "board/board.h"
#include "board/snapshot.h"
#include "io/state.h"

namespace {

vb::Board& board() {
    static std::unique_ptr<vb::Board> b = [] {
        auto p = std::make_unique<vb::Board>();
        p->load_elf(STATE_FUZZ_ELF);
        return p;
    }();
    return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vb::Board& b = board();
    static const std::vector<uint8_t> start = b.save_state();
    std::vector<uint8_t> file;
    if (size > 0 && (data[0] & 1)) {
        vb::StateIO header;
        vb::snapshot::write_header(header, vb::snapshot::firmware_hash(b.elf()));
        file = header.take();
    }
    if (size > 1) file.insert(file.end(), data + 1, data + size);
    try {
        b.load_state(file);
        b.load_state(start);
    } catch (const vb::Error&) {
        if (b.save_state() != start) std::abort();
    }
    return 0;
}
