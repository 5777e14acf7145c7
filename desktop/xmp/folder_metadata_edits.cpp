/*
 * Stores a folder's photo edits as one JSON file and reads them back, choosing between a primary
 * file in the folder and a fallback in the application home. A save turns the map into text, takes
 * the folder's lock and tries the primary, then the fallback. A load compares the two modification
 * times, reads one file and parses it. The two sides depend on each other: the load trusts the
 * newer file, so a save that reaches the primary removes the fallback.
 */
#include "desktop/xmp/folder_metadata_edits.hpp"

#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/private_files.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/strict_json.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The modification time of a regular file (links followed), or none.
std::optional<struct timespec> regular_file_time(const fs::path& path, bool& exists) {
    // A missing path, a failed stat and anything that is not a regular file all count as not
    // existing.
    struct stat st{};
    exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!exists) return std::nullopt;
    return st.st_mtim;
}

// Strictly later, with nanoseconds deciding only within the same second: 11 s 0 ns is later than
// 10 s 900 ns, and equal times are not later.
bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

fs::path metadata_edits_primary_path(std::string_view folder) {
    return fs::path(std::string(folder)) / ".tavo_cache" / "metadata_edits.json";
}

fs::path metadata_edits_fallback_path(std::string_view folder) {
    const fs::path dir = app_home_dir() / "metadata_edits";
    (void)base::make_private_folder(dir);
    return dir / fmt::format("meta_{}.json", folder_key(folder));
}

std::string serialize_folder_metadata_edits(const FolderMetadataEdits& edits) {
    ordered_json out = ordered_json::object();
    // The map is sorted by identifier and ordered_json keeps insertion order, so equal maps give
    // equal text.
    for (const auto& [id, e] : edits) out[id] = to_json(e);
    // Texts arrive through JSON and are UTF-8; should one not be, it is stored with the
    // bad bytes replaced rather than the whole save failing.
    return out.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

base::Result<FolderMetadataEdits> parse_folder_metadata_edits(std::string_view text) {
    // Each edit object is read as soon as it closes, so a field fault names its place.
    auto parsed = parse_state_json(text, JsonTopLevel::ObjectOfRecordsOrArrays,
                                   [](const json& record) -> std::optional<std::string> {
                                       // This reading only checks the record and drops the result.
                                       // The message returned here is what lets the parser report
                                       // a place in the text.
                                       auto e = photo_metadata_edits_from_json(record);
                                       if (!e.ok()) return e.error().message();
                                       return std::nullopt;
                                   });
    if (!parsed.ok()) return std::move(parsed).error();
    FolderMetadataEdits edits;
    // The map is filled in a second pass, once the whole text has been accepted, so a fault never
    // yields a partial map.
    for (const auto& [id, record] : parsed->items()) {
        auto e = photo_metadata_edits_from_json(record);
        if (!e.ok()) return std::move(e).error();
        edits.insert_or_assign(id, std::move(*e));
    }
    return edits;
}

base::Result<std::optional<FolderMetadataEdits>> read_metadata_edits_file(const fs::path& path) {
    auto text = read_state_file_text(path, false);
    if (!text.ok()) return std::move(text).error();
    // An absent file is a success holding no map, which callers can tell from a file with an empty
    // object.
    if (!*text) return std::optional<FolderMetadataEdits>();
    auto edits = parse_folder_metadata_edits(**text);
    if (!edits.ok()) return base::Error(damaged_file_message(path, edits.error().message()));
    return std::optional<FolderMetadataEdits>(std::move(*edits));
}

FolderLockTable& folder_metadata_edits_locks() {
    // Created on first use and shared by all callers, so two saves of one folder meet at the same
    // lock.
    static FolderLockTable table;
    return table;
}

base::Result<void> save_folder_metadata_edits(std::string_view folder,
                                              const FolderMetadataEdits& edits) {
    // The text is made before the lock is taken, so other saves wait only for the file work.
    const std::string bytes = serialize_folder_metadata_edits(edits);
    std::lock_guard lock(folder_metadata_edits_locks().lock_for(folder));
    const fs::path fallback = metadata_edits_fallback_path(folder);
    auto primary = write_state_file(metadata_edits_primary_path(folder), bytes, true);
    if (primary.ok()) {
        // The folder's own file is now the newest; a stale copy must not win a later load.
        std::error_code ec;
        // A failed removal is ignored, since the edits are already stored in the primary.
        fs::remove(fallback, ec);
        return {};
    }
    // The primary's error is dropped when this write succeeds. An older primary may remain, and
    // the next load passes it over because the fallback is newer.
    auto secondary = write_state_file(fallback, bytes, true);
    if (secondary.ok()) return {};
    return base::Error(
        fmt::format("{}; {}", primary.error().message(), secondary.error().message()));
}

base::Result<FolderMetadataEdits> load_folder_metadata_edits(std::string_view folder) {
    const fs::path primary = metadata_edits_primary_path(folder);
    const fs::path fallback = metadata_edits_fallback_path(folder);
    bool primary_exists = false;
    bool fallback_exists = false;
    const auto primary_time = regular_file_time(primary, primary_exists);
    const auto fallback_time = regular_file_time(fallback, fallback_exists);
    if (!primary_exists && !fallback_exists) return FolderMetadataEdits{};
    // With the primary at 100 s and the fallback at 105 s the fallback is read; at 100 s each, the
    // primary. A lone file is read whatever its time.
    const bool use_fallback =
        !primary_exists ||
        (fallback_exists && primary_time && fallback_time && later(*fallback_time, *primary_time));
    auto read = read_metadata_edits_file(use_fallback ? fallback : primary);
    if (!read.ok()) return std::move(read).error();
    // The chosen file can vanish between the time check and the read, and that counts as no edits.
    if (!*read) return FolderMetadataEdits{};
    return std::move(**read);
}

}  // namespace tavo::desktop
