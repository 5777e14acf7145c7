// Edit inference end to end below the HTTP layer: generated DNGs through the stand-in DNG
// converter, a generated packed style on the real ONNX Runtime, the levelling and
// cluster-embedding models, edit consistency, and the sidecars written from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include <mutex>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/dng_convert.hpp"
#include "edit/linear_dng.hpp"
#include "engine/edit_inference/inputs.hpp"
#include "engine/edit_inference/items.hpp"
#include "engine/edit_inference/run.hpp"
#include "engine/edit_inference/writing.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "ml/edit/packed_model.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/tests/test_support.hpp"
#include "xmp/tests/xmp_oracle.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::edit_inference {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

// Takes the model's name without its extension; the folder is fixed at build time by
// TAVO_TEST_MODELS_DIR.
std::vector<std::uint8_t> test_model(const std::string& name) {
    return xor_stream::testing::read_file(fs::path(TAVO_TEST_MODELS_DIR) / (name + ".onnx"));
}

// The parse results are dereferenced unchecked during static initialisation, so both texts have to
// stay valid UUIDs.
const base::Uuid kRunCameraRawStyle = *base::Uuid::parse("6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
const base::Uuid kRunWeddingStyle = *base::Uuid::parse("2c1f1f0e-9a53-4a4b-9a59-0d1e7d3c2b11");

// Names of the inference spans as they open.
class SpanNames final : public base::log::Sink {
  public:
    void write(const base::log::Record&) override {}
    // Spans of other targets are dropped, so the recorded list holds the inference stages alone.
    // The lock covers spans that open on a thread other than the one reading names().
    void span_opened(const base::log::SpanData& span) override {
        if (span.target != kInferenceTarget) return;
        std::lock_guard lock(mu_);
        names_.push_back(span.name);
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mu_);
        return names_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> names_;
};

// Sets up, in a temporary folder, everything a run needs: a packed style model, the services and
// three small photos. Tests build a work list from photo() and style(), pass it to run() and
// inspect one ItemOutput per finished item.
class InferenceRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The rotation model has to be in roots_ before roots_.dirs() is handed to new_from_packed
        // below.
        roots_.add_bytes("rotation", test_model("rotation"));
        style_package::testing::PackageFields fields;
        fields.onnx_model = test_model("colour_v1");
        // These settings travel with the style: style() passes them on as common_xmp, and the
        // first test finds ProcessVersion 11.0 again in the sidecars.
        fields.pre_applied_parameters = xmp::testing::xmp_doc(
            "crs:ProcessVersion=\"11.0\" tavo_core:StyleYear=\"2023\"",
            "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li>"
            "</rdf:Seq></crs:ToneCurvePV2012>");
        // Comes back as model_version in the analytics of a run.
        fields.version_string = "1.0.0";
        const fs::path packed = dir_.path() / "models" / "style.nml";
        fs::create_directories(packed.parent_path());
        xor_stream::testing::write_obfuscated(packed,
                                              style_package::testing::build_style_package(fields));
        auto model = ml::new_from_packed(packed, false, roots_.dirs());
        // A fatal failure in SetUp keeps the test body from running, so the tests use model_ and
        // services_ without checking them.
        ASSERT_TRUE(model.ok()) << model.error().chain();
        model_ = std::make_shared<const ml::EditModel>(std::move(model).value());

        auto session = ml::new_session_from_bytes("edit_cluster", test_model("edit_cluster"));
        ASSERT_TRUE(session.ok()) << session.error().chain();
        // Filled in through a mutable pointer and then stored as a pointer to const, so tests
        // share the services but cannot change them through services_.
        auto services = std::make_shared<InferenceServices>();
        services->conversion = {std::make_shared<edit::ProgramDngConverter>(
                                    TAVO_DNG_CONVERT_BINARY, std::chrono::minutes(2)),
                                std::make_shared<base::AsyncSemaphore>(4), blocking_};
        services->derived_data_dir = dir_.path() / "derived-data";
        services->blocking = blocking_;
        services->cluster_embedding = std::make_shared<ml::OnnxModelSlot>(std::move(*session));
        services_ = services;

        fs::create_directories(shoot());
        // The photos differ in grey level (60, 120, 180) and in capture time, one second apart.
        // The RAW is 320x240 and the embedded preview 300x200, so the 300x200 that the first test
        // expects matches the preview and not the RAW frame.
        for (int n = 1; n <= 3; ++n) {
            libraw::testing::DngLayout layout;
            layout.raw_width = 320;
            layout.raw_height = 240;
            // The buffer holds width times height times three bytes and must agree with the
            // dimensions passed beside it. A grey level of 60 * n fits a byte up to n = 4.
            jaypeg::PixelImage preview{
                std::vector<std::uint8_t>(300 * 200 * 3, static_cast<std::uint8_t>(60 * n)),
                std::nullopt, 300, 200, 3};
            layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
            layout.jpeg_width = 300;
            layout.jpeg_height = 200;
            layout.date_time_original = fmt::format("2023:08:15 12:00:0{}", n);
            libraw::testing::write_file(photo(n), libraw::testing::make_dng(layout).bytes);
        }
    }

    fs::path shoot() const { return dir_.path() / "shoot"; }
    fs::path photo(int n) const { return shoot() / fmt::format("IMG_000{}.dng", n); }
    // Same folder and stem as the photo, with the xmp extension.
    fs::path sidecar(int n) const { return shoot() / fmt::format("IMG_000{}.xmp", n); }

    // All styles share the one model and differ only in id, camera_raw flag and snapshot name, so
    // a photo gets the same prediction under each of them.
    ResolvedStyle style(base::Uuid id, bool camera_raw, std::optional<std::string> snapshot) const {
        return {.model = model_,
                .common_xmp = model_->pre_applied_parameters,
                .snapshot_name = std::move(snapshot),
                .style_id = id,
                .camera_raw = camera_raw};
    }

    // Runs the work to its end on the calling thread and returns the outputs in the order they
    // finished. With parallelism 1 that is the order of the work list, which tests rely on when
    // they index the outputs.
    std::vector<ItemOutput> run(std::vector<InferenceWorkItem> work, std::size_t parallelism,
                                ImageSourceResolver resolver = {}, base::StopSource cancel = {}) {
        std::vector<ItemOutput> outputs;
        boost::asio::io_context io;
        // The task only advances inside io.run(), which returns when nothing is left to do.
        // Calling done.wait() before it would block for good. The callback refers to locals of
        // this function, which therefore must not return earlier.
        auto done = base::spawn_task(io.get_executor(),
                                     run_items(services_, std::move(work), parallelism,
                                               cancel.token(), image_size_, true, resolver,
                                               [&](ItemOutput o) {
                                                   outputs.push_back(std::move(o));
                                                   // Requests the stop from within the first item's
                                                   // callback, before the run can take the next item at
                                                   // parallelism 1. The token handed to run_items
                                                   // observes the same stop state.
                                                   if (outputs.size() == 1 && stop_after_first_)
                                                       cancel.request_stop();
                                               }),
                                     "run_items");
        io.run();
        // The run as a whole succeeds even when items fail or it is cancelled; an item's error is
        // in its own ItemOutput.
        EXPECT_TRUE(done.wait().ok());
        return outputs;
    }

    // Declared first and so destroyed last: the members below that work with files in this folder
    // are gone before it is.
    base::testing::TempDir dir_;
    ml::testing::ModelRoots roots_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("infer", 4);
    std::shared_ptr<const ml::EditModel> model_;
    std::shared_ptr<const InferenceServices> services_;
    bool stop_after_first_ = false;
    // The image size passed to run_items. An empty value selects the default, which the image size
    // test uses.
    std::optional<std::uint32_t> image_size_ = 400;
};

