/*
 * Opens a RAW file with LibRaw and condenses what it finds into a plain metadata record. During
 * the open, LibRaw calls back for each tag, and the callback collects image directories and
 * shooting tags in a heap-allocated context. The directories are then sorted by data length, which
 * the later description relies on to pick the smallest usable thumbnail. The handle owns the
 * context, so LibRaw and its stream live until the handle is destroyed. Errors leave as results,
 * and exceptions are stopped inside the callback.
 */
#include "libraw/raw_handle.hpp"
#include "base/utf8.hpp"
#include "libraw/bounded_open.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tavo::libraw {

// LibRaw holds this object's address as callback context during the open, so it lives on the heap
// and stays put when a RawHandle moves. The destructor body runs before the members are destroyed,
// so libraw_close still finds the stream alive.
struct RawHandle::Context {
    std::unique_ptr<BoundedOpenStream> stream;  // read by LibRaw until it is closed
    std::string path;
    std::vector<IfdImageRecord> records;
    ShootingTags tags;
    libraw_data_t* data = nullptr;

    ~Context() {
        if (data != nullptr) libraw_close(data);
    }
};

namespace {

// Bytes 01 02 give 258 in big-endian order and 513 in little-endian.
std::uint16_t order16(const unsigned char* b, bool big) {
    return big ? static_cast<std::uint16_t>((b[0] << 8) | b[1])
               : static_cast<std::uint16_t>((b[1] << 8) | b[0]);
}

std::uint32_t order32(const unsigned char* b, bool big) {
    return big ? (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                     (std::uint32_t{b[2]} << 8) | b[3]
               : (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) |
                     (std::uint32_t{b[1]} << 8) | b[0];
}

// TIFF field type codes: SHORT is 16 bits, LONG is 32 bits.
constexpr int kShort = 3;
constexpr int kLong = 4;

IfdImageRecord& append(std::vector<IfdImageRecord>& records, std::uint8_t ifd) {
    IfdImageRecord record;
    record.ifd = ifd;
    records.push_back(record);
    // The reference holds only until the next append, which may reallocate the vector.
    return records.back();
}

IfdImageRecord& last_for(std::vector<IfdImageRecord>& records, std::uint8_t ifd) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->ifd == ifd) return *it;
    }
    return append(records, ifd);
}

// The last record of this directory whose field is still absent, or a new one.
template <typename Field>
IfdImageRecord& last_without(std::vector<IfdImageRecord>& records, std::uint8_t ifd,
                             Field IfdImageRecord::* field) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->ifd == ifd) {
            // Only the newest record of the directory is considered. Offset 100, length 50, offset
            // 200 in one directory therefore gives two records: the second offset finds the field
            // taken and starts a new one.
            if (!((*it).*field).has_value()) return *it;
            break;
        }
    }
    return append(records, ifd);
}

