#pragma once
// The OpenCL C source of the resize program: two kernels, one pass each, that resample
// the rows of an RGB8 image to a new height and write the result transposed, so that
// running a kernel twice (heights, then widths) gives the resized image in row order.

#include <string_view>

namespace tavo::presize {

inline constexpr std::string_view kLinearKernel = "resize_rgb8_linear_vertical";
inline constexpr std::string_view kCubicKernel = "resize_rgb8_cubic_vertical";

// Argument names of both kernels, in argument order.
inline constexpr std::string_view kKernelArgs[] = {
    "source", "source_width", "source_height", "dest", "dest_size", "ratio", "sratio", "support"};

std::string_view resize_program_source();

}  // namespace tavo::presize
