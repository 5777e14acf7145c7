/*
 * Reads one section of the config file into an overlay of optional thresholds. Both loaders run
 * load_overlay, which loads the whole file, finds the section by key and hands it to a reader. The
 * readers check keys in read_mapping and reach the members through for_each_field, which ties each
 * key to its member and type. A failure travels up as a Result until load_overlay turns it into a
 * warning and an empty overlay, so one bad value drops the whole section, not just itself.
 */
#include "config/overlays.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "config/config_file.hpp"
#include "config/yaml_support.hpp"

namespace tavo::config {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kTarget = "tavo_ai_config";

// The position comes from `at`, so callers pass the key node for a bad name and the value node for
// a bad value.
Error decode_error(const std::string& where, const std::string& what, const YAML::Node& at) {
    return Error(fmt::format("{}: {}{}", where, what, position_text(at)));
}

// A null value clears the threshold, so `isoDiffMax: null` ends up the same as leaving the key
// out. T picks both the conversion and the type named in the error.
template <typename T>
Result<void> read_number(const YAML::Node& value, const std::string& where, std::optional<T>& out) {
    if (value.IsNull()) {
        out.reset();
        return {};
    }
    const auto number = yaml_number(value);
    if (!number)
        return decode_error(where,
                            fmt::format("invalid type: {}, expected {}", describe_yaml(value),
                                        std::is_same_v<T, float> ? "f32" : "f64"),
                            value);
    if constexpr (std::is_same_v<T, float>) {
        out = to_single_precision(*number);
    } else {
        out = *number;
    }
    return {};
}

// The record is built only to give for_each_field something to walk; its values are not used. For
// GazeOverlay the result is "`gazeYawDiffMax`, `gazePitchDiffMax`".
template <typename R>
std::string expected_keys() {
    std::string keys;
    R record;
    R::for_each_field(record, [&](OverlayKey k, auto&) {
        if (!keys.empty()) keys += ", ";
        keys += fmt::format("`{}`", k.key);
    });
    return keys;
}

// Reads the pairs of a mapping: every key must be a string naming an entry of
// `names`, given at most once; `on_entry` reads the value of the entry with that index.
template <typename OnEntry>
Result<void> read_mapping(const YAML::Node& mapping, const std::string& where,
                          std::string_view type_name, const std::vector<std::string_view>& names,
                          const std::string& expected, OnEntry&& on_entry) {
    // A section or group with nothing after its colon is null and reads as having no entries, not
    // as an error.
    if (mapping.IsNull()) return {};
    if (!mapping.IsMap())
        return decode_error(
            where,
            fmt::format("invalid type: {}, expected struct {}", describe_yaml(mapping), type_name),
            mapping);
    std::vector<bool> seen(names.size(), false);
    for (const auto& entry : mapping) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar())
            return decode_error(
                where,
                fmt::format("invalid type: {}, expected field identifier", describe_yaml(key)),
                key);
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == key.Scalar()) index = i;
        if (!index)
            return decode_error(
                where,
                fmt::format("unknown field `{}`, expected one of {}", key.Scalar(), expected), key);
        if (seen[*index])
            return decode_error(where, fmt::format("duplicate field `{}`", key.Scalar()), key);
        seen[*index] = true;
        // Entries read before a failing one stay stored in the record, so the record counts only
        // when the whole mapping succeeds.
        TAVO_TRY_VOID(on_entry(*index, entry.second));
    }
    return {};
}

// The fields are optionals of float or double, so they cannot sit in one array to be indexed; the
// inner walk counts through them to the wanted one. Names and walk come from the same
// for_each_field, so the indices agree: captureTimeDiffMax is index 1 of MetadataOverlay, where
// read_number gets an optional double and keeps full precision.
template <typename R>
Result<void> read_record(const YAML::Node& mapping, const std::string& where, R& record) {
    std::vector<std::string_view> names;
    R::for_each_field(record, [&](OverlayKey k, auto&) { names.push_back(k.key); });
    return read_mapping(mapping, where, R::kTypeName, names, expected_keys<R>(),
                        [&](std::size_t index, const YAML::Node& value) -> Result<void> {
                            Result<void> result;
                            std::size_t i = 0;
                            R::for_each_field(record, [&](OverlayKey k, auto& field) {
                                if (i++ == index)
                                    result =
                                        read_number(value, where + "." + std::string(k.key), field);
                            });
                            return result;
                        });
}

