/*
 * Fills one SparseHeader from the metadata of a photo file: TIFF directories, the segments of a
 * JPEG head, or the boxes of a CR3 file. The JPEG and CR3 readers only find where TIFF data starts
 * and hand it to walk_tiff_ifds, together with its place in the file, so that preview offsets come
 * out counted from the file's start. The walkers may run several times on the same header and add
 * to it: the larger frame size wins, the first orientation stays, and a later text replaces an
 * earlier one. Damaged or absent data ends a walk early and leaves the fields already read in
 * place.
 */
#include "desktop/photos/header_metadata.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "exif/boxes.hpp"
#include "exif/bytes.hpp"
#include "exif/cr3.hpp"

namespace tavo::desktop {

namespace {

using exif::ExifField;
using exif::ExifGroup;
using exif::ExifValue;

// The preview container at the top level of a CR3 file.
constexpr exif::BoxUuid kCr3PreviewUuid{0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                        0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};
// What is read of a preview box to find its JPEG.
constexpr std::size_t kPreviewUuidRead = 160;
// The same for a PRVW box at the top level. Only the start of the JPEG and the length before it
// must lie in these bytes; the JPEG itself may run far past them.
constexpr std::size_t kPrvwRead = 128;

// The entry's value as a number, the way the value field holds it: first byte, first
// 16-bit number or first 32-bit number by type.
std::optional<std::uint32_t> entry_value(const ExifValue& v) {
    // The order matters only for types first_uint gives nothing for; each later line tries one
    // more stored type and takes its first element.
    if (auto u = v.first_uint()) return u;
    if (const auto* b = v.as<std::vector<std::uint8_t>>(); b && !b->empty()) return (*b)[0];
    if (const auto* b = v.as<std::vector<std::int8_t>>(); b && !b->empty())
        return static_cast<std::uint8_t>((*b)[0]);
    // Signed numbers pass through the unsigned type of their own width, so a 16-bit -1 becomes
    // 65535 and not 4294967295.
    if (const auto* s = v.as<std::vector<std::int16_t>>(); s && !s->empty())
        return static_cast<std::uint16_t>((*s)[0]);
    if (const auto* l = v.as<std::vector<std::int32_t>>(); l && !l->empty())
        return static_cast<std::uint32_t>((*l)[0]);
    if (const auto* u = v.as<exif::UnknownValue>()) return u->offset;
    return std::nullopt;
}

// Keeps the low 16 bits of entry_value, so a tag written as a 32-bit number still works: 6 stays
// 6, while 65537 would become 1.
std::optional<std::uint16_t> short_value(const ExifValue& v) {
    const auto u = entry_value(v);
    if (!u) return std::nullopt;
    return static_cast<std::uint16_t>(*u);
}

// The first rational as two unsigned numbers; a signed one only when neither is negative.
std::optional<std::pair<std::uint32_t, std::uint32_t>> first_rational(const ExifValue& v) {
    if (const auto* u = v.as<std::vector<exif::URational>>(); u && !u->empty())
        return std::make_pair((*u)[0].num, (*u)[0].denom);
    if (const auto* s = v.as<std::vector<exif::SRational>>(); s && !s->empty()) {
        if ((*s)[0].num < 0 || (*s)[0].denom < 0) return std::nullopt;
        return std::make_pair(static_cast<std::uint32_t>((*s)[0].num),
                              static_cast<std::uint32_t>((*s)[0].denom));
    }
    return std::nullopt;
}

// A rational used for a value: both numbers non-zero.
std::optional<float> positive_ratio(const ExifValue& v) {
    const auto r = first_rational(v);
    // A zero numerator counts as no value too, so 0/1 leaves the aperture or focal length in the
    // header as it was.
    if (!r || r->first == 0 || r->second == 0) return std::nullopt;
    return static_cast<float>(r->first) / static_cast<float>(r->second);
}

// NUL is trimmed along with white space because Exif texts end in one and are often padded with
// more.
bool is_trimmed(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result points into `s`; the caller keeps that string alive until it has copied the view.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_trimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_trimmed(s.back())) s.remove_suffix(1);
    return s;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of the year. January and
    // February therefore belong to the year before: 1970-01-01 is computed in year 1969.
    y -= m <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days. The -399 makes the division round down for negative
    // years, so that yoe stays within 0 to 399; year 0 in January reaches this as -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year. For months after February the -3 is added in unsigned
    // arithmetic and wraps to the right small number: March gives 0, January gives 10 and so day
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from the start of era 0 to 1970-01-01. For that date era is 4 and doe
    // is 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The two halves of a thumbnail's place arrive as separate tags in either order, so each stays
// empty until its tag is seen.
struct Thumbnail {
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> length;
};

}  // namespace

// Bounds the work a damaged or hostile directory chain can cause. Both walk_tiff_ifds and the CMT4
// reader parse with these limits.
exif::TiffLimits sparse_tiff_limits() {
    exif::TiffLimits limits;
    limits.max_directories = 15;
    limits.max_entries = 160;
    limits.max_sub_ifds = 8;
    return limits;
}

// Accepts a text stored as ASCII pieces or as plain bytes. A text that is empty after trimming
// gives none, so callers may take the first character of any result without a check.
std::optional<std::string> read_ascii_tag(const ExifValue& value) {
    std::string raw;
    if (const auto* pieces = value.as<std::vector<std::string>>()) {
        for (std::size_t i = 0; i < pieces->size(); ++i) {
            // Pieces are joined by the NUL that separated them. The trim below removes NULs at the
            // ends only, so one between two non-empty pieces stays in the text.
            if (i > 0) raw.push_back('\0');
            raw += (*pieces)[i];
        }
    } else if (const auto* bytes = value.as<std::vector<std::uint8_t>>()) {
        raw.assign(bytes->begin(), bytes->end());
    } else {
        return std::nullopt;
    }
    // Cut before the conversion, so a very long tag costs no more than the limit; a character
    // split by the cut is left to utf8_lossy.
    if (raw.size() > kMaxTextBytes) raw.resize(kMaxTextBytes);
    const std::string text = base::utf8_lossy(raw);
    // Trimmed three times because the two sets differ: padding NULs can hide Unicode spaces, and
    // removing those can bare more NULs.
    const std::string_view trimmed = trim_ascii(base::trim_unicode_white_space(trim_ascii(text)));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Gives milliseconds since 1970-01-01 for the clock time as written; no time zone is applied.
std::optional<std::int64_t> parse_exif_datetime(std::string_view text) {
    const std::string_view t = base::trim_unicode_white_space(text);
    // Exactly "YYYY:MM:DD HH:MM:SS".
    if (t.size() != 19) return std::nullopt;
    static constexpr std::string_view kShape = "dddd:dd:dd dd:dd:dd";
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        // Checking the whole shape first means that num below meets digits only, and the usual
        // blank forms with spaces for digits are refused here.
        if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return std::nullopt;
    }
    const auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The all-zero date some cameras write has month 0 and ends here, before the month is used as
    // an index into kDays.
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // February gets its 29th day in leap years only: 2000:02:29 passes and 1900:02:29 does not.
    if (day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // "1970:01:02 00:00:01" is 1 day, hence 1440 minutes, 86400000 ms, plus 1000 for the second:
    // 86401000.
    return ((days * 24 + hour) * 60 + minute) * 60000 + std::int64_t{second} * 1000;
}

// Reads the digits as a decimal fraction of a second, not as a count: "5" is 500 ms, "05" is 50 ms
// and "1234" is cut to 123 ms. Text without a leading digit gives 0.
std::int64_t parse_subsec_millis(std::string_view text) {
    const std::string_view t = base::trim_unicode_white_space(text);
    std::int64_t ms = 0;
    int used = 0;
    for (const char c : t) {
        if (c < '0' || c > '9' || used == 3) break;
        ms = ms * 10 + (c - '0');
        ++used;
    }
    // Missing places are filled with zeros; with no digit at all `used` is 0 and the loop is
    // skipped.
    for (; used > 0 && used < 3; ++used) ms *= 10;
    return ms;
}

std::optional<std::string> exposure_time_text(std::uint32_t num, std::uint32_t den) {
    if (num == 0 || den == 0) return std::nullopt;
    const float t = static_cast<float>(num) / static_cast<float>(den);
    // The integer division turns 10/1250 into "1/125s" and drops any remainder, so 3/10 reads
    // "1/3s". From one second up the time is written with one decimal, 5/2 as "2.5s".
    if (t < 1.0f) return fmt::format("1/{}s", std::max<std::uint32_t>(den / num, 1));
    return fmt::format("{:.1f}s", t);
}

// Degrees, minutes and seconds become decimal degrees: 48, 51 and 30 give 48 + 0.85 + 0.00833,
// about 48.8583. A part with a zero denominator counts as 0, but fewer than three parts give none.
// The sign comes later, from the reference tags.
std::optional<double> read_gps_coordinate(const ExifValue& value) {
    const auto* r = value.as<std::vector<exif::URational>>();
    if (r == nullptr || r->size() < 3) return std::nullopt;
    const auto part = [](const exif::URational& q) {
        return q.denom == 0 ? 0.0 : static_cast<double>(q.num) / q.denom;
    };
    return part((*r)[0]) + part((*r)[1]) / 60.0 + part((*r)[2]) / 3600.0;
}

void read_gps_ifd(const std::vector<ExifField>& fields, ExifGroup group, std::uint32_t directory,
                  SparseHeader& header) {
    bool south = false;
    bool west = false;
    std::optional<double> lat;
    std::optional<double> lon;
    std::size_t seen = 0;
    for (const ExifField& f : fields) {
        // Keeps to one directory, so a hemisphere letter from one never signs a coordinate from
        // another.
        if (f.group != group || f.directory != directory) continue;
        // Counts only the entries of this directory; past the limit, what was read so far is still
        // used.
        if (++seen > kMaxGpsEntries) break;
        const auto first_char = [&] {
            const auto text = read_ascii_tag(f.value);
            return text ? text->front() : '\0';
        };
        switch (f.tag) {
            case 1:
                south = first_char() == 'S';
                break;
            case 2:
                lat = read_gps_coordinate(f.value);
                break;
            case 3:
                west = first_char() == 'W';
                break;
            case 4:
                lon = read_gps_coordinate(f.value);
                break;
            default:
                break;
        }
    }
    // Latitude and longitude are stored together or not at all, and exactly 0, 0 is taken as no
    // position. The sign is applied after the loop, so the reference tag may come before or after
    // its coordinate; without one the value stays positive.
    if (!lat || !lon || (*lat == 0 && *lon == 0)) return;
    header.gps_lat = south ? -*lat : *lat;
    header.gps_lon = west ? -*lon : *lon;
}

// `base` is the place of the TIFF header in the file, from which the offsets inside the TIFF data
// count. Data that does not parse leaves the header untouched.
void walk_tiff_ifds(std::span<const std::uint8_t> tiff, SparseHeader& header, std::uint64_t base) {
    auto parsed = exif::parse_tiff_with_sub_ifds(tiff, sparse_tiff_limits());
    if (!parsed.ok()) return;
    const std::vector<ExifField>& fields = parsed->fields;

    std::vector<std::pair<std::uint32_t, Thumbnail>> thumbnails;
    // Pairs offset and length by directory, so the offset of one IFD is never joined with the
    // length of another. The reference is valid only until the next call, which may grow the
    // vector.
    const auto thumbnail_of = [&](std::uint32_t directory) -> Thumbnail& {
        for (auto& [d, t] : thumbnails)
            if (d == directory) return t;
        return thumbnails.emplace_back(directory, Thumbnail{}).second;
    };
    std::vector<std::uint32_t> gps_directories;

    for (const ExifField& f : fields) {
        const ExifValue& v = f.value;
        // GPS entries are only noted here and read one directory at a time after the loop, since
        // read_gps_ifd needs a directory's coordinates and references together.
        if (f.group == ExifGroup::Gps) {
            if (std::find(gps_directories.begin(), gps_directories.end(), f.directory) ==
                gps_directories.end())
                gps_directories.push_back(f.directory);
            continue;
        }
        // The tag alone decides, not the group. CMT2 of a CR3 file relies on this: its Exif tags
        // sit in the first IFD of their own TIFF data.
        switch (f.tag) {
            case 256:
            case 40962:
                // Several IFDs describe images of different sizes; the maximum keeps a thumbnail's
                // IFD from replacing the size of the photo.
                if (auto w = entry_value(v)) header.width = std::max(header.width, *w);
                break;
            case 257:
            case 40963:
                if (auto h = entry_value(v)) header.height = std::max(header.height, *h);
                break;
            case 271:
                if (auto t = read_ascii_tag(v)) header.camera_make = std::move(t);
                break;
            case 272:
                if (auto t = read_ascii_tag(v)) header.camera_model = std::move(t);
                break;
            case 42036:
                if (auto t = read_ascii_tag(v)) header.lens_model = std::move(t);
                break;
            case 274:
                // The first one stays, so the orientation of a later thumbnail IFD does not turn
                // the photo.
                if (!header.orientation) header.orientation = short_value(v);
                break;
            case 513:
                thumbnail_of(f.directory).offset = entry_value(v);
                break;
            case 514:
                thumbnail_of(f.directory).length = entry_value(v);
                break;
            case 33434:
                if (auto r = first_rational(v)) {
                    if (auto text = exposure_time_text(r->first, r->second))
                        header.shutter_text = std::move(text);
                }
                break;
            case 33437:
                // Rounded to one decimal, so a stored 2.79 shows as 2.8; the focal length below
                // goes to a whole number, 185/10 becoming 19.
                if (auto r = positive_ratio(v)) header.f_number = std::round(*r * 10.0f) / 10.0f;
                break;
            case 37386:
                if (auto r = positive_ratio(v)) header.focal_length = std::round(*r);
                break;
            case 34855:
                if (auto iso = entry_value(v)) header.iso = *iso;
                break;
            case 36867:
                if (auto text = read_ascii_tag(v)) {
                    if (auto t = parse_exif_datetime(*text)) {
                        header.has_capture_time = true;
                        header.capture_ms = *t;
                    }
                    // The text is kept even when it does not parse as a date; capture_ms changes
                    // only when it does.
                    header.capture_date_time_text = std::move(text);
                }
                break;
            case 37521: {
                const auto text = read_ascii_tag(v);
                header.capture_subsec_ms = text ? parse_subsec_millis(*text) : 0;
                break;
            }
            case 37380:
                // Zero and negative values are real settings here, so positive_ratio will not do;
                // -1/3 gives about -0.33. The second branch takes the value when it was written as
                // an unsigned rational.
                if (const auto* s = v.as<std::vector<exif::SRational>>(); s && !s->empty()) {
                    if ((*s)[0].denom != 0)
                        header.exposure_bias =
                            static_cast<float>((*s)[0].num) / static_cast<float>((*s)[0].denom);
                } else if (auto r = first_rational(v); r && r->second != 0) {
                    header.exposure_bias =
                        static_cast<float>(r->first) / static_cast<float>(r->second);
                }
                break;
            case 37383:
                if (auto m = short_value(v)) header.metering_mode = m;
                break;
            case 37385:
                if (auto m = short_value(v)) header.flash = m;
                break;
            case 41987:
                if (auto m = short_value(v)) header.white_balance = m;
                break;
            default:
                break;
        }
    }
    // The largest thumbnail of any IFD is the preview.
    for (const auto& [directory, t] : thumbnails) {
        // Compared with the length already in the header, so the largest also wins across several
        // calls; on a tie the earlier one stays. The place is not tested against the file size
        // here, which is why plan_jpeg_thumbnail tests it before use.
        if (t.offset && t.length && *t.offset != 0 && *t.length > header.preview_length) {
            header.preview_offset = base + *t.offset;
            header.preview_length = *t.length;
        }
    }
    for (const std::uint32_t d : gps_directories) read_gps_ifd(fields, ExifGroup::Gps, d, header);
}

void walk_jpeg_segments(std::span<const std::uint8_t> jpeg, SparseHeader& header,
                        std::uint64_t base) {
    for_each_jpeg_segment(
        jpeg, [&](std::uint8_t marker, std::span<const std::uint8_t> data, std::uint64_t at) {
            // The segment's length as its own field states it, which counts the field's two bytes.
            const std::size_t length = data.size() + 2;
            if (marker == 0xE1 && length > 10 && std::memcmp(data.data(), "Exif\0\0", 6) == 0) {
                // Skips the six identifier bytes. With APP1 directly after FF D8 the body is at 6
                // and the TIFF header at 12, so a thumbnail offset of 1000 becomes 1012 in the
                // file, plus `base`.
                walk_tiff_ifds(data.subspan(6), header, base + at + 6);
            } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC && length >= 7) {
                // The frame header holds one byte of sample precision, then height, then width;
                // length 7 means exactly these five bytes are there. C4, C8 and CC lie in the same
                // marker range but start no frame.
                const std::uint32_t height = exif::load_be16(&data[1]);
                const std::uint32_t width = exif::load_be16(&data[3]);
                if (width != 0 && height != 0) {
                    header.width = std::max(header.width, width);
                    header.height = std::max(header.height, height);
                }
            }
        });
}

// `data` may be only the first bytes of the box, while `box_end` is the full length counted from
// the same start. The result is the JPEG's start in `data` and its length, which never passes
// `box_end`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_jpeg_in_preview_box(
    std::span<const std::uint8_t> data, std::uint64_t box_end) {
    const std::size_t window = std::min(data.size(), kJpegStartSearch);
    std::size_t start = window;
    for (std::size_t i = 0; i + 3 <= window; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF) {
            start = i;
            break;
        }
    }
    if (start == window || start >= box_end) return std::nullopt;
    // A number before the JPEG is believed only when it is over 16 and fits the rest of the box.
    // With the start at 16 and a box end of 1016, 900 is taken but 2000 is refused.
    const auto stated = [&](std::size_t at) -> std::optional<std::uint64_t> {
        const std::uint64_t n = exif::load_be32(&data[at]);
        if (n > 16 && n <= box_end - start) return n;
        return std::nullopt;
    };
    // The four bytes directly before the JPEG are tried first, then the four before those; if
    // neither fits, the JPEG is taken to fill the box.
    if (start > 3) {
        if (auto n = stated(start - 4)) return std::make_pair(std::uint64_t{start}, *n);
    }
    if (start > 7) {
        if (auto n = stated(start - 8)) return std::make_pair(std::uint64_t{start}, *n);
    }
    return std::make_pair(std::uint64_t{start}, box_end - start);
}

