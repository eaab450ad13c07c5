// The board's state as bytes: one function per model walks its fields in the
// same order to save and to load, so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "io/error.h"

namespace vb {

class StateIO {
public:
    // A writer starts empty; a reader walks `data` (throws vb::Error past its end).
    StateIO() = default;
    explicit StateIO(const std::vector<uint8_t>& data) : in_(&data) {}

    bool loading() const { return in_ != nullptr; }

    StateIO& bytes(void* p, size_t n) {
        if (!in_) {
            const auto* b = static_cast<const uint8_t*>(p);
            out_.insert(out_.end(), b, b + n);
            return *this;
        }
        if (n > in_->size() - pos_) throw Error("state: truncated");
        std::memcpy(p, in_->data() + pos_, n);
        pos_ += n;
        return *this;
    }

    template <typename T>
        requires std::is_trivially_copyable_v<T>
    StateIO& operator()(T& v) {
        return bytes(&v, sizeof v);
    }

    template <typename T>
        requires std::is_trivially_copyable_v<T>
    StateIO& operator()(std::vector<T>& v) {
        uint64_t n = v.size();
        (*this)(n);
        if (loading()) {
            if (n > (in_->size() - pos_) / (sizeof(T) ? sizeof(T) : 1)) throw Error("state: truncated");
            v.resize(n);
        }
        return v.empty() ? *this : bytes(v.data(), v.size() * sizeof(T));
    }

    StateIO& operator()(std::string& s) {
        uint64_t n = s.size();
        (*this)(n);
        if (loading()) {
            if (n > in_->size() - pos_) throw Error("state: truncated");
            s.resize(n);
        }
        return s.empty() ? *this : bytes(s.data(), s.size());
    }

    // A section mark: a reader finding another name says whose state went wrong.
    StateIO& tag(const char* name) {
        std::string t = name;
        if (!loading()) return (*this)(t);
        std::string got;
        (*this)(got);
        if (got != t) throw Error("state: expected section '" + t + "', found '" + got.substr(0, 32) + "'");
        return *this;
    }

    const std::vector<uint8_t>& data() const { return out_; }
    std::vector<uint8_t> take() { return std::move(out_); }
    bool at_end() const { return in_ && pos_ == in_->size(); }

private:
    const std::vector<uint8_t>* in_ = nullptr;
    size_t pos_ = 0;
    std::vector<uint8_t> out_;
};

}  // namespace vb
