// libFuzzer target: any text given to the scenario parser is either a scenario or
// refused with problems, each naming the file and a line; never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> problems;
    vb::scenario::ParseOptions po;
    po.check_files = false;  // the fuzzer's names are never files
    const auto s = vb::scenario::parse(text, "fuzz.yaml", problems, po);
    for (const std::string& p : problems)
        if (p.rfind("fuzz.yaml:", 0) != 0) std::abort();
    if (problems.empty()) {
        // What a run reads of each step must be in range.
        for (const auto& st : s.steps) {
            if (st.line < 1 || st.x < 0 || st.x > 239 || st.y < 0 || st.y > 319) std::abort();
            if (st.region.x + st.region.w > 240 || st.region.y + st.region.h > 320) std::abort();
            if (!st.pattern.empty()) (void)vb::scenario::serial_matches(st, "X= 120; Y= 160\n");
        }
    }
    return 0;
}
