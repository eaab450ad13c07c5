// The microcontroller's next events: every model that acts at a time of its own
// (a timer's update, a watchdog's expiry, a character leaving a USART) asks for
// a wake-up at a virtual cycle and is called then. Nothing is ticked per cycle;
// the core runs straight to the earliest wake-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/state.h"

namespace vb {

class Scheduler {
public:
    using Id = unsigned;
    // Called with the cycle the wake-up was asked for (at or before now).
    using Fn = std::function<void(uint64_t due)>;
    static constexpr uint64_t kNever = UINT64_MAX;

    // An event source, for the life of the board; it starts with no wake-up.
    Id add(std::string name, Fn fn) {
        events_.push_back({std::move(name), std::move(fn), kNever});
        return static_cast<Id>(events_.size() - 1);
    }
    // Asks for `id` at `cycle` (replacing any earlier request); kNever cancels.
    void at(Id id, uint64_t cycle) {
        events_[id].due = cycle;
        if (cycle < next_) {
            next_ = cycle;
            moved_ = true;
        } else if (!in_run_) {
            recompute();
        }
    }
    void cancel(Id id) { at(id, kNever); }
    uint64_t when(Id id) const { return events_[id].due; }
    const std::string& name(Id id) const { return events_[id].name; }
    size_t size() const { return events_.size(); }

    // The earliest wake-up asked for, or kNever.
    uint64_t next() const { return next_; }
    // True once after a request made the next wake-up earlier: the core must
    // look at its deadline again.
    bool take_moved() {
        const bool m = moved_;
        moved_ = false;
        return m;
    }

    // Calls every wake-up due at or before `now`, earliest first (ties: the
    // source added first); a call may ask again, even for a cycle already past.
    void run_due(uint64_t now) {
        in_run_ = true;
        for (;;) {
            size_t best = events_.size();
            for (size_t i = 0; i < events_.size(); ++i)
                if (events_[i].due <= now && (best == events_.size() || events_[i].due < events_[best].due)) best = i;
            if (best == events_.size()) break;
            const uint64_t due = events_[best].due;
            events_[best].due = kNever;
            events_[best].fn(due);
        }
        in_run_ = false;
        recompute();
    }

    // Power-on: no wake-ups.
    void reset() {
        for (auto& e : events_) e.due = kNever;
        next_ = kNever;
        moved_ = false;
    }

    // The wake-ups; the sources themselves are wired by construction.
    void state(StateIO& io) {
        io.tag("scheduler");
        uint64_t n = events_.size();
        io(n);
        if (n != events_.size()) throw Error("state: the scheduler's event sources differ");
        for (auto& e : events_) io(e.due);
        if (io.loading()) recompute();
    }

private:
    void recompute() {
        next_ = kNever;
        for (const auto& e : events_)
            if (e.due < next_) next_ = e.due;
    }
    struct Event {
        std::string name;
        Fn fn;
        uint64_t due;
    };
    std::vector<Event> events_;
    uint64_t next_ = kNever;
    bool moved_ = false, in_run_ = false;
};

}  // namespace vb
