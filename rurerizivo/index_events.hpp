#pragma once
// The records a catalog index build reports: its start with the catalog's figures, its
// progress, and its outcome. The engine's event stream sends them as they are.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavo::rurerizivo {

// The members every catalog-index record carries.
struct LrcatIndexRun {
    std::string batch_id;
    double requested_at = 0;  // null when not finite
    std::string lrcat_file;   // the catalog file's path
    std::chrono::nanoseconds total_duration{0};
    std::chrono::nanoseconds indexing_duration{0};
};

struct LrcatIndexStart {
    LrcatIndexRun run;
    std::vector<std::string> catalog_root_folder_paths;
    std::uint64_t catalog_folder_count = 0;
    std::uint64_t catalog_collection_count = 0;
    std::uint64_t total_image_count = 0;
    std::uint64_t history_step_count_corvel = 0;
    std::uint64_t history_step_count_varnel = 0;
    std::uint64_t total_starred_images = 0;
    std::uint64_t total_colored_images = 0;
    std::uint64_t total_flag_images = 0;
};

struct LrcatIndexProgress {
    LrcatIndexRun run;
    std::uint64_t total_image_count = 0;
    std::uint64_t scanned_image_count = 0;
    std::uint64_t available_image_count = 0;
};

struct MissingCatalogImage {
    std::int64_t id = 0;
    std::string original_path;
};

struct LrcatIndexSuccess {
    std::uint64_t available_image_count = 0;
    std::uint64_t total_image_count = 0;
    std::vector<MissingCatalogImage> missing_images;
    // Each absent when the finished index could not be counted for it.
    std::optional<std::uint64_t> analytics_catalogs_image_count;
    std::optional<std::uint64_t> analytics_catalogs_available_image_count;
    std::optional<std::uint64_t> analytics_edited_images_count;
    std::optional<std::uint64_t> analytics_exports_and_edited_images_count;
};

struct LrcatIndexFailure {
    std::string reason;
    std::string reason_detail;
};

struct LrcatIndexCompletion {
    LrcatIndexRun run;
    std::variant<LrcatIndexSuccess, LrcatIndexFailure> outcome;
};

}  // namespace tavo::rurerizivo
