/*
 * Finds a font file through fontconfig, shapes the text with HarfBuzz and draws the glyphs with
 * FreeType into one 8-bit mask. The measures come from the shaped glyphs first, so the caller's
 * window can shrink the mask before it is allocated. Glyph positions are kept as fractional
 * pixels; FreeType and HarfBuzz values are divided by 64 because both count in 1/64 pixel here.
 * The face must have its size before the HarfBuzz font is made from it.
 */
#include <cmath>
#include <memory>
#include <string>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <opencv2/core.hpp>

#include "vision-cull/platform/text_raster.hpp"

namespace tavo::vision_cull {

namespace {

struct FontFile {
    std::string path;
    int index = 0;
};

// The file fontconfig picks for the family, substitutes included.
std::optional<FontFile> match_font(std::string_view family) {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return std::nullopt;
    std::optional<FontFile> found;
    FcPattern* pattern = FcPatternCreate();
    // The view need not end in a null byte and fontconfig reads a C string, so the name is copied.
    const std::string name(family);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    // Both substitution steps must run before FcFontMatch, which expects a completed pattern.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    if (match != nullptr) {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            // The file name belongs to the matched pattern; copying it into FontFile keeps it
            // valid after the pattern is destroyed.
            found = FontFile{reinterpret_cast<const char*>(file), index};
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return found;
}

// Declared before the face guard in rasterize_text_line and so destroyed after it: a face must be
// released while its library still exists.
struct FtLibrary {
    FT_Library lib = nullptr;
    ~FtLibrary() {
        if (lib != nullptr) FT_Done_FreeType(lib);
    }
};

}  // namespace

std::optional<RasterizedLine> rasterize_text_line(std::string_view utf8, std::string_view family,
                                                  double pixel_size,
                                                  const TextWindowChooser& window) {
    // The negated comparison also turns away NaN.
    if (!(pixel_size > 0.0) || !std::isfinite(pixel_size)) return std::nullopt;
    auto font = match_font(family);
    if (!font) return std::nullopt;
    FtLibrary library;
    if (FT_Init_FreeType(&library.lib) != 0) return std::nullopt;
    FT_Face face = nullptr;
    if (FT_New_Face(library.lib, font->path.c_str(), font->index, &face) != 0) return std::nullopt;
    std::unique_ptr<FT_FaceRec_, void (*)(FT_Face)> face_guard(face,
                                                               [](FT_Face f) { FT_Done_Face(f); });
    // Sizes are in 1/64 point, and at 72 dpi a point is a pixel: 20 px becomes 1280.
    if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(pixel_size * 64.0)), 72,
                         72) != 0) {
        return std::nullopt;
    }

    hb_font_t* hb_font = hb_ft_font_create_referenced(face);
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, utf8.data(), static_cast<int>(utf8.size()), 0,
                       static_cast<int>(utf8.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(hb_font, buffer, nullptr, 0);
    unsigned count = 0;
    // After shaping, codepoint holds a glyph index of this face, not a Unicode value. Both arrays
    // belong to the buffer.
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);

    RasterizedLine line;
    line.ascent = static_cast<double>(face->size->metrics.ascender) / 64.0;
    line.descent = -static_cast<double>(face->size->metrics.descender) / 64.0;
    double advance = 0.0;
    for (unsigned i = 0; i < count; ++i) advance += positions[i].x_advance / 64.0;
    line.width = advance;

    // Glyphs may reach past the advance box (italics, accents), so the line's box has a margin
    // of one font size on every side.
    const int pad = static_cast<int>(std::ceil(pixel_size));
    const double ascent_px = std::ceil(line.ascent);
    // At 20 px with ascent 18.2, descent 4.9 and advance 100.4, the box is x -20, y -39, 141 wide
    // and 64 high.
    const cv::Rect whole(-pad, -pad - static_cast<int>(ascent_px),
                         static_cast<int>(std::ceil(advance)) + 2 * pad,
                         static_cast<int>(std::ceil(line.ascent + line.descent)) + 2 * pad);
    cv::Rect kept = whole;
    if (window) kept &= window(TextLineMetrics{line.width, line.ascent, line.descent});
    // A window that misses the line leaves one zero pixel, not an empty matrix.
    line.coverage = cv::Mat::zeros(std::max(kept.height, 1), std::max(kept.width, 1), CV_8UC1);
    line.origin_x = -kept.x;
    line.baseline_y = -kept.y;
    const unsigned to_render = kept.empty() ? 0 : count;

    double pen_x = line.origin_x;
    double pen_y = line.baseline_y;
    for (unsigned i = 0; i < to_render; ++i) {
        const double gx = pen_x + positions[i].x_offset / 64.0;
        const double gy = pen_y - positions[i].y_offset / 64.0;
        // A glyph stays within a font size of its pen position: those wholly outside the mask
        // are not rendered at all.
        const double reach = pixel_size + std::abs(positions[i].x_advance / 64.0);
        if (gx + reach < 0.0 || gx - reach > line.coverage.cols || gy + reach < 0.0 ||
            gy - reach > line.coverage.rows) {
            // The pen moves past a skipped glyph too, or the rest of the line would shift.
            pen_x += positions[i].x_advance / 64.0;
            pen_y -= positions[i].y_advance / 64.0;
            continue;
        }
        // Sub-pixel placement through the outline transform keeps the spacing even.
        FT_Vector shift{static_cast<FT_Pos>(std::lround((gx - std::floor(gx)) * 64.0)),
                        static_cast<FT_Pos>(-std::lround((gy - std::floor(gy)) * 64.0))};
        // For gx 12.25 the outline moves by 16/64, and the 12 is added back in left. FreeType's y
        // axis points up, so the vertical part is negated. The transform acts while the glyph
        // loads, so it is set first.
        FT_Set_Transform(face, nullptr, &shift);
        if (FT_Load_Glyph(face, infos[i].codepoint, FT_LOAD_NO_BITMAP) == 0 &&
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
            const FT_Bitmap& bm = face->glyph->bitmap;
            const int left = static_cast<int>(std::floor(gx)) + face->glyph->bitmap_left;
            const int top = static_cast<int>(std::floor(gy)) - face->glyph->bitmap_top;
            for (unsigned r = 0; r < bm.rows; ++r) {
                const int y = top + static_cast<int>(r);
                if (y < 0 || y >= line.coverage.rows) continue;
                const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
                auto* dst = line.coverage.ptr<unsigned char>(y);
                for (unsigned c = 0; c < bm.width; ++c) {
                    const int x = left + static_cast<int>(c);
                    if (x < 0 || x >= line.coverage.cols) continue;
                    // Glyph boxes can overlap; the larger coverage wins, so a zero edge does not
                    // erase a neighbour.
                    dst[x] = std::max(dst[x], src[c]);
                }
            }
        }
        pen_x += positions[i].x_advance / 64.0;
        pen_y -= positions[i].y_advance / 64.0;
    }
    FT_Set_Transform(face, nullptr, nullptr);
    hb_buffer_destroy(buffer);
    hb_font_destroy(hb_font);
    return line;
}

}  // namespace tavo::vision_cull
