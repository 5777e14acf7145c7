/*
 * Builds synthetic test photos and a set of large pictures with real faces for the benchmarks. A
 * textured frame is drawn once, each example picture is enlarged and pasted into the middle of a
 * copy, and the result is saved as a JPEG with EXIF data added in a second pass. The set is kept
 * on disk, and its last file serves as the sign that it is complete.
 */
#include "vision-cull/bench/face_set.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <exiv2/exiv2.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_encode.hpp"

namespace tavo::vision_cull::bench {

namespace {

// Debian's libdlib19.1 documentation examples: pictures of people, about 500 pixels wide.
constexpr const char* kExampleFaces = "/usr/share/doc/libdlib19.1/examples/faces";
// Ten names at three widths give the thirty photos of kFacePhotos. The counts must agree, since
// make_face_set looks for the file with the last number to know that the set exists.
constexpr const char* kPeoplePictures[] = {
    "2007_007763.jpg", "2008_001009.jpg", "2008_001322.jpg", "2008_002079.jpg", "2008_002470.jpg",
    "2008_002506.jpg", "2008_004176.jpg", "2008_007676.jpg", "2009_004587.jpg", "bald_guys.jpg"};

}  // namespace

cv::Mat picture(int width, int height) {
    cv::Mat m(height, width, CV_8UC3);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // The checkerboard covers the middle third of each side in squares of 6 pixels. Around
            // it red rises from left to right, so column 3000 of 6000 gets 127.
            const bool centre =
                std::abs(c - width / 2) < width / 6 && std::abs(r - height / 2) < height / 6;
            const uchar v = centre ? (((r / 6 + c / 6) % 2) != 0 ? 230 : 25)
                                   : static_cast<uchar>(c * 255 / width);
            m.at<cv::Vec3b>(r, c) = cv::Vec3b(v, static_cast<uchar>(r * 255 / height), 128);
        }
    }
    return m;
}

void write_photo(const std::filesystem::path& path, const cv::Mat& rgb, int second) {
    auto bytes = encode_jpeg(rgb, {}, 90);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    // Exiv2 reopens the finished file, as the stream above has already closed. Reading the
    // metadata first keeps what the file already holds when it is written back.
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    char date[32];
    // Only minutes and seconds are filled in, so `second` must stay within 0 to 3599; 597 gives
    // 10:09:57.
    std::snprintf(date, sizeof date, "2024:06:01 10:%02d:%02d", second / 60, second % 60);
    image->exifData()["Exif.Photo.DateTimeOriginal"] = std::string(date);
    image->exifData()["Exif.Photo.FocalLength"] = "85/1";
    image->writeMetadata();
}

std::string make_face_set(const std::filesystem::path& dir) {
    const auto last = dir / ("f" + std::to_string(kFacePhotos - 1) + ".jpg");
    // Photos are written in rising order, so a run that stopped early lacks this file and the
    // whole set is made again.
    if (std::filesystem::exists(last)) return "";
    std::filesystem::create_directories(dir);
    const cv::Mat frame = picture(6000, 4000);
    int n = 0;
    for (const int width : {5400, 4200, 3000}) {
        for (const char* name : kPeoplePictures) {
            const auto source = std::filesystem::path(kExampleFaces) / name;
            const auto decoded = decode_thumbnail(source, 0, false, true);
            if (!decoded) {
                return source.string() + " is missing: install libdlib19.1 with its examples";
            }
            const cv::Mat& rgb = decoded->pixels;
            // Keeps the picture's proportions up to the frame's height. A 500 x 375 picture at
            // 5400 wide would be 4050 high, so it is squeezed to 4000 and the paste rectangle
            // stays inside the frame.
            const int height = std::min(4000, rgb.rows * width / rgb.cols);
            cv::Mat big;
            cv::resize(rgb, big, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
            // The frame is shared by all the photos, so each pastes into its own copy; copyTo
            // writes through the rectangle's view into `photo`.
            cv::Mat photo = frame.clone();
            big.copyTo(photo(cv::Rect((6000 - width) / 2, (4000 - height) / 2, width, height)));
            write_photo(dir / ("f" + std::to_string(n) + ".jpg"), photo, n);
            ++n;
        }
    }
    return "";
}

}  // namespace tavo::vision_cull::bench
