// Cost of the touch path on the virtual board: one conversion frame and one
// filtered reading in virtual cycles at 72 MHz beside the ADS7843's clock floor,
// and how fast the board emulates this path in wall-clock time.
//
//   touch_bench [firmware.elf] [filtered readings to time, default 20]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "board/ads7843.h"
#include "board/board.h"

namespace {

// Times single calls of the firmware's touch functions against a floor of frames times clock
// periods, then repeats the filtered reading to compare virtual cycles with wall time. The run for
// each cycle model builds its own board, so no state passes from one to the other. On each board
// the firmware must reach main and TP_Init must run before the first measurement. Failures arrive
// as exceptions and end the program with status 1.
constexpr double kPeriodS = 500e-9;  // the controller's fastest clock, 2 MHz
constexpr int kPeriodsPerFrame = 21;
constexpr int kFramesPerReading = 840;

struct Cost {
    uint64_t cycles;
    double seconds;
};

// Reads the clock just before and after one call, so the cost covers the whole function, its own
// instructions as well as the waiting. Boot and set-up stay outside it.
Cost measure(vb::Board& b, const char* function, std::initializer_list<uint32_t> args) {
    const uint64_t c0 = b.clock().cycles();
    const double t0 = b.seconds();
    b.call(function, args);
    return {b.clock().cycles() - c0, b.seconds() - t0};
}

void print(const char* what, const Cost& c, double floor_s) {
    std::printf("%-28s %9llu cycles %10.2f us   floor %10.2f us   ratio %.3f\n", what,
                static_cast<unsigned long long>(c.cycles), c.seconds * 1e6, floor_s * 1e6, c.seconds / floor_s);
}

int run(const std::string& elf, int readings, vb::CycleModel model) {
    vb::BoardConfig cfg;
    cfg.engine = vb::EngineKind::Thumb;
    cfg.cycle_model = model;
    vb::Board b(cfg);
    b.load_elf(elf);
    b.run_to_main();
    // The header comment promises figures at 72 MHz, so another clock stops the run instead of
    // printing numbers that cannot be compared.
    if (b.clock().hz() != 72'000'000u) throw vb::Error("the firmware did not reach 72 MHz");
    b.call("TP_Init");
    // The reading gets two result addresses, this word and the next; each call reuses them and the
    // values are not looked at here.
    const uint32_t out = b.symbol("pulStack");

    std::printf("touch path at %.0f MHz, %s cycle model\n", b.clock().hz() / 1e6, vb::cycle_model_name(model));
    // The floor is 21 x 500 ns = 10.5 us for a frame, and 840 such frames, 8.82 ms, for a filtered
    // reading.
    print("conversion frame (Read_X)", measure(b, "Read_X", {}), kPeriodsPerFrame * kPeriodS);
    print("filtered reading", measure(b, "TP_GetMedianAdXY", {out, out + 4}),
          kFramesPerReading * kPeriodsPerFrame * kPeriodS);

    const uint64_t c0 = b.clock().cycles();
    const auto w0 = std::chrono::steady_clock::now();
    for (int i = 0; i < readings; ++i) b.call("TP_GetMedianAdXY", {out, out + 4});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double cycles = static_cast<double>(b.clock().cycles() - c0);
    // Cycles over the clock rate give virtual seconds, and those over wall seconds give the speed:
    // 144 million cycles at 72 MHz in 0.5 s of wall time is 4x.
    std::printf("emulation: %d filtered readings, %.0f virtual cycles in %.3f s wall: %.1f M cycles/s, %.2fx real time\n",
                readings, cycles, wall, cycles / wall / 1e6, cycles / b.clock().hz() / wall);
    // The count is only reported and does not change the exit status.
    std::printf("timing violations: %llu\n", static_cast<unsigned long long>(b.touch().timing().total_violations()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "usage: %s [firmware.elf] [readings]\n", argv[0]);
        return 2;
    }
    const std::string elf = argc > 1 ? argv[1] : std::string(QUORVEL_DIR) + "/quorvel.elf";
    int readings = 20;
    if (argc > 2) {
        char* end = nullptr;
        const long n = std::strtol(argv[2], &end, 10);
        // An empty argument needs its own test, as strtol then leaves end on the terminator, just
        // as after a full parse. An overflowing number comes back as the limit of long and fails
        // the range test.
        if (*argv[2] == '\0' || *end != '\0' || n < 1 || n > 100000) {
            std::fprintf(stderr, "%s: readings must be a number from 1 to 100000, not '%s'\n", argv[0], argv[2]);
            return 2;
        }
        readings = static_cast<int>(n);
    }
    try {
        for (const vb::CycleModel m : {vb::CycleModel::Manual, vb::CycleModel::Simple})
            if (run(elf, readings, m) != 0) return 1;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
