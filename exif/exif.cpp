/*
 * Finds the TIFF structure that holds the EXIF data of a JPEG, PNG, WebP, HEIF or bare TIFF source
 * and has it parsed. read_exif_from_container peeks at up to 12 bytes, rewinds and picks a format
 * by signature. The container functions walk segments, chunks or boxes, copy the EXIF payload into
 * memory and pass it to parse_tiff, which keeps the whole block with the result. A bare TIFF is
 * parsed through the stream instead, and only its thumbnail bytes are kept. TIFF and HEIF offsets
 * count from the reader's starting position, which need not be 0.
 */
#include "exif/exif.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "exif/boxes.hpp"
#include "exif/bytes.hpp"
#include "exif/tiff_parser.hpp"

namespace tavo::exif {

namespace {

constexpr std::array<std::uint8_t, 6> kExifHeader{'E', 'x', 'i', 'f', 0, 0};
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// IFD1 thumbnails of a bare TIFF larger than this are not kept with the parse.
constexpr std::uint64_t kMaxStreamThumbnail = 16ull * 1024 * 1024;

bool is_tiff_header(std::span<const std::uint8_t> b) {
    // II or MM gives the byte order, and the number 42 follows in that order, hence 2A 00 or 00
    // 2A. The size test lets shorter inputs be passed in.
    return b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 0x2A && b[3] == 0) ||
                             (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 0x2A));
}

base::Error io_error(const IoError& e) { return e.to_error(); }

// An EXIF payload that some writers prefix with the JPEG-style "Exif\0\0".
std::vector<std::uint8_t> strip_exif_prefix(std::vector<std::uint8_t> bytes) {
    // Offsets inside a TIFF structure count from its byte-order mark, so the prefix has to go
    // before parsing. Bytes without it pass through unchanged.
    if (bytes.size() >= kExifHeader.size() &&
        std::equal(kExifHeader.begin(), kExifHeader.end(), bytes.begin())) {
        bytes.erase(bytes.begin(), bytes.begin() + kExifHeader.size());
    }
    return bytes;
}

// Reads a chunk/segment payload whose length came from the file, refusing lengths
// beyond the source.
base::Result<std::vector<std::uint8_t>> read_payload(ByteReader& reader, std::uint64_t length) {
    auto bytes = read_bounded(reader, length);
    if (!bytes.ok()) return io_error(bytes.error());
    return std::move(bytes).value();
}

// Walks the marker segments up to the first APP1 segment that begins with the EXIF header.
// Reaching the end of the source at a marker or a length counts as having no EXIF data; other read
// failures keep their own message.
base::Result<ExifData> exif_from_jpeg(ByteReader& reader) {
    // The caller has seen FF D8 at the current position.
    if (auto r = reader.skip(2); !r.ok()) return io_error(r.error());
    for (;;) {
        std::uint8_t byte = 0;
        if (auto r = reader.read_exact({&byte, 1}); !r.ok()) {
            if (r.error().is_unexpected_eof()) return base::Error("no EXIF data in the JPEG file");
            return io_error(r.error());
        }
        // Segments follow each other directly, so after a skip the next byte must be FF. Any other
        // value means the lengths no longer line up, and the walk stops instead of searching for
        // the next marker.
        if (byte != 0xFF) return base::Error("invalid JPEG marker");
        // Starting at FF enters the loop, which then consumes padding until a byte other than FF
        // gives the marker code.
        std::uint8_t marker = 0xFF;
        while (marker == 0xFF) {  // fill bytes
            if (auto r = reader.read_exact({&marker, 1}); !r.ok()) {
                if (r.error().is_unexpected_eof())
                    return base::Error("no EXIF data in the JPEG file");
                return io_error(r.error());
            }
        }
        // D9 ends the image and DA begins the scan, whose compressed data is not laid out as
        // segments, so the search ends at either.
        if (marker == 0xD9 || marker == 0xDA) return base::Error("no EXIF data in the JPEG file");
        // These markers stand alone without a length field; reading one would swallow the bytes of
        // the next marker.
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;

        std::array<std::uint8_t, 2> len_bytes{};
        if (auto r = reader.read_exact(len_bytes); !r.ok()) {
            if (r.error().is_unexpected_eof()) return base::Error("no EXIF data in the JPEG file");
            return io_error(r.error());
        }
        const std::uint16_t length = load_be16(len_bytes.data());
        // The length counts its own two bytes, so 2 is an empty segment and anything less would
        // wrap the subtraction below.
        if (length < 2) return base::Error("invalid JPEG segment length");
        const std::uint64_t payload = length - 2u;
        // APP1 also carries other data such as XMP, so the six header bytes decide. A segment
        // length of 100 means a payload of 98, of which 92 bytes are TIFF data.
        if (marker == 0xE1 && payload >= kExifHeader.size()) {
            std::array<std::uint8_t, 6> head{};
            if (auto r = reader.read_exact(head); !r.ok()) return io_error(r.error());
            if (head == kExifHeader) {
                TAVO_TRY(auto tiff, read_payload(reader, payload - kExifHeader.size()));
                return parse_tiff(std::move(tiff));
            }
            // The six header bytes are already consumed, so only the remainder is skipped.
            if (auto r = reader.skip(payload - head.size()); !r.ok()) return io_error(r.error());
            continue;
        }
        if (auto r = reader.skip(payload); !r.ok()) return io_error(r.error());
    }
}

