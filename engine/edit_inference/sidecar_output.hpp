#pragma once
// The sidecar side of edit inference: reading a photo's existing sidecar before it is
// edited (its summary and the photo's image id), carrying that sidecar forward into the
// new XMP, and writing the new sidecar so that a foreign file is kept as a backup and no
// failure ever leaves the photo without a sidecar.

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "os/fs.hpp"
#include "xmp/packet.hpp"
#include "xmp/summary.hpp"

namespace tavo::engine::edit_inference {

// The photo's path with its extension replaced by "xmp" (IMG_0001.CR3 -> IMG_0001.xmp);
// a name without an extension, or one that only starts with a dot, gets ".xmp" added.
std::filesystem::path standard_sidecar_path(const std::filesystem::path& photo);

// The sidecar's path with its extension replaced by "backup.xmp".
std::filesystem::path backup_sidecar_path(const std::filesystem::path& sidecar);

// Where a foreign sidecar is kept: its backup path, or, when an earlier backup already
// holds that name, the first free "<stem>.backup-<n>.xmp" from n = 2, so that the user's
// original is never replaced.
std::filesystem::path free_backup_path(const std::filesystem::path& sidecar);

// The whole file parsed as XMP: the read error (missing, permission, "stream did not
// contain valid UTF-8") or the parse error.
base::Result<xmp::XmpPacket> read_xmp_from_path(const std::filesystem::path& path);

// What inference takes from a photo's existing sidecar.
struct SidecarReading {
    std::optional<xmp::XmpSummary> summary;  // absent: no sidecar, or one that cannot be read
    base::Uuid image_id;  // the sidecar's ImageId when it is a UUID, else a new random one
    // Why a sidecar that is there could not be read (not UTF-8, not XMP, no permission):
    // the photo's write would fail on it, so the photo fails with it.
    std::optional<base::Error> unreadable;
};

// Reads the photo's standard sidecar. Never fails: a missing sidecar yields no summary
// silently, an unreadable or malformed one with a warning.
SidecarReading read_sidecar_for_inference(const std::filesystem::path& photo);

// The sidecar at `path` parsed, or nothing when no file is there; read as
// xmp::read_sidecar_text reads (never blocking, never through a link, bounded).
base::Result<std::optional<xmp::XmpPacket>> read_sidecar_at(const std::filesystem::path& path);

// What carrying an existing sidecar forward decided.
struct SidecarCarryOver {
    // A file at the path that this system did not write (its packet has no
    // ToolBuildVersion) is kept as a backup when the new one takes its place. Which file
    // that is gets decided at the write, from the file on disk then.
    bool back_up_foreign = false;
};

// When a file exists at `sidecar`, writes the summary (if given) into the new XMP, and
// asks for a foreign file to be kept as its backup. Nothing is moved here;
// write_inference_sidecar moves the old file only once the new one is on disk.
base::Result<SidecarCarryOver> carry_over_existing_sidecar(
    xmp::XmpPacket& xmp, const std::optional<xmp::XmpSummary>& summary,
    const std::filesystem::path& sidecar);

// Makes `into` the packet `from` (the sidecar as read) with each top-level property of
// `into` in place of the property of that name: what a rewrite does not set (keywords,
// creator, descriptions, other namespaces, other crs values) stays node for node as it was
// read, in its place. The work grows with `into`, not with `from`.
base::Result<void> keep_unset_properties(xmp::XmpPacket from, xmp::XmpPacket& into);

// Writes `text` as the sidecar: to a temporary file in the same folder first, then, when
// the carry-over asked for it and the file at the path right then is another program's,
// the old file is moved to its backup (free_backup_path; across volumes by copy and
// removal), and only then is the new file renamed into place. A failure before the rename
// leaves the old file where it was; a failed rename puts the backup back. A read-only
// sidecar (no write permission for anyone, or none for this user) fails with "The sidecar
// {} is read-only" and stays as it is; one that cannot be read at the write is not replaced
// either.
// "The sidecar {} is read-only" when a file is at `sidecar` that no one may write, or that
// this user may not; checked before a photo is inferred, and again at its write.
base::Result<void> check_sidecar_writable(const std::filesystem::path& sidecar);

// The new sidecar past the reader's bounds (xmp::check_sidecar_bounds) fails with "The new
// sidecar {} is not written: ..." and the file stays as it was.
base::Result<void> write_inference_sidecar(const std::filesystem::path& sidecar,
                                           std::string_view text, SidecarCarryOver carry_over,
                                           const os::FsOps& ops = os::default_fs_ops());

}  // namespace tavo::engine::edit_inference