TEST_F(InferenceRun, ThreePhotosTwoStylesEndAsSidecarsWithThePredictedSettings) {
    // Another program's sidecar for photo 1. Its rating must survive, its temperature of 3000 must
    // give way to the predicted 7000, and its original text must end up in the backup file.
    const std::string foreign = xmp::testing::xmp_doc("xmp:Rating=\"5\" crs:Temperature=\"3000\"");
    xmp::testing::write_file(sidecar(1), foreign);
    const std::vector<ResolvedStyle> styles = {style(kRunCameraRawStyle, true, std::nullopt),
                                               style(kRunWeddingStyle, false, "Wedding")};
    const std::vector<fs::path> files = {photo(1), photo(2), photo(3)};
    auto work = build_work_list(files, styles);
    // Three photos times two styles.
    ASSERT_EQ(work.size(), 6u);

    // The workspaces go to a temporary folder of this test's own, so the check below sees
    // none of those of tests running beside it.
    const fs::path own_temp = dir_.path() / "tmp";
    fs::create_directories(own_temp);
    // Has to be set before the run creates its workspaces, because the temporary folder is looked
    // up from the environment.
    ASSERT_EQ(::setenv("TMPDIR", own_temp.c_str(), 1), 0);
    base::log::ScopedCapture capture;
    // Fifteen is more than the six items, so they may finish in any order. The checks below
    // therefore go by o.item and never by position.
    auto outputs = run(std::move(work), 15);
    ASSERT_EQ(outputs.size(), 6u);
    std::vector<InferenceResult> results;
    for (auto& o : outputs) {
        ASSERT_TRUE(o.result.ok()) << o.result.error().chain();
        EXPECT_EQ(o.timings.item_times.size(), 1u);
        const auto& out = *o.result;
        // In field order: temperature, tint, exposure, contrast, highlights, shadows, whites,
        // blacks. All six items expect the same values, since both styles use one model.
        EXPECT_EQ(out.edit, (ml::EditInferenceOutput{7000, 150, 0.1F, -40, 0, 40, 100, -100}));
        ASSERT_TRUE(out.dng_path);
        // The cached DNG's path depends on the style as well as on the image, so two styles of one
        // photo do not share a file.
        EXPECT_EQ(*out.dng_path, inference_input_dng_path(services_->derived_data_dir,
                                                          o.item.style.style_id, out.image_id));
        EXPECT_TRUE(fs::exists(*out.dng_path));
        ASSERT_TRUE(out.auto_level);
        EXPECT_EQ(out.width, 300u);
        EXPECT_EQ(out.height, 200u);
        EXPECT_EQ(out.cluster_embedding.size(), 1280u);
        EXPECT_TRUE(out.capture_time);
        // The generated DNGs say f/2.8, 1/125 s, ISO 400.
        EXPECT_NEAR(out.exposure_value, 2.9708536F + 6.9657843F, 1e-3F);
        // Aperture gives log2(2.8 * 2.8) = 2.97 and shutter time log2(125) = 6.97, together about
        // 9.94. For ev100 the sensitivity is taken off: log2(400 / 100) = 2, which leaves about
        // 7.94.
        EXPECT_NEAR(out.ev100, 2.9708536F + 6.9657843F - 2.0F, 1e-3F);
        // Moves the result out of o, which `out` refers to, so this has to remain the last use of
        // `out` in the loop.
        results.push_back({o.item.file, o.item.style, std::move(o.result).value()});
    }
    for (const auto& f : files)
        EXPECT_TRUE(capture->contains(Level::Debug, "inferring item " + f.string()));
    // The workspaces are gone: only the cached DNGs stay.
    for (const auto& e : fs::directory_iterator(own_temp))
        EXPECT_FALSE(e.path().filename().string().starts_with("tavo_ai-edit-workspace-"))
            << e.path();
    ::unsetenv("TMPDIR");

    const std::vector<base::Uuid> order = {kRunCameraRawStyle, kRunWeddingStyle};
    auto written = apply_consistency_and_write_xmps(std::move(results), order, {}, 3);
    ASSERT_TRUE(written.ok()) << written.error().chain();
    // One entry per result, not per file: the six results end in three sidecars, as the two styles
    // of a photo share one.
    EXPECT_EQ(written->written.size(), 6u);
    EXPECT_EQ(xmp::testing::read_file(shoot() / "IMG_0001.backup.xmp"), foreign);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // The Camera Raw style supplies the sidecar's main settings and the other style becomes an
        // entry under SavedSettings. Reading in the structured form keeps that entry an object
        // whose Name can be looked up.
        const auto tags =
            xmp::testing::exiftool_read(sidecar(n), xmp::testing::ExiftoolForm::Structures);
        EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
        EXPECT_EQ(tags["XMP-crs:Tint"], 150);
        EXPECT_NEAR(tags["XMP-crs:Exposure2012"].get<double>(), 0.1, 1e-6);
        EXPECT_EQ(tags["XMP-crs:Contrast2012"], -40);
        EXPECT_EQ(tags["XMP-crs:ProcessVersion"], 11.0);
        EXPECT_TRUE(tags.contains("XMP-crs:HasCrop"));
        ASSERT_TRUE(tags["XMP-crss:SavedSettings"].is_array()) << tags.dump(1);
        // The style's snapshot name "Wedding" with a suffix added on writing.
        EXPECT_EQ(tags["XMP-crss:SavedSettings"][0].value("Name", ""), "Wedding (via TavoCore )");
        EXPECT_TRUE(tags.contains("XMP-tavo_core:ToolBuildVersion"));
    }
    EXPECT_EQ(xmp::testing::exiftool_read(sidecar(1))["XMP-xmp:Rating"], 5);
}

