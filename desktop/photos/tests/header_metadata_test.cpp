/*
 * Tests the readers that fill a SparseHeader from TIFF directories, JPEG segments and CR3 boxes. A
 * small TIFF writer turns lists of directories into bytes, in which directories refer to each
 * other by index; this allows loops, long chains and odd pointers. The TIFF tests parse those
 * bytes directly, while the JPEG and CR3 tests wrap the same kind of block in their own
 * containers. Many expected values are chosen so that the result shows how far a walk got or which
 * of several candidates won.
 */
#include "desktop/photos/header_metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

using testing::Bytes;

// A little-endian TIFF writer for directory layouts the fixture builder cannot make: chains
// of any length, loops, and pointers between any IFDs.
struct Entry {
    // The count is in units of the type, not bytes, and is written as given. The builder decides
    // from the length of the value whether it is stored inline.
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    Bytes value;                // the value bytes; placed after the IFDs when longer than 4
    std::vector<int> ifd_refs;  // pointers to IFDs by index, written as offsets
};

struct HeaderIfd {
    std::vector<Entry> entries;
    // The index may point backwards, which is how a test makes a loop.
    int next = -1;  // index of the next IFD, -1 for none
};

void le16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
    // Lowest byte first: 256 becomes 00 01 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Entry long_entry(std::uint16_t tag, std::uint32_t v) {
    Entry e{tag, 4, 1, {}, {}};
    le32(e.value, v);
    return e;
}
Entry short_entry(std::uint16_t tag, std::uint16_t v) {
    Entry e{tag, 3, 1, {}, {}};
    le16(e.value, v);
    return e;
}
Entry ascii_entry(std::uint16_t tag, std::string_view text) {
    // No terminating NUL is added and the count is the exact text length, so a test that wants a
    // NUL has to put it in the text.
    Entry e{tag, 2, static_cast<std::uint32_t>(text.size()), {text.begin(), text.end()}, {}};
    return e;
}
Entry rational_entry(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> r,
                     std::uint16_t type = 5) {
    // The count is the number of fractions, each 8 bytes long, so even a single one is stored
    // outside its directory entry.
    Entry e{tag, type, static_cast<std::uint32_t>(r.size()), {}, {}};
    for (auto [n, d] : r) {
        le32(e.value, n);
        le32(e.value, d);
    }
    return e;
}
Entry pointer_entry(std::uint16_t tag, std::vector<int> refs) {
    // Initialisers in braces run from left to right, so the size is taken before refs is moved
    // from. Afterwards only e.ifd_refs may be used.
    Entry e{tag, 4, static_cast<std::uint32_t>(refs.size()), {}, std::move(refs)};
    // Zeros hold four bytes per pointer until build_tiff knows the real offsets. They also give
    // the value its final length, which decides whether it is stored inline.
    e.value.resize(4 * e.ifd_refs.size());
    return e;
}

