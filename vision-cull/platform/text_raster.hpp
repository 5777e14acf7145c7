#pragma once

#include <functional>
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

// The measures of a shaped line, known before anything is rendered.
struct TextLineMetrics {
    double width = 0.0;
    double ascent = 0.0;
    double descent = 0.0;
};

// The part of a line to render, in pixels relative to the pen's start on the baseline (x to the
// right, y downwards), chosen once the line's measures are known.
using TextWindowChooser = std::function<cv::Rect(const TextLineMetrics&)>;

// Shapes and renders a UTF-8 line in the font that the system's font configuration gives for
// the family name, at a size in pixels. Nothing when no font can be loaded. The mask covers the
// whole line with a margin of one font size, or only its part inside the chosen window, so a
// long line costs no more memory than the window.
std::optional<RasterizedLine> rasterize_text_line(std::string_view utf8, std::string_view family,
                                                  double pixel_size,
                                                  const TextWindowChooser& window = {});

}  // namespace tavo::vision_cull
