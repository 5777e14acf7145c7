/*
 * Decides which metadata an exported picture carries and brings it into the encoded file. The
 * source's properties are filtered by mode, and the user's edits become a list of entries that is
 * either set on those properties or translated to XMP for rewriting a JPEG. A comment with
 * characters outside ASCII takes a detour: a placeholder of matching length stands in for it while
 * the file is written, and patch_unicode_comment then puts the real text into the finished bytes.
 * The placeholder and the patch must be given the same comment, since the EXIF copy is replaced in
 * place and cannot change its length.
 */
#include "vision-cull/export/output_metadata.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "vision-cull/image.hpp"
#include "vision-cull/platform/text.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

namespace {

// These describe the stored size and rotation of the source. The export is upright and may have
// another size, so copied values would contradict its pixels.
const std::set<std::string, std::less<>> kAlwaysDropped = {
    pk::kOrientation, pk::kTIFFOrientation,     pk::kPixelWidth,
    pk::kPixelHeight, pk::kExifPixelXDimension, pk::kExifPixelYDimension};
// The filter applies one set to each dictionary in turn, which is why keys of different
// dictionaries share a set here and in the sets below.
const std::set<std::string, std::less<>> kCopyright = {pk::kIPTCCopyrightNotice,
                                                       pk::kTIFFCopyright};
const std::set<std::string, std::less<>> kContact = {
    pk::kIPTCCopyrightNotice, pk::kTIFFCopyright, pk::kIPTCByline, pk::kIPTCBylineTitle,
    pk::kIPTCCredit,          pk::kIPTCSource,    pk::kTIFFArtist, pk::kIPTCRightsUsageTerms};
const std::set<std::string, std::less<>> kLocation = {pk::kIPTCCity, pk::kIPTCSubLocation,
                                                      pk::kIPTCProvinceState, pk::kIPTCCountryName,
                                                      pk::kIPTCCountryCode};
const std::set<std::string, std::less<>> kExifDates = {
    pk::kExifDateTimeOriginal, pk::kExifDateTimeDigitized, pk::kExifOffsetTimeOriginal};
const std::set<std::string, std::less<>> kCameraIdentity = {pk::kTIFFMake, pk::kTIFFModel,
                                                            pk::kTIFFSoftware};

// Only these dictionaries are copied from the source. Their order is also the order in which
// property_entries lists its entries.
constexpr const char* kSubDictionaries[] = {pk::kExifDictionary, pk::kIPTCDictionary,
                                            pk::kTIFFDictionary, pk::kGPSDictionary};

// Plain ASCII letters with nothing that XML escapes, so the text reads the same bytes in an EXIF
// field and in an XMP packet, and one search finds both.
constexpr std::string_view kMarker = "TavoUnicodeComment";

PropertyDict keep_only(const PropertyDict& dict, const std::set<std::string, std::less<>>& keys) {
    PropertyDict out;
    for (const auto& [key, value] : dict)
        if (keys.count(key) != 0) out.emplace(key, value);
    return out;
}

void drop(PropertyDict& dict, const std::set<std::string, std::less<>>& keys) {
    // erase gives back the next iterator, so only the branch that keeps an entry advances.
    for (auto it = dict.begin(); it != dict.end();) {
        if (keys.count(it->first) != 0) {
            it = dict.erase(it);
        } else {
            ++it;
        }
    }
}

// Code points of a UTF-8 text; a malformed byte stands for itself.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t cp = c;
        // The lead byte tells how many bytes follow and gives its low bits. For C3 A9 the lead
        // leaves 3, and 3 * 64 + 0x29 makes 0xE9.
        if (c >= 0xC0 && c < 0xE0) {
            extra = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c < 0xF0) {
            extra = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c < 0xF8) {
            extra = 3;
            cp = c & 0x07u;
        }
        // A continuation byte without a lead fails at once, and so does a sequence cut off by the
        // end of the text. The length test must come before the loop, which reads text[i + k].
        bool ok = c < 0x80 || extra != 0;
        if (extra != 0 && i + extra >= text.size()) ok = false;
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0u) != 0x80u) ok = false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Only the first byte is consumed here, and decoding resumes at the very next one, so
        // valid text after a damaged byte is not swallowed.
        if (!ok) {
            out.push_back(c);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

std::vector<char16_t> utf16_units(std::string_view text) {
    std::vector<char16_t> out;
    for (char32_t cp : code_points(text)) {
        // Code points past 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper part gives 0xD83D and whose low ten bits give 0xDE00. Such a character counts as
        // two units, which matters for the placeholder's length.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Steps over a lead byte together with its continuation bytes, so the cut does not fall inside a
// character. A text shorter than `n` comes back whole.
std::string first_code_points(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0u) == 0x80u) ++i;
        ++count;
    }
    return std::string(text.substr(0, i));
}

