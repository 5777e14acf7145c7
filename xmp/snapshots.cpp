/*
 * Builds a packet that holds a photo's develop settings as a named snapshot, and finds snapshots
 * by name. The build works on the source's flat property list: one pass collects the snapshots
 * already there, a second puts the crs settings under the new item and properties of other
 * namespaces at the root, and the collected snapshots are then added behind the new one. Build and
 * lookup both read an item's index out of its path text and keep the indexes in an ordered map, so
 * [10] comes after [2]. The lookup with the suffix runs the plain lookup up to twice.
 */
#include "xmp/snapshots.hpp"

#include <charconv>
#include <map>
#include <vector>

#include "base/log.hpp"
#include "xmp/big_table_encoding.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

constexpr const char* kTarget = "tavo_ai_xmp::xmp";
// The open bracket keeps out the array node itself, whose path is plain "crss:SavedSettings"; only
// items and what lies under them match.
constexpr std::string_view kPrefix = "crss:SavedSettings[";

// The decimal index between the prefix and the following "]".
std::optional<std::int64_t> snapshot_index(std::string_view path) {
    if (!path.starts_with(kPrefix)) return std::nullopt;
    auto rest = path.substr(kPrefix.size());
    auto close = rest.find(']');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    std::int64_t index = 0;
    auto digits = rest.substr(0, close);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole text between the brackets must be a number that fits 64 bits: "12" gives 12, while
    // "1x" leaves a character unread and gives no index.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return index;
}

// In every segment after the first, a leading "crs:" becomes "crss:".
std::string rewrite_crs_path(std::string_view path) {
    // For example, "crs:A/crs:B[1]/crs:C" becomes "crs:A/crss:B[1]/crss:C".
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        auto slash = path.find('/', start);
        auto segment = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!first) out.push_back('/');
        if (!first && segment.starts_with("crs:")) {
            out += "crss:";
            out += segment.substr(4);
        } else {
            out += segment;
        }
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Text for the trace line. The {:?} form quotes and escapes path and value, so a comma inside a
// value cannot be taken for a separator. No nodes give "[]".
std::string describe(const std::vector<PropertyItem>& nodes) {
    std::string text = "[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) text += ", ";
        text += fmt::format("({:?}, {:?}, {})", nodes[i].path, nodes[i].value, nodes[i].options);
    }
    return text + "]";
}

}  // namespace

