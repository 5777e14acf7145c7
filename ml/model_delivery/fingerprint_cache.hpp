#pragma once
// The fingerprint cache: for every component whose file was last proved intact, the
// file's size and modification time at that moment, so that an unchanged file is not
// read and hashed again. Kept in memory by the delivery loop and stored compactly as
// `.fingerprints.json` in the userData models folder.
//
// An entry also remembers the size and digest the manifest asked for when the file was
// proved: a new manifest that ships a new model under the same identifier must not
// count the old file as intact because its modification time did not change.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::ml::model_delivery {

// Nanoseconds since the Unix epoch, negative before it.
using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Fingerprint {
    std::uint64_t size = 0;
    FileTime mtime;
    // The manifest's digest (lower-case) the file was proved against; empty when the
    // entry was read from a file that did not record it, which matches no component.
    std::string sha256;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

using FingerprintCache = std::map<std::string, Fingerprint, std::less<>>;

inline constexpr std::string_view kFingerprintFileName = ".fingerprints.json";
inline constexpr std::string_view kFingerprintTempFileName = ".fingerprints.json.tmp";

// The file's stored form of a time: whole seconds (negative before the epoch, capped at
// the 64-bit range) and the remaining nanoseconds as the distance from the epoch has them.
struct StoredTime {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
};
StoredTime to_stored_time(FileTime time);
// Nanoseconds of a billion or more carry into the seconds; none when the time cannot be
// represented.
std::optional<FileTime> from_stored_time(std::int64_t secs, std::uint64_t nanos);

// The cache in its file form (compact JSON, no white space).
std::string serialise_fingerprint_cache(const FingerprintCache& cache);
// The cache from its file form; an entry whose time cannot be represented is dropped, any
// other fault refuses the whole text.
base::Result<FingerprintCache> parse_fingerprint_cache(std::string_view text);

// Never fails: a missing file is an empty cache; an unreadable or unparsable one is
// logged and is an empty cache too.
FingerprintCache load_fingerprint_cache(const std::filesystem::path& models_dir);
// Writes `.fingerprints.json.tmp`, then renames it onto `.fingerprints.json`; failures
// are logged and leave the previous file in place with no temporary file behind.
void save_fingerprint_cache(const std::filesystem::path& models_dir, const FingerprintCache& cache);

// Size and modification time of the file at `path` (symbolic links followed).
struct FileStat {
    std::uint64_t size = 0;
    FileTime mtime;
};
base::Result<FileStat> stat_file(const std::filesystem::path& path);
// The same for an open file.
base::Result<FileStat> stat_fd(int fd);

}  // namespace tavo::ml::model_delivery
