#include "xmp/jpeg_xmp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "jpeg_segments.hpp"
#include "test_support.hpp"
#include "xmp/file_io.hpp"
#include "xmp/property_changes.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Change = AssetPropertyChange;

std::vector<Change> changes(std::initializer_list<Change> list) { return list; }

using testing::be32;
using testing::extended_segments;
using testing::md5_hex;
using testing::segment;

std::string jpeg_xmp_doc(std::string_view attributes, std::string_view body = {}) {
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" {}>{}</rdf:Description>"
        "</rdf:RDF></x:xmpmeta>",
        attributes, body);
}

// A small JPEG carrying the metadata a camera and an editor leave: EXIF with GPS, ICC,
// IPTC, a standard packet pointing at an extended one, and a restart-free scan.
struct RichJpeg {
    std::string bytes;
    std::string extended;
};

RichJpeg rich_jpeg(const TempDir& dir) {
    testing::write_jpeg(dir / "base.jpg");
    const auto base = read_file(dir / "base.jpg");
    // A TIFF header, an empty directory, then bytes no reader looks at.
    std::string exif = std::string("Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0", 20) +
                       std::string(40, '\x11') + "GPS 37/1 4812345/100000";
    std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(300, '\x22');
    std::string iptc = std::string("Photoshop 3.0\0", 14) + "8BIM" + std::string(30, '\x33');
    const std::string extended =
        jpeg_xmp_doc("crs:Exposure2012=\"+0.35\"",
                     "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, "
                     "255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>");
    const std::string standard = jpeg_xmp_doc(
        fmt::format("xmp:Rating=\"1\" xmpNote:HasExtendedXMP=\"{}\"", md5_hex(extended)),
        "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">First "
        "dance</rdf:li></rdf:Alt></dc:description>");
    RichJpeg out;
    out.extended = extended;
    out.bytes = base.substr(0, 2) + segment(0xE1, exif) + segment(0xE2, icc) +
                segment(0xE1, std::string(jpeg::kStandardSignature) + standard) +
                extended_segments(extended, 100) + segment(0xED, iptc) +
                // a fill byte before the next marker is legal and must be kept
                "\xFF" + base.substr(2);
    return out;
}

std::vector<std::string> segments_of(const std::string& bytes) {
    auto layout = jpeg::walk_segments(bytes);
    EXPECT_TRUE(layout.ok()) << layout.error().chain();
    std::vector<std::string> out;
    if (!layout.ok()) return out;
    for (const auto& s : layout->segments) out.push_back(bytes.substr(s.offset, s.size));
    out.push_back(bytes.substr(layout->scan_start));
    return out;
}

bool is_standard(const std::string& seg) {
    return seg.size() > 4 && seg.substr(4).starts_with(jpeg::kStandardSignature);
}

bool is_extended(const std::string& seg) {
    return seg.size() > 4 && seg.substr(4).starts_with(jpeg::kExtendedSignature);
}

std::vector<std::string> without(const std::vector<std::string>& segs,
                                 bool (*drop)(const std::string&)) {
    std::vector<std::string> out;
    for (const auto& s : segs)
        if (!drop(s)) out.push_back(s);
    return out;
}

// The extended packet the file's standard packet refers to, parsed.
XmpPacket extended_of(const std::string& bytes) {
    auto layout = jpeg::walk_segments(bytes);
    EXPECT_TRUE(layout.ok());
    if (!layout.ok()) return XmpPacket();
    auto standard = XmpPacket::try_from_str(jpeg::standard_packet(bytes, *layout));
    EXPECT_TRUE(standard.ok());
    if (!standard.ok()) return XmpPacket();
    auto guid = standard->get_text("http://ns.adobe.com/xmp/note/", "HasExtendedXMP");
    EXPECT_TRUE(guid.has_value());
    auto text = jpeg::extended_packet(bytes, *layout, guid.value_or(""));
    EXPECT_FALSE(text.empty());
    auto extended = XmpPacket::try_from_str(text);
    EXPECT_TRUE(extended.ok());
    return extended.ok() ? std::move(*extended) : XmpPacket();
}