// Everything is written to a local packet that is returned only after the last step, so a failure
// gives the caller an error and never a half-filled packet.
base::Result<XmpPacket> migrate_saved_settings(const XmpPacket& source, std::string_view name) {
    XmpPacket destination;

    TAVO_TRY(auto all, source.iterate());
    std::vector<PropertyItem> existing;
    for (const auto& item : all)
        if (item.schema == ns::crss && item.path.starts_with(kPrefix)) existing.push_back(item);
    TAVO_TRACE(kTarget, "Existing snapshot properties: {}", describe(existing));

    auto step = [](base::Result<void> r, const char* message) -> base::Result<void> {
        if (r.ok()) return r;
        return std::move(r).error().context(message);
    };
    // The array and its first item get their kinds here, before any field is written below them.
    TAVO_TRY_VOID(step(destination.set_text(ns::crss, "crss:SavedSettings", "", prop::is_array),
                       "Failed to create SavedSettings array in snapshot"));
    const auto item = compose_array_item_path("crss:SavedSettings", 1);
    TAVO_TRY_VOID(step(destination.set_text(ns::crss, item, "", prop::is_struct),
                       "Failed to create SavedSettings node for new snapshot"));
    TAVO_TRY_VOID(
        step(destination.set_text(ns::crss, compose_struct_field_path(item, "crss:Name"), name),
             "Failed to set snapshot name"));
    TAVO_TRY_VOID(step(
        destination.set_text(ns::crss, compose_struct_field_path(item, "crss:Type"), "Snapshot"),
        "Failed to set snapshot type"));
    const auto parameters = compose_struct_field_path(item, "crss:Parameters");

    // Flags that a listed node may carry but that are not handed to set_text when the node is
    // copied.
    constexpr std::uint32_t dropped = prop::schema_node | prop::qualifier_bits;
    for (const auto& node : all) {
        if (node.options & prop::schema_node) continue;
        // Snapshots already in the source are copied further down under new indexes. Copied here,
        // an old item 1 would overwrite the new snapshot.
        if (node.schema == ns::crss) continue;
        if (node.schema == ns::crs) {
            // A big table is stored once at the packet root, not under Parameters:
            // "crs:Table_0A1B" becomes the crss property Table_0A1B. The continue keeps it out of
            // the snapshot's own settings.
            if (auto table = big_table_property_name(node.path)) {
                TAVO_TRY_VOID(step(destination.set_text(ns::crss, *table, node.value),
                                   "Failed to transfer big table node into snapshot"));
                continue;
            }
            const auto path = parameters + "/" + rewrite_crs_path(node.path);
            TAVO_TRY_VOID(
                step(destination.set_text(ns::crss, path, node.value, node.options & ~dropped),
                     "Failed to transfer crs node into snapshot"));
            continue;
        }
        TAVO_TRY_VOID(step(destination.set_text(node.schema.c_str(), node.path, node.value,
                                                node.options & ~dropped),
                           "Failed to transfer node to snapshot file root"));
    }

    if (!existing.empty()) {
        // The groups point into `existing`, which must not grow or be reordered while they are in
        // use. Within a group the nodes keep the order in which the source listed them.
        std::map<std::int64_t, std::vector<const PropertyItem*>> groups;
        for (const auto& node : existing)
            if (auto index = snapshot_index(node.path)) groups[*index].push_back(&node);
        // Index 1 is the new snapshot. `next` advances only for a snapshot that is kept, so the
        // indexes have no gap: with A, B and C at 1 to 3 and B as the new name, A moves to 2 and C
        // stays at 3.
        std::int64_t next = 2;
        for (const auto& [index, nodes] : groups) {
            bool same_name = false;
            for (const auto* node : nodes)
                if (node->path.ends_with("]/crss:Name") && node->value == name) same_name = true;
            if (same_name) {
                TAVO_TRACE(kTarget,
                           "Excluding existing snapshot at index {} with duplicate name '{}'",
                           index, name);
                continue;
            }
            const auto old_prefix = fmt::format("crss:SavedSettings[{}]", index);
            const auto new_prefix = fmt::format("crss:SavedSettings[{}]", next);
            for (const auto* node : nodes) {
                // Only the index changes: "crss:SavedSettings[10]/crss:Name" moved to 4 keeps the
                // tail "/crss:Name". For the item node itself the tail is empty.
                const auto new_path = new_prefix + node->path.substr(old_prefix.size());
                auto r = destination.set_text(ns::crss, new_path, node->value,
                                              node->options & ~prop::qualifier_bits);
                if (!r.ok())
                    return std::move(r).error().context(
                        fmt::format("Failed to copy existing snapshot property from {} to {}",
                                    node->path, new_path));
            }
            ++next;
        }
    }
    return destination;
}

std::optional<std::int64_t> find_snapshot_index_by_name(const XmpPacket& packet,
                                                        std::string_view name) {
    auto items = packet.iterate();
    // A packet that cannot be listed looks to the caller like one without the snapshot.
    if (!items.ok()) return std::nullopt;
    std::map<std::int64_t, std::string> names;
    for (const auto& item : *items) {
        if (item.schema != ns::crss) continue;
        auto index = snapshot_index(item.path);
        if (!index) continue;
        // Comparing the full path takes the item's own name only; a crss:Name deeper inside the
        // item does not count.
        if (item.path != fmt::format("crss:SavedSettings[{}]/crss:Name", *index)) continue;
        names[*index] = item.value;
    }
    // The map runs from the lowest index up, so the first match is the lowest one, whatever order
    // the packet listed them in.
    for (const auto& [index, value] : names)
        if (value == name) return index;
    return std::nullopt;
}

std::optional<std::int64_t> find_snapshot_index_by_name_or_suffix(const XmpPacket& packet,
                                                                  std::string_view name) {
    if (auto index = find_snapshot_index_by_name(packet, name)) return index;
    // A name that already ends in the suffix would come back from append_via_suffix unchanged, and
    // a second search could only repeat the first.
    if (name.ends_with(kSnapshotNameSuffix)) return std::nullopt;
    const auto suffixed = append_via_suffix(name);
    TAVO_DEBUG(kTarget, "Snapshot '{}' not found, trying with suffix: '{}'", name, suffixed);
    return find_snapshot_index_by_name(packet, suffixed);
}

}  // namespace tavo::xmp
