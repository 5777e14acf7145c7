/*
 * Turns assets, staged photos and files into JSON:API resources and debug text, and checks stored
 * integers and names before they become statuses, file types or rotations. The two status classes
 * share flags_debug, each with its own name table, while file types and rotations look up codes
 * and names in one table per enum. Asset::serialize and ingest_asset_json both fill their
 * attributes through common_attributes, so a change there reaches both resources. The debug
 * methods nest: UnstyledFiles prints its group, which prints its asset, which prints its status
 * and ids.
 */
#include "data/asset.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "data/debug_text.hpp"
#include "data/enum_table.hpp"
#include "data/json_text.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;

struct FlagName {
    std::uint32_t bits;
    std::string_view name;
};

// Row order decides the debug text. The first row must be the zero value, which flags_debug prints
// for an empty set, and single bits stand before combinations: 0x3 uses up its bits on rows 0x1
// and 0x2, so METADATA_AND_FACES_FOUND does not appear. COMPLETED_WITH_ERROR does, because no
// other row covers bit 31.
constexpr std::array<FlagName, 10> kAssetFlags{{
    {0x0, "UNDEFINED"},
    {0x1, "METADATAREAD"},
    {0x2, "FACES_FOUND_AND_SCENE_ASSESSED"},
    {0x4, "FACES_ASSESSED"},
    {0x8, "ML_UPLOADED"},
    {0x10, "CLOUD_UPLOADED"},
    {0x3, "METADATA_AND_FACES_FOUND"},
    {0x6, "ASSESSED"},
    {0x7, "COMPLETE"},
    {0x80000007u, "COMPLETED_WITH_ERROR"},
}};

// 0x6f is 0x1, 0x2, 0x4, 0x8, 0x20 and 0x40 together, and 0x16f adds 0x100. ARCHIVED and FAILED
// come last, so they follow the other names in the text: 0x11 gives "DISCOVERED | ARCHIVED".
constexpr std::array<FlagName, 12> kProjectFlags{{
    {0x0, "UNDEFINED"},
    {0x1, "DISCOVERED"},
    {0x2, "METADATAREAD"},
    {0x4, "ASSESSED"},
    {0x8, "SCENES"},
    {0x20, "PRE_EDIT"},
    {0x40, "DUPLICATES"},
    {0x100, "PEOPLE"},
    {0x6f, "SCANNED"},
    {0x16f, "COMPLETE"},
    {0x10, "ARCHIVED"},
    {0x80, "FAILED"},
}};

// Names the flags in table order; a flag is named when all its bits are set and some of
// them were not named yet, so combinations are not repeated after their parts.
template <std::size_t N>
std::string flags_debug(std::string_view type, std::uint32_t bits,
                        const std::array<FlagName, N>& flags) {
    if (bits == 0) return fmt::format("{}({})", type, flags[0].name);
    std::string names;
    std::uint32_t remaining = bits;
    for (const auto& flag : flags) {
        if (flag.bits == 0) continue;
        // The first test asks for a bit not yet named, the second for the whole flag in the
        // original set. The second reads bits, not remaining, so 0x80000007 still names
        // COMPLETED_WITH_ERROR after its lower three bits were used up.
        if ((remaining & flag.bits) != 0 && (bits & flag.bits) == flag.bits) {
            if (!names.empty()) names += " | ";
            names += flag.name;
            remaining &= ~flag.bits;
        }
    }
    // Bits that no row could name are shown as hex: 0x80000001 gives "METADATAREAD | 0x80000000",
    // since bit 31 alone does not make up COMPLETED_WITH_ERROR.
    if (remaining != 0) {
        if (!names.empty()) names += " | ";
        names += fmt::format("0x{:x}", remaining);
    }
    return fmt::format("{}({})", type, names);
}

constexpr std::array<detail::EnumEntry<FileType::Value>, 5> kFileTypes{{
    {FileType::Unknown, "Unknown"},
    {FileType::RAW, "RAW"},
    {FileType::JPEG, "JPEG"},
    {FileType::Sidecar, "Sidecar"},
    {FileType::HEIF, "HEIF"},
}};

// Keep the rows in code order, because names() lists them from this table.
constexpr std::array<detail::EnumEntry<Rotation::Value>, 8> kRotations{{
    {Rotation::None, "None"},
    {Rotation::MirrorH, "MirrorH"},
    {Rotation::CW180, "CW180"},
    {Rotation::MirrorV, "MirrorV"},
    {Rotation::CW270MirrorV, "CW270MirrorV"},
    {Rotation::CW90, "CW90"},
    {Rotation::CW90MirrorV, "CW90MirrorV"},
    {Rotation::CW270, "CW270"},
}};

