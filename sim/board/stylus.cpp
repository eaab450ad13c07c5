/*
 * Keeps the pen's timeline as two lists in time order: keys, which give position and contact from
 * their time on, and contacts, the touches and lifts alone. A pen command is checked first, then
 * stored, then passed to the observer and last to the change hook. Lookups by time are binary
 * searches, so they depend on the order append enforces.
 */
#include "board/stylus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "io/error.h"

namespace vb {
namespace {

constexpr double kPsPerSecond = 1e12;

std::string seconds(uint64_t ps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g s", static_cast<double>(ps) / kPsPerSecond);
    return buf;
}

void check_position(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) throw Error("stylus position is not a finite number");
}

}  // namespace

// Equal times pass; on an empty timeline the limit is 0, so the first key may have any time.
void Stylus::append(Key k) {
    if (k.ps < last_event_ps())
        throw Error("stylus event at " + seconds(k.ps) + " is before the last one at " + seconds(last_event_ps()));
    keys_.push_back(k);
}

void Stylus::down(uint64_t ps, double x, double y) {
    check_position(x, y);
    if (!keys_.empty() && keys_.back().down) throw Error("the pen is already down");
    // Throws on a bad time before contacts_ is touched, which keeps the two lists in step.
    append({ps, true, x, y, false});
    contacts_.push_back({ps, true});
    if (observer_) observer_({StylusEvent::Down, ps, 0, x, y, {}});
    if (changed_) changed_();
}

void Stylus::move(uint64_t ps_from, uint64_t ps_to, double x, double y) {
    check_position(x, y);
    if (ps_to < ps_from) throw Error("a move cannot end before it starts");
    if (keys_.empty() || !keys_.back().down) throw Error("the pen is up: it cannot move");
    const Key from = keys_.back();
    // Pins the old position at ps_from, so the pen rests until then and the slide starts there.
    append({ps_from, true, from.x, from.y, false});
    keys_.push_back({ps_to, true, x, y, true});
    if (observer_) observer_({StylusEvent::Move, ps_from, ps_to, x, y, {}});
    if (changed_) changed_();
}

void Stylus::up(uint64_t ps) {
    if (keys_.empty() || !keys_.back().down) throw Error("the pen is already up");
    const Key last = keys_.back();
    // Keeps the last position, so at() can tell where the pen was lifted.
    append({ps, false, last.x, last.y, false});
    contacts_.push_back({ps, false});
    if (observer_) observer_({StylusEvent::Up, ps, 0, 0, 0, {}});
    if (changed_) changed_();
}

void Stylus::apply(const StylusEvent& e) {
    try {
        switch (e.kind) {
        case StylusEvent::Down: down(e.ps, e.x, e.y); break;
        case StylusEvent::Move: move(e.ps, e.ps_to, e.x, e.y); break;
        case StylusEvent::Up: up(e.ps); break;
        case StylusEvent::Pin:
        case StylusEvent::Analog: break;  // the board's, not the pen's
        }
    } catch (const Error& err) {
        if (e.where.empty()) throw;
        throw Error(e.where + ": " + err.what());
    }
}

StylusState Stylus::at(uint64_t ps) const {
    // Finds the first key after ps; among keys of equal time the last one appended therefore wins.
    auto next = std::upper_bound(keys_.begin(), keys_.end(), ps, [](uint64_t t, const Key& k) { return t < k.ps; });
    if (next == keys_.begin()) return {};
    const Key& k = *(next - 1);
    if (next != keys_.end() && next->slide) {
        // Here k.ps <= ps < next->ps, so the divisor is not zero. A slide from x 10 at 100 to x 30
        // at 200, asked at 150, gives f = 0.5 and x = 20.
        const double f = static_cast<double>(ps - k.ps) / static_cast<double>(next->ps - k.ps);
        return {true, k.x + (next->x - k.x) * f, k.y + (next->y - k.y) * f};
    }
    return {k.down, k.x, k.y};
}

void Stylus::clear() {
    keys_.clear();
    contacts_.clear();
    if (changed_) changed_();
}

std::optional<StylusContact> Stylus::last_contact_change(uint64_t ps) const {
    auto next = std::upper_bound(contacts_.begin(), contacts_.end(), ps,
                                 [](uint64_t t, const StylusContact& c) { return t < c.ps; });
    if (next == contacts_.begin()) return std::nullopt;
    return *(next - 1);
}

// A change exactly at ps is not returned here; last_contact_change reports it.
std::optional<StylusContact> Stylus::next_contact_change(uint64_t ps) const {
    auto next = std::upper_bound(contacts_.begin(), contacts_.end(), ps,
                                 [](uint64_t t, const StylusContact& c) { return t < c.ps; });
    if (next == contacts_.end()) return std::nullopt;
    return *next;
}

}  // namespace vb
