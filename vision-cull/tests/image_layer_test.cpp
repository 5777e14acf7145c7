// The Linux image layer: decoding (JPEG, PNG, TIFF, HEIF), properties, sampling and still
// encoding.
#include <libheif/heif.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "exif/tests/exif_builder.hpp"
#include "test_support.hpp"
#include "vision-cull/image.hpp"
#include "vision-cull/numbers.hpp"
#include "vision-cull/platform/area_shrink.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_encode.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;
namespace pk = property_keys;

// The pixels are written unturned and the orientation goes in as an Exif tag alone, so a decoder
// that ignores the tag gives back the 300 x 200 picture.
std::filesystem::path oriented_jpeg(const TempDir& dir, int orientation) {
    // 300 x 200 stored; the top-left quarter is red so the turn can be seen.
    cv::Mat px = testing::gradient_rgb(300, 200);
    // The picture is in RGB order here, so 255 in the first channel is red; OpenCV's own BGR order
    // would make it blue.
    px(cv::Rect(0, 0, 150, 100)).setTo(cv::Scalar(255, 0, 0));
    const auto path = dir / ("o" + std::to_string(orientation) + ".jpg");
    testing::write_jpeg(path, px);
    testing::set_exif(path, {{"Exif.Image.Orientation", std::to_string(orientation)}});
    return path;
}

// Expects 8-bit RGB, as at<Vec3b> reads three bytes a pixel without converting, and takes the row
// before the column. The limits leave room for JPEG loss: pure red rarely comes back as exactly
// 255, 0, 0.
bool is_red(const cv::Mat& rgb, int x, int y) {
    const cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
    return p[0] > 200 && p[1] < 60 && p[2] < 60;
}

TEST(DecodeThumbnail, JpegTurnedUprightByItsOrientationOnlyWhenAsked) {
    TempDir dir;
    const auto path = oriented_jpeg(dir, 6);
    // A limit of 1000 is above the 300-pixel long edge, so no shrinking takes part and the swapped
    // sides come from the turn alone. The last argument asks for the turn.
    auto upright = decode_thumbnail(path, 1000, false, true);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width(), 200);
    EXPECT_EQ(upright->height(), 300);
    // Turned a quarter clockwise: the red stored top-left corner is now top-right.
    EXPECT_TRUE(is_red(upright->pixels, 190, 10));
    // After a clockwise quarter turn the pixel at (x, y) comes from stored (y, 199 - x), so (10,
    // 10) shows stored (10, 189), below the red quarter. A picture left unturned would be red
    // here.
    EXPECT_FALSE(is_red(upright->pixels, 10, 10));

    auto stored = decode_thumbnail(path, 1000, false, false);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width(), 300);
    EXPECT_EQ(stored->height(), 200);
    EXPECT_TRUE(is_red(stored->pixels, 10, 10));
}

TEST(DecodeThumbnail, LongEdgeIsLimitedAndNeverEnlarged) {
    TempDir dir;
    const auto path = dir / "big.jpg";
    testing::write_jpeg(path, testing::gradient_rgb(1000, 500));
    // The short side follows the long one and halves round up: a limit of 999 gives 499.5, so 500,
    // and 333 gives 166.5, so 167, which rounding to even would make 166. Zero and negative limits
    // mean no limit, and 5000 leaves the size as it is.
    struct Case {
        std::int64_t max;
        int w;
        int h;
    } cases[] = {{160, 160, 80}, {999, 999, 500}, {1000, 1000, 500}, {5000, 1000, 500},
                 {0, 1000, 500}, {-7, 1000, 500}, {333, 333, 167}};
    for (const Case& c : cases) {
        auto img = decode_thumbnail(path, c.max, false, true);
        ASSERT_TRUE(img) << c.max;
        EXPECT_EQ(img->width(), c.w) << c.max;
        EXPECT_EQ(img->height(), c.h) << c.max;
        EXPECT_EQ(img->pixels.type(), CV_8UC3);
    }
}

