#pragma once
// The pseudo capture index: each photo's position in the order of the file numbers that
// cameras give their files (IMG_0042), a stand-in for the capture order that needs no
// metadata. It holds only for a shoot in one folder under one naming scheme; anything
// else is refused and leaves every photo as it was.

#include <span>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::scan::project::discovery {

// An asset with its `files` rows: the unit of discovery's lists and of the scan's work.
using AssetGroup = meta::AssetWithFiles;

}  // namespace tavo::engine::scan::project::discovery

namespace tavo::engine::scan::project::discovery::pseudo_index {

// Sets `pseudo_index` of every asset to its position (0 to n - 1) in file-number order, a
// wrapped counter (…9998, 9999, 0001…) taken as one run. Each asset stands for its one
// RAW file, else its first JPEG, else its first HEIF file (styled renders, which the
// system derived itself, never stand for an asset). Errors, before any asset is changed:
// "Asset pseudo index overflow", "Project contains no assets", "Project contains more than
// one RAW filetype", "Asset didn't include an image file", "Project contains multiple
// subdirectories", "Project contains more than one image filetype", "Project contains
// multiple prefixes", "Multiple discontinuities detected in file sequence numbers", and
// the errors of the file-name helpers ("Incorrect filename size", "Failed to parse
// sequence number", "Invalid sequence number", ...). The first failing asset decides.
base::Result<void> generate(std::span<AssetGroup> groups);

}  // namespace tavo::engine::scan::project::discovery::pseudo_index
