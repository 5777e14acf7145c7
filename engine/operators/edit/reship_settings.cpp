/*
 * Turns the develop settings of named snapshots in a photo's XMP sidecar into typed JSON. The
 * sidecar is read and parsed once, its property list is fetched when the first name is found and
 * shared by later names, and each name ends as either an item or an error entry. Scalar texts are
 * typed by trying a whole number, then a finite decimal, then a boolean, and stay text when none
 * fits. Array fields are gathered apart, sorted by item number and flattened before they join the
 * scalars in one object.
 */
#include "engine/operators/edit/reship_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "xmp/packet.hpp"
#include "xmp/property_changes.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/snapshots.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::operators::edit {
namespace {

constexpr const char* kReshipReadTarget = "tavo_revera_engin::operators::edit::reship";
constexpr const char* kReshipMigrationTarget = "tavo_ai_xmp::migration";

using nlohmann::json;

// These values can look like numbers yet have to stay strings: typed, a version "6.10" would
// become 6.1 and lose its last digit.
bool is_text_kept(std::string_view key) {
    return key == "Version" || key == "ProcessVersion" || key == "ToneCurveName" ||
           key == "ToneCurveName2012";
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts one optional sign and then digits only. Text such as "1.0", " 5" or "+-5" gives none,
// and so does a value outside the signed 64-bit range, which from_chars reports as an error.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // Once this passes there is at least one digit, so text.front() below cannot read from an
    // empty view.
    if (!all_digits(digits)) return std::nullopt;
    // from_chars takes a minus but not a plus.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_finite_f64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '+') {
        text.remove_prefix(1);
        // from_chars would accept the minus left over from "+-1", so a second sign is refused
        // here.
        if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    }
    // Only digits, a point, an exponent and signs: the words for infinity and not-a-number
    // and hexadecimal forms are text.
    for (const char c : text) {
        const bool allowed =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!allowed) return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses leftovers such as the second point of "1.2.3", and "1e999" comes back
    // as out of range, so both give none.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Bytes outside A to Z pass through unchanged, so UTF-8 text stays intact and the result does
    // not depend on the locale.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::string_view trim_space(std::string_view text) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The number of an array item's name ("ToneCurvePV2012[3]"), with the base name.
std::optional<std::pair<std::string, std::uint64_t>> array_item(std::string_view name) {
    // Uses the first '[' and the first ']' and ignores whatever follows the bracket. "Name[]",
    // "Name[-1]" and "Name[x]" give none, and collect_settings then treats the whole name as a
    // plain field.
    const auto open = name.find('[');
    const auto close = name.find(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
        return std::nullopt;
    }
    auto number = name.substr(open + 1, close - open - 1);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (!all_digits(number)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return std::pair{std::string(name.substr(0, open)), value};
}

// The settings of snapshot `index`: its parameters' direct fields, typed, with array fields
// gathered (point lists flattened), sorted by key.
json collect_settings(const std::vector<xmp::PropertyItem>& properties, std::int64_t index) {
    // The closing bracket belongs to the prefix, so index 1 does not match the paths of snapshot
    // 10.
    const auto prefix = fmt::format("crss:SavedSettings[{}]/crss:Parameters/", index);
    std::map<std::string, json> settings;
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> arrays;
    for (const auto& property : properties) {
        if (property.schema != xmp::ns::crss) continue;
        if (!property.path.starts_with(prefix)) continue;
        const bool node = (property.options & (xmp::prop::is_struct | xmp::prop::is_array)) != 0;
        // A struct or array node without a value of its own is only a container; array items are
        // picked up from their own paths.
        if (node && property.value.empty()) continue;
        std::string_view rest = std::string_view(property.path).substr(prefix.size());
        if (rest.find('/') != std::string_view::npos) continue;  // a nested structure's field
        if (rest.starts_with("crs:")) {
            rest.remove_prefix(4);
        } else if (rest.starts_with("crss:")) {
            rest.remove_prefix(5);
        }
        if (auto item = array_item(rest)) {
            arrays[item->first].emplace_back(item->second, property.value);
            continue;
        }
        const std::string name(rest);
        settings[name] =
            is_text_kept(name) ? json(property.value) : xmp_text_to_json_value(property.value);
    }
    for (auto& [name, items] : arrays) {
        // Sorted by number and not by text, so item 10 follows item 2; items with equal numbers
        // keep their order in the property list.
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        json values = json::array();
        // The first item decides for the whole array, and there is always one, since a name enters
        // the map together with an item. Without a comma each item becomes one typed value.
        if (items.front().second.find(',') == std::string::npos) {
            for (const auto& item : items) values.push_back(xmp_text_to_json_value(item.second));
        } else {
            // Items "0, 0" and "255, 255" become the flat array [0, 0, 255, 255]. Pieces are
            // trimmed because the parsers accept no spaces, and a piece that is no number, an
            // empty one included, is dropped without a placeholder.
            for (const auto& item : items) {
                std::string_view text = item.second;
                for (;;) {
                    const auto comma = text.find(',');
                    const auto part = trim_space(text.substr(0, comma));
                    if (auto whole = parse_i64(part)) {
                        values.push_back(*whole);
                    } else if (auto number = parse_finite_f64(part)) {
                        values.push_back(*number);
                    }
                    // With no comma left, the substr above took the whole remainder, so this was
                    // the last piece.
                    if (comma == std::string_view::npos) break;
                    text.remove_prefix(comma + 1);
                }
            }
        }
        settings[name] = std::move(values);
    }
    // Has to follow the loop above, since a curve stored as array items enters the map only there.
    // A curve name that the sidecar gave is left as it is.
    if (settings.contains("ToneCurvePV2012") && !settings.contains("ToneCurveName2012")) {
        TAVO_TRACE(kReshipMigrationTarget,
                   "Adding ToneCurveName2012: Custom because ToneCurvePV2012 is present");
        settings["ToneCurveName2012"] = "Custom";
    }
    json object = json::object();  // std::map keys: byte-wise ascending
    for (auto& [name, value] : settings) object[name] = std::move(value);
    return object;
}

}  // namespace

json xmp_text_to_json_value(std::string_view text) {
    // The whole-number attempt comes first because parse_finite_f64 also accepts "25" and would
    // make it 25.0. Digits too large for 64 bits, such as "9223372036854775809", fall to the
    // second attempt and become an approximate double.
    if (auto whole = parse_i64(text)) return *whole;
    if (auto number = parse_finite_f64(text)) return *number;
    const auto folded = lower(text);
    if (folded == "true") return true;
    if (folded == "false") return false;
    return std::string(text);
}

ReshipItemSettings read_reship_item_settings(const std::filesystem::path& photo,
                                             const std::vector<std::string>& snapshot_names) {
    ReshipItemSettings out;
    const auto photo_text = photo.string();
    // A name listed twice shares one error entry, while a snapshot that is found gives an item per
    // listing.
    const auto key = [&](const std::string& name) { return photo_text + ":" + name; };
    const auto sidecar = xmp::sidecar_path_for(photo);
    // One read and one parse for all of the photo's names; never blocking on a FIFO, never
    // through a link, bounded like every sidecar read.
    auto text = xmp::read_sidecar_text(sidecar);
    // A good result holding no text means there is no sidecar; a failed read is a different case
    // and goes on to packet below.
    if (text.ok() && !*text) {
        TAVO_WARN(kReshipReadTarget, "XMP sidecar not found for {}", photo_text);
        for (const auto& name : snapshot_names) out.errors[key(name)] = "XMP sidecar not found";
        return out;
    }
    if (snapshot_names.empty()) return out;

    // Folds a failed read and a failed parse into one result, so the loop can report either under
    // every name without parsing again.
    auto packet = [&]() -> base::Result<xmp::XmpPacket> {
        if (!text.ok()) return std::move(text).error();
        auto parsed = xmp::parse_sidecar_text(**text);
        if (!parsed.ok()) return std::move(parsed).error().context("Failed to parse XMP content");
        return parsed;
    }();
    // Filled at the first snapshot found and then kept, failure included, so iterate() runs at
    // most once per call and not at all when no name matches.
    std::optional<base::Result<std::vector<xmp::PropertyItem>>> properties;
    for (const auto& name : snapshot_names) {
        if (!packet.ok()) {
            TAVO_ERROR(kReshipReadTarget, "Failed to read XMP {}: {}", sidecar.string(),
                       packet.error().chain());
            out.errors[key(name)] = "Failed to read XMP: " + packet.error().chain();
            continue;
        }
        const auto index = xmp::find_snapshot_index_by_name_or_suffix(*packet, name);
        if (!index) {
            TAVO_WARN(kReshipReadTarget, "Snapshot '{}' not found in {}", name, sidecar.string());
            out.errors[key(name)] = fmt::format("Snapshot '{}' not found in XMP", name);
            continue;
        }
        if (!properties) properties = packet->iterate();
        if (!properties->ok()) {
            TAVO_ERROR(kReshipReadTarget, "Failed to read XMP {}: {}", sidecar.string(),
                       properties->error().chain());
            out.errors[key(name)] = "Failed to read XMP: " + properties->error().chain();
            continue;
        }
        auto settings = collect_settings(**properties, *index);
        TAVO_DEBUG(kReshipReadTarget, "Read {} develop settings from {} for snapshot '{}'",
                   settings.size(), sidecar.string(), name);
        // The settings travel as serialized JSON text. Errors are keyed by the name as asked,
        // while items carry the suffixed name.
        out.items.push_back(zivivuzev::ReshipPluginItem{photo_text, xmp::append_via_suffix(name),
                                                        zivivuzev::JsonValue{settings.dump()}});
    }
    return out;
}

}  // namespace tavo::engine::operators::edit
