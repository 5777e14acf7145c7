// Metadata writing on Linux with Exiv2: image properties become EXIF, IPTC-IIM and XMP
// blocks for the encoders, and a copy of an existing file gets new metadata with its image
// data untouched.
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include <exiv2/exiv2.hpp>

#include "vision-cull/platform/exiv2_keys.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/metadata_write.hpp"
#include "vision-cull/platform/source_xmp.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

// Changes are only appended, never merged or checked here. They are applied in this order later,
// so when the same property is set twice the last value wins.
void XmpMetadata::set_value_matching_image_property(std::string dict, std::string key,
                                                    PropertyValue value) {
    changes_.push_back(
        {Change::Kind::MatchingProperty, std::move(dict), std::move(key), std::move(value)});
}

void XmpMetadata::set_value_with_path(std::string path, PropertyValue value) {
    // The dictionary stays empty because `apply_xmp_changes` looks it up from the path.
    changes_.push_back({Change::Kind::Path, {}, std::move(path), std::move(value)});
}

void XmpMetadata::remove_tag_with_path(std::string path) {
    // The zero only fills the value slot; a Remove change is applied without reading its value.
    changes_.push_back({Change::Kind::Remove, {}, std::move(path), std::int64_t{0}});
}

namespace {

// At most ten significant digits, without trailing zeros: 2.50 gives "2.5" and 72.0 gives "72".
std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Reduces a value to one text. A list gives its first item, so {100, 200} becomes "100"; an empty
// list, or a kind not tested here, gives an empty text.
std::string text_of(const PropertyValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) return number_text(*d);
    if (const auto* list = std::get_if<std::vector<std::string>>(&value))
        return list->empty() ? std::string() : list->front();
    if (const auto* list = std::get_if<std::vector<std::int64_t>>(&value))
        return list->empty() ? std::string() : std::to_string(list->front());
    return {};
}

// The list view of a value. A single value becomes a list of one, and a value without a text form
// gives one empty item rather than no items. Only an empty list gives an empty result.
std::vector<std::string> items_of(const PropertyValue& value) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) return *list;
    if (const auto* list = std::get_if<std::vector<std::int64_t>>(&value)) {
        std::vector<std::string> out;
        for (std::int64_t v : *list) out.push_back(std::to_string(v));
        return out;
    }
    return {text_of(value)};
}

// "2024-05-01T14:30:00" (the XMP form) back to "2024:05:01 14:30:00"; other texts unchanged.
std::string exif_date_form(const std::string& text) {
    // The length is tested first so that the fixed positions can be indexed. Whatever follows the
    // seconds is cut off: "2024-05-01T14:30:00+02:00" becomes "2024:05:01 14:30:00".
    if (text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T') {
        std::string out = text.substr(0, 19);
        out[4] = ':';
        out[7] = ':';
        out[10] = ' ';
        return out;
    }
    return text;
}

// Exiv2 reads a rational from "numerator/denominator" text, so 0.5 is passed on as "1/2". The
// value goes through a float, which limits its precision.
std::string rational_text(double v) {
    const Exiv2::Rational r = Exiv2::floatToRationalCast(static_cast<float>(v));
    return std::to_string(r.first) + "/" + std::to_string(r.second);
}

// EXIF keeps a coordinate as three rationals without a sign; the hemisphere belongs in the
// matching reference field. Seconds are kept to four decimals: -33.8675 gives 33 degrees, then
// 0.8675 * 60 = 52.05 minutes, then 0.05 * 60 = 3 seconds, written as "33/1 52/1 30000/10000".
std::string degrees_minutes_seconds(double v) {
    v = std::fabs(v);
    const double degrees = std::floor(v);
    const double minutes_all = (v - degrees) * 60.0;
    const double minutes = std::floor(minutes_all);
    const auto seconds = std::llround((minutes_all - minutes) * 60.0 * 10000.0);
    return std::to_string(static_cast<long long>(degrees)) + "/1 " +
           std::to_string(static_cast<long long>(minutes)) + "/1 " + std::to_string(seconds) +
           "/10000";
}

