/*
 * Converts between packed 8-bit RGB buffers and PNG files through libpng's simplified png_image
 * API: one call to write, a begin/finish pair to read. A libpng failure becomes an Error that
 * carries the message libpng left in the image struct.
 */
#include "io/png.h"

#include <png.h>

#include "io/error.h"

namespace vb {

void write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    // The cast makes the product size_t rather than int, so large dimensions do not overflow int;
    // 320 x 240 needs exactly 230400 bytes.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
        throw Error("PNG " + path + ": " + std::to_string(rgb.size()) + " bytes do not make a " +
                    std::to_string(width) + " x " + std::to_string(height) + " RGB image");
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
    // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from it; finish_read then
    // converts the file's own format to RGB.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) {
        const std::string why = img.message;
        png_image_free(&img);
        throw Error("cannot read PNG " + path + ": " + why);
    }
    // Set only after decoding succeeded, so a throw leaves the caller's values alone.
    width = static_cast<int>(img.width);
    height = static_cast<int>(img.height);
    return rgb;
}

}  // namespace vb