TEST_F(InferenceRun, TheDefaultImageSizeStopsAtAHalfSizeDecodeThatCoversWhatTheModelsRead) {
    // 2200x1400 develops at half size to 1100x700, more than the models read: the inference
    // image and the cached DNG keep that size, sparing the full decode. 1800x1200 halves to
    // 900, short of it: the full decode, scaled to the default 1500.
    image_size_ = std::nullopt;
    const std::vector<ResolvedStyle> styles = {style(kRunCameraRawStyle, true, std::nullopt)};
    // Each tuple holds the RAW's width and height and the long side expected of the cached DNG.
    for (auto [width, height, got] :
         {std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>{2200, 1400, 1100},
          {1800, 1200, 1500}}) {
        SCOPED_TRACE(width);
        libraw::testing::DngLayout layout;
        layout.raw_width = width;
        layout.raw_height = height;
        // A small embedded preview, as cameras write, for the levelling model.
        jaypeg::PixelImage preview{std::vector<std::uint8_t>(300 * 200 * 3, 90), std::nullopt, 300,
                                   200, 3};
        layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
        layout.jpeg_width = 300;
        layout.jpeg_height = 200;
        // The width in the name gives each round its own photo, so the second cannot pick up the
        // first one's file.
        const fs::path big = shoot() / fmt::format("BIG_{}.dng", width);
        libraw::testing::write_file(big, libraw::testing::make_dng(layout).bytes);
        auto outputs = run(build_work_list(std::vector{big}, styles), 1);
        ASSERT_EQ(outputs.size(), 1u);
        ASSERT_TRUE(outputs[0].result.ok()) << outputs[0].result.error().chain();
        ASSERT_TRUE(outputs[0].result->dng_path);
        // In one read: a stream iterator a byte is slow on a file of megabytes.
        std::ifstream in(*outputs[0].result->dng_path, std::ios::binary | std::ios::ate);
        // The stream was opened at its end, so tellg() is the file's size. The position has to go
        // back to 0 before the read.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto dng = edit::read_linear_dng(bytes);
        ASSERT_TRUE(dng.ok()) << dng.error().chain();
        EXPECT_EQ(std::max(dng->image.width, dng->image.height), got);
    }
}