// Turns the value into the text form that Exiv2 parses for this tag, then replaces the tag. A
// value that cannot be used leaves the tag that was there before untouched.
void set_exif_value(Exiv2::ExifData& exif, const ExifKeyMapping& mapping,
                    const PropertyValue& value) {
    std::string text;
    const std::string key = mapping.exiv2_key;
    const auto* real = std::get_if<double>(&value);
    switch (mapping.kind) {
        case ExifValueKind::Text:
            text = text_of(value);
            if (key == "Exif.Photo.DateTimeOriginal" || key == "Exif.Photo.DateTimeDigitized" ||
                key == "Exif.Image.DateTime") {
                text = exif_date_form(text);
            }
            // A text comment is stored with the ASCII character code, as the platform does.
            if (key == "Exif.Photo.UserComment") text = "charset=Ascii " + text;
            break;
        case ExifValueKind::Int:
            // A real number is rounded to the nearest integer (2.6 gives "3"), since its decimal
            // text would not suit an integer tag.
            text = real != nullptr ? std::to_string(std::llround(*real)) : text_of(value);
            break;
        // Several numbers are parsed from one text with blanks between them, as in "100 200".
        case ExifValueKind::IntList: {
            for (const std::string& item : items_of(value))
                text += (text.empty() ? "" : " ") + item;
            break;
        }
        case ExifValueKind::Real:
            text = real != nullptr ? rational_text(*real) : text_of(value);
            break;
        case ExifValueKind::GpsCoord:
            // A coordinate must be a finite real number; for anything else the function returns
            // before the old field is touched.
            if (real == nullptr || !std::isfinite(*real)) return;
            text = degrees_minutes_seconds(*real);
            break;
    }
    // The tag's own default type decides how the text is parsed and stored, not the kind of the
    // property value.
    const Exiv2::ExifKey exif_key(key);
    // Exiv2 0.27 hands values out as a deprecated std::auto_ptr; only its pointer is kept.
    const std::unique_ptr<Exiv2::Value> v(Exiv2::Value::create(exif_key.defaultTypeId()).release());
    // Parsing comes before erasing, so a text that the type rejects does not cost the file its old
    // value.
    if (v->read(text) != 0) return;
    auto it = exif.findKey(exif_key);
    // `add` does not replace an entry with the same key, so the old one has to go first or the tag
    // would appear twice.
    if (it != exif.end()) exif.erase(it);
    // Exiv2 clones the value it is given, so `v` still owns and frees its own.
    exif.add(exif_key, v.get());
}

// An IPTC dataset may occur many times, one entry per keyword for instance, so the loop goes
// through the whole block instead of stopping at the first match. `erase` returns the next
// position, hence the step forward only in the other branch.
void erase_iptc(Exiv2::IptcData& iptc, const std::string& key) {
    for (auto it = iptc.begin(); it != iptc.end();) {
        if (it->key() == key) {
            it = iptc.erase(it);
        } else {
            ++it;
        }
    }
}

// Replaces all entries of the dataset with the items of the value. The old entries go first, so an
// empty list simply removes the field.
void set_iptc_value(Exiv2::IptcData& iptc, const IptcKeyMapping& mapping,
                    const PropertyValue& value) {
    const std::string key = mapping.exiv2_key;
    erase_iptc(iptc, key);
    const Exiv2::IptcKey iptc_key(key);
    for (std::string item : items_of(value)) {
        // The property model keeps IPTC dates and times in their compact forms.
        if (key == "Iptc.Application2.DateCreated" && item.size() == 8)
            item = item.substr(0, 4) + "-" + item.substr(4, 2) + "-" + item.substr(6, 2);
        if (key == "Iptc.Application2.TimeCreated" && item.size() == 6)
            item = item.substr(0, 2) + ":" + item.substr(2, 2) + ":" + item.substr(4, 2);
        const std::unique_ptr<Exiv2::Value> v(
            Exiv2::Value::create(
                Exiv2::IptcDataSets::dataSetType(iptc_key.tag(), iptc_key.record()))
                .release());
        // An unreadable item is skipped and the next one tried. The `break` below comes only after
        // a successful `add`, so a dataset that is not a list takes the first readable item.
        if (v->read(item) != 0) continue;
        iptc.add(iptc_key, v.get());
        if (!mapping.list) break;
    }
}

