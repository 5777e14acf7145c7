// The preview pipeline of a cloud scan over real JPEG files, a migrated engine database and
// a fake cloud service with its object store: what reaches the store, in which order the
// photos are taken, how far each stage fills, and how one photo's failure passes through.
#include "engine/scan/project/cloud/upload_stream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/watch.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "exif/tests/exif_builder.hpp"
#include "features/active_asset_priority.hpp"
#include "image/util.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::cloud::upload_stream_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using ::tavo::cloud::testing::FakeCloud;
using ::tavo::cloud::testing::FakeReply;
using ::tavo::cloud::testing::run_sync;

const base::Uuid kCloudProject = base::Uuid::parse("0000000c-0000-4000-8000-000000000001").value();
// The number fills the last twelve hex digits, so photo(10) ends in 00000000000a. A given number
// yields the same id on each call, which lets numbers() turn ids back into numbers.
base::Uuid photo(int n) {
    return base::Uuid::parse(fmt::format("00000001-0000-4000-8000-{:012x}", n)).value();
}

// Encodes a uniformly grey picture: one shade goes into the three bytes of each pixel. The size is
// computed as std::size_t from the first factor on, so large pictures do not overflow 32 bits.
std::vector<std::uint8_t> jpeg_of(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
    image::Rgb8Image pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.pixels.assign(std::size_t{width} * height * 3, shade);
    return *image::encode_jpeg(std::move(pixels), 90);
}

// Builds a group with a single JPEG file whose path is also the path of the asset. Whatever is not
// set here keeps its default.
data::AssetGroup group(const base::Uuid& id, const std::string& path) {
    data::AssetGroup g;
    g.asset.id = id;
    g.asset.path = path;
    data::File f;
    f.path = path;
    f.file_type = data::FileType::JPEG;
    g.files.push_back(f);
    return g;
}

// Maps groups back to their numbers by comparing with photo(0) to photo(63). A group with another
// id adds nothing, so callers that take front() must pass groups made with photo().
std::vector<int> numbers(const std::vector<data::AssetGroup>& groups) {
    std::vector<int> out;
    for (const auto& g : groups) {
        for (int n = 0; n < 64; ++n)
            if (g.asset.id == photo(n)) out.push_back(n);
    }
    return out;
}

