#pragma once
// The small JPEG thumbnail that Canon stores in the THMB box of a CR3 file's metadata,
// found by walking the boxes on the way to it without reading any other payload.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "exif/boxes.hpp"
#include "exif/exif.hpp"
#include "exif/io.hpp"

namespace tavo::exif {

// The metadata container inside `moov`: uuid 85c0b687-820f-11e0-8111-f4ce462b6a48.
inline constexpr BoxUuid kCr3MetadataUuid{0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                          0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
// The largest thumbnail accepted, in bytes.
inline constexpr std::uint32_t kMaxCr3ThumbnailLength = 65536;

class Cr3Error {
  public:
    enum class Kind {
        InvalidFile,
        MissingFileType,
        UnboundedFileType,
        MissingMetadata,
        UnknownVersion,
        InvalidThumbSize,
        InvalidJpeg,
        InvalidFileType,
        IOError,
    };
    // The only way a parse fails here is by running out of bytes.
    enum class ParseErrorKind { Eof };

    static Cr3Error invalid_file(ParseErrorKind kind) { return Cr3Error(Kind::InvalidFile, kind); }
    static Cr3Error of(Kind kind) { return Cr3Error(kind, ParseErrorKind::Eof); }
    static Cr3Error invalid_file_type(const FourCc& brand);
    static Cr3Error io(IoError error);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const FourCc& brand() const { return m_brand; }
    [[nodiscard]] const std::optional<IoError>& io_error() const { return m_io; }

    // "Missing file type desciptor", "Incorrect file type detected: [105, 115, 111, 109]",
    // "I/O error: failed to fill whole buffer", ...
    [[nodiscard]] std::string to_string() const;
    // The variant's name.
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] base::Error to_error() const { return base::Error(to_string()); }

  private:
    Cr3Error(Kind kind, ParseErrorKind parse) : m_kind(kind), m_parse(parse) {}
    Kind m_kind;
    ParseErrorKind m_parse;
    FourCc m_brand{};
    std::optional<IoError> m_io;
};

template <typename T>
using Cr3Result = Expected<T, Cr3Error>;

// The THMB JPEG bytes (at most 64 KiB, from FF D8 to FF D9) of the CR3 file that starts at
// the reader's current position. The reader is left wherever the walk stopped.
Cr3Result<std::vector<std::uint8_t>> extract_cr3_thumbnail(ByteReader& reader);

// The largest CMT1 block accepted, in bytes.
inline constexpr std::uint64_t kMaxCr3ExifBlockLength = 1 << 20;

// The main image directory (make, model, date, ...) that a CR3 file keeps as a TIFF block in
// the CMT1 box of its metadata, parsed. Errors: "Missing CR3 metadata" when the file has no
// such box, the CR3 walk's and the TIFF parser's own errors otherwise.
base::Result<ExifData> read_cr3_main_exif(ByteReader& reader);

}  // namespace tavo::exif
