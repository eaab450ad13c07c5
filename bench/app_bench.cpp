// The application on the virtual board: points the tracking loop plots per second of virtual
// time with the pen held down, beside the floor that the touch controller's clock and the FSMC
// bus set for one pass; and how fast the board runs the whole demo in wall-clock time.
//
//   app_bench [FIRMWARE.elf] [virtual seconds with the pen held down, default 2]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "board/board.h"
#include "mcu/fsmc.h"
#include "board/stylus.h"
#include "probe/user.h"

namespace {

// One pass: a filtered reading of 840 conversion frames of 21 clock periods at the
// controller's fastest clock, 2 MHz; then the point and the 14-character coordinate line,
// each pixel set by index and data writes for the two GRAM address registers and the data.
constexpr double kPeriodS = 500e-9;
constexpr int kPeriodsPerFrame = 21;
constexpr int kFramesPerPass = 840;
constexpr int kPixelsPerPass = 1 + 14 * 16 * 24;
constexpr int kAccessesPerPixel = 6;
constexpr int kLcdSubbank = 4;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run(const std::string& elf, double hold_s, vb::CycleModel model) {
    vb::BoardConfig cfg;
    cfg.engine = vb::EngineKind::Thumb;
    cfg.cycle_model = model;
    vb::Board board(cfg);
    board.load_elf(elf);
    std::printf("%s%s cycle model\n", model == vb::CycleModel::Manual ? "" : "\n", vb::cycle_model_name(model));

    // The whole demo as `vboard demo` runs it: the virtual user calibrates, then draws a star.
    const auto w0 = std::chrono::steady_clock::now();
    vb::VirtualUser user(board);
    if (!user.calibrate()) throw vb::Error("the calibration did not finish");
    user.draw(vb::VirtualUser::figure("star"), 60);
    const double demo_wall = since(w0), demo_virtual = board.seconds();
    if (board.faulted()) throw vb::Error("the firmware faulted during the demo");
    std::printf("whole demo: %.2f virtual s in %.2f s wall: %.2f virtual s per wall s\n", demo_virtual, demo_wall,
                demo_virtual / demo_wall);

    // Pen held down at the centre: a pass starts at each entry to the filtered reading.
    std::vector<uint64_t> starts;
    board.on_call("TP_GetMedianAdXY", [&] { starts.push_back(board.clock().ps()); });
    board.stylus().down(board.clock().ps(), 120, 160);
    const auto w1 = std::chrono::steady_clock::now();
    board.run_for_seconds(hold_s);
    const double hold_wall = since(w1);
    if (board.faulted()) throw vb::Error("the firmware faulted while tracking");
    if (starts.size() < 2) throw vb::Error("fewer than two passes with the pen down");

    const size_t passes = starts.size() - 1;
    const double pass_s = static_cast<double>(starts.back() - starts.front()) * 1e-12 / static_cast<double>(passes);
    const double touch_s = kFramesPerPass * kPeriodsPerFrame * kPeriodS;
    const uint32_t access = board.fsmc().access_cycles(kLcdSubbank, true);
    const double bus_s = static_cast<double>(kPixelsPerPass) * kAccessesPerPixel * access / board.clock().hz();
    const double floor_s = touch_s + bus_s;

    std::printf("tracking with the pen down, %zu passes in %.2f virtual s (%.2f s wall), SYSCLK %.0f MHz\n", passes,
                hold_s, hold_wall, board.clock().hz() / 1e6);
    std::printf("  one pass        %8.3f ms\n", pass_s * 1e3);
    std::printf("  touch floor     %8.3f ms  (%d frames x %d periods x %.0f ns)\n", touch_s * 1e3, kFramesPerPass,
                kPeriodsPerFrame, kPeriodS * 1e9);
    std::printf("  bus floor       %8.3f ms  (%d pixels x %d writes x %u HCLK)\n", bus_s * 1e3, kPixelsPerPass,
                kAccessesPerPixel, access);
    std::printf("  points plotted  %8.2f per virtual s, floor allows %.2f: ratio %.3f\n", 1 / pass_s, 1 / floor_s,
                floor_s / pass_s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "usage: %s [firmware.elf] [seconds]\n", argv[0]);
        return 2;
    }
    const std::string elf = argc > 1 ? argv[1] : std::string(QUORVEL_DIR) + "/quorvel.elf";
    double hold_s = 2;
    if (argc > 2) {
        char* end = nullptr;
        hold_s = std::strtod(argv[2], &end);
        if (*argv[2] == '\0' || *end != '\0' || !(hold_s >= 0.1 && hold_s <= 100)) {
            std::fprintf(stderr, "%s: seconds must be a number from 0.1 to 100, not '%s'\n", argv[0], argv[2]);
            return 2;
        }
    }
    try {
        for (const vb::CycleModel m : {vb::CycleModel::Manual, vb::CycleModel::Simple})
            if (run(elf, hold_s, m) != 0) return 1;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