base::Result<ExifData> exif_from_png(ByteReader& reader) {
    if (auto r = reader.skip(kPngSignature.size()); !r.ok()) return io_error(r.error());
    for (;;) {
        std::array<std::uint8_t, 8> head{};
        if (auto r = reader.read_exact(head); !r.ok()) {
            if (r.error().is_unexpected_eof()) return base::Error("no EXIF data in the PNG file");
            return io_error(r.error());
        }
        // A PNG chunk is a big-endian data length, a type, the data and a 4-byte CRC; the length
        // counts the data alone.
        const std::uint32_t length = load_be32(head.data());
        if (std::memcmp(head.data() + 4, "eXIf", 4) == 0) {
            TAVO_TRY(auto bytes, read_payload(reader, length));
            return parse_tiff(strip_exif_prefix(std::move(bytes)));
        }
        if (std::memcmp(head.data() + 4, "IEND", 4) == 0) {
            return base::Error("no EXIF data in the PNG file");
        }
        // The extra 4 steps over the CRC. The length is widened first, as adding 4 to a value near
        // the 32-bit limit would wrap.
        if (auto r = reader.skip(std::uint64_t{length} + 4); !r.ok()) return io_error(r.error());
    }
}

base::Result<ExifData> exif_from_webp(ByteReader& reader) {
    // Passes "RIFF", the file size and "WEBP". The size is not consulted: chunks are read until
    // one matches or the source ends.
    if (auto r = reader.skip(12); !r.ok()) return io_error(r.error());
    for (;;) {
        std::array<std::uint8_t, 8> head{};
        if (auto r = reader.read_exact(head); !r.ok()) {
            if (r.error().is_unexpected_eof()) return base::Error("no EXIF data in the WebP file");
            return io_error(r.error());
        }
        // RIFF chunks put the type first and store the length in little-endian order, both the
        // reverse of PNG.
        const std::uint32_t length = load_le32(head.data() + 4);
        if (std::memcmp(head.data(), "EXIF", 4) == 0) {
            TAVO_TRY(auto bytes, read_payload(reader, length));
            return parse_tiff(strip_exif_prefix(std::move(bytes)));
        }
        // Chunks are padded to an even length.
        if (auto r = reader.skip(std::uint64_t{length} + (length & 1u)); !r.ok())
            return io_error(r.error());
    }
}

