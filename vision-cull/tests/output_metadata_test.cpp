// Output metadata rules: modes, location removal, edits, XMP forms, the Unicode comment
// placeholder and the byte patches that put the real comment in place.
#include <zlib.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vision-cull/export/output_metadata.hpp"

namespace tavo::vision_cull {
namespace {

namespace pk = property_keys;

ImageProperties camera_properties() {
    ImageProperties p;
    p.top[pk::kOrientation] = std::int64_t{6};
    p.top[pk::kPixelWidth] = std::int64_t{6000};
    p.dicts[pk::kExifDictionary] = {{"DateTimeOriginal", std::string("2023:01:02 03:04:05")},
                                    {"DateTimeDigitized", std::string("2023:01:02 03:04:05")},
                                    {"OffsetTimeOriginal", std::string("+07:00")},
                                    {"FNumber", 2.8},
                                    {"PixelXDimension", std::int64_t{6000}}};
    p.dicts[pk::kTIFFDictionary] = {
        {"Make", std::string("Canon")},           {"Model", std::string("R6")},
        {"Software", std::string("fw 1.0")},      {"Orientation", std::int64_t{6}},
        {"Copyright", std::string("(c) Studio")}, {"Artist", std::string("Ann")}};
    p.dicts[pk::kIPTCDictionary] = {{"CopyrightNotice", std::string("(c) Studio")},
                                    {"By-line", std::vector<std::string>{"Ann"}},
                                    {"Credit", std::string("Studio")},
                                    {"City", std::string("Hue")},
                                    {"Country/PrimaryLocationCode", std::string("VN")},
                                    {"Keywords", std::vector<std::string>{"wedding"}}};
    p.dicts[pk::kGPSDictionary] = {{"Latitude", 16.5}, {"LatitudeRef", std::string("N")}};
    return p;
}

std::set<std::string> keys_of(const ImageProperties& p, const char* dict) {
    std::set<std::string> out;
    if (const PropertyDict* d = p.dict(dict))
        for (const auto& [k, v] : *d) out.insert(k);
    return out;
}

TEST(OutputMetadata, ModesKeepWhatTheyNameAndLocationGoesEverywhere) {
    using Keys = std::set<std::string>;
    struct Case {
        const char* mode;
        bool remove_location;
        Keys exif, tiff, iptc, gps;
    };
    const Keys all_tiff = {"Make", "Model", "Software", "Copyright", "Artist"};
    const Keys all_iptc = {
        "CopyrightNotice", "By-line", "Credit", "City", "Country/PrimaryLocationCode", "Keywords"};
    const Keys dates = {"DateTimeOriginal", "DateTimeDigitized", "OffsetTimeOriginal"};
    const Case cases[] = {
        {"none", false, {}, {}, {}, {}},
        {"copyright", false, {}, {"Copyright"}, {"CopyrightNotice"}, {}},
        {"copyright_contact",
         false,
         {},
         {"Copyright", "Artist"},
         {"CopyrightNotice", "By-line", "Credit"},
         {}},
        {"all_except_camera",
         false,
         dates,
         {"Copyright", "Artist"},
         all_iptc,
         {"Latitude", "LatitudeRef"}},
        {"all",
         false,
         {"DateTimeOriginal", "DateTimeDigitized", "OffsetTimeOriginal", "FNumber"},
         all_tiff,
         all_iptc,
         {"Latitude", "LatitudeRef"}},
        {"something else",
         false,
         {"DateTimeOriginal", "DateTimeDigitized", "OffsetTimeOriginal", "FNumber"},
         all_tiff,
         all_iptc,
         {"Latitude", "LatitudeRef"}},
        {"all",
         true,
         {"DateTimeOriginal", "DateTimeDigitized", "OffsetTimeOriginal", "FNumber"},
         all_tiff,
         {"CopyrightNotice", "By-line", "Credit", "Keywords"},
         {}},
        {"all_except_camera",
         true,
         dates,
         {"Copyright", "Artist"},
         {"CopyrightNotice", "By-line", "Credit", "Keywords"},
         {}},
    };
    for (const Case& c : cases) {
        const ImageProperties out =
            output_metadata_properties(camera_properties(), c.mode, c.remove_location);
        SCOPED_TRACE(std::string(c.mode) + (c.remove_location ? " +remove_location" : ""));
        // Orientation 1 and nothing else at the top: the pixels are upright.
        ASSERT_EQ(out.top.size(), 1u);
        EXPECT_EQ(std::get<std::int64_t>(out.top.at(pk::kOrientation)), 1);
        EXPECT_EQ(keys_of(out, pk::kExifDictionary), c.exif);
        EXPECT_EQ(keys_of(out, pk::kTIFFDictionary), c.tiff);
        EXPECT_EQ(keys_of(out, pk::kIPTCDictionary), c.iptc);
        EXPECT_EQ(keys_of(out, pk::kGPSDictionary), c.gps);
        // Empty dictionaries are not stored.
        for (const auto& [key, dict] : out.dicts) EXPECT_FALSE(dict.empty()) << key;
    }
}

TEST(OutputMetadata, EditEntriesInOrderWithTheirChecks) {
    ExportMetadataEdits e;
    e.date_time_original = " 2024-05-01T14:30:00.000Z ";
    e.gps_lat = -33.5;
    e.gps_lon = std::numeric_limits<double>::quiet_NaN();
    e.make = "  ";
    e.iso = 400;
    e.aperture = 0.0;
    e.shutter = "1/250s";
    e.keywords = std::vector<std::string>{" ", "\n", " bride "};
    e.creator = "An";
    e.caption = "First dance";
    const auto entries = metadata_edit_entries(e);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.dict + " " + entry.key);
    const std::vector<std::string> expected = {"{Exif} DateTimeOriginal",
                                               "{Exif} DateTimeDigitized",
                                               "{IPTC} DateCreated",
                                               "{IPTC} TimeCreated",
                                               "{GPS} Latitude",
                                               "{GPS} LatitudeRef",
                                               "{Exif} ISOSpeedRatings",
                                               "{Exif} ExposureTime",
                                               "{IPTC} Caption/Abstract",
                                               "{TIFF} ImageDescription",
                                               "{IPTC} Keywords",
                                               "{IPTC} By-line",
                                               "{TIFF} Artist"};
    ASSERT_EQ(names, expected);
    EXPECT_EQ(std::get<std::string>(entries[0].value), "2024:05:01 14:30:00");
    EXPECT_EQ(std::get<std::string>(entries[2].value), "20240501");
    EXPECT_EQ(std::get<std::string>(entries[3].value), "143000");
    EXPECT_DOUBLE_EQ(std::get<double>(entries[4].value), 33.5);
    EXPECT_EQ(std::get<std::string>(entries[5].value), "S");
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(entries[6].value),
              std::vector<std::int64_t>{400});
    EXPECT_DOUBLE_EQ(std::get<double>(entries[7].value), 0.004);
    EXPECT_EQ(std::get<std::vector<std::string>>(entries[10].value),
              std::vector<std::string>{"bride"});
    EXPECT_EQ(std::get<std::vector<std::string>>(entries[11].value),
              std::vector<std::string>{"An"});
    EXPECT_EQ(std::get<std::string>(entries[12].value), "An");

