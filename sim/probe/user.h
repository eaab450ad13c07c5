// A virtual user: looks at the screen, taps each calibration target, then draws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vb {

class Board;

struct UserConfig {
    double aim_sigma_px = 0.0;            // random aiming error, per axis
    double aim_dx = 0.0, aim_dy = 0.0;    // steady aiming error, LCD pixels
    double reaction_s = 0.25;             // from a target appearing to the touch
    double release_s = 0.05;              // from the mark appearing to the lift
    double hold_extra_s = 0.0;            // kept down this much longer than needed
    uint64_t seed = 7;
};

// One tap of a calibration target.
struct TargetTap {
    double target_x, target_y;   // centre of the red outline found on screen
    double touch_x, touch_y;     // where the pen went down
    double down_s, up_s;         // virtual times
};

using Polyline = std::vector<std::pair<double, double>>;  // LCD (x, y) points

// Whether the firmware finished its calibration, whoever tapped (the virtual
// user, a script, the window's mouse): it drew "Calibration Done."; or, in an
// image that draws no texts, its coefficients A2..F2 differ from what they
// were when the watch (re)started.
class CalibrationWatch {
public:
    explicit CalibrationWatch(Board& board);
    CalibrationWatch(const CalibrationWatch&) = delete;
    CalibrationWatch& operator=(const CalibrationWatch&) = delete;
    // The image draws texts (LCD_DisplayStringLine) or names the coefficients.
    bool available() const { return text_hook_ || !initial_.empty(); }
    bool done() const;
    // The firmware powered on again: against the coefficients the image starts with.
    void restart();
    // A calibration starts afresh: against the coefficients as they are now.
    void from_now();

private:
    Board& board_;
    bool text_hook_ = false;
    std::shared_ptr<bool> text_seen_ = std::make_shared<bool>(false);
    std::vector<std::pair<std::string, uint32_t>> initial_;
};

class VirtualUser {
public:
    explicit VirtualUser(Board& board, UserConfig cfg = {});

    // Runs the board and taps every target shown until the firmware is done
    // with the calibration: its black tracking screen, or the firmware's own
    // word for it (CalibrationWatch) and a moment for what it shows next.
    // False if that takes longer than timeout_s of virtual time.
    bool calibrate(double timeout_s = 120);

    // Draws the polyline with the pen down at speed_px_s, then lifts and waits
    // settle_s for the firmware to finish its last sample.
    void draw(const Polyline& points, double speed_px_s, double settle_s = 0.1);
    // Puts the same strokes on the stylus timeline from now on without running
    // the board; returns the virtual time at which the pen lifts.
    double schedule(const Polyline& points, double speed_px_s);

    const std::vector<TargetTap>& taps() const { return taps_; }
    // Called now and then while the user waits on the firmware (for progress reports).
    void on_wait(std::function<void()> fn) { on_wait_ = std::move(fn); }
    // Called with the tap's index once its mark is on screen, before the lift.
    void on_marked(std::function<void(int)> fn) { on_marked_ = std::move(fn); }

    // Named figures inside the panel: "square", "circle", "star", "spiral", "zigzag", "wave".
    static Polyline figure(const std::string& name);
    static std::vector<std::string> figure_names();

    // The red calibration target on a white screen: its centre, if one is shown
    // without a mark (blue ring) yet.
    static bool find_target(Board& board, double& x, double& y);
    static bool screen_is_black(Board& board);  // black on the glass: display on, GRAM all black
    static bool gram_is_black(Board& board);

private:
    Board& board_;
    UserConfig cfg_;
    std::mt19937_64 rng_;
    std::vector<TargetTap> taps_;
    std::function<void(int)> on_marked_;
    std::function<void()> on_wait_;
    std::unique_ptr<CalibrationWatch> watch_;  // made on the first calibrate: the image is loaded by then
};

}  // namespace vb