// Bounds-checked reading of a box payload held in memory.
class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    // Compares with what is left instead of adding n to m_pos, so a huge n cannot overflow. This
    // relies on m_pos staying within the size, which be() and skip() keep by testing before they
    // move.
    [[nodiscard]] bool has(std::uint64_t n) const { return n <= m_bytes.size() - m_pos; }
    [[nodiscard]] std::size_t pos() const { return m_pos; }
    [[nodiscard]] std::size_t remaining() const { return m_bytes.size() - m_pos; }
    // Reads a big-endian integer of up to 8 bytes; on a short read nothing is consumed.
    std::optional<std::uint64_t> be(unsigned width) {
        // A width of 0 stands for a field that iloc leaves out: it reads as 0 and takes no bytes,
        // so callers need no special case.
        if (width == 0) return 0;
        if (!has(width)) return std::nullopt;
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | m_bytes[m_pos + i];
        m_pos += width;
        return v;
    }
    bool skip(std::uint64_t n) {
        if (!has(n)) return false;
        m_pos += static_cast<std::size_t>(n);
        return true;
    }
    [[nodiscard]] std::span<const std::uint8_t> rest() const { return m_bytes.subspan(m_pos); }

  private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: to the end of the referenced data
};

// The extents are joined in order to form the item. Method 0 counts offsets from the start of the
// file, method 1 from the start of the idat payload; exif_from_heif refuses other methods.
struct ItemLocation {
    std::uint16_t construction_method = 0;
    std::vector<Extent> extents;
};

// Returns the id of the first item of type "Exif" in an iinf payload. A malformed box header or
// one that overruns the payload ends the search with no result, while an unusable infe entry is
// merely passed over.
std::optional<std::uint32_t> find_exif_item(std::span<const std::uint8_t> iinf) {
    Cursor c(iinf);
    const auto version = c.be(1);
    if (!version || !c.skip(3)) return std::nullopt;
    const auto entries = c.be(*version == 0 ? 2 : 4);
    if (!entries) return std::nullopt;
    for (std::uint64_t i = 0; i < *entries; ++i) {
        // The header is parsed through a temporary reader over the unread bytes, which leaves the
        // cursor where it was; the cursor then moves over header and payload together.
        MemoryReader r(c.rest());
        auto header = read_box_header(r);
        if (!header.ok() || !header->payload_length()) return std::nullopt;
        const std::uint64_t hl = header->header_length();
        const std::uint64_t pl = *header->payload_length();
        if (!c.has(hl + pl)) return std::nullopt;
        Cursor infe(c.rest().subspan(static_cast<std::size_t>(hl), static_cast<std::size_t>(pl)));
        // Advancing before the checks below lets each continue go on to the next entry.
        c.skip(hl + pl);
        if (header->type != fourcc("infe")) continue;
        const auto v = infe.be(1);
        // Entries below version 2 carry no four-character item type, so they cannot be matched.
        if (!v || *v < 2 || !infe.skip(3)) continue;
        // The id takes 2 bytes in version 2 and 4 in later ones. The two bytes skipped after it
        // are the protection index, and the item type follows.
        const auto id = infe.be(*v == 2 ? 2 : 4);
        if (!id || !infe.skip(2) || !infe.has(4)) continue;
        if (std::memcmp(infe.rest().data(), "Exif", 4) == 0) return static_cast<std::uint32_t>(*id);
    }
    return std::nullopt;
}

