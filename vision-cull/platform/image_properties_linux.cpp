// Image properties on Linux: Exiv2 reads EXIF, IPTC and GPS into the property model under
// the usual property names; the container gives the pixel size (LibRaw for RAW files,
// libheif for HEIF, Exiv2 for the rest).
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <libheif/heif.h>
#include <libraw/libraw.h>

#include <exiv2/exiv2.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "exif/cr3.hpp"
#include "exif/exif_fields.hpp"
#include "libraw/bounded_open.hpp"
#include "vision-cull/platform/exiv2_keys.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_properties.hpp"
#include "vision-cull/platform/source_xmp.hpp"
#include "vision-cull/platform/text.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

// Looks at top-level entries only, not inside the sub-dictionaries. The pointer refers into the
// map, so it lasts no longer than this object and its entry.
const PropertyValue* ImageProperties::find(const std::string& key) const {
    auto it = top.find(key);
    return it == top.end() ? nullptr : &it->second;
}

// Null means that nothing has created the dictionary. read_heif_size relies on this to tell
// whether EXIF is still to be read, so avoid creating empty dictionaries with operator[] before it
// runs.
const PropertyDict* ImageProperties::dict(const std::string& key) const {
    auto it = dicts.find(key);
    return it == dicts.end() ? nullptr : &it->second;
}

void init_image_libraries() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until the setup has finished. This matters
    // because Exiv2's XMP parser initialisation is not thread-safe.
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        // Exiv2 0.27 opens ISO base media files such as HEIF only after this switch is turned on.
        Exiv2::enableBMFF(true);
        heif_init(nullptr);
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    });
}

