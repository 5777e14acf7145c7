#pragma once
// The checks a transfer of photo files inside a project passes before any file is touched:
// a destination may neither leave the project folder nor land where the next folder scan
// would not look, and the files of one photo may neither overwrite anything nor collapse
// onto one name. Both checks only read the file system.

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::engine::ingest {

// Refuses (status 400) a path taken from a request that holds a NUL byte or a control
// character (below 0x20, or 0x7f): the system calls would see only the text before a NUL
// while the database stored all of it, and no photographer names a file with a control
// character. "path '{}' holds a NUL or control character", the path shown with each such
// byte as "\xNN".
base::Result<void> refuse_control_characters(std::string_view path);

// Judges one destination (a photo's new path, as text) against the project folder, after
// refuse_control_characters (status 400 for all of these):
//   "destination '{}' is not absolute, so it would resolve against the daemon's working
//    directory"; "destination '{}' climbs out of the project with a `..` segment";
//   "destination '{}' ends in a path separator, so the transfer would write a hidden
//    '.<ext>' file"; "the project folder '{}' is no longer reachable";
//   "destination '{}' is outside the project folder '{}'";
//   "destination '{}' is inside the project folder '{}' but somewhere the next scan would
//    not look" (a hidden name, a folder ending in ".lrcat", or the project folder itself).
// Links are judged by where they resolve.
base::Result<void> validate_destination(std::string_view destination,
                                        std::string_view project_folder);

// One planned file transfer: where the file is and where it is to be written.
struct PlannedTransfer {
    std::string source;
    std::string destination;
};

// Judges the transfers of one photo together, in order: the first problem decides.
// A transfer onto the file itself is "refusing to copy '{}' onto itself" for a copy and
// needs no work for a move; two transfers to one destination are "two files of the asset
// both map to '{}'"; an existing destination is "transferring '{}' to '{}' would clobber
// an existing file".
base::Result<void> plan_file_transfers(std::span<const PlannedTransfer> transfers, bool is_copy);

// Whether a transfer from `source` to `destination` is a transfer of a file onto itself:
// the resolved paths are equal, or, when either does not resolve, the texts (or their
// components) are.
bool same_file(std::string_view source, std::string_view destination);

}  // namespace tavo::engine::ingest
