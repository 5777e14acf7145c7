/*
 * Runs load_asset_data against real files in a temporary directory and checks what it merges, what
 * it falls back to and what it fails on. The fixture writes small JPEGs with chosen EXIF tags,
 * runs the coroutine on a thread pool and blocks the test thread until it ends. The cases cover
 * EXIF against a sidecar, a photo with no capture time, and a photo that does not exist. The
 * shared timer is checked after a success and after the failure, since both ends must reset it.
 */
#include "engine/scan/project/cloud/upload.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "exif/tests/exif_builder.hpp"
#include "image/util.hpp"

namespace tavo::engine::scan::project::cloud::upload_test {
namespace {

using exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;

class LoadAssetData : public ::testing::Test {
  protected:
    LoadAssetData() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a temporary or a literal.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "upload-test-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        asset.id = base::Uuid::new_v4();
    }
    ~LoadAssetData() override { std::filesystem::remove_all(dir); }

    // Gives the loaded data, or nullopt after recording a test failure when the load takes over 60
    // seconds or returns an error. Callers therefore assert on the result before reading it.
    std::optional<AssetRegistrationData> load(std::vector<data::File> files) {
        auto work = load_asset_data(blocking, asset, std::move(files), timer);
        auto handle = base::spawn_task(pool.executor(), std::move(work), "upload test");
        auto r = handle.wait_for(std::chrono::seconds(60));
        EXPECT_TRUE(r && r->ok());
        if (!r || !r->ok()) return std::nullopt;
        return std::move(**r);
    }
    data::File jpeg(const std::string& name, const TiffBuilder& exif) {
        image::Rgb8Image pixels;
        pixels.width = 24;
        pixels.height = 16;
        // Three bytes per pixel: 24 * 16 * 3 = 1152 bytes, all 50, a flat dark grey.
        pixels.pixels.assign(24 * 16 * 3, 50);
        auto bytes = exif::testing::insert_exif_into_jpeg(
            *image::encode_jpeg(std::move(pixels), 83), exif.build());
        exif::testing::write_file((dir / name).string(), bytes);
        data::File f;
        f.path = (dir / name).string();
        f.file_type = data::FileType::JPEG;
        return f;
    }

    std::filesystem::path dir;
    data::Asset asset;
    util::SharedTimer timer;
    // Both pools are declared after the timer, so they are destroyed before the timer that work
    // running on them refers to.
    base::ThreadPool pool{"upload-test", 2};
    base::BlockingPool blocking{"upload-test-blocking", 2};
};

TEST_F(LoadAssetData, ExifOfTheFileWinsAndTheRecordFillsTheGaps) {
    TiffBuilder exif(exif::testing::Order::Little);
    exif.ascii(Ifd::Exif, 42036, "EXIF Lens").short_(Ifd::Ifd0, 274, {1});
    auto photo = jpeg("IMG_1.JPG", exif);
    // The sidecar names another lens and a serial number; only the serial is new.
    std::ofstream(dir / "IMG_1.xmp")
        << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\" "
           "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" aux:Lens=\"Sidecar Lens\" "
           "aux:SerialNumber=\"SN-1\" tiff:Orientation=\"6\"/></rdf:RDF></x:xmpmeta>";
    data::File sidecar;
    sidecar.path = (dir / "IMG_1.xmp").string();
    sidecar.file_type = data::FileType::Sidecar;

    auto data = load({photo, sidecar});
    ASSERT_TRUE(data);
    EXPECT_EQ(data->file_name, "IMG_1.JPG");
    EXPECT_EQ(data->asset_id, asset.id);
    EXPECT_FALSE(data->preview_jpeg.empty());
    EXPECT_EQ(data->exif["LensModel"], "EXIF Lens");
    EXPECT_EQ(data->exif["BodySerialNumber"], "SN-1");
    EXPECT_EQ(data->exif["Orientation"], 1);  // the file's own value stays
    // The test wrote no size tags, so 24 and 16 are filled in from the sizes found while reading
    // the file.
    EXPECT_EQ(data->exif["ExifImageWidth"], 24);
    EXPECT_EQ(data->exif["ExifImageHeight"], 16);
    EXPECT_EQ(data->rotation, 1u);
    EXPECT_TRUE(timer.last());
}

TEST_F(LoadAssetData, WithoutCaptureTimeTheFileTimeStandsIn) {
    TiffBuilder exif(exif::testing::Order::Little);
    exif.short_(Ifd::Ifd0, 274, {1});
    auto photo = jpeg("old.jpg", exif);
    // 1.5 seconds before 1970.
    const timespec times[2] = {{-2, 500'000'000}, {-2, 500'000'000}};
    // The second entry is the modification time, the one the fallback reads: -2 s plus 500,000,000
    // ns is -1.5 s, hence 23:59:58.500 on the last day of 1969.
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.path.c_str(), times, 0), 0);
    auto data = load({photo});
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->capture_time);
    EXPECT_EQ(base::format_db(*data->capture_time), "1969-12-31 23:59:58.500");
}

TEST_F(LoadAssetData, NoPreviewIsTheAssetsError) {
    data::File missing;
    missing.path = (dir / "gone.jpg").string();
    missing.file_type = data::FileType::JPEG;
    // Spawned by hand because load() counts an error as a test failure, and here the error is the
    // expected result.
    auto work = load_asset_data(blocking, asset, {missing}, timer);
    auto handle = base::spawn_task(pool.executor(), std::move(work), "upload test");
    auto r = handle.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    // The preview cache's own error, naming what it could not read.
    EXPECT_FALSE(r->error().chain().empty());
    EXPECT_TRUE(timer.last());
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud::upload_test
