#pragma once
// What has been imported into a catalog: its recent import sessions, the files imported
// since a time (with the name and size the editor recorded), and which of a list of paths
// are already files of the catalog.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

struct ImportHistoryEntry {
    std::string import_date;  // as stored
    std::int64_t image_count = 0;
    bool operator==(const ImportHistoryEntry&) const = default;
};

// A date and time with the UTC offset it was written with.
struct OffsetDateTime {
    base::Timestamp utc;
    int offset_minutes = 0;
    bool operator==(const OffsetDateTime&) const = default;
};
// RFC 3339: "YYYY-MM-DD", "T", "t" or a space, "hh:mm:ss", an optional fraction, then "Z", "z"
// or a signed offset (with "+", "-" or U+2212), and nothing after.
base::Result<OffsetDateTime> parse_rfc3339(std::string_view text);

struct LrcatImportedFile {
    std::string lr_image_id;    // Adobe_images.id_global
    std::string original_name;  // second field of the import hash
    std::uint64_t original_size = 0;
    OffsetDateTime import_date;
    bool operator==(const LrcatImportedFile&) const = default;
};

// The newest `limit` sessions that brought images in, newest first.
base::Result<std::vector<ImportHistoryEntry>> get_import_history(LrcatConnection& connection,
                                                                 std::int64_t limit);

// The files of sessions dated at or after `since` (compared in whole seconds: a session in
// the same second as `since` counts, so files just imported are never missed; the name and
// size match tolerates the extra ones). Rows whose date, import hash or size cannot be read
// are skipped with a warning. Opens its own catalog connection, which waits on a busy
// catalog.
base::Result<std::vector<LrcatImportedFile>> get_imported_files(
    const std::filesystem::path& catalog_path, base::Timestamp since);

// The given paths that are files of the catalog, spelled exactly as the catalog's root,
// folder and file name join (no case folding or normalisation), in input order with
// duplicates kept.
base::Result<std::vector<std::string>> check_already_imported_files(
    LrcatConnection& connection, const std::vector<std::string>& paths);

}  // namespace tavo::rurerizivo::lrcat_query
