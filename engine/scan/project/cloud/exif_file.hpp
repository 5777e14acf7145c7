#pragma once
// Reading the EXIF block of one photo file on disk. Fujifilm RAF files, which carry their
// EXIF only in an embedded JPEG, are recognised by their header; every other file is
// handed to the EXIF reader, which decides the container from the content alone.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "exif/exif.hpp"

namespace tavo::engine::scan::project::cloud {

// The largest embedded JPEG of a RAF file that is read (64 MiB).
inline constexpr std::uint32_t kMaxRafJpegLength = 67108864;

// Blocking. Every failure names its step and the file, over the I/O or reader error.
base::Result<exif::ExifData> read_exif_from_file(const std::filesystem::path& path);

}  // namespace tavo::engine::scan::project::cloud
