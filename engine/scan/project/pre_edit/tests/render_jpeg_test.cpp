// The styled pre-edit JPEG of a photo through the stand-in converter: the file, its styled
// file row, and the BGU reference settled after it.

#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/scan/project/pre_edit/bgu_reference.hpp"
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"
#include "engine/sse/notifier.hpp"
#include "image/util.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using query::testing::lit;
using query::testing::uid;

using http::testing::run_sync;

// Sets up a workspace beside the test database, and photo() then puts one RAW, its file row, its
// intermediate DNG and an XMP in place. The render needs all of these, so a test calls photo()
// before render().
class RenderJpegTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = fs::path(db_.path()).parent_path() / "edit";
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = workspace_;
        env->converter = std::make_shared<edit::ProgramDngConverter>(TAVO_DNG_CONVERT_BINARY,
                                                                     std::chrono::minutes(2));
        env_ = env;
        // The context shares blocking_ and stats_ with the fixture, so a test can read the probe
        // count after a render. No notifier is set here; a test that wants events adds one before
        // it renders.
        ctx_ = std::make_shared<PreEditJpegContext>(PreEditJpegContext{
            .settings = env_,
            .blocking = blocking_,
            .db = db_.pool(),
            .project_id = uid(1),
            .bgu_stats = stats_,
        });
        // The project row goes in first, because photo() adds an asset that belongs to project 1.
        db_.project(1);
    }
    // A RAW of `w` x `h` whose embedded preview is a plain 400 x 300 picture.
    void photo(std::uint32_t w, std::uint32_t h) {
        raw_ = fs::path(db_.path()).parent_path() / "IMG_0001.dng";
        libraw::testing::DngLayout layout;
        layout.raw_width = w;
        layout.raw_height = h;
        // 400 x 300 pixels of three bytes, all with the value 120: an even grey without any
        // detail.
        jaypeg::PixelImage preview{std::vector<std::uint8_t>(400 * 300 * 3, 120), std::nullopt, 400,
                                   300, 3};
        layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 80).into_result();
        // The layout states the preview's size separately from its JPEG data, so these two numbers
        // have to follow the picture above.
        layout.jpeg_width = 400;
        layout.jpeg_height = 300;
        libraw::testing::write_file(raw_, libraw::testing::make_dng(layout).bytes);
        db_.asset(10, 1, raw_.string());
        // Type 1 is the RAW's own row. The styled renders are recorded with type 2, which is how
        // the tests count them apart.
        db_.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 1)",
                        lit(11), lit(10), raw_.string()));
        // The render reads the intermediate DNG and fails when it is gone, as the last test shows,
        // so it is made here in advance.
        IntermediateDngCells cells(env_, blocking_);
        auto dng = run_sync(
            ensure_intermediate_dng(cells, uid(1), uid(10), "tentative", DngLane::Bulk, raw_));
        // A fatal assertion in a helper ends only the helper; the calling test goes on and fails
        // again at its render.
        ASSERT_TRUE(dng.ok()) << dng.error().chain();
        xmp_ = fs::path(db_.path()).parent_path() / "pre-edit.xmp";
        // The settings raise the exposure by one stop, so the styled picture is meant to differ
        // from the plain preview. The temporary stream closes the file at the end of the
        // statement.
        std::ofstream(xmp_) << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                               "<rdf:Description rdf:about=\"\" "
                               "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
                               "crs:Exposure2012=\"+1.0\"/></rdf:RDF></x:xmpmeta>";
    }
    data::Asset asset() const {
        data::Asset a;
        a.id = uid(10);
        return a;
    }
    base::Result<void> render(bool ahead = true) {
        return run_sync(render_pre_edit_jpeg(ctx_, xmp_, asset(), raw_, uid(20), ahead));
    }

    query::testing::TestDb db_;
    fs::path workspace_;
    scan::EngineSettings env_;
    std::shared_ptr<base::BlockingPool> blocking_ = std::make_shared<base::BlockingPool>("jpeg", 4);
    std::shared_ptr<scan::BguReferenceStats> stats_ = std::make_shared<scan::BguReferenceStats>();
    std::shared_ptr<PreEditJpegContext> ctx_;
    fs::path raw_;
    fs::path xmp_;
};

// The id depends only on the asset and the style, so rendering again addresses the same row. The
// literal pins the derivation: a change to it would give existing photos new ids and leave their
// old rows behind.
TEST(StyledFileId, IsTheNameBasedIdOfAssetAndStyle) {
    EXPECT_EQ(styled_file_id(uid(1), uid(10)).to_hyphenated(),
              "55d41fda-5c8f-5ce2-9775-9a536639b806");
    EXPECT_EQ(styled_jpeg_path("/w", uid(1), uid(2), uid(3)),
              fs::path("/w/auto-pre-edit") / uid(1).to_simple() / uid(2).to_simple() /
                  (uid(3).to_simple() + ".jpg"));
}

