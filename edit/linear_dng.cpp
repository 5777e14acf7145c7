/*
 * Turns a 16-bit RGB image and its camera tags into the bytes of an uncompressed LinearRaw DNG,
 * and parses such bytes back. Writing builds the main directory twice: once with zero offsets to
 * measure it, then with the real offsets to emit it, and the pixels follow last. Reading turns a
 * directory into a list of bounds-checked views into the file, picks fields from it by tag number
 * and copies pixels and tags out, so the result does not depend on the input buffer. The preview
 * is written but not read back. No state is kept between calls.
 */
#include "edit/linear_dng.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "jaypeg/image_types.hpp"

namespace tavo::edit {
namespace {

// TIFF field types.
constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7,
                        kSRational = 10;

// One directory entry waiting to be written. `count` is the number of items, not bytes: three
// SHORTs have count 3 and 6 bytes of data.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> data;  // little-endian value bytes
};

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Entry shorts(std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
    Entry e{tag, kShort, static_cast<std::uint32_t>(values.size()), {}};
    for (auto v : values) put16(e.data, v);
    return e;
}
Entry longs(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
    Entry e{tag, kLong, static_cast<std::uint32_t>(values.size()), {}};
    for (auto v : values) put32(e.data, v);
    return e;
}
// The count is the byte count, so `type` must be one whose items are one byte long.
Entry bytes(std::uint16_t tag, std::uint16_t type, std::span<const std::uint8_t> values) {
    Entry e{tag, type, static_cast<std::uint32_t>(values.size()), {}};
    e.data.assign(values.begin(), values.end());
    return e;
}
Entry ascii(std::uint16_t tag, const std::string& text) {
    // The terminating NUL belongs to the value and is counted: "abc" has count 4 and still fits
    // inline.
    Entry e{tag, kAscii, static_cast<std::uint32_t>(text.size() + 1), {}};
    e.data.assign(text.begin(), text.end());
    e.data.push_back(0);
    return e;
}
// Rationals with a fixed denominator, fine enough for shooting tags and matrices.
Entry rationals(std::uint16_t tag, bool is_signed, std::initializer_list<double> values) {
    Entry e{tag, is_signed ? kSRational : kRational, static_cast<std::uint32_t>(values.size()), {}};
    for (double v : values) {
        constexpr double kDen = 1'000'000.0;
        // A negative value goes through int32 so that its two's complement bits are stored:
        // -0.4985314 becomes -498531 over 1000000. The rounded numerator has to fit 32 bits, which
        // for unsigned values means staying below about 4294.97.
        const double num = std::round(v * kDen);
        put32(e.data, is_signed ? static_cast<std::uint32_t>(static_cast<std::int32_t>(num))
                                : static_cast<std::uint32_t>(num));
        put32(e.data, static_cast<std::uint32_t>(kDen));
    }
    return e;
}

// Rounds up to the next even number, 5 to 6 and 6 to 6, because values in the file start on even
// offsets.
std::size_t even(std::size_t n) { return n + (n & 1); }

// Must predict exactly what write_ifd emits, since linear_dng_head computes the file's offsets
// from it: a 2-byte entry count, 12 bytes per entry, a 4-byte link to the next directory, then
// each value longer than 4 bytes, padded to even length.
std::size_t ifd_size(const std::vector<Entry>& entries) {
    std::size_t size = 2 + 12 * entries.size() + 4;
    for (const auto& e : entries) {
        if (e.data.size() > 4) size += even(e.data.size());
    }
    return size;
}

// Writes the IFD at the buffer's end (which must be `offset`), its out-of-line values
// right after it.
void write_ifd(std::vector<std::uint8_t>& out, std::vector<Entry> entries, std::uint32_t next) {
    // TIFF wants entries in ascending tag order, and callers append optional tags such as 700
    // after higher ones. Sorting also fixes the order of the out-of-line values, so both loops
    // below must walk the same sorted list.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // The buffer's size is used as a file offset, so `out` must hold the file from its very first
    // byte. With a directory of 22 entries starting at 8, the first out-of-line value lands at 8 +
    // 2 + 264 + 4 = 278.
    const std::size_t start = out.size();
    std::size_t extra = start + 2 + 12 * entries.size() + 4;
    put16(out, static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        if (e.data.size() <= 4) {
            auto inline_value = e.data;
            // A short value sits at the front of the 4-byte slot with zeros behind it, which is
            // where the reader looks for it.
            inline_value.resize(4, 0);
            out.insert(out.end(), inline_value.begin(), inline_value.end());
        } else {
            put32(out, static_cast<std::uint32_t>(extra));
            extra += even(e.data.size());
        }
    }
    put32(out, next);
    // Second pass over the same entries: each value lands at the offset promised above only if the
    // skipping and padding here match the way `extra` was advanced.
    for (const auto& e : entries) {
        if (e.data.size() <= 4) continue;
        out.insert(out.end(), e.data.begin(), e.data.end());
        if (e.data.size() & 1) out.push_back(0);
    }
}

// XYZ (D65) to linear sRGB: the colour matrix of a "camera" whose native space is
// linear sRGB, so that raw converters render the stored pixels as they are.
constexpr double kXyzToSrgb[9] = {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                                  0.0415560, 0.0556434,  -0.2040259, 1.0572252};

// Little-endian reads, bounds checked by the callers.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Bytes per item, or 0 for a type that is not handled; read_ifd skips fields for which it gets 0.
std::size_t type_size(std::uint16_t type) {
    switch (type) {
        case kByte:
        case kAscii:
        case kUndefined:
            return 1;
        case kShort:
            return 2;
        case kLong:
            return 4;
        case kRational:
        case kSRational:
            return 8;
        default:
            return 0;
    }
}

// A field as found in a file. `value` is a view of exactly `count` items inside the file's bytes,
// so it must not outlive them; the getters below rely on that length instead of checking bounds
// again.
struct Field {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::span<const std::uint8_t> value;
};

using Fields = std::vector<std::pair<std::uint16_t, Field>>;

base::Result<Fields> read_ifd(std::span<const std::uint8_t> file, std::uint32_t offset) {
    // The offset is compared first, so that the subtraction cannot wrap below zero; the strip and
    // value checks further down follow the same pattern.
    if (offset > file.size() || file.size() - offset < 2) {
        return base::Error("DNG directory lies outside the file");
    }
    const std::uint16_t n = get16(file, offset);
    if (file.size() - offset - 2 < std::size_t{n} * 12) {
        return base::Error("DNG directory lies outside the file");
    }
    Fields fields;
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::size_t at = offset + 2 + std::size_t{i} * 12;
        Field f{get16(file, at + 2), get32(file, at + 4), {}};
        const std::size_t unit = type_size(f.type);
        if (unit == 0) continue;  // a type this reader does not use
        // Computed in 64 bits, so a huge count taken from the file cannot wrap to a small size and
        // pass the bounds check.
        const std::uint64_t size = std::uint64_t{unit} * f.count;
        if (size <= 4) {
            f.value = file.subspan(at + 8, static_cast<std::size_t>(size));
        } else {
            const std::uint32_t where = get32(file, at + 8);
            // One used field that points outside the file fails the whole directory, not just that
            // field.
            if (where > file.size() || file.size() - where < size) {
                return base::Error::format("DNG tag {} lies outside the file", get16(file, at));
            }
            f.value = file.subspan(where, static_cast<std::size_t>(size));
        }
        fields.emplace_back(get16(file, at), f);
    }
    return fields;
}

