#pragma once
// How alike neighbouring photos of a project are, read straight from the engine's own
// database file: cosine similarities of the scene descriptors of photos taken one after
// another in the same folder, completed by the engine's near-duplicate similarities. The
// file is opened read-only and never written; a result is kept per project while the file,
// its write-ahead log and the project's counts stay the same.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::db {
class Connection;
}

namespace tavo::desktop {

// A photo is compared with at most this many photos that follow it in its folder.
inline constexpr std::size_t kSceneNeighbours = 8;
// Projects whose results are kept at once.
inline constexpr std::size_t kSceneCacheProjects = 4;

// Modification time in nanoseconds since the epoch (low, high 64 bits) and size; zeros for
// a file that cannot be examined or whose time lies before the epoch.
struct FileStamp {
    std::uint64_t mtime_low = 0;
    std::uint64_t mtime_high = 0;
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

// Everything that decides whether a kept result still holds.
struct DatabaseStamp {
    FileStamp database;
    FileStamp wal;
    std::int64_t assets = 0;
    std::int64_t scene_assessments = 0;
    std::int64_t duplicate_assessments = 0;
    bool operator==(const DatabaseStamp&) const = default;
};

// 32 lower-case hexadecimal digits for exactly 16 bytes, otherwise none.
std::optional<std::string> format_hex_id(std::span<const std::uint8_t> bytes);

// The 16 bytes named by the hexadecimal digits of `text` (every other character dropped);
// none unless exactly 32 digits remain.
std::optional<std::array<std::uint8_t, 16>> parse_project_id(std::string_view text);

// {"pairSimilarities": {...}, "descriptors": {}} for one project of an open connection.
base::Result<nlohmann::json> compute_scene_similarities(db::Connection& connection,
                                                        std::span<const std::uint8_t, 16> project);

// Puts a result into the process-wide cache, evicting the least recently used project
// when four are held.
void store_scene_similarities(const std::string& project_key, const nlohmann::json& result,
                              const DatabaseStamp& stamp);
// Empties the cache (for tests).
void clear_scene_similarity_cache();

// The result for `project_id` from `database` (the engine's data.db). A missing file gives
// an empty result; errors are the texts the front-end shows.
base::Result<nlohmann::json> read_scene_data_from(const std::filesystem::path& database,
                                                  std::string_view project_id);
// The same from the engine's data folder. Blocking.
base::Result<nlohmann::json> read_engine_scene_data(std::string_view project_id);

}  // namespace tavo::desktop
