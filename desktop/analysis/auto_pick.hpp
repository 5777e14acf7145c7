#pragma once
// The cull screen's automatic pick: from the analysis scores of a folder's photos it picks
// the share the user asks for, grades the rest and rejects closed eyes, while every
// decision the user made by hand stays as it was.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

// The factor on the number of picks for a strictness word: 1.15 "lenient", 0.85 "strict"
// (ASCII case ignored, nothing trimmed), 1.0 for anything else.
float pick_strictness_factor(std::string_view strictness);

// How many photos to keep of `eligible` for a target share in percent (clamped to 5 ... 100)
// and a strictness factor; at least 1, at most `eligible`.
std::size_t pick_keep_count(float target_pct, float factor, std::size_t eligible);

// Rates the candidates of the list (measured, not rated by hand) in place: stars, pick
// flag and source "auto"; photos rated by hand and unmeasured photos keep their rating.
// Fails with "Chưa đo được độ nét/mắt cho ảnh nào, không thể tự chọn" when nothing is
// measured.
base::Result<void> pick_photos(std::vector<PhotoItemMetadata>& photos, float target_pct,
                               std::string_view strictness);

// The whole pick of a folder (its key): the cached list (else a fresh analysis with
// `tool`), picked, the ratings saved meanwhile and the stored manual decisions laid over
// it, then written to the folder's cull state (stored ratings of photos outside the list
// are kept) and cached. A folder this run did not open is refused before anything is
// written, as a photo outside the granted folders is. Returns the list, or the first
// failure's text; nothing is written on failure.
base::Result<std::vector<PhotoItemMetadata>> spray_can_pick(
    AppSharedState& state, std::string_view folder, float target_pct, std::string_view strictness,
    const std::optional<std::filesystem::path>& tool);

}  // namespace tavo::desktop
