/*
 * Turns a JSON patch of duplicate-detection thresholds into a rewritten section of the
 * configuration file. The stored overlay is converted to JSON, the patch is merged into it, and
 * the result is read back into a typed overlay, which is where unknown names and wrong types are
 * rejected. Only then is the overlay rendered as YAML and put into the loaded file. Groups and
 * fields are walked through for_each_group and each record's for_each_field, so reading, writing
 * and error texts share the same names.
 */
#include "config/duplicate_thresholds_patch.hpp"

#include <cmath>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/app_support.hpp"
#include "config/config_file.hpp"

namespace tavo::config {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;

// Calls f(name, record) for the five groups, in their declared order.
template <typename Overlay, typename F>
void for_each_group(Overlay& overlay, F&& f) {
    // Overlay may be const or not, so one walk serves both the code that reads the records and the
    // code that fills them. A group left out here would be rejected as unknown on input and be
    // missing from the output. The names are views of literals, so callers may keep them after the
    // walk.
    f(std::string_view("metadata"), overlay.metadata);
    f(std::string_view("faces"), overlay.faces);
    f(std::string_view("gaze"), overlay.gaze);
    f(std::string_view("pose"), overlay.pose);
    f(std::string_view("segmentation"), overlay.segmentation);
}

// "`a`" ; "`a` or `b`" ; "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Error unknown_field(std::string_view name, const std::vector<std::string_view>& names) {
    return Error(fmt::format("unknown field `{}`, expected {}", name, expected_names(names)));
}

// How a value that is not a number is named in a type error.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return "string " + base::debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "unit value";
    }
}

// Sets one optional field from a JSON value: null clears it, a number fills it, and anything else
// is a type error that leaves the field alone.
template <typename T>
Result<void> read_threshold(const json& value, std::optional<T>& out) {
    switch (value.type()) {
        case json::value_t::null:
            out.reset();
            return {};
        case json::value_t::number_integer:
            out = static_cast<T>(value.get<std::int64_t>());
            return {};
        // nlohmann's json stores signed and unsigned integers as separate kinds. A value above the
        // int64 range, such as 18446744073709551615, would change if fetched as std::int64_t, so
        // it is fetched as unsigned before the cast.
        case json::value_t::number_unsigned:
            out = static_cast<T>(value.get<std::uint64_t>());
            return {};
        case json::value_t::number_float:
            if constexpr (std::is_same_v<T, float>) {
                out = to_single_precision(value.get<double>());
            } else {
                out = value.get<double>();
            }
            return {};
        default:
            return Error(fmt::format("invalid type: {}, expected {}", describe(value),
                                     std::is_same_v<T, float> ? "f32" : "f64"));
    }
}

// A null group leaves the record as it was. Reading stops at the first unknown name or bad value,
// and fields read before that stay set, so the record is meaningful only on success.
template <typename R>
Result<void> read_group(const json& value, R& record) {
    if (!value.is_object()) {
        if (value.is_null()) return {};
        return Error(
            fmt::format("invalid type: {}, expected struct {}", describe(value), R::kTypeName));
    }
    std::vector<std::string_view> names;
    R::for_each_field(record, [&](OverlayKey k, auto&) { names.push_back(k.key); });
    for (const auto& [name, threshold] : value.items()) {
        bool known = false;
        Result<void> read;
        // A return inside the lambda ends only that one visit, so the match and its outcome are
        // carried out in known and read, and are checked after the walk.
        R::for_each_field(record, [&](OverlayKey k, auto& field) {
            if (k.key != name) return;
            known = true;
            read = read_threshold(threshold, field);
        });
        if (!known) return unknown_field(name, names);
        TAVO_TRY_VOID(read);
    }
    return {};
}

template <typename T>
json threshold_json(const T& value) {
    return json(static_cast<double>(value));
}

}  // namespace

// Unset fields, and groups with no field set, are left out, so an overlay with nothing set gives
// {}.
json duplicate_thresholds_to_json(const DuplicateThresholdsOverlay& overlay) {
    json out = json::object();
    for_each_group(overlay, [&](std::string_view group, const auto& record) {
        json members = json::object();
        std::remove_cvref_t<decltype(record)>::for_each_field(
            record, [&](OverlayKey k, const auto& field) {
                if (field) members[std::string(k.key)] = threshold_json(*field);
            });
        if (!members.empty()) out[std::string(group)] = std::move(members);
    });
    return out;
}

