#pragma once
// Catalog index databases for tests and benchmarks, written directly with the four index
// tables (no catalog behind them).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavo::rurerizivo::testing {

struct IndexImage {
    std::int64_t image_id = 0;
    std::int64_t folder_id = 0;
    std::string color_labels;
    std::optional<std::int64_t> rating;
    std::int64_t pick_status = 0;
    std::int64_t edit_count = 0;
    std::int64_t export_count = 0;
    std::optional<double> last_history_step_timestamp;
    std::int64_t smart_preview_exists = 0;
    std::int64_t file_exists = 1;
    std::int64_t is_native_monochrome = 0;
    std::int64_t is_edited_monochrome = 0;
};

struct IndexMembership {
    std::int64_t collection_id = 0;
    std::int64_t image_id = 0;
};

// Writes an index.db at `path` (replacing any file there) holding the given images and
// collection memberships, with one folder row per folder id and one collection per collection
// id. Throws on failure: a fixture that cannot be written ends the test.
void write_index_db(const std::filesystem::path& path, const std::vector<IndexImage>& images,
                    const std::vector<IndexMembership>& memberships);

}  // namespace tavo::rurerizivo::testing
