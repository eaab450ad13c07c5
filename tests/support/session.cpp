/*
 * Steps a virtual board through touch sessions and judges the state they leave. The waits run the
 * board until a condition holds or simulated time runs out, then test the condition again to learn
 * which it was. Texts come from a hook on a firmware call, targets and marks from display memory.
 * fit_error_px calls into the firmware, so it belongs after the other steps.
 */
#include "support/session.h"


#include <algorithm>
#include <cmath>
#include <cstdio>

#include "board/ili9320.h"
#include "io/log.h"
#include "board/panel.h"
#include "board/stylus.h"
#include "probe/user.h"

namespace testing_session {

namespace {
constexpr uint16_t kBlue = 0x001F;
constexpr double kLookEveryS = 0.002;

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}
}  // namespace

Coefficients coefficients(vb::Board& b) {
    Coefficients c{};
    const char* names[] = {"A2", "B2", "C2", "D2", "E2", "F2"};
    // The cast restores the sign of the raw word: 0xFFFFF764 becomes -2204.
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<int32_t>(b.var32(names[i]));
    return c;
}

void exact_panel(vb::Board& b) {
    vb::PanelConfig& p = b.panel().config();
    p.centre_x = 120;
    p.centre_y = 160;
    // Raw x follows LCD y, so the centre (120, 160) has raw x 1800 and raw y 1500.
    p.x_centre = 10 * 160 + 200;
    p.y_centre = 10 * 120 + 300;
    p.x_gain = p.y_gain = 10;
    p.x_cross = p.y_cross = 0;
    p.rotation_deg = 0;
    p.noise_sigma = 0;
    p.spike_probability = 0;
    p.bounce_ps = 0;
}

// Must keep the gains and offsets set in exact_panel: (120, 160) gives (1800, 1500).
std::pair<uint32_t, uint32_t> exact_raw(int x, int y) {
    return {static_cast<uint32_t>(10 * y + 200), static_cast<uint32_t>(10 * x + 300)};
}

std::string describe_fault(const vb::Board& b) {
    if (!b.fault()) return "no fault";
    const vb::FaultInfo& f = *b.fault();
    return f.kind + " at " + b.describe_pc(f.pc) + ", CFSR " + hex(f.cfsr) + ", HFSR " + hex(f.hfsr) + ", BFAR " +
           hex(f.bfar);
}