    // Out-of-range coordinates, a date without a time and blank keywords write nothing.
    ExportMetadataEdits none;
    none.gps_lat = 91;
    none.gps_lon = -180.5;
    none.date_time_original = "2024-05-01";
    none.keywords = std::vector<std::string>{" ", ""};
    EXPECT_TRUE(metadata_edit_entries(none).empty());

    ExportMetadataEdits exif_form;
    exif_form.date_time_original = "2024:05:01 14:30:00";
    exif_form.gps_lon = 180;
    const auto forms = metadata_edit_entries(exif_form);
    ASSERT_EQ(forms.size(), 6u);
    EXPECT_EQ(std::get<std::string>(forms[0].value), "2024:05:01 14:30:00");
    EXPECT_EQ(std::get<std::string>(forms[5].value), "E");
}

TEST(OutputMetadata, ShutterTexts) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"1/250", 0.004},
        {"1/250s", 0.004},
        {"  1/250 ", 0.004},
        {"0.5", 0.5},
        {"2s", 2.0},
        {"0", {}},
        {"1/0", {}},
        {"", {}},
        {"1/2/3", {}},
        {"abc", {}},
        {"-1", {}},
        {"1 /4", 0.25},
        {"1/ 4", 0.25},
        {"//4", 4.0},
        // Overflowing numbers and fractions that vanish or overflow are no exposure time.
        {"1/12.e1111", {}},
        {"1e400", {}},
        {"1e300/1e-300", {}},
        {"1e-320/1e10", {}},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = parse_shutter_seconds(text);
        ASSERT_EQ(got.has_value(), expected.has_value()) << text;
        if (expected) {
            EXPECT_DOUBLE_EQ(*got, *expected) << text;
        }
    }
}

