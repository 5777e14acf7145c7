// Catalog thumbnails from an index written by the test: which images are picked, when one
// large or several small thumbnails are made, how many renders run at once and in which order
// their pictures come back, and the two ways a picture is drawn (the editor's preview pyramid,
// else a render through the converter with the catalog's develop settings).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/linear_dng.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/edit_thumbnails.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using http::testing::run_sync;
using namespace std::chrono_literals;

// A JPEG of the given size whose pixels are all `grey`.
edit::EncodedThumbnail grey_jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t grey) {
    jaypeg::PixelImage image;
    image.width = width;
    image.height = height;
    image.components = 3;
    image.pixels.assign(std::size_t{width} * height * 3, grey);
    auto encoded = jaypeg::Compressor().compress(image, 90);
    EXPECT_TRUE(encoded);
    return encoded ? std::move(encoded).value() : edit::EncodedThumbnail{};
}

jaypeg::Dimensions size_of(const edit::EncodedThumbnail& jpeg) {
    auto header = jaypeg::Decompressor().read_header(jpeg);
    EXPECT_TRUE(header);
    return header ? *header : jaypeg::Dimensions{};
}

// What the fake renderer was asked for, and how many of its renders ran at once.
struct RenderLog {
    std::vector<std::pair<std::int64_t, std::uint32_t>> calls;  // image id, size
    std::size_t running = 0;
    std::size_t most_at_once = 0;
};

// Renders a source as the bytes "<image id>", after `delays[id]` milliseconds; the ids in
// `failing` fail with "render of <id> failed".
edit::ThumbnailRenderer fake_renderer(std::shared_ptr<RenderLog> log,
                                      std::map<std::int64_t, int> delays = {},
                                      std::set<std::int64_t> failing = {}) {
    return [log, delays, failing](
               const edit::LrcatThumbnailSource& source,
               std::uint32_t size) -> boost::asio::awaitable<base::Result<edit::EncodedThumbnail>> {
        const std::int64_t id = source.source_file.image_id;
        log->calls.emplace_back(id, size);
        log->most_at_once = std::max(log->most_at_once, ++log->running);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        const auto delay = delays.find(id);
        timer.expires_after(std::chrono::milliseconds(delay == delays.end() ? 1 : delay->second));
        co_await timer.async_wait(boost::asio::use_awaitable);
        --log->running;
        if (failing.contains(id)) co_return base::Error::format("render of {} failed", id);
        const std::string text = std::to_string(id);
        co_return edit::EncodedThumbnail(text.begin(), text.end());
    };
}

std::vector<std::string> texts(const edit::EncodedThumbnails& thumbnails) {
    std::vector<std::string> out;
    for (const auto& t : thumbnails) out.emplace_back(t.begin(), t.end());
    return out;
}

class CatalogThumbnails : public ::testing::Test {
  protected:
    void SetUp() override {
        // Four edited colour images of folder 10, the newest first by id, and one of
        // folder 11; images 1 to 3 have a preview level of 1000 pixels, image 4 none.
        using rurerizivo::testing::IndexImage;
        std::vector<IndexImage> images;
        for (std::int64_t id = 1; id <= 4; ++id) {
            images.push_back({.image_id = id,
                              .folder_id = 10,
                              .edit_count = 1,
                              .last_history_step_timestamp = 100.0 - static_cast<double>(id)});
        }
        images.push_back(
            {.image_id = 5, .folder_id = 11, .edit_count = 1, .last_history_step_timestamp = 1});
        const fs::path index = rurerizivo::lrcat_index_folder(root_, catalog_) / "index.db";
        fs::create_directories(index.parent_path());
        rurerizivo::testing::write_index_db(index, images, {{20, 2}, {20, 3}});
        rurerizivo::testing::run_sql(
            index, "UPDATE lrcat_images SET file_uuid = '0A1B2C3D-0000-' || image_id;");
        fs::create_directories(dir_ / "Main Previews.lrdata");
        rurerizivo::testing::run_sql(
            dir_ / "Main Previews.lrdata/previews.db",
            "CREATE TABLE PyramidLevel (uuid, level, longDimension, digest);"
            "INSERT INTO PyramidLevel VALUES ('0A1B2C3D-0000-1', 1, 1000, 'd'),"
            " ('0A1B2C3D-0000-2', 1, 1000, 'd'), ('0A1B2C3D-0000-3', 1, 1000, 'd');");
    }

