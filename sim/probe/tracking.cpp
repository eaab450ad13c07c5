/*
 * Pairs each point the firmware's main plots with where the virtual pen was, by hooking two
 * firmware functions by symbol. The entry of the reading function records the time and pen
 * position; a later plot call from main completes the pair and stores it. Accuracy is then
 * computed on demand from the stored points.
 */
#include "probe/tracking.h"

#include <algorithm>
#include <cmath>

#include "board/board.h"
#include "board/stylus.h"

namespace vb {

double TrackedPoint::error() const { return std::hypot(x - pen_x, y - pen_y); }

TrackingProbe::TrackingProbe(Board& board) : board_(board) {
    const auto main_sym = board.elf().find("main");
    // Without all three symbols no hook is installed, and the point list stays empty.
    if (!main_sym || !board.elf().find("TP_GetMedianAdXY") || !board.elf().find("LCD_SetPoint")) return;
    available_ = true;
    // Bit 0 of a Thumb function's symbol marks the instruction set, not the address. The size is
    // at least 2, so the range is never empty.
    main_lo_ = static_cast<uint32_t>(main_sym->value) & ~1u;
    main_hi_ = main_lo_ + std::max<uint32_t>(static_cast<uint32_t>(main_sym->size), 2);
    board.on_call("TP_GetMedianAdXY", [this] {
        const uint64_t now = board_.clock().ps();
        const StylusState st = board_.stylus().at(now);
        reading_start_ = now;
        start_x_ = st.x;
        start_y_ = st.y;
    });
    board.on_call("LCD_SetPoint", [this] {
        const uint32_t lr = board_.reg(Reg::LR) & ~1u;
        // The return address tells who called: plots from outside main, or before any reading, are
        // skipped.
        if (lr < main_lo_ || lr >= main_hi_ || !reading_start_) return;
        const uint64_t now = board_.clock().ps();
        const StylusState st = board_.stylus().at(now);
        // The pen up at any instant from the reading's start to its point: the
        // one rule for "across a lift" (up when it started counts too).
        bool lifted = !board_.stylus().at(*reading_start_).down;
        // Steps from one contact change to the next up to the plot, so a brief lift and touch
        // between the two instants is still caught.
        for (uint64_t t = *reading_start_;;) {
            auto c = board_.stylus().next_contact_change(t);
            if (!c || c->ps > now) break;
            if (!c->down) {
                lifted = true;
                break;
            }
            t = c->ps;
        }
        // The pen position is a midpoint: x of 100 at the start and 104 now gives 102.
        points_.push_back({static_cast<double>(board_.reg(Reg::R0) & 0xFFFF),
                           static_cast<double>(board_.reg(Reg::R1) & 0xFFFF), (start_x_ + st.x) / 2,
                           (start_y_ + st.y) / 2, *reading_start_, now, lifted});
    });
}

TrackingProbe::Accuracy TrackingProbe::accuracy(size_t from) const {
    Accuracy a;
    double sum = 0;
    for (size_t i = from; i < points_.size(); ++i) {
        const TrackedPoint& p = points_[i];
        ++a.points;
        if (p.across_lift) {
            // The post-increment is zero only for the first lifted point, which is kept as the
            // sample.
            if (!a.across_lift++) a.first_lifted = p;
            continue;
        }
        sum += p.error();
        a.max_px = std::max(a.max_px, p.error());
    }
    const size_t down = a.points - a.across_lift;
    // Five points with two lifted divide by 3; with none left the mean stays 0.
    if (down) a.mean_px = sum / static_cast<double>(down);
    return a;
}

}  // namespace vb
