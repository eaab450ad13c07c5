// Renders the firmware's 16 by 24 bitmap font from a TrueType font with FreeType
// and writes it as the header that defines ASCII_Table, optionally with a PNG of
// every glyph to look at.
//
//   fontgen FONT.ttf OUT.h [PREVIEW.png]
#include <ft2build.h>
#include FT_FREETYPE_H

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kColumns = 16;
constexpr int kRows = 24;
constexpr int kFirst = 32;
constexpr int kLast = 126;
constexpr int kGlyphs = kLast - kFirst + 1;
// Capitals and digits stand on rows 1..17; row 0 and row 23 stay empty.
constexpr int kBaselineRow = 18;
constexpr int kTopRow = 1;
constexpr int kBottomRow = 22;
// Pixels per em that give DejaVu Sans Mono capitals of 17 rows and an advance
// that leaves a blank column between neighbouring cells.
constexpr int kPixelsPerEm = 23;

using Glyph = std::array<uint16_t, kRows>;

// Glyphs whose exact bits other code relies on (the stem of "F", the bar, the
// full-width underscore), and "Q", whose rendered tail hangs below the rows of
// the capitals: fixed here, not left to the renderer.
struct Fixed {
    char c;
    Glyph rows;
};
const Fixed kFixed[] = {
    {' ', {}},
    {'A', {0x0000, 0x0380, 0x0380, 0x06C0, 0x06C0, 0x06C0, 0x0C60, 0x0C60, 0x1830, 0x1830, 0x1830,
           0x3FF8, 0x3FF8, 0x701C, 0x600C, 0x600C, 0xC006, 0xC006}},
    {'F', {0x0000, 0x3FF8, 0x3FF8, 0x0018, 0x0018, 0x0018, 0x0018, 0x0018, 0x1FF8, 0x1FF8, 0x0018,
           0x0018, 0x0018, 0x0018, 0x0018, 0x0018, 0x0018, 0x0018}},
    {'Q', {0x0000, 0x03E0, 0x07F0, 0x0E38, 0x0C18, 0x180C, 0x180C, 0x180C, 0x180C, 0x180C, 0x180C,
           0x180C, 0x180C, 0x190C, 0x0F18, 0x0E38, 0x1FF0, 0x33E0}},
    {'|', {0x0000, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
           0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
           0x0180, 0x0000}},
    {'_', {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF}},
};