// Returns the first match when a tag is repeated. The pointer leads into `fields` and is valid
// only while that list lives unchanged.
const Field* find(const Fields& fields, std::uint16_t tag) {
    for (const auto& [t, f] : fields) {
        if (t == tag) return &f;
    }
    return nullptr;
}

// Item `i` of an integer field (SHORT or LONG).
std::optional<std::uint32_t> integer(const Field* f, std::uint32_t i = 0) {
    // A missing field, an index past the end and a non-integer type all give nothing, so callers
    // can pass the result of find() straight in.
    if (f == nullptr || i >= f->count) return std::nullopt;
    if (f->type == kShort) return get16(f->value, i * 2);
    if (f->type == kLong) return get32(f->value, i * 4);
    return std::nullopt;
}

// Reads only the first item. A zero denominator counts as no value, which keeps infinities and NaN
// out of the camera tags.
std::optional<double> rational(const Field* f) {
    if (f == nullptr || f->count < 1 || (f->type != kRational && f->type != kSRational)) {
        return std::nullopt;
    }
    const std::uint32_t den = get32(f->value, 4);
    if (den == 0) return std::nullopt;
    const std::uint32_t num = get32(f->value, 0);
    return f->type == kSRational ? static_cast<std::int32_t>(num) / static_cast<double>(den)
                                 : num / static_cast<double>(den);
}