namespace {

struct InnerBox {
    exif::FourCc type{};
    std::size_t content = 0;  // start of the content in the buffer
    std::size_t end = 0;      // end of the box in the buffer
};

// One box header inside a buffer; none when it is invalid or runs past the buffer.
std::optional<InnerBox> read_box_header(std::span<const std::uint8_t> buf, std::size_t at) {
    // Written as a subtraction so that a large `at` cannot overflow.
    if (at > buf.size() || buf.size() - at < 8) return std::nullopt;
    InnerBox box;
    std::copy_n(&buf[at + 4], 4, box.type.begin());
    std::uint64_t total = exif::load_be32(&buf[at]);
    std::size_t head = 8;
    // A 32-bit size of 1 announces a 64-bit size after the type, and 0 means the box runs to the
    // end of its container, here the buffer.
    if (total == 1) {
        if (buf.size() - at < 16) return std::nullopt;
        total = exif::load_be64(&buf[at + 8]);
        head = 16;
    } else if (total == 0) {
        total = buf.size() - at;
    }
    // The size includes the header, so a valid box ends at least 8 bytes past `at` and the walking
    // loops always advance. At 100 with size 24, the content is 108 to 124.
    if (total < head || total > buf.size() - at) return std::nullopt;
    box.content = at + head;
    box.end = at + static_cast<std::size_t>(total);
    return box;
}

// State shared by the steps of one CR3 read. THMB's place is held back in `thumbnail`, in file
// offsets, because a preview found later is preferred.
struct Cr3Walk {
    SparseHeader& header;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> thumbnail;
    bool preview_set = false;