TEST_F(InferenceRun, ItemFailuresAndCancellation) {
    const std::vector<ResolvedStyle> styles = {style(kRunCameraRawStyle, true, std::nullopt)};
    // A photo that is no RAW, a resolver error, and a precomputed pair left out.
    xmp::testing::write_file(shoot() / "notes.dng", "not a photo");
    const std::vector<fs::path> files = {photo(1), shoot() / "notes.dng", photo(2), photo(3)};
    // The key spells the path with an extra "." component and still has to match photo 3. That
    // leaves three of the four files in the work list.
    const std::vector<PrecomputedKey> done = {{kRunCameraRawStyle, shoot() / "." / "IMG_0003.dng"}};
    auto work = build_work_list(files, styles, done);
    ASSERT_EQ(work.size(), 3u);
    // An empty optional means there is no other source and the item goes on with its own file, as
    // photo 1 does; an error fails only the item that asked. The captures live in the closure and
    // not in the coroutine, so the closure must outlive each call.
    ImageSourceResolver resolver =
        [&](const fs::path& p) -> boost::asio::awaitable<base::Result<std::optional<fs::path>>> {
        if (p == photo(2)) co_return base::Error("no asset for inference input");
        co_return std::optional<fs::path>{};
    };
    auto outputs = run(std::move(work), 1, resolver);
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_TRUE(outputs[0].result.ok());
    ASSERT_FALSE(outputs[1].result.ok());
    // message() is the outermost context alone; chain(), checked for the next item, adds the
    // causes after it.
    EXPECT_EQ(outputs[1].result.error().message(), "Failed to infer edit parameters");
    ASSERT_FALSE(outputs[2].result.ok());
    EXPECT_EQ(outputs[2].result.error().message(), "Failed to resolve inference image source");
    EXPECT_EQ(outputs[2].result.error().chain(),
              "Failed to resolve inference image source: no asset for inference input");
    // The failed item is timed all the same.
    EXPECT_EQ(outputs[2].timings.item_times.size(), 1u);

    // One photo's stages, in order, each in its span.
    base::log::ScopedCapture trace_all;
    auto spans = std::make_shared<SpanNames>();
    // The sink is registered around this single run only, so the list holds the stages of one
    // photo and nothing from the runs before or after it.
    base::log::add_sink(spans);
    auto one = run(build_work_list(std::vector{photo(1)}, styles), 1);
    base::log::remove_sink(spans);
    ASSERT_EQ(one.size(), 1u);
    // An exact list, so a stage added, renamed or moved in the pipeline has to be changed here as
    // well.
    EXPECT_EQ(spans->names(),
              (std::vector<std::string>{"perform_edit_inference", "generate_inference_images",
                                        "move_dng", "open_raw_file", "predict_edit_params",
                                        "calculate_clusters", "load_auto_level_jpeg",
                                        "decode_auto_level_jpeg", "predict_auto_level"}));

    // Cancelled once the first item finished: nothing more is taken.
    stop_after_first_ = true;
    base::log::ScopedCapture capture;
    // No precomputed pairs this time, so four items are queued and three of them must never start.
    // The unreadable notes.dng is next in line, which is why its log line is the one looked for.
    auto cancelled = run(build_work_list(files, styles), 1);
    EXPECT_EQ(cancelled.size(), 1u);
    EXPECT_FALSE(
        capture->contains(Level::Debug, "inferring item " + (shoot() / "notes.dng").string()));
}

}  // namespace
}  // namespace tavo::engine::edit_inference