XmpPacket read_back(const std::filesystem::path& path) {
    auto read = jpeg::read_standard_xmp(path);
    EXPECT_TRUE(read.ok());
    if (!read.ok() || !read->has_value()) return XmpPacket();
    return std::move(**read);
}

// Every change the asset writer makes reaches only the standard XMP segment: EXIF, ICC,
// IPTC, the extended packet, fill bytes and the image data stay byte for byte.
TEST(JpegXmpWrite, PropertyChangesTouchOnlyTheStandardPacket) {
    TempDir dir;
    const auto rich = rich_jpeg(dir);
    const std::vector<std::vector<Change>> cases = {
        {{Change::Rating{"4"}}},
        {{Change::Color{"Red"}}, {Change::Tagged{true}}},
        {{Change::Rotation{6}}, {Change::Rating{std::nullopt}}},
    };
    for (const auto& list : cases) {
        const auto path = dir / "IMG_0001.jpg";
        write_file(path, rich.bytes);
        auto written = write_embedded_xmp(path, list);
        ASSERT_TRUE(written.ok()) << written.error().chain();
        const auto after = read_file(path);
        EXPECT_EQ(without(segments_of(after), is_standard),
                  without(segments_of(rich.bytes), is_standard));
        auto segs = segments_of(after);
        EXPECT_EQ(std::count_if(segs.begin(), segs.end(), is_standard), 1);

        auto packet = read_back(path);
        EXPECT_EQ(packet.get_text(ns::dc, "description[1]"), "First dance");
        // The standard packet still points at the untouched extended one.
        EXPECT_EQ(extended_of(after).get_text(ns::crs, "Exposure2012"), "+0.35");
    }
    auto packet = read_back(dir / "IMG_0001.jpg");
    EXPECT_EQ(packet.get_text(ns::tiff, "Orientation"), "6");
    EXPECT_FALSE(packet.exists(ns::xmp, "Rating"));
}

// A JPEG without a packet gets one after its leading APP0/APP1 segments; nothing else moves.
TEST(JpegXmpWrite, NewPacketGoesAfterTheLeadingAppSegments) {
    TempDir dir;
    testing::write_jpeg(dir / "base.jpg");
    const auto base = read_file(dir / "base.jpg");
    const auto exif = segment(0xE1, std::string("Exif\0\0", 6) + std::string(20, '\x01'));
    const auto path = dir / "a.jpg";
    write_file(path, base.substr(0, 2) + exif + base.substr(2));
    ASSERT_TRUE(write_embedded_xmp(path, changes({{Change::Rating{"3"}}})).ok());
    auto segs = segments_of(read_file(path));
    auto before = segments_of(base);
    ASSERT_GE(segs.size(), 3u);
    // The EXIF, the encoder's JFIF, then the packet.
    EXPECT_EQ(segs[0], exif);
    EXPECT_EQ(segs[1], before[0]);
    EXPECT_TRUE(is_standard(segs[2]));
    segs.erase(segs.begin() + 2);
    segs.erase(segs.begin());
    EXPECT_EQ(segs, before);
    EXPECT_EQ(read_back(path).get_text(ns::xmp, "Rating"), "3");
}

