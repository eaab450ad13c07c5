// What the models report: accesses the firmware should not make (guest errors)
// and features the models lack (unimplemented). Neither stops the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vb {

// "0x0000001C" for addresses and values; digits = 1 gives "0x1C".
inline std::string hex(uint32_t v, int digits = 8) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, v);
    return b;
}

enum class LogKind { GuestError, Unimplemented, Info, GuestWarning };

struct LogEntry {
    LogKind kind;
    uint64_t ps;  // virtual time of the report
    std::string text;
};

class Log {
public:
    void guest_error(uint64_t ps, std::string text) { add(LogKind::GuestError, ps, std::move(text)); }
    // For a report a firmware may make on every access: the text is made only
    // when it is kept or echoed, so that a flood of them past the cap costs a count.
    template <typename MakeText>
    void guest_error_with(uint64_t ps, MakeText&& make) {
        if (muted_) return;
        if (!echo_ && !listener_ && entries_.size() >= kMaxEntries) {
            ++dropped_errors_;
            return;
        }
        add(LogKind::GuestError, ps, make());
    }
    void unimp(uint64_t ps, std::string text) { add(LogKind::Unimplemented, ps, std::move(text)); }
    void info(uint64_t ps, std::string text) { add(LogKind::Info, ps, std::move(text)); }
    // Something the firmware may do but the board cannot follow faithfully.
    void guest_warning(uint64_t ps, std::string text) { add(LogKind::GuestWarning, ps, std::move(text)); }

    const std::vector<LogEntry>& entries() const { return entries_; }
    size_t count(LogKind k) const {
        size_t n = 0;
        for (const auto& e : entries_) n += e.kind == k;
        return n + (k == LogKind::GuestError ? dropped_errors_ : 0);
    }
    void clear() { entries_.clear(); dropped_errors_ = 0; }
    void set_echo(bool on) { echo_ = on; }
    // Told of every report as it is made (a front end prints them as they happen).
    void set_listener(std::function<void(const LogEntry&)> fn) { listener_ = std::move(fn); }
    // While muted nothing is recorded: a debugger's look is not the firmware's access.
    bool set_muted(bool on) { return std::exchange(muted_, on); }

private:
    void add(LogKind k, uint64_t ps, std::string text) {
        if (muted_) return;
        if (echo_) {
            static const char* tag[] = {"guest error", "unimplemented", "info", "guest warning"};
            std::fprintf(stderr, "vboard: %s at %.6f s: %s\n", tag[static_cast<int>(k)], ps * 1e-12, text.c_str());
        }
        if (listener_) listener_(LogEntry{k, ps, text});
        // Bound the memory a runaway firmware can make us spend.
        if (entries_.size() >= kMaxEntries) {
            if (k == LogKind::GuestError) ++dropped_errors_;
            return;
        }
        entries_.push_back({k, ps, std::move(text)});
    }
    static constexpr size_t kMaxEntries = 10000;
    std::vector<LogEntry> entries_;
    size_t dropped_errors_ = 0;
    bool echo_ = false, muted_ = false;
    std::function<void(const LogEntry&)> listener_;
};

}  // namespace vb