// The native (EXIF or IPTC) field of an image property.
void set_native(Exiv2::ExifData& exif, Exiv2::IptcData& iptc, const std::string& dict,
                const std::string& name, const PropertyValue& value) {
    // The EXIF table is asked first, and IPTC only when it has no entry. A property found in
    // neither table has no native field and is passed over.
    if (const ExifKeyMapping* m = exif_mapping_of(dict, name)) {
        set_exif_value(exif, *m, value);
    } else if (const IptcKeyMapping* m = iptc_mapping_of(dict, name)) {
        set_iptc_value(iptc, *m, value);
    }
}

// Looks the property up in the same order as `set_native`, so that a removal reaches the field
// which setting it would have written.
void remove_native(Exiv2::ExifData& exif, Exiv2::IptcData& iptc, const std::string& dict,
                   const std::string& name) {
    if (const ExifKeyMapping* m = exif_mapping_of(dict, name)) {
        auto it = exif.findKey(Exiv2::ExifKey(m->exiv2_key));
        if (it != exif.end()) exif.erase(it);
    } else if (const IptcKeyMapping* m = iptc_mapping_of(dict, name)) {
        erase_iptc(iptc, m->exiv2_key);
    }
}

void set_xmp_value(Exiv2::XmpData& xmp, const std::string& key, XmpForm form,
                   const PropertyValue& value) {
    const Exiv2::XmpKey xmp_key(key);
    auto it = xmp.findKey(xmp_key);
    // As with EXIF, `add` would leave a second entry beside the old one.
    if (it != xmp.end()) xmp.erase(it);
    switch (form) {
        case XmpForm::Text: {
            Exiv2::XmpTextValue v;
            // The member is assigned directly because `read` would interpret a leading "type=" in
            // the text as a type marker. This way the text is stored exactly as given.
            v.value_ = text_of(value);
            xmp.add(xmp_key, &v);
            break;
        }
        case XmpForm::LangAlt: {
            Exiv2::LangAltValue v;
            // The text becomes the default language entry. As the old property was erased, its
            // other languages go too. Direct assignment again avoids `read`, which would look for
            // a leading "lang=".
            v.value_["x-default"] = text_of(value);
            xmp.add(xmp_key, &v);
            break;
        }
        case XmpForm::Bag:
        case XmpForm::Seq: {
            Exiv2::XmpArrayValue v(form == XmpForm::Bag ? Exiv2::xmpBag : Exiv2::xmpSeq);
            // On an XMP array each `read` appends one item, so this call does not overwrite the
            // previous one.
            for (const std::string& item : items_of(value)) v.read(item);
            // An empty list adds nothing; with the erase above, this removes the property.
            if (v.count() > 0) xmp.add(xmp_key, &v);
            break;
        }
    }
}

void erase_xmp(Exiv2::XmpData& xmp, const std::string& key) {
    auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it != xmp.end()) xmp.erase(it);
}

// "exif:DateTimeOriginal" -> "Xmp.exif.DateTimeOriginal".
std::string xmp_key_of_path(const std::string& path) {
    // A path without a prefix gives an empty key, which the caller takes as a sign to skip the
    // change.
    const std::size_t colon = path.find(':');
    if (colon == std::string::npos) return {};
    std::string prefix = path.substr(0, colon);
    // Exiv2 registers this namespace under a shorter prefix: "Iptc4xmpCore:Location" becomes
    // "Xmp.iptc.Location".
    if (prefix == "Iptc4xmpCore") prefix = "iptc";
    return "Xmp." + prefix + "." + path.substr(colon + 1);
}

