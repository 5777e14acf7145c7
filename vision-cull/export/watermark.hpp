#pragma once

#include <opencv2/core/mat.hpp>

#include "vision-cull/export/job.hpp"

namespace tavo::vision_cull {

// Where and how large the watermark line goes on a bitmap, in the bitmap's upward
// coordinates (origin bottom-left), for a line of the given typographic measures.
struct WatermarkLayout {
    double font_size = 0.0;
    double margin = 0.0;
    double x = 0.0;  // baseline origin
    double y = 0.0;
};

double watermark_font_size(const ExportWatermark& watermark, int width, int height);
WatermarkLayout watermark_layout(const ExportWatermark& watermark, int width, int height,
                                 double line_width, double ascent, double descent);

// Colours of the text and of its shadow (both in the output's own RGB space: white and
// black are the same in every RGB space).
struct WatermarkAlphas {
    double text = 0.0;
    double shadow = 0.0;
};
WatermarkAlphas watermark_alphas(double opacity);

// Draws the watermark line with its soft shadow into an RGB bitmap (8-bit or 16-bit
// components, rows top to bottom), or leaves it untouched when the watermark is off, its
// text is blank or its opacity is 0. Never fails: a font that cannot be loaded draws nothing.
void draw_watermark(const ExportWatermark& watermark, cv::Mat& bitmap);

}  // namespace tavo::vision_cull