// Stores one tag in the context. Each case reads its value first and touches the records only if
// that succeeded, so an entry of unexpected type or count leaves no empty record behind.
void handle_tag(RawHandle::Context& ctx, int tag_code, int type, int count, unsigned int ord,
                void* stream, INT64 base) {
    // LibRaw packs the directory number above the tag: 0x200111 is tag 273 (0x111) in directory 2.
    const int tag = tag_code & 0xFFFF;
    const auto ifd = static_cast<std::uint8_t>((tag_code >> 20) & 0xFF);
    // 0x4D4D is "MM", TIFF's mark for big-endian data.
    const bool big = (ord & 0xFFFF) == 0x4D4D;
    // Room for the largest read, three SHORTs of bits per sample.
    unsigned char buf[6];

    auto read_short = [&]() -> std::optional<std::uint16_t> {
        // Type and count are checked before reading, so a mismatched entry never reaches the
        // fixed-size buffer.
        if (type != kShort || count != 1 || !read_exif_value(stream, buf, 2, 1))
            return std::nullopt;
        return order16(buf, big);
    };
    auto read_long = [&]() -> std::optional<std::uint32_t> {
        if (type != kLong || count != 1 || !read_exif_value(stream, buf, 4, 1)) return std::nullopt;
        return order32(buf, big);
    };
    // TIFF allows image width and height as either SHORT or LONG.
    auto read_dimension = [&]() -> std::optional<std::uint32_t> {
        if (count != 1) return std::nullopt;
        if (type == kShort && read_exif_value(stream, buf, 2, 1)) return order16(buf, big);
        if (type == kLong && read_exif_value(stream, buf, 4, 1)) return order32(buf, big);
        return std::nullopt;
    };

    switch (tag) {
        case 256:
            if (auto v = read_dimension()) last_for(ctx.records, ifd).width = *v;
            return;
        case 257:
            if (auto v = read_dimension()) last_for(ctx.records, ifd).height = *v;
            return;
        case 258:
            if (type == kShort && count == 3 && read_exif_value(stream, buf, 2, 3)) {
                last_for(ctx.records, ifd).bits_per_sample = std::array<std::uint16_t, 3>{
                    order16(buf, big), order16(buf + 2, big), order16(buf + 4, big)};
            }
            return;
        case 259:
            if (auto v = read_short()) {
                // TIFF compression 1 is uncompressed, and 6 is old-style JPEG.
                last_for(ctx.records, ifd).compression = *v == 1   ? IfdCompression::Uncompressed
                                                         : *v == 6 ? IfdCompression::Jpeg
                                                                   : IfdCompression::Other;
            }
            return;
        // Strip offset and JPEG data offset fill the same field, as do the two length tags below.
        case 273:
        case 513:
            if (auto v = read_long()) {
                // Makes the offset relative to the file rather than to base. The sum is taken
                // modulo 2^32.
                const std::uint32_t offset = *v + static_cast<std::uint32_t>(base);
                last_without(ctx.records, ifd, &IfdImageRecord::offset).offset = offset;
            }
            return;
        case 279:
        case 514:
            if (auto v = read_long()) {
                last_without(ctx.records, ifd, &IfdImageRecord::length).length = *v;
                if (tag == 514) {
                    IfdImageRecord& last = last_for(ctx.records, ifd);
                    // A JPEG length tag implies JPEG data, but a compression already recorded
                    // wins. A compression tag that comes later overwrites this guess.
                    if (last.compression == IfdCompression::NotKnown) {
                        last.compression = IfdCompression::Jpeg;
                    }
                }
            }
            return;
        case 34850:
            if (auto v = read_short()) ctx.tags.exposure_program = *v;
            return;
        case 37385:
            if (auto v = read_short()) ctx.tags.flash = *v;
            return;
        case 41987:
            if (auto v = read_short()) ctx.tags.white_balance = *v;
            return;
        case 41992:
            if (auto v = read_short()) ctx.tags.contrast = *v;
            return;
        case 41993:
            if (auto v = read_short()) ctx.tags.saturation = *v;
            return;
        case 41994:
            if (auto v = read_short()) ctx.tags.sharpness = *v;
            return;
        default:
            return;
    }
}

}  // namespace

std::string text_of(const char* chars, std::size_t capacity) {
    // strnlen stops at the capacity, so an array filled to the end without a terminator is read no
    // further.
    const std::string_view s(chars, strnlen(chars, capacity));
    return base::is_valid_utf8(s) ? std::string(s) : std::string();
}

bool read_exif_value(void* stream, void* buffer, std::size_t size, std::size_t count) {
    if (stream == nullptr) return false;
    try {
        auto* in = static_cast<LibRaw_abstract_datastream*>(stream);
        // The stream reports how many items it read; a short read counts as failure. Exceptions
        // from the stream become false as well.
        return in->read(buffer, size, count) == static_cast<int>(count);
    } catch (...) {
        return false;
    }
}

void exif_parser_callback(void* context, int tag, int type, int len, unsigned int ord, void* ifp,
                          INT64 base) {
    if (context == nullptr) return;
    try {
        handle_tag(*static_cast<RawHandle::Context*>(context), tag, type, len, ord, ifp, base);
    } catch (...) {
        // Out of memory while recording a directory: the entry is skipped like any other
        // unreadable one; LibRaw's parse must not see an exception from us.
    }
}

