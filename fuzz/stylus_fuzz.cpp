// libFuzzer target: any text given to the stylus-script parser either appends its
// events or is refused with vb::Error and leaves the timeline as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "board/board.h"
#include "board/stylus.h"
#include "probe/script.h"

namespace {
// Near the end of virtual time, where a script's clock can overflow.
constexpr uint64_t kLateStart = std::numeric_limits<uint64_t>::max() - 1'000'000'000'000'000;

void parse_at(const std::string& text, uint64_t start_ps) {
    vb::Stylus pen;
    pen.down(start_ps, 1, 1);  // a timeline that a refused script must leave alone
    const uint64_t before = pen.last_event_ps();
    try {
        vb::parse_stylus_script(pen, text, "fuzz.txt", start_ps);
    } catch (const vb::Error&) {
        if (pen.last_event_ps() != before || !pen.at(start_ps).down) std::abort();
        return;
    }
    // Query the timeline the way the board does, before, inside and after the events.
    for (uint64_t t : {start_ps, start_ps + (pen.last_event_ps() - start_ps) / 2, pen.last_event_ps()}) {
        (void)pen.at(t);
        (void)pen.last_contact_change(t);
        (void)pen.next_contact_change(t);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    parse_at(text, 0);
    parse_at(text, kLateStart);
    return 0;
}