// The attributes an asset and a staged photo share.
template <typename A>
void common_attributes(json& attrs, const A& a) {
    // The bits as stored: the failure bit is the highest of 32, not a sign.
    attrs["status"] = static_cast<std::uint32_t>(a.status.to_i32());
    attrs["path"] = a.path;
    // From here on an empty optional leaves its key out instead of writing null.
    if (a.capture_time) attrs["capture_time"] = base::format_iso(*a.capture_time);
    if (a.color) attrs["color"] = *a.color;
    if (a.rating) attrs["rating"] = *a.rating;
    if (a.rotation) attrs["rotation"] = a.rotation->code();
    if (a.tagged) attrs["tagged"] = *a.tagged;
    if (a.hide) attrs["hide"] = *a.hide;
    if (a.model) attrs["model"] = *a.model;
    if (a.serial) attrs["serial"] = *a.serial;
    if (a.lens) attrs["lens"] = *a.lens;
}

std::string timestamp_debug(const base::Timestamp& t) { return base::format_iso(t); }
std::string string_debug(const std::string& s) { return detail::quoted(s); }
std::string f32_value_debug(float v) { return detail::f32_debug(v); }
template <typename I>
std::string int_debug(I v) {
    return std::to_string(v);
}
std::string bool_debug(bool v) { return v ? "true" : "false"; }
std::string rotation_debug(Rotation r) { return std::string(r.name()); }

}  // namespace

std::string uuid_debug(const base::Uuid& id) {
    return fmt::format("Uuid {{ wrapped: {} }}", id.to_hyphenated());
}

base::Result<AssetStatus> AssetStatus::try_from(std::int64_t value) {
    // Takes the same 32 bits written signed or unsigned: -2147483641 and 2147483655 both become
    // COMPLETED_WITH_ERROR.
    const bool fits = value >= INT32_MIN && value <= static_cast<std::int64_t>(UINT32_MAX);
    const auto bits = static_cast<std::uint32_t>(value);
    // The range test is needed because the cast keeps only the low 32 bits, so 4294967297 would
    // otherwise pass as 1. Within range, 0x20 still fails on kValidBits.
    if (!fits || (bits & ~kValidBits) != 0) {
        return base::Error::format("Unknown (Asset) ScanStatus value {}", value);
    }
    return AssetStatus(bits);
}

std::string AssetStatus::debug() const { return flags_debug("AssetStatus", bits_, kAssetFlags); }

base::Result<ProjectStatus> ProjectStatus::try_from(std::int64_t value) {
    const bool fits = value >= INT32_MIN && value <= static_cast<std::int64_t>(UINT32_MAX);
    const auto bits = static_cast<std::uint32_t>(value);
    // Any mix of the nine low bits passes, up to 511. A negative number that fits becomes at least
    // 2147483648 as unsigned and fails here.
    if (!fits || bits >= 512) {
        return base::Error::format("Unknown (Project) ScanStatus value {}", value);
    }
    return ProjectStatus(bits);
}

std::string ProjectStatus::debug() const {
    return flags_debug("ProjectStatus", bits_, kProjectFlags);
}

base::Result<FileType> FileType::try_from(std::int64_t code) {
    if (auto v = detail::value_of_code(kFileTypes, code)) return FileType(*v);
    return base::Error::format("Unknown FileType value {}", code);
}

base::Result<FileType> FileType::from_name(std::string_view name) {
    if (auto v = detail::value_of_text(kFileTypes, name)) return FileType(*v);
    return base::Error::format("Unknown FileType value {}", name);
}

std::string_view FileType::name() const { return detail::text_of(kFileTypes, value_); }

base::Result<Rotation> Rotation::try_from(std::int64_t code) {
    if (auto v = detail::value_of_code(kRotations, code)) return Rotation(*v);
    return base::Error::format("Unknown Rotation value {}", code);
}

std::string_view Rotation::name() const { return detail::text_of(kRotations, value_); }

// No match is an empty result here, not an error as in FileType::from_name.
std::optional<Rotation> Rotation::from_name(std::string_view name) {
    if (auto v = detail::value_of_text(kRotations, name)) return Rotation(*v);
    return std::nullopt;
}

std::span<const std::string_view> Rotation::names() {
    // Static storage keeps the names alive for the returned span.
    static constexpr auto kNames = detail::texts_of(kRotations);
    return kNames;
}