// A packet larger than one segment is split: the standard part fits, the rest goes to
// extended segments laid out as readers expect. Later changes keep those segments as they
// are.
TEST(JpegXmpWrite, LargePacketsUseExtendedSegments) {
    TempDir dir;
    const auto path = dir / "big.jpg";
    testing::write_jpeg(path);
    const std::string long_text(150000, 'k');
    {
        XmpPacket packet;
        ASSERT_TRUE(packet.set_text(ns::crs, "Look", long_text).ok());
        ASSERT_TRUE(packet.set_text(ns::xmp, "Rating", "2").ok());
        auto handle = file_io::open(path);
        ASSERT_TRUE(handle.ok());
        auto written = file_io::write_xmp(std::move(*handle), packet);
        ASSERT_TRUE(written.ok()) << written.error().chain();
    }
    const auto first = read_file(path);
    auto segs = segments_of(first);
    std::string sizes;
    for (const auto& s : segs) {
        EXPECT_LE(s.size(), 65537u);
        sizes += std::to_string(s.size()) + " ";
    }
    EXPECT_EQ(std::count_if(segs.begin(), segs.end(), is_extended), 3) << sizes;
    EXPECT_EQ(extended_of(first).get_text(ns::crs, "Look"), long_text);
    EXPECT_EQ(read_back(path).get_text(ns::xmp, "Rating"), "2");

    ASSERT_TRUE(write_embedded_xmp(path, changes({{Change::Rating{"5"}}})).ok());
    ASSERT_TRUE(write_embedded_xmp(
                    path, changes({{Change::CropChange{Crop{0.1f, 0.1f, 0.9f, 0.9f, 0.0f}}}}))
                    .ok());
    const auto later = read_file(path);
    EXPECT_EQ(without(segments_of(later), is_standard), without(segs, is_standard));
    auto packet = read_back(path);
    EXPECT_EQ(packet.get_text(ns::xmp, "Rating"), "5");
    EXPECT_EQ(packet.get_bool(ns::crs, "HasCrop"), true);
    EXPECT_EQ(extended_of(later).get_text(ns::crs, "Look"), long_text);
}

// The scan reads a JPEG's standard packet with what its extended packet adds; an extended
// packet that would take the two past the bounds is left out, with the reason, and the
// standard packet read alone.
TEST(JpegXmpRead, TheExtendedPacketCountsWithTheStandardOne) {
    TempDir dir;
    const auto rich = rich_jpeg(dir);
    write_file(dir / "rich.jpg", rich.bytes);
    auto read = jpeg::read_scan_xmp(dir / "rich.jpg");
    ASSERT_TRUE(read.ok()) << read.error().chain();
    ASSERT_TRUE(read->packet.has_value());
    EXPECT_FALSE(read->not_read.has_value());
    EXPECT_EQ(read->packet->get_text(ns::xmp, "Rating"), "1");
    EXPECT_EQ(read->packet->get_text(ns::crs, "Exposure2012"), "+0.35");
    EXPECT_EQ(read->packet->get_array_item(ns::crs, "ToneCurvePV2012", 2), "255, 255");
    EXPECT_FALSE(read->packet->exists("http://ns.adobe.com/xmp/note/", "HasExtendedXMP"));

    std::string many;
    for (int i = 0; i < 4200; ++i) many += fmt::format(" crs:P{}=\"1\"", i);
    const std::string extended = jpeg_xmp_doc(many);
    const std::string standard = jpeg_xmp_doc(
        fmt::format("xmp:Rating=\"4\" xmpNote:HasExtendedXMP=\"{}\"", md5_hex(extended)));
    testing::write_jpeg(dir / "base.jpg");
    const auto base = read_file(dir / "base.jpg");
    write_file(dir / "past.jpg",
               base.substr(0, 2) + segment(0xE1, std::string(jpeg::kStandardSignature) + standard) +
                   extended_segments(extended, 60000) + base.substr(2));
    auto past = jpeg::read_scan_xmp(dir / "past.jpg");
    ASSERT_TRUE(past.ok()) << past.error().chain();
    ASSERT_TRUE(past->packet.has_value());
    EXPECT_EQ(past->packet->get_text(ns::xmp, "Rating"), "4");
    EXPECT_FALSE(past->packet->exists(ns::crs, "P0"));
    ASSERT_TRUE(past->not_read.has_value());
    EXPECT_THAT(*past->not_read, ::testing::HasSubstr("names more than 4000 properties"));
}

