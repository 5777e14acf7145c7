#pragma once
// Whether a photo's unstyled preview lines up with a styled render of it, so that the
// preview can serve as the render's upsampling reference: the edges of both are compared
// in patches on a ring around the centre, which gives the radial scale between them, and
// from it how far apart the two pictures' edges lie at the preview's full size.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::bgu {

// No image side below this is compared.
inline constexpr std::uint32_t kProbeMinSide = 97;
// Edge offsets above this many pixels (at the preview's full size) are a mismatch.
inline constexpr float kProbeMaxAlignedOffset = 4.0F;

struct RegistrationOutcome {
    enum class Kind : std::uint8_t { Aligned = 0, Mismatched = 1, Indeterminate = 2 };
    Kind kind = Kind::Indeterminate;
    // Aligned and Mismatched: |radial_scale - 1| x half the preview's full diagonal.
    float edge_offset_px = 0;
    // Mismatched: the unstyled picture's size relative to the styled one's.
    float radial_scale = 1;

    // "Aligned { edge_offset_px: 0.5 }", "Mismatched { edge_offset_px: 9.1, radial_scale:
    // 1.0102 }" or "Indeterminate".
    [[nodiscard]] std::string debug() const;
};

// Compares the styled image with the unstyled preview decoded at any scale; the preview's
// full size turns the measured scale into pixels, and tells which part of a decode at 1/2,
// 1/4 or 1/8 (its sides rounded up) is the picture. Indeterminate when a side of either image
// is below kProbeMinSide, when bringing them to a common size fails (logged "Downscaling
// the BGU reference for the registration probe failed: {}") or when no more than 3 patches
// match. Blocking.
RegistrationOutcome registration_probe(const image::Rgb8Image& styled,
                                       const image::Rgb8Image& unstyled,
                                       std::uint32_t unstyled_full_width,
                                       std::uint32_t unstyled_full_height);

// The probe from the two JPEGs: the styled one decoded at full size ("Failed to decode
// styled JPEG for the BGU registration probe"), the preview's size read from its header
// ("Failed to read the unstyled preview's size") and the preview decoded at the largest
// library scale that still covers the styled image's longer side ("Failed to decode
// unstyled preview for the BGU registration probe"). Blocking.
base::Result<RegistrationOutcome> registration_probe_decode(
    std::span<const std::uint8_t> styled_jpeg, std::span<const std::uint8_t> unstyled_jpeg);

}  // namespace tavo::bgu
