#pragma once
// What the programs keep for their user alone (the library and its backups, logs, caches,
// state files, crash reports, temporaries) is made readable by that user only, whatever
// the umask: files 0600, folders 0700. Photos, sidecars and exports in the user's own
// folders are not made through these and keep their usual modes.

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace tavo::base {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates `folder` and the parents it lacks, each 0700. An existing `folder` (one an older
// run made by the umask) is tightened to 0700; parents that exist already are left as they
// are, as they may be the user's own (a home, a photo folder).
std::error_code make_private_folder(const std::filesystem::path& folder);

// Tightens what is at `path` (a link is not followed) to this user alone: group's and
// others' bits are taken away, the owner's kept. What is not there, or is not this
// user's to change, is left.
void make_private(const std::filesystem::path& path);
// The same for an open file.
void make_private(int fd);

}  // namespace tavo::base
