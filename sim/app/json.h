// A small JSON writer for the summary: values made as text, in the order given.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vbapp::json {

inline std::string str(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
inline std::string num(double v, int decimals = 6) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return "null";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}
inline std::string integer(uint64_t v) { return std::to_string(v); }
inline std::string boolean(bool v) { return v ? "true" : "false"; }
inline std::string null() { return "null"; }

// Members of an object, each value already JSON.
class Object {
public:
    // The value goes in as it stands, so text must have been through str() first; the key is
    // escaped later, in text(). A key added twice is written twice.
    Object& add(const std::string& key, std::string value) {
        members_.emplace_back(key, std::move(value));
        return *this;
    }
    // The indent is the column of the closing brace; members sit two further in. The opening brace
    // gets no padding, since it follows a key: an object nested in a text(0) lines up when made
    // with text(2).
    std::string text(int indent = 0) const {
        if (members_.empty()) return "{}";
        const std::string pad(static_cast<size_t>(indent) + 2, ' ');
        std::string out = "{\n";
        for (size_t i = 0; i < members_.size(); ++i)
            out += pad + str(members_[i].first) + ": " + members_[i].second + (i + 1 < members_.size() ? ",\n" : "\n");
        return out + std::string(static_cast<size_t>(indent), ' ') + "}";
    }

private:
    std::vector<std::pair<std::string, std::string>> members_;
};

inline std::string array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
    return out + "]";
}

}  // namespace vbapp::json
