#pragma once
// The blocking steps of the edit image pipeline: placing a source file into a workspace,
// attaching develop settings beside it, reading the preview a conversion embedded,
// clearing a DNG's develop settings, and writing a file that readers may open at any time.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "libraw/raw_metadata.hpp"

namespace tavo::edit {

// Refuses what a render cannot take as its source: anything but a regular file with a
// RAW, JPEG or HEIF extension ("<path> is not a photo file (RAW, JPEG or HEIF)"), or a
// file that cannot be looked at.
base::Result<void> check_photo_source(const std::filesystem::path& source);

// The name a source gets in the workspace: "source" with the source's extension.
std::filesystem::path staged_source_name(const std::filesystem::path& source);

// Checks the source (check_photo_source), then places it in the workspace under
// staged_source_name: a hard link, else a copy into a "source-staging" folder moved into
// place, so the staged name never holds half a copy. Returns the staged path.
base::Result<std::filesystem::path> stage_source_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& workspace);

// "<staged stem>.xmp" beside the staged file, where the converter reads it. Both writers
// create it anew (O_EXCL, never through a link) and never write the staged file itself.
std::filesystem::path source_xmp_path(const std::filesystem::path& staged);
base::Result<void> copy_source_xmp(const std::filesystem::path& xmp_file,
                                   const std::filesystem::path& staged);
base::Result<void> write_source_xmp(std::string_view xmp_text, const std::filesystem::path& staged);

// Whether a staged file takes its develop settings embedded: extension "dng" in any case.
bool is_dng_path(const std::filesystem::path& path);

struct ExtractedPreview {
    std::vector<std::uint8_t> bytes;
    libraw::PreviewFormat format;
};
// The preview embedded in a RAW or DNG file, as stored.
base::Result<ExtractedPreview> extract_preview(const std::filesystem::path& path);

// Removes the Camera Raw settings (crs and crss) from the DNG's embedded XMP, keeping every
// other namespace. A DNG without a packet is left as it is, with a warning.
base::Result<void> clear_dng_develop_settings(const std::filesystem::path& dng);

// Writes the bytes through "<stem>.<uuid>.tmp" in the destination's folder (created when
// missing) and renames it over the destination; a failed write or rename removes the
// temporary file, so a reader sees the old file or the whole new one, never a part.
base::Result<void> write_file_atomically(std::span<const std::uint8_t> bytes,
                                         const std::filesystem::path& destination);

}  // namespace tavo::edit
