// One line of text drawn with FreeType (DejaVu Sans Mono, 14 pixels) into an
// ARGB buffer: the window's status line and console. Apart from the window so
// that its tests draw what a line should read and compare it with a capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace vbapp {

class TextLine {
public:
    TextLine();
    ~TextLine();
    TextLine(const TextLine&) = delete;
    TextLine& operator=(const TextLine&) = delete;
    // Draws `text` into pixels (w x h, ARGB8888), light grey on what is there,
    // from 6 pixels in, its baseline 6 above the bottom.
    void draw(const std::string& text, std::vector<uint32_t>& pixels, int w, int h) const;
    // Where a character drawn after `text` would start.
    int end_x(const std::string& text) const;

private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

}  // namespace vbapp
