#pragma once
// The JPEG bytes that stand for a photo, chosen among its files, without the async
// runtime: the file sets the loaders take, the blocking loader the duplicate detection
// calls, and the whole-file and range reads under both loaders. The asynchronous loader
// (image/asset_jpeg.hpp) runs the same steps on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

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

// The longest side of a HEIF photo converted for the duplicate detection.
inline constexpr std::uint32_t kDuplicateHeifMaxPixelSize = 1920;

// Blocking. Every JPEG in turn until one reads (its bytes as they are; an unreadable one is
// logged at debug level and skipped), else the first HEIF converted with its longer side at
// most 1920 ("Failed to decode HEIF preview {}" over the decoder's error; later files are
// not tried), else the first RAW's embedded preview; without any: "Couldn't find a valid
// image for asset {}" with the file set's debug form.
base::Result<std::vector<std::uint8_t>> load_jpeg_data_sync(const JpegFileSet& files);

// The whole file. Errors: the system's, "<text> (os error <number>)".
base::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Reads `length` bytes at `offset` after checking the range against the file's size.
// Errors: the system's for open/read failures, "early eof" when the file is too short.
base::Result<std::vector<std::uint8_t>> read_preview_bytes(const std::filesystem::path& path,
                                                           std::uint64_t offset,
                                                           std::uint64_t length);

}  // namespace tavo::image
