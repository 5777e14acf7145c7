#pragma once
// The engine's wrapper of LibRaw's C interface: opening a RAW file while watching the
// TIFF directories LibRaw parses (for the small embedded thumbnails and a few EXIF
// shooting tags LibRaw does not keep), and turning an opened file into RawMetadata.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libraw/libraw.h>

#include "base/error.hpp"
#include "libraw/raw_metadata.hpp"

namespace tavo::libraw {

enum class IfdCompression { NotKnown, Uncompressed, Jpeg, Other };

// One image seen in one TIFF image file directory.
struct IfdImageRecord {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> length;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::array<std::uint16_t, 3>> bits_per_sample;
    IfdCompression compression = IfdCompression::NotKnown;
    std::uint8_t ifd = 0;
    bool operator==(const IfdImageRecord&) const = default;
};

// EXIF shooting tags LibRaw does not keep itself.
struct ShootingTags {
    std::optional<std::uint16_t> flash;
    std::optional<std::uint16_t> exposure_program;
    std::optional<std::uint16_t> white_balance;
    std::optional<std::uint16_t> contrast;
    std::optional<std::uint16_t> saturation;
    std::optional<std::uint16_t> sharpness;
};

// One opened LibRaw instance. Releasing it closes LibRaw. Used by one thread at a time.
class RawHandle {
  public:
    RawHandle(RawHandle&&) noexcept;
    RawHandle& operator=(RawHandle&&) noexcept;
    RawHandle(const RawHandle&) = delete;
    RawHandle& operator=(const RawHandle&) = delete;
    ~RawHandle();

    [[nodiscard]] libraw_data_t* data() const;
    [[nodiscard]] const std::string& path() const;
    // Sorted by length, records without a length first (stable).
    [[nodiscard]] const std::vector<IfdImageRecord>& records() const;
    [[nodiscard]] const ShootingTags& shooting_tags() const;

    struct Context;  // what the tag callback fills while LibRaw parses the file

  private:
    friend base::Result<RawHandle> open_libraw(const std::filesystem::path& path);
    explicit RawHandle(std::unique_ptr<Context> context);
    std::unique_ptr<Context> m_ctx;
};

// Opens the file and sets the processing parameters used by later decoding (linear
// interpolation, the sRGB curve, the camera's white balance). The path must be UTF-8
// without NUL bytes. Errors display as LibRawError does.
base::Result<RawHandle> open_libraw(const std::filesystem::path& path);

// Builds the metadata record and closes the handle.
RawMetadata read_libraw_metadata(RawHandle handle, std::optional<FileTime> modified);

// The same record, leaving the handle open.
RawMetadata describe_libraw(const RawHandle& handle, std::optional<FileTime> modified);

// The file offset LibRaw seeks to for the thumbnail it selected (the public data block
// does not carry it). False, leaving *offset unchanged, for a null data block.
bool preview_offset(const libraw_data_t* data, std::int64_t* offset);

// Reads `count` items of `size` bytes through LibRaw's input stream; false unless all
// were read (a stream exception included).
bool read_exif_value(void* stream, void* buffer, std::size_t size, std::size_t count);

// The tag callback installed while LibRaw opens a file (context: RawHandle::Context).
void exif_parser_callback(void* context, int tag, int type, int len, unsigned int ord, void* ifp,
                          INT64 base);

// LibRaw's zero-terminated text up to the first zero byte; empty unless valid UTF-8.
std::string text_of(const char* chars, std::size_t capacity);

}  // namespace tavo::libraw
