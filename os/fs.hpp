#pragma once
// Moving photo files, also across volumes, without ever losing one.

#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.hpp"

namespace tavo::os {

enum class FsErrorKind { Copy, RemoveSource, Move };

// Errors name the paths involved: "Failed to copy file from '{}' to '{}'",
// "Failed to remove source file '{}'", "Failed to move file from '{}' to '{}'",
// each chained onto the operating-system error.
base::Error fs_error(FsErrorKind kind, const std::filesystem::path& source,
                     const std::filesystem::path& destination, base::Error cause);

// The system calls the move uses, replaceable in tests (e.g. to simulate a
// cross-device rename or a failing unlink). Each returns 0 or an errno value.
struct FsOps {
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename_noreplace;
    std::function<int(const std::filesystem::path&)> unlink;
};
const FsOps& default_fs_ops();

// Whether `error` itself (not its causes) is the fs_error of that kind.
bool is_fs_error(const base::Error& error, FsErrorKind kind);

// Moves one file. An existing destination is never replaced (the move fails instead).
// Across file systems the file is copied to a temporary file in the destination
// folder, synced, renamed into place, and only then is the source removed; a failed
// copy leaves no partial file behind.
base::Result<void> move_file(const std::filesystem::path& source,
                             const std::filesystem::path& destination,
                             const FsOps& ops = default_fs_ops());

// Copies one file to a destination that must not exist: the copy (a copy-on-write clone
// where the volume allows it, else the contents) is written to a temporary file in the
// destination folder with the source's permission bits, user extended attributes and
// access and modification times, synced, and renamed into place without replacing
// anything, so no half-written file ever carries the destination's name. A source that
// changes while it is read (its size or times move) is read again, twice at most, then the
// copy fails (is_source_changed). On a volume that refuses RENAME_NOREPLACE the rename is
// made under the folder's lock (os/volume_names.hpp), so it never replaces either. Errors are the
// operating-system error, the temporary file removed. The temporary files of earlier copies
// to the same destination that a process left when it died are removed first.
base::Result<void> copy_file_noreplace(const std::filesystem::path& source,
                                       const std::filesystem::path& destination);

struct CopyOptions {
    // A source that is itself a symbolic link fails with ELOOP instead of copying what it
    // points at (a file on a memory card is copied as the card holds it, or not at all).
    bool refuse_linked_source = false;
    // Called with the finished, synced temporary file just before it is renamed into place;
    // the end-to-end tests hold a copy there to cut it where a crash would.
    std::function<void(const std::filesystem::path& temporary)> before_rename;
    // Called each time the source's bytes have been read, before the copy checks that the
    // source did not change meanwhile; tests write to the source there.
    std::function<void(const std::filesystem::path& source)> after_contents;
    // The copies are not read again soon (a backup's): once on the disk their pages leave
    // memory, which the next files' copies then find free instead of taking it back from
    // other files.
    bool drop_written = false;
};
base::Result<void> copy_file_noreplace(const std::filesystem::path& source,
                                       const std::filesystem::path& destination,
                                       const CopyOptions& options);
// One file of a batch copy.
struct CopyRequest {
    std::filesystem::path source;
    std::filesystem::path destination;
};
// Copies several files, each as copy_file_noreplace does, with the waits for the disk
// gathered: every temporary file is written first (a large one's write-back started as
// soon as it is written), then they are synced (one sync of each volume), then each is
// renamed into place, and each destination folder is synced once after all its renames.
// So no file carries its final name before its bytes are on the disk, but the batch costs
// about one wait for the disk instead of two a file. One result per file, in order; a
// failure of one leaves the others be.
std::vector<base::Result<void>> copy_files_noreplace(const std::vector<CopyRequest>& files,
                                                     const CopyOptions& options);
// Whether the two files hold the same bytes (sizes first, then the contents); links are
// followed. Errors are the operating-system error of opening or reading either.
base::Result<bool> same_contents(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a copy failed because its source is a symbolic link it was told not to follow.
bool is_linked_source(const base::Error& error);
// Whether a copy failed because its source changed under every one of its reads (its size
// or its times moved while it was read): a copy equal to neither version is never kept.
bool is_source_changed(const base::Error& error);
// Whether a copy failed because the destination's volume refuses its name (a ":" on exFAT,
// a letter outside FAT's code page): the message gives the volume's reason.
bool is_name_refused(const base::Error& error);
// Whether copy_file_noreplace failed because something took the destination's name.
bool is_destination_taken(const base::Error& error);

// Moves one file to the user's Trash (the freedesktop Trash on Linux).
base::Result<void> trash_file(const std::filesystem::path& path);
// The same with the home Trash folder given, for tests.
base::Result<void> trash_file(const std::filesystem::path& path,
                              const std::filesystem::path& home_trash);

}  // namespace tavo::os