bool preview_offset(const libraw_data_t* data, std::int64_t* offset) {
    if (data == nullptr) return false;
    // parent_class leads from the C structure back to the C++ object, the way to the internal
    // thumbnail offset. With null data, *offset keeps its old value.
    auto* owner = static_cast<LibRaw*>(data->parent_class);
    *offset = owner->get_internal_data_pointer()->internal_data.toffset;
    return true;
}

// The constructors and destructor are defined here, where Context is complete, because unique_ptr
// needs the full type to delete it.
RawHandle::RawHandle(std::unique_ptr<Context> context) : m_ctx(std::move(context)) {}
RawHandle::RawHandle(RawHandle&&) noexcept = default;
RawHandle& RawHandle::operator=(RawHandle&&) noexcept = default;
RawHandle::~RawHandle() = default;

// The accessors dereference m_ctx, which is null in a moved-from handle, so they must not be
// called on one.
libraw_data_t* RawHandle::data() const { return m_ctx->data; }
const std::string& RawHandle::path() const { return m_ctx->path; }
const std::vector<IfdImageRecord>& RawHandle::records() const { return m_ctx->records; }
const ShootingTags& RawHandle::shooting_tags() const { return m_ctx->tags; }

base::Result<RawHandle> open_libraw(const std::filesystem::path& path) {
    auto ctx = std::make_unique<RawHandle::Context>();
    ctx->data = libraw_init(0);
    if (ctx->data == nullptr) return LibRawError::interface("libraw_init failed").to_error();
    ctx->path = path.native();
    // Registered before the open, because the tags are reported while LibRaw parses the file. Any
    // early return below destroys ctx, which closes LibRaw.
    libraw_set_exifparser_handler(ctx->data, exif_parser_callback, ctx.get());

    if (!base::is_valid_utf8(ctx->path)) {
        return LibRawError::interface("Failed to convert file path to UTF8 string").to_error();
    }
    // A C string ends at the first null byte, so such a path would open a different, shorter name.
    if (ctx->path.find('\0') != std::string::npos) {
        return LibRawError::interface("Unexpected null bytes within file path").to_error();
    }
    const int code =
        open_bounded(*static_cast<LibRaw*>(ctx->data->parent_class), ctx->path, ctx->stream);
    // Detached on success and failure alike, so nothing LibRaw does later can add records or tags.
    libraw_set_exifparser_handler(ctx->data, nullptr, nullptr);
    if (code != LIBRAW_SUCCESS) return LibRawError::code(code).to_error();

    // Records without a length come first, then ascending lengths: 9000, none, 4000 becomes none,
    // 4000, 9000. Equal lengths keep the order in which they were parsed.
    std::stable_sort(ctx->records.begin(), ctx->records.end(),
                     [](const IfdImageRecord& a, const IfdImageRecord& b) {
                         if (!a.length) return b.length.has_value();
                         return b.length && *a.length < *b.length;
                     });
    libraw_output_params_t& params = ctx->data->params;
    params.user_qual = 0;
    // The sRGB curve: inverse power 1/2.4 with a linear toe of slope 12.92.
    params.gamm[0] = 1.0 / 2.4;
    params.gamm[1] = 12.92;
    params.use_camera_wb = 1;
    return RawHandle(std::move(ctx));
}

std::optional<base::Timestamp> wall_clock_from_libraw(std::int64_t timestamp) {
    // Zero stands for no capture time.
    if (timestamp == 0) return std::nullopt;
    const auto t = static_cast<std::time_t>(timestamp);
    std::tm fields{};
    gmtime_r(&t, &fields);
    fields.tm_isdst = -1;
    // The timestamp came from reading the camera's clock as local time; this recovers the zone
    // offset. In UTC+2, a camera time of 12:00 is stored as 10:00 UTC. Reading 10:00 as local
    // again gives 08:00, and the 2-hour difference added back yields 12:00. The -1 above lets
    // mktime decide on daylight saving.
    const std::time_t u = std::mktime(&fields);
    const std::int64_t wall = timestamp + (timestamp - static_cast<std::int64_t>(u));
    return base::Timestamp(std::chrono::seconds(wall));
}

