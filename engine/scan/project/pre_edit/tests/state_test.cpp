// The pass's photo tables and its progress counter: which file of a photo is its RAW, where
// its pre-edit XMP goes, and when the project's pre-edit progress reaches the front-end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace fs = std::filesystem;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

data::File file(const fs::path& path, data::FileType type) {
    data::File f;
    f.path = path.string();
    f.file_type = type;
    return f;
}

data::AssetGroup group(int id, std::vector<data::File> files) {
    data::AssetGroup g;
    g.asset.id = uid(id);
    g.asset.path = "photo-" + std::to_string(id);
    g.files = std::move(files);
    return g;
}

class RawFilesTest : public ::testing::Test {
  protected:
    // The content is no real RAW image. build_raw_files accepts it all the same, so it goes by the
    // recorded file type and by the file being there, not by what is inside.
    fs::path touch(const std::string& name) {
        const fs::path p = dir_.path() / name;
        std::ofstream(p) << "raw";
        return p;
    }
    base::testing::TempDir dir_;
};

TEST_F(RawFilesTest, EachPhotoUsesItsFirstReadableRawFile) {
    const fs::path second = touch("b.dng");
    const fs::path only_jpeg = touch("c.jpg");
    fs::create_directories(dir_.path() / "folder.dng");
    fs::create_symlink(second, dir_.path() / "link.dng");
    const std::vector<data::AssetGroup> assets = {
        // missing, then a folder, then the real file
        group(1, {file(dir_.path() / "missing.dng", data::FileType::RAW),
                  file(dir_.path() / "folder.dng", data::FileType::RAW),
                  file(second, data::FileType::RAW)}),
        group(2, {file(only_jpeg, data::FileType::JPEG)}),
        // a link resolves to its target
        group(3, {file(dir_.path() / "sub" / ".." / "link.dng", data::FileType::RAW)}),
    };
    // The path of photo 3 goes through sub/.., which the file system can only resolve if `sub`
    // exists. It has to be created before build_raw_files runs, while the list above holds mere
    // strings.
    fs::create_directories(dir_.path() / "sub");
    const RawFilesTable table = build_raw_files(assets);
    ASSERT_EQ(table.raw_files.size(), 2u);
    // The first two candidates are skipped rather than failing the photo: a path that does not
    // exist, and a directory despite its .dng name.
    EXPECT_EQ(table.raw_files.at(uid(1)).raw_path, fs::canonical(second));
    EXPECT_EQ(table.raw_files.at(uid(3)).raw_path, fs::canonical(second));
    EXPECT_FALSE(table.raw_files.contains(uid(2)));
    // `order` follows the input and leaves out photos without a usable RAW, here photo 2.
    EXPECT_THAT(table.order, ElementsAre(uid(1), uid(3)));
}

TEST_F(RawFilesTest, APhotoListedTwiceKeepsTheLaterRecordAndBothPlaces) {
    const fs::path a = touch("a.dng");
    const fs::path b = touch("b.dng");
    std::vector<data::AssetGroup> assets = {group(1, {file(b, data::FileType::RAW)}),
                                            group(2, {file(b, data::FileType::RAW)}),
                                            group(1, {file(a, data::FileType::RAW)})};
    assets[2].asset.path = "later";
    const RawFilesTable table = build_raw_files(assets);
    ASSERT_EQ(table.raw_files.size(), 2u);
    // The map has one record per photo and the last one wins, whole: its asset data and its RAW
    // path change together.
    EXPECT_EQ(table.raw_files.at(uid(1)).asset.path, "later");
    EXPECT_EQ(table.raw_files.at(uid(1)).raw_path, fs::canonical(a));
    // `order` is not made unique. Code that walks it meets photo 1 twice, so its length can exceed
    // the size of the map.
    EXPECT_THAT(table.order, ElementsAre(uid(1), uid(2), uid(1)));
    EXPECT_TRUE(build_raw_files({}).order.empty());

    const XmpPaths paths = build_xmp_paths(table.raw_files, "/ws", uid(3), uid(4));
    const fs::path style_dir =
        fs::path("/ws/auto-pre-edit") / uid(3).to_simple() / uid(4).to_simple();
    // The paths are keyed by RAW file. Photo 1 moved from b.dng to a.dng with its later record, so
    // the two photos do not compete for one key.
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths.at(fs::canonical(a)), style_dir / (uid(1).to_simple() + ".xmp"));
    EXPECT_EQ(paths.at(fs::canonical(b)), style_dir / (uid(2).to_simple() + ".xmp"));
}