// Entries vary in length, so those ahead of the wanted item have to be decoded in full just to
// find where the next one begins.
std::optional<ItemLocation> find_item_location(std::span<const std::uint8_t> iloc,
                                               std::uint32_t item) {
    Cursor c(iloc);
    const auto version = c.be(1);
    if (!version || *version > 2 || !c.skip(3)) return std::nullopt;
    const auto sizes = c.be(1);
    const auto sizes2 = c.be(1);
    if (!sizes || !sizes2) return std::nullopt;
    // Each nibble is a field width in bytes: 0x44 means 4-byte offsets and 4-byte lengths, and a 0
    // nibble means the field is absent.
    const unsigned offset_size = static_cast<unsigned>(*sizes >> 4);
    const unsigned length_size = static_cast<unsigned>(*sizes & 0xF);
    const unsigned base_size = static_cast<unsigned>(*sizes2 >> 4);
    const unsigned index_size =
        (*version == 1 || *version == 2) ? static_cast<unsigned>(*sizes2 & 0xF) : 0;
    for (unsigned s : {offset_size, length_size, base_size, index_size}) {
        // Besides refusing widths the format does not define, this keeps be() within the 8 bytes
        // its result can hold.
        if (s != 0 && s != 4 && s != 8) return std::nullopt;
    }
    const auto count = c.be(*version < 2 ? 2 : 4);
    if (!count) return std::nullopt;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto id = c.be(*version < 2 ? 2 : 4);
        if (!id) return std::nullopt;
        ItemLocation loc;
        if (*version == 1 || *version == 2) {
            const auto method = c.be(2);
            if (!method) return std::nullopt;
            loc.construction_method = static_cast<std::uint16_t>(*method & 0xF);
        }
        const auto data_ref = c.be(2);
        const auto base = c.be(base_size);
        const auto extents = c.be(2);
        if (!data_ref || !base || !extents) return std::nullopt;
        for (std::uint64_t e = 0; e < *extents; ++e) {
            // The index is read only to get past it. A width of 0 still yields a value, so this
            // fails on truncated data alone.
            if (!c.be(index_size)) return std::nullopt;
            const auto off = c.be(offset_size);
            const auto len = c.be(length_size);
            if (!off || !len) return std::nullopt;
            // Written as a subtraction so that the sum stored below cannot wrap.
            if (*off > UINT64_MAX - *base) return std::nullopt;
            loc.extents.push_back(Extent{*base + *off, *len});
        }
        if (*id == item) return loc;
    }
    return std::nullopt;
}

// Works in two stages: it collects the iinf, iloc and idat payloads from the meta box in whatever
// order they come, then resolves the item id, its location and finally its bytes.
base::Result<ExifData> exif_from_heif(ByteReader& reader, std::uint64_t start) {
    const base::Error missing("no EXIF data in the HEIF file");
    // The file type box was checked by the caller; step over it.
    auto ftyp = read_box_header(reader);
    if (!ftyp.ok()) return io_error(ftyp.error());
    if (!ftyp->payload_length()) return missing;
    if (auto r = reader.skip(*ftyp->payload_length()); !r.ok()) return io_error(r.error());

    auto meta = find_box(reader, fourcc("meta"), std::nullopt, std::nullopt);
    if (!meta.ok()) return io_error(meta.error());
    if (!*meta) return missing;
    auto source_len = reader.length();
    if (!source_len.ok()) return io_error(source_len.error());
    // Taken before the version and flags are skipped, because the payload length includes those 4
    // bytes. An unbounded meta box is taken to reach the end of the source.
    const std::uint64_t meta_end =
        (*meta)->payload_length() ? reader.position() + *(*meta)->payload_length() : *source_len;
    if (auto r = reader.skip(4); !r.ok()) return io_error(r.error());  // version and flags

    std::optional<std::vector<std::uint8_t>> iinf, iloc, idat;
    while (reader.position() < meta_end) {
        auto box = read_box_header(reader);
        if (!box.ok()) return io_error(box.error());
        const auto len = box->payload_length();
        // Without a length the next sibling cannot be located, so collection ends with what has
        // been found.
        if (!len) break;
        std::optional<std::vector<std::uint8_t>>* slot = nullptr;
        if (box->type == fourcc("iinf")) slot = &iinf;
        if (box->type == fourcc("iloc")) slot = &iloc;
        if (box->type == fourcc("idat")) slot = &idat;
        if (slot) {
            TAVO_TRY(auto bytes, read_payload(reader, *len));
            *slot = std::move(bytes);
        } else if (auto r = reader.skip(*len); !r.ok()) {
            return io_error(r.error());
        }
    }
    // A missing idat is no failure yet, as only items with construction method 1 need it.
    if (!iinf || !iloc) return missing;
    const auto item = find_exif_item(*iinf);
    if (!item) return missing;
    const auto location = find_item_location(*iloc, *item);
    if (!location || location->extents.empty()) return missing;

    std::vector<std::uint8_t> payload;
    for (const auto& extent : location->extents) {
        if (location->construction_method == 0) {
            // Comparing with a difference avoids overflow in the sum: with start 100 and a source
            // of 1000 bytes, offsets up to 900 pass.
            if (extent.offset > *source_len - std::min(start, *source_len)) return missing;
            const std::uint64_t at = start + extent.offset;
            const std::uint64_t length = extent.length != 0 ? extent.length : *source_len - at;
            if (auto r = reader.seek(at); !r.ok()) return io_error(r.error());
            TAVO_TRY(auto bytes, read_payload(reader, length));
            payload.insert(payload.end(), bytes.begin(), bytes.end());
        } else if (location->construction_method == 1 && idat) {
            if (extent.offset > idat->size()) return missing;
            const std::uint64_t length =
                extent.length != 0 ? extent.length : idat->size() - extent.offset;
            // The length is measured against what remains behind the offset, since adding the two
            // could wrap. For a 50-byte idat and an offset of 20, at most 30 bytes are allowed.
            if (length > idat->size() - extent.offset) return missing;
            payload.insert(payload.end(),
                           idat->begin() + static_cast<std::ptrdiff_t>(extent.offset),
                           idat->begin() + static_cast<std::ptrdiff_t>(extent.offset + length));
        } else {
            return missing;
        }
    }
    // The Exif item starts with the offset of the TIFF header behind a 4-byte field.
    if (payload.size() < 4) return base::Error("invalid EXIF item in the HEIF file");
    // The field counts the bytes between itself and the TIFF header: a value of 6, as when
    // "Exif\0\0" comes first, puts the header at 10. Widening keeps 4 plus a large value from
    // wrapping.
    const std::uint64_t tiff_at = 4 + std::uint64_t{load_be32(payload.data())};
    if (tiff_at > payload.size()) return base::Error("invalid EXIF item in the HEIF file");
    payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(tiff_at));
    return parse_tiff(std::move(payload));
}

