// Screenshots: the panel the way a person looks at it, as PNG files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vb {

class Ili9320;

// 8-bit RGB pixels, row by row from the top. Both throw vb::Error with the
// file name and the reason when the file cannot be written or read.
void write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
std::vector<uint8_t> read_png(const std::string& path, int& width, int& height);

constexpr int kMaxScreenScale = 16;

// 320 columns (the LCD's y to the right) by 240 rows (its x downwards), so text
// drawn along y reads left to right; each pixel a `scale` by `scale` block, RGB565
// widened by bit replication; all black while the display is off.
std::vector<uint8_t> screen_rgb(const Ili9320& lcd, int scale = 1);
void write_screen_png(const Ili9320& lcd, const std::string& path, int scale = 1);

}  // namespace vb