// A standard packet that outgrows its segment in a file that already has extended XMP is
// refused rather than laid out anew: the file stays as it was.
TEST(JpegXmpWrite, OversizedPacketBesideExistingExtendedXmpIsRefused) {
    TempDir dir;
    const auto rich = rich_jpeg(dir);
    XmpPacket packet;
    ASSERT_TRUE(packet.set_text(ns::xmp, "Label", std::string(70000, 'x')).ok());
    auto r = jpeg::replace_xmp(rich.bytes, packet);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "XMP packet is too large for a JPEG file with extended XMP");
}

TEST(JpegXmpWrite, ExtendedPacketIsAssembledOnlyWhenWhole) {
    const std::string text = jpeg_xmp_doc("crs:Exposure2012=\"+1.00\"");
    const auto guid = md5_hex(text);
    const std::string soi = "\xFF\xD8", eoi = "\xFF\xD9";
    auto jpeg_with = [&](const std::string& segs) { return soi + segs + "\xFF\xDA" + eoi; };
    auto portion = [&](std::size_t length, std::size_t at, std::string_view data) {
        return segment(0xE1, std::string(jpeg::kExtendedSignature) + guid + be32(length) +
                                 be32(at) + std::string(data));
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool whole;
    };
    const Case cases[] = {
        {"in reverse order", jpeg_with(extended_segments(text, 50)), true},
        {"missing middle",
         jpeg_with(portion(text.size(), 0, text.substr(0, 50)) +
                   portion(text.size(), 100, text.substr(100))),
         false},
        {"past its length", jpeg_with(portion(10, 0, text.substr(0, 50))), false},
        {"length beyond the file", jpeg_with(portion(0x7FFFFFFF, 0, text)), false},
        {"lengths disagree",
         jpeg_with(portion(text.size(), 0, text.substr(0, 50)) +
                   portion(text.size() + 1, 50, text.substr(50))),
         false},
    };
    for (const auto& c : cases) {
        auto layout = jpeg::walk_segments(c.bytes);
        ASSERT_TRUE(layout.ok()) << c.name;
        EXPECT_EQ(jpeg::extended_packet(c.bytes, *layout, guid), c.whole ? text : "") << c.name;
    }
}

TEST(JpegXmpWrite, BrokenFilesAreRefusedAndLeftAsTheyWere) {
    TempDir dir;
    const std::string soi = "\xFF\xD8";
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"not a jpeg", "GIF89a", "Not a JPEG file"},
        {"empty", "", "Not a JPEG file"},
        {"cut segment", soi + "\xFF\xE1\x10\x00" + "abc", "JPEG segment at offset 2 is cut off"},
        {"short length", soi + "\xFF\xE1\x00\x01", "JPEG segment at offset 2 is cut off"},
        {"garbage between segments", soi + "xx", "Bad JPEG marker at offset 2"},
        {"second start of image", soi + "\xFF\xD8", "Bad JPEG marker at offset 2"},
        {"no scan", soi + segment(0xE0, "JFIF"), "JPEG file has no image scan"},
        {"only fill bytes", soi + "\xFF\xFF\xFF", "JPEG file has no image scan"},
    };
    XmpPacket packet;
    ASSERT_TRUE(packet.set_text(ns::xmp, "Rating", "1").ok());
    for (const auto& c : cases) {
        auto r = jpeg::replace_xmp(c.bytes, packet);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        const auto path = dir / "bad.jpg";
        write_file(path, c.bytes);
        EXPECT_FALSE(jpeg::write_xmp(path, packet).ok()) << c.name;
        EXPECT_EQ(read_file(path), c.bytes) << c.name;
    }
}