TEST(DecodeThumbnail, PngKeepsAlphaAndTransparentPixelsSampleBlack) {
    TempDir dir;
    cv::Mat bgra(20, 20, CV_8UC4, cv::Scalar(0, 0, 255, 255));     // opaque red
    // Alpha is 0 but the green is still stored at full strength, so sampling that merely dropped
    // the alpha channel would show it.
    bgra(cv::Rect(0, 0, 10, 20)).setTo(cv::Scalar(0, 255, 0, 0));  // transparent green
    const auto path = dir / "alpha.png";
    ASSERT_TRUE(cv::imwrite(path.string(), bgra));
    auto img = decode_thumbnail(path, 100, false, true);
    ASSERT_TRUE(img);
    EXPECT_TRUE(img->has_alpha());
    // A size of 20 equals the picture's own, so no resampling blends the two halves along their
    // border.
    auto sample = render_rgb_bytes(*img, 20, SampleMode::Clamp);
    ASSERT_TRUE(sample);
    // The index below takes 20 as the row length, so a different width has to stop the test before
    // any byte is read.
    ASSERT_EQ(sample->width, 20);
    // The sample is packed RGB with no row padding: green at (2, 5) is byte (5 * 20 + 2) * 3 + 1 =
    // 307.
    const auto at = [&](int x, int y, int ch) { return sample->bytes[(y * 20 + x) * 3 + ch]; };
    EXPECT_EQ(at(2, 5, 0), 0);
    EXPECT_EQ(at(2, 5, 1), 0);  // the hidden green does not show
    // The opaque half checks the other side: full alpha leaves the colour alone, and 255 in
    // channel 0 shows that the file's BGR was turned into RGB.
    EXPECT_EQ(at(15, 5, 0), 255);
    EXPECT_EQ(at(15, 5, 1), 0);
}

TEST(DecodeThumbnail, SixteenBitTiffKeepsItsDepthOnlyWhenFloatIsAllowed) {
    TempDir dir;
    // 32896 is 128 * 257, so scaling 0..65535 down to 0..255 gives exactly 128 for green. One flat
    // colour also means that shrinking cannot change the value.
    cv::Mat bgr16(40, 60, CV_16UC3, cv::Scalar(65535, 32896, 0));  // B, G, R
    const auto path = dir / "deep.tif";
    ASSERT_TRUE(cv::imwrite(path.string(), bgr16));
    auto deep = decode_thumbnail(path, 100, true, true);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->pixels.depth(), CV_16U);
    EXPECT_EQ(deep->pixels.at<cv::Vec3w>(0, 0)[2], 65535);  // blue, last in RGB
    // The same file with the third argument false comes down to 8 bits, and the limit of 30 halves
    // 60 x 40 to 30 x 20.
    auto flat = decode_thumbnail(path, 30, false, true);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->pixels.type(), CV_8UC3);
    EXPECT_EQ(flat->width(), 30);
    EXPECT_EQ(flat->height(), 20);
    EXPECT_EQ(flat->pixels.at<cv::Vec3b>(5, 5)[1], 128);
}

// Returns void because gtest's ASSERT macros leave the function with a bare return. A failure here
// ends this helper but not the calling test, which then goes on to its own checks.
void write_heic(const std::filesystem::path& path, int width, int height) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    // libheif finds an HEVC encoder at run time, so on a machine whose libheif has none the
    // failure shows up here and not in the decoding checks.
    ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code,
              heif_error_Ok);
    heif_encoder_set_lossy_quality(encoder, 80);
    heif_image* image = nullptr;
    ASSERT_EQ(
        heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image)
            .code,
        heif_error_Ok);
    // The interleaved plane must be added before its memory can be asked for; 8 is the bit depth
    // of a channel.
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const cv::Mat rgb = testing::gradient_rgb(width, height);
    // libheif may pad its rows, so stride can be more than width * 3. Copying row by row, each
    // from plane + r * stride, keeps the picture from being skewed.
    for (int r = 0; r < height; ++r) std::memcpy(plane + r * stride, rgb.ptr(r), width * 3);
    // Encoding adds the picture to the context, and writing saves what the context holds, so the
    // order matters.
    ASSERT_EQ(heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code, heif_error_Ok);
    ASSERT_EQ(heif_context_write_to_file(ctx, path.c_str()).code, heif_error_Ok);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
}

