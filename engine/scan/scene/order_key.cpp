#include "engine/scan/scene/order_key.hpp"

#include "engine/scan/scene/generator.hpp"
#include "ml/pseudo_index.hpp"

namespace tavo::engine::scan::scene {
namespace {

// A path counts as numbered when its folder, its sequence-number text and its extension
// can all be read; its number then places it, provided the text parses.
std::optional<std::int64_t> sequence_number_of(const std::filesystem::path& path) {
    if (!ml::asset_parent_dir(path).ok() || !ml::asset_extension(path).ok()) return std::nullopt;
    const auto text = ml::sequence_number_from_path(path);
    if (!text.ok()) return std::nullopt;
    const auto number = parse_sequence_number(*text);
    if (!number.ok()) return std::nullopt;
    return *number;
}

}  // namespace

base::Result<std::uint32_t> parse_sequence_number(std::string_view text) {
    if (text.size() != 4) return base::Error("Invalid sequence number");
    std::uint32_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return base::Error("Failed to parse sequence number");
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return number;
}

SceneOrderKey SceneOrderKey::of(const SceneAssetData& record) {
    SceneOrderKey key;
    key.serial = record.camera_serial;
    key.orientation = record.orientation;
    if (record.capture_time_ms) {
        key.number = record.capture_time_ms;
    } else if (record.secondary_capture_time_ms) {
        key.number = record.secondary_capture_time_ms;
    } else {
        key.path = std::filesystem::path(record.path);
        key.number = sequence_number_of(key.path);
    }
    key.file_name = record.file_name;
    key.asset_id = record.asset_id;
    return key;
}

std::strong_ordering operator<=>(const SceneOrderKey& a, const SceneOrderKey& b) {
    if (auto c = a.serial <=> b.serial; c != 0) return c;
    if (auto c = a.orientation <=> b.orientation; c != 0) return c;
    if (a.number && b.number) {
        if (auto c = *a.number <=> *b.number; c != 0) return c;
    } else if (a.number || b.number) {
        return a.number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.path <=> b.path; c != 0) {
        return c;
    }
    if (auto c = a.file_name <=> b.file_name; c != 0) return c;
    return a.asset_id <=> b.asset_id;
}

}  // namespace tavo::engine::scan::scene
