#pragma once
// Whole-photo foreground analysis through the platform's vision framework: the prepared
// input image (shorter side at most 1024 pixels), and the conversion of the framework's
// instance mask into the photo's foreground pixels, one box per instance and the box
// around all of them.
//
// No such framework exists on Linux: is_foreground_detection_available() is false, and
// detect_foreground_instances runs whatever instance-mask request its caller hands it.
// The conversion and the input preparation are the same everywhere.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <roaring/roaring.hh>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::ml::foreground {

inline constexpr std::uint32_t kMaxShortSide = 1024;
// The one pixel format an instance mask may have: one 8-bit component ('L008').
inline constexpr std::uint32_t kOneComponent8 = 0x4C303038;

// The image handed to the framework: four bytes per pixel (R, G, B, 255), rows top to
// bottom, and the photo's full size as the caller knows it (before any decoding scale).
struct VisionInput {
    std::vector<std::uint8_t> rgbx;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t orig_width = 0;
    std::uint32_t orig_height = 0;
};

// A box (x, y, w, h) in fractions of the mask's width and height.
using Box = std::array<float, 4>;

struct ForegroundResult {
    Roaring mask;                      // index = row * width + column, at the photo's full size
    std::vector<Box> instance_bboxes;  // largest area first
    Box bbox{0.0f, 0.0f, 1.0f, 1.0f};  // around every foreground pixel
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The framework's answer: one byte per pixel, 0 background, any other value the label of
// one foreground instance.
struct InstanceMask {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> labels;  // width * height, row by row
};

// Shrinks the decoded photo (8-bit RGB) with a triangle filter so that its shorter side
// is at most 1024, keeping the aspect ratio, and expands it to four bytes per pixel.
base::Result<VisionInput> prepare_vision_input(const image::Rgb8Image& decoded,
                                               std::uint32_t orig_width, std::uint32_t orig_height);

// The size prepare_vision_input shrinks a decoded image to.
std::array<std::uint32_t, 2> vision_input_size(std::uint32_t width, std::uint32_t height);

// Copies an 8-bit instance mask out of a pixel buffer whose rows may be padded.
base::Result<InstanceMask> read_instance_mask(const std::uint8_t* base, std::size_t bytes_per_row,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t pixel_format);

// Maps the instance mask onto the full-size photo of width x height.
ForegroundResult foreground_from_instance_mask(const InstanceMask& labels, std::uint32_t width,
                                               std::uint32_t height);

// Whether the platform can run the foreground-instance request; false on Linux.
bool is_foreground_detection_available();

// Runs one foreground-instance request on the prepared image: an instance mask, nothing
// when the request found no foreground, or its error.
using InstanceMaskRequest =
    std::function<base::Result<std::optional<InstanceMask>>(const VisionInput&)>;

// The foreground of the photo, nothing when there is none. Without a request (the
// platform has none) it fails at once, as on a system below the framework's floor.
base::Result<std::optional<ForegroundResult>> detect_foreground_instances(
    const VisionInput& input, const InstanceMaskRequest& request = {});

}  // namespace tavo::ml::foreground