TEST(DecodeThumbnail, HeicDecodesThroughLibheif) {
    TempDir dir;
    const auto path = dir / "photo.heic";
    write_heic(path, 320, 240);
    auto img = decode_thumbnail(path, 160, false, true);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 160);
    EXPECT_EQ(img->height(), 120);
    auto props = read_image_properties(path);
    ASSERT_TRUE(props);
    // The properties give the file's full size, not the 160 x 120 of the thumbnail just decoded
    // from it.
    EXPECT_EQ(integer_value_of(props->find(pk::kPixelWidth)), 320);
    EXPECT_EQ(integer_value_of(props->find(pk::kPixelHeight)), 240);
}

TEST(DecodeThumbnail, DamagedAndForeignFilesGiveNothingOrWhatWasReadable) {
    TempDir dir;
    const auto good = dir / "good.jpg";
    testing::write_jpeg(good, testing::gradient_rgb(400, 300));
    const std::string bytes = testing::read_bytes(good);

    // Cut inside the scan: the decoded part stays, the rest is filled, as viewers do.
    testing::write_bytes(dir / "cut_scan.jpg", bytes.substr(0, bytes.size() / 2));
    // The limit equals the full width, so a width of 400 shows that the frame keeps its whole size
    // although half of the file's bytes are gone.
    auto partial = decode_thumbnail(dir / "cut_scan.jpg", 400, false, true);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->width(), 400);

    // Cut inside the header, an empty file, a text file with a photo's name, no file.
    testing::write_bytes(dir / "cut_header.jpg", bytes.substr(0, 40));
    testing::write_bytes(dir / "empty.jpg", "");
    testing::write_bytes(dir / "text.jpg", "this is not a photo\n");
    // Decoding and reading properties must agree on each name: both return nothing and neither
    // throws. The last name is not written at all.
    for (const char* name : {"cut_header.jpg", "empty.jpg", "text.jpg", "missing.jpg"}) {
        EXPECT_FALSE(decode_thumbnail(dir / name, 100, false, true)) << name;
        EXPECT_FALSE(read_image_properties(dir / name)) << name;
    }
}

// A RAW file LibRaw refuses (here a TIFF under a RAW name, as a partly copied or unusual
// camera file would be) keeps everything Exiv2 read of it.
TEST(ImageProperties, RawThatLibRawRefusesKeepsTheExifFields) {
    TempDir dir;
    const auto tiff = dir / "source.tif";
    cv::Mat bgr;
    // imwrite takes its input as BGR, so the RGB gradient is swapped first.
    cv::cvtColor(testing::gradient_rgb(64, 48), bgr, cv::COLOR_RGB2BGR);
    ASSERT_TRUE(cv::imwrite(tiff.string(), bgr));
    testing::set_exif(tiff, {{"Exif.Image.Make", "Canon"},
                             {"Exif.Image.Model", "Canon EOS 5D Mark III"},
                             {"Exif.Photo.ISOSpeedRatings", "800"},
                             {"Exif.Photo.FNumber", "4/1"},
                             {"Exif.Photo.DateTimeOriginal", "2023:09:09 16:20:00"}});
    const auto raw = dir / "IMG_0001.CR2";
    // The rename comes last because imwrite picks its format from the extension. The result is
    // TIFF content that carries its Exif fields under a RAW name.
    std::filesystem::rename(tiff, raw);

    auto props = read_image_properties(raw);
    ASSERT_TRUE(props);
    const PropertyDict* tiff_dict = props->dict(pk::kTIFFDictionary);
    const PropertyDict* exif = props->dict(pk::kExifDictionary);
    // Both pointers are dereferenced below, so a missing dictionary has to stop the test here.
    ASSERT_TRUE(tiff_dict && exif);
    EXPECT_EQ(std::get<std::string>(tiff_dict->at(pk::kTIFFMake)), "Canon");
    EXPECT_EQ(std::get<std::string>(tiff_dict->at(pk::kTIFFModel)), "Canon EOS 5D Mark III");
    // ISO is held as a list of integers even when there is one value, so a plain integer would
    // make std::get throw.
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(exif->at(pk::kExifISOSpeedRatings)),
              std::vector<std::int64_t>{800});
    EXPECT_DOUBLE_EQ(std::get<double>(exif->at(pk::kExifFNumber)), 4.0);
    EXPECT_EQ(std::get<std::string>(exif->at(pk::kExifDateTimeOriginal)), "2023:09:09 16:20:00");
    EXPECT_EQ(integer_value_of(props->find(pk::kPixelWidth)), 64);
    EXPECT_EQ(integer_value_of(props->find(pk::kPixelHeight)), 48);
}

