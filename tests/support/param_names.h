// Pieces of parameterised test names, which may hold only letters, digits and '_'.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace testing_names {

// `text` with each run of characters other than letters and digits turned into one
// '_', none at the ends:
// "mode A, DATAST 2" gives "mode_A_DATAST_2".
inline std::string identifier(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !out.empty()) out += '_';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return out;
}

// `value` as `digits` upper-case hex digits with a 0x in front: hex(0x90, 2) gives "0x90".
inline std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

}  // namespace testing_names
