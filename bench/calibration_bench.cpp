// The five-point calibration on the default panel (turned, cross-coupled, noisy,
// fixed seed): how long a whole calibration lasts in virtual time with prompt taps,
// and how far the calibrated mapping puts touches across the whole panel from
// where the pen went down.
//
//   calibration_bench [FIRMWARE.elf]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>


#include "board/board.h"
#include "board/panel.h"
#include "board/stylus.h"
#include "probe/user.h"

namespace {

constexpr int kW = 240, kH = 320;
constexpr int kColumns = 11, kRows = 15;      // touch grid, edges included
constexpr double kPausesS = (40 + 40 + 30 + 5 * 90 + 25) * 0.01;  // the procedure's own delays

struct Timeline {
    double start = -1, end = -1;  // TS_Calibration entered; main's black clear after it
    double acquiring = 0;         // sum over the five acquisitions
    double acquisition_start = 0;
};

int run(const std::string& elf) {
    vb::Board board;
    board.load_elf(elf);

    Timeline t;
    board.on_call("TS_Calibration", [&] { t.start = board.seconds(); });
    board.on_call("LCD_Clear", [&] {
        if (t.start >= 0 && t.end < 0 && board.reg(vb::Reg::R0) == 0) t.end = board.seconds();
    });
    board.on_call("Touch_getAvarage", [&] { t.acquisition_start = board.seconds(); });
    board.on_call("markPoint", [&] { t.acquiring += board.seconds() - t.acquisition_start; });

    vb::UserConfig prompt;
    prompt.reaction_s = 0;
    prompt.release_s = 0;
    vb::VirtualUser user(board, prompt);
    const auto w0 = std::chrono::steady_clock::now();
    if (!user.calibrate(120)) throw vb::Error("the calibration did not finish within 120 s of virtual time");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (t.end < 0) throw vb::Error("the calibration's end was not seen");

    const double total = t.end - t.start;
    std::printf("calibration with prompt taps: %.3f s virtual (%.2f s wall)\n", total, wall);
    std::printf("  fixed pauses %.3f s, acquisitions %.3f s, drawing and pen waits %.3f s\n", kPausesS, t.acquiring,
                total - kPausesS - t.acquiring);
    std::printf("coefficients:");
    for (const char* name : {"A2", "B2", "C2", "D2", "E2", "F2"})
        std::printf(" %s=%d", name, static_cast<int32_t>(board.var32(name)));
    std::printf("\n");

    // Each touch: the pen down, a wait past the contact bounce, one filtered reading,
    // the lift; then the firmware's mapping of that reading. The tracking loop does
    // not run again: the readings are taken by call.
    const uint32_t out = board.symbol("pulStack");  // far below anything the calls use
    vb::Stylus& pen = board.stylus();
    double sum = 0, worst = 0;
    int worst_x = 0, worst_y = 0;
    for (int i = 0; i < kColumns; ++i)
        for (int j = 0; j < kRows; ++j) {
            const int x = i * (kW - 1) / (kColumns - 1), y = j * (kH - 1) / (kRows - 1);
            pen.down(board.clock().ps(), x, y);
            board.call("Delay", {1});
            board.call("TP_GetMedianAdXY", {out, out + 4});
            pen.up(board.clock().ps());
            board.call("Delay", {1});
            const uint32_t rx = board.read32(out) & 0xFFFF, ry = board.read32(out + 4) & 0xFFFF;
            const double mx = board.call("getDisplayCoordinateY", {rx, ry});
            const double my = board.call("getDisplayCoordinateX", {rx, ry});
            const double d = std::hypot(mx - x, my - y);
            sum += d;
            if (d > worst) {
                worst = d;
                worst_x = x;
                worst_y = y;
            }
        }
    const int n = kColumns * kRows;
    std::printf("accuracy over %d x %d touches across the panel: mean %.2f px, max %.2f px (at %d, %d)\n", kColumns,
                kRows, sum / n, worst, worst_x, worst_y);
    if (board.faulted()) throw vb::Error("the firmware faulted");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: calibration_bench [FIRMWARE.elf]\n");
        return 2;
    }
    try {
        return run(argc == 2 ? argv[1] : QUORVEL_DIR "/quorvel.elf");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "calibration_bench: %s\n", e.what());
        return 1;
    }
}