RawMetadata read_libraw_metadata(RawHandle handle, std::optional<FileTime> modified) {
    return describe_libraw(handle, modified);  // the handle goes out of scope: LibRaw is closed
}

// Copies everything it needs out of LibRaw, so the record stays valid after the handle closes.
RawMetadata describe_libraw(const RawHandle& handle, std::optional<FileTime> modified) {
    const libraw_data_t& d = *handle.data();
    RawMetadata m;
    for (const IfdImageRecord& r : handle.records()) {
        // The records are sorted by length, so the first match is the smallest. Images of 64 KiB
        // or more are not taken as mini thumbnails.
        if (!r.offset || !r.length || *r.length >= 65536) continue;
        if (r.compression == IfdCompression::Jpeg) {
            m.mini_thumb = MiniThumbLocation{MiniThumbLocation::Kind::Jpeg, *r.offset, *r.length};
            break;
        }
        // Raw pixels need known dimensions and exactly 8 bits in each of three channels; an absent
        // bits_per_sample compares unequal.
        if (r.compression == IfdCompression::Uncompressed && r.width && r.height &&
            r.bits_per_sample == std::array<std::uint16_t, 3>{8, 8, 8}) {
            m.mini_thumb = MiniThumbLocation{MiniThumbLocation::Kind::Rgb, *r.offset, *r.length,
                                             *r.width, *r.height};
            break;
        }
    }
    preview_offset(&d, &m.preview_offset);
    m.preview_format =
        PreviewFormat::from_libraw(d.thumbnail.tformat, d.thumbnail.twidth, d.thumbnail.theight);
    m.preview_length = d.thumbnail.tlength;
    m.capture_time = wall_clock_from_libraw(static_cast<std::int64_t>(d.other.timestamp));

    const libraw_gps_info_t& gps = d.other.parsed_gps;
    // All-zero coordinates count as no position, even when LibRaw parsed a GPS block.
    const bool any_gps = gps.latitude[0] != 0 || gps.latitude[1] != 0 || gps.latitude[2] != 0 ||
                         gps.longitude[0] != 0 || gps.longitude[1] != 0 || gps.longitude[2] != 0;
    if (gps.gpsparsed != 0 && any_gps) {
        // Degrees, minutes and seconds become decimal degrees: 48, 30, 36 is 48 + 0.5 + 0.01 =
        // 48.51.
        float lat = gps.latitude[0] + gps.latitude[1] / 60.0f + gps.latitude[2] / 3600.0f;
        float lon = gps.longitude[0] + gps.longitude[1] / 60.0f + gps.longitude[2] / 3600.0f;
        // The hemisphere references give the sign: south and west are negative.
        if (gps.latref == 'S') lat = -lat;
        if (gps.longref == 'W') lon = -lon;
        m.location = std::pair{lat, lon};
    }

    m.make = text_of(d.idata.make, sizeof d.idata.make);
    m.model = text_of(d.idata.model, sizeof d.idata.model);
    m.software = text_of(d.idata.software, sizeof d.idata.software);
    m.color_description = text_of(d.idata.cdesc, sizeof d.idata.cdesc);
    m.colors = d.idata.colors;
    // Kept as raw bytes, with no UTF-8 check, unlike the texts around it.
    if (d.idata.xmplen > 0 && d.idata.xmpdata != nullptr) {
        m.xmp.assign(d.idata.xmpdata, d.idata.xmpdata + d.idata.xmplen);
    }
    m.body_serial = text_of(d.shootinginfo.BodySerial, sizeof d.shootinginfo.BodySerial);
    m.internal_body_serial =
        text_of(d.shootinginfo.InternalBodySerial, sizeof d.shootinginfo.InternalBodySerial);
    // The internal serial is the fallback. text_of returns an empty string for invalid UTF-8, so
    // an unreadable body serial falls through too.
    if (!m.body_serial.empty()) {
        m.serial = m.body_serial;
    } else if (!m.internal_body_serial.empty()) {
        m.serial = m.internal_body_serial;
    }
    m.lens_make = text_of(d.lens.LensMake, sizeof d.lens.LensMake);
    m.lens = text_of(d.lens.Lens, sizeof d.lens.Lens);
    m.lens_serial = text_of(d.lens.LensSerial, sizeof d.lens.LensSerial);
    m.internal_lens_serial = text_of(d.lens.InternalLensSerial, sizeof d.lens.InternalLensSerial);
    m.min_focal = d.lens.MinFocal;
    m.max_focal = d.lens.MaxFocal;
    m.drive_mode = d.shootinginfo.DriveMode;
    m.focus_mode = d.shootinginfo.FocusMode;
    m.metering_mode = d.shootinginfo.MeteringMode;
    m.exposure_mode = d.shootinginfo.ExposureMode;
    // These values come from the tag callback during the open rather than from LibRaw's structure.
    const ShootingTags& tags = handle.shooting_tags();
    m.flash = tags.flash;
    m.exposure_program = tags.exposure_program;
    m.white_balance = tags.white_balance;
    m.contrast = tags.contrast;
    m.saturation = tags.saturation;
    m.sharpness = tags.sharpness;
    // LibRaw reports the firmware revision in model2, for some cameras.
    m.firmware = text_of(d.color.model2, sizeof d.color.model2);
    m.iso = d.other.iso_speed;
    m.aperture = d.other.aperture;
    m.shutter_speed = d.other.shutter;
    m.focal_length = d.other.focal_len;
    m.flip = d.sizes.flip;
    m.width = d.sizes.width;
    m.height = d.sizes.height;
    m.iwidth = d.sizes.iwidth;
    m.iheight = d.sizes.iheight;
    m.raw_width = d.sizes.raw_width;
    m.raw_height = d.sizes.raw_height;
    m.modified = modified;
    return m;
}

