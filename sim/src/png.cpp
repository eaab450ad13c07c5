/*
 * Writes and reads 8-bit RGB PNG files through libpng's simplified API, and turns the LCD's
 * contents into such an image. A screenshot goes from screen_rgb(), which converts and scales the
 * pixels, to write_png(), which checks the buffer size and saves it. Failures are thrown as Error.
 */
#include "vboard/png.h"

#include <png.h>

#include "vboard/board.h"
#include "vboard/ili9320.h"

namespace vb {

void write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
        throw Error("PNG " + path + ": " + std::to_string(rgb.size()) + " bytes do not make a " +
                    std::to_string(width) + " x " + std::to_string(height) + " RGB image");
    // The rest of the struct must start zeroed, and version must be set before libpng is called.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width);
    img.height = static_cast<png_uint_32>(height);
    img.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), 0, nullptr))
        throw Error("cannot write PNG " + path + ": " + img.message);
}

std::vector<uint8_t> read_png(const std::string& path, int& width, int& height) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        throw Error("cannot read PNG " + path + ": " + img.message);
    // Set before PNG_IMAGE_SIZE, which uses the format to size the buffer; libpng then converts
    // other colour types to RGB.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) {
        // Copied first, so the text does not depend on what png_image_free() leaves in img.
        const std::string why = img.message;
        png_image_free(&img);
        throw Error("cannot read PNG " + path + ": " + why);
    }
    // Reached only on success, so a throw leaves the caller's width and height unchanged.
    width = static_cast<int>(img.width);
    height = static_cast<int>(img.height);
    return rgb;
}

std::vector<uint8_t> screen_rgb(const Ili9320& lcd, int scale) {
    if (scale < 1 || scale > kMaxScreenScale)
        throw Error("screenshot scale " + std::to_string(scale) + ": must be 1 to " + std::to_string(kMaxScreenScale));
    const int cols = Ili9320::kHeight * scale, rows = Ili9320::kWidth * scale;
    std::vector<uint8_t> rgb(static_cast<size_t>(cols) * rows * 3, 0);
    // With the display off, the picture is black but keeps its full size.
    if (!lcd.display_on()) return rgb;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            // The image is kHeight wide and kWidth high, so its row is the first coordinate of
            // pixel(). Each LCD pixel fills a block of scale by scale.
            const uint16_t c = lcd.pixel(row / scale, col / scale);
            const unsigned r = c >> 11, g = (c >> 5) & 0x3F, b = c & 0x1F;
            uint8_t* p = &rgb[(static_cast<size_t>(row) * cols + col) * 3];
            // Repeating the top bits at the bottom stretches 5 or 6 bits over the full range: r =
            // 31 gives 248 | 7 = 255, and r = 16 gives 128 | 4 = 132.
            p[0] = static_cast<uint8_t>(r << 3 | r >> 2);
            p[1] = static_cast<uint8_t>(g << 2 | g >> 4);
            p[2] = static_cast<uint8_t>(b << 3 | b >> 2);
        }
    return rgb;
}

void write_screen_png(const Ili9320& lcd, const std::string& path, int scale) {
    write_png(path, Ili9320::kHeight * scale, Ili9320::kWidth * scale, screen_rgb(lcd, scale));
}

}  // namespace vb