// Project 1 with the counter's reports sent to a notifier the test reads.
class PreEditProgressTest : public ::testing::Test {
  protected:
    PreEditProgressTest()
        : db_(pool_options()), notifier_(sse::SseNotifier::create(stop_.token())) {
        // Subscribes before anything is started, so that the first published count is not missed.
        receiver_ = notifier_->sender().subscribe();
        db_.project(1);
    }
    static db::DbPoolOptions pool_options() {
        auto options = query::testing::TestDb::small_pool();
        // A publish that waits for a connection gives up after 200 ms instead of stalling the
        // test.
        options.pool.connection_timeout = std::chrono::milliseconds(200);
        return options;
    }
    void start(std::uint64_t total) {
        progress_.start(total, db_.pool(), notifier_, uid(1), nullptr);
    }
    // The pre-edit counts published since the last call.
    std::vector<std::uint64_t> sent() {
        std::vector<std::uint64_t> out;
        // Empties the channel, so each call sees only what is new. Events without a pre-edit count
        // are passed over, and the count is read from the JSON document that a client would get.
        for (auto r = receiver_.try_recv(); r.ok(); r = receiver_.try_recv()) {
            auto doc = nlohmann::json::parse(http::serialize_jsonapi_document(r->document));
            const auto& attributes = doc["data"]["attributes"];
            if (attributes.contains("pre_edit_processed"))
                out.push_back(attributes["pre_edit_processed"].get<std::uint64_t>());
        }
        return out;
    }

    query::testing::TestDb db_;
    base::StopSource stop_;
    std::shared_ptr<sse::SseNotifier> notifier_;
    decltype(notifier_->sender().subscribe()) receiver_;
    PreEditProgress progress_;
};

TEST_F(PreEditProgressTest, ATotalOf250PublishesEveryThirdPhotoAndTheTotal) {
    start(250);
    // The ids have to differ, as a repeated photo is not counted.
    for (int n = 0; n < 250; ++n) progress_.mark_done(base::Uuid::new_v4());
    std::vector<std::uint64_t> expected;
    // Runs 3, 6 and so on to 249, which makes 83 reports. 250 is no multiple of 3 and is published
    // only because it is the total.
    for (std::uint64_t c = 3; c < 250; c += 3) expected.push_back(c);
    expected.push_back(250);
    EXPECT_THAT(sent(), ElementsAreArray(expected));
    // The total is published already: the flush adds nothing.
    (void)progress_.flush();
    EXPECT_THAT(sent(), ElementsAre());
}

TEST_F(PreEditProgressTest, RepeatsChangeNothingAndASkippedCountGoesOutWithTheFlush) {
    // Before start() there is no pass to count against, so the photo is ignored and not saved up
    // for later.
    progress_.mark_done(uid(9));  // not started: nothing
    EXPECT_EQ(progress_.done_count(), 0u);
    start(4);
    progress_.mark_done(uid(10));
    // A total as small as 4 publishes every photo, unlike the steps of three for 250.
    EXPECT_THAT(sent(), ElementsAre(1));
    progress_.mark_done(uid(10));
    EXPECT_EQ(progress_.done_count(), 1u);
    EXPECT_THAT(sent(), ElementsAre());
    {
        // Holding the connection makes the publish below find none idle. The count still rises to
        // 3; only the report is skipped. The block ends before the flush so that the connection is
        // free again.
        auto held = db_.pool().try_get();  // the last idle connection
        ASSERT_TRUE(held.has_value());
        const std::vector<base::Uuid> two = {uid(11), uid(12)};
        progress_.mark_all_done(two);
        EXPECT_THAT(sent(), ElementsAre());  // skipped: no idle connection
    }
    (void)progress_.flush();
    EXPECT_THAT(sent(), ElementsAre(3));
    // A fresh start drops the earlier set.
    start(2);
    // Photo 10 was counted in the pass before. It counts again here because start() emptied the
    // set of photos already seen.
    progress_.mark_done(uid(10));
    EXPECT_EQ(progress_.done_count(), 1u);
    EXPECT_THAT(sent(), ElementsAre(1));
}

// With a total of 0 there is no progress to show, so neither a finished photo nor the flush
// publishes anything.
TEST_F(PreEditProgressTest, AnEmptyPassNeverFlushes) {
    start(0);
    progress_.mark_done(uid(10));
    (void)progress_.flush();
    EXPECT_THAT(sent(), ElementsAre());
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
