#pragma once
// Users' changes of a photo's selection properties (label, rating, rotation, pick and
// reject, capture time, crop) written into its XMP: a sidecar beside the photo file, or
// the packet embedded in a JPEG file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "xmp/crop.hpp"
#include "xmp/date_time.hpp"
#include "xmp/jpeg_xmp.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp {

// One requested change; an absent value clears the property.
struct AssetPropertyChange {
    struct Color {
        std::optional<std::string> value;
    };
    struct Rating {
        std::optional<std::string> value;  // the text as the user gave it
    };
    struct Rotation {
        std::optional<std::int32_t> value;  // EXIF orientation
    };
    struct Tagged {
        std::optional<bool> value;
    };
    struct Hide {
        std::optional<bool> value;
    };
    struct CaptureTime {
        std::optional<LocalDateTime> value;
    };
    struct CropChange {
        std::optional<Crop> value;
    };
    std::variant<Color, Rating, Rotation, Tagged, Hide, CaptureTime, CropChange> change;
};

// Writes the changes into the packet. The pick flag xmpDM:good follows the last Tagged
// and the last Hide change: Tagged true sets it true, else Hide true sets it false, else it
// is deleted; without either it is left alone. The other changes go through the field
// writers in list order. Stops at the first failure.
base::Result<void> apply_asset_property_changes(XmpPacket& packet,
                                                std::span<const AssetPropertyChange> changes);

// An existing file in the candidate's folder with the candidate's stem (exactly) and
// extension (ignoring ASCII case), the first in listing order; none when the candidate has
// no extension, a part is not UTF-8 or the folder cannot be listed.
std::optional<std::filesystem::path> find_sidecar_case_insensitive(
    const std::filesystem::path& candidate);

// The sidecar of a photo file: "<stem>.xmp", or an existing file of that name in another
// case (IMG_0001.XMP).
std::filesystem::path sidecar_path_for(const std::filesystem::path& photo);

// Writes the changes into the photo's sidecar, creating it when missing. An existing
// sidecar that cannot be read or parsed fails the write and stays as it was; the new
// sidecar replaces the old one atomically. Errors: "Error serializing XMP data for file
// {}: {}", "Error while writing XMP data to file {}".
base::Result<void> write_xmp_sidecar(const std::filesystem::path& photo,
                                     std::span<const AssetPropertyChange> changes);

// The kind of the error of write_embedded_xmp when neither the photo's file nor a sidecar
// beside it takes the change: why the file did not.
struct ChangeNotHeld {
    jpeg::KeptBecause why;
};

// Writes the changes into the packet embedded in a JPEG file (a new packet when it has
// none), as jpeg::write_xmp lays it out. Where the file keeps its bytes (no room that moves
// nothing else, other hard links, read-only), the changes go to its sidecar as a RAW's do,
// the reason logged; where the sidecar cannot be written either, the error carries
// ChangeNotHeld. Errors: "Error opening file {} for writing", "Error writing XMP metadata to
// file {}"; a failure of the changes leaves the file unchanged.
base::Result<void> write_embedded_xmp(const std::filesystem::path& jpeg,
                                      std::span<const AssetPropertyChange> changes);

}  // namespace tavo::xmp
