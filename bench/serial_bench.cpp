// How fast the board runs firmware that talks over a serial port: printf over
// USART1 at 115200 baud, polled (tests/targets/uart_printf.cpp, 2000 lines),
// in virtual seconds per wall second, best of a few runs; and SPI2 reading the
// touch controller (tests/targets/spi_touch.cpp) with the pen down.
//
//   serial_bench [runs, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "board/stylus.h"

namespace {

struct Result {
    double virtual_s = 0, wall_s = 1e99;
    size_t bytes = 0;
};

template <typename Work>
Result best_of(int runs, const char* name, Work work) {
    Result best;
    for (int i = 0; i < runs; ++i) {
        vb::Board b;
        b.load_elf(std::string(TARGETS_DIR) + "/" + name + ".elf");
        const auto t0 = std::chrono::steady_clock::now();
        work(b);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best.wall_s) best = {b.seconds(), wall, b.uart_text(1).size()};
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const Result p = best_of(runs, "uart_printf_long", [](vb::Board& b) {
        // It ends in a semihosting call nobody answers here: the fault is the end.
        b.run_until([&] { return b.faulted(); }, 60);
    });
    std::printf("USART1 printf at 115200 baud: %zu bytes in %.3f virtual s, %.3f wall s: %.1fx real time\n", p.bytes,
                p.virtual_s, p.wall_s, p.virtual_s / p.wall_s);
    const Result t = best_of(runs, "spi_touch", [](vb::Board& b) {
        b.stylus().down(0, 120, 160);
        b.run_for_seconds(2);
    });
    std::printf("SPI2 touch driver, pen down: %zu bytes of readings in %.3f virtual s, %.3f wall s: %.1fx real time\n",
                t.bytes, t.virtual_s, t.wall_s, t.virtual_s / t.wall_s);
    return 0;
}