TEST(OutputMetadata, XmpValueForms) {
    struct Case {
        MetadataEntry entry;
        PropertyValue expected;
    };
    const Case cases[] = {
        {{"{Exif}", "ExposureTime", 0.004}, std::string("1/250")},
        {{"{Exif}", "ExposureTime", 2.5}, std::string("25/10")},
        {{"{Exif}", "FNumber", 2.8}, std::string("28/10")},
        {{"{Exif}", "FocalLength", 35.25}, std::string("353/10")},
        {{"{Exif}", "DateTimeOriginal", std::string("2024:05:01 14:30:00")},
         std::string("2024-05-01T14:30:00")},
        {{"{Exif}", "DateTimeDigitized", std::string("2024:05:01")}, std::string("2024:05:01")},
        {{"{TIFF}", "Artist", std::string("An")}, std::vector<std::string>{"An"}},
        {{"{IPTC}", "City", std::string("Hue")}, std::string("Hue")},
        {{"{GPS}", "Latitude", 16.5}, 16.5},
    };
    for (const Case& c : cases) EXPECT_EQ(xmp_value_for_entry(c.entry), c.expected) << c.entry.key;
}

TEST(UnicodeComment, PlaceholderHasTheCommentsUtf16Length) {
    EXPECT_FALSE(unicode_comment_placeholder("plain text").has_value());
    EXPECT_EQ(unicode_comment_placeholder("Cafés!"), "TavoUnicodeC");
    // Two UTF-16 units for a character beyond the basic plane; the marker repeats.
    const auto long_one = unicode_comment_placeholder("ảnh 😀 cưới ở Huế");
    ASSERT_TRUE(long_one.has_value());
    EXPECT_EQ(long_one->size(), 2u * 17u);
    EXPECT_EQ(long_one->substr(18, 4), "Tavo");

    const auto le = utf16_comment_bytes("Ả1", false);
    const auto be = utf16_comment_bytes("Ả1", true);
    const std::vector<std::uint8_t> head = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
    EXPECT_EQ(std::vector<std::uint8_t>(le.begin(), le.begin() + 8), head);
    EXPECT_EQ(std::vector<std::uint8_t>(le.begin() + 8, le.end()),
              (std::vector<std::uint8_t>{0xA2, 0x1E, '1', 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(be.begin() + 8, be.end()),
              (std::vector<std::uint8_t>{0x1E, 0xA2, 0, '1'}));
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(UnicodeComment, ExifPatchFollowsTheNearestTiffHeader) {
    const std::string comment = "Ảnh cưới";
    const std::string ph = *unicode_comment_placeholder(comment);
    const std::string needle = std::string("ASCII\0\0\0", 8) + ph;
    const std::string le_header("II*\0", 4);
    const std::string be_header("MM\0*", 4);
    struct Case {
        std::string file;
        std::optional<bool> big_endian;  // nothing: the patch fails
    };
    const Case cases[] = {
        {le_header + "...." + needle + "tail", false},
        {be_header + "...." + needle, true},
        {be_header + le_header + "xx" + needle, false},
        {le_header + "abc" + be_header + needle, true},
        {"no header " + needle, std::nullopt},
        {le_header + "no needle", std::nullopt},
        {needle + le_header, std::nullopt},
    };
    for (const Case& c : cases) {
        auto bytes = bytes_of(c.file);
        const bool ok = patch_exif_user_comment(bytes, ph, comment);
        ASSERT_EQ(ok, c.big_endian.has_value()) << c.file;
        if (!ok) {
            EXPECT_EQ(bytes, bytes_of(c.file));  // untouched
            continue;
        }
        ASSERT_EQ(bytes.size(), c.file.size());  // nothing moves
        const auto expected = utf16_comment_bytes(comment, *c.big_endian);
        const std::size_t at = c.file.find(needle);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + at));
    }
}

std::string segment(std::uint8_t marker, const std::string& payload) {
    const std::size_t n = payload.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8),
                       static_cast<char>(n & 0xFF)} +
           payload;
}