// `from` must not be empty, since an empty text is found at each position. Moving past the
// inserted text keeps it from being searched again; otherwise turning "&" into "&amp;" would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::string without(std::string text, char c) {
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

bool finite_and_positive(const std::optional<double>& v) {
    return v && std::isfinite(*v) && *v > 0;
}

// A real number read in the C locale: the whole text must be the number.
std::optional<double> read_real(const std::string& text) {
    // strtod skips leading white space, so that is refused beforehand; trailing characters are
    // caught below by comparing the end pointer.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0)
        return std::nullopt;
    // Created once and kept for the life of the process. With it the decimal point stays "."
    // whatever locale the program runs in.
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    char* end = nullptr;
    const double v = strtod_l(text.c_str(), &end, c_locale);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

std::string trim_spaces(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Writes a number as a fraction with denominator 10, so 2.8 becomes "28/10" and finer digits are
// rounded away.
std::string rational_tenths(double v) { return std::to_string(round_half_away(v * 10.0)) + "/10"; }

// The position returned counts from the start of `hay`, also when the search begins at `from`,
// which must not exceed the size. An empty needle is never found, and the patch functions below
// rely on that.
std::optional<std::size_t> find_bytes(const std::vector<std::uint8_t>& hay, std::string_view needle,
                                      std::size_t from = 0) {
    if (needle.empty() || hay.size() < needle.size()) return std::nullopt;
    auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(),
                          needle.begin(), needle.end(),
                          [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (it == hay.end()) return std::nullopt;
    return static_cast<std::size_t>(it - hay.begin());
}

// The start of the last occurrence of the pattern that begins before `end`.
std::optional<std::size_t> find_last_before(const std::vector<std::uint8_t>& hay,
                                            const std::array<std::uint8_t, 4>& pattern,
                                            std::size_t end) {
    // A four-byte pattern can start at size - 3 places: in 10 bytes these are 0 to 6. Shorter
    // input gives 0, and the loop does not run.
    const std::size_t limit = std::min(end, hay.size() >= 4 ? hay.size() - 3 : 0);
    for (std::size_t i = limit; i-- > 0;) {
        if (std::equal(pattern.begin(), pattern.end(),
                       hay.begin() + static_cast<std::ptrdiff_t>(i)))
            return i;
    }
    return std::nullopt;
}

std::uint32_t read_be32(const std::uint8_t* p) {
    // Each byte is widened to 32 bits before the shift; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length of 29 includes the closing NUL, which belongs to the signature and which a view made
// from the bare literal would leave out.
constexpr std::string_view kXmpPacketSignature("http://ns.adobe.com/xap/1.0/\0", 29);

}  // namespace

// Makes a blank text the same as an absent one, so an edit field holding only white space does not
// overwrite the source's value.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trim_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Reads "1/250s" as 0.004 and "2 s" as 2. The unit is removed wherever an "s" stands, and the
// space it may leave is trimmed piece by piece later. More than two pieces give nothing.
std::optional<double> parse_shutter_seconds(std::string_view text) {
    const std::string cleaned = without(trim_spaces(text), 's');
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= cleaned.size()) {
        const std::size_t slash = cleaned.find('/', start);
        const std::size_t end = slash == std::string::npos ? cleaned.size() : slash;
        // Empty pieces are skipped, so "1//250" reads like "1/250".
        if (end > start) pieces.push_back(cleaned.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // An exposure lasts a finite, positive time: a number too large to hold, or a fraction
    // that overflows or vanishes ("1/12e999"), is no exposure time.
    const auto exposure = [](double seconds) -> std::optional<double> {
        if (std::isfinite(seconds) && seconds > 0) return seconds;
        return std::nullopt;
    };
    if (pieces.size() == 1) {
        const auto v = read_real(trim_spaces(pieces[0]));
        if (v) return exposure(*v);
        return std::nullopt;
    }
    if (pieces.size() == 2) {
        const auto a = read_real(trim_spaces(pieces[0]));
        const auto b = read_real(trim_spaces(pieces[1]));
        // Both parts are tested on their own, because two negative numbers would divide to a
        // positive time.
        if (a && b && *a > 0 && *b > 0) return exposure(*a / *b);
    }
    return std::nullopt;
}

// Filters a single dictionary. A mode that is not named here, "all" included, keeps everything, so
// a new restrictive mode needs its own branch. "none" is handled by output_metadata_properties
// before this is reached.
PropertyDict filter_for_metadata_mode(const PropertyDict& dict, std::string_view dict_key,
                                      std::string_view mode, bool remove_location) {
    if (remove_location && dict_key == pk::kGPSDictionary) return {};
    PropertyDict out;
    if (mode == "copyright") {
        out = keep_only(dict, kCopyright);
    } else if (mode == "copyright_contact") {
        out = keep_only(dict, kContact);
    } else if (mode == "all_except_camera") {
        // Of the EXIF data only the dates stay, so exposure and lens details go with the camera.
        // The TIFF dictionary loses just the make, model and software, and the others pass whole.
        if (dict_key == pk::kExifDictionary) {
            out = keep_only(dict, kExifDates);
        } else {
            out = dict;
            if (dict_key == pk::kTIFFDictionary) drop(out, kCameraIdentity);
        }
    } else {
        out = dict;
    }
    // Runs after the mode has chosen, for each mode alike: the GPS dictionary is already gone
    // above, and this takes out places named in words.
    if (remove_location) drop(out, kLocation);
    return out;
}

ImageProperties output_metadata_properties(const ImageProperties& source, std::string_view mode,
                                           bool remove_location) {
    ImageProperties out;
    // The pixels handed to the encoder are already upright.
    out.top[pk::kOrientation] = std::int64_t{1};
    // Even without metadata the orientation 1 is stated, so that no reader turns the upright
    // pixels again.
    if (mode == "none") return out;
    for (const char* key : kSubDictionaries) {
        const PropertyDict* dict = source.dict(key);
        if (dict == nullptr) continue;
        PropertyDict copy = *dict;
        drop(copy, kAlwaysDropped);
        PropertyDict filtered = filter_for_metadata_mode(copy, key, mode, remove_location);
        // A dictionary left with nothing is not passed on, so the output does not get an empty
        // one.
        if (!filtered.empty()) out.dicts[key] = std::move(filtered);
    }
    return out;
}

// Turns the edits into property entries and silently leaves out values that cannot be used: blank
// texts, coordinates out of range, and an ISO, aperture or focal length that is not positive. Such
// a field then leaves the source's value alone. One edit may yield several entries, since EXIF,
// IPTC and TIFF each keep their own copy.
std::vector<MetadataEntry> metadata_edit_entries(const ExportMetadataEdits& edits) {
    std::vector<MetadataEntry> out;
    auto text = [&](const char* dict, const char* key, const std::optional<std::string>& value) {
        if (auto v = non_empty_trimmed(value)) out.push_back({dict, key, *v});
    };
    if (auto when = non_empty_trimmed(edits.date_time_original)) {
        // 19 characters hold YYYY-MM-DDThh:mm:ss, so fractions and a time zone after them are cut
        // off. That text gives "YYYY:MM:DD hh:mm:ss" for EXIF, and "YYYYMMDD" and "hhmmss" for
        // IPTC. With no time part, no date entry is made at all.
        const std::string head = replace_all(first_code_points(*when, 19), "T", " ");
        const std::size_t space = head.find(' ');
        if (space != std::string::npos && space + 1 < head.size()) {
            const std::string date = head.substr(0, space);
            const std::string time = head.substr(space + 1);
            const std::string exif = replace_all(date, "-", ":") + " " + time;
            out.push_back({pk::kExifDictionary, pk::kExifDateTimeOriginal, exif});
            out.push_back({pk::kExifDictionary, pk::kExifDateTimeDigitized, exif});
            out.push_back({pk::kIPTCDictionary, pk::kIPTCDateCreated, without(date, '-')});
            out.push_back({pk::kIPTCDictionary, pk::kIPTCTimeCreated, without(time, ':')});
        }
    }
    // The sign moves into the reference letter and the number is stored without it: -33.5 becomes
    // 33.5 with "S". Zero counts as north, and below as east.
    if (edits.gps_lat && std::isfinite(*edits.gps_lat) && std::fabs(*edits.gps_lat) <= 90) {
        out.push_back({pk::kGPSDictionary, pk::kGPSLatitude, std::fabs(*edits.gps_lat)});
        out.push_back(
            {pk::kGPSDictionary, pk::kGPSLatitudeRef, std::string(*edits.gps_lat < 0 ? "S" : "N")});
    }
    if (edits.gps_lon && std::isfinite(*edits.gps_lon) && std::fabs(*edits.gps_lon) <= 180) {
        out.push_back({pk::kGPSDictionary, pk::kGPSLongitude, std::fabs(*edits.gps_lon)});
        out.push_back({pk::kGPSDictionary, pk::kGPSLongitudeRef,
                       std::string(*edits.gps_lon < 0 ? "W" : "E")});
    }
    text(pk::kTIFFDictionary, pk::kTIFFMake, edits.make);
    text(pk::kTIFFDictionary, pk::kTIFFModel, edits.model);
    text(pk::kExifDictionary, pk::kExifLensMake, edits.lens_make);
    text(pk::kExifDictionary, pk::kExifLensModel, edits.lens_model);
    if (edits.iso && *edits.iso > 0) {
        // The property is a list of speeds, so even a single value is wrapped in a vector.
        out.push_back(
            {pk::kExifDictionary, pk::kExifISOSpeedRatings, std::vector<std::int64_t>{*edits.iso}});
    }
    if (finite_and_positive(edits.aperture))
        out.push_back({pk::kExifDictionary, pk::kExifFNumber, *edits.aperture});
    if (auto shutter = non_empty_trimmed(edits.shutter)) {
        if (auto seconds = parse_shutter_seconds(*shutter))
            out.push_back({pk::kExifDictionary, pk::kExifExposureTime, *seconds});
    }
    if (finite_and_positive(edits.focal_mm))
        out.push_back({pk::kExifDictionary, pk::kExifFocalLength, *edits.focal_mm});
    text(pk::kExifDictionary, pk::kExifUserComment, edits.comment);
    text(pk::kIPTCDictionary, pk::kIPTCObjectName, edits.title);
    if (auto caption = non_empty_trimmed(edits.caption)) {
        out.push_back({pk::kIPTCDictionary, pk::kIPTCCaptionAbstract, *caption});
        out.push_back({pk::kTIFFDictionary, pk::kTIFFImageDescription, *caption});
    }
    std::vector<std::string> keywords;
    for (const std::string& k : edits.keywords) {
        std::string t = trim_whitespace(k);
        if (!t.empty()) keywords.push_back(std::move(t));
    }
    if (!keywords.empty())
        out.push_back({pk::kIPTCDictionary, pk::kIPTCKeywords, std::move(keywords)});
    if (auto creator = non_empty_trimmed(edits.creator)) {
        out.push_back({pk::kIPTCDictionary, pk::kIPTCByline, std::vector<std::string>{*creator}});
        out.push_back({pk::kTIFFDictionary, pk::kTIFFArtist, *creator});
    }
    if (auto copyright = non_empty_trimmed(edits.copyright)) {
        out.push_back({pk::kIPTCDictionary, pk::kIPTCCopyrightNotice, *copyright});
        out.push_back({pk::kTIFFDictionary, pk::kTIFFCopyright, *copyright});
    }
    return out;
}

void apply_metadata_edits(const std::optional<ExportMetadataEdits>& edits,
                          ImageProperties& properties) {
    if (!edits) return;
    // Creates a missing dictionary on the way and overwrites a value already there. When edits and
    // a metadata filter are both wanted, applying the edits last keeps them from being filtered
    // out.
    for (MetadataEntry& entry : metadata_edit_entries(*edits))
        properties.dicts[entry.dict][entry.key] = std::move(entry.value);
}

// Puts values into the form XMP uses for them; what needs no change is returned as it is. `entry`
// is only read, so the same list can also serve for the image properties.
PropertyValue xmp_value_for_entry(const MetadataEntry& entry) {
    const auto* real = std::get_if<double>(&entry.value);
    const auto* text = std::get_if<std::string>(&entry.value);
    if (entry.dict == pk::kExifDictionary) {
        if (entry.key == pk::kExifExposureTime && real != nullptr) {
            // From one second up the time is written in tenths, 2.5 as "25/10"; shorter times
            // become a unit fraction, 0.004 as "1/250". The value must be above zero, which
            // parse_shutter_seconds ensures for edits.
            if (*real >= 1) return rational_tenths(*real);
            return "1/" + std::to_string(round_half_away(1.0 / *real));
        }
        if ((entry.key == pk::kExifFNumber || entry.key == pk::kExifFocalLength) &&
            real != nullptr) {
            return rational_tenths(*real);
        }
        if ((entry.key == pk::kExifDateTimeOriginal || entry.key == pk::kExifDateTimeDigitized) &&
            text != nullptr) {
            // EXIF separates the date with colons, XMP with hyphens and a "T" before the time.
            // Only the part ahead of the space is changed, so the colons of the time stay.
            const std::size_t space = text->find(' ');
            if (space == std::string::npos) return *text;
            return replace_all(text->substr(0, space), ":", "-") + "T" + text->substr(space + 1);
        }
    }
    if (entry.dict == pk::kTIFFDictionary && entry.key == pk::kTIFFArtist && text != nullptr)
        return std::vector<std::string>{*text};
    return entry.value;
}

std::vector<MetadataEntry> property_entries(const ImageProperties& properties) {
    std::vector<MetadataEntry> out;
    for (const char* key : kSubDictionaries) {
        const PropertyDict* dict = properties.dict(key);
        if (dict == nullptr) continue;
        for (const auto& [name, value] : *dict) out.push_back({key, name, value});
    }
    return out;
}

// Writes the entries in order. `placeholder`, when given, takes the place of the user comment, and
// patch_unicode_comment later has to swap the real text in.
void write_entries_to_xmp(const std::vector<MetadataEntry>& entries, XmpMetadata& xmp,
                          const std::optional<std::string>& placeholder) {
    for (const MetadataEntry& entry : entries) {
        PropertyValue value = xmp_value_for_entry(entry);
        if (entry.dict == pk::kExifDictionary && entry.key == pk::kExifUserComment && placeholder)
            value = *placeholder;
        if (entry.dict == pk::kExifDictionary && entry.key == pk::kExifDateTimeOriginal) {
            // The capture time is set by its XMP path. The IPTC date and time are left out below,
            // as metadata_edit_entries makes them from the same moment.
            xmp.set_value_with_path("exif:DateTimeOriginal", std::move(value));
        } else if (entry.dict == pk::kIPTCDictionary &&
                   (entry.key == pk::kIPTCDateCreated || entry.key == pk::kIPTCTimeCreated)) {
            continue;
        } else {
            xmp.set_value_matching_image_property(entry.dict, entry.key, std::move(value));
        }
    }
}

// Rewrites the metadata of a JPEG held in `file`. In mode "all" the `entries` are merged with what
// the source has. In the other modes `entries` is not read: the XMP is built from the filtered
// `source`, so edits that are to appear there must already be applied to it.
base::Result<std::vector<std::uint8_t>> rewrite_jpeg_metadata(
    std::string_view mode, bool remove_location, const std::vector<MetadataEntry>& entries,
    const ImageProperties& source, const std::string& path, const std::vector<std::uint8_t>& file,
    const std::optional<std::string>& placeholder) {
    XmpMetadata xmp;
    const bool all = mode == "all";
    if (!all) {
        const ImageProperties kept = output_metadata_properties(source, mode, remove_location);
        write_entries_to_xmp(property_entries(kept), xmp, placeholder);
    } else {
        write_entries_to_xmp(entries, xmp, placeholder);
        if (remove_location) {
            for (const char* path_text : {"photoshop:City", "photoshop:State", "photoshop:Country",
                                          "Iptc4xmpCore:Location", "Iptc4xmpCore:CountryCode"}) {
                xmp.remove_tag_with_path(path_text);
            }
        }
    }
    CopySourceOptions options;
    options.merge = all;
    // "all_except_camera" is the one restricted mode that keeps the GPS data, unless the location
    // is to be removed.
    options.exclude_gps =
        remove_location || mode == "none" || mode == "copyright" || mode == "copyright_contact";
    auto result = copy_image_source_with_metadata(path, file, xmp, options);
    if (auto* failure = std::get_if<CopySourceFailure>(&result)) {
        if (failure->cannot_create_destination)
            return base::Error("cannot create destination for " + path);
        return base::Error("cannot update metadata in " + path + ": " +
                           (failure->description.empty() ? "unknown" : failure->description));
    }
    return std::move(std::get<std::vector<std::uint8_t>>(result));
}

// Gives nothing for an ASCII comment, which needs no patching. Otherwise the marker is repeated to
// the byte length of the comment in UTF-16: 10 units need 20 bytes, so "TavoUnicodeComment"
// followed by "Ta".
std::optional<std::string> unicode_comment_placeholder(std::string_view comment) {
    const bool ascii = std::all_of(comment.begin(), comment.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::nullopt;
    const std::size_t n = 2 * utf16_units(comment).size();
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(kMarker[i % kMarker.size()]);
    return out;
}

// The first eight bytes name the character code, as EXIF requires for a user comment. They are as
// long as the ASCII prefix they replace in patch_exif_user_comment.
std::vector<std::uint8_t> utf16_comment_bytes(std::string_view comment, bool big_endian) {
    std::vector<std::uint8_t> out = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
    for (char16_t u : utf16_units(comment)) {
        const auto hi = static_cast<std::uint8_t>(u >> 8);
        const auto lo = static_cast<std::uint8_t>(u & 0xFF);
        if (big_endian) {
            out.push_back(hi);
            out.push_back(lo);
        } else {
            out.push_back(lo);
            out.push_back(hi);
        }
    }
    return out;
}

bool patch_exif_user_comment(std::vector<std::uint8_t>& bytes, std::string_view placeholder,
                             std::string_view comment) {
    // The prefix is part of the search, so a placeholder standing in an XMP packet is not mistaken
    // for the EXIF field.
    std::string needle("ASCII\0\0\0", 8);
    needle += placeholder;
    const auto at = find_bytes(bytes, needle);
    if (!at) return false;
    // The comment must use the byte order of the TIFF structure it lies in, which the nearest
    // header before it tells. If both kinds occur, the later start wins: big at 30 and little at
    // 12 means big endian.
    const auto big = find_last_before(bytes, {0x4D, 0x4D, 0x00, 0x2A}, *at);
    const auto little = find_last_before(bytes, {0x49, 0x49, 0x2A, 0x00}, *at);
    if (!big && !little) return false;
    const bool big_endian = big && (!little || *big > *little);
    const std::vector<std::uint8_t> replacement = utf16_comment_bytes(comment, big_endian);
    // Offsets and lengths around the field are not rewritten, so only a replacement of exactly the
    // same size may go in. A comment other than the one the placeholder was made for usually fails
    // here.
    if (replacement.size() != needle.size()) return false;
    std::copy(replacement.begin(), replacement.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(*at));
    return true;
}

// May change the length, unlike the EXIF patch: "a<b" grows from 3 to 6 bytes. Callers pass one
// chunk or segment and rewrite its length afterwards. `placeholder` must not be empty.
void patch_xmp_comment(std::vector<std::uint8_t>& bytes, std::string_view placeholder,
                       std::string_view comment) {
    // The ampersand goes first; later, it would escape the ampersands of the other replacements
    // again and turn "&lt;" into "&amp;lt;".
    std::string escaped = replace_all(std::string(comment), "&", "&amp;");
    escaped = replace_all(std::move(escaped), "<", "&lt;");
    escaped = replace_all(std::move(escaped), ">", "&gt;");
    escaped = replace_all(std::move(escaped), "\"", "&quot;");
    std::string text(bytes.begin(), bytes.end());
    text = replace_all(std::move(text), placeholder, escaped);
    bytes.assign(text.begin(), text.end());
}

// Works on a copy and returns it only when the EXIF comment was replaced and no placeholder
// remains; otherwise the caller gets nothing and `bytes` is untouched. PNG is rebuilt chunk by
// chunk, a JPEG is patched and its XMP segments resized, and other formats get the EXIF patch
// alone.
std::optional<std::vector<std::uint8_t>> patch_unicode_comment(
    const std::vector<std::uint8_t>& bytes, std::string_view placeholder,
    std::string_view comment) {
    static constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47,
                                                     0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> out;
    if (bytes.size() >= 8 &&
        std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin())) {
        out.assign(bytes.begin(), bytes.begin() + 8);
        bool patched = false;
        std::size_t pos = 8;
        // A chunk has 12 bytes besides its data: length, type and checksum. `pos` does not pass
        // the end, because a chunk reaching beyond the file is refused below, so the subtraction
        // cannot wrap.
        while (bytes.size() - pos >= 12) {
            const std::uint64_t length = read_be32(&bytes[pos]);
            if (12 + length > bytes.size() - pos) return std::nullopt;
            const auto type_at = bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4);
            const auto data_at = type_at + 4;
            std::vector<std::uint8_t> data(data_at, data_at + static_cast<std::ptrdiff_t>(length));
            if (find_bytes(data, placeholder)) {
                // Both patches are tried, as the chunk may hold either kind. Only the EXIF one
                // counts as success, and it runs first because it needs the placeholder still in
                // place.
                if (patch_exif_user_comment(data, placeholder, comment)) patched = true;
                patch_xmp_comment(data, placeholder, comment);
                append_be32(out, static_cast<std::uint32_t>(data.size()));
                out.insert(out.end(), type_at, data_at);
                out.insert(out.end(), data.begin(), data.end());
                // The checksum covers the type and the data but not the length, so it is computed
                // anew over these two. Chunks without the placeholder are copied with their old
                // checksum.
                uLong crc = crc32(0L, Z_NULL, 0);
                crc = crc32(crc, &*type_at, 4);
                crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
                append_be32(out, static_cast<std::uint32_t>(crc));
            } else {
                out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                           bytes.begin() + static_cast<std::ptrdiff_t>(pos + 12 + length));
            }
            pos += 12 + length;
        }
        if (!patched) return std::nullopt;
    } else {
        out = bytes;
        // Searches the whole file at once, which is possible because this patch moves no bytes.
        if (!patch_exif_user_comment(out, placeholder, comment)) return std::nullopt;
        if (out.size() >= 2 && out[0] == 0xFF && out[1] == 0xD8) {
            std::size_t pos = 2;
            while (out.size() - pos >= 4) {
                if (out[pos] != 0xFF) break;
                const std::uint8_t marker = out[pos + 1];
                // The segment list ends at the end of the image or at the start of the scan, after
                // which compressed data follows that has no segment lengths.
                if (marker == 0xD9 || marker == 0xDA) break;
                const std::size_t length = (std::size_t{out[pos + 2]} << 8) | out[pos + 3];
                // The stored length counts its own two bytes, so 16 means a payload of 14, and
                // less than 2 would make the subtraction below wrap. The upper bound keeps the
                // payload and the next `pos` inside the file.
                if (length < 2 || length > out.size() - pos - 2) return std::nullopt;
                const std::size_t payload_at = pos + 4;
                const std::size_t payload_size = length - 2;
                if (marker == 0xE1) {
                    std::vector<std::uint8_t> payload(
                        out.begin() + static_cast<std::ptrdiff_t>(payload_at),
                        out.begin() + static_cast<std::ptrdiff_t>(payload_at + payload_size));
                    const bool is_xmp =
                        payload.size() >= kXmpPacketSignature.size() &&
                        std::equal(kXmpPacketSignature.begin(), kXmpPacketSignature.end(),
                                   payload.begin(), [](char a, std::uint8_t b) {
                                       return static_cast<std::uint8_t>(a) == b;
                                   });
                    if (is_xmp && find_bytes(payload, placeholder)) {
                        patch_xmp_comment(payload, placeholder, comment);
                        // The length field has 16 bits and counts itself too, so a payload of
                        // 65533 bytes still fits and 65534 does not. Escaping can push a long
                        // comment past this.
                        if (payload.size() + 2 >= 65536) return std::nullopt;
                        // The length is stored high byte first: a payload of 300 bytes gives 302,
                        // written as 0x01 0x2E.
                        std::vector<std::uint8_t> segment = {
                            0xFF, 0xE1, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                            static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
                        segment.insert(segment.end(), payload.begin(), payload.end());
                        out.erase(
                            out.begin() + static_cast<std::ptrdiff_t>(pos),
                            out.begin() + static_cast<std::ptrdiff_t>(payload_at + payload_size));
                        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), segment.begin(),
                                   segment.end());
                        // Moves by the new size, not the old one, as the following segments have
                        // shifted. `continue` skips the step below, which uses the old length.
                        pos += segment.size();
                        continue;
                    }
                }
                pos = payload_at + payload_size;
            }
        }
    }
    // A placeholder may remain where nothing was replaced, for instance in the XMP of a format
    // other than PNG or JPEG. Giving up here keeps the marker text from reaching the user's file.
    if (find_bytes(out, placeholder)) return std::nullopt;
    return out;
}

}  // namespace tavo::vision_cull
