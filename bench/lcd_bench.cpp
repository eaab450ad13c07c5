// Virtual cycles of the LCD driver's main operations at 72 MHz, beside the floor
// that the FSMC timing sets: the bus accesses alone, back to back; under the
// manual cycle model and the simple one.
//
//   lcd_bench [FIRMWARE.elf]
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "board/board.h"
#include "mcu/fsmc.h"
#include "board/ili9320.h"

namespace {

// Each operation runs once on a board that is built, booted to main and initialised anew for each
// cycle model. A row pairs the operation with the number of bus writes it needs, and the ratio
// printed is its measured cycles over those writes times the cost of one. LCD_Init has to come
// first, since it sets the FSMC timing that the write cost depends on. An exception ends the
// program with status 1.
struct Row {
    const char* name;
    uint64_t writes;  // LCD bus writes the operation must make
    std::function<void()> run;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: lcd_bench [FIRMWARE.elf]\n");
        return 2;
    }
    const std::string elf = argc == 2 ? argv[1] : QUORVEL_DIR "/quorvel.elf";
    try {
      for (const vb::CycleModel model : {vb::CycleModel::Manual, vb::CycleModel::Simple}) {
        vb::BoardConfig cfg;
        cfg.engine = vb::EngineKind::Thumb;
        cfg.cycle_model = model;
        vb::Board board(cfg);
        board.load_elf(elf);
        board.run_to_main();
        board.call("LCD_Init");

        const uint32_t buffer = board.symbol("buffer");
        const char text[] = "X= 123; Y= 045";
        // The terminating zero is copied too, because LCD_DisplayStringLine stops at it.
        board.write_block(buffer, text, sizeof text);

        const uint64_t write_cycles = board.fsmc().access_cycles(vb::Ili9320::kSubbank, true);
        // The clear makes 4 writes for the cursor, 1 for the GRAM index and 76,800 for the pixels,
        // 76,805 in all. A glyph cell is 24 x 16 = 384 pixels of 6 writes each, so 14 characters
        // make 32,256. The text ends at y = 223 and its rows at x = 47, so nothing is clipped and
        // the count holds.
        const Row rows[] = {
            {"LCD_Clear", 5 + 240 * 320, [&] { board.call("LCD_Clear", {0x0000}); }},
            {"LCD_SetPoint", 6, [&] { board.call("LCD_SetPoint", {120, 160, 0xFFFF}); }},
            {"LCD_DisplayStringLine, 14 chars", 14 * 384 * 6,
             [&] { board.call("LCD_DisplayStringLine", {24, buffer, 0x07E0, 0x0000}); }},
        };

        std::printf("%sLCD driver on the virtual board, %s cycle model, SYSCLK %.0f MHz, FSMC write %llu cycles\n",
                    model == vb::CycleModel::Manual ? "" : "\n", vb::cycle_model_name(model), board.clock().hz() / 1e6,
                    static_cast<unsigned long long>(write_cycles));
        std::printf("%-34s %12s %12s %7s %10s\n", "operation", "cycles", "bus floor", "ratio", "time");
        for (const Row& r : rows) {
            const uint64_t start = board.clock().cycles();
            r.run();
            const uint64_t cycles = board.clock().cycles() - start;
            const uint64_t floor = r.writes * write_cycles;
            std::printf("%-34s %12llu %12llu %7.2f %8.3f ms\n", r.name, static_cast<unsigned long long>(cycles),
                        static_cast<unsigned long long>(floor), static_cast<double>(cycles) / floor,
                        cycles * 1e3 / board.clock().hz());
        }
      }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lcd_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
