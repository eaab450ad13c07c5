// The pen on the virtual timeline, in LCD coordinates: x along the 240-pixel
// axis, y along the 320-pixel axis, fractions allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vb {

class StateIO;

struct StylusState {
    bool down = false;
    double x = 0, y = 0;  // where the pen is, or was last lifted
};

// A touch (down) or a lift (!down) of the pen.
struct StylusContact {
    uint64_t ps;
    bool down;
};

// One pen command on the virtual timeline: what a stylus script line or a
// recording holds. `where` names its origin ("pen.txt:3") for messages.
// A script may also set a free pin (Pin): `pin` names it ("PA0"), `level` is
// 0, 1 or -1 (floating); or an ADC input's voltage (Analog, `volts`).
struct StylusEvent {
    enum Kind { Down, Move, Up, Pin, Analog } kind;
    uint64_t ps;             // when it happens (a move: when it starts)
    uint64_t ps_to = 0;      // a move: when it ends
    double x = 0, y = 0;     // a down or a move: where to
    std::string where;
    std::string pin = {};
    int level = 0;
    double volts = 0;
};

class Stylus {
public:
    // Events are appended in time order (equal times allowed); a violation,
    // a down while down, an up or a move while up, or a non-finite position
    // throws vb::Error and leaves the timeline unchanged.
    void down(uint64_t ps, double x, double y);
    // Slides linearly from where the pen is at ps_from to (x, y) at ps_to.
    void move(uint64_t ps_from, uint64_t ps_to, double x, double y);
    void up(uint64_t ps);
    // The command of an event; an error names the event's origin.
    void apply(const StylusEvent& e);
    // Called with every event put on the timeline (for recordings).
    void on_event(std::function<void(const StylusEvent&)> fn) { observer_ = std::move(fn); }
    // Called after every change of the timeline, a clear too (the board's input hook).
    void on_change(std::function<void()> fn) { changed_ = std::move(fn); }

    StylusState at(uint64_t ps) const;
    void clear();
    bool empty() const { return keys_.empty(); }
    uint64_t last_event_ps() const { return keys_.empty() ? 0 : keys_.back().ps; }

    // The latest touch or lift at or before ps, and the first one after ps.
    std::optional<StylusContact> last_contact_change(uint64_t ps) const;
    std::optional<StylusContact> next_contact_change(uint64_t ps) const;

    // Everything a later run depends on, for a board snapshot (board_state.cpp).
    void state(StateIO& io);

private:
    // The pen's state from ps on; `slide` means the position moves linearly
    // from the previous key to this one.
    struct Key {
        uint64_t ps;
        bool down;
        double x, y;
        bool slide;
    };
    void append(Key k);

    std::vector<Key> keys_;
    std::vector<StylusContact> contacts_;
    std::function<void(const StylusEvent&)> observer_;
    std::function<void()> changed_;
};

}  // namespace vb
