#pragma once
// Finding the photos of a folder: every photo file under it (RAW, JPEG, HEIF and XMP
// sidecars), grouped into new assets by their path without the extension, so that a RAW
// file, its JPEG twin and its sidecar become one asset.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "data/asset.hpp"
#include "os/volume_names.hpp"

namespace tavo::engine::scan {

// One photo file found by a scan.
struct AssetFile {
    std::string path;  // always valid UTF-8: files whose path is not are never listed
    data::FileType kind;
    std::optional<base::Timestamp> modified;  // absent when the file system cannot tell
    std::optional<base::Timestamp> created;   // the birth time, where the file system keeps it

    friend bool operator==(const AssetFile&, const AssetFile&) = default;
};

// A new asset (fresh id, its path the files' common base path) with its files in walk
// order.
struct FoundAsset {
    data::Asset asset;
    std::vector<AssetFile> files;
};

// The path without its final extension ("/a/IMG_1.CR3.xmp" -> "/a/IMG_1.CR3"); the whole
// path when the file name has no extension.
std::string_view base_path(std::string_view path);

// Blocking: the photo files under `folder` in walk order. Sub-folders are entered only
// when `recursive`, and never those whose name begins with "." or ends in ".lrcat" (a
// catalog's own folders); the folder asked for is always scanned. Hidden files, links,
// files of other kinds and files that vanish meanwhile are left out. Fails only when
// `folder` itself cannot be read (missing, not a folder, unreadable), so that a missing
// card is never mistaken for an empty one.
base::Result<std::vector<AssetFile>> list_asset_files(const std::filesystem::path& folder,
                                                      bool recursive);

// What a project walk found: the photo files, and what it could not see. Discovery must
// keep the stored photos of a folder it could not read, so those are named.
struct ProjectWalk {
    std::vector<AssetFile> files;
    // Folders (and entries) below the root that could not be read, with the reason:
    // nothing under them was listed.
    std::vector<std::pair<std::string, std::string>> unreadable;
    // Files whose path is not UTF-8: never listed, only counted.
    std::size_t non_utf8_names = 0;
    // The first of them, shown with its invalid bytes replaced.
    std::string first_non_utf8;
    // Temporary files of interrupted writes that the walk removed.
    std::size_t removed_temporaries = 0;
};

// Blocking: the photo files of a project folder, for discovery. Like a recursive
// list_asset_files, except that files whose name begins with "." are taken too. Fails only
// when `folder` itself cannot be read, so that discovery never takes an unreadable folder
// for an empty one; a sub-folder that cannot be read is named in the result. The stale
// temporary files of interrupted writes (os/write_temporaries.hpp) are removed on the way.
base::Result<ProjectWalk> walk_project_dir(const std::filesystem::path& folder);

// How the volume of the walked files compares names, told without writing anything: a
// walked file is looked up by its name in the other letter case, which only a volume that
// folds case finds (a name that is also listed in that case tells nothing and is passed
// over). A scan must not make a file of its own in a folder the engine watches, as the
// volume probe does, or each first scan of a volume would start a second one.
os::VolumeNaming naming_by_lookup(const std::vector<AssetFile>& files);

// Where the volume of the walked folder takes two spellings as one name (`naming`), a walked
// file that the stored paths name in another spelling (a volume that lists names in lower
// case) takes the stored spelling, and so does a new file of a stored photo ("img_1.xmp"
// beside a stored "IMG_1.JPG"): one photo stays one asset. A spelling is changed only where
// it alone folds to the stored one and the stored one is not listed itself, so two files
// are never taken as one, whatever the volume was taken to do.
void respell_as_stored(std::vector<AssetFile>& files, const std::vector<std::string>& stored_files,
                       const std::vector<std::string>& stored_assets,
                       const os::VolumeNaming& naming);

// Groups files by base path (byte-exact, so case matters); one new asset per group, the
// groups sorted by base path in byte order.
std::vector<FoundAsset> group_asset_files(std::vector<AssetFile> files);

// Lists on `blocking` and groups on the calling coroutine. A failed worker is logged and
// yields no assets; a folder that cannot be read is an error (status 404 when it does not
// exist, 422 otherwise).
boost::asio::awaitable<base::Result<std::vector<FoundAsset>>> scan_dir_for_assets(
    base::BlockingPool& blocking, std::filesystem::path folder, bool recursive);

}  // namespace tavo::engine::scan