Resource Asset::serialize() const {
    Resource res;
    res.type = "asset";
    res.id = id.to_simple();
    json& attrs = res.attributes;
    common_attributes(attrs, *this);
    if (iso) attrs["iso"] = widened(*iso);
    if (pseudo_index) attrs["pseudo_capture_index"] = *pseudo_index;
    // A crop is served whole or not at all: with only crop_angle missing, the other four values
    // are left out too. debug() still shows each one.
    if (crop_left && crop_top && crop_right && crop_bottom && crop_angle) {
        attrs["crop"] = json{{"left", widened(*crop_left)},
                             {"right", widened(*crop_right)},
                             {"top", widened(*crop_top)},
                             {"bottom", widened(*crop_bottom)},
                             {"angle", widened(*crop_angle)}};
    }
    // The hot point follows the same rule with its three values, as does the sharpness block
    // below.
    if (hot_point_x && hot_point_y && hot_point_heat) {
        attrs["hot_point"] = json{{"x", widened(*hot_point_x)},
                                  {"y", widened(*hot_point_y)},
                                  {"heat", widened(*hot_point_heat)}};
    }
    if (sobel_score && laplacian_global && gradient_coherence) {
        attrs["saliency_sharpness"] = json{{"sobel_score", widened(*sobel_score)},
                                           {"laplacian_global", widened(*laplacian_global)},
                                           {"gradient_coherence", widened(*gradient_coherence)}};
    }
    if (style) attrs["style"] = style->to_json();
    // IngestAsset has no project_id, so this link is added here and not in the shared attributes.
    res.set_relationship("project", "project", project_id.to_simple());
    return res;
}

std::string Asset::debug() const {
    using detail::optional_debug;
    std::string out = "Asset { ";
    out += "id: " + uuid_debug(id);
    out += ", project_id: " + uuid_debug(project_id);
    out += ", status: " + status.debug();
    out += ", path: " + detail::quoted(path);
    out += ", capture_time: " + optional_debug(capture_time, timestamp_debug);
    out += ", color: " + optional_debug(color, string_debug);
    out += ", rating: " + optional_debug(rating, int_debug<std::int32_t>);
    out += ", rotation: " + optional_debug(rotation, rotation_debug);
    out += ", tagged: " + optional_debug(tagged, bool_debug);
    out += ", hide: " + optional_debug(hide, bool_debug);
    out += ", model: " + optional_debug(model, string_debug);
    out += ", serial: " + optional_debug(serial, string_debug);
    out += ", lens: " + optional_debug(lens, string_debug);
    out += ", pseudo_index: " + optional_debug(pseudo_index, int_debug<std::int32_t>);
    // Pointers to the members let one loop print all twelve floats. Row order is output order, and
    // a new float needs a row here to show up.
    const std::pair<const char*, const std::optional<float>*> floats[] = {
        {"crop_left", &crop_left},
        {"crop_top", &crop_top},
        {"crop_right", &crop_right},
        {"crop_bottom", &crop_bottom},
        {"crop_angle", &crop_angle},
        {"hot_point_x", &hot_point_x},
        {"hot_point_y", &hot_point_y},
        {"hot_point_heat", &hot_point_heat},
        {"iso", &iso},
        {"sobel_score", &sobel_score},
        {"laplacian_global", &laplacian_global},
        {"gradient_coherence", &gradient_coherence},
    };
    for (const auto& [name, value] : floats) {
        out += fmt::format(", {}: {}", name, optional_debug(*value, f32_value_debug));
    }
    out += ", style: " + optional_debug(style, [](const PreEditStyle& s) {
               return fmt::format(
                   "PreEditStyle {{ style_id: {}, model_id: {} }}", s.style_id.to_hyphenated(),
                   detail::optional_debug(s.model_id,
                                          [](const base::Uuid& m) { return m.to_hyphenated(); }));
           });
    out += " }";
    return out;
}

std::string AssetGroup::debug() const { return "AssetGroup(" + asset.debug() + ")"; }

// The group is held by reference, so the AssetGroup must still exist when this runs.
std::string UnstyledFiles::debug() const { return "UnstyledFiles(" + group.get().debug() + ")"; }

Resource ingest_asset_json(const IngestAsset& asset) {
    Resource res;
    res.type = "asset";
    res.id = asset.id.to_simple();
    common_attributes(res.attributes, asset);
    return res;
}

std::string File::debug() const {
    std::string hash_text = "None";
    if (hash) {
        hash_text.clear();
        // Hex digits are not padded, so bytes 0x0a 0xff 0x01 read "aff1". The ellipsis is added
        // whatever the length, and an empty hash gives it alone, unlike "None" for no hash.
        for (std::size_t i = 0; i < hash->size() && i < 6; ++i) {
            hash_text += fmt::format("{:x}", (*hash)[i]);
        }
        hash_text += "…";
    }
    return fmt::format(
        "File {{ id: {}, asset_id: {}, path: {}, type: {}, hash: {}, modified: {}, style_id: {} "
        "}}",
        uuid_debug(id), uuid_debug(asset_id), detail::quoted(path), file_type.name(), hash_text,
        modified ? base::format_db(*modified) : std::string("None"),
        style_id ? uuid_debug(*style_id) : std::string("None"));
}

}  // namespace tavo::data
