#pragma once
// The temporary files that this system's atomic writes make beside a user's photos, and
// the removal of those a killed writer left behind. A write makes its temporary file in
// the target's folder (so that the rename over the target stays on one volume), named
// after the target and hidden, with the writer's process id in it:
//   ".{name}.tmp-{pid}-XXXXXX"              the engine's writes of sidecars and JPEG metadata
//   ".{name}.tavo-tmp-{pid}-{thread}-{n}"   the desktop's sidecar writes
//   ".{name}.part-{pid}-{12 hex digits}"    file copies (imports, backups, moves across volumes)
// Engines before the process id was added wrote ".{name}.tmp-XXXXXX". An export run
// gathers its files in ".tavo-export-partial-{pid}-{nanoseconds}/" inside the destination
// before moving them into place.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::os {

// A temporary file older than this is stale even when its writer's process id is in use
// again: no write of a sidecar or of a photo's metadata takes a day.
inline constexpr std::chrono::hours kWriteTemporaryMaxAge{24};

struct WriteTemporary {
    // The file the write was replacing ("IMG_0041.JPG" of ".IMG_0041.JPG.tmp-…").
    std::string target;
    // The writer's process id; nothing for the older names that do not carry it.
    std::optional<pid_t> writer;
};

// The write temporary that a file name is, if it is one; nothing for any other name.
std::optional<WriteTemporary> parse_write_temporary(std::string_view name);

// Whether a process of that id still runs (one of another user's counts as running).
bool process_is_running(pid_t pid);

// Removes `path` when it is a stale write temporary: a regular file (never a link or a
// folder) with such a name whose writer no longer runs, or whose last change is older
// than kWriteTemporaryMaxAge at `now`. True when it was removed; false for any other file
// (it is left alone); the error when a stale one could not be removed.
base::Result<bool> remove_stale_write_temporary(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes the stale write temporaries directly inside `folder` (not below it); answers how
// many. A folder that cannot be read has none; files that cannot be removed are skipped.
std::size_t remove_stale_write_temporaries(
    const std::filesystem::path& folder,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The writer's process id of an export run's partial folder name; nothing for any other.
std::optional<pid_t> parse_export_partial(std::string_view name);
// The owner's process id of a private folder that mkdtemp named "{prefix}{pid}-XXXXXX" (the
// edit workspaces, the model programs' folders); nothing for any other name.
std::optional<pid_t> parse_process_folder(std::string_view name, std::string_view prefix);

// Removes, with everything in them, the partial folders (never a link) directly inside
// `destination` that a killed export run left: their run no longer runs, or they are
// older than kWriteTemporaryMaxAge at `now`. Answers how many were removed.
std::size_t remove_stale_export_partials(
    const std::filesystem::path& destination,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tavo::os
