/*
 * Holds the OpenCL C text of the resize kernels as one string literal and hands it to the host,
 * which compiles it at run time. Both kernels expand the same macro and differ only in the weight
 * function and the limit that t is clamped to. The host passes in ratio, sratio and support, so
 * they have to follow pass_scale for the same filter. Because a pass writes transposed, its output
 * is the next pass's source: for 400x300 to 200x150, the first pass gets width 400, height 300,
 * dest_size 150, and the second gets width 150, height 400, dest_size 200.
 */
#include "presize/resize_program.hpp"

namespace tavo::presize {
namespace {

// Work item (x, y): x is an input column, y an output row. The window and weights are
// those of kernel_math.hpp; the result is truncated towards zero (convert_uchar).
constexpr std::string_view kSource = R"CL(
float triangle_weight(float t) {
    return 1.0f - fabs(t);
}

float catmull_rom_weight(float t) {
    float a = fabs(t);
    if (a < 1.0f) {
        return (9.0f * a * a * a - 15.0f * a * a + 6.0f) / 6.0f;
    }
    return (-3.0f * a * a * a + 15.0f * a * a - 24.0f * a + 12.0f) / 6.0f;
}

#define RESIZE_BODY(WEIGHT, LIMIT)                                                        \
    uint x = get_global_id(0);                                                            \
    uint y = get_global_id(1);                                                            \
    if (x >= source_width || y >= dest_size) return;                                      \
    float inputy = ((float)y + 0.5f) * ratio;                                             \
    uint top = (uint)clamp(floor(inputy - support), 0.0f, (float)(source_height - 1));   \
    uint bottom = (uint)clamp(ceil(inputy + support), (float)top, (float)source_height); \
    inputy = inputy - 0.5f;                                                               \
    float weight_sum = 0.0f;                                                              \
    float3 colour = (float3)(0.0f, 0.0f, 0.0f);                                           \
    for (uint i = top; i < bottom; ++i) {                                                 \
        float t = clamp(((float)i - inputy) / sratio, -LIMIT, LIMIT);                     \
        float w = WEIGHT(t);                                                              \
        weight_sum += w;                                                                  \
        __global const uchar* p = source + 3 * ((size_t)i * source_width + x);            \
        colour += (float3)((float)p[0], (float)p[1], (float)p[2]) * w;                    \
    }                                                                                     \
    float3 v = clamp(colour / weight_sum, 0.0f, 255.0f);                                  \
    __global uchar* d = dest + 3 * ((size_t)x * dest_size + y);                           \
    d[0] = convert_uchar(v.x);                                                            \
    d[1] = convert_uchar(v.y);                                                            \
    d[2] = convert_uchar(v.z);

__kernel void resize_rgb8_linear_vertical(__global const uchar* source, uint source_width,
                                          uint source_height, __global uchar* dest,
                                          uint dest_size, float ratio, float sratio,
                                          float support) {
    RESIZE_BODY(triangle_weight, 1.0f)
}

__kernel void resize_rgb8_cubic_vertical(__global const uchar* source, uint source_width,
                                         uint source_height, __global uchar* dest,
                                         uint dest_size, float ratio, float sratio,
                                         float support) {
    RESIZE_BODY(catmull_rom_weight, 2.0f)
}
)CL";

}  // namespace

// The view refers to a literal with static storage, so it stays valid for the whole run. The
// kernels divide by the weight sum because the weights rarely add up to 1: shrinking 4 rows to 2
// with the triangle filter, output row 0 reads rows 0 to 2 with weights 0.75, 0.75 and 0.25, which
// sum to 1.75.
std::string_view resize_program_source() { return kSource; }

}  // namespace tavo::presize
