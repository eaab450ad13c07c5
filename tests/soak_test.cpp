// Randomised whole sessions: boot, a calibration by a virtual user with random
// aim and timing on a randomly made and noisy panel, then random strokes.
// SOAK_SESSIONS sessions (default 3) from seed SOAK_SEED (default 1) on; a
// session is reproduced from the seed its failure prints. SOAK_NOISE scales
// the panel noise (default 1); SOAK_RESULTS names a file that gets one
// key=value line per session, which tools/soak_merge.py sums up across shards;
// SOAK_DEBUG prints each session's strokes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/session.h"
#include "board/board.h"
#include "board/panel.h"
#include "board/stylus.h"
#include "probe/tracking.h"
#include "probe/user.h"

namespace {

constexpr int kW = 240, kH = 320;

// Waits the firmware makes, and what its work takes at 72 MHz: a bound on a
// whole calibration for a given user, beyond which it has hung.
constexpr double kBootS = 0.6, kSplashS = 1.1, kPauseS = 0.9, kDoneS = 0.25;
constexpr double kAcquisitionS = 0.07;  // seven filtered readings of 9 ms
constexpr double kDrawingS = 0.1;       // the clears, texts and circles of one screen, with room

// A tracking pass (one filtered reading, one point, one coordinate line) takes
// about 13 ms; a pen kept down for a stroke gets at least one every 50 ms.
constexpr double kPassS = 0.05;

struct Stroke {
    vb::Polyline points;
    double speed_px_s;
    double pause_s;  // pen up before it
};

struct Session {
    uint64_t seed;
    vb::PanelConfig panel;
    vb::UserConfig user;
    std::vector<Stroke> strokes;
};

// Whether the codes stay inside the converter's range all over the panel,
// with room for the noise; the transform is affine, so the corners decide.
bool in_range(const vb::PanelConfig& c) {
    const vb::Stylus pen;
    const vb::Panel panel(pen, c, 0);
    for (double x : {0.0, kW - 1.0})
        for (double y : {0.0, kH - 1.0}) {
            const auto [rx, ry] = panel.ideal_raw(x, y);
            if (std::min(rx, ry) < 30 || std::max(rx, ry) > 4065) return false;
        }
    return true;
}

Session make_session(uint64_t seed, double noise_scale) {
    std::mt19937_64 rng(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto sign = [&] { return rng() % 4 ? 1.0 : -1.0; };  // an overlay mounted the other way round
    Session s{seed, {}, {}, {}};

    vb::PanelConfig& p = s.panel;
    do {
        p = {};
        p.x_centre += uniform(-80, 80);
        p.y_centre += uniform(-80, 80);
        p.x_gain *= sign() * uniform(0.85, 1.15);
        p.y_gain *= sign() * uniform(0.85, 1.15);
        p.x_cross = uniform(-0.3, 0.3);
        p.y_cross = uniform(-0.3, 0.3);
        p.rotation_deg = uniform(-3, 3);
    } while (!in_range(p));
    p.noise_sigma = uniform(0, 4) * noise_scale;
    p.spike_probability = uniform(0, 0.003);
    p.spike_amplitude = uniform(100, 800);
    p.bounce_ps = static_cast<uint64_t>(uniform(0, 4e9));

    vb::UserConfig& u = s.user;
    u.aim_sigma_px = uniform(0, 1.5);
    u.aim_dx = uniform(-1, 1);
    u.aim_dy = uniform(-1, 1);
    u.reaction_s = uniform(0.03, 0.4);
    u.release_s = uniform(0.02, 0.25);
    u.hold_extra_s = uniform(0, 0.2);
    u.seed = rng();

    // Anywhere on the panel, edges included; at most a second with the pen down.
    const int strokes = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < strokes; ++i) {
        Stroke k;
        const int points = 2 + static_cast<int>(rng() % 4);
        double length = 0;
        for (int j = 0; j < points; ++j) {
            k.points.push_back({uniform(0, kW - 1), uniform(0, kH - 1)});
            if (j > 0) {
                const auto& [x0, y0] = k.points[j - 1];
                length += std::hypot(k.points[j].first - x0, k.points[j].second - y0);
            }
        }
        k.speed_px_s = std::max(uniform(60, 400), length / 1.0);
        k.pause_s = uniform(0.02, 0.2);
        s.strokes.push_back(k);
    }
    return s;
}

struct Outcome {
    std::vector<std::string> problems;
    double calibration_s = 0, end_s = 0, fit_error_px = 0, worst_aim_px = 0;
    double track_mean_px = 0, track_max_px = 0;
    uint64_t passes = 0, across_lift = 0;
    uint32_t stack = 0;
};

// A line the tracking loop prints: "X=%4d; Y=%4d" with values the mapping can give.
bool well_formed(const std::string& line) {
    int x, y, end = 0;
    return line.size() == 14 && std::sscanf(line.c_str(), "X=%4d; Y=%4d%n", &x, &y, &end) == 2 && end == 14 &&
           x >= 0 && x <= 2147 && y >= 0 && y <= 2147;
}

Outcome run_session(const Session& s) {
    Outcome out;
    auto problem = [&](const std::string& p) { out.problems.push_back(p); };
    vb::BoardConfig cfg;
    cfg.seed = s.seed;
    cfg.check_ram_writes = true;
    vb::Board board(cfg);
    board.load_elf(testing_paths::firmware_elf());
    board.panel().config() = s.panel;
    testing_session::ScreenTexts texts(board);
    board.on_call("TP_GetMedianAdXY", nullptr);
    vb::TrackingProbe tracking(board);

    const vb::UserConfig& u = s.user;
    const double per_target = kPauseS + u.reaction_s + kAcquisitionS + u.release_s + u.hold_extra_s + kDrawingS;
    const double bound = kBootS + kSplashS + 5 * per_target + kDoneS + 2 * kDrawingS;
    vb::VirtualUser user(board, u);
    const bool calibrated = user.calibrate(bound);
    out.calibration_s = board.seconds();
    for (const vb::TargetTap& t : user.taps())
        out.worst_aim_px = std::max(out.worst_aim_px, std::hypot(t.touch_x - t.target_x, t.touch_y - t.target_y));
    if (!calibrated) {
        problem("the calibration did not end within " + std::to_string(bound) + " s: " +
                std::to_string(user.taps().size()) + " taps, " + testing_session::describe_fault(board));
        return out;
    }
    if (texts.count("Run Calibration.") != 3) problem("the calibration ran more than once");
    const size_t calibration_points = tracking.points().size();

    for (const Stroke& k : s.strokes) {
        if (std::getenv("SOAK_DEBUG")) {
            std::printf("  stroke at %.3f s after %.3f s, speed %.0f:", board.seconds(), k.pause_s, k.speed_px_s);
            for (const auto& [x, y] : k.points) std::printf(" (%.1f, %.1f)", x, y);
            std::printf("\n");
        }
        board.run_for_seconds(k.pause_s);
        const uint64_t before = board.calls("TP_GetMedianAdXY");
        const double start = board.seconds();
        user.draw(k.points, k.speed_px_s, kPassS);
        const double down_s = board.seconds() - start - kPassS;
        const uint64_t passes = board.calls("TP_GetMedianAdXY") - before;
        out.passes += passes;
        if (static_cast<double>(passes) < down_s / kPassS)
            problem(std::to_string(passes) + " tracking passes in a stroke of " + std::to_string(down_s) + " s");
        const uint64_t idle = board.calls("TP_GetMedianAdXY");
        board.run_for_seconds(0.02);
        if (board.calls("TP_GetMedianAdXY") != idle) problem("still sampling with the pen up");
        if (board.faulted()) break;
    }
    const size_t first_line = 5;  // the title, three prompts and the closing message
    for (size_t i = first_line; i < texts.all().size(); ++i)
        if (!well_formed(texts.all()[i])) {
            problem("coordinate line \"" + texts.all()[i] + "\"");
            break;
        }

    out.end_s = board.seconds();
    out.stack = board.stack_high_water();
    const auto acc = tracking.accuracy(calibration_points);
    out.track_mean_px = acc.mean_px;
    out.track_max_px = acc.max_px;
    out.across_lift = acc.across_lift;
    if (auto h = testing_session::healthy(board); !h) problem(h.message());
    if (board.faulted()) return out;
    for (int32_t c : testing_session::coefficients(board))
        if (c == std::numeric_limits<int32_t>::max() || c == std::numeric_limits<int32_t>::min())
            problem("a coefficient at the 32-bit limits");
    // The fit can be no better than the touches it was given.
    out.fit_error_px = testing_session::fit_error_px(board);
    const double allowed = 2 + 3 * out.worst_aim_px;
    if (out.fit_error_px > allowed)
        problem("the fit misses the panel by " + std::to_string(out.fit_error_px) + " px, more than " +
                std::to_string(allowed));
    return out;
}

// A whole number from the environment, or `fallback` when the variable is unset.
uint64_t setting(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end || errno || *text == '-' || *text == '+')
        throw std::invalid_argument(std::string(name) + " must be a whole number, not '" + text + "'");
    return v;
}

