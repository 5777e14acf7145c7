/*
 * Reads four-digit sequence texts and orders photo keys, returning at the first field that differs
 * so that later fields only break ties.
 */
#include "engine/scan/scene/order_key.hpp"

namespace tavo::engine::scan::scene {

base::Result<std::uint32_t> parse_sequence_number(std::string_view text) {
    if (text.size() != 4) return base::Error("Invalid sequence number");
    std::uint32_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return base::Error("Failed to parse sequence number");
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return number;
}

std::strong_ordering operator<=>(const SceneOrderKey& a, const SceneOrderKey& b) {
    if (auto c = a.serial <=> b.serial; c != 0) return c;
    if (auto c = a.orientation <=> b.orientation; c != 0) return c;
    // Comparing the optionals directly would put an absent number first, whereas a photo placed by
    // its path must come after the numbered ones. Equal numbers go on to the file name without a
    // look at the paths.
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