namespace {

using Kind = ExifValueKind;

std::string clean_text(const std::string& raw) {
    // The cut comes before the encoding check, so stray bytes behind the NUL cannot make valid
    // UTF-8 text be read as Latin-1.
    const std::size_t nul = raw.find('\0');
    return utf8_or_latin1(nul == std::string::npos ? raw : raw.substr(0, nul));
}

// Component `n` as a real number: the rational 1/200 gives 0.005. Other types go through toFloat,
// and NaN or infinity counts as missing. `n` must be below m.count().
std::optional<double> rational_value(const Exiv2::Metadatum& m, long n) {
    if (m.typeId() == Exiv2::unsignedRational || m.typeId() == Exiv2::signedRational) {
        const Exiv2::Rational r = m.toRational(n);
        if (r.second == 0) return std::nullopt;  // a zero denominator is a missing value
        return static_cast<double>(r.first) / static_cast<double>(r.second);
    }
    const double v = m.toFloat(n);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<PropertyValue> convert(const Exiv2::Exifdatum& m, Kind kind) {
    // The cases below read component 0, which an empty value does not have.
    if (m.count() <= 0) return std::nullopt;
    switch (kind) {
        case Kind::Int:
            return PropertyValue(static_cast<std::int64_t>(m.toLong(0)));
        case Kind::Real: {
            auto v = rational_value(m, 0);
            if (!v) return std::nullopt;
            return PropertyValue(*v);
        }
        case Kind::Text: {
            // toString() on an EXIF comment would put the character-set name in front of the text;
            // comment() returns the text alone.
            if (m.typeId() == Exiv2::comment) {
                const auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&m.value());
                if (comment != nullptr) return PropertyValue(clean_text(comment->comment()));
            }
            return PropertyValue(clean_text(m.toString()));
        }
        // Keeps the list form even for a single number: 400 becomes a list holding 400.
        case Kind::IntList: {
            std::vector<std::int64_t> list;
            for (long i = 0; i < m.count(); ++i) list.push_back(m.toLong(i));
            return PropertyValue(std::move(list));
        }
        case Kind::GpsCoord: {
            double total = 0;
            const double weights[] = {1.0, 1.0 / 60.0, 1.0 / 3600.0};
            // Degrees, minutes and seconds add up to decimal degrees: 48, 51, 30 gives 48 + 0.85 +
            // 0.00833 = 48.85833. Fewer than three components are accepted, but one unreadable
            // component drops the whole coordinate. The hemisphere is not applied here.
            for (long i = 0; i < std::min<long>(3, m.count()); ++i) {
                auto v = rational_value(m, i);
                if (!v) return std::nullopt;
                total += *v * weights[i];
            }
            return PropertyValue(total);
        }
    }
    return std::nullopt;
}

// Driven by the key table, so a new field needs a row there and not code here. A dictionary comes
// into being only with its first converted value; if two rows share a dictionary and name, the
// later one found wins.
void read_exif_fields(const Exiv2::ExifData& exif, ImageProperties& props) {
    const ExifKeyTable exif_table = exif_key_mappings();
    for (const ExifKeyMapping* m = exif_table.begin; m != exif_table.end; ++m) {
        const ExifKeyMapping& mapping = *m;
        auto it = exif.findKey(Exiv2::ExifKey(mapping.exiv2_key));
        if (it == exif.end()) continue;
        if (auto value = convert(*it, mapping.kind))
            props.dicts[mapping.dict][mapping.name] = *value;
    }
}

// Orientation and resolution at the top level, from the TIFF fields.
void set_top_level_fields(ImageProperties& props) {
    const PropertyDict* tiff = props.dict(pk::kTIFFDictionary);
    if (tiff == nullptr) return;
    auto it = tiff->find("Orientation");
    if (it != tiff->end()) props.top[pk::kOrientation] = it->second;
    auto x = tiff->find("XResolution");
    auto y = tiff->find("YResolution");
    auto unit = tiff->find("ResolutionUnit");
    // TIFF's default unit is the inch (2), so a missing or non-integer unit counts as inches. With
    // 3, centimetres, no DPI is set, since the values would need converting.
    const bool inches = unit == tiff->end() ||
                        std::get_if<std::int64_t>(&unit->second) == nullptr ||
                        std::get<std::int64_t>(unit->second) == 2;
    if (inches && x != tiff->end() && y != tiff->end()) {
        props.top[pk::kDPIWidth] = x->second;
        props.top[pk::kDPIHeight] = y->second;
    }
}

void read_exiv2(Exiv2::Image& image, ImageProperties& props) {
    read_exif_fields(image.exifData(), props);
    const Exiv2::IptcData& iptc = image.iptcData();
    const IptcKeyTable iptc_table = iptc_key_mappings();
    for (const IptcKeyMapping* m = iptc_table.begin; m != iptc_table.end; ++m) {
        const IptcKeyMapping& mapping = *m;
        std::vector<std::string> values;
        // An IPTC dataset can occur several times, as keywords do, so the values are gathered in
        // file order. A list property takes them all, a single one takes the first.
        for (const auto& datum : iptc) {
            if (datum.key() == mapping.exiv2_key) values.push_back(clean_text(datum.toString()));
        }
        if (values.empty()) continue;
        if (mapping.list) {
            props.dicts[pk::kIPTCDictionary][mapping.name] = values;
        } else {
            props.dicts[pk::kIPTCDictionary][mapping.name] = values.front();
        }
    }
    // Usage terms have no IPTC-IIM dataset; they live only in XMP.
    const Exiv2::XmpData& xmp = image.xmpData();
    auto terms = xmp.findKey(Exiv2::XmpKey("Xmp.xmpRights.UsageTerms"));
    if (terms != xmp.end()) {
        // A language alternative printed without a qualifier lists every language with its tag;
        // asking for x-default yields just that text, or an empty string, which leaves the
        // property unset.
        const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&terms->value());
        const std::string text = alt != nullptr ? alt->toString("x-default") : terms->toString();
        if (!text.empty())
            props.dicts[pk::kIPTCDictionary][pk::kIPTCRightsUsageTerms] = clean_text(text);
    }
    // Runs last because it copies out of the TIFF dictionary that read_exif_fields fills.
    set_top_level_fields(props);
}

// Stores both sides or neither. A zero or negative side leaves the earlier entries as they were,
// so callers may pass 0 x 0 for an unknown size.
void set_pixel_size(ImageProperties& props, long long width, long long height) {
    if (width > 0 && height > 0) {
        props.top[pk::kPixelWidth] = static_cast<std::int64_t>(width);
        props.top[pk::kPixelHeight] = static_cast<std::int64_t>(height);
    }
}