std::string text(const Field* f) {
    if (f == nullptr) return {};
    std::string s(f->value.begin(), f->value.end());
    // Cuts at the first NUL; a value without one is taken whole, and a missing field gives an
    // empty string.
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

}  // namespace

// Builds everything that precedes the pixels. The size of the returned buffer is the strip's
// offset, so the samples must be appended directly behind it.
std::vector<std::uint8_t> linear_dng_head(const LinearDng& dng) {
    const auto& img = dng.image;
    const CameraTags& cam = dng.camera;

    std::vector<Entry> exif;
    if (cam.exposure_time) exif.push_back(rationals(33434, false, {*cam.exposure_time}));
    if (cam.f_number) exif.push_back(rationals(33437, false, {*cam.f_number}));
    // The tag is a SHORT, so larger values are capped: 102400 is stored as 65535.
    if (cam.iso)
        exif.push_back(
            shorts(34855, {static_cast<std::uint16_t>(std::min<std::uint32_t>(*cam.iso, 65535))}));
    if (!cam.date_time_original.empty()) exif.push_back(ascii(36867, cam.date_time_original));
    if (cam.focal_length) exif.push_back(rationals(37386, false, {*cam.focal_length}));
    if (!cam.lens_model.empty()) exif.push_back(ascii(42036, cam.lens_model));

    // Three samples of 2 bytes per pixel in a single strip: a 4x2 image takes 48 bytes.
    const std::uint32_t strip_bytes = img.width * img.height * 6;
    const std::string unique_model =
        cam.make.empty() && cam.model.empty() ? "Tavo Linear" : cam.make + " " + cam.model;
    const std::uint8_t dng_version[4] = {1, 4, 0, 0};
    const std::uint8_t backward_version[4] = {1, 1, 0, 0};
    // Called once with zeros to measure and once with real offsets; the set of entries must be the
    // same both times, or the measured layout would not match the written one.
    auto ifd0_entries = [&](std::uint32_t strip_offset, std::uint32_t exif_offset) {
        std::vector<Entry> e{
            longs(254, {0}),
            longs(256, {img.width}),
            longs(257, {img.height}),
            shorts(258, {16, 16, 16}),
            shorts(259, {1}),
            shorts(262, {34892}),
            ascii(271, cam.make.empty() ? "Tavo" : cam.make),
            ascii(272, cam.model.empty() ? "Linear" : cam.model),
            longs(273, {strip_offset}),
            shorts(274, {cam.orientation}),
            shorts(277, {3}),
            longs(278, {img.height}),
            longs(279, {strip_bytes}),
            shorts(284, {1}),
            ascii(305, "tavo-dng-convert"),
            bytes(50706, kByte, dng_version),
            bytes(50707, kByte, backward_version),
            ascii(50708, unique_model),
            shorts(50717, {65535, 65535, 65535}),
            rationals(50721, true,
                      {kXyzToSrgb[0], kXyzToSrgb[1], kXyzToSrgb[2], kXyzToSrgb[3], kXyzToSrgb[4],
                       kXyzToSrgb[5], kXyzToSrgb[6], kXyzToSrgb[7], kXyzToSrgb[8]}),
            rationals(50728, false, {1.0, 1.0, 1.0}),
            shorts(50778, {21}),
        };
        if (!dng.xmp.empty()) {
            e.push_back(bytes(
                700, kByte,
                std::span(reinterpret_cast<const std::uint8_t*>(dng.xmp.data()), dng.xmp.size())));
        }
        // Without Exif entries no directory is written at that offset, so the pointer to it is
        // left out as well.
        if (!exif.empty()) e.push_back(longs(34665, {exif_offset}));
        return e;
    };
    auto ifd1_entries = [&](std::uint32_t jpeg_offset) {
        return std::vector<Entry>{longs(254, {1}), longs(256, {dng.preview_width}),
                                  longs(257, {dng.preview_height}), longs(513, {jpeg_offset}),
                                  longs(514, {static_cast<std::uint32_t>(dng.preview.size())})};
    };

    // Every offset is a single LONG stored inline, so sizes do not depend on the values.
    const bool has_preview = !dng.preview.empty();
    // File order is header, IFD0, Exif, IFD1, preview, strip, and an absent part takes no room.
    // Only the preview can have an odd length: one of 101 bytes at 600 ends at 701, and the strip
    // starts at 702.
    const std::size_t ifd0_at = 8;
    const std::size_t exif_at = ifd0_at + ifd_size(ifd0_entries(0, 0));
    const std::size_t ifd1_at = exif_at + (exif.empty() ? 0 : ifd_size(exif));
    const std::size_t jpeg_at = ifd1_at + (has_preview ? ifd_size(ifd1_entries(0)) : 0);
    const std::size_t strip_at = even(jpeg_at + dng.preview.size());

    std::vector<std::uint8_t> out;
    out.reserve(strip_at);
    out.insert(out.end(), {'I', 'I', 42, 0});
    put32(out, static_cast<std::uint32_t>(ifd0_at));
    // The parts must be written in the order in which they were measured, so that each starts at
    // its computed offset. IFD0 links to IFD1 only when there is a preview; 0 ends the chain.
    write_ifd(
        out,
        ifd0_entries(static_cast<std::uint32_t>(strip_at), static_cast<std::uint32_t>(exif_at)),
        has_preview ? static_cast<std::uint32_t>(ifd1_at) : 0);
    if (!exif.empty()) write_ifd(out, exif, 0);
    if (has_preview) {
        write_ifd(out, ifd1_entries(static_cast<std::uint32_t>(jpeg_at)), 0);
        out.insert(out.end(), dng.preview.begin(), dng.preview.end());
    }
    // Adds the padding byte after a preview of odd length, and nothing otherwise.
    out.resize(strip_at, 0);
    return out;
}

