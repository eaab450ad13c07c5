/*
 * Renders a line of text glyph by glyph into a caller's pixel buffer, and measures where such a
 * line ends. draw and end_x start at the same left margin and add the same advances, so they must
 * be changed together.
 */
#include "app/text_line.h"

#include "io/error.h"

namespace vbapp {

namespace {
constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr int kLeft = 6, kBaselineUp = 6;
}  // namespace

TextLine::TextLine() {
    if (FT_Init_FreeType(&lib_) || FT_New_Face(lib_, kFontPath, 0, &face_))
        throw vb::Error(std::string("window: cannot load the font ") + kFontPath);
    FT_Set_Pixel_Sizes(face_, 0, 14);
}

TextLine::~TextLine() {
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
}

// pixels must hold at least w * h entries. Each byte is taken as one character code, so UTF-8
// sequences are not decoded.
void TextLine::draw(const std::string& text, std::vector<uint32_t>& pixels, int w, int h) const {
    int pen_x = kLeft;
    const int baseline = h - kBaselineUp;
    for (unsigned char c : text) {
        if (FT_Load_Char(face_, c, FT_LOAD_RENDER)) continue;
        const FT_GlyphSlotRec* g = face_->glyph;
        for (unsigned row = 0; row < g->bitmap.rows; ++row)
            for (unsigned col = 0; col < g->bitmap.width; ++col) {
                const int x = pen_x + g->bitmap_left + static_cast<int>(col);
                const int y = baseline - g->bitmap_top + static_cast<int>(row);
                if (x < 0 || x >= w || y < 0 || y >= h) continue;
                const unsigned a = g->bitmap.buffer[row * static_cast<unsigned>(g->bitmap.pitch) + col];
                // Coverage 0 to 255 maps to grey 0x20 to 0xF0; 128 gives 0x88. Uncovered pixels
                // keep their background.
                const unsigned v = 0x20 + (0xD0 * a) / 255;
                if (a) pixels[static_cast<size_t>(y) * w + x] = 0xFF000000u | v << 16 | v << 8 | v;
            }
        // Advances are in 1/64 pixel: 512 moves 8 pixels.
        pen_x += static_cast<int>(g->advance.x >> 6);
    }
}

int TextLine::end_x(const std::string& text) const {
    int pen_x = kLeft;
    for (unsigned char c : text)
        if (!FT_Load_Char(face_, c, FT_LOAD_DEFAULT)) pen_x += static_cast<int>(face_->glyph->advance.x >> 6);
    return pen_x;
}

}  // namespace vbapp