// RAW pixel size and, when Exiv2 cannot read the file, its camera facts.
bool read_libraw(const std::filesystem::path& path, ImageProperties& props, bool camera_facts) {
    std::unique_ptr<libraw::BoundedOpenStream> stream;  // outlives `raw`, which reads it
    // A LibRaw object is very large, so it goes on the heap and not on a thread's stack.
    auto raw = std::make_unique<LibRaw>(0);
    // Replaces LibRaw's default handler, which prints data errors to stderr.
    raw->set_dataerror_handler([](void*, const char*, int) {}, nullptr);
    if (libraw::open_bounded(*raw, path, stream) != LIBRAW_SUCCESS) return false;
    set_pixel_size(props, raw->imgdata.sizes.width, raw->imgdata.sizes.height);
    // When Exiv2 has read the file, its fields stay untouched and LibRaw adds the size alone.
    if (!camera_facts) return true;
    const auto& id = raw->imgdata.idata;
    const auto& other = raw->imgdata.other;
    PropertyDict& tiff = props.dicts[pk::kTIFFDictionary];
    PropertyDict& exif = props.dicts[pk::kExifDictionary];
    if (id.make[0] != 0) tiff[pk::kTIFFMake] = clean_text(id.make);
    if (id.model[0] != 0) tiff[pk::kTIFFModel] = clean_text(id.model);
    if (raw->imgdata.lens.Lens[0] != 0)
        exif[pk::kExifLensModel] = clean_text(raw->imgdata.lens.Lens);
    // LibRaw leaves unknown numbers at zero, so here and below zero means that no property is
    // written. The speed is stored as a one-element list, the same form convert gives an IntList.
    if (other.iso_speed > 0) {
        exif[pk::kExifISOSpeedRatings] =
            std::vector<std::int64_t>{static_cast<std::int64_t>(std::lround(other.iso_speed))};
    }
    if (other.shutter > 0) exif[pk::kExifExposureTime] = static_cast<double>(other.shutter);
    if (other.aperture > 0) exif[pk::kExifFNumber] = static_cast<double>(other.aperture);
    if (other.focal_len > 0) exif[pk::kExifFocalLength] = static_cast<double>(other.focal_len);
    if (other.timestamp > 0) {
        // LibRaw turned the EXIF local time into a time point with the local zone.
        std::tm tm{};
        const std::time_t t = other.timestamp;
        // Going back through the same local zone restores the camera's clock reading. localtime_r
        // fills a caller-owned tm, so threads do not share a result.
        if (localtime_r(&t, &tm) != nullptr) {
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
            exif[pk::kExifDateTimeOriginal] = std::string(buf);
        }
    }
    int orientation = 1;
    // LibRaw's flip codes are not EXIF orientations, although 3 (half turn) and 6 (quarter turn
    // clockwise) coincide. Its 5, a quarter turn counter-clockwise, is EXIF 8. Other codes are
    // reported as upright, 1.
    switch (raw->imgdata.sizes.flip) {
        case 3:
            orientation = 3;
            break;
        case 5:
            orientation = 8;
            break;
        case 6:
            orientation = 6;
            break;
        default:
            break;
    }
    // Written in both places because set_top_level_fields does not run after this function.
    props.top[pk::kOrientation] = static_cast<std::int64_t>(orientation);
    tiff["Orientation"] = static_cast<std::int64_t>(orientation);
    return true;
}

// Exiv2 cannot read CR3 metadata and LibRaw shortens the model ("EOS M50"): the make and
// model are the ones the file's own main image directory holds ("Canon EOS M50").
bool read_cr3_camera_names(const std::filesystem::path& path, ImageProperties& props) {
    auto reader = exif::BufferedFileReader::open(path);
    if (!reader.ok()) return false;
    auto exif = exif::read_cr3_main_exif(*reader);
    if (!exif.ok()) return false;
    PropertyDict& tiff = props.dicts[pk::kTIFFDictionary];
    // 271 and 272 are the TIFF tags for make and model.
    const std::pair<std::uint16_t, const char*> names[] = {{271, pk::kTIFFMake},
                                                           {272, pk::kTIFFModel}};
    for (const auto& [tag, key] : names) {
        // A missing or empty field leaves the name LibRaw may have stored.
        auto text = exif::exif_ascii_field(*exif, tag, exif::ExifGroup::Tiff);
        if (text && !text->empty()) tiff[key] = clean_text(*text);
    }
    // True means that the EXIF directory was read, even if it held neither name.
    return true;
}

