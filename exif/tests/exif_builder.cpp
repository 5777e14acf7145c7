/*
 * Assembles small image files in memory, byte by byte, as input for the Exif tests. TiffBuilder
 * collects directory entries whose values are already in the chosen byte order, and build lays
 * them out in two passes: first the offset of each block, then the bytes. The free functions wrap
 * such a TIFF block, or a JPEG, in a JPEG, PNG, WebP, HEIF, RAF or CR3 container and compute the
 * length fields from the payloads. Some arguments override a length, an offset or a version, which
 * lets a test declare values that don't match the data. Container fields have the fixed byte order
 * of their format, whatever order the TIFF inside uses.
 */
#include "exif/tests/exif_builder.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tavo::exif::testing {

namespace {

void be32(Bytes& out, std::uint32_t v) {
    // The counter must be signed, as the loop ends when it reaches -8.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void le32(Bytes& out, std::uint32_t v) {
    for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The CRC-32 that PNG uses, over the bytes from `from` up to but not including `to`, one bit at a
// time without a table.
std::uint32_t crc32(const Bytes& data, std::size_t from, std::size_t to) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = from; i < to; ++i) {
        c ^= data[i];
        // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
        // mixed in only for a set bit.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

void png_chunk(Bytes& out, std::string_view type, const Bytes& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because the CRC covers the type and the data but not the
    // length.
    const std::size_t start = out.size();
    append(out, type);
    append(out, data);
    be32(out, crc32(out, start, out.size()));
}

}  // namespace

void TiffBuilder::put16(Bytes& out, std::uint16_t v) const {
    if (m_order == Order::Little) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
        be16(out, v);
    }
}
void TiffBuilder::put32(Bytes& out, std::uint32_t v) const {
    if (m_order == Order::Little) {
        le32(out, v);
    } else {
        be32(out, v);
    }
}
// The halves swap along with the bytes inside them: little-endian output starts with the low 32
// bits, big-endian with the high ones.
void TiffBuilder::put64(Bytes& out, std::uint64_t v) const {
    if (m_order == Order::Little) {
        put32(out, static_cast<std::uint32_t>(v));
        put32(out, static_cast<std::uint32_t>(v >> 32));
    } else {
        put32(out, static_cast<std::uint32_t>(v >> 32));
        put32(out, static_cast<std::uint32_t>(v));
    }
}

std::vector<TiffBuilder::Entry>& TiffBuilder::list(Ifd ifd) {
    switch (ifd) {
        case Ifd::Ifd0:
            return m_ifd0;
        case Ifd::Ifd1:
            return m_ifd1;
        case Ifd::Exif:
            return m_exif;
        case Ifd::Gps:
            return m_gps;
        case Ifd::Interop:
            return m_interop;
        case Ifd::Sub:
            return m_sub;
    }
    // Reached only with a value outside the enumerators, since each case returns.
    throw std::logic_error("ifd");
}
const std::vector<TiffBuilder::Entry>& TiffBuilder::list(Ifd ifd) const {
    // Dropping const is confined to this call: the other overload just picks a member, and the
    // caller gets a const reference back.
    return const_cast<TiffBuilder*>(this)->list(ifd);
}

