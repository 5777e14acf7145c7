#pragma once
// The JPEG bytes that stand for a photo: its JPEG file as it is, else its HEIF file
// converted, else its RAW file's embedded preview (converted when it is not a JPEG). File
// reads and conversions run on the blocking pool.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"

namespace tavo::image {

// The files a JPEG may come from, each a path with its kind, in the order they are tried.
class JpegFileSet {
  public:
    struct Candidate {
        std::filesystem::path path;
        data::FileType type;
    };

    // One path, its kind taken from its extension (no candidate without a known one).
    static JpegFileSet single_file(const std::filesystem::path& path);
    // An asset's files in stored order, leaving out every file that carries a style id.
    static JpegFileSet unstyled_files(const data::AssetGroup& group,
                                      std::span<const data::File> files);

    [[nodiscard]] const std::vector<Candidate>& candidates() const { return m_candidates; }
    // The first candidate of a kind, or null.
    [[nodiscard]] const Candidate* first_of(data::FileType type) const;
    // `SingleFile("path")` or `UnstyledFiles(AssetGroup(Asset { ... }))`.
    [[nodiscard]] const std::string& debug() const { return m_debug; }

  private:
    std::vector<Candidate> m_candidates;
    std::string m_debug;
};

// JPEG first (an unreadable one is skipped), then HEIF (its failure is returned), then
// RAW; only the first file of each kind is tried. Without any: "Couldn't find a valid image
// for asset {}" with the file set's debug form.
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_data(
    base::BlockingPool& blocking, JpegFileSet files);

// The RAW file's embedded preview as JPEG, its location taken from the photo file cache.
// Errors: "Failed to open RAW file {}", "Failed to get preview for {}" (over "early eof"
// when the file ends before the preview does), or the conversion's error.
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_from_raw(
    base::BlockingPool& blocking, std::filesystem::path path);

// The whole file. Errors: the system's, "<text> (os error <number>)".
base::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Reads `length` bytes at `offset` after checking the range against the file's size.
// Errors: the system's for open/read failures, "early eof" when the file is too short.
base::Result<std::vector<std::uint8_t>> read_preview_bytes(const std::filesystem::path& path,
                                                           std::uint64_t offset,
                                                           std::uint64_t length);

}  // namespace tavo::image
