#pragma once
// The arithmetic of the resize kernels, shared by the OpenCL program and the CPU
// resampler so that both weigh the same input rows with the same filters.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavo::presize {

enum class Filter { Triangle, CatmullRom };

inline float triangle(float t) { return 1.0f - std::fabs(t); }

inline float catmull_rom(float t) {
    const float a = std::fabs(t);
    if (a < 1.0f) return (9.0f * a * a * a - 15.0f * a * a + 6.0f) / 6.0f;
    return (-3.0f * a * a * a + 15.0f * a * a - 24.0f * a + 12.0f) / 6.0f;
}

// The scale of one pass: `ratio` = source length / destination length; the window is
// widened by `sratio` when shrinking so every source row contributes.
struct PassScale {
    float ratio = 1.0f;
    float sratio = 1.0f;
    float support = 1.0f;
};

inline PassScale pass_scale(std::uint32_t source_len, std::uint32_t dest_len, Filter filter) {
    PassScale s;
    s.ratio = static_cast<float>(source_len) / static_cast<float>(dest_len);
    s.sratio = std::max(s.ratio, 1.0f);
    s.support = filter == Filter::Triangle ? s.sratio : 2.0f * s.sratio;
    return s;
}

// The source rows [top, bottom) that output row `y` reads, and the centre the filter is
// evaluated around.
struct Window {
    std::uint32_t top = 0;
    std::uint32_t bottom = 0;
    float centre = 0.0f;
};

inline Window window_for(std::uint32_t y, std::uint32_t source_len, const PassScale& s) {
    const float input = (static_cast<float>(y) + 0.5f) * s.ratio;
    const float last = static_cast<float>(source_len - 1);
    const float top = std::clamp(std::floor(input - s.support), 0.0f, last);
    const float bottom =
        std::clamp(std::ceil(input + s.support), top, static_cast<float>(source_len));
    return {static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom), input - 0.5f};
}

// The weight of source row `i` for a window centred at `centre`.
inline float weight(Filter filter, std::uint32_t i, float centre, const PassScale& s) {
    const float t = (static_cast<float>(i) - centre) / s.sratio;
    if (filter == Filter::Triangle) return triangle(std::clamp(t, -1.0f, 1.0f));
    return catmull_rom(std::clamp(t, -2.0f, 2.0f));
}

}  // namespace tavo::presize