// The other entry methods end here. The data must already be in the file's byte order, and the
// count is stored as given without a check against the data size, so a test can make the two
// disagree. Entries keep the order of the calls; nothing sorts them by tag.
TiffBuilder& TiffBuilder::raw(Ifd ifd, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                              Bytes data) {
    list(ifd).push_back(Entry{tag, type, count, std::move(data), std::nullopt, false});
    return *this;
}
// Adds the terminating NUL and counts it, as TIFF requires: "Canon" is stored with count 6. Use
// ascii_bytes for text without a NUL or with several.
TiffBuilder& TiffBuilder::ascii(Ifd ifd, std::uint16_t tag, std::string_view text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return ascii_bytes(ifd, tag, std::move(b));
}
TiffBuilder& TiffBuilder::ascii_bytes(Ifd ifd, std::uint16_t tag, Bytes bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    return raw(ifd, tag, 2, n, std::move(bytes));
}
TiffBuilder& TiffBuilder::byte(Ifd ifd, std::uint16_t tag, Bytes values) {
    const auto n = static_cast<std::uint32_t>(values.size());
    return raw(ifd, tag, 1, n, std::move(values));
}
TiffBuilder& TiffBuilder::undefined(Ifd ifd, std::uint16_t tag, Bytes values) {
    const auto n = static_cast<std::uint32_t>(values.size());
    return raw(ifd, tag, 7, n, std::move(values));
}
// The count is the number of values, not of bytes: three shorts have count 3 and 6 bytes of data.
// The other numeric methods count the same way.
TiffBuilder& TiffBuilder::short_(Ifd ifd, std::uint16_t tag, std::vector<std::uint16_t> values) {
    Bytes b;
    for (auto v : values) put16(b, v);
    return raw(ifd, tag, 3, static_cast<std::uint32_t>(values.size()), std::move(b));
}
TiffBuilder& TiffBuilder::long_(Ifd ifd, std::uint16_t tag, std::vector<std::uint32_t> values) {
    Bytes b;
    for (auto v : values) put32(b, v);
    return raw(ifd, tag, 4, static_cast<std::uint32_t>(values.size()), std::move(b));
}
// A value is two 32-bit words, numerator first, so even a single one takes 8 bytes and is stored
// outside the entry.
TiffBuilder& TiffBuilder::rational(Ifd ifd, std::uint16_t tag,
                                   std::vector<std::pair<std::uint32_t, std::uint32_t>> values) {
    Bytes b;
    for (auto [n, d] : values) {
        put32(b, n);
        put32(b, d);
    }
    return raw(ifd, tag, 5, static_cast<std::uint32_t>(values.size()), std::move(b));
}
TiffBuilder& TiffBuilder::srational(Ifd ifd, std::uint16_t tag,
                                    std::vector<std::pair<std::int32_t, std::int32_t>> values) {
    Bytes b;
    for (auto [n, d] : values) {
        // The cast keeps the two's complement bits: -1 is written as FF FF FF FF in either byte
        // order.
        put32(b, static_cast<std::uint32_t>(n));
        put32(b, static_cast<std::uint32_t>(d));
    }
    return raw(ifd, tag, 10, static_cast<std::uint32_t>(values.size()), std::move(b));
}
TiffBuilder& TiffBuilder::sbyte(Ifd ifd, std::uint16_t tag, std::vector<std::int8_t> values) {
    Bytes b;
    for (auto v : values) b.push_back(static_cast<std::uint8_t>(v));
    return raw(ifd, tag, 6, static_cast<std::uint32_t>(values.size()), std::move(b));
}
TiffBuilder& TiffBuilder::sshort(Ifd ifd, std::uint16_t tag, std::vector<std::int16_t> values) {
    Bytes b;
    for (auto v : values) put16(b, static_cast<std::uint16_t>(v));
    return raw(ifd, tag, 8, static_cast<std::uint32_t>(values.size()), std::move(b));
}
TiffBuilder& TiffBuilder::slong(Ifd ifd, std::uint16_t tag, std::vector<std::int32_t> values) {
    Bytes b;
    for (auto v : values) put32(b, static_cast<std::uint32_t>(v));
    return raw(ifd, tag, 9, static_cast<std::uint32_t>(values.size()), std::move(b));
}
TiffBuilder& TiffBuilder::float_(Ifd ifd, std::uint16_t tag, std::vector<float> values) {
    Bytes b;
    // Writes the IEEE bit pattern, not a converted number: 1.0f becomes 0x3F800000.
    for (auto v : values) put32(b, std::bit_cast<std::uint32_t>(v));
    return raw(ifd, tag, 11, static_cast<std::uint32_t>(values.size()), std::move(b));
}
TiffBuilder& TiffBuilder::double_(Ifd ifd, std::uint16_t tag, std::vector<double> values) {
    Bytes b;
    for (auto v : values) put64(b, std::bit_cast<std::uint64_t>(v));
    return raw(ifd, tag, 12, static_cast<std::uint32_t>(values.size()), std::move(b));
}

