#pragma once
// Foreground masks laid over each other: the nearest-neighbour resampling that the
// segmentation stage, the sharpness measures and the segmentation level share, and the
// segmentation level itself, which compares the foregrounds of a pair once their centres
// of mass are aligned.

#include <cstdint>
#include <vector>

#include "base/uuid.hpp"
#include "data/duplicate_assessment.hpp"
#include "engine/duplicates/faces.hpp"
#include "engine/duplicates/foreground.hpp"
#include "features/effective_values.hpp"

namespace tavo::engine::duplicates {

// For each of `to` positions along an axis of `from` pixels, the nearest source position:
// min(from - 1, trunc(from / to * (i + 0.5))) in double precision. `from` must not be 0.
std::vector<std::uint32_t> nearest_sources(std::uint32_t from, std::uint32_t to);

// The mask at `width` x `height`: target pixel (x, y) takes the source pixel at column
// min(w - 1, trunc(w / W * (x + 0.5))) and row min(h - 1, trunc(h / H * (y + 0.5))). A
// mask of the requested size comes back as a copy. The source must hold w x h bytes; an
// empty source (or an empty target) gives a target of zeros.
ForegroundMask resize_mask_nearest(const ForegroundMask& mask, std::uint32_t width,
                                   std::uint32_t height);

// The segmentation level for one pair (A earlier, B later) that passed the pose level:
// both masks brought to their common size, B shifted so that its centre of mass lies on
// A's, then the share of each foreground the other does not cover, and how far the
// foreground moved within the frame. When neither photo has a face whose main-subject
// score reaches `face_mssv_min`, the foregrounds' sharpness must also agree.
//
// Writes the measurements to `assessment` and returns the first failing test, or Pass.
// Every test is strict, so a measurement that is NaN fails none. A photo without an entry
// in `masks`, or whose mask holds fewer bytes than its size says, is a missing mask.
data::FilterReason compare_foregrounds(const base::Uuid& a, const base::Uuid& b,
                                       const ForegroundTable& masks, const FaceTable& faces,
                                       const features::DuplicateThresholds& thresholds,
                                       data::DuplicateAssessment& assessment);

}  // namespace tavo::engine::duplicates