// The XMP form of a GPS coordinate: degrees, decimal minutes and the reference letter.
std::string xmp_coordinate(double v, char ref) {
    // The sign is dropped because the letter carries it: -33.8675 with 'S' gives "33,52.050000S".
    v = std::fabs(v);
    const double degrees = std::floor(v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d,%.6f%c", static_cast<int>(degrees), (v - degrees) * 60.0,
                  ref);
    return buf;
}

// The two pointers are set together or not at all. `apply_xmp_changes` tests only `exif` before it
// dereferences both.
struct NativeSink {
    Exiv2::ExifData* exif = nullptr;
    Exiv2::IptcData* iptc = nullptr;
};

// Applies the XMP changes in order; with a sink, the EXIF and IPTC fields that correspond to
// each changed property follow, as the platform keeps them in step.
void apply_xmp_changes(const XmpMetadata& changes, Exiv2::XmpData& xmp, NativeSink native) {
    // Coordinates and their reference letters come as separate changes in either order, so they
    // are collected here and written after the loop.
    std::optional<double> lat;
    std::optional<double> lon;
    char lat_ref = 0;
    char lon_ref = 0;
    for (const XmpMetadata::Change& change : changes.changes()) {
        using Kind = XmpMetadata::Change::Kind;
        std::string dict = change.dict;
        std::string name = change.key;
        const XmpKeyMapping* mapping = nullptr;
        if (change.kind == Kind::MatchingProperty) {
            // This may be null for a property without an XMP form; its native field is still set
            // below.
            mapping = xmp_mapping_of(dict, name);
        } else {
            const std::string key = xmp_key_of_path(change.key);
            if (key.empty()) continue;
            mapping = xmp_mapping_of_key(key);
            // A path with a known mapping takes on that dictionary and name, so from here it is
            // handled like a matching property.
            if (mapping != nullptr) {
                dict = mapping->dict;
                name = mapping->name;
            }
            if (change.kind == Kind::Remove) {
                erase_xmp(xmp, key);
                if (mapping != nullptr && native.exif != nullptr)
                    remove_native(*native.exif, *native.iptc, dict, name);
                continue;
            }
            // A path outside the table is written as plain text and has no native field to follow
            // it.
            if (mapping == nullptr) {
                set_xmp_value(xmp, key, XmpForm::Text, change.value);
                continue;
            }
        }
        if (dict == pk::kGPSDictionary) {
            const auto* real = std::get_if<double>(&change.value);
            const std::string text = text_of(change.value);
            if (name == pk::kGPSLatitude && real != nullptr) lat = *real;
            if (name == pk::kGPSLongitude && real != nullptr) lon = *real;
            if (name == pk::kGPSLatitudeRef && !text.empty()) lat_ref = text[0];
            if (name == pk::kGPSLongitudeRef && !text.empty()) lon_ref = text[0];
        }
        // This comes before the null test on the mapping so that a property without an XMP form
        // still reaches EXIF or IPTC.
        if (native.exif != nullptr)
            set_native(*native.exif, *native.iptc, dict, name, change.value);
        if (mapping == nullptr) continue;
        if (dict == pk::kGPSDictionary && (name == pk::kGPSLatitude || name == pk::kGPSLongitude))
            continue;  // written below with its reference
        set_xmp_value(xmp, mapping->exiv2_key, mapping->form, change.value);
    }
    // A reference letter that was given wins over the sign. Without one the sign decides: -33.8675
    // is written with 'S', 33.8675 with 'N'. Values that are not finite are left out.
    if (lat && std::isfinite(*lat)) {
        set_xmp_value(xmp, "Xmp.exif.GPSLatitude", XmpForm::Text,
                      xmp_coordinate(*lat, lat_ref != 0 ? lat_ref : (*lat < 0 ? 'S' : 'N')));
    }
    if (lon && std::isfinite(*lon)) {
        set_xmp_value(xmp, "Xmp.exif.GPSLongitude", XmpForm::Text,
                      xmp_coordinate(*lon, lon_ref != 0 ? lon_ref : (*lon < 0 ? 'W' : 'E')));
    }
}