// Puts the offset (513) and length (514) entries in IFD1 and keeps the JPEG aside. The length is
// known now, but the offset depends on the size of all the directories, so its entry carries a
// flag and build fills in the value.
TiffBuilder& TiffBuilder::thumbnail(Bytes jpeg) {
    m_thumbnail = std::move(jpeg);
    m_has_thumbnail = true;
    Entry off{513, 4, 1, Bytes(4, 0), std::nullopt, true};
    m_ifd1.push_back(off);
    Bytes len;
    put32(len, static_cast<std::uint32_t>(m_thumbnail.size()));
    m_ifd1.push_back(Entry{514, 4, 1, len, std::nullopt, false});
    return *this;
}

// Places the pointer at this position among its parent's entries, for tests that care about entry
// order; build appends those still missing. Interop hangs off the Exif directory, the others off
// IFD0. The four zero bytes are a placeholder for the offset that build writes.
TiffBuilder& TiffBuilder::pointer(Ifd sub) {
    const Ifd parent = sub == Ifd::Interop ? Ifd::Exif : Ifd::Ifd0;
    const std::uint16_t tag = sub == Ifd::Exif  ? 0x8769
                              : sub == Ifd::Gps ? 0x8825
                              : sub == Ifd::Sub ? 330
                                                : 0xA005;
    list(parent).push_back(Entry{tag, 4, 1, Bytes(4, 0), sub, false});
    return *this;
}

Bytes TiffBuilder::build() const {
    // Complete the lists with pointer entries that were not placed explicitly.
    TiffBuilder b = *this;
    auto has_pointer = [&](Ifd parent, Ifd sub) {
        for (const auto& e : b.list(parent)) {
            if (e.points_to == sub) return true;
        }
        return false;
    };
    // Interop has to come first. Its pointer goes into the Exif list, which may have been empty
    // until then, and only a non-empty Exif list gets a pointer from IFD0 on the next line.
    if (!b.m_interop.empty() && !has_pointer(Ifd::Exif, Ifd::Interop)) b.pointer(Ifd::Interop);
    if (!b.m_exif.empty() && !has_pointer(Ifd::Ifd0, Ifd::Exif)) b.pointer(Ifd::Exif);
    if (!b.m_gps.empty() && !has_pointer(Ifd::Ifd0, Ifd::Gps)) b.pointer(Ifd::Gps);
    if (!b.m_sub.empty() && !has_pointer(Ifd::Ifd0, Ifd::Sub)) b.pointer(Ifd::Sub);

    const Ifd order[] = {Ifd::Ifd0, Ifd::Exif, Ifd::Gps, Ifd::Interop, Ifd::Sub, Ifd::Ifd1};
    // Must match what the writing loop emits: a 2-byte count, 12 bytes per entry, a 4-byte link,
    // then the values longer than 4 bytes, each rounded up to an even size. An IFD0 with "Canon"
    // and "Canon EOS M50" takes 2 + 24 + 4 + 6 + 14 = 50 bytes.
    auto block_size = [&](Ifd ifd) {
        std::uint32_t size = 2 + 12 * static_cast<std::uint32_t>(b.list(ifd).size()) + 4;
        for (const auto& e : b.list(ifd)) {
            if (e.data.size() > 4)
                size += static_cast<std::uint32_t>((e.data.size() + 1) & ~std::size_t{1});
        }
        return size;
    };
    // Indexed by the enum value, not by the position in `order`. All offsets are settled before
    // any byte is written, since IFD0 points forward to later blocks. A skipped list keeps 0.
    std::uint32_t offsets[6] = {};
    // The first directory follows the 8-byte TIFF header. IFD0 is laid out even when it has no
    // entries, because the header points to it.
    std::uint32_t at = 8;
    for (Ifd ifd : order) {
        if (ifd != Ifd::Ifd0 && b.list(ifd).empty()) continue;
        offsets[static_cast<int>(ifd)] = at;
        at += block_size(ifd);
    }
    // The JPEG goes right behind the last block; with the 50-byte IFD0 alone that would be 58.
    const std::uint32_t thumb_at = at;

    Bytes out;
    if (m_order == Order::Little) {
        // The explicit length is needed because the text contains a NUL, which would otherwise end
        // the view early.
        append(out, std::string_view("II*\0", 4));
    } else {
        append(out, std::string_view("MM\0*", 4));
    }
    put32(out, 8);
    for (Ifd ifd : order) {
        const auto& entries = b.list(ifd);
        if (ifd != Ifd::Ifd0 && entries.empty()) continue;
        const std::uint32_t start = offsets[static_cast<int>(ifd)];
        // The first byte after this directory's link field, where its long values begin. For the
        // 50-byte example that is 8 + 30 = 38, with the model text following at 44.
        std::uint32_t data_at = start + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
        Bytes data;
        put16(out, static_cast<std::uint16_t>(entries.size()));
        for (const auto& e : entries) {
            put16(out, e.tag);
            put16(out, e.type);
            put32(out, e.count);
            // The last field of an entry holds either an offset or the value itself. Pointers and
            // the thumbnail offset are tested first, because their placeholder data is 4 bytes
            // long and would pass as an inline value.
            if (e.points_to) {
                put32(out, offsets[static_cast<int>(*e.points_to)]);
            } else if (e.thumb_offset) {
                put32(out, thumb_at);
            } else if (e.data.size() <= 4) {
                Bytes word = e.data;
                // Short values sit at the start of the field in both byte orders, so a big-endian
                // short 1 becomes 00 01 00 00.
                word.resize(4, 0);
                append(out, word);
            } else {
                // The offset is taken before the append, while data.size() is still the start of
                // this value.
                put32(out, data_at + static_cast<std::uint32_t>(data.size()));
                append(data, e.data);
                if (data.size() % 2) data.push_back(0);
            }
        }
        std::uint32_t next = 0;
        if (ifd == Ifd::Ifd0 && !b.m_ifd1.empty()) next = offsets[static_cast<int>(Ifd::Ifd1)];
        // With m_loop set, IFD1 links back to IFD0 at offset 8, giving a cycle that a reader has
        // to notice. It takes effect only if IFD1 has entries.
        if (ifd == Ifd::Ifd1 && m_loop) next = 8;
        put32(out, next);
        append(out, data);
    }
    if (m_has_thumbnail) append(out, m_thumbnail);
    return out;
}

