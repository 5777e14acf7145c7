#pragma once
// Capture times of photo files: from the XMP sidecar next to a photo, and the reading
// by file kind that preset assembly uses when it rediscovers moved images.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "xmp/date_time.hpp"

namespace tavo::base {
class BlockingPool;
}

namespace tavo::xmp {

// The capture time of the sidecar next to `photo` (same name, extension "xmp"):
// "could not read sidecar" over the I/O error, "could not create xmp meta" over the
// toolkit's error, or the error of xmp_capture_time.
base::Result<LocalDateTime> read_sidecar_capture_time(const std::filesystem::path& photo);

// The readers below this component that the capture-time reading builds on.
struct CaptureTimeReaders {
    // Opens a RAW file through the photo file cache: its record's capture time (absent
    // when the record has none), or the opening error.
    std::function<base::Result<std::optional<LocalDateTime>>(const std::filesystem::path&)>
        raw_capture_time;
    // The capture time of a JPEG or HEIF file's own EXIF block, or the reading error.
    std::function<base::Result<LocalDateTime>(const std::filesystem::path&)> exif_capture_time;
};

// The photo file cache (blocking form) and the container-aware EXIF reader.
CaptureTimeReaders photo_file_readers();

// The capture time of a photo file, decided by its extension: RAW files through the
// file cache; JPEG and HEIF files from their EXIF, else from their sidecar. Blocking:
// callers run it on a blocking worker.
base::Result<LocalDateTime> capture_time_from_file(const std::filesystem::path& path,
                                                   const CaptureTimeReaders& readers);

// The same with the photo file cache and the EXIF reader, for coroutines on a
// multi-threaded pool: a RAW file is opened through the cache on the calling worker,
// JPEG and HEIF files are read by a job on `blocking`. The time is the camera's
// wall-clock time; nothing is remembered between calls.
boost::asio::awaitable<base::Result<LocalDateTime>> capture_time_from_file(
    base::BlockingPool& blocking, std::filesystem::path path);

}  // namespace tavo::xmp