    base::Result<edit::EncodedThumbnails> thumbnails(std::vector<edit::LrcatContainerId> containers,
                                                     edit::LrcatThumbnailSpec spec,
                                                     edit::ThumbnailRenderer render,
                                                     std::uint64_t batch = kUnlimitedThumbnailBatch,
                                                     fs::path catalog = {}) {
        CatalogThumbnailWork work{root_, batch, blocking_, std::move(render)};
        return run_sync(get_catalog_thumbnails(std::move(work),
                                               catalog.empty() ? catalog_ : std::move(catalog),
                                               std::move(containers), spec));
    }

    base::testing::TempDir dir_{"catalog-thumbnails"};
    fs::path root_ = dir_ / "derived-data";
    fs::path catalog_ = dir_ / "Main.lrcat";
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("thumbnails-test", 4);
};

TEST_F(CatalogThumbnails, OneLargeOrSeveralSmallByThePreviewsPicked) {
    const auto folder = edit::LrcatContainerId::folder(10);
    struct Case {
        const char* name;
        std::vector<edit::LrcatContainerId> containers;
        edit::LrcatThumbnailSpec spec;
        std::vector<std::pair<std::int64_t, std::uint32_t>> renders;  // in start order
        std::string error = {};                                       // empty: success
    };
    const std::vector<Case> cases = {
        {"the default sizes: one large picture of the newest image", {folder}, {}, {{1, 846}}},
        {"a threshold of 1 with a preview", {folder}, {512, 128, 1}, {{1, 512}}},
        {"three with previews, a threshold of 3",
         {folder},
         {512, 128, 3},
         {{1, 128}, {2, 128}, {3, 128}}},
        {"three of four with previews", {folder}, {512, 128, 4}, {{1, 512}}},
        {"the collection's two, both with previews",
         {edit::LrcatContainerId::collection(20)},
         {600, 100, 2},
         {{2, 100}, {3, 100}}},
        {"every container when none is named", {}, {700, 90, 2}, {{1, 90}, {2, 90}}},
        {"a threshold of 0 picks nothing",
         {folder},
         {512, 128, 0},
         {},
         "No suitable images found for thumbnails"},
        {"a folder without edited colour images",
         {edit::LrcatContainerId::folder(99)},
         {},
         {},
         "No suitable images found for thumbnails"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<RenderLog>();
        const auto made = thumbnails(c.containers, c.spec, fake_renderer(log));
        if (!c.error.empty()) {
            ASSERT_FALSE(made.ok()) << c.name;
            EXPECT_EQ(made.error().chain(), c.error) << c.name;
        } else {
            ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().chain();
            EXPECT_EQ(made->size(), c.renders.size()) << c.name;
        }
        EXPECT_EQ(log->calls, c.renders) << c.name;
    }
}

TEST_F(CatalogThumbnails, RendersRunInBatchesAndComeBackInTheOrderTheyFinish) {
    base::log::ScopedCapture capture;
    const edit::LrcatThumbnailSpec spec{512, 128, 3};
    // Image 1 takes longest: it comes back last although it was started first.
    const std::map<std::int64_t, int> delays = {{1, 60}, {2, 5}, {3, 20}};

    auto unlimited = std::make_shared<RenderLog>();
    const auto all = thumbnails({edit::LrcatContainerId::folder(10)}, spec,
                                fake_renderer(unlimited, delays), kUnlimitedThumbnailBatch);
    ASSERT_TRUE(all.ok()) << all.error().chain();
    EXPECT_EQ(texts(*all), (std::vector<std::string>{"2", "3", "1"}));
    EXPECT_EQ(unlimited->most_at_once, 3u);
    EXPECT_TRUE(
        capture->contains(Level::Info, "Getting thumbnails in batches of 2305843009213693951"));

    // Two at a time: image 3 starts once image 2 ended, not once the first two both ended.
    auto two = std::make_shared<RenderLog>();
    const auto batched =
        thumbnails({edit::LrcatContainerId::folder(10)}, spec, fake_renderer(two, delays), 2);
    ASSERT_TRUE(batched.ok()) << batched.error().chain();
    EXPECT_EQ(texts(*batched), (std::vector<std::string>{"2", "3", "1"}));
    EXPECT_EQ(two->most_at_once, 2u);
    EXPECT_TRUE(capture->contains(Level::Info, "Getting thumbnails in batches of 2"));

    scan::EditEnvironment environment;
    environment.dng_converter.batch_size = 5;
    EXPECT_EQ(thumbnail_batch_size(environment), 5u);
    environment.dng_converter.batch_size = 0;
    EXPECT_EQ(thumbnail_batch_size(environment), kUnlimitedThumbnailBatch);
}

TEST_F(CatalogThumbnails, APictureThatCannotBeMadeIsPassedOverForTheNext) {
    base::log::ScopedCapture capture;
    // One of three renders fails: all three still run to their end, and the newest image
    // that renders stands for the folder alone.
    auto log = std::make_shared<RenderLog>();
    const auto multi = thumbnails({edit::LrcatContainerId::folder(10)}, {512, 128, 3},
                                  fake_renderer(log, {{2, 1}, {1, 30}, {3, 30}}, {2}));
    ASSERT_TRUE(multi.ok()) << multi.error().chain();
    EXPECT_EQ(texts(*multi), (std::vector<std::string>{"1"}));
    EXPECT_EQ(log->calls, (std::vector<std::pair<std::int64_t, std::uint32_t>>{
                              {1, 128}, {2, 128}, {3, 128}, {1, 512}}));
    EXPECT_EQ(log->running, 0u);
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to generate multi-item thumbnails: render of 2 failed; "
                                  "a single picture stands for the container instead"));

    // The newest image's picture cannot be made, nor the next one's: the third is used.
    auto single_log = std::make_shared<RenderLog>();
    const auto single =
        thumbnails({edit::LrcatContainerId::folder(10)}, {}, fake_renderer(single_log, {}, {1, 2}));
    ASSERT_TRUE(single.ok()) << single.error().chain();
    EXPECT_EQ(texts(*single), (std::vector<std::string>{"3"}));
    EXPECT_EQ(single_log->calls,
              (std::vector<std::pair<std::int64_t, std::uint32_t>>{{1, 846}, {2, 846}, {3, 846}}));
    EXPECT_TRUE(
        capture->contains(Level::Warn,
                          "Failed to generate a thumbnail of image 1, trying the next: render of 1 "
                          "failed"));

    // When no picture of the folder can be made, the first failure is reported.
    const auto none =
        thumbnails({edit::LrcatContainerId::folder(10)}, {}, fake_renderer(log, {}, {1, 2, 3, 4}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().chain(), "Failed to generate single item thumbnail: render of 1 failed");

    // A catalog whose index was never built.
    const auto unbuilt = thumbnails({edit::LrcatContainerId::folder(10)}, {}, fake_renderer(log),
                                    kUnlimitedThumbnailBatch, dir_ / "Other.lrcat");
    ASSERT_FALSE(unbuilt.ok());
    EXPECT_EQ(unbuilt.error().chain().rfind("Failed to get thumbnail source files: Failed to open "
                                            "lrcat index file, ensure the index has been built: ",
                                            0),
              0u)
        << unbuilt.error().chain();
}