// Renders the same photo twice. The first render has to create the JPEG, its row and the
// reference; the second may renew the JPEG but must neither add a row nor probe the preview again.
TEST_F(RenderJpegTest, TheStyledJpegIsStoredRecordedAndItsReferenceRenderedOnce) {
    photo(2000, 1500);
    base::log::ScopedCapture capture(base::log::Level::Debug);
    base::StopSource shutdown;
    auto notifier = sse::SseNotifier::create(shutdown.token());
    // Subscribed before the render so that its events are waiting in the receiver afterwards.
    auto events = notifier->sender().subscribe();
    ctx_->notifier = notifier;
    // The request is marked for the same asset and style that render() uses; the render has to
    // clear that entry once the JPEG is there.
    ctx_->live_requests->mark_live_request(uid(10), uid(20));
    auto done = render();
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(ctx_->live_requests->size(), 0u);  // the request is served

    const fs::path jpeg = styled_jpeg_path(workspace_, uid(1), uid(20), uid(10));
    std::ifstream in(jpeg, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    auto size = image::jpeg_size(bytes);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(std::max(size->width, size->height), 50u);  // the preview's 400 / 8
    // The form without hyphens, because the id is placed in an SQL blob literal, which takes
    // hexadecimal digits only.
    const std::string id = styled_file_id(uid(10), uid(20)).to_simple();
    // The whole row is matched in one query, so the count is 1 only if id, type, style and path
    // are all right, the hash is left null and a modification time is set.
    EXPECT_EQ(db_.integer(fmt::format("SELECT COUNT(*) FROM files WHERE id = x'{}' AND type = 2 "
                                      "AND style_id = x'{}' AND hash IS NULL AND path = '{}' AND "
                                      "modified IS NOT NULL",
                                      id, uid(20).to_simple(), jpeg.string())),
              1);

    // The plain camera preview does not match the styled render: a full-size neutral
    // render becomes the reference.
    const fs::path reference = cache::bgu_reference_path(workspace_, uid(1), uid(10));
    EXPECT_TRUE(fs::exists(reference));
    // Counts the preview checks. It must still be 1 after the second render, which finds the
    // reference on disk.
    EXPECT_EQ(stats_->snapshot().probed, 1u);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        "BGU reference: asset=" + uid(10).to_hyphenated() + " camera preview unusable ("));
    // One event for the styled JPEG and one for the new reference.
    std::vector<std::string> names;
    for (auto e = events.try_recv(); e.ok(); e = events.try_recv()) names.push_back(e->name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"asset_preview_generated", "asset_preview_generated"}));

    // Again: the same row, and the reference on disk is reused without a probe.
    capture->clear();
    ASSERT_TRUE(render().ok());
    EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM files WHERE type = 2"), 1);
    names.clear();
    for (auto e = events.try_recv(); e.ok(); e = events.try_recv()) names.push_back(e->name);
    EXPECT_EQ(names.size(), 1u);  // a reused reference announces nothing
    EXPECT_EQ(stats_->snapshot().probed, 1u);
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  fmt::format("BGU reference reused from disk: asset={} dest={}",
                                              uid(10).to_hyphenated(), reference.string())));
}

// The RAW is only 640 x 480, so the neutral render is refused as a reference. That is a warning
// and not an error: the styled render itself still succeeds.
TEST_F(RenderJpegTest, ASmallReferenceRenderIsNotWrittenAndAFailedRenderWritesNothing) {
    photo(640, 480);
    base::log::ScopedCapture capture(base::log::Level::Warn);
    ASSERT_TRUE(render().ok());
    const fs::path reference = cache::bgu_reference_path(workspace_, uid(1), uid(10));
    EXPECT_FALSE(fs::exists(reference));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("BGU reference for asset {} not rendered; keeping the camera preview for this "
                    "session: The BGU reference render for {} is not full size: Some((640, 480))",
                    uid(10).to_hyphenated(), reference.string())));
    EXPECT_EQ(stats_->snapshot().probed, 1u);  // the probe ran and counts

    // Takes away the render's source, so the conversion has to fail.
    fs::remove(cache::intermediate_dng_path(workspace_, uid(1), uid(10)));
    // Removes the row left by the successful render. The count of 0 at the end then proves that
    // the failed one recorded nothing.
    db_.exec("DELETE FROM files WHERE type = 2");
    auto failed = render();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Converting auto pre-edit image to JPEG failed");
    EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM files WHERE type = 2"), 0);
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