    void thmb(std::span<const std::uint8_t> buf, const InnerBox& box, std::uint64_t base) {
        if (thumbnail) return;
        const auto content = buf.subspan(box.content, box.end - box.content);
        if (auto jpeg = find_jpeg_in_preview_box(content, content.size()))
            thumbnail = std::make_pair(base + box.content + jpeg->first, jpeg->second);
    }

    void metadata(std::span<const std::uint8_t> buf, std::size_t from, std::size_t to,
                  std::uint64_t base) {
        using exif::fourcc;
        // Cut at the end but not at the start: positions still count from `buf`, so `base` stays
        // right, and no inner box can reach past its uuid box.
        const auto inner = buf.subspan(0, to);
        std::size_t at = from;
        while (const auto box = read_box_header(inner, at)) {
            const auto content = inner.subspan(box->content, box->end - box->content);
            // Each CMT box has a TIFF header of its own, so its offsets count from the box
            // content. CMT4 needs the separate path because the parser gives its entries as the
            // ordinary first directory, which walk_tiff_ifds would not take for GPS.
            if (box->type == fourcc("CMT1") || box->type == fourcc("CMT2")) {
                walk_tiff_ifds(content, header, base + box->content);
            } else if (box->type == fourcc("CMT4")) {
                // A TIFF header whose first IFD is the GPS directory.
                if (auto gps = exif::parse_tiff_with_sub_ifds(content, sparse_tiff_limits());
                    gps.ok())
                    read_gps_ifd(gps->fields, ExifGroup::Tiff, 0, header);
            } else if (box->type == fourcc("THMB")) {
                thmb(inner, *box, base);
            }
            if (box->end <= at) break;
            at = box->end;
        }
    }

