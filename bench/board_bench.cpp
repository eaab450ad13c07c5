// How fast the virtual board runs the firmware: virtual cycles per wall-clock
// second on the paths the firmware works hardest on, on the reference path
// (every instruction through the core, nothing skipped) and the fast path side
// by side, each the best of a few runs (the machine's other load only slows a run).
//
//   board_bench [firmware.elf] [runs per figure, default 3]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "board/board.h"
#include "probe/user.h"

namespace {

struct Figure {
    double virtual_cycles = 0, wall = 1e99, hz = 72e6;
    uint64_t skipped = 0;
    double mcps() const { return virtual_cycles / wall / 1e6; }
    double realtime() const { return virtual_cycles / hz / wall; }
};

using Setup = std::function<void(vb::Board&)>;
using Work = std::function<void(vb::Board&)>;

// One run of `work` on a fresh board after `setup`, kept in `f` if it is the fastest yet.
void measure(Figure& f, const std::string& elf, bool reference, const Setup& setup, const Work& work) {
    {
        vb::BoardConfig cfg;
        cfg.reference = reference;
        auto b = std::make_unique<vb::Board>(cfg);
        b->load_elf(elf);
        setup(*b);
        const uint64_t c0 = b->clock().cycles(), s0 = b->fast_forwarded();
        const auto t0 = std::chrono::steady_clock::now();
        work(*b);
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (b->faulted()) throw vb::Error("the firmware faulted: " + b->fault()->kind);
        if (w < f.wall) {
            f.wall = w;
            f.virtual_cycles = static_cast<double>(b->clock().cycles() - c0);
            f.hz = b->clock().hz();
            f.skipped = b->fast_forwarded() - s0;
        }
    }
}

void row(const char* what, const Figure& ref, const Figure& fast) {
    std::printf("%-34s %8.1f M/s %6.2fx   %8.1f M/s %6.2fx   %5.2f   %5.1f%%\n", what, ref.mcps(), ref.realtime(),
                fast.mcps(), fast.realtime(), ref.wall / fast.wall,
                fast.virtual_cycles > 0 ? 100.0 * static_cast<double>(fast.skipped) / fast.virtual_cycles : 0.0);
}

// A loop reading port B's IDR a million times, from spare RAM.
void gpio_loop(vb::Board& b) {
    static const uint16_t loop[] = {
        0x4902,          // ldr  r1, [pc, #8]    ; &GPIOB->IDR
        0x4a03,          // ldr  r2, [pc, #12]   ; count
        0x6808,          // 1: ldr r0, [r1]
        0x3a01,          // subs r2, #1
        0xd1fc,          // bne 1b
        0x4770,          // bx   lr
        0x0C08, 0x4001,  // 0x40010C08
        0x4240, 0x000F,  // 1,000,000
    };
    b.write_block(0x2000C000, loop, sizeof loop);
    b.call_at(0x2000C000, {});
}

int run(const std::string& elf, int runs) {
    std::printf("virtual board speed, best of %d runs; M/s = million virtual cycles per wall second,\n"
                "x = times real time at the firmware's SYSCLK; skipped = virtual cycles of loops skipped\n\n", runs);
    std::printf("%-34s %-21s %-21s %-7s %s\n", "path", "reference", "fast", "gain", "skipped");

    auto both = [&](const char* what, const Setup& setup, const Work& work) {
        // Interleaved, so that a slow spell of the machine hits both alike.
        Figure ref, fast;
        for (int i = 0; i < runs; ++i) {
            measure(ref, elf, true, setup, work);
            measure(fast, elf, false, setup, work);
        }
        row(what, ref, fast);
    };

    both("touch path (20 filtered readings)",
         [](vb::Board& b) {
             b.run_to_main();
             b.call("TP_Init");
         },
         [](vb::Board& b) {
             const uint32_t out = b.symbol("pulStack");
             for (int i = 0; i < 20; ++i) b.call("TP_GetMedianAdXY", {out, out + 4});
         });
    both("whole demo (calibrate, star)", [](vb::Board&) {},
         [](vb::Board& b) {
             vb::VirtualUser user(b);
             if (!user.calibrate()) throw vb::Error("the calibration did not finish");
             user.draw(vb::VirtualUser::figure("star"), 60);
         });
    both("GPIO read loop (1,000,000 reads)",
         [](vb::Board& b) {
             b.run_to_main();
             b.call("TP_Init");
         },
         gpio_loop);
    auto lcd = [](vb::Board& b) {
        b.run_to_main();
        b.call("LCD_Init");
    };
    both("LCD_Clear x 10", lcd, [](vb::Board& b) {
        for (int i = 0; i < 10; ++i) b.call("LCD_Clear", {static_cast<uint32_t>(i * 0x1234 & 0xFFFF)});
    });
    both("coordinate line x 20", lcd, [](vb::Board& b) {
        const uint32_t text = b.symbol("pulStack");
        const char line[16] = "X= 123; Y= 245";
        b.write_block(text, line, sizeof line);
        for (int i = 0; i < 20; ++i) b.call("LCD_DisplayStringLine", {24, text, 0x07E0, 0x0000});
    });
    both("busy-wait Delay(100)", [](vb::Board& b) {
        b.run_to_main();
        b.call("LEDsInit");
    },
         [](vb::Board& b) { b.call("Delay", {100}); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "usage: %s [firmware.elf] [runs]\n", argv[0]);
        return 2;
    }
    const std::string elf = argc > 1 ? argv[1] : std::string(QUORVEL_DIR) + "/quorvel.elf";
    int runs = 3;
    if (argc > 2) {
        char* end = nullptr;
        const long n = std::strtol(argv[2], &end, 10);
        if (*argv[2] == '\0' || *end != '\0' || n < 1 || n > 100) {
            std::fprintf(stderr, "%s: runs must be a number from 1 to 100, not '%s'\n", argv[0], argv[2]);
            return 2;
        }
        runs = static_cast<int>(n);
    }
    try {
        return run(elf, runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