// Exiv2 cannot read CR3 metadata: the make and model come from the file's own CMT1 block,
// as the camera wrote them.
TEST(ImageProperties, Cr3MakeAndModelFromItsOwnMetadata) {
    TempDir dir;
    exif::testing::TiffBuilder ifd0(exif::testing::Order::Little);
    // 271 and 272 are the standard TIFF tags for make and model.
    ifd0.ascii(exif::testing::TiffBuilder::Ifd::Ifd0, 271, "Canon")
        .ascii(exif::testing::TiffBuilder::Ifd::Ifd0, 272, "Canon EOS M50");
    const auto path = dir / "IMG_0001.CR3";
    exif::testing::write_file(
        path.string(), exif::testing::cr3_file(exif::testing::fake_jpeg(300, 1), ifd0.build()));
    auto props = read_image_properties(path);
    ASSERT_TRUE(props);
    const PropertyDict* tiff_dict = props->dict(pk::kTIFFDictionary);
    ASSERT_TRUE(tiff_dict);
    EXPECT_EQ(std::get<std::string>(tiff_dict->at(pk::kTIFFMake)), "Canon");
    EXPECT_EQ(std::get<std::string>(tiff_dict->at(pk::kTIFFModel)), "Canon EOS M50");

    // Without a readable block the file stays one the tool cannot read.
    const auto bare = dir / "IMG_0002.CR3";
    exif::testing::write_file(bare.string(),
                              exif::testing::cr3_file(exif::testing::fake_jpeg(300, 1)));
    // The same container and embedded JPEG, without the metadata block, give no properties at all;
    // the JPEG alone is not enough.
    EXPECT_FALSE(read_image_properties(bare));
}

TEST(ImageProperties, JpegExifUnderThePropertyNames) {
    TempDir dir;
    const auto path = dir / "exif.jpg";
    testing::write_jpeg(path, testing::gradient_rgb(64, 48));
    // The values are chosen to show their conversion: 28/10 becomes 2.8, 1/250 becomes 0.004 and
    // 169/2 becomes 84.5. The spaces around the model name must come through untrimmed.
    testing::set_exif(path, {{"Exif.Image.Make", "Canon"},
                             {"Exif.Image.Model", " EOS R6  "},
                             {"Exif.Image.Orientation", "8"},
                             {"Exif.Photo.FNumber", "28/10"},
                             {"Exif.Photo.ExposureTime", "1/250"},
                             {"Exif.Photo.ISOSpeedRatings", "400"},
                             {"Exif.Photo.FocalLength", "169/2"},
                             {"Exif.Photo.LensModel", "RF50mm F1.2 L USM"},
                             {"Exif.Photo.DateTimeOriginal", "2024:06:01 14:30:05"},
                             {"Exif.Photo.SubSecTimeOriginal", "12"}});
    auto props = read_image_properties(path);
    ASSERT_TRUE(props);
    EXPECT_EQ(integer_value_of(props->find(pk::kOrientation)), 8);
    // Orientation 8 means a quarter turn, yet width and height stay 64 x 48 as stored. Code that
    // needs the upright size has to swap them itself.
    EXPECT_EQ(integer_value_of(props->find(pk::kPixelWidth)), 64);
    EXPECT_EQ(integer_value_of(props->find(pk::kPixelHeight)), 48);
    const PropertyDict* tiff = props->dict(pk::kTIFFDictionary);
    const PropertyDict* exif = props->dict(pk::kExifDictionary);
    ASSERT_TRUE(tiff && exif);
    EXPECT_EQ(std::get<std::string>(tiff->at(pk::kTIFFMake)), "Canon");
    EXPECT_EQ(std::get<std::string>(tiff->at(pk::kTIFFModel)), " EOS R6  ");
    EXPECT_DOUBLE_EQ(std::get<double>(exif->at(pk::kExifFNumber)), 2.8);
    EXPECT_DOUBLE_EQ(std::get<double>(exif->at(pk::kExifExposureTime)), 0.004);
    EXPECT_DOUBLE_EQ(std::get<double>(exif->at(pk::kExifFocalLength)), 84.5);
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(exif->at(pk::kExifISOSpeedRatings)),
              std::vector<std::int64_t>{400});
    EXPECT_EQ(std::get<std::string>(exif->at(pk::kExifDateTimeOriginal)), "2024:06:01 14:30:05");
    // The fraction of a second stays text: as digits after a decimal point, "12" and "012" differ,
    // which a number would lose.
    EXPECT_EQ(std::get<std::string>(exif->at(pk::kExifSubsecTimeOriginal)), "12");
    EXPECT_EQ(std::get<std::string>(exif->at(pk::kExifLensModel)), "RF50mm F1.2 L USM");
}

