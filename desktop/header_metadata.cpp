/*
 * Fills one HeaderMetadata record from TIFF, JPEG and CR3 header bytes. parse_tiff_metadata does
 * the field work: the JPEG walker hands it the Exif segment and the CR3 reader hands it the CMT1
 * and CMT2 boxes, each with the place where those bytes start in the file, so that preview offsets
 * come out absolute. The calls share the caller's record and add to it: camera and lens names keep
 * the first value found, while pixel sizes only grow. For CR3 the order matters, because the PRVW
 * preview is looked for before the thumbnail that may stand in for it.
 */
#include "desktop/header_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "crthree/boxes.hpp"
#include "crthree/bytes.hpp"
#include "crthree/cr3.hpp"
#include "crthree/exif.hpp"
#include "crthree/exif_fields.hpp"

namespace tavo::desktop {

namespace {

using crthree::ExifField;
using crthree::ExifGroup;
using crthree::ExifValue;

// Metadata blocks of a CR3 file are small; anything larger is damage.
constexpr std::uint64_t kMaxCr3Block = 262144;

// The preview container at the top level of a CR3 file.
constexpr crthree::BoxUuid kCr3PreviewUuid{0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                           0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};

// Uses only the first string of the value and trims NULs and spaces at the end, then spaces at the
// start, so "  Canon " becomes "Canon". Text that is blank throughout gives none rather than an
// empty string, which leaves the slot open for a later field in set_first.
std::optional<std::string> first_text(const ExifValue& value) {
    const auto* pieces = value.as<std::vector<std::string>>();
    if (pieces == nullptr || pieces->empty()) return std::nullopt;
    std::string text = crthree::utf8_lossy((*pieces)[0]);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    const auto start = text.find_first_not_of(' ');
    if (start == std::string::npos) return std::nullopt;
    return text.substr(start);
}

// Tries each numeric form in turn: unsigned and signed ratios, float, double, then a plain
// integer. A zero denominator ends the search with none. The cast on the numerator makes the
// division floating point, so 28/10 gives 2.8 and not 2.
std::optional<double> first_ratio(const ExifValue& value) {
    if (const auto* u = value.as<std::vector<crthree::URational>>(); u && !u->empty()) {
        if ((*u)[0].denom == 0) return std::nullopt;
        return static_cast<double>((*u)[0].num) / (*u)[0].denom;
    }
    if (const auto* s = value.as<std::vector<crthree::SRational>>(); s && !s->empty()) {
        if ((*s)[0].denom == 0) return std::nullopt;
        return static_cast<double>((*s)[0].num) / (*s)[0].denom;
    }
    if (const auto* f = value.as<std::vector<float>>(); f && !f->empty()) return (*f)[0];
    if (const auto* d = value.as<std::vector<double>>(); d && !d->empty()) return (*d)[0];
    if (auto u = value.first_uint()) return *u;
    return std::nullopt;
}

std::optional<std::uint16_t> first_short(const ExifValue& value) {
    const auto u = value.first_uint();
    // Larger values are refused, not cut down: 65537 would otherwise be stored as 1.
    if (!u || *u > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*u);
}

// SubSecTimeOriginal as milliseconds: its digits are a decimal fraction of a second.
std::int64_t subsec_ms(std::string_view digits) {
    std::int64_t ms = 0;
    int used = 0;
    // Digits after the third are read but dropped, so "1234" gives 123. The first character that
    // is not a digit ends the number.
    for (const char c : digits) {
        if (c < '0' || c > '9') break;
        if (used < 3) {
            ms = ms * 10 + (c - '0');
            ++used;
        }
    }
    if (used == 0) return 0;
    // Pads short fractions on the right, because "5" means half a second: 5 becomes 50, then 500.
    while (used < 3) {
        ms *= 10;
        ++used;
    }
    return ms;
}

template <typename T>
void set_first(std::optional<T>& slot, std::optional<T> value) {
    if (!slot && value) slot = std::move(value);
}

}  // namespace

std::string shutter_speed_text(double t) {
    // Written as a negated comparison so that NaN is refused along with zero and negative times.
    if (!(t > 0) || !std::isfinite(t)) return {};
    if (t < 1) {
        // Rounds the reciprocal to a whole number: 0.004 gives 1/250s and 0.3, whose reciprocal is
        // 3.33, gives 1/3s.
        const auto n = static_cast<std::int64_t>(std::llround(1.0 / t));
        return fmt::format("1/{}s", std::max<std::int64_t>(n, 1));
    }
    return fmt::format("{:.1f}s", t);
}

void parse_tiff_metadata(std::span<const std::uint8_t> tiff, std::uint64_t file_offset,
                         HeaderMetadata& meta) {
    auto parsed = crthree::parse_tiff_with_sub_ifds(tiff);
    if (!parsed.ok()) return;

    // Carries the offset from tag 513 to the tag 514 that completes the pair; best_preview is the
    // longest length accepted so far in this call.
    std::optional<std::uint64_t> pending_offset;
    std::uint64_t best_preview = 0;
    for (const ExifField& f : parsed->fields) {
        // The chain after IFD0 (the thumbnail IFD) and the GPS block hold none of these.
        if (f.ifd != 0 || f.group == ExifGroup::Gps || f.group == ExifGroup::Interop) continue;
        const ExifValue& v = f.value;
        switch (f.tag) {
            case 271:
                set_first(meta.camera_make, first_text(v));
                break;
            case 272:
                set_first(meta.camera_model, first_text(v));
                break;
            case 42036:
                set_first(meta.lens_model, first_text(v));
                break;
            case 36867:
                if (!meta.has_capture_time) {
                    if (auto text = first_text(v)) {
                        // The flag, the milliseconds and the text are set together and only when
                        // the text parses. A date that cannot be read therefore leaves all three
                        // alone, and a later copy still gets its chance.
                        if (auto t = crthree::parse_exif_date_time(*text)) {
                            meta.has_capture_time = true;
                            meta.capture_ms = base::to_unix_millis(*t);
                            meta.capture_date_time_text = *text;
                        }
                    }
                }
                break;
            case 37521:
                if (auto text = first_text(v)) meta.capture_subsec_ms = subsec_ms(*text);
                break;
            case 33434:
                if (!meta.shutter_text) {
                    // A zero or negative time does not claim the slot, so a usable value further
                    // on can still fill it.
                    if (auto t = first_ratio(v); t && *t > 0) {
                        meta.shutter_text = shutter_speed_text(*t);
                    }
                }
                break;
            case 34855:
                // Zero stands for "not found yet" here and in the aperture and focal length cases
                // below, since those fields are not optional.
                if (meta.iso == 0) {
                    if (auto iso = v.first_uint()) meta.iso = *iso;
                }
                break;
            case 33437:
                if (meta.f_number == 0) {
                    // Keeps one decimal: a ratio of 1.7999 is stored as 1.8. The focal length
                    // below is rounded to a whole number, so 23.7 becomes 24.
                    if (auto r = first_ratio(v))
                        meta.f_number = static_cast<float>(std::round(*r * 10.0) / 10.0);
                }
                break;
            case 37386:
                if (meta.focal_length == 0) {
                    if (auto r = first_ratio(v))
                        meta.focal_length = static_cast<float>(std::round(*r));
                }
                break;
            case 274:
                set_first(meta.orientation, first_short(v));
                break;
            case 37380:
                if (!meta.exposure_bias) {
                    if (auto r = first_ratio(v)) meta.exposure_bias = static_cast<float>(*r);
                }
                break;
            case 37383:
                set_first(meta.metering_mode, first_short(v));
                break;
            case 37385:
                set_first(meta.flash, first_short(v));
                break;
            case 41987:
                set_first(meta.white_balance, first_short(v));
                break;
            case 256:
            case 40962:
                // A file can describe several images of different size, and taking the maximum
                // keeps a small one from winning: 160 followed by 6000, or the reverse, ends as
                // 6000. Width and height are raised independently.
                if (auto w = v.first_uint()) meta.width = std::max(meta.width, *w);
                break;
            case 257:
            case 40963:
                if (auto h = v.first_uint()) meta.height = std::max(meta.height, *h);
                break;
            case 513:
                pending_offset = v.first_uint();
                break;
            case 514:
                // Tags of one IFD are stored in order, so its 514 follows its own 513.
                if (pending_offset && *pending_offset > 0) {
                    const auto length = v.first_uint();
                    // Strictly greater, so of two previews with equal length the first stays, and
                    // a zero length is never taken. The stored offset counts from the start of the
                    // file: with the TIFF bytes at 12 and tag 513 holding 1000, it is 1012.
                    if (length && *length > best_preview) {
                        best_preview = *length;
                        meta.preview_offset = file_offset + *pending_offset;
                        meta.preview_length = *length;
                    }
                }
                // Forgets the offset even when the pair was not used, so that a later length
                // cannot be joined to an offset from another IFD.
                pending_offset.reset();
                break;
            default:
                break;
        }
    }
}

void parse_jpeg_segments(std::span<const std::uint8_t> jpeg, HeaderMetadata& meta,
                         std::uint64_t file_offset) {
    // Starts behind the two bytes FF D8, which are assumed and not checked. The loop needs four
    // bytes at i: FF, the marker and its two-byte length.
    std::size_t i = 2;
    while (i + 4 <= jpeg.size()) {
        if (jpeg[i] != 0xFF) return;
        const std::uint8_t marker = jpeg[i + 1];
        if (marker == 0xFF) {  // fill byte before a marker
            ++i;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length field
            i += 2;
            continue;
        }
        const std::size_t length = crthree::load_be16(&jpeg[i + 2]);
        // The length counts its own two bytes but not the marker, so a value below 2 is damage and
        // would make length - 2 wrap around. The segment ends at i + 2 + length, which must lie
        // inside the bytes given.
        if (length < 2 || i + 2 + length > jpeg.size()) return;
        const std::span<const std::uint8_t> payload = jpeg.subspan(i + 4, length - 2);
        if (marker == 0xE1 && payload.size() >= 6 &&
            std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
            // The TIFF data follows the marker and length (4 bytes) and the Exif signature (6
            // bytes). For a segment right after FF D8 in a file read from its start, that is 0 + 2
            // + 4 + 6 = 12.
            parse_tiff_metadata(payload.subspan(6), file_offset + i + 4 + 6, meta);
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC && payload.size() >= 5) {
            meta.height = std::max<std::uint32_t>(meta.height, crthree::load_be16(&payload[1]));
            meta.width = std::max<std::uint32_t>(meta.width, crthree::load_be16(&payload[3]));
        }
        i += 2 + length;
    }
}

namespace {

// Reads a box payload of at most kMaxCr3Block bytes at the reader's position.
std::optional<std::vector<std::uint8_t>> read_payload(crthree::ByteReader& file,
                                                      const crthree::BoxHeader& box) {
    const auto length = box.payload_length();
    // The limit is checked before the read, so a damaged length cannot ask for a huge buffer.
    if (!length || *length > kMaxCr3Block) return std::nullopt;
    auto bytes = crthree::read_bounded(file, *length);
    if (!bytes.ok()) return std::nullopt;
    return std::move(bytes).value();
}

// Walks the boxes that lie side by side from the reader's position to `end`. The reader must stand
// on a box header at the start. A box that has no known length or reaches past `end` stops the
// walk, but what was gathered from earlier boxes stays in the record.
void read_cr3_metadata_box(crthree::ByteReader& file, std::uint64_t end, HeaderMetadata& meta) {
    using crthree::fourcc;
    std::uint64_t thumb_offset = 0;
    std::uint64_t thumb_length = 0;
    while (file.position() < end) {
        const std::uint64_t start = file.position();
        auto header = crthree::read_box_header(file);
        if (!header.ok()) return;
        const auto payload_length = header->payload_length();
        if (!payload_length) return;
        const std::uint64_t payload_at = start + header->header_length();
        if (payload_at + *payload_length > end) return;
        const auto& type = header->type;
        // CMT1 holds IFD0, CMT2 the Exif IFD, each as a TIFF structure of its own; CMT3
        // (maker notes) and CMT4 (GPS) have nothing the photo record uses.
        if (type == fourcc("CMT1") || type == fourcc("CMT2")) {
            if (auto bytes = read_payload(file, *header))
                parse_tiff_metadata(*bytes, payload_at, meta);
        } else if (type == fourcc("THMB") && *payload_length >= 16) {
            // version/flags, width, height, JPEG length, reserved, then the JPEG.
            std::array<std::uint8_t, 16> head{};
            if (file.read_exact(head).ok()) {
                const std::uint64_t length = crthree::load_be32(&head[8]);
                // The payload was checked to hold at least 16 bytes, so the subtraction cannot
                // wrap.
                if (length > 0 && length <= *payload_length - 16) {
                    thumb_offset = payload_at + 16;
                    thumb_length = length;
                }
            }
        }
        // Seeks to the end of the box from its own start, so it does not matter how much of the
        // payload was read, or whether reading it failed.
        if (!file.seek(payload_at + *payload_length).ok()) return;
    }
    // The thumbnail is only a fallback, and this waits until the walk is over because a CMT box
    // after it may still supply a preview.
    if (meta.preview_offset == 0 && thumb_length > 0) {
        meta.preview_offset = thumb_offset;
        meta.preview_length = thumb_length;
    }
}

// The preview JPEG in the PRVW box: a 16-byte head whose last four bytes give the JPEG's
// length, then the JPEG.
void read_cr3_preview(crthree::ByteReader& file, std::uint64_t size, HeaderMetadata& meta) {
    using crthree::fourcc;
    if (!file.seek(0).ok()) return;
    auto outer = crthree::find_box(file, fourcc("uuid"), kCr3PreviewUuid, size);
    if (!outer.ok() || !*outer) return;
    const auto outer_length = (*outer)->payload_length();
    if (!outer_length || *outer_length < 8) return;
    // find_box leaves the reader at the start of the payload, so position plus length is the end
    // of the container.
    const std::uint64_t outer_end = file.position() + *outer_length;
    // Eight bytes stand before the first inner box; without the skip they would be read as a box
    // header.
    if (!file.skip(8).ok()) return;
    auto prvw = crthree::find_box(file, fourcc("PRVW"), std::nullopt, outer_end);
    if (!prvw.ok() || !*prvw) return;
    const auto prvw_length = (*prvw)->payload_length();
    // 18 bytes are the 16-byte head and the two bytes FF D8 that must open the JPEG. The same
    // minimum keeps the subtraction of 16 below from wrapping.
    if (!prvw_length || *prvw_length < 18) return;
    const std::uint64_t at = file.position();
    std::array<std::uint8_t, 18> head{};
    if (!file.read_exact(head).ok()) return;
    const std::uint64_t length = crthree::load_be32(&head[12]);
    if (length < 2 || length > *prvw_length - 16 || head[16] != 0xFF || head[17] != 0xD8) return;
    meta.preview_offset = at + 16;
    meta.preview_length = length;
}

}  // namespace

void parse_cr3_metadata(crthree::ByteReader& file, std::uint64_t size, HeaderMetadata& meta) {
    using crthree::fourcc;
    read_cr3_preview(file, size, meta);
    // The preview search has moved the reader, so the search for moov starts again from the top.
    // It runs whether or not a preview was found.
    if (!file.seek(0).ok()) return;
    auto moov = crthree::find_box(file, fourcc("moov"), std::nullopt, size);
    if (!moov.ok() || !*moov) return;
    const auto moov_length = (*moov)->payload_length();
    if (!moov_length) return;
    // Cut to the file size, so a box that claims more than the file holds cannot lead the inner
    // search past the end.
    const std::uint64_t moov_end = std::min(size, file.position() + *moov_length);
    auto metadata = crthree::find_box(file, fourcc("uuid"), crthree::kCr3MetadataUuid, moov_end);
    if (!metadata.ok() || !*metadata) return;
    const auto metadata_length = (*metadata)->payload_length();
    if (!metadata_length) return;
    read_cr3_metadata_box(file, std::min(moov_end, file.position() + *metadata_length), meta);
}

}  // namespace tavo::desktop