// The span must hold at least 4 bytes, as its size is not checked here; names_heif_brand passes
// exactly 4.
bool is_heif_brand(std::span<const std::uint8_t> brand) {
    return std::memcmp(brand.data(), "mif1", 4) == 0 || std::memcmp(brand.data(), "msf1", 4) == 0;
}

// Whether the file type box at the reader's position names mif1 or msf1 as a brand.
base::Result<bool> names_heif_brand(ByteReader& reader, std::uint64_t start) {
    auto header = read_box_header(reader);
    // An unreadable header is no error at this point; the caller then reports an unknown image
    // format.
    if (!header.ok()) return false;
    const auto len = header->payload_length();
    // Eight bytes cover the major brand and minor version. The upper limit bounds what is buffered
    // merely to recognise a format.
    if (!len || *len < 8 || *len > 4096) return false;
    TAVO_TRY(auto payload, read_payload(reader, *len));
    // Rewinds because exif_from_heif reads the file type box again from its start.
    if (auto r = reader.seek(start); !r.ok()) return io_error(r.error());
    if (is_heif_brand(std::span(payload).subspan(0, 4))) return true;
    // Bytes 4 to 8 are the minor version and not a brand, so the compatible brands begin at 8. A
    // 20-byte payload has them at 8, 12 and 16.
    for (std::size_t at = 8; at + 4 <= payload.size(); at += 4) {
        if (is_heif_brand(std::span(payload).subspan(at, 4))) return true;
    }
    return false;
}