namespace tavo::engine::edit_inference {
namespace {

// The events a run sent, by name, read from a subscription.
struct SentEvents {
    std::vector<nlohmann::json> increments;
    std::vector<nlohmann::json> progress;  // the "data" array of each progress event
};
// Takes what is queued at the moment and stops at the first failed receive, without waiting. It
// has to be called after the run has ended, and a second call returns only events sent since the
// first. Documents are serialised and parsed again, so tests see the JSON form; events with other
// names are skipped.
SentEvents drain(base::broadcast::Receiver<sse::SseEvent>& rx) {
    SentEvents out;
    for (;;) {
        auto got = rx.try_recv();
        if (!got.ok()) break;
        auto doc = nlohmann::json::parse(http::serialize_jsonapi_document(got->document));
        if (got->name == "edit_inference_increment") out.increments.push_back(doc["data"]);
        if (got->name == "edit_inference_progress") out.progress.push_back(doc["data"]);
    }
    return out;
}

// Adds the whole task to the fixture: inference, consistency, sidecars, events and analytics,
// where run() of the base class covers the items alone.
class InferenceRunTask : public InferenceRun {
  protected:
    // Overwrites services, notifier and cpu_brand of the inputs, so tests set just the styles,
    // photos and whatever else they are about. The task's own result is returned unchecked, which
    // lets tests look at refusals and cancellation.
    base::Result<EditInferenceResultStats> run_task(RunInputs in) {
        in.services = services_;
        in.notifier = notifier_;
        in.cpu_brand = "Test CPU";
        boost::asio::io_context io;
        // The namespace has to be spelled out: inside this class a plain run would find the
        // inherited member function.
        auto done = base::spawn_task(io.get_executor(), edit_inference::run(std::move(in)), "run");
        io.run();
        return done.wait();
    }
    // Shared by all runs of a test, so a receiver kept over several runs gets the events of each.
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(base::StopToken{});
};

TEST_F(InferenceRunTask, PrecomputedPairsAreWrittenButNotInferredAgain) {
    // Photo 1's result comes from before the run, as the pre-edit's tentative pass hands it.
    const ResolvedStyle camera_raw = style(kRunCameraRawStyle, true, std::nullopt);
    auto earlier = run({{photo(1), camera_raw}}, 1);
    ASSERT_EQ(earlier.size(), 1u);
    ASSERT_TRUE(earlier[0].result.ok());
    const base::Uuid photo1_id = earlier[0].result->image_id;

    // Subscribed before the task starts, so none of its events is missed.
    auto rx = notifier_->sender().subscribe();
    base::log::ScopedCapture capture;
    RunInputs in;
    in.styles = {camera_raw};
    // Doubled separators name the same photo once.
    in.photos = {{photo(1), std::nullopt},
                 {photo(2), std::nullopt},
                 {shoot() / "." / "IMG_0002.dng", std::nullopt},
                 {fs::path(shoot().string() + "//IMG_0003.dng"), std::nullopt}};
    // The key is the pair of style id and photo path. The result is copied, so the same one can
    // serve for the two stray entries below.
    in.precomputed.emplace(std::pair{kRunCameraRawStyle, photo(1)}, *earlier[0].result);
    // A precomputed pair of a style or photo the run does not have is dropped.
    in.precomputed.emplace(std::pair{kRunWeddingStyle, photo(2)}, *earlier[0].result);
    in.precomputed.emplace(std::pair{kRunCameraRawStyle, shoot() / "gone.dng"}, *earlier[0].result);
    auto stats = run_task(std::move(in));
    ASSERT_TRUE(stats.ok()) << stats.error().chain();

    const auto sent = drain(rx);
    // Four entries name three photos, and photo 1 is precomputed, which leaves two to infer. The
    // total in each increment is still 3.
    ASSERT_EQ(sent.increments.size(), 2u);  // photos 2 and 3 only
    for (const auto& inc : sent.increments) {
        EXPECT_EQ(inc["attributes"]["total_asset_count"], 3);
        EXPECT_EQ(inc["attributes"]["inference_succeeded"], true);
    }
    // The increments count the photos inferred so far, so the second says 2. The reused photo
    // joins the count in the closing progress event, where it is 3.
    EXPECT_EQ(sent.increments[1]["attributes"]["successful_asset_count"], 2);
    ASSERT_EQ(sent.progress.size(), 1u);
    ASSERT_EQ(sent.progress[0].size(), 3u);
    for (const auto& outcome : sent.progress[0]) {
        EXPECT_EQ(outcome["attributes"]["successful_asset_count"], 3);
        EXPECT_EQ(outcome["attributes"]["failed_asset_count"], 0);
    }
    EXPECT_TRUE(capture->contains(Level::Info, "performing edit inference task on 3 images"));
    EXPECT_TRUE(
        capture->contains(Level::Info, "Running inference task with parallelisation of 15"));
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "Successfully inferred edit parameters for 2 files (0 errors)."));
    EXPECT_TRUE(capture->contains(
        Level::Info, "Reused 1 precomputed inference result(s) from the tentative pass"));
    EXPECT_EQ(stats->analytics.total_images, 3u);
    EXPECT_EQ(stats->analytics.successful_images, 3u);
    // Only photos inferred in this run have a time; the reused one adds none, although it counts
    // among the three successful images.
    EXPECT_EQ(stats->analytics.performance_stats.individual_times_ms.size(), 2u);
    EXPECT_EQ(stats->analytics.model_version, "1.0.0");
    EXPECT_EQ(stats->analytics.styles.size(), 1u);
    EXPECT_EQ(stats->final_parameters.size(), 3u);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(sidecar(n))) << n;
    // The image id of the earlier result appears in photo 1's sidecar, so that result was written
    // and not replaced by a new one.
    EXPECT_NE(xmp::testing::read_file(sidecar(1)).find(photo1_id.to_hyphenated()),
              std::string::npos);
    // The analytics JSON keeps its members in order.
    const auto analytics = to_json(stats->analytics);
    std::vector<std::string> keys;
    for (auto it = analytics.begin(); it != analytics.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"system_info", "performance_stats", "total_images",
                                              "successful_images", "failed_images",
                                              "inference_started_at", "total_duration_ms",
                                              "model_version", "style_id", "styles"}));
}

