// A style's pictures through the edit operator: a downloadable style's from its fetching
// tasks, a user style's from its packed model or its stored cover, and every refusal with
// its status and text.

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/linear_dng.hpp"
#include "edit/style/cloud_client.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/operators/image_list_buffer.hpp"
#include "engine/tests/edit_operator_fixture.hpp"
#include "jaypeg/compressor.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::operators {
namespace style_images_test {

using namespace std::chrono_literals;
using engine::testing::EditOperatorTest;
using tavo::edit::style::StyleResourceKind;
namespace fs = std::filesystem;

// The tests put picture calls to an edit operator whose cloud source and photo converter are
// fakes, and compare the bytes, error chain and status that come back. SetUp publishes a style
// index holding only kCatalogue, so that id goes by the fetching tasks, while other ids are
// answered from files under the temporary folder. Tests lay those files first, as models under
// models/ or plain covers under style-covers/, then block on each call through run or run_void.
// Download events reach the test by a subscription made before the operator is built.
const base::Uuid kCatalogue = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const base::Uuid kVersion = *base::Uuid::parse("9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e");
const base::Uuid kUser = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
const base::Uuid kSharelink = *base::Uuid::parse("22222222-3333-4444-8555-666666666666");

// A packed model as the edit-resources service serves it.
std::string served_model() {
    // Each call builds the package anew from the same fields. The download test relies on this
    // when it compares the installed file's size with that of a second build.
    style_package::testing::PackageFields fields;
    fields.onnx_model = std::vector<std::uint8_t>(64, 5);
    fields.pre_applied_parameters = "<x/>";
    const auto bytes =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    return {bytes.begin(), bytes.end()};
}

// Converts every photo into a DNG whose embedded preview is a 400 x 200 grey JPEG.
class PreviewConverter final : public tavo::edit::DngConverter {
  public:
    // The photo named in the request is never opened: each conversion writes the same small DNG to
    // the output path, and only a preview that cannot be encoded makes it fail.
    boost::asio::awaitable<base::Result<void>> convert(const tavo::edit::DngConversionRequest& r,
                                                       bool /*background*/) override {
        // Counted before anything can fail, so this is the number of attempts, not of DNGs
        // written.
        ++conversions;
        jaypeg::PixelImage image;
        image.width = 400;
        image.height = 200;
        image.components = 3;
        // One byte for each component: 400 * 200 * 3 = 240000 bytes. Equal values in all three
        // components make the picture grey.
        image.pixels.assign(400 * 200 * 3, 90);
        auto preview = jaypeg::Compressor().compress(image, 90);
        if (!preview) co_return base::Error("the preview could not be encoded");
        tavo::edit::LinearDng dng;
        // The main image is much smaller than the preview, 48 * 32 * 3 = 4608 samples, so the
        // preview's size has to be given on its own below and must match the JPEG encoded above.
        dng.image = {48, 32, std::vector<std::uint16_t>(48 * 32 * 3, 1000)};
        dng.camera.make = "Tavo";
        dng.camera.model = "Sample Body";
        dng.preview = std::move(preview).value();
        dng.preview_width = 400;
        dng.preview_height = 200;
        const auto bytes = tavo::edit::write_linear_dng(dng);
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the coroutine reports success.
        std::ofstream(r.output_path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        co_return base::Result<void>{};
    }
    // Atomic because the conversion runs in a spawned task while the test reads the count from its
    // own thread.
    std::atomic<int> conversions{0};
};

// The edit-resources service, answering each kind with its own bytes.
class KindSource final : public tavo::edit::style::StyleResourceSource {
  public:
    // The ids and the abort flag are ignored, so any style gets the same answer. The bodies differ
    // by kind, which makes a mix-up of two kinds show in the compared bytes.
    boost::asio::awaitable<base::Result<tavo::edit::style::HttpGetResponse>> request(
        StyleResourceKind kind, base::Uuid, base::Uuid, tavo::edit::style::AbortFlag) override {
        tavo::edit::style::HttpGetResponse r;
        r.status = 200;
        switch (kind) {
            case StyleResourceKind::Cover:
                r.body = std::string("CATALOGUE COVER");
                break;
            case StyleResourceKind::Previews:
                r.body = std::string("CATALOGUE PREVIEWS");
                break;
            case StyleResourceKind::AuthorImage:
                // FF D8 are the bytes a JPEG starts with. The space ends the hex escape: without
                // it the A of AUTHOR would be read as one more hex digit.
                r.body = std::string("\xff\xd8 AUTHOR");
                break;
            case StyleResourceKind::Model:
                r.body = served_model();
                break;
        }
        co_return r;
    }
};

// Builds the operator over a temporary workspace and keeps hold of the fakes and channels that the
// tests look into afterwards. SetUp returns once the operator shows the published index, or after
// the wait for it runs out.
class EditStyleImages : public EditOperatorTest {
  protected:
    EditStyleImages() : EditOperatorTest({.pool = "edit-style-images-test"}) {}
    void SetUp() override {
        EditOperatorTest::SetUp();
        auto [tx, rx] = base::watch::channel(tavo::edit::style::DownloadableStyleIndex{});
        // This copy keeps a sender alive for the whole test; the local one is gone when SetUp
        // returns.
        index_tx_.emplace(tx);
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = dir_.path();
        env->derived_data_dir = dir_.path() / "derived-data";
        env->converter = converter_;
        auto b = operator_builder(env);
        // Subscribed before build() consumes the builder and before the index is sent, so events
        // of a fetch that the index sets off are received too.
        events_.emplace(b.notifier->sender().subscribe());
        b.artist_style_index_receiver = rx;
        b.style_downloader = std::make_shared<KindSource>();
        auto built = std::move(b).build();
        ASSERT_TRUE(built.ok()) << built.error().chain();
        op_ = std::move(*built);
        tavo::edit::style::DownloadableStyleIndex index;
        // The number is the mark the loop below waits for.
        index.version = 18;
        tavo::edit::style::StyleInfo listed;
        listed.id = kCatalogue;
        listed.version_id = kVersion;
        listed.name = "Warm";
        index.styles.push_back(listed);
        tx.send(index);
        // The operator takes the index over in its own time. The wait is up to 1000 turns of 5 ms,
        // about five seconds; without it a test could ask for kCatalogue while the operator does
        // not yet know it as a catalogue style.
        for (int i = 0; i < 1000 && op_->style_index().version != 18; ++i) {
            std::this_thread::sleep_for(5ms);
        }
    }
    // Blocks the test thread while the body runs on the fixture's executor. There are two layers
    // to undo: an empty wait result means the ten seconds ran out and becomes an error, otherwise
    // the body's own result is passed on.
    base::Result<std::string> run(boost::asio::awaitable<base::Result<std::string>> body) {
        auto task = base::spawn_task(ioc_.get_executor(), std::move(body), "picture");
        auto r = task.wait_for(10s);
        if (!r) return base::Error("timed out");
        return std::move(*r);
    }
    // A cover or previews given as nullopt leave that field of the package unset, which is how the
    // tests get a valid model without pictures.
    void write_model(const base::Uuid& style, const base::Uuid& sharelink,
                     std::optional<std::vector<std::uint8_t>> cover,
                     std::optional<std::vector<std::uint8_t>> previews) {
        style_package::testing::PackageFields fields;
        fields.onnx_model = std::vector<std::uint8_t>(64, 3);
        fields.pre_applied_parameters = "<x/>";
        fields.cover_images = std::move(cover);
        fields.preview_images = std::move(previews);
        // The file name is the sharelink and its folder the style, for example
        // models/11111111-2222-4333-8444-555555555555/22222222-3333-4444-8555-666666666666.nml. A
        // call with another sharelink would not find it.
        const auto path =
            dir_.path() / "models" / style.to_hyphenated() / (sharelink.to_hyphenated() + ".nml");
        fs::create_directories(path.parent_path());
        xor_stream::testing::write_obfuscated(path,
                                              style_package::testing::build_style_package(fields));
    }
    // The file is named by the hyphenated id with no extension. Writing a std::string in binary
    // mode keeps embedded NUL bytes.
    void store_cover(const base::Uuid& style, const std::string& bytes) {
        fs::create_directories(dir_.path() / "style-covers");
        std::ofstream(dir_.path() / "style-covers" / style.to_hyphenated(), std::ios::binary)
            << bytes;
    }

