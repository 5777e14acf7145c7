/*
 * Builds the inputs of the desktop tests: environment overrides, files with chosen times, and
 * photo bytes for several containers. Most photo builders turn an ExifFacts into a TIFF structure
 * through exif_tiff and wrap it in a JPEG or RAW layout, while the CR3 builder splits the same
 * facts over two structures. Sizes and offsets are computed from bytes already built, so the order
 * of the appends is part of each format. Apart from quadrant_jpeg, which runs a real encoder, the
 * image data made here is filler that suits header readers and not decoders.
 */
#include "desktop/tests/fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "jaypeg/compressor.hpp"

namespace tavo::desktop::testing {

namespace {

// A stand-in JPEG that starts as cameras write them (FF D8 FF), so that readers which
// look for a JPEG start find it.
Bytes camera_jpeg(std::size_t size) {
    Bytes b = exif::testing::fake_jpeg(size);
    // One byte is overwritten in place, so the length does not change; callers write that length
    // into their headers.
    if (b.size() >= 3) b[2] = 0xFF;
    return b;
}

}  // namespace

namespace fs = std::filesystem;
using exif::testing::Order;
using exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;

// The old value is copied before setenv or unsetenv runs, because the pointer from getenv may not
// outlive the change. An absent value unsets the variable, while an empty string sets it to empty
// text.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// A variable that did not exist before is removed again, not left empty. Two guards on one name
// must end in reverse order of creation, as nested scopes do, or the outer value is lost.
ScopedEnv::~ScopedEnv() {
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this single check covers both the open
    // and the write.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, const Bytes& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A file that cannot be opened yields an empty string, the same as an empty file, so a test that
// cares must check existence itself.
std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Both values are inserted without escaping, which lets a test write a rating that is not a
// number. Text with a quote or an ampersand must come already escaped to keep the XML well formed.
std::string rated_sidecar(std::string_view rating, std::string_view label) {
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"{}\" xmp:Label=\"{}\"/>"
        "</rdf:RDF></x:xmpmeta>",
        rating, label);
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("utimensat failed on " + path.string());
}

std::vector<std::string> list_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so sorting is what lets tests compare against a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TiffBuilder exif_tiff(const ExifFacts& f) { return exif_tiff(f, camera_jpeg(300)); }

TiffBuilder exif_tiff(const ExifFacts& f, const Bytes& thumbnail) {
    TiffBuilder b(Order::Little);
    // Each tag number is paired with its fact, and fractions are kept as numerator and
    // denominator: f_number {28, 10} is f/2.8. The ISO is narrowed to 16 bits, so values above
    // 65535 would wrap.
    b.long_(Ifd::Ifd0, 256, {f.width})
        .long_(Ifd::Ifd0, 257, {f.height})
        .ascii(Ifd::Ifd0, 271, f.make)
        .ascii(Ifd::Ifd0, 272, f.model)
        .short_(Ifd::Ifd0, 274, {f.orientation})
        .rational(Ifd::Exif, 33434, {f.exposure})
        .srational(Ifd::Exif, 33437, {f.f_number})
        .short_(Ifd::Exif, 34855, {static_cast<std::uint16_t>(f.iso)})
        .ascii(Ifd::Exif, 36867, f.date_time)
        .rational(Ifd::Exif, 37386, {f.focal})
        .ascii(Ifd::Exif, 37521, f.subsec)
        .ascii(Ifd::Exif, 42036, f.lens);
    // An empty thumbnail skips the call altogether, so the structure gets no thumbnail instead of
    // one of zero length.
    if (!thumbnail.empty()) b.thumbnail(thumbnail);
    return b;
}

namespace {

// Big-endian writers for JPEG, PNG and CR3 fields. The cast keeps the low byte of each shift, so
// 1067 (0x042B) becomes 04 2B and higher bits are dropped.
void be16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

Bytes jpeg_file(const ExifFacts& facts, std::uint16_t frame_width, std::uint16_t frame_height) {
    Bytes rest;
    // SOF0: length 17, precision 8, height, width, 3 components.
    rest.insert(rest.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
    // A JPEG frame header stores the height before the width, the reverse of this function's
    // parameters.
    be16(rest, frame_height);
    be16(rest, frame_width);
    // The component count, then three bytes each of id, sampling and table: 0x22 gives the first
    // component twice the resolution of the others both ways. With the fields above, that is 2 + 1
    // + 2 + 2 + 1 + 9 = 17 bytes, the stated length.
    rest.insert(rest.end(), {0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
    // SOS and a few entropy-coded bytes, then EOI.
    rest.insert(rest.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34,
                             0xFF, 0xD9});
    // The frame size is independent of the width and height in the facts (1600 by 1067 against
    // 6000 by 4000 by default), so a test can tell which of the two a reader used.
    return exif::testing::jpeg_with_exif(exif_tiff(facts).build(), rest);
}

Bytes png_file(std::uint32_t width, std::uint32_t height) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The chunk length counts only the data: two 4-byte sizes and five single bytes make 13,
    // without the chunk name or checksum.
    be32(out, 13);
    out.insert(out.end(), {'I', 'H', 'D', 'R'});
    be32(out, width);
    be32(out, height);
    // Bit depth 8, colour type 6, three zero method bytes, then four zeros in the checksum field
    // that are not computed. The file ends here with no image data, so it serves readers of the
    // header alone.
    out.insert(out.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
    return out;
}

Bytes tiff_raw_file(const ExifFacts& facts, std::size_t preview_size) {
    // Build once to learn the structure's length, then point the SubIFD at the JPEG
    // stored right after it.
    auto with_preview = [&](std::uint32_t at) {
        TiffBuilder b = exif_tiff(facts);
        b.long_(Ifd::Sub, 256, {facts.width})
            .long_(Ifd::Sub, 513, {at})
            .long_(Ifd::Sub, 514, {static_cast<std::uint32_t>(preview_size)});
        return b.build();
    };
    // The first pass can use offset 0 because the offset is a fixed-width LONG: its value does not
    // alter the length, so the second build has the same size and the JPEG lands exactly at that
    // size.
    Bytes out = with_preview(0);
    const auto at = static_cast<std::uint32_t>(out.size());
    out = with_preview(at);
    const Bytes jpeg = camera_jpeg(preview_size);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

Bytes raw_with_scan_preview(std::size_t preview_size) {
    Bytes raw = tiff_raw_file(ExifFacts{}, preview_size);
    // The preview is the last thing in the file, so its start is found by counting back from the
    // end.
    const std::size_t at = raw.size() - preview_size;
    // Turns the bytes after the start of image into a scan marker whose length, 2, covers only the
    // length field itself. The preview must hold at least 6 bytes, or these writes run past the
    // end of the buffer.
    raw[at + 2] = 0xFF;
    raw[at + 3] = 0xDA;
    raw[at + 4] = 0x00;
    raw[at + 5] = 0x02;
    return raw;
}

Bytes cr3_file(const ExifFacts& facts, std::size_t preview_size) {
    using exif::testing::box;
    using exif::testing::concat;
    using exif::testing::uuid_box;
    static constexpr std::uint8_t kMeta[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                               0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
    static constexpr std::uint8_t kPreview[16] = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                                  0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};
    Bytes ftyp;
    // The explicit length of 16 is needed because the literal contains zero bytes; without it the
    // view would end after the first four characters.
    for (char c : std::string_view("crx \0\0\0\1crx isom", 16))
        ftyp.push_back(static_cast<std::uint8_t>(c));

    // CMT1 is IFD0 alone; CMT2 holds the Exif tags in an IFD0 of its own.
    TiffBuilder cmt1(Order::Little);
    cmt1.long_(Ifd::Ifd0, 256, {facts.width})
        .long_(Ifd::Ifd0, 257, {facts.height})
        .ascii(Ifd::Ifd0, 271, facts.make)
        .ascii(Ifd::Ifd0, 272, facts.model)
        .short_(Ifd::Ifd0, 274, {facts.orientation});
    TiffBuilder cmt2(Order::Little);
    // The same tags that exif_tiff puts in the Exif directory, except the subsecond text, so a CR3
    // from here carries whole seconds only.
    cmt2.rational(Ifd::Ifd0, 33434, {facts.exposure})
        .srational(Ifd::Ifd0, 33437, {facts.f_number})
        .short_(Ifd::Ifd0, 34855, {static_cast<std::uint16_t>(facts.iso)})
        .ascii(Ifd::Ifd0, 36867, facts.date_time)
        .rational(Ifd::Ifd0, 37386, {facts.focal})
        .ascii(Ifd::Ifd0, 42036, facts.lens);

    // Sixteen bytes come before the JPEG: these six, three 16-bit values and the 32-bit JPEG
    // length. The length has to match the bytes appended below.
    Bytes prvw{0, 0, 0, 0, 0, 1};
    be16(prvw, 1620);
    be16(prvw, 1080);
    be16(prvw, 1);
    be32(prvw, static_cast<std::uint32_t>(preview_size));
    const Bytes jpeg = camera_jpeg(preview_size);
    prvw.insert(prvw.end(), jpeg.begin(), jpeg.end());

    const Bytes meta =
        uuid_box(kMeta, concat({box("CNCV", Bytes(30, 'c')), box("CMT1", cmt1.build()),
                                box("CMT2", cmt2.build()), box("CMT3", Bytes(64, 7)),
                                box("THMB", exif::testing::thmb_payload(camera_jpeg(200)))}));
    // Boxes are built from the inside out, since each one wraps finished content. In the file they
    // stand as ftyp, moov, the preview uuid box and mdat, with repeated bytes as filler where the
    // content does not matter.
    const Bytes moov = box("moov", concat({meta, box("trak", Bytes(100, 3))}));
    return concat({box("ftyp", ftyp), moov,
                   uuid_box(kPreview, concat({Bytes(8, 0), box("PRVW", prvw)})),
                   box("mdat", Bytes(5000, 5))});
}

Bytes quadrant_jpeg(std::uint32_t width, std::uint32_t height, int quality) {
    jaypeg::PixelImage image;
    image.width = width;
    image.height = height;
    image.components = 3;
    // The cast comes first so that the product is computed in size_t and not in 32 bits.
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // Halves use integer division, so an odd size gives the extra column or row to the
            // right or bottom: at width 5, columns 0 and 1 are left and 2 to 4 are right.
            const Rgb c = x < width / 2
                              ? (y < height / 2 ? kQuadrantTopLeft : kQuadrantBottomLeft)
                              : (y < height / 2 ? kQuadrantTopRight : kQuadrantBottomRight);
            // Rows are packed without padding, three bytes a pixel: at width 4, x 1 and y 2 start
            // at (2 * 4 + 1) * 3 = 27.
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    jaypeg::Compressor encoder;
    auto bytes = encoder.compress(image, static_cast<std::uint8_t>(quality));
    if (!bytes.ok()) throw std::runtime_error("quadrant_jpeg: " + bytes.error().to_string());
    return std::move(*bytes);
}

namespace {

// Little-endian writers for the Multi-Picture index, whose "II" mark announces that order: 0xB000
// is stored as 00 B0.
void le16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(Bytes& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

Bytes camera_jpeg_file(const ExifFacts& facts, const Bytes& photo, const Bytes& exif_thumbnail,
                       const Bytes& mpf_preview, std::uint32_t mpf_kind) {
    // SOI and the Exif block, then the photo's own segments after its SOI.
    Bytes out = exif::testing::jpeg_with_exif(exif_tiff(facts, exif_thumbnail).build());
    out.resize(out.size() - 2);  // the EOI the builder ends an empty image with
    // The photo's own start of image is dropped because the Exif part already opened the file with
    // one. The photo must therefore hold at least two bytes and begin with that marker.
    const Bytes rest(photo.begin() + 2, photo.end());
    if (mpf_preview.empty()) {
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }
    // A Multi-Picture index in APP2: the photo, then the preview stored after its EOI. Its
    // offsets count from the index's own byte-order mark.
    constexpr std::uint32_t kEntriesAt = 8 + 2 + 3 * 12 + 4;
    // The entries start at 50, after the header (8), the count (2), three 12-byte fields (36) and
    // the next-directory link (4). The body is then 4 + 50 + 32 = 86 bytes, counting the "MPF" tag
    // and two 16-byte entries.
    constexpr std::uint32_t kBodySize = 4 + kEntriesAt + 32;
    // The byte-order mark follows the segment's marker and length (4 bytes) and the "MPF" tag with
    // its zero (4 bytes).
    const std::size_t mark = out.size() + 4 + 4;
    const std::size_t photo_size = kBodySize + 4 + rest.size();
    // With 1000 bytes in out and 5000 in rest, the mark is at 1008, photo_size is 5090 and the
    // preview begins at 6090, so the stored offset is 5082.
    const auto preview_at = static_cast<std::uint32_t>(out.size() + photo_size - mark);
    Bytes seg{0xFF, 0xE2};
    // A JPEG segment length counts its own two bytes but not the marker, hence 88 for the 86-byte
    // body.
    be16(seg, kBodySize + 2);
    seg.insert(seg.end(), {'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0});
    le32(seg, 8);
    le16(seg, 3);
    le16(seg, 0xB000);
    le16(seg, 7);
    le32(seg, 4);
    seg.insert(seg.end(), {'0', '1', '0', '0'});
    le16(seg, 0xB001);
    le16(seg, 4);
    le32(seg, 1);
    le32(seg, 2);
    le16(seg, 0xB002);
    le16(seg, 7);
    // 32 bytes do not fit in the field's four value bytes, so the field holds the offset of the
    // entries instead. The two fields before it are small enough to store their value in place.
    le32(seg, 32);
    le32(seg, kEntriesAt);
    le32(seg, 0);  // no next directory
    le32(seg, 0x20030000);
    le32(seg, static_cast<std::uint32_t>(photo_size));
    // The first image is described by an offset of 0; only the preview's entry below carries a
    // real one.
    le32(seg, 0);
    le32(seg, 0);
    le32(seg, mpf_kind);
    le32(seg, static_cast<std::uint32_t>(mpf_preview.size()));
    le32(seg, preview_at);
    le32(seg, 0);
    out.insert(out.end(), seg.begin(), seg.end());
    out.insert(out.end(), rest.begin(), rest.end());
    // The preview must follow the photo directly, because preview_at was computed with nothing
    // between them.
    out.insert(out.end(), mpf_preview.begin(), mpf_preview.end());
    return out;
}

}  // namespace tavo::desktop::testing