// EXIF and IPTC fields of an image-properties dictionary.
void fill_native(const ImageProperties& properties, Exiv2::ExifData& exif, Exiv2::IptcData& iptc) {
    for (const auto& [dict, entries] : properties.dicts) {
        for (const auto& [name, value] : entries) {
            if (dict == pk::kTIFFDictionary &&
                (name == "Orientation" || name == "XResolution" || name == "YResolution" ||
                 name == "ResolutionUnit")) {
                continue;  // the top-level values below decide these
            }
            set_native(exif, iptc, dict, name, value);
        }
    }
    if (const PropertyValue* orientation = properties.find(pk::kOrientation)) {
        if (const ExifKeyMapping* m = exif_mapping_of(pk::kTIFFDictionary, "Orientation"))
            set_exif_value(exif, *m, *orientation);
    }
    const PropertyValue* dpi_x = properties.find(pk::kDPIWidth);
    const PropertyValue* dpi_y = properties.find(pk::kDPIHeight);
    // Resolution is written only when both directions are known, together with the unit that gives
    // the numbers meaning; 2 stands for inches in TIFF. The mapping table must hold these three
    // names, since the lookups are dereferenced directly.
    if (dpi_x != nullptr && dpi_y != nullptr) {
        set_exif_value(exif, *exif_mapping_of(pk::kTIFFDictionary, "XResolution"), *dpi_x);
        set_exif_value(exif, *exif_mapping_of(pk::kTIFFDictionary, "YResolution"), *dpi_y);
        set_exif_value(exif, *exif_mapping_of(pk::kTIFFDictionary, "ResolutionUnit"),
                       std::int64_t{2});
    }
    // This escape sequence declares the IPTC texts to be UTF-8. It is added only beside other
    // fields, so that it does not create a block of its own.
    if (!iptc.empty()) iptc["Iptc.Envelope.CharacterSet"] = std::string("\x1b%G");
}

std::vector<std::uint8_t> io_bytes(Exiv2::BasicIo& io) {
    // Writing leaves the position anywhere, so reading starts again from the front.
    io.seek(0, Exiv2::BasicIo::beg);
    const long size = io.size();
    Exiv2::DataBuf buf = io.read(size);
    return std::vector<std::uint8_t>(buf.pData_, buf.pData_ + buf.size_);
}

}  // namespace

MetadataBlocks encode_metadata_blocks(const ImageProperties& properties, const XmpMetadata& xmp) {
    init_image_libraries();
    MetadataBlocks out;
    Exiv2::ExifData exif;
    Exiv2::IptcData iptc;
    Exiv2::XmpData xmp_data;
    fill_native(properties, exif, iptc);
    // Without a sink the XMP changes stay in the packet; EXIF and IPTC come from `properties`
    // alone. Exiv2 errors are not caught in this function and reach the caller.
    apply_xmp_changes(xmp, xmp_data, {});
    if (!exif.empty()) {
        Exiv2::Blob blob;
        // The null pointer and zero size mean that there is no earlier EXIF block to update, so a
        // new one is built. The Photoshop resource block below is made the same way.
        Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, exif);
        out.exif.assign(blob.begin(), blob.end());
    }
    if (!iptc.empty()) {
        Exiv2::DataBuf irb = Exiv2::Photoshop::setIptcIrb(nullptr, 0, iptc);
        out.iptc_resource.assign(irb.pData_, irb.pData_ + irb.size_);
    }
    if (!xmp_data.empty()) Exiv2::XmpParser::encode(out.xmp, xmp_data);
    return out;
}