    // Like run, for calls that return no value, with a limit of 20 seconds instead of 10.
    base::Result<void> run_void(boost::asio::awaitable<base::Result<void>> body) {
        auto task = base::spawn_task(ioc_.get_executor(), std::move(body), "style call");
        auto r = task.wait_for(20s);
        if (!r) return base::Error("timed out");
        return std::move(*r);
    }
    // The events until a download's completion, or all of them when none comes.
    std::vector<sse::SseEvent> until_completed() {
        std::vector<sse::SseEvent> out;
        for (;;) {
            // The limit holds for each event anew, not for the whole download. When it runs out,
            // the events so far are returned, so a missing completion shows up as a list that is
            // too short.
            auto e = events_->recv_for(10s);
            if (!e.ok()) return out;
            // rfind with position 0 tests for a prefix. Events of other kinds are consumed and
            // dropped here.
            if (e.value().name.rfind("edit_model_download", 0) != 0) continue;
            out.push_back(e.value());
            if (out.back().name == "edit_model_download_completed") return out;
        }
    }

    base::log::ScopedCapture capture_;
    base::testing::TempDir dir_{"edit-style-images"};
    // Shared with the operator's environment, so a test can read how many conversions the operator
    // asked for.
    std::shared_ptr<PreviewConverter> converter_ = std::make_shared<PreviewConverter>();
    std::optional<base::broadcast::Receiver<sse::SseEvent>> events_;
    std::optional<tavo::edit::style::StyleIndexSender> index_tx_;
};

TEST_F(EditStyleImages, ACatalogueStylesPicturesComeThroughItsFetchingTasks) {
    // The sharelink plays no part for a catalogue style.
    for (const auto sharelink : {std::optional<base::Uuid>(), std::optional(kSharelink)}) {
        auto cover = run(op_->get_style_cover(kCatalogue, sharelink));
        ASSERT_TRUE(cover.ok()) << cover.error().chain();
        EXPECT_EQ(*cover, "CATALOGUE COVER");
        auto previews = run(op_->get_style_previews(kCatalogue, sharelink));
        ASSERT_TRUE(previews.ok()) << previews.error().chain();
        EXPECT_EQ(*previews, "CATALOGUE PREVIEWS");
    }
    // This call takes no sharelink at all, so it is checked once, outside the loop.
    auto author = run(op_->get_style_author_image(kCatalogue));
    ASSERT_TRUE(author.ok()) << author.error().chain();
    EXPECT_EQ(*author, "\xff\xd8 AUTHOR");
}

// The styles cover the possible states on disk: kUser has a model with both pictures, bare has a
// model without pictures plus a stored cover, other has only a stored cover, and the nil id has
// nothing.
TEST_F(EditStyleImages, AUserStylesPicturesComeFromItsModelOrItsStoredCover) {
    const auto other = base::Uuid::new_v4();
    const auto bare = base::Uuid::new_v4();
    write_model(kUser, kSharelink, std::vector<std::uint8_t>{1, 2, 3},
                std::vector<std::uint8_t>{4, 5});
    write_model(bare, kSharelink, std::nullopt, std::nullopt);
    store_cover(bare, "never used");
    // The length is needed because of the NUL in the middle: 6 + 1 + 5 = 12 bytes. Built from the
    // literal alone, the string would end after STORED.
    store_cover(other, std::string("STORED\0COVER", 12));

    // An empty error means the call must succeed and bytes is compared; otherwise the chain and
    // the status are.
    struct Case {
        const char* what;
        base::Uuid style;
        bool previews;
        std::string bytes;  // when read
        std::optional<int> status;
        std::string error;  // the whole chain; empty when read
    };
    // A model decides the answer even when it lacks the picture: the call then succeeds with no
    // bytes. Only a style without a model falls back to the stored cover, and only when that is
    // missing too, or previews are wanted, does a 404 come.
    const std::vector<Case> cases = {
        {"cover from the model", kUser, false, "\x01\x02\x03", {}, ""},
        {"previews from the model", kUser, true, "\x04\x05", {}, ""},
        {"a model without a cover", bare, false, "", {}, ""},
        {"a model without previews", bare, true, "", {}, ""},
        {"the stored cover", other, false, std::string("STORED\0COVER", 12), {}, ""},
        {"no previews without a model", other, true, "", 404,
         "Style " + other.to_hyphenated() + " does not have previews"},
        {"neither model nor stored cover", base::Uuid::nil(), false, "", 404,
         "Style 00000000-0000-0000-0000-000000000000 does not have a cover image"},
    };
    for (const auto& c : cases) {
        auto got = run(c.previews ? op_->get_style_previews(c.style, kSharelink)
                                  : op_->get_style_cover(c.style, kSharelink));
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().chain();
            EXPECT_EQ(*got, c.bytes) << c.what;
        } else {
            ASSERT_FALSE(got.ok()) << c.what;
            // The whole chain is compared, so context wrapped around the error would fail the test
            // as well.
            EXPECT_EQ(got.error().chain(), c.error) << c.what;
            EXPECT_EQ(got.error().status(), c.status) << c.what;
        }
    }
}

TEST_F(EditStyleImages, RefusalsOfAUserStyle) {
    // Stored first, so that every refusal below also proves this cover was not used in place of
    // the model.
    store_cover(kUser, "STORED");
    // Without the sharelink the model cannot be found, and the stored cover is not looked at.
    for (const bool previews : {false, true}) {
        auto got = run(previews ? op_->get_style_previews(kUser, std::nullopt)
                                : op_->get_style_cover(kUser, std::nullopt));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().chain(), "missing sharelink_id");
        EXPECT_EQ(got.error().status(), std::optional<int>(400));
    }
    EXPECT_TRUE(capture_->contains(base::log::Level::Error,
                                   "FE is missing the sharelink_id of a user style"));