// Standalone markers before the scan carry no length and are copied as they are.
TEST(JpegXmpWrite, StandaloneMarkersAreKept) {
    const std::string bytes =
        std::string("\xFF\xD8\xFF\x01", 4) + segment(0xFE, "comment") + "\xFF\xDA\x00\x02\xFF\xD9";
    auto layout = jpeg::walk_segments(bytes);
    ASSERT_TRUE(layout.ok());
    ASSERT_EQ(layout->segments.size(), 2u);
    EXPECT_EQ(layout->segments[0].marker, 0x01);
    EXPECT_EQ(layout->segments[1].marker, 0xFE);
    XmpPacket packet;
    ASSERT_TRUE(packet.set_text(ns::xmp, "Label", "Blue").ok());
    auto out = jpeg::replace_xmp(bytes, packet);
    ASSERT_TRUE(out.ok()) << out.error().chain();
    EXPECT_EQ(without(segments_of(out->bytes), is_standard), segments_of(bytes));
}

}  // namespace
}  // namespace tavo::xmp

namespace tavo::xmp {
namespace {

// ---- Where a rating may go in the photographer's own JPEG ----------------------------------

std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// An MPF segment listing the primary image and one more of `second_size` bytes at
// `second_at` (counted from the index's own TIFF header, as MPF counts).
std::string mpf_segment(std::uint32_t primary_size, std::uint32_t second_size,
                        std::uint32_t second_at) {
    std::string tiff = "II*" + std::string(1, '\0') + le32(8);
    tiff += le16(3);
    tiff += le16(0xB000) + le16(7) + le32(4) + "0100";
    tiff += le16(0xB001) + le16(4) + le32(1) + le32(2);
    const std::uint32_t entries_at = 8 + 2 + 3 * 12 + 4;
    tiff += le16(0xB002) + le16(7) + le32(32) + le32(entries_at);
    tiff += le32(0);
    tiff += le32(0x030000) + le32(primary_size) + le32(0) + le16(0) + le16(0);
    tiff += le32(0x010001) + le32(second_size) + le32(second_at) + le16(0) + le16(0);
    return segment(0xE2, std::string("MPF\0", 4) + tiff);
}

// The standard XMP segment of a packet holding one star, with `padding` bytes to grow in.
std::string packet_segment(std::size_t padding, std::string_view body = {}) {
    auto packet = XmpPacket::try_from_str(jpeg_xmp_doc("xmp:Rating=\"1\"", body));
    EXPECT_TRUE(packet.ok());
    // The toolkit takes a padding of 0 for its default: none is cut out of that.
    auto text = packet->serialize(
        0x40, static_cast<std::uint32_t>(std::max<std::size_t>(padding, 1)), "\n", " ", 0);
    EXPECT_TRUE(text.ok());
    if (padding == 0) {
        const auto end = text->rfind("<?xpacket end");
        const auto last = text->find_last_not_of(" \n", end - 1);
        text->erase(last + 1, end - last - 1);
    }
    return segment(0xE1, std::string(jpeg::kStandardSignature) + *text);
}

// A standard segment of the largest size one segment takes, its packet padded to fill it.
std::string full_packet_segment() {
    auto packet = XmpPacket::try_from_str(jpeg_xmp_doc(
        "xmp:Rating=\"1\"", "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
                                std::string(60000, 'd') + "</rdf:li></rdf:Alt></dc:description>"));
    EXPECT_TRUE(packet.ok());
    auto text = packet->serialize(0x40 | 0x200, jpeg::kMaxStandardPacket, "\n", " ", 0);
    EXPECT_TRUE(text.ok()) << text.error().chain();
    return segment(0xE1, std::string(jpeg::kStandardSignature) + *text);
}

// The second image a camera's MPF index lists, as exiftool takes it out of the file.
std::string exiftool_second_image(const std::filesystem::path& photo) {
    const std::string command =
        fmt::format("exiftool -b -MPImage2:PreviewImage '{}' 2>/dev/null", photo.string());
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string xattr_of(const std::filesystem::path& path, const char* name) {
    char value[256];
    const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

// The file's bytes outside its standard packet: the segments before it, those after it, the
// image and what follows it.
std::pair<std::string, std::string> around_packet(const std::string& bytes) {
    auto layout = jpeg::walk_segments(bytes);
    EXPECT_TRUE(layout.ok());
    if (!layout.ok()) return {};
    for (const auto& s : layout->segments) {
        if (s.marker == 0xE1 && bytes.substr(s.payload).starts_with(jpeg::kStandardSignature))
            return {bytes.substr(0, s.offset), bytes.substr(s.offset + s.size)};
    }
    return {bytes, {}};
}

// A rating and a label into a lone JPEG as a camera, a phone or an editor left it. Where its
// packet's own padding holds the change, only the packet's bytes change and the segment
// keeps its size; where it does not, the file grows only if no offset after the packet would
// then be wrong, else the photo keeps every byte and `<stem>.xmp` takes the change. The
// photo's mode, owner, group and extended attributes stay, a link stays a link.
TEST(JpegXmpWrite, RatingChangesOnlyWhatNoOffsetDependsOn) {
    enum class Goes { InPlace, Grown, Sidecar };
    TempDir dir;
    testing::write_jpeg(dir / "base.jpg");
    const auto base = read_file(dir / "base.jpg");
    const std::string second = base;  // the camera's preview image
    const std::string soi = base.substr(0, 2), rest = base.substr(2);
    const std::string exif = segment(0xE1, std::string("Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0", 20));
    // The file with MPF segment `mpf_first` before or after the packet, its index pointing at
    // the second image right after the primary one.
    auto with_mpf = [&](const std::string& packet, bool mpf_first) {
        const std::string probe = mpf_segment(0, 0, 0);
        const std::size_t primary = 2 + exif.size() + probe.size() + packet.size() + rest.size();
        const std::size_t mpf_at = 2 + exif.size() + (mpf_first ? 0 : packet.size());
        const std::size_t tiff = mpf_at + 4 + 4;
        const std::string mpf = mpf_segment(static_cast<std::uint32_t>(primary),
                                            static_cast<std::uint32_t>(second.size()),
                                            static_cast<std::uint32_t>(primary - tiff));
        return soi + exif + (mpf_first ? mpf + packet : packet + mpf) + rest + second;
    };
    struct Case {
        const char* name;
        std::string bytes;
        Goes goes;
        bool mpf = false;
        std::function<void(const std::filesystem::path&)> prepare = nullptr;
        std::function<void(const std::filesystem::path&)> check = nullptr;
    };
    const auto chown_other = [](const std::filesystem::path& p) {
        ASSERT_EQ(::chown(p.c_str(), 1234, 2345), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    };
    const auto owner_kept = [](const std::filesystem::path& p) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    };
    const auto set_comment = [](const std::filesystem::path& p) {
        ASSERT_EQ(::setxattr(p.c_str(), "user.xdg.comment", "first dance", 11, 0), 0);
    };
    const auto comment_kept = [](const std::filesystem::path& p) {
        EXPECT_EQ(xattr_of(p, "user.xdg.comment"), "first dance");
    };
    const auto read_only = [](const std::filesystem::path& p) {
        ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
    };
    const std::string padded = packet_segment(2048), tight = packet_segment(0);
    const std::string trailer = "AXS!\x01\x00\x02\x00" + std::string(40, '\x5A') + le32(0x12345);
    const Case cases[] = {
        {"padding after an MPF index", with_mpf(padded, true), Goes::InPlace, true},
        {"no padding after an MPF index", with_mpf(tight, true), Goes::Sidecar, true},
        {"no padding before an MPF index", with_mpf(tight, false), Goes::Grown, true},
        {"padding beside a trailer", soi + exif + padded + rest + trailer, Goes::InPlace},
        {"no padding beside a trailer", soi + exif + tight + rest + trailer, Goes::Sidecar},
        {"no packet beside a trailer", soi + exif + rest + trailer, Goes::Sidecar},
        {"a packet at the segment's limit", soi + exif + full_packet_segment() + rest,
         Goes::InPlace},
        {"no padding, nothing after the image", soi + exif + tight + rest, Goes::Grown},
        {"extended attributes", soi + exif + tight + rest, Goes::Grown, false, set_comment,
         comment_kept},
        {"another owner", soi + exif + padded + rest, Goes::InPlace, false, chown_other,
         owner_kept},
        {"read-only", soi + exif + padded + rest, Goes::Sidecar, false, read_only},
    };
    const auto change = changes({{Change::Rating{"5"}}, {Change::Color{"Purple"}}});
    int n = 0;
    for (const auto& c : cases) {
        const auto folder = dir / fmt::format("case{}", n++);
        std::filesystem::create_directory(folder);
        const auto photo = folder / "IMG_0001.jpg";
        write_file(photo, c.bytes);
        if (c.prepare) c.prepare(photo);
        ASSERT_TRUE(write_embedded_xmp(photo, change).ok()) << c.name;
        const auto after = read_file(photo);
        const auto sidecar = folder / "IMG_0001.xmp";
        if (c.goes == Goes::Sidecar) {
            EXPECT_TRUE(after == c.bytes) << c.name;
            auto kept = read_sidecar_for_update(sidecar);
            ASSERT_TRUE(kept.ok()) << c.name;
            EXPECT_EQ(kept->get_text(ns::xmp, "Rating"), "5") << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(sidecar)) << c.name;
            EXPECT_EQ(read_back(photo).get_text(ns::xmp, "Rating"), "5") << c.name;
            EXPECT_EQ(read_back(photo).get_text(ns::xmp, "Label"), "Purple") << c.name;
            EXPECT_TRUE(around_packet(after) == around_packet(c.bytes)) << c.name;
            if (c.goes == Goes::InPlace) EXPECT_EQ(after.size(), c.bytes.size()) << c.name;
        }
        if (c.mpf) EXPECT_TRUE(exiftool_second_image(photo) == second) << c.name;
        if (c.check) c.check(photo);
    }
}

// A link stays a link and the photo it names takes the change; a photo with another name
// keeps every byte under both, its sidecar taking the change.
TEST(JpegXmpWrite, LinkedPhotosKeepTheirNames) {
    TempDir dir;
    testing::write_jpeg(dir / "base.jpg");
    const auto base = read_file(dir / "base.jpg");
    const auto bytes = base.substr(0, 2) + packet_segment(2048) + base.substr(2);
    const auto change = changes({{Change::Rating{"5"}}});

    std::filesystem::create_directories(dir / "card" / "DCIM");
    std::filesystem::create_directories(dir / "shoot");
    const auto original = dir / "card" / "DCIM" / "IMG_0001.jpg";
    write_file(original, bytes);
    const auto link = dir / "shoot" / "IMG_0001.jpg";
    std::filesystem::create_symlink(original, link);
    ASSERT_TRUE(write_embedded_xmp(link, change).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_back(original).get_text(ns::xmp, "Rating"), "5");
    EXPECT_EQ(read_file(original).size(), bytes.size());
    EXPECT_FALSE(std::filesystem::exists(dir / "shoot" / "IMG_0001.xmp"));

    const auto first = dir / "shoot" / "IMG_0002.jpg";
    const auto other = dir / "shoot" / "copy-of-0002.jpg";
    write_file(first, bytes);
    std::filesystem::create_hard_link(first, other);
    ASSERT_TRUE(write_embedded_xmp(first, change).ok());
    EXPECT_EQ(read_file(first), bytes);
    EXPECT_EQ(read_file(other), bytes);
    EXPECT_EQ(std::filesystem::hard_link_count(first), 2u);
    auto sidecar = read_sidecar_for_update(dir / "shoot" / "IMG_0002.xmp");
    ASSERT_TRUE(sidecar.ok());
    EXPECT_EQ(sidecar->get_text(ns::xmp, "Rating"), "5");
}

}  // namespace
}  // namespace tavo::xmp