// Sessions that once failed, kept: seeds 151 and 354 stopped the engine inside an IT
// block of __aeabi_dmul (ITTTE in its prologue), and the restart ran the block's last
// instruction, a BL, unconditionally into the normalisation loop, for ever.
TEST(Soak, KeptSeeds) {
    for (uint64_t seed : {151, 354}) {
        const Outcome o = run_session(make_session(seed, 1));
        std::string all;
        for (const std::string& p : o.problems) all += "\n  " + p;
        EXPECT_TRUE(o.problems.empty()) << "seed " << seed << ":" << all;
    }
}

// Every session ends with no fault, no hang, no write outside the panel's GRAM
// or the firmware's RAM, the stack well inside its 1 KB and a usable fit.
TEST(Soak, RandomSessions) {
    uint64_t sessions = 0, first = 0;
    double noise = 1;
    try {
        sessions = setting("SOAK_SESSIONS", 3);
        first = setting("SOAK_SEED", 1);
        noise = static_cast<double>(setting("SOAK_NOISE", 1));
    } catch (const std::invalid_argument& e) {
        FAIL() << e.what();
    }
    ASSERT_GT(sessions, 0u) << "SOAK_SESSIONS must be at least 1";
    FILE* results = nullptr;
    if (const char* path = std::getenv("SOAK_RESULTS"); path && *path) {
        results = std::fopen(path, "a");
        ASSERT_NE(results, nullptr) << "SOAK_RESULTS: cannot open " << path;
    }

    uint64_t failed = 0, worst_fit_seed = first;
    double worst_fit = 0, virtual_s = 0;
    uint32_t deepest = 0;
    for (uint64_t i = 0; i < sessions; ++i) {
        const uint64_t seed = first + i;
        Outcome o;
        try {
            o = run_session(make_session(seed, noise));
        } catch (const std::exception& e) {
            o.problems.push_back(e.what());
        }
        if (o.fit_error_px > worst_fit) worst_fit = o.fit_error_px, worst_fit_seed = seed;
        deepest = std::max(deepest, o.stack);
        virtual_s += o.end_s;
        std::printf("soak seed %llu (%llu of %llu): %s, calibrated at %.2f s, %llu tracking passes, fit %.2f px "
                    "(aim %.2f px), tracking max %.2f px, stack %u B\n",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(i + 1),
                    static_cast<unsigned long long>(sessions), o.problems.empty() ? "ok" : "FAILED", o.calibration_s,
                    static_cast<unsigned long long>(o.passes), o.fit_error_px, o.worst_aim_px, o.track_max_px,
                    o.stack);
        std::fflush(stdout);
        if (results) {
            std::string first_problem = o.problems.empty() ? "" : o.problems.front();
            for (char& c : first_problem)
                if (c == '\n' || c == '"') c = ' ';
            std::fprintf(results,
                         "seed=%llu noise=%g status=%s calibrated_s=%.3f end_s=%.3f passes=%llu across_lift=%llu "
                         "fit_px=%.3f aim_px=%.3f track_mean_px=%.3f track_max_px=%.3f stack=%u problem=\"%s\"\n",
                         static_cast<unsigned long long>(seed), noise, o.problems.empty() ? "ok" : "failed",
                         o.calibration_s, o.end_s, static_cast<unsigned long long>(o.passes),
                         static_cast<unsigned long long>(o.across_lift), o.fit_error_px, o.worst_aim_px,
                         o.track_mean_px, o.track_max_px, o.stack, first_problem.c_str());
            std::fflush(results);
        }
        if (o.problems.empty()) continue;
        ++failed;
        std::string all;
        for (const std::string& p : o.problems) all += "\n  " + p;
        ADD_FAILURE() << "session seed " << seed << ":" << all << "\n  reproduce with SOAK_SEED=" << seed
                      << " SOAK_SESSIONS=1";
    }
    std::printf("soak: %llu sessions, seeds %llu to %llu, %llu failed; %.0f s of virtual time; worst fit %.2f px "
                "(seed %llu); deepest stack %u B\n",
                static_cast<unsigned long long>(sessions), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + sessions - 1), static_cast<unsigned long long>(failed),
                virtual_s, worst_fit, static_cast<unsigned long long>(worst_fit_seed), deepest);
    if (results) std::fclose(results);
}

}  // namespace