TEST(ShrinkByArea, OpenCvsOwnBytes) {
    // Noise (every pixel value) and a photo, shrunk as an analysis thumbnail is and by other
    // factors: barely, by more than two, in one direction only, from a picture cut out in
    // place, to a few pixels, and with the last columns read one at a time.
    cv::Mat noise(2000, 3000, CV_8UC3);
    // The upper bound of randu is exclusive, so it takes 256 for the value 255 to occur.
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    auto photo = decode_thumbnail(testing::example_face("bald_guys.jpg"), 0, false, true);
    ASSERT_TRUE(photo);
    cv::Mat large;
    // Stretched to the size of the noise without keeping proportions, so that both can be shrunk
    // to the same thumbnail size.
    cv::resize(photo->pixels, large, cv::Size(3000, 2000), 0, 0, cv::INTER_CUBIC);
    struct Case {
        const char* what;
        cv::Mat pixels;
        int width;
        int height;
    };
    // The targets avoid whole-number factors: 3000 to 1001 is about 2.997, just short of three.
    // The cut-outs are views into the noise, so their rows lie a full 3000-pixel row apart, and
    // code that took the rows as adjacent would read the wrong pixels.
    const std::vector<Case> cases = {
        {"noise to a thumbnail", noise, 2560, 1707},
        {"photo to a thumbnail", large, 2560, 1707},
        {"photo as it is", photo->pixels, photo->width() * 3 / 4, photo->height() * 2 / 3},
        {"barely", noise, 2999, 1999},
        {"by three", noise, 1001, 667},
        {"rows only", noise, 3000, 1707},
        {"cut out in place", noise(cv::Rect(3, 5, 997, 603)), 400, 300},
        {"to a few pixels", noise(cv::Rect(0, 0, 17, 9)), 5, 4},
        {"eight columns and one", noise(cv::Rect(0, 0, 24, 8)), 9, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat ours = shrink_by_area(c.pixels, c.width, c.height);
        cv::Mat reference;
        cv::resize(c.pixels, reference, cv::Size(c.width, c.height), 0, 0, cv::INTER_AREA);
        // A refused shrink comes back as an empty picture and fails here. Size and type must also
        // match before cv::norm may compare the two.
        ASSERT_EQ(ours.size(), reference.size());
        ASSERT_EQ(ours.type(), reference.type());
        // The infinity norm is the largest difference in any channel, so zero means that every
        // byte is equal; being off by one is already a failure.
        EXPECT_EQ(cv::norm(ours, reference, cv::NORM_INF), 0.0);
        EXPECT_EQ(resample(c.pixels, c.width, c.height).size(), reference.size());
    }
    // Whole-number shrinks, enlargements, the same size and other pixel types are left to
    // OpenCV.
    EXPECT_TRUE(shrink_by_area(noise, 1500, 1000).empty());
    EXPECT_TRUE(shrink_by_area(noise, 1000, 1000).empty());
    EXPECT_TRUE(shrink_by_area(noise, 3000, 2000).empty());
    // One growing side is enough to refuse: the width goes from 100 to 150 although the height
    // shrinks to 90.
    EXPECT_TRUE(shrink_by_area(noise(cv::Rect(0, 0, 100, 100)), 150, 90).empty());
    cv::Mat grey;
    cv::cvtColor(noise, grey, cv::COLOR_RGB2GRAY);
    // This size is accepted for the three-channel noise above, so the single channel alone causes
    // the refusal.
    EXPECT_TRUE(shrink_by_area(grey, 2560, 1707).empty());
}

TEST(RenderRgbBytes, SizesOfTheTwoModes) {
    Image small;
    small.pixels = cv::Mat(4, 4, CV_8UC3, cv::Scalar(10, 20, 30));
    // Clamp limits each side to the picture's own, here 4, and then raises it to the minimum of 8.
    // That gives 8 * 8 * 3 = 192 bytes, and the flat colour survives the enlargement.
    auto stretched = render_rgb_bytes(small, 96, SampleMode::Clamp);
    ASSERT_TRUE(stretched);
    EXPECT_EQ(stretched->width, 8);
    EXPECT_EQ(stretched->height, 8);
    EXPECT_EQ(stretched->bytes.size(), 192u);
    EXPECT_EQ(stretched->bytes[0], 10);
    EXPECT_EQ(stretched->bytes[191], 30);

    Image wide;
    wide.pixels = testing::gradient_rgb(1000, 500);
    // Clamp treats the sides separately, so 100 gives a square and the proportions are lost, while
    // 600 is cut to 500 in height alone. Fit keeps the proportions and does not enlarge, but the
    // minimum of 8 still applies to each side: 10 would give 10 x 5 and becomes 10 x 8. Negative
    // sizes end at 8 x 8.
    struct Case {
        std::int64_t n;
        SampleMode mode;
        int w;
        int h;
    } cases[] = {
        {600, SampleMode::Clamp, 600, 500}, {100, SampleMode::Clamp, 100, 100},
        {160, SampleMode::Fit, 160, 80},    {2000, SampleMode::Fit, 1000, 500},
        {-5, SampleMode::Fit, 8, 8},        {-5, SampleMode::Clamp, 8, 8},
        {10, SampleMode::Fit, 10, 8},
    };
    for (const Case& c : cases) {
        auto s = render_rgb_bytes(wide, c.n, c.mode);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->width, c.w) << c.n;
        EXPECT_EQ(s->height, c.h) << c.n;
        EXPECT_EQ(s->bytes.size(), static_cast<std::size_t>(c.w * c.h * 3));
    }
}

TEST(EncodeStill, FormatNamesPickTheEncoder) {
    Image img;
    img.pixels = testing::gradient_rgb(32, 16);
    // Case does not matter in the names, and an unknown or empty name falls back to JPEG instead
    // of failing. "II*" marks a little-endian TIFF; the zero byte that follows it in the file is
    // left out, as it would end the C string.
    struct Case {
        const char* name;
        std::string magic;
    } cases[] = {{"png", "\x89PNG"},  {"PNG", "\x89PNG"},      {"tif", "II*"},
                 {"TIFF", "II*"},     {"jpg", "\xFF\xD8\xFF"}, {"webp", "\xFF\xD8\xFF"},
                 {"", "\xFF\xD8\xFF"}};
    for (const Case& c : cases) {
        auto bytes = encode_still(img, c.name, 0.88);
        ASSERT_TRUE(bytes) << c.name;
        EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + c.magic.size()), c.magic) << c.name;
    }
    // An image without pixels gives no bytes, even for a format that is supported.
    EXPECT_FALSE(encode_still(Image{}, "jpg", 0.5));
}

}  // namespace
}  // namespace tavo::vision_cull