Result<DuplicateThresholdsOverlay> read_duplicate_section(const YAML::Node& section) {
    DuplicateThresholdsOverlay overlay;
    const std::string where(kDuplicateDetectionSection);
    // This order is tied to the switch below: index 2 must mean gaze in both. The default case can
    // only be index 4, as read_mapping passes on indices of this list alone.
    const std::vector<std::string_view> names = {"metadata", "faces", "gaze", "pose",
                                                 "segmentation"};
    TAVO_TRY_VOID(read_mapping(section, where, "DuplicateThresholdsOverlay", names,
                               "`metadata`, `faces`, `gaze`, `pose`, `segmentation`",
                               [&](std::size_t index, const YAML::Node& value) -> Result<void> {
                                   const std::string sub = where + "." + std::string(names[index]);
                                   switch (index) {
                                       case 0:
                                           return read_record(value, sub, overlay.metadata);
                                       case 1:
                                           return read_record(value, sub, overlay.faces);
                                       case 2:
                                           return read_record(value, sub, overlay.gaze);
                                       case 3:
                                           return read_record(value, sub, overlay.pose);
                                       default:
                                           return read_record(value, sub, overlay.segmentation);
                                   }
                               }));
    return overlay;
}

Result<Learn2RankOverlay> read_learn2rank_section(const YAML::Node& section) {
    Learn2RankOverlay overlay;
    TAVO_TRY_VOID(read_record(section, std::string(kLearn2RankSection), overlay));
    return overlay;
}

void warn_unusable(std::string_view section, const std::filesystem::path& path,
                   const Error& error) {
    if (!base::log::enabled(base::log::Level::Warn, kTarget)) return;
    base::log::write(base::log::Level::Warn, kTarget,
                     fmt::format("failed to read config section ({}); ignoring its file overrides",
                                 error.message()),
                     {{"section", std::string(section)}, {"path", path.string()}});
}

template <typename Overlay, typename Read>
Overlay load_overlay(const std::filesystem::path& path, std::string_view section_name, Read read) {
    auto root = load_config_file(path);
    if (!root.ok()) {
        warn_unusable(section_name, path, root.error());
        return Overlay{};
    }
    YAML::Node section;
    bool found = false;
    for (const auto& entry : *root) {
        if (entry.first.IsScalar() && entry.first.Scalar() == section_name) {
            section = entry.second;
            found = true;
            break;
        }
    }
    if (!found) return Overlay{};
    // yaml-cpp keeps a tag beside its value rather than around it, so a tagged section
    // is read as its value.
    auto overlay = read(section);
    if (!overlay.ok()) {
        // Reader errors hold just the place and the fault, so they are wrapped here; a load error
        // is logged as it came.
        warn_unusable(section_name, path, config_yaml_error(overlay.error().message()));
        return Overlay{};
    }
    return std::move(overlay).value();
}

}  // namespace

// A plain cast of a finite double beyond the float range is undefined behaviour in C++, so such
// values are settled by hand before the cast at the end.
float to_single_precision(double value) {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    // FLT_MAX is 2^128 - 2^104, so the limit below is 2^128 - 2^103. 3.4028235e38 lies just above
    // FLT_MAX but under that limit and gives FLT_MAX; 1e39 gives infinity and -1e39 negative
    // infinity. The exact midpoint goes to infinity, as rounding to even would have it.
    if (std::fabs(value) > static_cast<double>(FLT_MAX)) {
        // Half an ulp above the largest float rounds up to infinity.
        const bool to_inf = std::fabs(value) >= static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
        const float m = to_inf ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return value < 0 ? -m : m;
    }
    return static_cast<float>(value);
}

DuplicateThresholdsOverlay load_duplicate_thresholds_overlay(const std::filesystem::path& path) {
    return load_overlay<DuplicateThresholdsOverlay>(path, kDuplicateDetectionSection,
                                                    read_duplicate_section);
}

Learn2RankOverlay load_learn2rank_overlay(const std::filesystem::path& path) {
    return load_overlay<Learn2RankOverlay>(path, kLearn2RankSection, read_learn2rank_section);
}

}  // namespace tavo::config
