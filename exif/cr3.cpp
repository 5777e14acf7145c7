/*
 * Walks a CR3 file's boxes to the THMB JPEG or to the CMT1 TIFF block, and describes failures as
 * error values with text. Both entry points first require an ftyp box with the brand "crx ", then
 * descend through moov into the metadata uuid box, each level bounded by the end of its parent
 * where that is known. The reader only moves forward here and each search begins where the last
 * one stopped, so the order of the steps is fixed and each entry point needs a reader at the start
 * of the CR3 data.
 */
#include "exif/cr3.hpp"

#include <fmt/format.h>

#include "exif/bytes.hpp"

namespace tavo::exif {

namespace {

// Real ftyp boxes hold a few dozen bytes; anything far larger is not a file type box.
constexpr std::uint64_t kMaxFtypPayload = 4096;

std::string parse_error_name(Cr3Error::ParseErrorKind kind) {
    switch (kind) {
        case Cr3Error::ParseErrorKind::Eof:
            return "Eof";
    }
    return {};
}

}  // namespace

Cr3Error Cr3Error::invalid_file_type(const FourCc& brand) {
    // The parse kind is a placeholder here: to_string reads it only for InvalidFile.
    Cr3Error e(Kind::InvalidFileType, ParseErrorKind::Eof);
    e.m_brand = brand;
    return e;
}

Cr3Error Cr3Error::io(IoError error) {
    Cr3Error e(Kind::IOError, ParseErrorKind::Eof);
    e.m_io = std::move(error);
    return e;
}

// A new Kind needs a case both here and in debug(); without one the text is an empty string.
std::string Cr3Error::to_string() const {
    switch (m_kind) {
        case Kind::InvalidFile:
            return "Error while parsing file structure: " + parse_error_name(m_parse);
        case Kind::MissingFileType:
            return "Missing file type desciptor";
        case Kind::UnboundedFileType:
            return "Unbounded file type descriptor";
        case Kind::MissingMetadata:
            return "Couldn't find a metadata section containing a thumbnail";
        case Kind::UnknownVersion:
            return "Unknown thumb box version";
        case Kind::InvalidThumbSize:
            return "Mini thumb size exceeded limits (>64K)";
        case Kind::InvalidJpeg:
            return "JPEG data invalid or incomplete";
        case Kind::InvalidFileType:
            // The bytes print as decimal numbers, so a file branded "heic" gives [104, 101, 105,
            // 99].
            return fmt::format("Incorrect file type detected: [{}, {}, {}, {}]", m_brand[0],
                               m_brand[1], m_brand[2], m_brand[3]);
        case Kind::IOError:
            // Only io() fills m_io; an IOError made through of() prints the prefix alone.
            return "I/O error: " + (m_io ? m_io->message() : std::string());
    }
    return {};
}

std::string Cr3Error::debug() const {
    switch (m_kind) {
        case Kind::InvalidFile:
            return "InvalidFile";
        case Kind::MissingFileType:
            return "MissingFileType";
        case Kind::UnboundedFileType:
            return "UnboundedFileType";
        case Kind::MissingMetadata:
            return "MissingMetadata";
        case Kind::UnknownVersion:
            return "UnknownVersion";
        case Kind::InvalidThumbSize:
            return "InvalidThumbSize";
        case Kind::InvalidJpeg:
            return "InvalidJpeg";
        case Kind::InvalidFileType:
            return "InvalidFileType";
        case Kind::IOError:
            return "IOError";
    }
    return {};
}

namespace {

// Steps 3 to 5 of the walk: moov, the metadata uuid box inside it, THMB inside that.
IoResult<std::optional<BoxHeader>> find_thumbnail_box(ByteReader& reader) {
    auto moov = find_box(reader, fourcc("moov"), std::nullopt, std::nullopt);
    if (!moov.ok() || !*moov) return moov;
    std::optional<std::uint64_t> moov_end;
    // find_box leaves the reader at the first payload byte, so position plus payload length is the
    // end of the box: a payload of 1000 bytes starting at 40 ends at 1040. A moov of size 0 is
    // still returned as a match and leaves the end unset, so the next search is unbounded.
    if (auto len = (*moov)->payload_length()) moov_end = reader.position() + *len;

    auto meta = find_box(reader, fourcc("uuid"), kCr3MetadataUuid, moov_end);
    if (!meta.ok() || !*meta) return meta;
    std::optional<std::uint64_t> meta_end;
    if (auto len = (*meta)->payload_length()) meta_end = reader.position() + *len;

    return find_box(reader, fourcc("THMB"), std::nullopt, meta_end);
}

}  // namespace

Cr3Result<std::vector<std::uint8_t>> extract_cr3_thumbnail(ByteReader& reader) {
    auto ftyp = read_box_header(reader);
    if (!ftyp.ok()) return Cr3Error::io(std::move(ftyp).error());
    // The file type box has to come first; it is not searched for.
    if (ftyp->type != fourcc("ftyp")) return Cr3Error::of(Cr3Error::Kind::MissingFileType);
    const auto ftyp_len = ftyp->payload_length();
    if (!ftyp_len) return Cr3Error::of(Cr3Error::Kind::UnboundedFileType);
    // Reading a payload larger than the bound would stop at its end without enough bytes
    // for any real file type box, so refuse it as a truncated structure.
    if (*ftyp_len > kMaxFtypPayload) return Cr3Error::invalid_file(Cr3Error::ParseErrorKind::Eof);

    std::vector<std::uint8_t> ftyp_payload(static_cast<std::size_t>(*ftyp_len));
    if (auto r = reader.read_exact(ftyp_payload); !r.ok())
        return Cr3Error::io(std::move(r).error());
    // Eight bytes hold the major brand and the minor version. The check also guarantees that the
    // four indexes below exist, even for an empty payload.
    if (ftyp_payload.size() < 8) return Cr3Error::invalid_file(Cr3Error::ParseErrorKind::Eof);
    const FourCc brand{ftyp_payload[0], ftyp_payload[1], ftyp_payload[2], ftyp_payload[3]};
    // Only the major brand counts; the compatible brands behind byte 8 are not consulted.
    if (brand != fourcc("crx ")) return Cr3Error::invalid_file_type(brand);

    auto thmb = find_thumbnail_box(reader);
    // Read errors during the walk, such as reaching the end of the file without meeting moov, are
    // folded into MissingMetadata as well.
    if (!thmb.ok() || !*thmb) return Cr3Error::of(Cr3Error::Kind::MissingMetadata);

    std::array<std::uint8_t, 4> version_flags{};
    if (auto r = reader.read_exact(version_flags); !r.ok())
        return Cr3Error::io(std::move(r).error());
    // The first byte is the version, the other three are flags. The field layout read next is
    // accepted for version 0 only.
    if (version_flags[0] != 0) return Cr3Error::of(Cr3Error::Kind::UnknownVersion);

    std::array<std::uint8_t, 12> fields{};
    if (auto r = reader.read_exact(fields); !r.ok()) return Cr3Error::io(std::move(r).error());
    // width (0..2) and height (2..4) are not needed; 8..12 hold two unused values.
    const std::uint32_t jpeg_length = load_be32(fields.data() + 4);
    // Tested before the buffer is allocated, because the length comes from the file: 65536 passes,
    // 65537 does not.
    if (jpeg_length > kMaxCr3ThumbnailLength) return Cr3Error::of(Cr3Error::Kind::InvalidThumbSize);

    std::vector<std::uint8_t> jpeg(jpeg_length, 0);
    if (auto r = reader.read_exact(jpeg); !r.ok()) return Cr3Error::io(std::move(r).error());
    const std::size_t n = jpeg.size();
    // The size test comes first so that an empty or one-byte thumbnail is not indexed out of
    // range. Lengths 2 and 3 fail too, because one byte would have to match two different values;
    // the shortest accepted data is FF D8 FF D9. What lies between the markers is not examined.
    if (n < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[n - 2] != 0xFF || jpeg[n - 1] != 0xD9) {
        return Cr3Error::of(Cr3Error::Kind::InvalidJpeg);
    }
    return jpeg;
}

// Makes the same file type checks as extract_cr3_thumbnail, but reports an unbounded ftyp as a
// truncated structure. Each Cr3Error is flattened to its text, because the result carries a
// base::Error.
base::Result<ExifData> read_cr3_main_exif(ByteReader& reader) {
    auto ftyp = read_box_header(reader);
    if (!ftyp.ok()) return Cr3Error::io(std::move(ftyp).error()).to_error();
    if (ftyp->type != fourcc("ftyp"))
        return Cr3Error::of(Cr3Error::Kind::MissingFileType).to_error();
    const auto ftyp_len = ftyp->payload_length();
    // The missing length has to be tested first, since the other two conditions dereference it.
    if (!ftyp_len || *ftyp_len > kMaxFtypPayload || *ftyp_len < 8)
        return Cr3Error::invalid_file(Cr3Error::ParseErrorKind::Eof).to_error();
    std::vector<std::uint8_t> ftyp_payload(static_cast<std::size_t>(*ftyp_len));
    if (auto r = reader.read_exact(ftyp_payload); !r.ok())
        return Cr3Error::io(std::move(r).error()).to_error();
    const FourCc brand{ftyp_payload[0], ftyp_payload[1], ftyp_payload[2], ftyp_payload[3]};
    if (brand != fourcc("crx ")) return Cr3Error::invalid_file_type(brand).to_error();

    auto moov = find_box(reader, fourcc("moov"), std::nullopt, std::nullopt);
    // A failed read and a box that is not found give the same message, here and at the next two
    // levels.
    if (!moov.ok() || !*moov) return base::Error("Missing CR3 metadata");
    std::optional<std::uint64_t> moov_end;
    if (auto len = (*moov)->payload_length()) moov_end = reader.position() + *len;
    auto meta = find_box(reader, fourcc("uuid"), kCr3MetadataUuid, moov_end);
    if (!meta.ok() || !*meta) return base::Error("Missing CR3 metadata");
    std::optional<std::uint64_t> meta_end;
    if (auto len = (*meta)->payload_length()) meta_end = reader.position() + *len;
    // CMT1 is looked for in the same uuid box that holds THMB, bounded by that box's end.
    auto cmt1 = find_box(reader, fourcc("CMT1"), std::nullopt, meta_end);
    if (!cmt1.ok() || !*cmt1) return base::Error("Missing CR3 metadata");
    const auto length = (*cmt1)->payload_length();
    // The block is read into memory: its length is bounded before the buffer is made, and a
    // block that runs past the file fails while reading.
    if (!length || *length > kMaxCr3ExifBlockLength)
        return Cr3Error::invalid_file(Cr3Error::ParseErrorKind::Eof).to_error();
    std::vector<std::uint8_t> tiff(static_cast<std::size_t>(*length));
    if (auto r = reader.read_exact(tiff); !r.ok())
        return Cr3Error::io(std::move(r).error()).to_error();
    return parse_tiff(std::move(tiff));
}

}  // namespace tavo::exif
