#pragma once
// Users' changes of a photo's selection properties (label, rating, rotation, pick and
// reject, capture time, crop) written into its XMP: a sidecar beside the photo file, or
// the packet embedded in a JPEG file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "xmp/crop.hpp"
#include "xmp/date_time.hpp"
#include "xmp/jpeg_xmp.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp {

// One requested change; an absent value clears the property.
//
// The alternatives of `change` are the one table of the changes a user can make. Each has
// a `kName`: the attribute of PATCH /projects/{id}/metadata that asks for it (`kAlias` is a
// second name the page may send) and its key in the journal of pending writes. Every place
// that handles a change is made from this table or fails to build without the new one:
// the handler's reading (engine/handlers/batch_metadata.cpp), the library's write
// (engine/meta/asset_properties.cpp), the XMP writers (apply_asset_property_changes) and
// the journal's write and read (engine/meta/xmp_journal.cpp); docs/HOW-A-CHANGE-TRAVELS.md
// names them with the error a missed one gives.
struct AssetPropertyChange {
    struct Color {
        static constexpr std::string_view kName = "color";
        static constexpr std::string_view kAlias = "label";
        std::optional<std::string> value;
    };
    struct Rating {
        static constexpr std::string_view kName = "rating";
        std::optional<std::string> value;  // the text as the user gave it
    };
    struct Rotation {
        static constexpr std::string_view kName = "rotation";
        static constexpr std::string_view kAlias = "orientation";
        std::optional<std::int32_t> value;  // EXIF orientation
    };
    struct Tagged {
        static constexpr std::string_view kName = "tagged";
        std::optional<bool> value;
    };
    struct Hide {
        static constexpr std::string_view kName = "hide";
        std::optional<bool> value;
    };
    struct CaptureTime {
        static constexpr std::string_view kName = "capture_time";
        std::optional<LocalDateTime> value;
    };
    struct CropChange {
        static constexpr std::string_view kName = "crop";
        std::optional<Crop> value;
    };
    using Kind = std::variant<Color, Rating, Rotation, Tagged, Hide, CaptureTime, CropChange>;
    Kind change;
};

// Calls `f(std::type_identity<K>{})` for every kind of change K, in the table's order.
template <class F>
constexpr void for_each_change_kind(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::type_identity<std::variant_alternative_t<I, AssetPropertyChange::Kind>>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<AssetPropertyChange::Kind>>{});
}

namespace detail {
template <class K>
constexpr std::string_view change_alias() {
    if constexpr (requires { K::kAlias; })
        return K::kAlias;
    else
        return {};
}
// Whether no two kinds answer to one name: the journal and the handler pick a kind by it.
constexpr bool change_names_are_unique() {
    std::array<std::string_view, 2 * std::variant_size_v<AssetPropertyChange::Kind>> names{};
    std::size_t n = 0;
    for_each_change_kind([&]<class K>(std::type_identity<K>) {
        names[n++] = K::kName;
        if (!change_alias<K>().empty()) names[n++] = change_alias<K>();
    });
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (names[i] == names[j]) return false;
    return true;
}
}  // namespace detail
static_assert(detail::change_names_are_unique(), "two kinds of change share a name");

// Whether kind K is the change asked for by `name` (its name or alias, as written).
template <class K>
constexpr bool change_is_named(std::string_view name) {
    return name == K::kName ||
           (!detail::change_alias<K>().empty() && name == detail::change_alias<K>());
}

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
