#pragma once
// Resizing RGB images on an OpenCL device when one was set up at start-up, on the CPU
// otherwise. The device preference comes from TAVO_AI_OCL_PREF: "igpu" (the default:
// a GPU sharing memory with the host), "cpu", or "none".

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "image/resize.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::image {

enum class OpenClPreference { IntegratedGpu, Cpu, None };

// Lower-cased "igpu", "cpu" or "none"; anything else is the default, IntegratedGpu.
OpenClPreference parse_opencl_preference(std::string_view value);

// Builds (or rebuilds) the process-wide OpenCL state from TAVO_AI_OCL_PREF. Never fails:
// without a suitable device, or when any step fails, every resize runs on the CPU.
void init_opencl_contexts();

// Whether resizes currently run on an OpenCL device.
bool opencl_available();

// Resamples to exactly width x height: two separable passes on the OpenCL device, or
// resize_cpu when there is none. Zero sizes are refused.
base::Result<Rgb8Image> opencl_resize_rgb8(const Rgb8Image& image, std::uint32_t width,
                                           std::uint32_t height, ResizeFilter filter);

}  // namespace tavo::image