::testing::AssertionResult healthy(vb::Board& b, size_t guest_errors, uint32_t headroom) {
    std::string problems;
    // Collects every problem, joined by semicolons, so one failure reports them all.
    auto add = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
    if (b.faulted()) add("firmware fault: " + describe_fault(b));
    const size_t errors = b.log().count(vb::LogKind::GuestError);
    if (errors != guest_errors) {
        std::string first;
        for (const vb::LogEntry& e : b.log().entries())
            if (e.kind == vb::LogKind::GuestError) {
                first = ", the first at " + std::to_string(e.ps * 1e-12) + " s: " + e.text;
                break;
            }
        add(std::to_string(errors) + " guest errors where " + std::to_string(guest_errors) + " were expected" + first);
    }
    if (b.stray_write_count() > 0) {
        const vb::StrayWrite& w = b.stray_writes().front();
        add(std::to_string(b.stray_write_count()) + " stores outside the firmware's RAM, the first of " +
            std::to_string(w.size) + " bytes to " + hex(w.address) + " by " + b.describe_pc(w.pc));
    }
    const uint32_t used = b.stack_high_water();
    // With a 1024-byte stack and 256 bytes of headroom, 768 used passes and 769 fails.
    if (used + headroom > b.stack_size())
        add("stack high-water " + std::to_string(used) + " of " + std::to_string(b.stack_size()) +
            " bytes, less than " + std::to_string(headroom) + " left");
    if (problems.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << problems;
}

ScreenTexts::ScreenTexts(vb::Board& b) {
    // The hook keeps this object's address, so the object must outlive any run that can reach the
    // call.
    b.on_call("LCD_DisplayStringLine", [this, &b] {
        std::string s;
        const uint32_t p = b.reg(vb::Reg::R1);
        // Stops after 40 characters if no terminator comes first.
        for (uint32_t i = 0; i < 40; ++i) {
            const char c = static_cast<char>(b.read8(p + i));
            if (c == 0) break;
            s += c;
        }
        texts_.push_back(s);
    });
}

size_t ScreenTexts::count(const std::string& text) const {
    return static_cast<size_t>(std::count(texts_.begin(), texts_.end(), text));
}

std::optional<std::pair<double, double>> tap_target(vb::Board& b, const Aim& aim, double timeout_s, double reaction_s,
                                                    double release_s) {
    const double end = b.seconds() + timeout_s;
    // The deadline is fixed at entry, so both waits and the reaction time draw on one budget; the
    // release time comes on top.
    auto left = [&] { return std::max(0.0, end - b.seconds()); };
    // Look at the screen only when the firmware wrote to it.
    uint64_t seen = UINT64_MAX;
    // Each call consumes the change it reports, so the final checks use shown() or marked() alone.
    auto changed = [&] {
        const uint64_t w = b.lcd().gram_writes();
        if (w == seen) return false;
        seen = w;
        return true;
    };
    double tx = 0, ty = 0;
    auto shown = [&] { return vb::VirtualUser::find_target(b, tx, ty); };
    b.run_until([&] { return changed() && shown(); }, left(), kLookEveryS);
    if (!shown()) return std::nullopt;

    b.run_for_seconds(reaction_s);
    // Aim at the target as it stands after the reaction, not at an outline
    // caught half drawn (its centre is then off by a fraction of a pixel).
    shown();
    const auto [x, y] = aim(tx, ty);
    // Keeps an aim that misses the screen on its nearest edge, within 239 by 319.
    b.stylus().down(b.clock().ps(), std::clamp(x, 0.0, 239.0), std::clamp(y, 0.0, 319.0));
    // The mark's blue ring passes three pixels from the centre.
    const int cx = static_cast<int>(std::lround(tx)), cy = static_cast<int>(std::lround(ty));
    auto marked = [&] { return b.lcd().pixel(cx + 3, cy) == kBlue; };
    // Forces one look at the screen even if nothing has been written since the last one.
    seen = UINT64_MAX;
    b.run_until([&] { return changed() && marked(); }, left(), kLookEveryS);
    if (!marked()) return std::nullopt;
    b.run_for_seconds(release_s);
    b.stylus().up(b.clock().ps());
    return std::pair{tx, ty};
}

double fit_error_px(vb::Board& b, int step_px) {
    double worst = 0;
    // Rounds to a whole code within the 12-bit range, 0 to 4095.
    auto code = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 4095.0))); };
    // The min makes the far edge a grid column whatever the step: with 20, 220 is followed by 239.
    // The step must be positive or the loop never ends.
    for (int x = 0;; x = std::min(x + step_px, 239)) {
        for (int y = 0;; y = std::min(y + step_px, 319)) {
            const auto [rx, ry] = b.panel().ideal_raw(x, y);
            // Display X is the LCD y, display Y the LCD x.
            const double my = b.call("getDisplayCoordinateX", {code(rx), code(ry)});
            const double mx = b.call("getDisplayCoordinateY", {code(rx), code(ry)});
            // Straight-line distance in pixels, with the swapped axes already paired up.
            worst = std::max(worst, std::hypot(mx - x, my - y));
            if (y == 319) break;
        }
        if (x == 239) break;
    }
    return worst;
}

bool run_until_text(vb::Board& b, const ScreenTexts& texts, const std::string& text, size_t nth, double timeout_s) {
    // The count covers texts since the hook was set, so an nth already reached counts as success.
    b.run_until([&] { return texts.count(text) >= nth; }, timeout_s);
    return texts.count(text) >= nth;
}

}  // namespace testing_session