struct Font {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    explicit Font(const std::string& path) {
        if (FT_Init_FreeType(&lib) != 0) throw std::runtime_error("cannot start FreeType");
        if (FT_New_Face(lib, path.c_str(), 0, &face) != 0)
            throw std::runtime_error("cannot open font '" + path + "'");
        if (!FT_IS_FIXED_WIDTH(face)) throw std::runtime_error("'" + path + "' is not a monospaced font");
        if (FT_Set_Pixel_Sizes(face, 0, kPixelsPerEm) != 0)
            throw std::runtime_error("cannot scale '" + path + "'");
    }
    ~Font() {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
};

// Hinted one-bit rendering: the font's own instructions snap stems to whole pixels.
// A glyph that sticks out of rows 1..22 at one end only (the grave accent, "$")
// is moved in rather than cut.
Glyph render(const Font& font, int code, std::ostream& notes) {
    if (FT_Load_Char(font.face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0)
        throw std::runtime_error("cannot render character " + std::to_string(code));
    const FT_GlyphSlot slot = font.face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    const int advance = static_cast<int>(slot->advance.x >> 6);
    const int left = (kColumns - advance) / 2 + slot->bitmap_left;
    const int top = kBaselineRow - slot->bitmap_top;

    struct Pixel {
        int row, col;
    };
    std::vector<Pixel> ink;
    for (unsigned r = 0; r < bm.rows; ++r) {
        const unsigned char* line = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
        for (unsigned c = 0; c < bm.width; ++c)
            if ((line[c / 8] & (0x80 >> (c % 8))) != 0)
                ink.push_back({top + static_cast<int>(r), left + static_cast<int>(c)});
    }

    int shift = 0;
    if (!ink.empty()) {
        const auto [lo, hi] = std::minmax_element(ink.begin(), ink.end(),
                                                  [](Pixel a, Pixel b) { return a.row < b.row; });
        const int over_top = kTopRow - lo->row, over_bottom = hi->row - kBottomRow;
        if (over_top > 0 && over_bottom < 0) shift = std::min(over_top, -over_bottom);
        if (over_bottom > 0 && over_top < 0) shift = -std::min(over_bottom, -over_top);
    }

    Glyph g{};
    int clipped = 0;
    for (const Pixel& p : ink) {
        const int row = p.row + shift;
        if (row < kTopRow || row > kBottomRow || p.col < 0 || p.col >= kColumns) {
            ++clipped;
            continue;
        }
        g[row] = static_cast<uint16_t>(g[row] | (1u << p.col));
    }
    if (shift != 0) notes << "note: '" << static_cast<char>(code) << "' moved " << shift << " rows\n";
    if (clipped != 0) notes << "note: '" << static_cast<char>(code) << "' lost " << clipped << " pixels to the cell\n";
    return g;
}

std::string header(const std::vector<Glyph>& glyphs, const std::string& font_name) {
    std::ostringstream out;
    out << "// The 16 by 24 font of the text routines: 95 glyphs, space to tilde, in code order.\n"
           "// A glyph is 24 row words, top row first; bit 0 is the leftmost pixel, a set bit is ink.\n"
           "// Rows 0 and 23 are empty, capitals and digits use rows 1..17, descenders reach row 22.\n"
           "//\n"
           "// Generated, do not edit: tools/fontgen rendered "
        << font_name << " (Debian package fonts-dejavu-core,\n"
        << "// Bitstream Vera licence with DejaVu changes, see tools/fontgen/README.md) at " << kPixelsPerEm
        << " pixels per em,\n"
           "// hinted one-bit, with space, \"A\", \"F\", \"Q\", \"|\" and \"_\" fixed by the generator:\n"
           "//   cmake -S tools/fontgen -B build/fontgen && cmake --build build/fontgen --target fonts\n"
           "#pragma once\n"
           "\n"
           "#include <cstdint>\n"
           "\n"
           "extern \"C\" inline constexpr uint16_t ASCII_Table[] = {\n";
    char word[16];
    for (int i = 0; i < kGlyphs; ++i) {
        const int code = kFirst + i;
        out << "    // 0x" << std::hex << std::uppercase << code << std::dec << " '" << static_cast<char>(code) << "'\n";
        for (int r = 0; r < kRows; ++r) {
            std::snprintf(word, sizeof word, "0x%04X,", glyphs[i][r]);
            out << (r % 8 == 0 ? "    " : " ") << word << (r % 8 == 7 ? "\n" : "");
        }
    }
    out << "};\n"
           "static_assert(sizeof ASCII_Table / sizeof ASCII_Table[0] == 95 * 24);\n";
    return out.str();
}

// All glyphs on a grid, 16 cells a row, each pixel `scale` by `scale`, cells
// outlined so that the spacing between neighbours shows.
void write_preview(const std::vector<Glyph>& glyphs, const std::string& path) {
    constexpr int kScale = 3, kPerRow = 16, kGap = 2;
    constexpr int kCellW = kColumns * kScale + kGap, kCellH = kRows * kScale + kGap;
    constexpr int kGridRows = (kGlyphs + kPerRow - 1) / kPerRow;
    constexpr int kWidth = kPerRow * kCellW + kGap, kHeight = kGridRows * kCellH + kGap;
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3, 0xC0);
    auto put = [&](int x, int y, uint8_t v) {
        uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
        p[0] = p[1] = p[2] = v;
    };
    for (int i = 0; i < kGlyphs; ++i) {
        const int ox = kGap + (i % kPerRow) * kCellW, oy = kGap + (i / kPerRow) * kCellH;
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kColumns; ++c) {
                const uint8_t v = ((glyphs[i][r] >> c) & 1u) ? 0x00 : 0xFF;
                for (int dy = 0; dy < kScale; ++dy)
                    for (int dx = 0; dx < kScale; ++dx) put(ox + c * kScale + dx, oy + r * kScale + dy, v);
            }
    }

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write '" + path + "'");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        throw std::runtime_error("cannot encode '" + path + "'");
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kHeight; ++y) png_write_row(png, &rgb[static_cast<size_t>(y) * kWidth * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write '" + path + "'");
}

std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: fontgen FONT.ttf OUT.h [PREVIEW.png]\n";
        return 2;
    }
    try {
        const Font font(argv[1]);
        std::vector<Glyph> glyphs;
        for (int code = kFirst; code <= kLast; ++code) {
            const auto fixed = std::find_if(std::begin(kFixed), std::end(kFixed),
                                            [code](const Fixed& f) { return f.c == code; });
            glyphs.push_back(fixed != std::end(kFixed) ? fixed->rows : render(font, code, std::cerr));
        }

        std::ofstream out(argv[2]);
        out << header(glyphs, base_name(argv[1]));
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write '") + argv[2] + "'");
        if (argc == 4) write_preview(glyphs, argv[3]);
    } catch (const std::exception& e) {
        std::cerr << "fontgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