TEST_F(InferenceRunTask, ASidecarThatCannotBeReadOrWrittenFailsItsPhotoInItsIncrement) {
    std::string many;
    // The loop includes the bound itself and so writes one property more than a sidecar may name.
    for (std::size_t i = 0; i <= xmp::kMaxSidecarProperties; ++i)
        many += fmt::format(" acme:p{}=\"{}\"", i, i);
    const struct {
        const char* name;
        std::string text;
        bool read_only = false;
        std::string reason;  // in the photo's increment
    } cases[] = {
        // Latin-1 text, as an old cataloguing program writes it: not UTF-8.
        {"not UTF-8", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">Caf\xe9</x:xmpmeta>", false,
         "stream did not contain valid UTF-8"},
        {"past the property bound",
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "rdf:about=\"\" xmlns:acme=\"http://acme.example/ns/1.0/\"" +
             many + "/></rdf:RDF></x:xmpmeta>",
         false, fmt::format("names more than {} properties", xmp::kMaxSidecarProperties)},
        // Reported before the photo is reported as inferred, not only when its write fails.
        {"read-only",
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/>"
         "</rdf:RDF></x:xmpmeta>",
         true, "is read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path as the fixture's sidecar(2), whose name this local hides inside the loop.
        const fs::path sidecar = fs::path(photo(2)).replace_extension("xmp");
        fs::remove(sidecar);
        xmp::testing::write_file(sidecar, c.text);
        // Replaces the permissions as a whole, leaving no write bit for anyone.
        if (c.read_only) fs::permissions(sidecar, fs::perms::owner_read | fs::perms::group_read);
        // A new receiver each round, so the increments of earlier cases are not counted again.
        auto rx = notifier_->sender().subscribe();
        RunInputs in;
        in.styles = {style(kRunCameraRawStyle, true, std::nullopt)};
        in.photos = {{photo(1), std::nullopt}, {photo(2), std::nullopt}};
        auto stats = run_task(std::move(in));
        // One bad sidecar fails its photo, not the run.
        ASSERT_TRUE(stats.ok()) << stats.error().chain();

        const auto sent = drain(rx);
        ASSERT_EQ(sent.increments.size(), 2u);
        // The two photos may finish in either order, so the increment is found by its file.
        const auto failed = std::find_if(
            sent.increments.begin(), sent.increments.end(),
            [&](const auto& inc) { return inc["attributes"]["file"] == photo(2).string(); });
        ASSERT_NE(failed, sent.increments.end()) << sent.increments.front().dump();
        EXPECT_EQ((*failed)["attributes"]["inference_succeeded"], false) << failed->dump();
        EXPECT_EQ((*failed)["attributes"]["failed_asset_count"], 1);
        // The event says why, not only that inference failed.
        EXPECT_THAT((*failed)["attributes"].value("error", ""), ::testing::HasSubstr(c.reason))
            << failed->dump();
        EXPECT_EQ(stats->analytics.failed_images, 1u);
        // The user's file is left as it was.
        EXPECT_EQ(xmp::testing::read_file(sidecar), c.text);
        // Gives the write bit back, so the file does not stay read-only after its case.
        fs::permissions(sidecar, fs::perms::owner_write, fs::perm_options::add);
    }
}

TEST_F(InferenceRunTask, EmptyRunsCancelledRunsAndNoStyle) {
    // One receiver serves the three runs. Each drain empties it, so the checks that follow concern
    // the latest run alone.
    auto rx = notifier_->sender().subscribe();
    RunInputs empty;
    empty.styles = {style(kRunCameraRawStyle, true, std::nullopt)};
    auto none = run_task(std::move(empty));
    ASSERT_TRUE(none.ok()) << none.error().chain();
    EXPECT_EQ(none->analytics.total_images, 0u);
    EXPECT_EQ(none->total_images_rotated, 0u);
    // With nothing inferred the statistics equal a default-constructed value.
    EXPECT_EQ(none->analytics.performance_stats, ml::PerformanceStats{});
    auto sent = drain(rx);
    EXPECT_TRUE(sent.increments.empty());
    // A run without photos still sends its closing progress event, with an empty array, so a
    // listener learns that it ended.
    ASSERT_EQ(sent.progress.size(), 1u);
    EXPECT_TRUE(sent.progress[0].is_array() && sent.progress[0].empty());

    // Cancelled: the items in flight finish, nothing is written, no progress event.
    base::StopSource cancel;
    // The stop is requested before the task begins, so the run is cancelled from the outset and
    // has to return an error instead of statistics.
    cancel.request_stop();
    RunInputs cancelled;
    cancelled.cancelled = cancel.token();
    cancelled.styles = {style(kRunCameraRawStyle, true, std::nullopt)};
    cancelled.photos = {{photo(1), std::nullopt}, {photo(2), std::nullopt}};
    auto stopped = run_task(std::move(cancelled));
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), "Edit inference task was cancelled");
    EXPECT_FALSE(fs::exists(sidecar(1)));
    EXPECT_FALSE(fs::exists(sidecar(2)));
    EXPECT_TRUE(drain(rx).progress.empty());

    // Photos without any style are refused with an error, and no progress event goes out.
    RunInputs no_style;
    no_style.photos = {{photo(1), std::nullopt}};
    auto refused = run_task(std::move(no_style));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Expected at least one style");
    EXPECT_TRUE(drain(rx).progress.empty());
}