// `pixels` must hold width * height * 3 samples, because the head already states the strip size
// from the image's dimensions.
std::vector<std::uint8_t> write_linear_dng(const LinearDng& dng) {
    std::vector<std::uint8_t> out = linear_dng_head(dng);
    const auto& pixels = dng.image.pixels;
    // Samples are little-endian in the file, so on a little-endian host their memory can be copied
    // as it is; other hosts write them byte by byte.
    if constexpr (std::endian::native == std::endian::little) {
        const std::size_t strip_at = out.size();
        out.resize(strip_at + pixels.size() * 2);
        std::memcpy(out.data() + strip_at, pixels.data(), pixels.size() * 2);
    } else {
        out.reserve(out.size() + pixels.size() * 2);
        for (std::uint16_t v : pixels) put16(out, v);
    }
    return out;
}

base::Result<LinearDng> read_linear_dng(std::span<const std::uint8_t> file) {
    // The size test comes first because the header reads here and below need 8 bytes.
    if (file.size() < 8 || file[0] != 'I' || file[1] != 'I' || get16(file, 2) != 42) {
        return base::Error("not a LinearRaw DNG: no little-endian TIFF header");
    }
    TAVO_TRY(Fields ifd0, read_ifd(file, get32(file, 4)));
    // A missing 262 or 277 fails the comparison, while a missing 259 or 284 counts as 1.
    if (integer(find(ifd0, 262)) != 34892u || integer(find(ifd0, 277)) != 3u ||
        integer(find(ifd0, 259)).value_or(1) != 1 || integer(find(ifd0, 284)).value_or(1) != 1) {
        return base::Error("not a LinearRaw DNG: IFD0 holds no uncompressed LinearRaw RGB image");
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
        if (integer(find(ifd0, 258), i) != 16u) {
            return base::Error("not a LinearRaw DNG: samples are not 16-bit");
        }
    }
    LinearDng dng;
    const auto width = integer(find(ifd0, 256));
    const auto height = integer(find(ifd0, 257));
    if (!width || !height || *width == 0 || *height == 0) {
        return base::Error("LinearRaw DNG has no image size");
    }
    // Checked before memory is reserved for the pixels, since the dimensions come from the file.
    if (!jaypeg::within_pixel_budget(*width, *height)) {
        return base::Error::format("LinearRaw DNG of {}x{} pixels is more than the limit", *width,
                                   *height);
    }
    const std::uint64_t need = std::uint64_t{*width} * *height * 6;
    const Field* offsets = find(ifd0, 273);
    const Field* counts = find(ifd0, 279);
    if (offsets == nullptr || counts == nullptr || offsets->count != counts->count) {
        return base::Error("LinearRaw DNG has no strips");
    }
    std::uint64_t total = 0;
    // Validates each strip before any is copied; the copy loop below dereferences the same lookups
    // without testing them. With no strips the total stays 0, which never equals the non-zero size
    // needed.
    for (std::uint32_t i = 0; i < offsets->count; ++i) {
        const auto at = integer(offsets, i), size = integer(counts, i);
        if (!at || !size || *at > file.size() || file.size() - *at < *size) {
            return base::Error("LinearRaw DNG strip lies outside the file");
        }
        total += *size;
    }
    if (total != need) {
        return base::Error::format("LinearRaw DNG strips hold {} bytes, the image needs {}", total,
                                   need);
    }
    dng.image.width = *width;
    dng.image.height = *height;
    dng.image.pixels.reserve(static_cast<std::size_t>(need / 2));
    for (std::uint32_t i = 0; i < offsets->count; ++i) {
        const std::uint32_t at = *integer(offsets, i), size = *integer(counts, i);
        for (std::uint32_t k = 0; k + 1 < size; k += 2) {
            dng.image.pixels.push_back(get16(file, std::size_t{at} + k));
        }
    }
    // An odd strip loses its last byte in the loop above. Strips of 5 and 7 bytes add up to the 12
    // needed for two pixels but yield only 5 samples, so they are refused here.
    if (dng.image.pixels.size() * 2 != need) {
        return base::Error("LinearRaw DNG strips split a sample");
    }

    CameraTags& cam = dng.camera;
    cam.make = text(find(ifd0, 271));
    cam.model = text(find(ifd0, 272));
    // Values outside 1 to 8, or none, become 1.
    const auto orientation = integer(find(ifd0, 274)).value_or(1);
    cam.orientation = orientation >= 1 && orientation <= 8 ? static_cast<std::uint16_t>(orientation)
                                                           : std::uint16_t{1};
    if (const Field* xmp = find(ifd0, 700)) dng.xmp.assign(xmp->value.begin(), xmp->value.end());
    if (const auto exif_at = integer(find(ifd0, 34665))) {
        // Exif is optional: if its directory cannot be read, these tags keep their defaults and
        // the image is still returned.
        if (auto exif = read_ifd(file, *exif_at); exif.ok()) {
            cam.exposure_time = rational(find(*exif, 33434));
            cam.f_number = rational(find(*exif, 33437));
            cam.iso = integer(find(*exif, 34855));
            cam.date_time_original = text(find(*exif, 36867));
            cam.focal_length = rational(find(*exif, 37386));
            cam.lens_model = text(find(*exif, 42036));
        }
    }
    return dng;
}

}  // namespace tavo::edit
