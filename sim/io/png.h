// PNG files of 8-bit RGB images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vb {

// 8-bit RGB pixels, row by row from the top. Both throw vb::Error with the
// file name and the reason when the file cannot be written or read.
void write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
std::vector<uint8_t> read_png(const std::string& path, int& width, int& height);

}  // namespace vb