TEST(UnicodeComment, JpegPatchRewritesTheXmpSegment) {
    const std::string comment = "Ảnh <cưới> & \"vui\"";
    const std::string ph = *unicode_comment_placeholder(comment);
    const std::string xmp_sig("http://ns.adobe.com/xap/1.0/\0", 29);
    const std::string exif = std::string("Exif\0\0II*\0", 10) + std::string("ASCII\0\0\0", 8) + ph;
    const std::string packet = "<x:xmpmeta><rdf:li>" + ph + "</rdf:li></x:xmpmeta>";
    const std::string scan = std::string("\xFF\xDA\x00\x02", 4) + ph + "\xFF\xD9";
    const std::string file =
        std::string("\xFF\xD8", 2) + segment(0xE1, exif) + segment(0xE1, xmp_sig + packet) + scan;
    // The placeholder inside the image data is outside every segment: the patch must fail.
    EXPECT_FALSE(patch_unicode_comment(bytes_of(file), ph, comment).has_value());

    const std::string good = std::string("\xFF\xD8", 2) + segment(0xE1, exif) +
                             segment(0xE1, xmp_sig + packet) + std::string("\xFF\xDA\x00\x02", 4) +
                             "data\xFF\xD9";
    const auto patched = patch_unicode_comment(bytes_of(good), ph, comment);
    ASSERT_TRUE(patched.has_value());
    const std::string text(patched->begin(), patched->end());
    EXPECT_NE(text.find("<rdf:li>Ảnh &lt;cưới&gt; &amp; &quot;vui&quot;</rdf:li>"),
              std::string::npos);
    const std::string escaped_packet =
        "<x:xmpmeta><rdf:li>Ảnh &lt;cưới&gt; &amp; &quot;vui&quot;</rdf:li></x:xmpmeta>";
    EXPECT_NE(text.find(segment(0xE1, xmp_sig + escaped_packet)), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 10), std::string("\xFF\xDA\x00\x02", 4) + "data\xFF\xD9");

    // An XMP segment that would reach 64 KiB after the patch fails it cleanly.
    const std::string amps(3000, '&');
    const std::string long_comment = amps + "ệ";
    const std::string long_ph = *unicode_comment_placeholder(long_comment);
    const std::string big_packet = std::string(62000, ' ') + long_ph;
    const std::string big =
        std::string("\xFF\xD8", 2) +
        segment(0xE1, std::string("Exif\0\0II*\0", 10) + std::string("ASCII\0\0\0", 8) + long_ph) +
        segment(0xE1, xmp_sig + big_packet) + "\xFF\xD9";
    EXPECT_FALSE(patch_unicode_comment(bytes_of(big), long_ph, long_comment).has_value());

    // A segment length running past the end fails the patch.
    std::string cut = good.substr(0, 2) + segment(0xE1, exif) + std::string("\xFF\xE1\x7F\xFF", 4);
    EXPECT_FALSE(patch_unicode_comment(bytes_of(cut), ph, comment).has_value());
}

std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(data.size());
    out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
    out += type + data;
    uLong crc = crc32(0, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    out += {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
            static_cast<char>(crc)};
    return out;
}

TEST(UnicodeComment, PngPatchRewritesChunksWithFreshChecksums) {
    const std::string comment = "Ảnh cưới";
    const std::string ph = *unicode_comment_placeholder(comment);
    const std::string sig("\x89PNG\r\n\x1a\n", 8);
    const std::string exif = std::string("MM\0*", 4) + "...." + std::string("ASCII\0\0\0", 8) + ph;
    const std::string itxt = std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + "<li>" + ph + "</li>";
    const std::string ihdr = chunk("IHDR", std::string(13, '\1'));
    const std::string file =
        sig + ihdr + chunk("eXIf", exif) + chunk("iTXt", itxt) + chunk("IEND", "") + "junk";
    const auto patched = patch_unicode_comment(bytes_of(file), ph, comment);
    ASSERT_TRUE(patched.has_value());
    std::string new_exif = exif;
    const auto be = utf16_comment_bytes(comment, true);
    new_exif.replace(8, 8 + ph.size(), std::string(be.begin(), be.end()));
    std::string new_itxt = itxt;
    new_itxt.replace(new_itxt.find(ph), ph.size(), comment);
    const std::string expected =
        sig + ihdr + chunk("eXIf", new_exif) + chunk("iTXt", new_itxt) + chunk("IEND", "");
    EXPECT_EQ(std::string(patched->begin(), patched->end()), expected);

    // Without an EXIF comment to patch, or with a chunk running past the end, it fails.
    EXPECT_FALSE(
        patch_unicode_comment(bytes_of(sig + ihdr + chunk("iTXt", itxt)), ph, comment).has_value());
    std::string truncated = sig + chunk("eXIf", exif);
    truncated.resize(truncated.size() - 2);
    EXPECT_FALSE(patch_unicode_comment(bytes_of(truncated), ph, comment).has_value());
}

}  // namespace
}  // namespace tavo::vision_cull
