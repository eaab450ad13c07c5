#include "app/line_mux.h"

namespace vbapp {

void LineMux::emit(const std::string& s) {
    if (s.empty()) return;
    at_line_start_ = s.back() == '\n';
    std::fwrite(s.data(), 1, s.size(), out_);
    std::fflush(out_);
}

void LineMux::write(int source, const char* data, size_t n) {
    std::string& text = held_[source];
    text.append(data, n);
    while (!text.empty() && (owner_ < 0 || owner_ == source)) {
        if (owner_ == source) {
            // Its open line first; at its end the others may have their turn.
            const auto nl = text.find('\n');
            if (nl == std::string::npos) {
                emit(text);
                text.clear();
                return;
            }
            emit(text.substr(0, nl + 1));
            text.erase(0, nl + 1);
            owner_ = -1;
            flush_others(source);
            continue;
        }
        emit(text);
        owner_ = text.back() == '\n' ? -1 : source;
        text.clear();
    }
}

// The complete lines other sources held, and at most one open line, which takes the stream.
void LineMux::flush_others(int except) {
    for (auto& [src, text] : held_) {
        if (src == except || text.empty()) continue;
        const auto last = text.rfind('\n');
        if (last != std::string::npos) {
            emit(text.substr(0, last + 1));
            text.erase(0, last + 1);
        }
        if (!text.empty()) {
            emit(text);
            text.clear();
            owner_ = src;
            return;
        }
    }
}

void LineMux::finish() {
    for (auto& [src, text] : held_) {
        if (text.empty()) continue;
        if (owner_ >= 0 && owner_ != src) emit("\n");  // end the line another source left open
        emit(text);
        owner_ = text.back() == '\n' ? -1 : src;
        text.clear();
    }
}

}  // namespace vbapp
