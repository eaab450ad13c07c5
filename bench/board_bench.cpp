// How fast the virtual board runs the firmware: virtual cycles per wall-clock
// second on the paths the firmware works hardest on, with Unicorn, with our
// engine on the reference path (every instruction through the core, nothing
// skipped) and with our engine on the fast path, under the manual cycle model
// and the simple one, side by side, each the best of a few runs (the machine's
// other load only slows a run). Then what the manual model costs, in
// instructions per wall second, and three bare-metal loops as the same image on
// the board (both engines, both models) and on QEMU.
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
#include <vector>

#include "board/board.h"
#include "probe/user.h"

namespace {

struct Figure {
    double virtual_cycles = 0, wall = 1e99, hz = 72e6, instructions = 0;
    uint64_t skipped = 0;
    double mcps() const { return virtual_cycles / wall / 1e6; }
    // Instructions run (not skipped) per wall second, in millions.
    double mips() const { return instructions / wall / 1e6; }
    double realtime() const { return virtual_cycles / hz / wall; }
};

using Setup = std::function<void(vb::Board&)>;
using Work = std::function<void(vb::Board&)>;

// One run of `work` on a fresh board after `setup`, kept in `f` if it is the fastest yet.
struct Mode {
    vb::EngineKind engine;
    bool reference;
    vb::CycleModel model;
};
constexpr Mode kUnicorn{vb::EngineKind::Unicorn, false, vb::CycleModel::Simple},
    kOursReference{vb::EngineKind::Thumb, true, vb::CycleModel::Manual},
    kOurs{vb::EngineKind::Thumb, false, vb::CycleModel::Manual},
    kOursSimple{vb::EngineKind::Thumb, false, vb::CycleModel::Simple};

void measure(Figure& f, const std::string& elf, Mode mode, const Setup& setup, const Work& work) {
    {
        vb::BoardConfig cfg;
        cfg.engine = mode.engine;
        cfg.reference = mode.reference;
        cfg.cycle_model = mode.model;
        auto b = std::make_unique<vb::Board>(cfg);
        b->load_elf(elf);
        setup(*b);
        const uint64_t c0 = b->clock().cycles(), s0 = b->fast_forwarded(), i0 = b->instructions(),
                       k0 = b->skipped_instructions();
        const auto t0 = std::chrono::steady_clock::now();
        work(*b);
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (b->faulted()) throw vb::Error("the firmware faulted: " + b->fault()->kind);
        if (w < f.wall) {
            f.wall = w;
            f.virtual_cycles = static_cast<double>(b->clock().cycles() - c0);
            f.hz = b->clock().hz();
            f.skipped = b->fast_forwarded() - s0;
            // Skipped loops count in instructions() as if they had run.
            f.instructions = static_cast<double>(b->instructions() - i0 - (b->skipped_instructions() - k0));
        }
    }
}

struct Row {
    std::string what;
    Figure uc, ref, fast, simple;
};

void row(const Row& r) {
    std::printf("%-34s %7.1f M/s %6.2fx  %7.1f M/s %6.2fx  %7.1f M/s %6.2fx  %7.1f M/s %6.2fx  %5.1f%%\n",
                r.what.c_str(), r.uc.mcps(), r.uc.realtime(), r.ref.mcps(), r.ref.realtime(), r.fast.mcps(),
                r.fast.realtime(), r.simple.mcps(), r.simple.realtime(),
                r.fast.virtual_cycles > 0 ? 100.0 * static_cast<double>(r.fast.skipped) / r.fast.virtual_cycles : 0.0);
}

// A command's wall time and its first line of output.
struct Timed {
    double wall = 1e99;
    std::string line;
    int status = -1;
};
Timed timed(const std::string& cmd) {
    Timed t;
    const auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return t;
    char buf[256];
    if (std::fgets(buf, sizeof buf, p)) t.line = buf;
    while (std::fgets(buf, sizeof buf, p)) {
    }
    t.status = pclose(p);
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!t.line.empty() && t.line.back() == '\n') t.line.pop_back();
    return t;
}

