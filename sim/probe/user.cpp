#include "probe/user.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "board/board.h"
#include "board/ili9320.h"
#include "board/stylus.h"

namespace vb {

namespace {
constexpr uint16_t kWhite = 0xFFFF, kRed = 0xF800, kBlue = 0x001F, kBlack = 0x0000;
constexpr int kW = 240, kH = 320;
constexpr double kCheckS = 0.002;
// After the firmware says it is done: its next screen, still for this long (longer
// than the pause the demo makes with its text on at 8 MHz), or at most the other.
constexpr double kSettleS = 3, kMaxSettleS = 10;

uint64_t ps_of(double s) { return static_cast<uint64_t>(std::llround(s * 1e12)); }
}  // namespace

VirtualUser::VirtualUser(Board& board, UserConfig cfg) : board_(board), cfg_(cfg), rng_(cfg.seed) {}

namespace {
const char* const kCoefficients[] = {"A2", "B2", "C2", "D2", "E2", "F2"};
constexpr const char* kDoneText = "Calibration Done.";

// What the image initialises a variable to (0 for .bss), not what RAM holds
// before the reset routine copied it.
uint32_t image_value(const ElfImage& elf, uint32_t addr) {
    for (const auto& seg : elf.segments())
        if (addr >= seg.vaddr && addr + 4 <= seg.vaddr + seg.memsz) {
            uint32_t v = 0;
            for (uint32_t i = 0; i < 4; ++i) {
                const uint32_t off = addr - seg.vaddr + i;
                v |= static_cast<uint32_t>(off < seg.bytes.size() ? seg.bytes[off] : 0) << (8 * i);
            }
            return v;
        }
    return 0;
}
}  // namespace

CalibrationWatch::CalibrationWatch(Board& board) : board_(board) {
    if (board_.elf().find("LCD_DisplayStringLine")) {
        text_hook_ = true;
        // The hook stays with the board, which may outlive the watch: it shares only the flag.
        board_.on_call("LCD_DisplayStringLine", [&board, seen = text_seen_] {
            char text[sizeof "Calibration Done." + 1] = {};
            try {
                board.read_block(board.reg(Reg::R1), text, sizeof text - 1);
            } catch (const Error&) {
                return;
            }
            if (std::string(text).rfind(kDoneText, 0) == 0) *seen = true;
        });
    }
    restart();
}

void CalibrationWatch::restart() {
    *text_seen_ = false;
    initial_.clear();
    for (const char* n : kCoefficients)
        if (auto sym = board_.elf().find(n)) initial_.emplace_back(n, image_value(board_.elf(), sym->value));
}

void CalibrationWatch::from_now() {
    *text_seen_ = false;
    for (auto& [name, value] : initial_) value = board_.var32(name);
}

bool CalibrationWatch::done() const {
    if (*text_seen_) return true;
    // The coefficients move during the taps too (a firmware may refine as it goes): only
    // an image that draws no texts is judged by them.
    if (text_hook_) return false;
    for (const auto& [name, value] : initial_)
        if (board_.var32(name) != value) return true;
    return false;
}

bool VirtualUser::find_target(Board& board, double& x, double& y) {
    const Ili9320& lcd = board.lcd();
    // Two opposite corners have to be white, which turns away the black tracking screen and a
    // clear that has not yet reached both of them.
    if (lcd.pixel(0, 0) != kWhite || lcd.pixel(kW - 1, kH - 1) != kWhite) return false;
    double sx = 0, sy = 0;
    int n = 0;
    for (int py = 0; py < kH; ++py)
        for (int px = 0; px < kW; ++px) {
            uint16_t c = lcd.pixel(px, py);
            if (c == kBlue) return false;  // already acknowledged
            if (c == kRed) sx += px, sy += py, ++n;
        }
    // The outline of radius 4 has 20 pixels, symmetric about its centre.
    if (n < 12) return false;
    // The mean of the red pixels gives the centre because the outline is symmetric: columns
    // running from 16 to 24 average to 20.
    x = sx / n;
    y = sy / n;
    return true;
}

bool VirtualUser::screen_is_black(Board& board) { return board.lcd().display_on() && gram_is_black(board); }

bool VirtualUser::gram_is_black(Board& board) {
    const auto& gram = board.lcd().gram();
    return std::all_of(gram.begin(), gram.end(), [](uint16_t c) { return c == kBlack; });
}

bool VirtualUser::calibrate(double timeout_s) {
    const double end = board_.seconds() + timeout_s;
    std::normal_distribution<double> aim(0.0, 1.0);
    uint64_t seen_writes = UINT64_MAX;
    size_t tapped = 0;
    auto left = [&] { return std::max(0.0, end - board_.seconds()); };
    // Only look again when the firmware wrote to the screen.
    auto changed = [&] {
        if (on_wait_) on_wait_();
        uint64_t w = board_.lcd().gram_writes();
        if (w == seen_writes) return false;
        seen_writes = w;
        return true;
    };
    if (!watch_) watch_ = std::make_unique<CalibrationWatch>(board_);
    std::optional<uint64_t> said_done;  // when the firmware's word for it was first seen
    uint64_t last_write = 0;            // when the screen last changed
    for (;;) {
        double tx = 0, ty = 0;
        bool done = false;
        seen_writes = UINT64_MAX;
        board_.run_until(
            [&] {
                const bool wrote = changed();
                const uint64_t now = board_.clock().ps();
                if (wrote) last_write = now;
                // It follows the controller's memory, not the glass: a display left off
                // by a failed bring-up still shows the firmware's screens there.
                // Black after a tap is the tracking screen; before it, memory not yet drawn.
                if (wrote && tapped && gram_is_black(board_)) return done = true;
                if (tapped && !said_done && watch_->done()) said_done = now;
                if (said_done) {
                    // The firmware said it is done: its next screen, once it stands still
                    // (looked at without a write to the screen too).
                    if (now < last_write + ps_of(kSettleS) && now < *said_done + ps_of(kMaxSettleS)) return false;
                    if (watch_->done()) return done = true;
                    said_done.reset();  // a solve that failed: its coefficients put back
                    return false;
                }
                return wrote && find_target(board_, tx, ty);
            },
            left(), kCheckS);
        if (done) return true;
        if (left() <= 0 || board_.faulted() || board_.interrupted()) return false;

        // The coefficients as the firmware holds them before this calibration's first tap.
        if (!tapped) watch_->from_now();
        board_.run_for_seconds(cfg_.reaction_s);
        // The user aims at the target as it stands after the reaction, not at
        // an outline caught half drawn (a slow clock draws it over milliseconds).
        double nx, ny;
        if (find_target(board_, nx, ny)) tx = nx, ty = ny;
        double x = tx + cfg_.aim_dx + cfg_.aim_sigma_px * aim(rng_);
        double y = ty + cfg_.aim_dy + cfg_.aim_sigma_px * aim(rng_);
        x = std::clamp(x, 0.0, kW - 1.0);
        y = std::clamp(y, 0.0, kH - 1.0);
        Stylus& pen = board_.stylus();
        uint64_t t_down = board_.clock().ps();
        try {
            pen.down(t_down, x, y);
        } catch (const Error& e) {
            char at[64];
            std::snprintf(at, sizeof at, "the virtual user's tap at %.3f s: ", static_cast<double>(t_down) * 1e-12);
            throw Error(std::string(at) + e.what() + " (a script holds the pen then)");
        }

        // Hold until the mark (blue ring) acknowledges the reading.
        seen_writes = UINT64_MAX;
        bool marked = false;
        board_.run_until(
            [&] {
                if (!changed()) return false;
                const Ili9320& lcd = board_.lcd();
                int cx = static_cast<int>(std::lround(tx)), cy = static_cast<int>(std::lround(ty));
                return marked = cx + 3 < kW && lcd.pixel(cx + 3, cy) == kBlue;
            },
            left(), kCheckS);
        if (!marked) {
            // Interrupted with the pen down: lift it, as a person would.
            if (board_.interrupted() && board_.stylus().at(board_.clock().ps()).down) pen.up(board_.clock().ps());
            return false;
        }
        if (on_marked_) on_marked_(static_cast<int>(taps_.size()));
        board_.run_for_seconds(cfg_.release_s + cfg_.hold_extra_s);
        uint64_t t_up = board_.clock().ps();
        pen.up(t_up);
        taps_.push_back({tx, ty, x, y, t_down * 1e-12, t_up * 1e-12});
        ++tapped;
    }
}

void VirtualUser::draw(const Polyline& points, double speed_px_s, double settle_s) {
    double end = schedule(points, speed_px_s);
    board_.run_for_seconds(std::max(0.0, end - board_.seconds()) + settle_s);
}

double VirtualUser::schedule(const Polyline& points, double speed_px_s) {
    // An empty polyline puts nothing on the timeline.
    if (points.empty()) return board_.seconds();
    if (!(speed_px_s > 0)) throw Error("drawing speed must be positive");
    Stylus& pen = board_.stylus();
    uint64_t t = board_.clock().ps();
    pen.down(t, points[0].first, points[0].second);
    for (size_t i = 1; i < points.size(); ++i) {
        double dx = points[i].first - points[i - 1].first, dy = points[i].second - points[i - 1].second;
        // Length over speed gives the duration: the square's first side is 160 px, so at 80 px/s
        // it takes 2 s. The next segment starts where this one ends, leaving no gap in the
        // timeline.
        double s = std::hypot(dx, dy) / speed_px_s;
        uint64_t t1 = t + ps_of(s);
        pen.move(t, t1, points[i].first, points[i].second);
        t = t1;
    }
    pen.up(t);
    return t * 1e-12;
}

std::vector<std::string> VirtualUser::figure_names() { return {"square", "circle", "star", "spiral", "zigzag", "wave"}; }

Polyline VirtualUser::figure(const std::string& name) {
    const double cx = 130, cy = 190;  // below the coordinate line, centred on the rest
    Polyline p;
    const double pi = std::acos(-1.0);
    if (name == "square") {
        p = {{70, 110}, {70, 270}, {200, 270}, {200, 110}, {70, 110}};
    } else if (name == "circle") {
        // The index runs to 72 inclusive, so the 73rd point falls on the first and closes the
        // circle.
        for (int i = 0; i <= 72; ++i) p.push_back({cx + 70 * std::cos(2 * pi * i / 72), cy + 70 * std::sin(2 * pi * i / 72)});
    } else if (name == "star") {
        for (int i = 0; i <= 10; ++i) {
            // Even points lie on radius 75 and odd ones on radius 30, which gives five tips; the
            // eleventh point returns to the start.
            double r = i % 2 ? 30 : 75, a = -pi / 2 + pi * i / 5;
            p.push_back({cx + r * std::sin(a), cy + r * std::cos(a)});
        }
    } else if (name == "spiral") {
        for (int i = 0; i <= 200; ++i) {
            // Three full turns while the radius grows from 8 to 70 pixels.
            double a = 6 * pi * i / 200, r = 8 + 62.0 * i / 200;
            p.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
        }
    } else if (name == "zigzag") {
        for (int i = 0; i <= 8; ++i) p.push_back({i % 2 ? 200.0 : 70.0, 60.0 + 25.0 * i});
    } else if (name == "wave") {
        for (int i = 0; i <= 100; ++i) p.push_back({cx + 50 * std::sin(4 * pi * i / 100), 30.0 + 2.6 * i});
    } else {
        throw Error("unknown figure '" + name + "' (square, circle, star, spiral, zigzag, wave)");
    }
    return p;
}

}  // namespace vb