// Builds a start marker, a JFIF segment and an Exif segment. An empty `rest` gets a plain end
// marker; otherwise `rest` must bring its own remaining segments.
Bytes jpeg_with_exif(const Bytes& tiff, const Bytes& rest) {
    Bytes out{0xFF, 0xD8};
    // APP0 JFIF first, as most cameras and editors write it.
    const Bytes jfif{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    out.push_back(0xFF);
    out.push_back(0xE0);
    be16(out, static_cast<std::uint16_t>(jfif.size() + 2));
    append(out, jfif);
    out.push_back(0xFF);
    out.push_back(0xE1);
    // The segment length counts its own 2 bytes and the 6-byte Exif prefix, hence + 8. The field
    // has 16 bits, so the TIFF may be at most 65527 bytes.
    be16(out, static_cast<std::uint16_t>(tiff.size() + 8));
    append(out, std::string_view("Exif\0\0", 6));
    append(out, tiff);
    if (rest.empty()) {
        out.push_back(0xFF);
        out.push_back(0xD9);
    } else {
        append(out, rest);
    }
    return out;
}

// Inserts the Exif segment directly after the start marker, ahead of the existing segments, and
// keeps the rest as it is. The input must have at least 2 bytes.
Bytes insert_exif_into_jpeg(const Bytes& jpeg, const Bytes& tiff) {
    Bytes out{jpeg.begin(), jpeg.begin() + 2};
    out.push_back(0xFF);
    out.push_back(0xE1);
    be16(out, static_cast<std::uint16_t>(tiff.size() + 8));
    append(out, std::string_view("Exif\0\0", 6));
    append(out, tiff);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// `after_idat` moves the eXIf chunk behind the image data, so a reader that stops at IDAT would
// miss it.
Bytes png_with_exif(const Bytes& tiff, bool after_idat) {
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    be32(ihdr, 1);
    be32(ihdr, 1);
    append(ihdr, Bytes{8, 2, 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    if (!after_idat) png_chunk(out, "eXIf", tiff);
    png_chunk(out, "IDAT",
              Bytes{0x78, 0x9C, 0x63, 0x60, 0x60, 0x60, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01});
    if (after_idat) png_chunk(out, "eXIf", tiff);
    png_chunk(out, "IEND", {});
    return out;
}

Bytes webp_with_exif(const Bytes& tiff) {
    Bytes chunks;
    append(chunks, std::string_view("VP8X"));
    le32(chunks, 10);
    // The 0x08 flag announces an EXIF chunk.
    append(chunks, Bytes{0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    append(chunks, std::string_view("EXIF"));
    le32(chunks, static_cast<std::uint32_t>(tiff.size()));
    append(chunks, tiff);
    // RIFF chunks start at even offsets. The pad byte is not part of the chunk length above, but
    // it does count in the outer RIFF size.
    if (tiff.size() % 2) chunks.push_back(0);
    Bytes out;
    append(out, std::string_view("RIFF"));
    // The RIFF size leaves out its own 8-byte header but includes the 4 bytes of "WEBP".
    le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
    append(out, std::string_view("WEBP"));
    append(out, chunks);
    return out;
}

Bytes box(std::string_view type, const Bytes& payload) {
    Bytes out;
    be32(out, static_cast<std::uint32_t>(payload.size() + 8));
    append(out, type);
    append(out, payload);
    return out;
}

// The 16 uuid bytes come after the usual 8-byte header and count in the size, so a 40-byte payload
// makes a 64-byte box.
Bytes uuid_box(const std::uint8_t (&uuid)[16], const Bytes& payload) {
    Bytes out;
    be32(out, static_cast<std::uint32_t>(payload.size() + 24));
    append(out, std::string_view("uuid"));
    out.insert(out.end(), uuid, uuid + 16);
    append(out, payload);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
}

// Stores the Exif item either in an idat box inside meta or in an mdat box after it. `brand` is
// written only as a compatible brand; the major brand stays "heic".
Bytes heif_with_exif(const Bytes& tiff, bool in_idat, std::string_view brand) {
    Bytes item;  // the Exif item: offset to the TIFF header, "Exif\0\0", the TIFF
    // The offset counts from the end of this field, so 6 skips the Exif prefix and lands on the
    // TIFF header.
    be32(item, 6);
    append(item, std::string_view("Exif\0\0", 6));
    append(item, tiff);

    Bytes ftyp_payload;
    append(ftyp_payload, std::string_view("heic"));
    be32(ftyp_payload, 0);
    append(ftyp_payload, brand);
    append(ftyp_payload, std::string_view("heic"));
    const Bytes ftyp = box("ftyp", ftyp_payload);

    Bytes hdlr{0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Two items: a coded image (1) and the Exif block (2).
    auto infe = [](std::uint16_t id, std::string_view type) {
        Bytes p{2, 0, 0, 0};
        be16(p, id);
        be16(p, 0);
        append(p, type);
        p.push_back(0);  // empty name
        return box("infe", p);
    };
    Bytes iinf_payload{0, 0, 0, 0};
    be16(iinf_payload, 2);
    append(iinf_payload, infe(1, "hvc1"));
    append(iinf_payload, infe(2, "Exif"));
    const Bytes iinf = box("iinf", iinf_payload);

    // iloc version 1: offset 4 bytes, length 4 bytes, base offset 0, index 0.
    auto make_iloc = [&](std::uint32_t exif_offset) {
        Bytes p{1, 0, 0, 0, 0x44, 0x00};
        be16(p, 2);
        // item 1: two bytes of dummy image data at offset 0 of the file (never read)
        be16(p, 1);
        be16(p, 0);
        be16(p, 0);
        be16(p, 1);
        be32(p, 0);
        be32(p, 2);
        be16(p, 2);
        // The construction method: 1 makes the extent offset relative to the idat payload, 0
        // relative to the start of the file.
        be16(p, in_idat ? 1 : 0);
        be16(p, 0);
        be16(p, 1);
        be32(p, exif_offset);
        be32(p, static_cast<std::uint32_t>(item.size()));
        return box("iloc", p);
    };
    const Bytes idat = in_idat ? box("idat", item) : Bytes{};
    auto make_meta = [&](std::uint32_t exif_offset) {
        Bytes p{0, 0, 0, 0};
        append(p, box("hdlr", hdlr));
        append(p, iinf);
        append(p, make_iloc(exif_offset));
        append(p, idat);
        return box("meta", p);
    };
    if (in_idat) return concat({ftyp, make_meta(0)});
    // The file offset depends on the size of meta, which itself holds that offset. As the field is
    // 4 bytes whatever its value, a trial box with 0 has the final size, and the second build can
    // use it.
    const Bytes meta_probe = make_meta(0);
    const std::uint32_t mdat_payload_at =
        static_cast<std::uint32_t>(ftyp.size() + meta_probe.size() + 8);
    return concat({ftyp, make_meta(mdat_payload_at), box("mdat", item)});
}

// Puts the JPEG at byte 160 and its offset and length in two big-endian words at 84 and 88. The
// overrides change only these words, so a test can point a reader elsewhere.
Bytes raf_with_jpeg(const Bytes& jpeg, std::optional<std::uint32_t> offset,
                    std::optional<std::uint32_t> length) {
    Bytes out;
    append(out, std::string_view("FUJIFILMCCD-RAW 0201FF383501"));
    out.resize(84, 0);
    const std::uint32_t at = 160;
    be32(out, offset.value_or(at));
    be32(out, length.value_or(static_cast<std::uint32_t>(jpeg.size())));
    out.resize(at, 0);
    append(out, jpeg);
    return out;
}

// The header is 16 bytes, with the version first and the JPEG length at byte 8. `length_field`
// replaces the declared length only; the JPEG bytes are appended unchanged.
Bytes thmb_payload(const Bytes& jpeg, std::uint8_t version,
                   std::optional<std::uint32_t> length_field) {
    Bytes p{version, 0, 0, 0};
    be16(p, 160);
    be16(p, 120);
    be32(p, length_field.value_or(static_cast<std::uint32_t>(jpeg.size())));
    be16(p, 1);
    be16(p, 0);
    append(p, jpeg);
    return p;
}

// Surrounds the metadata box with foreign boxes that a reader must skip. moov starts at 248, the
// metadata box at 320 and the CMT1 payload at 390; the CR3 tests cut files at 300 and 400, so
// changing a size ahead of these points moves what the cuts hit.
Bytes cr3_file(const Bytes& jpeg, const Bytes& cmt1) {
    static constexpr std::uint8_t kMeta[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                               0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
    static constexpr std::uint8_t kOther[16] = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                                0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};
    Bytes ftyp_payload;
    append(ftyp_payload, std::string_view("crx "));
    be32(ftyp_payload, 1);
    append(ftyp_payload, std::string_view("crx isom"));
    const Bytes meta = uuid_box(kMeta, concat({box("CNCV", Bytes(30, 'c')), box("CMT1", cmt1),
                                               box("THMB", thmb_payload(jpeg))}));
    const Bytes moov =
        box("moov", concat({uuid_box(kOther, Bytes(40, 2)), meta, box("trak", Bytes(100, 3))}));
    return concat({box("ftyp", ftyp_payload), uuid_box(kOther, Bytes(200, 4)), moov,
                   box("mdat", Bytes(50000, 5))});
}

// Has only the start and end markers of a JPEG around filler bytes, so it can't be decoded. Below
// 4 bytes there is no end marker, below 2 no marker at all.
Bytes fake_jpeg(std::size_t size, std::uint8_t fill) {
    Bytes b(size, fill);
    if (size >= 2) {
        b[0] = 0xFF;
        b[1] = 0xD8;
    }
    if (size >= 4) {
        b[size - 2] = 0xFF;
        b[size - 1] = 0xD9;
    }
    return b;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // One check covers a failed open as well, because the stream stays in its failed state through
    // the write.
    if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace tavo::exif::testing
