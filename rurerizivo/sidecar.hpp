#pragma once
// A photo's capture time from its XMP sidecar, for when the photo's own EXIF cannot be read.

#include <filesystem>

#include "base/error.hpp"
#include "xmp/date_time.hpp"

namespace tavo::rurerizivo {

// The photo's path with its extension replaced by "xmp" (".xmp" appended to a name without
// one): /Shoot/IMG_0001.CR3 gives /Shoot/IMG_0001.xmp.
std::filesystem::path sidecar_path(const std::filesystem::path& photo);

// exif:DateTimeOriginal of the sidecar, without its time zone. Errors: "could not read
// sidecar" and "could not create xmp meta" over their causes, else the packet reader's.
base::Result<xmp::LocalDateTime> capture_time_from_sidecar(const std::filesystem::path& photo);

}  // namespace tavo::rurerizivo