// HEIF pixel size: the stored size (before the container's turn) when the EXIF block says
// how to turn it, else the displayed size.
bool read_heif_size(const std::filesystem::path& path, ImageProperties& props) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(),
                                                                    heif_context_free);
    if (!ctx ||
        heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok) {
        return false;
    }
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &handle).code != heif_error_Ok)
        return false;
    // Exiv2 0.27 misreads the item locations of HEIF files that libheif wrote (it assumes
    // fixed-size entries), so their EXIF block is read through libheif.
    if (props.dict(pk::kExifDictionary) == nullptr && props.dict(pk::kTIFFDictionary) == nullptr) {
        heif_item_id id = 0;
        // Asks for one ID at most, so only the first Exif block is considered.
        if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) == 1) {
            std::vector<std::uint8_t> block(heif_image_handle_get_metadata_size(handle, id));
            // The block starts with the offset of its TIFF header.
            if (block.size() > 8 &&
                heif_image_handle_get_metadata(handle, id, block.data()).code == heif_error_Ok) {
                // The offset is big-endian and counts from the byte after itself. Bytes 0, 0, 0, 6
                // put the TIFF header at 4 + 6 = 10, just past an "Exif" mark with its two NULs.
                const std::uint32_t skip = (std::uint32_t{block[0]} << 24) |
                                           (std::uint32_t{block[1]} << 16) |
                                           (std::uint32_t{block[2]} << 8) | block[3];
                // The block has more than 8 bytes here, so the subtraction cannot wrap. The strict
                // comparison leaves the parser at least one byte.
                if (skip < block.size() - 4) {
                    Exiv2::ExifData exif;
                    // Exceptions from the parser stop here, so the size is still read and control
                    // reaches the release of `handle`.
                    try {
                        Exiv2::ExifParser::decode(
                            exif, block.data() + 4 + skip,
                            static_cast<std::uint32_t>(block.size() - 4 - skip));
                        read_exif_fields(exif, props);
                        set_top_level_fields(props);
                    } catch (const std::exception&) {
                        // An unreadable EXIF block leaves the photo without EXIF fields.
                    }
                }
            }
        }
    }
    // Asked only now because the EXIF fallback above may have just set the orientation. A photo
    // stored as 4032 x 3024 and turned by a quarter reports 4032 x 3024 with an orientation, 3024
    // x 4032 without one.
    const bool has_orientation = props.find(pk::kOrientation) != nullptr;
    if (has_orientation) {
        set_pixel_size(props, heif_image_handle_get_ispe_width(handle),
                       heif_image_handle_get_ispe_height(handle));
    } else {
        set_pixel_size(props, heif_image_handle_get_width(handle),
                       heif_image_handle_get_height(handle));
    }
    // `handle` is a plain pointer without an owner, so a new return above this line must release
    // it too.
    heif_image_handle_release(handle);
    return true;
}

}  // namespace

// Exiv2 goes first and its failure is tolerated; the reader for the file's kind then adds the size
// and, where needed, the missing fields. The order matters, because the second stage decides by
// exiv2_read and by what `props` already holds.
std::optional<ImageProperties> read_image_properties(const std::filesystem::path& path) {
    init_image_libraries();
    const SourceKind kind = sniff_source_kind(path);
    if (kind == SourceKind::Unknown) return std::nullopt;
    ImageProperties props;
    bool exiv2_read = false;
    long long exiv2_width = 0;
    long long exiv2_height = 0;
    try {
        // A file whose metadata is not to be read gives a null image; exiv2_read then stays false
        // without an exception.
        auto image = source_metadata_readable(path) ? Exiv2::ImageFactory::open(path.string())
                                                    : Exiv2::Image::AutoPtr();
        if (image.get() != nullptr) {
            image->readMetadata();
            read_exiv2(*image, props);
            // Kept outside `props` because RAW and HEIF get their size from their own readers; for
            // RAW these numbers are the fallback when LibRaw fails.
            exiv2_width = image->pixelWidth();
            exiv2_height = image->pixelHeight();
            if (kind != SourceKind::Raw && kind != SourceKind::Heif) {
                set_pixel_size(props, exiv2_width, exiv2_height);
            }
            // Set last, so a throw anywhere above leaves it false.
            exiv2_read = true;
        }
    } catch (...) {
        // Not fatal for RAW and HEIF, which still have another reader. Fields stored before the
        // throw stay in `props`.
        exiv2_read = false;
    }
    try {
        if (kind == SourceKind::Raw) {
            // A RAW file LibRaw cannot open keeps what Exiv2 read of it, with the pixel size
            // its metadata gives.
            const bool libraw_read = read_libraw(path, props, !exiv2_read);
            // Runs after read_libraw so that the file's full names replace LibRaw's shortened
            // ones.
            const bool cr3_read = !exiv2_read && read_cr3_camera_names(path, props);
            if (!libraw_read) {
                // A RAW file is given up only when all three readers failed.
                if (!exiv2_read && !cr3_read) return std::nullopt;
                // If Exiv2 failed as well, these are normally still 0 and no size is stored.
                set_pixel_size(props, exiv2_width, exiv2_height);
            }
        } else if (kind == SourceKind::Heif) {
            // read_heif_size comes first in the condition so that it runs in either case. If it
            // fails but Exiv2 succeeded, the metadata is returned without a size from libheif.
            if (!read_heif_size(path, props) && !exiv2_read) return std::nullopt;
        } else if (!exiv2_read) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        // An exception in this second stage discards everything, including what Exiv2 had read.
        return std::nullopt;
    }
    return props;
}

}  // namespace tavo::vision_cull
