// How fast the virtual board runs: virtual cycles per wall-clock second on a
// busy-wait Delay and on a tight loop of GPIO reads.
#include <chrono>
#include <cstdio>

#include "board/board.h"

namespace {
double wall(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main() {
    // Delay: 10 s of virtual busy-waiting, one tick every 10 ms; with the wait
    // skipped to each tick, and emulated instruction by instruction.
    for (bool ff : {true, false}) {
        vb::BoardConfig cfg;
        cfg.fast_forward = ff;
        vb::Board b(cfg);
        b.load_elf(std::string(QUORVEL_DIR) + "/quorvel.elf");
        b.run_to_main();
        b.call("LEDsInit");
        uint64_t c0 = b.clock().cycles();
        auto t0 = std::chrono::steady_clock::now();
        b.call("Delay", {ff ? 1000u : 100u});
        double w = wall(t0);
        uint64_t cycles = b.clock().cycles() - c0;
        std::printf("busy-wait Delay(%u), %s: %llu virtual cycles (%llu skipped) in %.3f s wall: %.1f M cycles/s\n", ff ? 1000u : 100u,
                    ff ? "fast-forwarded" : "emulated", static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(b.fast_forwarded()), w, cycles / w / 1e6);
    }

    vb::Board board;
    board.load_elf(std::string(QUORVEL_DIR) + "/quorvel.elf");
    board.run_to_main();
    uint64_t c0;
    std::chrono::steady_clock::time_point t0;
    double w;
    uint64_t cycles;

    // GPIO: a loop reading port B's IDR, written into spare RAM.
    board.call("TP_Init");
    const uint16_t loop[] = {
        0x4902,          // ldr  r1, [pc, #8]    ; &GPIOB->IDR
        0x4a03,          // ldr  r2, [pc, #12]   ; count
        0x6808,          // 1: ldr r0, [r1]
        0x3a01,          // subs r2, #1
        0xd1fc,          // bne 1b
        0x4770,          // bx   lr
        0x0C08, 0x4001,  // 0x40010C08
        0x4240, 0x000F,  // 1,000,000
    };
    uint32_t code = 0x2000C000;
    board.write_block(code, loop, sizeof loop);
    c0 = board.clock().cycles();
    t0 = std::chrono::steady_clock::now();
    board.call_at(code, {});
    w = wall(t0);
    cycles = board.clock().cycles() - c0;
    std::printf("GPIO read loop (1,000,000 IDR reads): %llu virtual cycles in %.3f s wall: %.1f M cycles/s, %.1f M accesses/s\n",
                static_cast<unsigned long long>(cycles), w, cycles / w / 1e6, 1.0 / w);
    return 0;
}
