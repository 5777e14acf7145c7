#pragma once
// Whether a photo is seen upright as landscape or portrait, from its metadata record:
// the stored pixel size turned by the orientation code. Scene grouping and highlights
// keep photos of the two kinds apart.

#include <optional>
#include <string_view>

#include "data/metadata.hpp"

namespace tavo::engine::meta {

inline constexpr std::string_view kLandscape = "landscape";
inline constexpr std::string_view kPortrait = "portrait";

// "portrait" when the photo as shown is taller than wide, else "landscape" (a square
// photo is landscape). Codes 5 to 8 swap width and height; a record without a code is
// upright. None when the width or the height is missing or 0.
std::optional<std::string_view> orientation_label(const data::Metadata& metadata);

}  // namespace tavo::engine::meta