    // A model file that cannot be unpacked fails; no stored cover stands in for it.
    const auto path =
        dir_.path() / "models" / kUser.to_hyphenated() / (kSharelink.to_hyphenated() + ".nml");
    fs::create_directories(path.parent_path());
    // Written at the very path the operator looks up for this style and sharelink, so the file is
    // found and fails only when it is unpacked.
    std::ofstream(path, std::ios::binary) << "not a package";
    auto broken = run(op_->get_style_cover(kUser, kSharelink));
    ASSERT_FALSE(broken.ok());
    // No status is set here, unlike the 404 of a picture that does not exist: a damaged model is
    // not reported as a missing one.
    EXPECT_EQ(broken.error().status(), std::nullopt);

    // No author picture for a user style, until the style list names what it was bought as.
    auto author = run(op_->get_style_author_image(kUser));
    ASSERT_FALSE(author.ok());
    EXPECT_EQ(author.error().chain(),
              "Style " + kUser.to_hyphenated() + " does not have an author image");
    EXPECT_EQ(author.error().status(), std::optional<int>(404));
    // From here on the author picture of kUser is looked up as that of kCatalogue, so the call
    // refused just above now succeeds.
    op_->set_style_alias(kUser, kCatalogue);
    auto bought = run(op_->get_style_author_image(kUser));
    ASSERT_TRUE(bought.ok()) << bought.error().chain();
    EXPECT_EQ(*bought, "\xff\xd8 AUTHOR");
}