// Merges member by member: null removes a stored value, any other value replaces it, and members
// the patch does not name stay. Names and number types are left to duplicate_thresholds_from_json.
// With {"faces":{"a":1,"b":2}} stored, the patch {"faces":{"a":null}} leaves {"faces":{"b":2}}.
Result<json> merge_duplicate_thresholds_patch(json current, const json& patch) {
    if (!current.is_object()) current = json::object();
    // A json object keeps its members in ascending byte order of their names.
    for (const auto& [group, changes] : patch.items()) {
        if (!changes.is_object())
            return Error(fmt::format("config group `{}` must be an object", group), 400);
        // Indexing adds a null member when the group is not stored yet; the next line makes it an
        // object so that members can be set.
        json& target = current[group];
        if (!target.is_object()) target = json::object();
        for (const auto& [name, value] : changes.items()) {
            if (value.is_null())
                target.erase(name);
            else
                target[name] = value;
        }
    }
    // Drops groups that ended up empty, whether their last member was removed or the patch named
    // them with {}. erase returns the next position, so the iterator is advanced by hand only when
    // nothing was erased.
    for (auto it = current.begin(); it != current.end();) {
        if (it->is_object() && it->empty())
            it = current.erase(it);
        else
            ++it;
    }
    return current;
}

Result<DuplicateThresholdsOverlay> duplicate_thresholds_from_json(const json& value) {
    DuplicateThresholdsOverlay overlay;
    if (!value.is_object()) {
        if (value.is_null()) return overlay;
        return Error(fmt::format("invalid type: {}, expected struct DuplicateThresholdsOverlay",
                                 describe(value)));
    }
    std::vector<std::string_view> groups;
    for_each_group(overlay, [&](std::string_view name, auto&) { groups.push_back(name); });
    for (const auto& [name, members] : value.items()) {
        bool known = false;
        Result<void> read;
        for_each_group(overlay, [&](std::string_view group, auto& record) {
            if (group != name) return;
            known = true;
            read = read_group(members, record);
        });
        if (!known) return unknown_field(name, groups);
        TAVO_TRY_VOID(read);
    }
    return overlay;
}

std::string yaml_double_text(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    // 800 becomes "800.0", whereas 1e-07 already has an exponent and stays as it is.
    std::string text = fmt::format("{}", value);
    // fmt writes whole numbers without a fraction ("800"); YAML would read that as an
    // integer, so the written value keeps its fraction.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

YAML::Node duplicate_thresholds_section(const DuplicateThresholdsOverlay& overlay) {
    YAML::Node section(YAML::NodeType::Map);
    for_each_group(overlay, [&](std::string_view group, const auto& record) {
        YAML::Node members(YAML::NodeType::Map);
        std::remove_cvref_t<decltype(record)>::for_each_field(
            record, [&](OverlayKey k, const auto& field) {
                // A float field is widened to double before formatting, so 0.3f is written as
                // 0.30000001192092896, the shortest text that gives that double back.
                if (field) members[std::string(k.key)] = yaml_double_text(*field);
            });
        if (members.size() > 0) section[std::string(group)] = members;
    });
    // "duplicateDetection: {}" rather than a block holding only "{}".
    if (section.size() == 0) section.SetStyle(YAML::EmitterStyle::Flow);
    return section;
}

// Merging and validation finish before anything is written, so a rejected patch leaves the file
// untouched. Those rejections carry status 400; a failure to load the whole file or to write it
// carries 500.
Result<void> persist_duplicate_thresholds_patch(const std::filesystem::path& path,
                                                const json& patch) {
    const auto persisting = [](Error cause) {
        return std::move(cause).context("persisting duplicate-detection config").with_status(500);
    };
    // The whole read-modify-write runs under the lock every writer of this file takes.
    std::lock_guard guard(lock_for_path(path));
    TAVO_TRY(json merged,
             merge_duplicate_thresholds_patch(
                 duplicate_thresholds_to_json(load_duplicate_thresholds_overlay(path)), patch));
    auto overlay = duplicate_thresholds_from_json(merged);
    if (!overlay.ok()) return Error("invalid config: " + overlay.error().message(), 400);
    // The whole mapping is needed because write_config_file replaces the entire file; set_section
    // then swaps one section and keeps the others. A file that does not parse ends the update here
    // and is not overwritten.
    auto root = load_config_file(path);
    if (!root.ok()) return persisting(std::move(root).error());
    set_section(*root, std::string(kDuplicateDetectionSection),
                duplicate_thresholds_section(*overlay));
    auto written = write_config_file(path, *root);
    if (!written.ok()) return persisting(std::move(written).error());
    return {};
}

}  // namespace tavo::config
