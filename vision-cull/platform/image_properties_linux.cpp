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

#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_properties.hpp"
#include "vision-cull/platform/text.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

const PropertyValue* ImageProperties::find(const std::string& key) const {
    auto it = top.find(key);
    return it == top.end() ? nullptr : &it->second;
}

const PropertyDict* ImageProperties::dict(const std::string& key) const {
    auto it = dicts.find(key);
    return it == dicts.end() ? nullptr : &it->second;
}

void init_image_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
        heif_init(nullptr);
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    });
}

namespace {

enum class Kind { Int, Real, Text, IntList, GpsCoord };

struct ExifMapping {
    const char* exiv2_key;
    const char* dict;
    const char* name;
    Kind kind;
};

// The EXIF and GPS tags the tool reads, under the property names that the analysis and
// export rules use.
constexpr ExifMapping kExifMappings[] = {
    {"Exif.Image.Make", pk::kTIFFDictionary, pk::kTIFFMake, Kind::Text},
    {"Exif.Image.Model", pk::kTIFFDictionary, pk::kTIFFModel, Kind::Text},
    {"Exif.Image.Software", pk::kTIFFDictionary, "Software", Kind::Text},
    {"Exif.Image.Artist", pk::kTIFFDictionary, "Artist", Kind::Text},
    {"Exif.Image.Copyright", pk::kTIFFDictionary, "Copyright", Kind::Text},
    {"Exif.Image.ImageDescription", pk::kTIFFDictionary, "ImageDescription", Kind::Text},
    {"Exif.Image.DateTime", pk::kTIFFDictionary, "DateTime", Kind::Text},
    {"Exif.Image.Orientation", pk::kTIFFDictionary, "Orientation", Kind::Int},
    {"Exif.Image.XResolution", pk::kTIFFDictionary, "XResolution", Kind::Real},
    {"Exif.Image.YResolution", pk::kTIFFDictionary, "YResolution", Kind::Real},
    {"Exif.Image.ResolutionUnit", pk::kTIFFDictionary, "ResolutionUnit", Kind::Int},
    {"Exif.Photo.ExposureTime", pk::kExifDictionary, pk::kExifExposureTime, Kind::Real},
    {"Exif.Photo.FNumber", pk::kExifDictionary, pk::kExifFNumber, Kind::Real},
    {"Exif.Photo.ExposureProgram", pk::kExifDictionary, "ExposureProgram", Kind::Int},
    {"Exif.Photo.ISOSpeedRatings", pk::kExifDictionary, pk::kExifISOSpeedRatings, Kind::IntList},
    {"Exif.Photo.DateTimeOriginal", pk::kExifDictionary, pk::kExifDateTimeOriginal, Kind::Text},
    {"Exif.Photo.DateTimeDigitized", pk::kExifDictionary, "DateTimeDigitized", Kind::Text},
    {"Exif.Photo.OffsetTimeOriginal", pk::kExifDictionary, "OffsetTimeOriginal", Kind::Text},
    {"Exif.Photo.SubSecTime", pk::kExifDictionary, "SubsecTime", Kind::Text},
    {"Exif.Photo.SubSecTimeOriginal", pk::kExifDictionary, pk::kExifSubsecTimeOriginal, Kind::Text},
    {"Exif.Photo.SubSecTimeDigitized", pk::kExifDictionary, "SubsecTimeDigitized", Kind::Text},
    {"Exif.Photo.ExposureBiasValue", pk::kExifDictionary, "ExposureBiasValue", Kind::Real},
    {"Exif.Photo.MeteringMode", pk::kExifDictionary, "MeteringMode", Kind::Int},
    {"Exif.Photo.Flash", pk::kExifDictionary, "Flash", Kind::Int},
    {"Exif.Photo.FocalLength", pk::kExifDictionary, pk::kExifFocalLength, Kind::Real},
    {"Exif.Photo.UserComment", pk::kExifDictionary, "UserComment", Kind::Text},
    {"Exif.Photo.ColorSpace", pk::kExifDictionary, "ColorSpace", Kind::Int},
    {"Exif.Photo.PixelXDimension", pk::kExifDictionary, "PixelXDimension", Kind::Int},
    {"Exif.Photo.PixelYDimension", pk::kExifDictionary, "PixelYDimension", Kind::Int},
    {"Exif.Photo.WhiteBalance", pk::kExifDictionary, "WhiteBalance", Kind::Int},
    {"Exif.Photo.FocalLengthIn35mmFilm", pk::kExifDictionary, "FocalLenIn35mmFilm", Kind::Int},
    {"Exif.Photo.BodySerialNumber", pk::kExifDictionary, "BodySerialNumber", Kind::Text},
    {"Exif.Photo.LensMake", pk::kExifDictionary, "LensMake", Kind::Text},
    {"Exif.Photo.LensModel", pk::kExifDictionary, pk::kExifLensModel, Kind::Text},
    {"Exif.Photo.LensSerialNumber", pk::kExifDictionary, "LensSerialNumber", Kind::Text},
    {"Exif.GPSInfo.GPSLatitudeRef", pk::kGPSDictionary, "LatitudeRef", Kind::Text},
    {"Exif.GPSInfo.GPSLatitude", pk::kGPSDictionary, "Latitude", Kind::GpsCoord},
    {"Exif.GPSInfo.GPSLongitudeRef", pk::kGPSDictionary, "LongitudeRef", Kind::Text},
    {"Exif.GPSInfo.GPSLongitude", pk::kGPSDictionary, "Longitude", Kind::GpsCoord},
    {"Exif.GPSInfo.GPSAltitudeRef", pk::kGPSDictionary, "AltitudeRef", Kind::Int},
    {"Exif.GPSInfo.GPSAltitude", pk::kGPSDictionary, "Altitude", Kind::Real},
    {"Exif.GPSInfo.GPSDateStamp", pk::kGPSDictionary, "DateStamp", Kind::Text},
};

struct IptcMapping {
    const char* exiv2_key;
    const char* name;
    bool list;
};

constexpr IptcMapping kIptcMappings[] = {
    {"Iptc.Application2.ObjectName", "ObjectName", false},
    {"Iptc.Application2.Caption", "Caption/Abstract", false},
    {"Iptc.Application2.Keywords", "Keywords", true},
    {"Iptc.Application2.Byline", "By-line", true},
    {"Iptc.Application2.BylineTitle", "By-lineTitle", true},
    {"Iptc.Application2.Credit", "Credit", false},
    {"Iptc.Application2.Source", "Source", false},
    {"Iptc.Application2.Copyright", "CopyrightNotice", false},
    {"Iptc.Application2.City", "City", false},
    {"Iptc.Application2.SubLocation", "SubLocation", false},
    {"Iptc.Application2.ProvinceState", "Province/State", false},
    {"Iptc.Application2.CountryName", "Country/PrimaryLocationName", false},
    {"Iptc.Application2.CountryCode", "Country/PrimaryLocationCode", false},
    {"Iptc.Application2.DateCreated", "DateCreated", false},
    {"Iptc.Application2.TimeCreated", "TimeCreated", false},
};

std::string clean_text(const std::string& raw) {
    const std::size_t nul = raw.find('\0');
    return utf8_or_latin1(nul == std::string::npos ? raw : raw.substr(0, nul));
}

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
            if (m.typeId() == Exiv2::comment) {
                const auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&m.value());
                if (comment != nullptr) return PropertyValue(clean_text(comment->comment()));
            }
            return PropertyValue(clean_text(m.toString()));
        }
        case Kind::IntList: {
            std::vector<std::int64_t> list;
            for (long i = 0; i < m.count(); ++i) list.push_back(m.toLong(i));
            return PropertyValue(std::move(list));
        }
        case Kind::GpsCoord: {
            double total = 0;
            const double weights[] = {1.0, 1.0 / 60.0, 1.0 / 3600.0};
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

void read_exiv2(Exiv2::Image& image, ImageProperties& props) {
    const Exiv2::ExifData& exif = image.exifData();
    for (const ExifMapping& mapping : kExifMappings) {
        auto it = exif.findKey(Exiv2::ExifKey(mapping.exiv2_key));
        if (it == exif.end()) continue;
        if (auto value = convert(*it, mapping.kind))
            props.dicts[mapping.dict][mapping.name] = *value;
    }
    const Exiv2::IptcData& iptc = image.iptcData();
    for (const IptcMapping& mapping : kIptcMappings) {
        std::vector<std::string> values;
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
    if (const PropertyDict* tiff = props.dict(pk::kTIFFDictionary)) {
        auto it = tiff->find("Orientation");
        if (it != tiff->end()) props.top[pk::kOrientation] = it->second;
        auto x = tiff->find("XResolution");
        auto y = tiff->find("YResolution");
        auto unit = tiff->find("ResolutionUnit");
        const bool inches = unit == tiff->end() ||
                            std::get_if<std::int64_t>(&unit->second) == nullptr ||
                            std::get<std::int64_t>(unit->second) == 2;
        if (inches && x != tiff->end() && y != tiff->end()) {
            props.top[pk::kDPIWidth] = x->second;
            props.top[pk::kDPIHeight] = y->second;
        }
    }
}

void set_pixel_size(ImageProperties& props, long long width, long long height) {
    if (width > 0 && height > 0) {
        props.top[pk::kPixelWidth] = static_cast<std::int64_t>(width);
        props.top[pk::kPixelHeight] = static_cast<std::int64_t>(height);
    }
}

// RAW pixel size and, when Exiv2 cannot read the file, its camera facts.
bool read_libraw(const std::filesystem::path& path, ImageProperties& props, bool camera_facts) {
    auto raw = std::make_unique<LibRaw>(0);
    raw->set_dataerror_handler([](void*, const char*, int) {}, nullptr);
    if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS) return false;
    set_pixel_size(props, raw->imgdata.sizes.width, raw->imgdata.sizes.height);
    if (!camera_facts) return true;
    const auto& id = raw->imgdata.idata;
    const auto& other = raw->imgdata.other;
    PropertyDict& tiff = props.dicts[pk::kTIFFDictionary];
    PropertyDict& exif = props.dicts[pk::kExifDictionary];
    if (id.make[0] != 0) tiff[pk::kTIFFMake] = clean_text(id.make);
    if (id.model[0] != 0) tiff[pk::kTIFFModel] = clean_text(id.model);
    if (raw->imgdata.lens.Lens[0] != 0)
        exif[pk::kExifLensModel] = clean_text(raw->imgdata.lens.Lens);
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
        if (localtime_r(&t, &tm) != nullptr) {
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
            exif[pk::kExifDateTimeOriginal] = std::string(buf);
        }
    }
    int orientation = 1;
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
    props.top[pk::kOrientation] = static_cast<std::int64_t>(orientation);
    tiff["Orientation"] = static_cast<std::int64_t>(orientation);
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
    const bool has_orientation = props.find(pk::kOrientation) != nullptr;
    if (has_orientation) {
        set_pixel_size(props, heif_image_handle_get_ispe_width(handle),
                       heif_image_handle_get_ispe_height(handle));
    } else {
        set_pixel_size(props, heif_image_handle_get_width(handle),
                       heif_image_handle_get_height(handle));
    }
    heif_image_handle_release(handle);
    return true;
}

}  // namespace

std::optional<ImageProperties> read_image_properties(const std::filesystem::path& path) {
    init_image_libraries();
    const SourceKind kind = sniff_source_kind(path);
    if (kind == SourceKind::Unknown) return std::nullopt;
    ImageProperties props;
    bool exiv2_read = false;
    try {
        auto image = Exiv2::ImageFactory::open(path.string());
        if (image.get() != nullptr) {
            image->readMetadata();
            read_exiv2(*image, props);
            if (kind != SourceKind::Raw && kind != SourceKind::Heif) {
                set_pixel_size(props, image->pixelWidth(), image->pixelHeight());
            }
            exiv2_read = true;
        }
    } catch (...) {
        exiv2_read = false;
    }
    try {
        if (kind == SourceKind::Raw) {
            if (!read_libraw(path, props, !exiv2_read)) return std::nullopt;
        } else if (kind == SourceKind::Heif) {
            if (!read_heif_size(path, props) && !exiv2_read) return std::nullopt;
        } else if (!exiv2_read) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return props;
}

}  // namespace tavo::vision_cull
