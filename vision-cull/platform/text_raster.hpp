#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

namespace tavo::vision_cull {

// One shaped line of text rendered as an 8-bit coverage mask. The pen starts at
// (origin_x, baseline_y) of the mask (rows top to bottom); the typographic measures are in
// pixels.
struct RasterizedLine {
    cv::Mat coverage;  // CV_8UC1
    double origin_x = 0.0;
    double baseline_y = 0.0;
    double width = 0.0;    // advance width of the whole line
    double ascent = 0.0;   // above the baseline, positive
    double descent = 0.0;  // below the baseline, positive
};

// Shapes and renders a UTF-8 line in the font that the system's font configuration gives for
// the family name, at a size in pixels. Nothing when no font can be loaded.
std::optional<RasterizedLine> rasterize_text_line(std::string_view utf8, std::string_view family,
                                                  double pixel_size);

}  // namespace tavo::vision_cull