TEST_F(InferenceRunTask, TheFinalPassReusesTentativeResultsAndStripsTheXmp) {
    const ResolvedStyle tentative_style = style(kRunCameraRawStyle, true, std::nullopt);
    auto earlier = run({{photo(1), tentative_style}}, 1);
    ASSERT_TRUE(earlier.at(0).result.ok());
    // Photo 2 starts with a crop and an orientation of its own. Both have to be gone after the
    // final pass, so the checks at the end also cover settings that were in the file beforehand.
    xmp::testing::write_file(sidecar(2),
                             xmp::testing::xmp_doc("crs:HasCrop=\"True\" crs:CropLeft=\"0.1\" "
                                                   "crs:CropTop=\"0\" crs:CropRight=\"0.9\" "
                                                   "crs:CropBottom=\"1\" tiff:Orientation=\"6\""));
    auto rx = notifier_->sender().subscribe();
    base::log::ScopedCapture capture;
    // Counts the resolver's calls. The closure refers to it, so it has to stay alive until
    // io.run() has returned.
    std::atomic<int> resolved{0};
    FinalPassInputs in;
    in.model = model_;
    in.style_id = kRunCameraRawStyle;
    in.photos = {{photo(1), std::nullopt}, {photo(2), std::nullopt}, {photo(3), std::nullopt}};
    in.services = services_;
    in.notifier = notifier_;
    in.tentative.emplace(std::pair{kRunCameraRawStyle, photo(1)}, *earlier[0].result);
    in.resolver =
        [&resolved](
            const fs::path&) -> boost::asio::awaitable<base::Result<std::optional<fs::path>>> {
        ++resolved;
        co_return std::optional<fs::path>();
    };
    in.cpu_brand = "Test CPU";
    boost::asio::io_context io;
    // Spawned directly, because run_task() takes RunInputs and calls the ordinary task; the order
    // of spawn, run and wait is the same.
    auto done =
        base::spawn_task(io.get_executor(), run_pre_edit_final_pass(std::move(in)), "final");
    io.run();
    auto stats = done.wait();
    ASSERT_TRUE(stats.ok()) << stats.error().chain();
    // Photo 1 comes from the tentative results, so a source is resolved for photos 2 and 3 only.
    // The two increments below follow from the same split, while the analytics count all three
    // photos.
    EXPECT_EQ(resolved.load(), 2);
    EXPECT_TRUE(
        capture->contains(Level::Info, "Running inference task with parallelisation of 10"));
    EXPECT_EQ(drain(rx).increments.size(), 2u);
    EXPECT_EQ(stats->analytics.successful_images, 3u);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const auto tags = xmp::testing::exiftool_read(sidecar(n));
        // The fallback of -1 keeps a missing tag from passing as the expected 0.
        EXPECT_EQ(tags.value("XMP-crs:LensProfileEnable", -1), 0);
        EXPECT_FALSE(tags.contains("XMP-crs:CropLeft"));
        EXPECT_FALSE(tags.contains("XMP-tiff:Orientation"));
        // This pass writes plain settings only: no sidecar gets a saved snapshot.
        EXPECT_FALSE(tags.contains("XMP-crss:SavedSettings"));
    }
}

}  // namespace
}  // namespace tavo::engine::edit_inference
