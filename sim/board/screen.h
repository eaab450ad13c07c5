// Screenshots: the panel the way a person looks at it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/ili9320.h"

namespace vb {

constexpr int kMaxScreenScale = 16;

// 320 columns (the LCD's y to the right) by 240 rows (its x downwards), so text
// drawn along y reads left to right; each pixel a `scale` by `scale` block, RGB565
// widened by bit replication; all black while the display is off.
std::vector<uint8_t> screen_rgb(const Ili9320& lcd, int scale = 1);
void write_screen_png(const Ili9320& lcd, const std::string& path, int scale = 1);

}  // namespace vb
