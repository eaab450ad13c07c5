/*
 * Renders the LCD turned on its side into a packed RGB buffer, three bytes per pixel, and passes
 * it to the PNG writer.
 */
#include "board/screen.h"

#include "io/error.h"
#include "io/png.h"

namespace vb {

std::vector<uint8_t> screen_rgb(const Ili9320& lcd, int scale) {
    if (scale < 1 || scale > kMaxScreenScale)
        throw Error("screenshot scale " + std::to_string(scale) + ": must be 1 to " + std::to_string(kMaxScreenScale));
    const int cols = Ili9320::kHeight * scale, rows = Ili9320::kWidth * scale;
    // Zero-filled, so the early return below yields a black image.
    std::vector<uint8_t> rgb(static_cast<size_t>(cols) * rows * 3, 0);
    if (!lcd.display_on()) return rgb;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            const uint16_t c = lcd.pixel(row / scale, col / scale);
            const unsigned r = c >> 11, g = (c >> 5) & 0x3F, b = c & 0x1F;
            uint8_t* p = &rgb[(static_cast<size_t>(row) * cols + col) * 3];
            // Copying the top bits into the low ones keeps full scale full: r = 31 gives 248 | 7 =
            // 255.
            p[0] = static_cast<uint8_t>(r << 3 | r >> 2);
            p[1] = static_cast<uint8_t>(g << 2 | g >> 4);
            p[2] = static_cast<uint8_t>(b << 3 | b >> 2);
        }
    return rgb;
}

void write_screen_png(const Ili9320& lcd, const std::string& path, int scale) {
    // The scale is checked while the arguments are evaluated, so a bad one throws before
    // write_png() runs.
    write_png(path, Ili9320::kHeight * scale, Ili9320::kWidth * scale, screen_rgb(lcd, scale));
}

}  // namespace vb