TEST_F(CatalogThumbnails, TheIndexFolderIsNamedByTheCatalogPathAsWritten) {
    // The same catalog written with a trailing separator or another letter case is another
    // catalog: its index is not found.
    for (const fs::path& other : {fs::path(catalog_.string() + "/"), dir_ / "main.lrcat"}) {
        const auto picked = pick_thumbnail_sources(root_, other, {}, 100, 10);
        ASSERT_FALSE(picked.ok()) << other;
        EXPECT_EQ(picked.error().message(),
                  "Failed to open lrcat index file, ensure the index has been built");
    }
    const auto picked = pick_thumbnail_sources(root_, catalog_, {}, 100, 10);
    ASSERT_TRUE(picked.ok()) << picked.error().chain();
    EXPECT_EQ(picked->size(), 5u);
    EXPECT_EQ(fs::path(rurerizivo::lrcat_index_folder(root_, catalog_)).parent_path(),
              root_ / "lrcat-index");
}

// Records each conversion and writes a DNG whose embedded preview is a 400 x 200 JPEG.
class PreviewDngConverter final : public tavo::edit::DngConverter {
  public:
    boost::asio::awaitable<base::Result<void>> convert(const tavo::edit::DngConversionRequest& r,
                                                       bool /*background*/) override {
        inputs.push_back(r.input);
        std::ifstream sidecar(fs::path(r.input).replace_extension(".xmp"));
        sidecars.emplace_back(std::istreambuf_iterator<char>(sidecar),
                              std::istreambuf_iterator<char>());
        tavo::edit::LinearDng dng;
        dng.image = {48, 32, std::vector<std::uint16_t>(48 * 32 * 3, 1000)};
        dng.camera.make = "Tavo";
        dng.camera.model = "Sample Body";
        dng.preview = grey_jpeg(400, 200, 90);
        dng.preview_width = 400;
        dng.preview_height = 200;
        const auto bytes = tavo::edit::write_linear_dng(dng);
        std::ofstream(r.output_path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        co_return base::Result<void>{};
    }
    std::vector<fs::path> inputs;
    std::vector<std::string> sidecars;
};

TEST(GenerateThumbnail, FromThePreviewPyramidElseThroughTheConverter) {
    base::testing::TempDir dir("generate-thumbnail");
    const fs::path catalog = rurerizivo::testing::write_wedding_catalog(dir.path());
    auto converter = std::make_shared<PreviewDngConverter>();
    auto environment = std::make_shared<scan::EditEnvironment>();
    environment->edit_workspace_dir = dir.path() / "edit";
    environment->derived_data_dir = dir.path() / "edit" / "derived-data";
    environment->converter = converter;
    auto blocking = std::make_shared<base::BlockingPool>("generate-thumbnail-test", 2);
    rurerizivo::testing::build_catalog_index(catalog, environment->derived_data_dir);

    // Image 1000 of folder 10 (Ceremony) is the one edited colour image there.
    auto picked = pick_thumbnail_sources(environment->derived_data_dir, catalog,
                                         {edit::LrcatContainerId::folder(10)}, 100, 4);
    ASSERT_TRUE(picked.ok()) << picked.error().chain();
    ASSERT_EQ(picked->size(), 1u);
    edit::LrcatThumbnailSource source = picked->front();
    EXPECT_EQ(source.source_file.image_id, 1000);
    ASSERT_FALSE(source.lrprev.has_value());

    // A pyramid of two levels (150 x 75, then 300 x 150): the smallest level above 100
    // pixels is read, brought to 100 pixels and turned by the image's rotation (6: a quarter
    // turn, so it stands upright).
    const fs::path lrprev = dir.path() / "pyramid.lrprev";
    {
        std::ofstream out(lrprev, std::ios::binary);
        out << "AgHg header";
        for (const auto& level : {grey_jpeg(150, 75, 10), grey_jpeg(300, 150, 200)}) {
            out.write(reinterpret_cast<const char*>(level.data()),
                      static_cast<std::streamsize>(level.size()));
            out << "between";
        }
    }
    edit::LrcatThumbnailSource with_preview = source;
    with_preview.lrprev = rurerizivo::LrprevMipmap{lrprev, 2, 300};
    with_preview.rotation = 6;
    base::log::ScopedCapture capture;
    const auto from_preview =
        run_sync(generate_thumbnail(with_preview, catalog, environment, blocking, 100));
    ASSERT_TRUE(from_preview.ok()) << from_preview.error().chain();
    EXPECT_EQ(size_of(*from_preview), (jaypeg::Dimensions{50, 100}));
    EXPECT_TRUE(converter->inputs.empty());
    EXPECT_EQ(capture->count(Level::Warn), 0u);

    // No preview: the photo is staged with the catalog's develop settings beside it and
    // converted; the converter's preview is brought to the size.
    const auto rendered = run_sync(generate_thumbnail(source, catalog, environment, blocking, 100));
    ASSERT_TRUE(rendered.ok()) << rendered.error().chain();
    EXPECT_EQ(size_of(*rendered), (jaypeg::Dimensions{100, 50}));
    ASSERT_EQ(converter->inputs.size(), 1u);
    // Staged under the pipeline's own name, a link to the photo.
    EXPECT_EQ(converter->inputs[0].filename(), "source.CR3");
    EXPECT_NE(converter->sidecars[0].find("Exposure2012"), std::string::npos)
        << converter->sidecars[0];
    EXPECT_EQ(capture->count(Level::Warn), 0u);                    // no preview to read: no warning
    EXPECT_FALSE(fs::exists(converter->inputs[0].parent_path()));  // the workspace is gone

    // A preview that cannot be read is logged and the photo rendered instead.
    with_preview.lrprev->path = dir.path() / "missing.lrprev";
    const auto fallback =
        run_sync(generate_thumbnail(with_preview, catalog, environment, blocking, 100));
    ASSERT_TRUE(fallback.ok()) << fallback.error().chain();
    EXPECT_EQ(size_of(*fallback), (jaypeg::Dimensions{50, 100}));
    EXPECT_EQ(converter->inputs.size(), 2u);
    EXPECT_TRUE(
        capture->contains(Level::Warn, "Failed to generate thumbnail from preview cache: "));

    // Without a converter the render fails plainly.
    environment->converter.reset();
    const auto without = run_sync(generate_thumbnail(source, catalog, environment, blocking, 100));
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().chain(), "No DNG converter is set up to render the thumbnail");
}

}  // namespace
}  // namespace tavo::engine::operators
