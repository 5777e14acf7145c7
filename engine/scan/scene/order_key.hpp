#pragma once
// The order in which a scan's scene generator holds its photos: by camera, then by
// orientation, then by when (or, without a date, where in a numbered series) each was taken.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::scan::scene {

struct SceneAssetData;

// The number in a camera file name's four-character sequence text ("0042" gives 42).
// Errors: "Invalid sequence number" for a text that is not four characters long, "Failed
// to parse sequence number" for one that is not four decimal digits.
base::Result<std::uint32_t> parse_sequence_number(std::string_view text);

// Compared field by field, each absent value before every present one and texts byte by
// byte (a prefix first):
//   1. the camera serial number;
//   2. the orientation;
//   3. where in the shoot: the capture time in ms when known, else the secondary capture
//      time, else the sequence number of a numbered path (a camera file name in a folder,
//      with an extension), else the path itself. Times and sequence numbers compare as
//      numbers with each other and come before paths; paths compare component by
//      component;
//   4. the file name;
//   5. the asset id (its 16 bytes, most significant first).
struct SceneOrderKey {
    std::optional<std::string> serial;
    std::optional<std::string> orientation;
    // Set for a time or a sequence number; otherwise `path` places the photo.
    std::optional<std::int64_t> number;
    std::filesystem::path path;
    std::string file_name;
    base::Uuid asset_id;

    static SceneOrderKey of(const SceneAssetData& record);

    friend std::strong_ordering operator<=>(const SceneOrderKey& a, const SceneOrderKey& b);
    friend bool operator==(const SceneOrderKey& a, const SceneOrderKey& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

}  // namespace tavo::engine::scan::scene