base::Result<ExifData> exif_from_tiff_stream(ByteReader& reader, std::uint64_t start) {
    auto total = reader.length();
    if (!total.ok()) return io_error(total.error());
    // TIFF offsets count from start, so the size covers only the data from there on.
    const std::uint64_t size = *total > start ? *total - start : 0;
    detail::StreamSource source(reader, start, size);
    TAVO_TRY(auto data, detail::parse_tiff_structure(source));

    // Keep the IFD1 thumbnail's bytes, which readers of the parse cut out of the structure.
    std::vector<std::uint8_t> window;
    std::uint64_t window_at = 0;
    // Tags 513 and 514 give the thumbnail's offset and length, and the last argument picks IFD1.
    const auto* off = data.get(513, ExifGroup::Tiff, 1);
    const auto* len = data.get(514, ExifGroup::Tiff, 1);
    if (off && len && off->value.first_uint() && len->value.first_uint()) {
        const std::uint64_t at = *off->value.first_uint();
        const std::uint64_t n = *len->value.first_uint();
        // The second test runs only once at <= size holds, so its subtraction cannot wrap. A
        // thumbnail that fails here is left out and the parse still succeeds.
        if (at <= size && n <= size - at && n <= kMaxStreamThumbnail) {
            window.resize(static_cast<std::size_t>(n));
            if (source.read(at, window).ok()) {
                window_at = at;
            } else {
                // A failed read may have filled part of the buffer, so it is emptied instead of
                // being kept as a thumbnail.
                window.clear();
            }
        }
    }
    data.tiff = TiffBytes::window(size, window_at, std::move(window));
    return data;
}

}  // namespace

// Unlike parse_tiff, this attaches no copy of the input to the result.
base::Result<ExifData> parse_tiff_with_sub_ifds(std::span<const std::uint8_t> tiff) {
    detail::BufferSource source(tiff);
    return detail::parse_tiff_structure(source, true);
}

base::Result<ExifData> parse_tiff_with_sub_ifds(std::span<const std::uint8_t> tiff,
                                                const TiffLimits& limits) {
    detail::BufferSource source(tiff);
    return detail::parse_tiff_structure(source, true, &limits);
}

base::Result<ExifData> parse_tiff(std::vector<std::uint8_t> tiff) {
    detail::BufferSource source(tiff);
    TAVO_TRY(auto data, detail::parse_tiff_structure(source));
    // The source was built over this vector, so the bytes may be moved into the result only after
    // parsing is done.
    data.tiff = TiffBytes::whole(std::move(tiff));
    return data;
}

base::Result<ExifData> read_exif_from_container(ByteReader& reader) {
    const std::uint64_t start = reader.position();
    std::array<std::uint8_t, 12> head{};
    std::size_t got = 0;
    // One read may deliver fewer bytes than asked for, so it repeats until 12 are in or a read of
    // 0 marks the end. A shorter source is not an error: the signature tests below check the
    // number of bytes first.
    while (got < head.size()) {
        auto n = reader.read(std::span(head).subspan(got));
        if (!n.ok()) return io_error(n.error());
        if (*n == 0) break;
        got += *n;
    }
    // The format functions step over or reread their own signature, so they must start at the
    // original position.
    if (auto r = reader.seek(start); !r.ok()) return io_error(r.error());
    const std::span<const std::uint8_t> b(head.data(), got);

    if (is_tiff_header(b)) return exif_from_tiff_stream(reader, start);
    if (got >= 2 && b[0] == 0xFF && b[1] == 0xD8) return exif_from_jpeg(reader);
    if (got >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), b.begin())) {
        return exif_from_png(reader);
    }
    if (got >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
        std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
        return exif_from_webp(reader);
    }
    // Other formats such as MP4 also begin with an ftyp box, so its brands decide whether this is
    // HEIF.
    if (got >= 8 && std::memcmp(b.data() + 4, "ftyp", 4) == 0) {
        TAVO_TRY(const bool heif, names_heif_brand(reader, start));
        if (heif) return exif_from_heif(reader, start);
    }
    return base::Error("unknown image format");
}

base::Result<ExifData> read_exif_from_buffer(std::span<const std::uint8_t> bytes) {
    // Taken before the stream route so that the result keeps the whole TIFF block and not just the
    // thumbnail bytes. The copy is needed because the span does not own its data.
    if (is_tiff_header(bytes))
        return parse_tiff(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    MemoryReader reader(bytes);
    return read_exif_from_container(reader);
}

}  // namespace tavo::exif