Bytes build_tiff(const std::vector<HeaderIfd>& ifds) {
    // All directory offsets are worked out before a byte is written, so a pointer can name a later
    // directory as easily as an earlier one. A directory takes 2 + 12n + 4 bytes: two with one
    // entry each start at 8 and 26, and the data area begins at 44.
    std::vector<std::uint32_t> at;
    std::uint32_t off = 8;
    for (const auto& ifd : ifds) {
        at.push_back(off);
        off += 2 + 12 * static_cast<std::uint32_t>(ifd.entries.size()) + 4;
    }
    Bytes out{'I', 'I', 0x2A, 0};
    le32(out, ifds.empty() ? 0 : at[0]);
    Bytes data;
    for (std::size_t i = 0; i < ifds.size(); ++i) {
        le16(out, static_cast<std::uint16_t>(ifds[i].entries.size()));
        for (const auto& e : ifds[i].entries) {
            // A copy, because the offsets are patched in and the input stays const.
            Bytes value = e.value;
            for (std::size_t r = 0; r < e.ifd_refs.size(); ++r) {
                const std::uint32_t o = at[static_cast<std::size_t>(e.ifd_refs[r])];
                std::memcpy(&value[4 * r], &o, 4);
            }
            le16(out, e.tag);
            le16(out, e.type);
            le32(out, e.count);
            // Values of up to four bytes sit in the entry itself, padded with zeros at the end: R5
            // is stored inline, while the five bytes of Canon go to the data area.
            if (value.size() <= 4) {
                value.resize(4, 0);
                out.insert(out.end(), value.begin(), value.end());
            } else {
                // By now off marks the end of the last directory, so adding the data gathered so
                // far gives the value's place in the file. This holds only because data is
                // appended straight after the directories.
                le32(out, off + static_cast<std::uint32_t>(data.size()));
                data.insert(data.end(), value.begin(), value.end());
            }
        }
        // An offset of 0 ends the chain.
        le32(out, ifds[i].next < 0 ? 0 : at[static_cast<std::size_t>(ifds[i].next)]);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

SparseHeader walk(const Bytes& tiff) {
    SparseHeader h;
    walk_tiff_ifds(tiff, h);
    return h;
}

TEST(SparseHeaderTiff, OnlyTheTwoByteOrderMarksAreRecognised) {
    // The unchanged bytes must parse first, so that the failures below can come only from the
    // altered mark.
    Bytes good = build_tiff({HeaderIfd{{ascii_entry(271, "Canon")}}});
    EXPECT_EQ(walk(good).camera_make, "Canon");
    Bytes bad_le = good;
    bad_le[3] = 1;  // 49 49 2A 01
    EXPECT_EQ(walk(bad_le).camera_make, std::nullopt);
    Bytes bad_be = good;
    // The mark now says big-endian while the 2A 00 after it is still in little-endian order.
    bad_be[0] = bad_be[1] = 'M';  // 4D 4D 2A 00
    EXPECT_EQ(walk(bad_be).camera_make, std::nullopt);
}

TEST(SparseHeaderTiff, DirectoryCapsAndLoops) {
    // A chain of 20 IFDs, IFD k holding width k + 1: only 15 are walked.
    std::vector<HeaderIfd> chain;
    for (int k = 0; k < 20; ++k)
        chain.push_back(HeaderIfd{{long_entry(256, k + 1)}, k + 1 < 20 ? k + 1 : -1});
    // Widths rise along the chain, so 15 tells that the directory at index 14 was the last one
    // read.
    EXPECT_EQ(walk(build_tiff(chain)).width, 15u);
    // A next-IFD offset pointing back ends the walk.
    const Bytes loop =
        build_tiff({HeaderIfd{{long_entry(256, 10)}, 1}, HeaderIfd{{long_entry(257, 20)}, 0}});
    const auto looped = walk(loop);
    // Both directories are read once before the pointer back to the first one stops the walk.
    EXPECT_EQ(looped.width, 10u);
    EXPECT_EQ(looped.height, 20u);

    // 170 entries: a tag past the 160th is not examined, but the next IFD is still found.
    HeaderIfd wide;
    for (int i = 0; i < 170; ++i)
        wide.entries.push_back(long_entry(static_cast<std::uint16_t>(50000 + i), 0));
    // Index 10 lies within the cap and index 165 beyond it, so the model is found and the make is
    // not.
    wide.entries[10] = ascii_entry(272, "R5");
    wide.entries[165] = ascii_entry(271, "Canon");
    wide.next = 1;
    // The link to the next directory follows all 170 entries, so its position has to come from the
    // stored count and not from the cap.
    const auto h = walk(build_tiff({wide, HeaderIfd{{long_entry(257, 77)}}}));
    EXPECT_EQ(h.camera_model, "R5");
    EXPECT_EQ(h.camera_make, std::nullopt);
    EXPECT_EQ(h.height, 77u);

    // Ten SubIFDs, SubIFD k holding width 100 + k: only the first 8 are followed.
    std::vector<HeaderIfd> subs(11);
    std::vector<int> refs;
    for (int k = 1; k <= 10; ++k) {
        subs[static_cast<std::size_t>(k)].entries.push_back(long_entry(256, 100 + k));
        refs.push_back(k);
    }
    subs[0].entries.push_back(pointer_entry(330, refs));
    // 108 is 100 + 8, the width in the eighth SubIFD; reading all ten would give 110.
    EXPECT_EQ(walk(build_tiff(subs)).width, 108u);
}

TEST(SparseHeaderTiff, FirstOrientationAndLargestThumbnailWin) {
    const Bytes tiff = build_tiff(
        {HeaderIfd{{short_entry(274, 6), long_entry(513, 100), long_entry(514, 9000)}, 1},
         HeaderIfd{{short_entry(274, 1), long_entry(513, 200), long_entry(514, 60000)}, 2},
         HeaderIfd{{long_entry(513, 300)}}});  // an offset without a length is no thumbnail
    SparseHeader h;
    // The third argument is the block's position in the file and is added to thumbnail offsets:
    // 200 + 1000 = 1200. The second directory wins with 60000 bytes over 9000, but its orientation
    // of 1 does not replace the 6 found first.
    walk_tiff_ifds(tiff, h, 1000);
    EXPECT_EQ(h.orientation, 6);
    EXPECT_EQ(h.preview_offset, 1200u);
    EXPECT_EQ(h.preview_length, 60000u);
}

TEST(SparseHeaderTiff, ExposureValues) {
    struct Case {
        // Numerator and denominator. Below one second the text is 1/N with N = denominator /
        // numerator cut to a whole number: 7 / 3 gives 2, and 3 / 2 gives 1, not 2. From one
        // second on it shows one decimal. A zero on either side gives no text.
        std::pair<std::uint32_t, std::uint32_t> exposure;
        std::optional<std::string> text;
    } shutter[] = {
        {{1, 3}, "1/3s"}, {{10, 2500}, "1/250s"}, {{3, 7}, "1/2s"},       {{2, 3}, "1/1s"},
        {{2, 1}, "2.0s"}, {{5, 2}, "2.5s"},       {{0, 1}, std::nullopt}, {{1, 0}, std::nullopt},
    };
    for (const auto& c : shutter) {
        const auto h = walk(build_tiff({HeaderIfd{{rational_entry(33434, {c.exposure})}}}));
        EXPECT_EQ(h.shutter_text, c.text) << c.exposure.first << "/" << c.exposure.second;
    }
    // The exposure bias uses type 10, the signed fraction, so -2 is stored as its unsigned bit
    // pattern and has to be read back as negative.
    const auto h = walk(build_tiff({HeaderIfd{
        {rational_entry(33437, {{28, 10}}), rational_entry(37386, {{245, 10}}),
         rational_entry(37380, {{static_cast<std::uint32_t>(-2), 3}}, 10), short_entry(34855, 800),
         short_entry(37383, 5), short_entry(37385, 25), short_entry(41987, 1)}}}));
    EXPECT_FLOAT_EQ(h.f_number, 2.8f);
    // 245 / 10 is 24.5 and comes out as 25, so the focal length is rounded to a whole number. The
    // f-number keeps its fraction, as 4.5 below shows.
    EXPECT_FLOAT_EQ(h.focal_length, 25.0f);
    ASSERT_TRUE(h.exposure_bias);
    EXPECT_FLOAT_EQ(*h.exposure_bias, -2.0f / 3.0f);
    EXPECT_EQ(h.iso, 800u);
    EXPECT_EQ(h.metering_mode, 5);
    EXPECT_EQ(h.flash, 25);
    EXPECT_EQ(h.white_balance, 1);
    EXPECT_FLOAT_EQ(walk(build_tiff({HeaderIfd{{rational_entry(33437, {{45, 10}})}}})).f_number,
                    4.5f);
}

TEST(SparseHeaderTiff, DatesAndTexts) {
    const auto h = walk(build_tiff({HeaderIfd{
        {ascii_entry(36867, std::string("2024:05:01 10:20:30\0", 20)), ascii_entry(37521, "5"),
         ascii_entry(271, std::string("Canon\0\0  \0", 10)), ascii_entry(272, "    ")}}}));
    EXPECT_TRUE(h.has_capture_time);
    // The time is taken as UTC, and the fraction is left out of this value and kept in its own
    // field.
    EXPECT_EQ(h.capture_ms, 1714558830000);
    EXPECT_EQ(h.capture_subsec_ms, 500);
    EXPECT_EQ(h.capture_date_time_text, "2024:05:01 10:20:30");
    // NULs and blanks after the text are cut off; a text of blanks alone, as in the model, counts
    // as absent.
    EXPECT_EQ(h.camera_make, "Canon");
    EXPECT_EQ(h.camera_model, std::nullopt);

    const auto zero = walk(build_tiff({HeaderIfd{{ascii_entry(36867, "0000:00:00 00:00:00")}}}));
    EXPECT_FALSE(zero.has_capture_time);
    EXPECT_EQ(zero.capture_date_time_text, "0000:00:00 00:00:00");  // the text as written

    // The digits are read as a decimal fraction of a second, so 5 is 500 ms and 12 is 120 ms.
    // Digits past the third are dropped, and text that is empty or not a number gives 0.
    for (const auto& [text, ms] : std::vector<std::pair<std::string, std::int64_t>>{
             {"5", 500}, {"12", 120}, {"123456", 123}, {" 7 ", 700}, {"x1", 0}, {"", 0}})
        EXPECT_EQ(parse_subsec_millis(text), ms) << text;
    // An impossible day, hour 24, wrong separators, a trailing character and a one-digit month are
    // each refused.
    for (const char* bad : {"2024:02:30 10:00:00", "2024:05:01 24:00:00", "2024-05-01 10:20:30",
                            "2024:05:01 10:20:30x", "2024:5:01 10:20:30"})
        EXPECT_EQ(parse_exif_datetime(bad), std::nullopt) << bad;
    // Blanks around the text are allowed; one second after the epoch is 1000 ms.
    EXPECT_EQ(parse_exif_datetime(" 1970:01:01 00:00:01 "), 1000);
    EXPECT_EQ(parse_exif_datetime("2024:02:29 00:00:00"), 1709164800000);
}

TEST(SparseHeaderTiff, GpsPositionFromItsDirectory) {
    const auto gps_tiff =
        [](std::string_view lat_ref, std::pair<std::uint32_t, std::uint32_t> lat_deg,
           std::string_view lon_ref, std::pair<std::uint32_t, std::uint32_t> lon_deg) {
            // Degrees, minutes and seconds are three fractions: 10 and 30 / 60 make 10.5. The
            // longitude's seconds are 0 / 0, which must count as zero and not spoil the whole
            // position.
            HeaderIfd gps{{ascii_entry(1, lat_ref), rational_entry(2, {lat_deg, {30, 1}, {0, 1}}),
                           ascii_entry(3, lon_ref), rational_entry(4, {lon_deg, {40, 1}, {0, 0}})}};
            return build_tiff({HeaderIfd{{pointer_entry(34853, {1})}}, gps});
        };
    const auto north = walk(gps_tiff("N", {10, 1}, "E", {106, 1}));
    ASSERT_TRUE(north.gps_lat && north.gps_lon);
    EXPECT_DOUBLE_EQ(*north.gps_lat, 10.5);
    EXPECT_NEAR(*north.gps_lon, 106.0 + 40.0 / 60.0, 1e-12);
    const auto south = walk(gps_tiff("S", {10, 1}, "W", {106, 1}));
    // S and W turn the value negative.
    EXPECT_DOUBLE_EQ(*south.gps_lat, -10.5);
    EXPECT_LT(*south.gps_lon, 0);
    // Zero everywhere sets nothing.
    HeaderIfd zero{
        {rational_entry(2, {{0, 1}, {0, 1}, {0, 1}}), rational_entry(4, {{0, 1}, {0, 1}, {0, 1}})}};
    EXPECT_EQ(walk(build_tiff({HeaderIfd{{pointer_entry(34853, {1})}}, zero})).gps_lat,
              std::nullopt);
}

TEST(SparseHeaderJpeg, SegmentsGiveExifAndTheLargestFrame) {
    const auto tiff = build_tiff({HeaderIfd{{ascii_entry(271, "Nikon")}}});
    Bytes j{0xFF, 0xD8, 0x00, 0x42};  // stray bytes before a marker are stepped over
    // The segment length counts its own two bytes, the six of the Exif mark and the TIFF block,
    // but not the marker: 2 + 6 + 31 = 39 here. JPEG stores it high byte first, unlike the TIFF
    // block inside.
    const std::uint16_t app1 = static_cast<std::uint16_t>(2 + 6 + tiff.size());
    j.insert(j.end(),
             {0xFF, 0xE1, static_cast<std::uint8_t>(app1 >> 8), static_cast<std::uint8_t>(app1)});
    j.insert(j.end(), {'E', 'x', 'i', 'f', 0, 0});
    j.insert(j.end(), tiff.begin(), tiff.end());
    j.insert(j.end(), {0xFF, 0xC2, 0, 11, 8, 0x03, 0x20, 0x04, 0xB0, 1, 0, 0, 0});  // 1200x800
    // Its width of 4096 exceeds 1200, so accepting this frame would show in the result.
    j.insert(j.end(), {0xFF, 0xC0, 0, 11, 8, 0, 0, 0x10, 0x00, 1, 0, 0, 0});  // height 0: ignored
    // The frame after FF DA claims 32767 by 32767 pixels. The walk has to stop at the start of the
    // scan, or these bytes would win as the largest frame.
    j.insert(j.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xC0, 0, 11, 8, 0x7F, 0xFF, 0x7F, 0xFF, 1, 0, 0, 0});
    SparseHeader h;
    walk_jpeg_segments(j, h);
    EXPECT_EQ(h.camera_make, "Nikon");
    EXPECT_EQ(h.width, 1200u);
    EXPECT_EQ(h.height, 800u);
}

TEST(SparseHeaderCr3, PreviewBoxesThumbnailAndGps) {
    using exif::testing::box;
    using exif::testing::concat;
    static constexpr std::uint8_t kMeta[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                               0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
    static constexpr std::uint8_t kPreview[16] = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                                  0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};
    HeaderIfd gps{{ascii_entry(1, "N"), rational_entry(2, {{10, 1}, {30, 1}, {0, 1}}),
                   ascii_entry(3, "E"), rational_entry(4, {{106, 1}, {40, 1}, {0, 1}})}};
    // Here the GPS directory is the first one of its own TIFF block, not reached through a pointer
    // as in a plain TIFF.
    const Bytes cmt4 = build_tiff({gps});
    Bytes jpeg(40, 0x11);
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    jpeg[2] = 0xFF;
    // THMB: version, width, height, then the JPEG length and 4 reserved bytes.
    Bytes thmb{0, 0, 0, 0, 0, 160, 0, 120, 0, 0, 0, 40, 0, 0, 0, 0};
    // The 40 in the header above has to equal the length of the JPEG appended here.
    thmb.insert(thmb.end(), jpeg.begin(), jpeg.end());
    const Bytes meta =
        exif::testing::uuid_box(kMeta, concat({box("CMT4", cmt4), box("THMB", thmb)}));

    // The padding goes into a free box inside moov, which makes moov larger without changing what
    // it describes. The preview box stands outside moov and stays reachable when moov is skipped.
    const auto cr3 = [&](std::size_t moov_padding, bool with_preview) {
        Bytes prvw{0, 0, 0, 0, 0, 1, 0, 10, 0, 10, 0, 1, 0, 0, 0, 40};
        prvw.insert(prvw.end(), jpeg.begin(), jpeg.end());
        std::vector<Bytes> parts = {
            box("ftyp", Bytes{'c', 'r', 'x', ' ', 0, 0, 0, 1}),
            box("moov", concat({meta, box("free", Bytes(moov_padding, 0))}))};
        if (with_preview)
            parts.push_back(
                exif::testing::uuid_box(kPreview, concat({Bytes(8, 0), box("PRVW", prvw)})));
        parts.push_back(box("mdat", Bytes(100, 5)));
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto read = [](const Bytes& file) {
        exif::MemoryReader reader(file);
        SparseHeader h;
        read_cr3_boxes(reader, file.size(), h);
        return h;
    };
    // Without a preview box the thumbnail is the preview; the GPS comes from CMT4.
    const Bytes small = cr3(0, false);
    const auto thumb = read(small);
    ASSERT_TRUE(thumb.gps_lat);
    EXPECT_DOUBLE_EQ(*thumb.gps_lat, 10.5);
    EXPECT_EQ(thumb.preview_length, 40u);
    // The offset counts from the start of the file, so it can index the file bytes directly.
    EXPECT_EQ(std::memcmp(&small[thumb.preview_offset], jpeg.data(), 3), 0);
    // The preview box wins; a moov above 4 MiB is skipped, but the preview is still found.
    for (std::size_t padding : {std::size_t{0}, std::size_t{5} << 20}) {
        const Bytes file = cr3(padding, true);
        const auto h = read(file);
        EXPECT_EQ(h.preview_length, 40u) << padding;
        EXPECT_EQ(std::memcmp(&file[h.preview_offset], jpeg.data(), 3), 0) << padding;
        // The mdat box takes 108 bytes and the JPEG 40, so the preview's copy starts 148 bytes
        // before the end. The identical thumbnail in moov lies more than 200 bytes from the end,
        // so this check tells the two apart.
        EXPECT_GT(h.preview_offset, file.size() - 200) << padding;
        // GPS comes from inside moov and is lost when 5 MiB of padding makes moov too large to be
        // read.
        EXPECT_EQ(h.gps_lat.has_value(), padding == 0);
    }
    // Box sizes 0, 1 with 2^63 and 2 end the walk without reading outside the file.
    for (const Bytes& head : {Bytes{0, 0, 0, 2, 'f', 'r', 'e', 'e'},
                              Bytes{0, 0, 0, 1, 'm', 'o', 'o', 'v', 0x80, 0, 0, 0, 0, 0, 0, 0},
                              Bytes{0, 0, 0, 0, 'm', 'o', 'o', 'v', 1, 2, 3}}) {
        // The intact file behind the bad box does hold a thumbnail, so an offset of 0 shows that
        // the walk stopped at the box and did not go on past it.
        const auto h = read(concat({head, small}));
        EXPECT_EQ(h.preview_offset, 0u);
    }
}

}  // namespace
}  // namespace tavo::desktop