std::optional<std::vector<std::uint8_t>> write_metadata_into_file(
    const std::vector<std::uint8_t>& file, const ImageProperties& properties,
    const XmpMetadata& xmp) {
    init_image_libraries();
    try {
        auto encoded = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
        if (encoded.get() == nullptr) return std::nullopt;
        // The existing metadata must be read first: for a TIFF the tags that describe the image
        // structure are among it, and the new values are laid over them.
        encoded->readMetadata();
        fill_native(properties, encoded->exifData(), encoded->iptcData());
        apply_xmp_changes(xmp, encoded->xmpData(), {});
        encoded->writeMetadata();
        return io_bytes(encoded->io());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::variant<std::vector<std::uint8_t>, CopySourceFailure> copy_image_source_with_metadata(
    const std::string& path, const std::vector<std::uint8_t>& file, const XmpMetadata& xmp,
    const CopySourceOptions& options) {
    init_image_libraries();
    std::unique_ptr<Exiv2::Image> image;
    try {
        // Exiv2 throws for bytes of an unknown type. That ends as a null image, then as type
        // `none`, and so as "cannot create destination" instead of an error.
        image.reset(
            Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size())).release());
    } catch (const std::exception&) {
        image.reset();
    }
    // JPEG, PNG and TIFF images are rewritten; camera RAW files and containers whose
    // metadata Exiv2 cannot write are not.
    const int type = image ? image->imageType() : Exiv2::ImageType::none;
    // Many camera RAW files are built as TIFF and look like one to Exiv2, so the extension has to
    // tell them apart.
    const bool writable = type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::png ||
                          (type == Exiv2::ImageType::tiff && !has_raw_extension(path));
    if (!writable) return CopySourceFailure{true, {}};
    try {
        // The throw leads into the same handler as a failed parse, so a refused source also
        // continues with empty metadata. The check takes the path while Exiv2 reads the bytes, so
        // both must belong to the same source.
        if (!source_metadata_readable(path)) throw std::runtime_error("XMP past the bounds");
        image->readMetadata();
    } catch (const std::exception&) {
        // A metadata block that cannot be parsed (garbage in the EXIF segment) is dropped: the
        // file gets the metadata written below in its place rather than staying unwritable.
        image->clearMetadata();
    }
    try {
        Exiv2::ExifData& exif = image->exifData();
        Exiv2::IptcData& iptc = image->iptcData();
        Exiv2::XmpData& xmp_data = image->xmpData();
        if (!options.merge) {
            std::optional<Exiv2::Exifdatum> orientation;
            auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
            // The entry is copied out before `clear` destroys it, and added back afterwards.
            if (it != exif.end()) orientation = *it;
            exif.clear();
            iptc.clear();
            xmp_data.clear();
            if (orientation) exif.add(*orientation);
        }
        apply_xmp_changes(xmp, xmp_data, {&exif, &iptc});
        // GPS fields are removed after the changes are applied, so that coordinates brought in by
        // the changes are left out as well as those of the source.
        if (options.exclude_gps) {
            for (auto it = exif.begin(); it != exif.end();) {
                if (it->groupName() == "GPSInfo") {
                    it = exif.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = xmp_data.begin(); it != xmp_data.end();) {
                // The prefix covers the whole family of names, such as GPSLatitude, GPSLatitudeRef
                // and GPSAltitude.
                if (it->key().rfind("Xmp.exif.GPS", 0) == 0) {
                    it = xmp_data.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // A character set that the source already declares is kept.
        if (!iptc.empty() &&
            iptc.findKey(Exiv2::IptcKey("Iptc.Envelope.CharacterSet")) == iptc.end())
            iptc["Iptc.Envelope.CharacterSet"] = std::string("\x1b%G");
        image->writeMetadata();
        return io_bytes(image->io());
    } catch (const std::exception& e) {
        std::string description = e.what();
        // The caller gets a text even when the exception has none.
        if (description.empty()) description = "unknown";
        return CopySourceFailure{false, description};
    }
}

}  // namespace tavo::vision_cull
