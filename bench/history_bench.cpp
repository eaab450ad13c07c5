// History for a debugger going back, on a 60-virtual-second demo session: the
// memory it keeps, the cost of keeping it, a reverse-continue to a watchpoint
// hit 10 virtual seconds back and the time of a reverse-stepi.
//
//   history_bench [FIRMWARE.elf]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "board/board.h"
#include "probe/history.h"
#include "probe/user.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A debugger that only keeps history, polled between slices as the GDB server is.
struct Keeper final : vb::Debugger {
    vb::History* h = nullptr;
    void stopped(vb::StopReason) override {}
    void poll() override {
        if (h) h->tick();
    }
};

// The demo as a user runs it: calibrated, a star drawn, a stroke ending 10 s
// before the end of 60 s, then the tracking loop waits for the pen.
double session(vb::Board& board) {
    const auto t0 = std::chrono::steady_clock::now();
    vb::VirtualUser user(board);
    if (!user.calibrate()) throw vb::Error("the calibration did not finish");
    user.draw(vb::VirtualUser::figure("star"), 60);
    board.run_for_seconds(std::max(0.0, 47.0 - board.seconds()));
    user.draw({{60, 100}, {180, 220}}, 60);
    board.run_for_seconds(60.0 - board.seconds());
    return since(t0);
}

int run(const std::string& elf) {
    double plain_wall = 0;
    {
        vb::Board board;
        board.load_elf(elf);
        plain_wall = session(board);
    }
    vb::Board board;
    board.load_elf(elf);
    vb::History history(board);
    Keeper keeper;
    keeper.h = &history;
    board.attach_debugger(&keeper);
    board.on_input([&history] { history.mark(vb::History::Kind::Input); });
    history.tick();
    const double kept_wall = session(board);
    std::printf("60-virtual-second demo session: %.2f s wall without history, %.2f s with it\n", plain_wall, kept_wall);
    std::printf("history: %zu snapshots, %.1f MB, interval %.3f virtual s at the end\n", history.snapshots(),
                static_cast<double>(history.memory_bytes()) / (1 << 20), history.interval_s());

    // The last write of the coordinate line, about 10 s back.
    const uint32_t buffer = board.symbol("buffer");
    board.core().add_watchpoint({buffer, 4, vb::Watchpoint::Write});
    const double now = board.seconds();
    auto t0 = std::chrono::steady_clock::now();
    const vb::History::Result r = history.reverse_continue({});
    const double back_wall = since(t0);
    if (r.why != vb::History::Stop::Watchpoint) throw vb::Error("reverse-continue found no write: " + r.error);
    std::printf("reverse-continue to a watchpoint hit %.2f virtual s back: %.3f s wall\n", now - board.seconds(),
                back_wall);
    board.core().remove_watchpoint({buffer, 4, vb::Watchpoint::Write});

    double worst = 0, total = 0;
    constexpr int kSteps = 50;
    for (int i = 0; i < kSteps; ++i) {
        t0 = std::chrono::steady_clock::now();
        if (history.reverse_step({}).why != vb::History::Stop::Step) throw vb::Error("reverse-stepi failed");
        const double w = since(t0);
        worst = std::max(worst, w);
        total += w;
    }
    std::printf("reverse-stepi: %.1f ms on average, %.1f ms at worst over %d\n", total / kSteps * 1e3, worst * 1e3,
                kSteps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc > 1 ? argv[1] : QUORVEL_DIR "/quorvel.elf");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "history_bench: %s\n", e.what());
        return 1;
    }
}
