// What the demo firmware's tracking loop plots, beside where the stylus was.
//
// A filtered reading runs from the entry of TP_GetMedianAdXY to its return; the
// point main plots next (its own single pixel through LCD_SetPoint) is that
// reading's. A reading is taken "across a lift" when the pen was off the panel
// at any instant from its first conversion to its point (a lift during it, or
// already up when it began): its conversions mix contact and floating plates,
// so the point may land anywhere. Such points are counted
// apart and kept out of the accuracy, which is taken over the others.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vb {

class Board;

struct TrackedPoint {
    double x, y;          // what the firmware plotted (LCD pixels)
    double pen_x, pen_y;  // the stylus, mean of where it was at the reading's start and at its plot
    uint64_t start_ps, plot_ps;
    bool across_lift;
    double error() const;
};

class TrackingProbe {
public:
    // Needs the demo's symbols (main, TP_GetMedianAdXY, LCD_SetPoint); `available()` says whether they were there.
    explicit TrackingProbe(Board& board);
    TrackingProbe(const TrackingProbe&) = delete;
    TrackingProbe& operator=(const TrackingProbe&) = delete;

    bool available() const { return available_; }
    const std::vector<TrackedPoint>& points() const { return points_; }
    // The firmware powered on again: its points so far belong to another timeline.
    void restart() {
        points_.clear();
        reading_start_.reset();
    }

    struct Accuracy {
        size_t points = 0, across_lift = 0;  // `points` counts all of them
        double mean_px = 0, max_px = 0;      // over the readings taken with the pen down throughout
        std::optional<TrackedPoint> first_lifted;
    };
    // Over the points from index `from` on.
    Accuracy accuracy(size_t from = 0) const;

private:
    Board& board_;
    bool available_ = false;
    uint32_t main_lo_ = 0, main_hi_ = 0;
    std::optional<uint64_t> reading_start_;
    double start_x_ = 0, start_y_ = 0;
    std::vector<TrackedPoint> points_;
};

}  // namespace vb