// The same image on the board (each engine) and on QEMU's Cortex-M3 counting
// instructions (-icount shift=0), whole processes timed alike; best of `runs`.
void loops(int runs) {
    std::printf("\nbare-metal loops, the same image; wall seconds of the whole run, best of %d\n\n", runs);
    std::printf("%-18s %-10s %-10s %-10s %-10s %-9s %s\n", "loop", "unicorn", "ours", "ours/simple", "qemu",
                "ours/qemu", "checksums");
    const bool have_qemu = std::system("command -v qemu-system-arm > /dev/null 2>&1") == 0;
    for (const char* name : {"loop_dp", "loop_sram", "loop_io"}) {
        const std::string elf = std::string(TARGETS_DIR) + "/" + name + ".elf";
        const std::string board = std::string(VBOARD_BIN) + " run " + elf + " --semihosting --quiet --seconds 100000";
        Timed uc, ours, simple, qemu;
        for (int i = 0; i < runs; ++i) {
            Timed a = timed(board + " --engine unicorn 2>/dev/null"), b = timed(board + " --engine thumb 2>/dev/null"),
                  c = timed(board + " --engine thumb --cycle-model simple 2>/dev/null");
            if (a.wall < uc.wall) uc = a;
            if (b.wall < ours.wall) ours = b;
            if (c.wall < simple.wall) simple = c;
            if (have_qemu) {
                Timed q = timed("qemu-system-arm -M stm32vldiscovery -nographic -monitor none -serial none "
                                "-semihosting -icount shift=0 -kernel " + elf + " 2>&1");
                if (q.wall < qemu.wall) qemu = q;
            }
        }
        const bool agree = uc.line == ours.line && simple.line == ours.line && (!have_qemu || qemu.line == ours.line) &&
                           !ours.line.empty();
        std::printf("%-18s %7.2f s  %7.2f s  %7.2f s   ", name, uc.wall, ours.wall, simple.wall);
        if (have_qemu) std::printf("%7.2f s  %6.2f    ", qemu.wall, ours.wall / qemu.wall);
        else std::printf("%-10s %-9s ", "-", "-");
        std::printf("%s (%s)\n", agree ? "agree" : "DIFFER", ours.line.c_str());
        if (!agree) throw vb::Error(std::string(name) + ": the checksums differ: unicorn '" + uc.line + "', ours '" +
                                    ours.line + "', qemu '" + qemu.line + "'");
    }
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
    std::printf("virtual board speed, best of %d runs\n\n", runs);
    std::printf("%-34s %-19s %-19s %-19s %-19s %s\n", "path", "unicorn (simple)", "ours, reference", "ours",
                "ours, simple model", "skipped");

    std::vector<Row> rows;
    auto both = [&](const char* what, const Setup& setup, const Work& work) {
        // Interleaved, so that a slow spell of the machine hits all alike.
        Row r{what, {}, {}, {}, {}};
        for (int i = 0; i < runs; ++i) {
            measure(r.uc, elf, kUnicorn, setup, work);
            measure(r.ref, elf, kOursReference, setup, work);
            measure(r.fast, elf, kOurs, setup, work);
            measure(r.simple, elf, kOursSimple, setup, work);
        }
        row(r);
        rows.push_back(r);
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
    std::printf("\nM/s = million virtual cycles per wall second, x = times real time at the firmware's SYSCLK;\n"
                "ours and the reference path run the manual cycle model, Unicorn the simple one;\n"
                "skipped = virtual cycles of loops skipped (ours)\n");
    std::printf("\nwhat the manual cycle model costs: million instructions run per wall second, our fast path\n\n");
    std::printf("%-34s %-10s %-10s %s\n", "path", "manual", "simple", "manual / simple");
    for (const Row& r : rows)
        if (r.fast.skipped * 2 < r.fast.virtual_cycles)  // a row that mostly skips runs too little to say
            std::printf("%-34s %7.1f    %7.1f    %6.3f\n", r.what.c_str(), r.fast.mips(), r.simple.mips(),
                    r.fast.mips() / r.simple.mips());
    loops(runs);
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