    void moov(std::span<const std::uint8_t> buf, std::uint64_t base) {
        using exif::fourcc;
        std::size_t at = 0;
        while (const auto box = read_box_header(buf, at)) {
            if (box->type == fourcc("THMB")) {
                thmb(buf, *box, base);
            } else if (box->type == fourcc("uuid") && box->end - box->content >= 16 &&
                       std::equal(exif::kCr3MetadataUuid.begin(), exif::kCr3MetadataUuid.end(),
                                  buf.begin() + box->content)) {
                // The 16 identifier bytes come first in the content; the inner boxes start after
                // them.
                metadata(buf, box->content + 16, box->end, base);
            }
            if (box->end <= at) break;
            at = box->end;
        }
    }

    // The JPEG after the PRVW tag of a preview box's first bytes.
    void preview(std::span<const std::uint8_t> read, std::size_t from, std::uint64_t content_at,
                 std::uint64_t content_length) {
        for (std::size_t k = from; k + 4 <= read.size(); ++k) {
            if (std::memcmp(&read[k], "PRVW", 4) != 0) continue;
            if (k + 4 >= read.size()) return;
            const auto data = read.subspan(k + 4);
            // The length passed counts from just after the tag, like `data`. It cannot wrap,
            // because `read` is never longer than the content. With the content at 1000, the tag
            // at 28 and the JPEG 12 bytes on, the preview is at 1044.
            if (auto jpeg = find_jpeg_in_preview_box(data, content_length - (k + 4))) {
                header.preview_offset = content_at + k + 4 + jpeg->first;
                header.preview_length = jpeg->second;
                preview_set = true;
            }
            // Only the first tag is tried, whether or not a JPEG follows it.
            return;
        }
    }
};

std::optional<std::vector<std::uint8_t>> read_content(exif::ByteReader& file, std::uint64_t at,
                                                      std::uint64_t count) {
    if (!file.seek(at).ok()) return std::nullopt;
    auto bytes = exif::read_bounded(file, count);
    if (!bytes.ok()) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

// Moves from box to box by their sizes and reads only the content it needs, so the image data
// itself is never loaded.
void read_cr3_boxes(exif::ByteReader& file, std::uint64_t size, SparseHeader& header) {
    using exif::fourcc;
    Cr3Walk walk{header, std::nullopt};
    std::uint64_t pos = 0;
    // `pos` never passes `size`, since each total is checked against what remains, so the
    // subtraction cannot wrap.
    for (std::size_t count = 0; count < kMaxCr3TopLevelBoxes && size - pos >= 8; ++count) {
        if (!file.seek(pos).ok()) break;
        auto box = exif::read_box_header(file);
        if (!box.ok()) break;
        const std::uint64_t head = box->large_size ? 16 : 8;
        const std::uint64_t total =
            box->size == 0 ? size - pos : (box->large_size ? *box->large_size : box->size);
        if (total < head || total > size - pos) break;
        const std::uint64_t content_at = pos + head;
        const std::uint64_t content_length = total - head;  // a uuid's identifier included
        if (box->type == fourcc("moov") && content_length <= kMaxCr3MoovContent) {
            // Without its content, a box is skipped and the walk goes on.
            if (auto content = read_content(file, content_at, content_length))
                walk.moov(*content, content_at);
        } else if (box->type == fourcc("uuid") && content_length > 23 && box->uuid &&
                   *box->uuid == kCr3PreviewUuid) {
            const auto n = std::min<std::uint64_t>(content_length, kPreviewUuidRead);
            if (auto read = read_content(file, content_at, n))
                walk.preview(*read, 16, content_at, content_length);
        } else if (box->type == fourcc("PRVW") && content_length >= 16) {
            const auto n = std::min<std::uint64_t>(content_length, kPrvwRead);
            if (auto read = read_content(file, content_at, n)) {
                if (auto jpeg = find_jpeg_in_preview_box(*read, content_length)) {
                    header.preview_offset = content_at + jpeg->first;
                    header.preview_length = jpeg->second;
                    walk.preview_set = true;
                }
            }
        }
        pos += total;
    }
    // THMB is used only when no preview box gave a JPEG. Either one replaces a place that the CMT
    // directories may have set.
    if (!walk.preview_set && walk.thumbnail) {
        header.preview_offset = walk.thumbnail->first;
        header.preview_length = walk.thumbnail->second;
    }
}

}  // namespace tavo::desktop