TEST(UploadPreviewDenominator, ReducesLargePreviewsOnlyAndStaysWithinOneToEight) {
    struct Case {
        std::uint32_t w, h, denominator;
    };
    // The expected value is the largest of 1, 2, 4 and 8 that still leaves the long side at 3072
    // or more: 6144 / 2 is exactly 3072, while 6143 would fall below it and stays at 1. 100000
    // stops at 8, height counts as well as width (4000x8000), and an empty 0x0 picture gives 1.
    const Case cases[] = {
        {6000, 4000, 1}, {6143, 10, 1},  {6144, 10, 2},  {8000, 6000, 2},
        {4000, 8000, 2}, {12288, 10, 4}, {24576, 10, 8}, {100000, 10, 8},
        {3000, 2000, 1}, {1000, 800, 1}, {1, 1, 1},      {0, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upload_preview_denominator(c.w, c.h), c.denominator) << c.w << "x" << c.h;
}

TEST(EncodeUploadPreview, CapsTheLongSideTurnsUprightAndRefusesWhatIsNotJpeg) {
    base::BlockingPool blocking{"encode-test", 2};
    struct Case {
        std::uint32_t w, h, rotation, out_w, out_h;
    };
    // Worked sizes: 6400x400 is halved to 3200x200, and capping 3200 to 3072 makes the height 200
    // * 3072 / 3200 = 192. 4000x300 is too small to halve, so it is capped to 3072x230 (230.4 cut
    // down), and rotation 8 then swaps the sides.
    const Case cases[] = {
        {3000, 2000, 6, 2000, 3000},                             // only turned
        {3000, 2000, 0, 3000, 2000},                             // 0 and 1 leave it upright
        {3000, 2000, 1, 3000, 2000}, {6400, 400, 1, 3072, 192},  // decoded at 1/2, then capped
        {4000, 300, 8, 230, 3072},  // capped at full scale, then turned
    };
    for (const auto& c : cases) {
        // The asset is moved into the coroutine below, so it is built anew for each case.
        AssetRegistrationData asset;
        asset.asset_id = photo(1);
        asset.file_name = "IMG_1.JPG";
        asset.rotation = c.rotation;
        asset.preview_jpeg = jpeg_of(c.w, c.h, 90);
        auto prepared = run_sync(encode_upload_preview(blocking, std::move(asset)));
        ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
        auto size = image::jpeg_size(prepared->jpeg);
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(size->width, c.out_w) << c.w << "x" << c.h << " rotation " << c.rotation;
        EXPECT_EQ(size->height, c.out_h) << c.w << "x" << c.h << " rotation " << c.rotation;
        EXPECT_EQ(prepared->file_name, "IMG_1.JPG");
    }
    // The bytes carry no JPEG header, so the failure comes from reading the size. The exact
    // message is compared to pin down that step.
    AssetRegistrationData junk;
    junk.preview_jpeg = {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'};
    auto refused = run_sync(encode_upload_preview(blocking, std::move(junk)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to get JPEG size for scale_cap_rotate");
}

TEST(EncodeConcurrency, OnePerOnlineProcessor) {
    // Counts the processors that are online now, which can be fewer than the configured ones.
    EXPECT_EQ(encode_concurrency(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(UploadQueue, FollowsTheViewedPhotoAndANewSortOrderWhileQueued) {
    std::vector<data::AssetGroup> assets;
    for (int n = 1; n <= 6; ++n) assets.push_back(group(photo(n), fmt::format("/p/IMG_{}.JPG", n)));
    auto [order_tx, order_rx] = base::watch::channel(ScanOrder{});
    auto priority = std::make_shared<features::ActiveAssetPriority>();
    // The start position 2 is zero-based. Taking a photo leaves the cursor where it is and closes
    // the gap: removing IMG_3 from 1..6 leaves 1, 2, 4, 5, 6, and position 2 is then IMG_4.
    UploadQueue queue(assets, 2, order_rx, priority);

    // The coroutine reaches the locals through the captures of this closure, so the closure must
    // outlive the run. Keeping it in a named variable ensures that; a temporary lambda would be
    // gone after the first suspension.
    auto body = [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> taken;
        auto take = [&]() -> asio::awaitable<void> {
            auto g = co_await queue.pull();
            // An empty queue is recorded as -1, so the end of the queue shows up in the compared
            // list.
            taken.push_back(g ? numbers({*g}).front() : -1);
        };
        co_await take();  // the start position: IMG_3
        co_await take();  // the one that followed it: IMG_4
        // The windows are named first: some optimising compilers cannot build a braced list inside
        // a co_await.
        std::vector<base::Uuid> viewed{photo(1)};
        co_await priority->set_active_asset(photo(1), std::move(viewed), 1);
        co_await take();  // the viewed photo moves to the front: IMG_1
        co_await take();  // then what followed it: IMG_2
        // At this point IMG_5 and IMG_6 are left. The new order is sent before the next pull,
        // which has to apply it to what is still queued; with true the names run downwards.
        order_tx.send(ScanOrder{SortField::Filename, true});
        std::vector<base::Uuid> gone{photo(3)};
        co_await priority->set_active_asset(photo(3), std::move(gone), 2);  // no longer queued
        co_await take();  // re-sorted IMG_6, IMG_5; the cursor stayed at 0: IMG_6
        co_await take();  // IMG_5
        co_await take();  // empty
        co_return taken;
    };
    EXPECT_EQ(run_sync(body()), (std::vector<int>{3, 4, 1, 2, 6, 5, -1}));
    EXPECT_TRUE(queue.empty());
}

TEST(UploadQueue, ACursorPastTheEndTakesTheLastPhoto) {
    std::vector<data::AssetGroup> assets;
    for (int n = 1; n <= 3; ++n) assets.push_back(group(photo(n), fmt::format("/p/IMG_{}.JPG", n)));
    // Position 7 lies beyond three photos, so the last one is taken. After each removal the cursor
    // is still past the end, which empties the queue from the back: 3, 2, 1. Neither a sort order
    // nor a viewed photo is supplied.
    UploadQueue queue(assets, 7, std::nullopt, nullptr);
    auto body = [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> taken;
        for (int i = 0; i < 3; ++i) {
            auto g = co_await queue.pull();
            taken.push_back(numbers({*g}).front());
        }
        co_return taken;
    };
    EXPECT_EQ(run_sync(body()), (std::vector<int>{3, 2, 1}));
}

// Shared setup with two fake servers: cloud answers registrations and confirmations, store keeps
// the uploaded objects. A test installs the registration replies, creates the photos, builds a
// stream from inputs(), drains it, and then compares the store, the recorded requests and the
// status column.
class PreviewPipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1, ", project_type", ", 1");
        store.act_as_object_store();
        auth.set({"tok", "1", "user"});
        const std::string base = cloud.base_url();
        auto session = ::tavo::cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(base).value()), auth, std::nullopt);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // api.
        ASSERT_TRUE(session.ok()) << session.error().chain();
        api = std::make_shared<const ::tavo::cloud::Session>(std::move(*session));
        context = scan::testing::make_context(db.pool());
        cloud.on("POST", images_path() + "uploaded", FakeReply::empty(200));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Ids of this test's own: the process-wide preview cache keeps what other tests loaded.
    base::Uuid id(int n) {
        while (ids.size() <= static_cast<std::size_t>(n)) ids.push_back(base::Uuid::new_v4());
        return ids[static_cast<std::size_t>(n)];
    }
    // Grows on demand, so a number keeps its id for the whole test whichever helper asks first.
    // gtest creates a new fixture object per test, so the list starts out empty each time.
    std::vector<base::Uuid> ids;

    static std::string images_path() {
        return fmt::format("/api/cloud-projects/{}/images/", kCloudProject.to_hyphenated());
    }
    // Photos 0..count-1 as JPEG files of `width` x `height`, stored with status 6.
    std::vector<data::AssetGroup> photos(int count, std::uint32_t width, std::uint32_t height) {
        std::vector<data::AssetGroup> out;
        for (int n = 0; n < count; ++n) {
            const auto path = (dir / fmt::format("IMG_{:02}.JPG", n)).string();
            // The photo number is also the grey shade, so the pictures differ from one another.
            exif::testing::write_file(path, jpeg_of(width, height, static_cast<std::uint8_t>(n)));
            // The id is written as a blob literal, x'...', which takes bare hex digits; hence
            // to_simple() and not the hyphenated form.
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 6, '{}')",
                id(n).to_simple(), lit(1), path));
            out.push_back(group(id(n), path));
        }
        return out;
    }
    // One registration reply that names every photo with its own address; each
    // registration finds its own entry in it.
    void answer_registrations(int count, std::chrono::milliseconds delay = 0ms) {
        Json data = Json::array();
        for (int n = 0; n < count; ++n) {
            // The upload address carries a query, yet the tests look objects up by the path alone,
            // /store/ followed by the hyphenated id.
            data.push_back({{"type", "images"},
                            {"id", id(n).to_hyphenated()},
                            {"attributes",
                             {{"upload-url", fmt::format("{}/store/{}?sig=1", store.base_url(),
                                                         id(n).to_hyphenated())}}}});
        }
        auto reply = FakeReply::json(200, Json{{"data", data}}.dump());
        // Holds back the reply so that a test can observe the stream while registrations are still
        // pending.
        reply.delay = delay;
        cloud.on("POST", images_path(), reply);
    }
    PreviewUploadInputs inputs(std::vector<data::AssetGroup> assets) {
        PreviewUploadInputs in;
        in.assets = std::move(assets);
        in.context = context;
        in.api = api;
        in.cloud_project_id = kCloudProject;
        // Waits of a few milliseconds keep a retry from slowing the tests down.
        in.timings.retry_delay = 10ms;
        in.timings.making_retry_floor = 1ms;
        in.activity = std::make_shared<util::SharedTimer>();
        return in;
    }
    std::int64_t status(int n) {
        return db.integer(
            fmt::format("SELECT status FROM assets WHERE id = x'{}'", id(n).to_simple()));
    }

    // The two lists run in parallel: occupancy[i] is the fill of the stages read right after
    // items[i] was received.
    struct Drained {
        std::vector<base::Result<std::uint64_t>> items;
        std::vector<PreviewUploadStream::Occupancy> occupancy;
    };
    Drained drain(PreviewUploadStream& stream) {
        auto body = [&]() -> asio::awaitable<Drained> {
            Drained d;
            // The loop ends on an empty optional. A failed photo is still an item holding an
            // error, so it is collected and the draining goes on.
            while (auto item = co_await stream.next()) {
                d.items.push_back(std::move(*item));
                d.occupancy.push_back(stream.occupancy());
            }
            co_return d;
        };
        return run_sync(body());
    }

    std::filesystem::path dir = [] {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string. The directory
        // exists as soon as the fixture is constructed, before SetUp runs.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "upload-stream-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    // Members are destroyed in reverse order of declaration, so the fixture lets go of context and
    // api before the fake servers and the database go away.
    TestDb db;
    FakeCloud cloud;
    FakeCloud store;
    ::tavo::cloud::AuthStore auth;
    std::shared_ptr<const ::tavo::cloud::CloudApi> api;
    std::shared_ptr<ScanContext> context;
    util::Timer read_time;
    util::Timer process_time;
};

TEST_F(PreviewPipeline, EveryPhotoReachesTheStoreAsACappedPreviewAndIsMarked) {
    answer_registrations(3);
    // 3300x2200 is below the 6144 needed for a reduced decode, so it is decoded at full scale and
    // capped: 2200 * 3072 / 3300 = 2048.
    auto assets = photos(3, 3300, 2200);
    PreviewUploadStream stream(inputs(assets), read_time, process_time);
    auto drained = drain(stream);

    ASSERT_EQ(drained.items.size(), 3u);
    std::uint64_t total = 0;
    for (const auto& item : drained.items) {
        ASSERT_TRUE(item.ok()) << item.error().chain();
        total += *item;
    }
    std::uint64_t stored = 0;
    for (int n = 0; n < 3; ++n) {
        const auto object = store.object("/store/" + id(n).to_hyphenated());
        ASSERT_TRUE(object) << n;
        stored += object->size();
        const std::vector<std::uint8_t> bytes(object->begin(), object->end());
        auto size = image::jpeg_size(bytes);
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(size->width, 3072u);
        EXPECT_EQ(size->height, 2048u);
        // Marking adds bit 16 and keeps the bits of the stored 6, which makes 22.
        EXPECT_EQ(status(n), 6 | 16);
    }
    // Each item is the length of what was stored and registered.
    EXPECT_EQ(total, stored);
    for (const auto& r : cloud.requests()) {
        // The request log also holds confirmations, whose target ends in "uploaded"; the exact
        // comparison leaves the registrations.
        if (r.target != images_path()) continue;
        const auto attributes = Json::parse(r.body)["data"][0]["attributes"];
        const auto id = Json::parse(r.body)["data"][0]["id"].get<std::string>();
        // A missing object counts as length 0, so it shows up as a mismatch with the registered
        // size.
        EXPECT_EQ(attributes["size-bytes"].get<std::size_t>(),
                  store.object("/store/" + id).value_or("").size());
        // The registered EXIF width is that of the file on disk, not the capped 3072.
        EXPECT_EQ(attributes["exif"]["ExifImageWidth"], 3300);
    }
    // finish() is called on an rvalue and uses the timer up, so this comes after the stream is
    // drained. Three photos were timed in each of the two stages.
    EXPECT_EQ(std::move(read_time).finish().first, 3u);
    EXPECT_EQ(std::move(process_time).finish().first, 3u);
}

TEST_F(PreviewPipeline, APhotoWithoutPreviewIsItsOwnErrorAndTheOthersGoOn) {
    answer_registrations(3);
    auto assets = photos(3, 40, 30);
    // The file goes away after its row and group were made, so the photo is still queued and fails
    // once the pipeline tries to read it.
    std::filesystem::remove(assets[1].files[0].path);
    PreviewUploadStream stream(inputs(assets), read_time, process_time);
    auto drained = drain(stream);

    ASSERT_EQ(drained.items.size(), 3u);
    // Failures are counted rather than looked up by index, so the test does not depend on the
    // order in which photos finish.
    std::size_t failed = 0;
    for (const auto& item : drained.items) failed += item.ok() ? 0 : 1;
    EXPECT_EQ(failed, 1u);
    // Nothing was sent to the service for it.
    for (const auto& r : cloud.requests())
        EXPECT_EQ(r.body.find(id(1).to_hyphenated()), std::string::npos) << r.target;
    EXPECT_EQ(status(0), 6 | 16);
    EXPECT_EQ(status(1), 6);
    EXPECT_EQ(status(2), 6 | 16);
}

TEST_F(PreviewPipeline, StagesFillUpToTheirLimitsAndNoFurther) {
    // Sixteen is four more than ten uploads and two encodes can hold, so photos are still waiting
    // in the earlier stages when the first reply arrives.
    constexpr int kCount = 16;
    answer_registrations(kCount, 1s);
    auto in = inputs(photos(kCount, 48, 32));
    in.encode_limit = 2;
    PreviewUploadStream stream(std::move(in), read_time, process_time);
    auto drained = drain(stream);

    ASSERT_EQ(drained.items.size(), static_cast<std::size_t>(kCount));
    for (const auto& item : drained.items) EXPECT_TRUE(item.ok());
    // Uploads tail off towards the end of the run, so the peak is what gets compared. The upper
    // bounds alone would also pass if the stage never filled.
    std::size_t most_uploading = 0;
    for (const auto& o : drained.occupancy) {
        EXPECT_LE(o.loading, kLoadConcurrency);
        EXPECT_LE(o.encoding, 2u);
        EXPECT_LE(o.uploading, kUploadConcurrency);
        most_uploading = std::max(most_uploading, o.uploading);
    }
    // The registrations are slow, so ten uploads are in flight while the rest wait.
    EXPECT_EQ(most_uploading, kUploadConcurrency);
    // At the first item both encode slots are still taken and one photo sits in the loading stage
    // behind them.
    EXPECT_EQ(drained.occupancy.front().encoding, 2u);
    EXPECT_EQ(drained.occupancy.front().loading, 1u);
    for (int n = 0; n < kCount; ++n) EXPECT_EQ(status(n), 6 | 16) << n;
}

TEST_F(PreviewPipeline, DroppingTheStreamStopsItsWork) {
    answer_registrations(4, 2s);
    auto assets = photos(4, 40, 30);
    auto body = [&]() -> asio::awaitable<int> {
        // Held by pointer so that it can be destroyed in the middle of the coroutine, while the
        // executor is still running.
        auto stream =
            std::make_unique<PreviewUploadStream>(inputs(assets), read_time, process_time);
        // Let the work start, then give up on the stream while registrations are pending.
        asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
        using namespace asio::experimental::awaitable_operators;
        // Waits for whichever finishes first and cancels the other. With replies held for 2 s, the
        // 500 ms timer wins and next() is cancelled.
        co_await (stream->next() || t.async_wait(asio::use_awaitable));
        stream.reset();
        co_return 0;
    };
    run_sync(body());
    // Past the time the replies would have come: no photo was confirmed or marked.
    std::this_thread::sleep_for(2500ms);
    for (const auto& r : cloud.requests())
        EXPECT_EQ(r.target.find("/uploaded"), std::string::npos) << r.target;
    // A status of 6 means bit 16 was not added. Registrations may well have been sent, which this
    // test allows.
    for (int n = 0; n < 4; ++n) EXPECT_EQ(status(n), 6);
}

TEST_F(PreviewPipeline, AnEmptyQueueEndsAtOnce) {
    // No registration reply is installed, since the first next() has to report the end without
    // contacting the service.
    PreviewUploadStream stream(inputs({}), read_time, process_time);
    auto drained = drain(stream);
    EXPECT_TRUE(drained.items.empty());
    EXPECT_EQ(cloud.request_count(), 0u);
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud::upload_stream_test