PreviewFormat PreviewFormat::from_libraw(int tformat, std::uint16_t twidth, std::uint16_t theight) {
    switch (tformat) {
        case LIBRAW_THUMBNAIL_UNKNOWN:
            return {Kind::Unknown};
        case LIBRAW_THUMBNAIL_JPEG:
            return {Kind::Jpeg};
        case LIBRAW_THUMBNAIL_BITMAP:
            // Dimensions are carried only for bitmaps; the other kinds leave them at their
            // defaults.
            return {Kind::Bitmap, twidth, theight};
        case 6:  // H.265, reported by newer LibRaw versions
            return {Kind::Heif};
        default:
            return {Kind::Unsupported};
    }
}

std::string PreviewFormat::debug() const {
    switch (kind) {
        case Kind::Unknown:
            return "Unknown";
        case Kind::Jpeg:
            return "Jpeg";
        case Kind::Bitmap:
            // Doubled braces print as single ones: "Bitmap { width: 160, height: 120 }".
            return fmt::format("Bitmap {{ width: {}, height: {} }}", width, height);
        case Kind::Heif:
            return "Heif";
        case Kind::Unsupported:
            return "Unsupported";
    }
    return {};
}

std::string LibRawError::to_string() const {
    if (!is_code()) return "Libraw Interface Error: " + m_message;
    const char* text = libraw_strerror(m_code);
    // libraw_strerror may have no text for a code, and a null pointer must not reach std::string.
    std::string message = text != nullptr ? text : "";
    if (!base::is_valid_utf8(message)) message = "(invalid text)";
    return "LibRaw Error: " + message;
}

std::string LibRawError::debug() const {
    if (!is_code()) return "Libraw Interface Error: " + m_message;
    const char* text = libraw_strerror(m_code);
    // Unlike to_string, this includes the numeric code.
    return fmt::format("LibRaw Error code {}: {}", m_code, text != nullptr ? text : "");
}

}  // namespace tavo::libraw