// A catalogue style's model downloaded on request: the fetcher's two progress points, one
// completion, the package installed under the version's folder; once there, a request
// without force starts nothing.
TEST_F(EditStyleImages, ACatalogueModelIsDownloadedOnRequest) {
    // Forced: the fetching task may have fetched the model on its own when the index came.
    ASSERT_TRUE(run_void(op_->download_style_model("Bearer tok", kCatalogue, true)).ok());
    // The events wait in the subscription made in SetUp, so reading them after the call has
    // returned loses none.
    const auto events = until_completed();
    std::vector<std::string> seen;
    for (const auto& e : events) {
        seen.push_back(e.name + " " + http::serialize_jsonapi_document(e.document));
    }
    // Two progress events and one completion. Had no completion come, the list would have ended
    // with the time limit and its size would differ.
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    EXPECT_NE(seen[0].find(R"("downloaded_bytes":0,"total_bytes":100)"), std::string::npos)
        << seen[0];
    EXPECT_NE(seen[1].find(R"("downloaded_bytes":100,"total_bytes":100)"), std::string::npos)
        << seen[1];
    EXPECT_NE(seen[2].find(R"("download_succeeded":true)"), std::string::npos) << seen[2];
    // A catalogue model has one folder level more than a user's:
    // models/<style>/<version>/model.nml against models/<style>/<sharelink>.nml.
    const auto model = dir_.path() / "models" / kCatalogue.to_hyphenated() /
                       kVersion.to_hyphenated() / "model.nml";
    ASSERT_TRUE(fs::exists(model));
    EXPECT_EQ(fs::file_size(model), served_model().size());

    bool again = false;
    // An unforced request may still be refused shortly after the completion event, so it is
    // repeated up to 100 times, 20 ms apart, until one is accepted.
    for (int i = 0; i < 100 && !again; ++i) {
        auto started = run_void(op_->download_style_model("tok", kCatalogue, false));
        again = started.ok();
        if (!again) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(again);
    // The earlier events were consumed up to the completion, so anything arriving now would come
    // from a new download. Silence for 200 ms is the proof that none began.
    EXPECT_FALSE(events_->recv_for(200ms).ok());
}

// A new user style's cover: one large thumbnail of the chosen folder, stored as an image
// list buffer and served while the style has no model file; a failure keeps what was there.
TEST_F(EditStyleImages, ANewUserStylesCoverIsStoredAndServed) {
    const fs::path catalog_file = rurerizivo::testing::write_wedding_catalog(dir_.path());
    const auto catalog = base::parse_request_path("lrcat", catalog_file.string()).value();
    const auto style = base::Uuid::new_v4();

    // Without the catalog's index nothing can be picked, and no cover is written.
    auto unindexed =
        run_void(op_->save_style_cover(style, {catalog, edit::LrcatContainerId::folder(10)}));
    ASSERT_FALSE(unindexed.ok());
    EXPECT_THAT(unindexed.error().chain(), ::testing::HasSubstr("Failed to open lrcat index file"));
    EXPECT_FALSE(fs::exists(dir_.path() / "style-covers" / style.to_hyphenated()));

    // The index goes into the folder that SetUp gave the environment as derived_data_dir;
    // elsewhere the operator would fail as it did above.
    rurerizivo::testing::build_catalog_index(catalog_file, dir_.path() / "derived-data");
    // Image 1000 of folder 10 is its one edited colour image; it has no catalog preview, so
    // it is rendered.
    auto saved =
        run_void(op_->save_style_cover(style, {catalog, edit::LrcatContainerId::folder(10)}));
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    // The count spans both calls, so it also shows that the attempt without an index converted
    // nothing.
    EXPECT_EQ(converter_->conversions.load(), 1);
    const auto stored = dir_.path() / "style-covers" / style.to_hyphenated();
    std::ifstream in(stored, std::ios::binary);
    // The braces matter: with parentheses this line would declare a function instead of reading
    // the file.
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto images = read_image_list_buffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(images.ok()) << images.error().chain();
    ASSERT_EQ(images->size(), 1u);
    // Checked with ASSERT so that the two index reads below stay within the image.
    ASSERT_GE(images->front().size(), 2u);
    EXPECT_EQ(images->front()[0], 0xFF);
    EXPECT_EQ(images->front()[1], 0xD8);
    // No temporary file may stay beside the finished cover.
    EXPECT_FALSE(fs::exists(stored.string() + ".tmp"));

    // Served as stored while the style has no model file.
    auto served = run(op_->get_style_cover(style, kSharelink));
    ASSERT_TRUE(served.ok()) << served.error().chain();
    // The reply is the whole image list buffer, not the JPEG taken out of it.
    EXPECT_EQ(*served, bytes);

    // A folder with no suitable image: the picker's error, and the earlier cover stays.
    auto empty =
        run_void(op_->save_style_cover(style, {catalog, edit::LrcatContainerId::folder(987654)}));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain(), "No suitable images found for thumbnails");
    // Opened anew, because the first stream has been read to its end and would not show a file
    // replaced since.
    std::ifstream again(stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()),
              bytes);
}

}  // namespace style_images_test
}  // namespace tavo::engine::operators
