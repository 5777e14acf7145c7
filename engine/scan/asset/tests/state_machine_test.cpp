/*
 * Runs single scan jobs through the asset state machine against a SQLite test database, files in a
 * temporary folder and scripted fakes of the two ML passes. A test stores a photo with asset(),
 * scripts the fakes, calls scan(), then compares the job's answer with the status column, the
 * events sent and the log. Stored statuses are compared as plain numbers: 0 before the metadata
 * stage, 1 after it, 3 after the first pass, 7 when complete. The fixture's database, passes,
 * context and event receiver are shared by the cases a test loops over, so a case takes a photo
 * number of its own and clears what the previous one scripted.
 */
#include "engine/scan/asset/state_machine.hpp"

#include <cstdio>

#include <jpeglib.h>

#include <jerror.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "db/error_kind.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/scan/asset_deletion.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "image/raw_render.hpp"
#include "jaypeg/decompressor.hpp"
#include "jaypeg/errors.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/inference_engine.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::asset::state_machine_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::log::Level;
using data::AssetStatus;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

constexpr const char* kStatusEvent = "asset_status_changed";

// Turns a coroutine into a plain call: run() returns once the io_context has no work left, so the
// caller can look at the results on the next line.
void drive(asio::awaitable<void> body) {
    asio::io_context io;
    // The completion handler has to rethrow. An exception that leaves a handler comes out of
    // io.run() and so reaches the test, whereas one merely received here would vanish and the test
    // would go on.
    asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

// What a fake pass does when called: return its result, or throw.
struct Script {
    // A function rather than a stored error, so that the error is made at the moment the pass
    // fails. A script can therefore do work first, such as deleting the photo's row.
    std::function<base::Error()> fail;  // none: success
    // Looked at before `fail`: with both set, the pass throws.
    bool throws = false;
};

// Passes that follow the test's script, recording what they were given.
class FakePasses final : public MlPasses {
  public:
    Script subjects;
    Script faces;
    std::vector<DetectedFace> found;  // what a successful first pass returns
    // Runs at the start of the first pass (e.g. to take the database's last connection).
    std::function<void(const data::Asset&, const PreviewJpeg&)> during_subjects;

    // Back to a pass that succeeds and has seen nothing.
    void reset() {
        // Tests that loop over cases call this first and set their script afterwards, since it
        // wipes results, hook and failures alike. It leaves the context's feature flags alone;
        // those need their own reset.
        std::lock_guard lock(mu);
        missing.reset();
        subjects = {};
        faces = {};
        found.clear();
        during_subjects = nullptr;
        subject_calls = 0;
        face_calls = 0;
        semantic_flags.clear();
        faces_given.clear();
        previews.clear();
        // Handing the preview back is the default, so a case that wants otherwise sets this after
        // reset().
        hand_back = true;
        handed.reset();
        face_previews.clear();
    }

    // Taken by reset() and by both passes while they record. The tests read the records without
    // it, relying on scan() to return only when the io_context has run dry.
    std::mutex mu;
    int subject_calls = 0;
    int face_calls = 0;
    std::vector<bool> semantic_flags;
    std::vector<std::vector<DetectedFace>> faces_given;
    // Copies of the bytes, not the shared pointers. Keeping a pointer here would hold the first
    // buffer alive and make `alive` below true in every case.
    std::vector<std::vector<std::uint8_t>> previews;
    // Whether the first pass hands the preview back for the second.
    bool hand_back = true;
    // Watches the buffer given to the first pass without owning it; expired() then tells whether
    // the last real holder has let go.
    std::weak_ptr<const std::vector<std::uint8_t>> handed;
    // For each second pass: whether it was given a preview, and whether the first pass's
    // preview was still held anywhere when it started.
    struct FacePreview {
        bool given;
        // Measured against the first pass's buffer, not the one given now. A file read again for
        // the second pass therefore shows given = true with alive = false.
        bool alive;
    };
    std::vector<FacePreview> face_previews;

    // A model the passes say this build lacks.
    std::optional<std::string> missing;

    // Answers from the script and ignores the engine. With nullopt the step goes on to load the
    // preview; with an error it ends before that.
    std::optional<base::Error> missing_model(const ml::InferenceEngine&) const override {
        if (!missing) return std::nullopt;
        return scan::model_unavailable_error(*missing);
    }

    // Goes through fixed stages: hand the preview back, record the call, run the hook, then throw,
    // fail or return `found`. Since recording comes first, a call that fails is counted like one
    // that succeeds.
    asio::awaitable<base::Result<std::vector<DetectedFace>>> find_subjects_and_scene(
        std::shared_ptr<const ScanContext>, std::shared_ptr<ml::InferenceEngine> engine,
        data::Asset& asset, PreviewJpeg preview, bool semantic_embedding, SharedPassDecode*,
        PreviewJpeg* kept_preview) override {
        // Shares ownership of the buffer with the caller. It happens before any scripted failure,
        // so a failing pass has handed its preview back too. With hand_back off, the caller's
        // pointer is left as it was.
        if (kept_preview != nullptr && hand_back) *kept_preview = preview;
        {
            // The block ends the lock before the hook and the scripts run, so that test code is
            // not executed under the mutex.
            std::lock_guard lock(mu);
            handed = preview;
            ++subject_calls;
            semantic_flags.push_back(semantic_embedding);
            previews.push_back(*preview);
        }
        // The fixture sends an engine through the slot before any job starts, so a null one here
        // means that the job failed to pick it up.
        if (!engine) throw std::logic_error("the pass got no engine");
        // The hook must stay ahead of the script checks: the truncated-preview test sets
        // subjects.fail from inside the hook and expects this same call to fail with it.
        if (during_subjects) during_subjects(asset, preview);
        if (subjects.throws) throw std::runtime_error("subject model blew up");
        if (subjects.fail) co_return subjects.fail();
        co_return found;
    }

    asio::awaitable<base::Result<void>> assess_faces_and_main_subject(
        std::shared_ptr<const ScanContext>, std::shared_ptr<ml::InferenceEngine>, data::Asset,
        PreviewJpeg preview, std::vector<DetectedFace> given, SharedPassDecode) override {
        {
            std::lock_guard lock(mu);
            // Taken on entry, while the `preview` parameter is still held. If that is the first
            // pass's buffer, the parameter alone keeps it alive; if the first buffer has expired,
            // neither the driver nor anyone else still holds it.
            face_previews.push_back({preview != nullptr, !handed.expired()});
            ++face_calls;
            faces_given.push_back(std::move(given));
        }
        if (faces.throws) throw std::runtime_error("face model blew up");
        if (faces.fail) co_return faces.fail();
        co_return base::ok();
    }
};

// Encodes a small three-channel gradient of 32 by 24 pixels. Tests compare the bytes a pass
// received with a new call of this function, so it has to give the same bytes every time.
std::vector<std::uint8_t> tiny_jpeg() {
    return jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(32, 24), 32, 24, 3);
}

// Truncates, so a test can replace the IMG_0001.JPG that the fixture wrote. An empty vector gives
// a file of zero bytes. The stream closes on return, which puts the content in place before a scan
// reads it.
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The face and its main-subject record carry the same id, uid(n), so the two halves refer to each
// other; `asset` is the number of the photo the face belongs to.
DetectedFace face_of(int n, int asset) {
    DetectedFace f;
    f.face.id = uid(n);
    f.face.asset_id = uid(asset);
    f.main_subject.face_id = uid(n);
    return f;
}

class StateMachineTest : public ::testing::Test {
  protected:
    explicit StateMachineTest(
        std::chrono::milliseconds connection_timeout = std::chrono::milliseconds(2000))
        : db(pool_options(connection_timeout)) {
        // asset() stores its photos under project 1, so the project is created ahead of them.
        db.project(1);
        fs::create_directories(dir);
        write_bytes(dir / "IMG_0001.JPG", tiny_jpeg());
        notifier = sse::SseNotifier::create(shutdown.token());
        // Subscribed before any job can run, so that sent_statuses() sees the very first event as
        // well.
        events = notifier->sender().subscribe();
        context = scan::testing::make_context(db.pool(), notifier);
        // An engine with no model files: the fake passes only need it to be there.
        auto built = ml::InferenceEngine::create(
            caps, ml::ModelDirs{std::nullopt, dir / "user-data", dir / "binary", std::nullopt});
        // Throws because the ASSERT macros return from the enclosing function, which a constructor
        // does not allow. The exception fails the test before its body starts.
        if (!built.ok()) throw std::runtime_error(built.error().chain());
        auto [tx, rx] = ml::make_inference_engine_slot();
        tx.send(*built);
        // The sending end moves into the fixture, so it lasts for the whole test instead of going
        // away with the constructor.
        engine_slot = std::move(tx);
        context->engine = std::move(rx);
        services.blocking = std::make_shared<base::BlockingPool>("asset-scan-test", 4);
        // The same object as the `passes` member: what a test scripts there is what the job's
        // passes do, and what they record can be read back.
        services.passes = passes;
    }

    // Static because it is called in the initialiser of `db`, the first member, when the rest of
    // the fixture does not exist yet.
    static tavo::db::DbPoolOptions pool_options(std::chrono::milliseconds timeout) {
        auto options = TestDb::small_pool();  // two connections; the test database holds one
        // How long a get() on an empty pool waits before it fails. Tests that drain the pool
        // shorten it so that they do not wait the default two seconds.
        options.pool.connection_timeout = timeout;
        return options;
    }

    // Asset n of project 1 with `status`, stored (unless `stored` is false) and held by a
    // group whose files are `files` (paths inside the test folder).
    data::AssetGroup asset(int n, AssetStatus status,
                           std::vector<std::pair<std::string, data::FileType>> files =
                               {{"IMG_0001.JPG", data::FileType::JPEG}},
                           bool stored = true) {
        data::AssetGroup group;
        group.asset.id = uid(n);
        group.asset.project_id = uid(1);
        group.asset.status = status;
        // Derived from the number, with no extension, and independent of the files: photo 2 is
        // IMG_0002 while its default file is IMG_0001.JPG. Several photos can thus share the one
        // JPEG the fixture wrote.
        group.asset.path = (dir / fmt::format("IMG_{:04}", n)).string();
        // File ids follow the photo's number: photo 2 gets uid(201), uid(202) and so on. They stay
        // distinct between photos as long as a photo has fewer than 100 files.
        int file_number = 100 * n;
        for (const auto& [name, type] : files) {
            data::File file;
            file.id = uid(++file_number);
            file.asset_id = group.asset.id;
            file.path = (dir / name).string();
            file.file_type = type;
            group.files.push_back(file);
        }
        if (stored) {
            // The row is inserted without a status, so a second statement sets it. That UPDATE is
            // why tests that install a trigger refusing updates have to call asset() first.
            db.asset(n, 1, group.asset.path);
            db.exec(fmt::format("UPDATE assets SET status = {} WHERE id = {}", status.to_i32(),
                                lit(n)));
        }
        return group;
    }

    // Reads the column rather than trusting the answer, because the two can differ: after a face
    // pass that throws, the answer says METADATAREAD while the row holds 3.
    std::int64_t stored_status(int n) {
        return db.integer(fmt::format("SELECT status FROM assets WHERE id = {}", lit(n)));
    }

    // Runs one job to its answer.
    AssetScanCompletion scan(data::AssetGroup group, AssetStatus target, bool sample = false,
                             bool generate_previews = false) {
        // The two flags change places here: this method takes `sample` before `generate_previews`,
        // make_asset_scan_job() the other way round. Both are bool, so a mix-up would compile
        // without a word.
        auto [job, answer] =
            make_asset_scan_job(std::move(group), target, generate_previews, sample);
        drive(run(std::move(job), context, services));
        // drive() has run the job to its end, so an answer is either there now or will not come.
        // Polling once is enough, and waiting could hang the test.
        auto got = answer.try_recv();
        if (!got.ok()) throw std::runtime_error("the job was not answered");
        return std::move(got).value();
    }

    // The statuses of the "asset_status_changed" events sent since the last call.
    std::vector<std::string> sent_statuses() {
        std::vector<std::string> out;
        for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) {
            EXPECT_EQ(r->name, kStatusEvent);
            const auto doc = http::serialize_jsonapi_document(r->document);
            // dump() gives the JSON text of the value: the number 7 becomes 7, while a string
            // would come out with its quotes. Comparing with "7" therefore also checks that the
            // status is sent as a number.
            out.push_back(nlohmann::json::parse(doc)["data"]["attributes"]["status"].dump());
        }
        return out;
    }

    TestDb db;
    tavo::db::testing::TempDir temp;
    // Initialised from `temp`, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    fs::path dir = temp.path() / "photos";
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    std::shared_ptr<ScanContext> context;
    // A fixed platform description instead of that of the machine running the tests, so the engine
    // is built from the same input everywhere.
    capabilities::Capabilities caps{
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild};
    std::optional<ml::InferenceEngineSlotSender> engine_slot;
    std::shared_ptr<FakePasses> passes = std::make_shared<FakePasses>();
    AssetScanServices services;
};

bool logged(base::log::CaptureSink& sink, Level level, const std::string& text) {
    return sink.contains(level, text);
}

// The driver keeps no reference of its own to the photo's preview (a large photo's whole
// file): the face pass gets what the subject pass handed back, and when that is nothing,
// the preview's bytes are gone before the face pass starts. Learn-to-rank switched on while
// the subject pass ran, which then kept none of its pixels, has the file read again for the
// face pass: the first copy still goes.
TEST_F(StateMachineTest, ThePreviewLivesOnlyWhilePassesHoldIt) {
    struct Case {
        bool hand_back;
        bool ranking_switched_on;
        // The expected result. Whether the first buffer is still alive needs no field of its own,
        // as it should equal hand_back.
        bool given;
    };
    int n = 2;
    for (const Case c :
         {Case{true, false, true}, Case{false, false, false}, Case{false, true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.hand_back << " " << c.ranking_switched_on);
        passes->reset();
        // The hook below changes the context shared by all cases, so each case starts by clearing
        // the flags.
        context->flags.replace({});
        passes->found = {face_of(40, 2)};
        passes->hand_back = c.hand_back;
        if (c.ranking_switched_on) {
            // Switches ranking on from within the first pass. By then the job has started that
            // pass with the flag off, which is the situation the third case is about.
            passes->during_subjects = [this](const data::Asset&, const PreviewJpeg&) {
                context->flags.replace(
                    {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::Learn2Rank)});
            };
        }
        // Photos 2, 3 and 4, one for each case: asset() inserts a row, and the number is the row's
        // id.
        const auto answer = scan(asset(n++, AssetStatus::UNDEFINED), AssetStatus::COMPLETE);
        // gtest evaluates the streamed text only when the assertion fails, that is, when `error`
        // holds a value. The same pattern is used throughout, so the dereference does not touch an
        // empty optional.
        ASSERT_FALSE(answer.error) << answer.error->long_form();
        EXPECT_EQ(passes->previews.at(0), tiny_jpeg());
        ASSERT_EQ(passes->face_previews.size(), 1u);
        EXPECT_EQ(passes->face_previews[0].given, c.given);
        // In the third case the pass has a preview, yet the first buffer is gone: what it was
        // given is a second read of the file, not a copy kept back by the driver.
        EXPECT_EQ(passes->face_previews[0].alive, c.hand_back);
    }
    context->flags.replace({});
}

TEST_F(StateMachineTest, ANewAssetTakesTwoStepsToCompleteAndAnnouncesEachStage) {
    passes->found = {face_of(40, 2), face_of(41, 2)};
    base::log::ScopedCapture capture(Level::Debug);
    // Kept as a variable because the answer's files and the logged path are compared with it.
    // scan() takes the group by value, so this copy is untouched by the job.
    const auto job = asset(2, AssetStatus::UNDEFINED);
    const auto answer = scan(job, AssetStatus::COMPLETE, /*sample=*/true);

    ASSERT_FALSE(answer.error) << answer.error->long_form();
    EXPECT_EQ(answer.group.asset.status, AssetStatus::COMPLETE);
    EXPECT_EQ(answer.group.files, job.files);
    EXPECT_EQ(stored_status(2), 7);
    // After the metadata stage, the subject-and-scene pass and the face-assessment pass.
    EXPECT_EQ(sent_statuses(), (std::vector<std::string>{"1", "3", "7"}));
    // Both passes ran once, on the photo's own JPEG; the second got the first one's faces.
    EXPECT_EQ(passes->subject_calls, 1);
    EXPECT_EQ(passes->face_calls, 1);
    EXPECT_EQ(passes->semantic_flags, std::vector<bool>{true});
    EXPECT_EQ(passes->previews.at(0), tiny_jpeg());
    ASSERT_EQ(passes->faces_given.at(0).size(), 2u);
    EXPECT_EQ(passes->faces_given.at(0)[1].face.id, uid(41));

    // Built from the answer's asset and looked up in log lines written earlier in the job, which
    // holds as long as the display name does not depend on a field the scan changes.
    const std::string shown = meta::asset_display(answer.group.asset);
    EXPECT_TRUE(logged(capture.sink(), Level::Info,
                       "Stating ML scan to find faces and scene for " + shown));
    EXPECT_TRUE(logged(capture.sink(), Level::Info,
                       fmt::format("Finished ML scan to find faces for {} in ", uid(2))));
    EXPECT_TRUE(
        logged(capture.sink(), Level::Info, "Starting ML scan to assess faces for " + shown));
    // The elapsed time differs from run to run, so the text before it and the text after it are
    // looked for separately.
    EXPECT_TRUE(logged(capture.sink(), Level::Info, "Finished ML scan to assess faces in "));
    EXPECT_TRUE(logged(capture.sink(), Level::Info, "ms for " + shown));
    // This debug line marks a preview being loaded from the photo's file. Other tests look for its
    // absence to show that the file was not read.
    EXPECT_TRUE(logged(capture.sink(), Level::Debug,
                       "load_jpeg_data advance_asset_state " + job.asset.path));
}

TEST_F(StateMachineTest, TargetMetadataReadTakesOneStepAndRunsNoPass) {
    // The metadata stage alone brings the status to 1, which is the target, so the job ends before
    // an ML step.
    const auto answer = scan(asset(2, AssetStatus::UNDEFINED), AssetStatus::METADATAREAD);
    ASSERT_FALSE(answer.error) << answer.error->long_form();
    EXPECT_EQ(answer.group.asset.status, AssetStatus::METADATAREAD);
    EXPECT_EQ(stored_status(2), 1);
    EXPECT_EQ(sent_statuses(), std::vector<std::string>{"1"});
    EXPECT_EQ(passes->subject_calls, 0);
}

TEST_F(StateMachineTest, BothPassesRunAgainWhenOnlyTheFaceAssessmentIsMissing) {
    // Status 3 already includes the first pass's bit, but the faces that the second pass works on
    // come from the first pass's return value and a job starts with none. So the first pass runs
    // again, and 3 is announced again before 7.
    const auto answer =
        scan(asset(2, AssetStatus::METADATA_AND_FACES_FOUND), AssetStatus::COMPLETE);
    ASSERT_FALSE(answer.error) << answer.error->long_form();
    EXPECT_EQ(passes->subject_calls, 1);
    EXPECT_EQ(passes->face_calls, 1);
    EXPECT_EQ(stored_status(2), 7);
    EXPECT_EQ(sent_statuses(), (std::vector<std::string>{"3", "7"}));
}

TEST_F(StateMachineTest, AMissingModelEndsTheStepBeforeThePreviewIsRead) {
    // The photo's JPEG is unreadable: reading it would fail the photo for good.
    write_bytes(dir / "IMG_0001.JPG", {0x00, 0x01, 0x02});
    passes->missing = "faces_landscape_tiny";
    base::log::ScopedCapture capture(Level::Debug);
    // Starts at METADATAREAD so that the first step is the ML one, where the models are asked for.
    const auto answer = scan(asset(2, AssetStatus::METADATAREAD), AssetStatus::COMPLETE);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_TRUE(scan::is_model_unavailable(*answer.error)) << answer.error->long_form();
    // Nothing was read or run, and the photo keeps its status, neither failed nor advanced.
    EXPECT_FALSE(capture->contains("load_jpeg_data advance_asset_state"));
    EXPECT_EQ(passes->subject_calls, 0);
    EXPECT_EQ(stored_status(2), 1);
    EXPECT_TRUE(sent_statuses().empty());
}

TEST_F(StateMachineTest, AJobAnswersFromThePreviewInTheMemoryCache) {
    auto cache = std::make_shared<cache::AssetDataCache>();
    // Differs from the file on disk, so finding these bytes in the pass shows that the preview
    // came from the cache. The fake pass does not decode them, so they need not form a picture.
    const std::vector<std::uint8_t> cached = {0xFF, 0xD8, 0x01, 0x02};
    auto group = asset(2, AssetStatus::METADATAREAD);
    auto loader = [cached]() -> asio::awaitable<base::Result<cache::LoadedJpeg>> {
        co_return cache::LoadedJpeg{cached, std::nullopt};
    };
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame. Both
    // lambdas have names and outlive the drive() call; called as a temporary, this one could
    // resume with dangling captures.
    auto storing = [&]() -> asio::awaitable<void> {
        cache::JpegLoader load = loader;
        // Fills the cache through a miss: the first request for this photo runs the loader, and
        // the job's later request finds the result.
        auto getting = cache->cache_get(group.asset, std::nullopt, std::move(load));
        auto got = co_await std::move(getting);
        if (!got.ok()) throw std::runtime_error(got.error().chain());
    };
    drive(storing());
    services.image_cache = cache;
    base::log::ScopedCapture capture(Level::Debug);
    const auto answer = scan(group, AssetStatus::COMPLETE);
    ASSERT_FALSE(answer.error) << answer.error->long_form();
    EXPECT_EQ(passes->previews.at(0), cached);
    EXPECT_FALSE(capture->contains("load_jpeg_data advance_asset_state"));
}

// No connection can be had: any database access would end the job with an error.
class ExhaustedPoolTest : public StateMachineTest {
  protected:
    // Long enough that building the pool never times out on a busy machine; the tests
    // that wait for a connection wait this long.
    ExhaustedPoolTest() : StateMachineTest(std::chrono::milliseconds(1000)) {}
};

TEST_F(ExhaustedPoolTest, AReachedTargetIsAnsweredAtOnceWithoutTheDatabase) {
    struct Case {
        AssetStatus status;
        AssetStatus target;
    };
    // A target counts as reached when the photo is at it or past it: COMPLETE satisfies
    // METADATAREAD. COMPLETED_WITH_ERROR ends the matter too, so a photo that failed for good is
    // not scanned again by an ordinary job.
    const Case cases[] = {
        {AssetStatus::METADATAREAD, AssetStatus::METADATAREAD},
        {AssetStatus::COMPLETE, AssetStatus::METADATAREAD},
        {AssetStatus::COMPLETE, AssetStatus::COMPLETE},
        {AssetStatus::COMPLETED_WITH_ERROR, AssetStatus::COMPLETE},
        {AssetStatus::COMPLETED_WITH_ERROR, AssetStatus::METADATA_AND_FACES_FOUND},
    };
    int n = 2;
    std::vector<data::AssetGroup> groups;
    for (const auto& c : cases) groups.push_back(asset(n++, c.status));
    // Has to stay in scope for the whole loop, since its destructor would return the connection
    // and let a stray database access succeed unnoticed.
    auto last = db.pool().get();  // the pool's other connection: none is left
    ASSERT_TRUE(last.ok());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(cases[i].status.debug() + " for " + cases[i].target.debug());
        const auto answer = scan(groups[i], cases[i].target);
        ASSERT_FALSE(answer.error) << answer.error->long_form();
        // Compares the whole asset, not just the status: a job with nothing to do returns the
        // record as it came.
        EXPECT_EQ(answer.group.asset, groups[i].asset);
    }
    EXPECT_TRUE(sent_statuses().empty());
    EXPECT_EQ(passes->subject_calls, 0);
}

TEST_F(ExhaustedPoolTest, NoConnectionForTheExistenceCheckKeepsTheStatus) {
    const auto group = asset(2, AssetStatus::UNDEFINED);
    auto last = db.pool().get();
    ASSERT_TRUE(last.ok());
    // UNDEFINED makes a step due, and the step begins by checking that the row still exists. That
    // check waits out the pool's timeout and ends the job before any file is read.
    const auto answer = scan(group, AssetStatus::COMPLETE);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->message(),
              "Failed to connect to database while checking asset availability before assessment");
    EXPECT_NE(answer.error->cause(), nullptr);
    EXPECT_EQ(answer.group.asset, group.asset);
}

TEST_F(ExhaustedPoolTest, NoConnectionAfterASuccessfulPassFailsTheStageAndWritesNothing) {
    // Declared outside the hook so that the connection stays taken after the hook returns, up to
    // the write that follows the pass.
    std::optional<tavo::db::PooledConnection> held;
    // Taking the connection from within the pass is a matter of timing: the existence check before
    // the pass still gets one, and the write of the result does not.
    passes->during_subjects = [&](const data::Asset&, const PreviewJpeg&) {
        auto taken = db.pool().get();
        if (taken.ok()) held.emplace(std::move(taken).value());
    };
    const auto group = asset(2, AssetStatus::METADATAREAD);
    const auto answer = scan(group, AssetStatus::COMPLETE);
    held.reset();
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->message(), "could not finish asset analysis");
    EXPECT_NE(answer.error->cause(), nullptr);
    // Even though the pass itself succeeded, neither the answer nor the row advances, and no event
    // is sent. A later scan starts from the same status.
    EXPECT_EQ(answer.group.asset.status, AssetStatus::METADATAREAD);
    EXPECT_EQ(stored_status(2), 1);
    EXPECT_EQ(passes->face_calls, 0);
    EXPECT_TRUE(sent_statuses().empty());
}

TEST_F(StateMachineTest, ARowDeletedBeforeTheStepEndsTheJobWithAssetDeleted) {
    // The group describes a photo that has no row, which is how a job looks when its photo was
    // deleted while it waited.
    const auto group = asset(2, AssetStatus::METADATAREAD, {{"IMG_0001.JPG", data::FileType::JPEG}},
                             /*stored=*/false);
    const auto answer = scan(group, AssetStatus::COMPLETE);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->message(),
              "Asset assessment aborted, the asset is no longer in the database");
    // The kind is attached to the error, so a caller can recognise a deletion without comparing
    // message text.
    EXPECT_NE(answer.error->find_kind<AssetDeleted>(), nullptr);
    EXPECT_EQ(answer.group.asset, group.asset);
    EXPECT_EQ(passes->subject_calls, 0);
}

TEST_F(StateMachineTest, APanicInTheFacePassIsCaughtAndTheFirstPassStatusStays) {
    passes->faces.throws = true;
    const auto group = asset(2, AssetStatus::METADATAREAD);
    const auto answer = scan(group, AssetStatus::COMPLETE);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->message(),
              fmt::format("Caught panic while advancing asset state for asset {}",
                          meta::asset_display(group.asset)));
    ASSERT_NE(answer.error->cause(), nullptr);
    // The exception's own text survives as the cause beneath the general message, which names just
    // the photo.
    EXPECT_NE(answer.error->cause()->message().find("face model blew up"), std::string::npos)
        << answer.error->chain();
    // The answer carries the status the job carried; the database keeps the first pass's.
    EXPECT_EQ(answer.group.asset.status, AssetStatus::METADATAREAD);
    EXPECT_EQ(stored_status(2), 3);
    EXPECT_EQ(sent_statuses(), std::vector<std::string>{"3"});
}

// Without the face models the first pass has looked for nothing: the photo keeps the
// status it had rather than being recorded as assessed with no faces, or as failed, and
// the same photo is assessed by the first scan that has the models.
TEST_F(StateMachineTest, AMissingModelLeavesThePhotoAsItWasUntilTheModelIsThere) {
    // The extra context puts the model error one level down, so the checks below hold only if the
    // kind is found along the chain and not just on the outermost error.
    passes->subjects.fail = [] {
        return model_unavailable_error("faces_landscape_tiny").context("the pass could not run");
    };
    base::log::ScopedCapture capture(Level::Debug);
    const auto group = asset(2, AssetStatus::METADATAREAD);
    const auto answer = scan(group, AssetStatus::COMPLETE);
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(is_model_unavailable(*answer.error)) << answer.error->chain();
    EXPECT_EQ(stored_status(2), 1);
    EXPECT_EQ(passes->face_calls, 0);
    EXPECT_TRUE(sent_statuses().empty());
    // An ordinary failed pass logs this warning; a missing model must not, as nothing is wrong
    // with the photo.
    EXPECT_FALSE(capture->contains(Level::Warn, "Failed to perform ML analysis"));

    passes->reset();
    // The same group can be used again: the failed job left the row at 1, which is still the
    // status the group carries.
    const auto later = scan(group, AssetStatus::COMPLETE);
    EXPECT_FALSE(later.error) << later.error->chain();
    EXPECT_EQ(stored_status(2), 7);
}

TEST_F(StateMachineTest, ATargetBeyondTheStageBitsEndsInsteadOfSpinning) {
    const auto group = asset(2, AssetStatus::COMPLETE);
    // Neither the metadata stage nor the two passes set the ML_UPLOADED bit, so no number of steps
    // reaches this target. The job has to notice that a step brought it no nearer, or it would
    // loop for ever.
    const auto answer = scan(group, AssetStatus::COMPLETE | AssetStatus::ML_UPLOADED);
    ASSERT_TRUE(answer.error);
    EXPECT_NE(answer.error->message().find("cannot reach the scan status"), std::string::npos)
        << answer.error->message();
    EXPECT_EQ(answer.group.asset, group.asset);
    // The one step announced the complete asset and ran nothing else.
    EXPECT_EQ(sent_statuses(), std::vector<std::string>{"7"});
    EXPECT_EQ(passes->subject_calls, 0);
    EXPECT_EQ(stored_status(2), 7);
}

TEST_F(StateMachineTest, ADroppedReceiverStillRunsTheStepsAndDropsTheAnswer) {
    auto [job, answer] =
        make_asset_scan_job(asset(2, AssetStatus::UNDEFINED), AssetStatus::COMPLETE, false, false);
    {
        // A structured binding cannot be destroyed early, so the receiver is moved into a local
        // whose scope ends at once. After that nobody is waiting for the answer.
        auto gone = std::move(answer);
    }
    // Calls run() directly, because scan() holds on to the receiver and insists on an answer.
    drive(run(std::move(job), context, services));
    EXPECT_EQ(stored_status(2), 7);
    EXPECT_EQ(passes->face_calls, 1);
}

TEST_F(StateMachineTest, PreviewsRequestedWithoutACacheWarnOncePerJob) {
    base::log::ScopedCapture capture(Level::Warn);
    const std::string warning =
        "generating previews was requested but there is no preview cache - previews will NOT be "
        "generated";
    ASSERT_FALSE(scan(asset(2, AssetStatus::COMPLETE), AssetStatus::COMPLETE, false, true).error);
    ASSERT_FALSE(scan(asset(3, AssetStatus::COMPLETE), AssetStatus::COMPLETE, false, false).error);
    // This job goes through more than one step and still warns once. The job for photo 2 warns
    // although it has no step to run, and the one for photo 3 asked for no previews, which makes
    // two warnings in all.
    ASSERT_FALSE(scan(asset(4, AssetStatus::UNDEFINED), AssetStatus::COMPLETE, false, true).error);
    std::size_t warnings = 0;
    for (const auto& r : capture->records()) warnings += r.message == warning ? 1 : 0;
    EXPECT_EQ(warnings, 2u);
    EXPECT_EQ(stored_status(4), 7);
}

// Errors that end the job and leave the stored status as it was.
TEST_F(StateMachineTest, ErrorsBeforeAnyPassKeepTheStatus) {
    write_bytes(dir / "empty.JPG", {});
    write_bytes(dir / "IMG_0009.CR3", {0x00, 0x01, 0x02, 0x03});
    write_bytes(dir / "IMG_0009.XMP", {'<', 'x', '/', '>'});
    struct Case {
        const char* name;
        AssetStatus status;
        std::vector<std::pair<std::string, data::FileType>> files;
        std::string message;  // the answer's error
    };
    // Builds the display name of a photo that is not stored yet, from the same id and path that
    // asset() will give it.
    const auto shown = [&](int n) {
        data::Asset a;
        a.id = uid(n);
        a.path = (dir / fmt::format("IMG_{:04}", n)).string();
        return meta::asset_display(a);
    };
    // The messages below contain photo numbers, which follow from the position in this list:
    // counting starts at 2, so the third case is photo 4 and the fifth is photo 6. Inserting a
    // case in front of them shifts those numbers.
    const Case cases[] = {
        {"only a sidecar",
         AssetStatus::METADATAREAD,
         {{"IMG_0009.XMP", data::FileType::Sidecar}},
         "Asset is not available on the filesystem"},
        {"image files missing on disk",
         AssetStatus::METADATAREAD,
         {{"gone.JPG", data::FileType::JPEG}, {"gone.CR3", data::FileType::RAW}},
         "Asset is not available on the filesystem"},
        {"an empty JPEG",
         AssetStatus::METADATAREAD,
         {{"empty.JPG", data::FileType::JPEG}},
         fmt::format("Asset {} has no image data", shown(4))},
        {"a RAW file whose preview cannot be read (a passing failure)",
         AssetStatus::METADATAREAD,
         {{"IMG_0009.CR3", data::FileType::RAW}},
         "Failed to open RAW file " + (dir / "IMG_0009.CR3").string()},
        {"metadata that cannot be read",
         AssetStatus::UNDEFINED,
         {{"IMG_0009.CR3", data::FileType::RAW}},
         fmt::format("Metadata scanning failed for asset {}", shown(6))},
    };
    int n = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto group = asset(n, c.status, c.files);
        const auto answer = scan(group, AssetStatus::COMPLETE);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->message(), c.message) << answer.error->chain();
        EXPECT_EQ(answer.group.asset, group.asset);
        EXPECT_EQ(stored_status(n), c.status.to_i32());
        ++n;
    }
    // Checked after the loop, so it covers all the cases together: none of them got as far as a
    // pass or an event.
    EXPECT_EQ(passes->subject_calls, 0);
    EXPECT_TRUE(sent_statuses().empty());
}

// The metadata stage writes the photo's record as the scan read it plus what its files
// say. A label, rating, rotation or pick the user stored after that read (a rating given
// while a rescan runs) is not written over; what the sidecar gives lands where the user
// changed nothing.
TEST_F(StateMachineTest, TheMetadataStageKeepsWhatTheUserStoredSinceTheRead) {
    // The user columns as quote() gives them: color, rating, rotation, tagged, hide.
    const std::string stored = "'Green'|3|8|1|0";
    const std::string from_sidecar = "'Red'|2|6|0|1";
    const std::string user = "'Blue'|5|3|NULL|NULL";
    const char* const set_user =
        "color = 'Blue', rating = 5, rotation = 3, tagged = NULL, hide = NULL";
    // Label, rating and orientation go to color, rating and rotation. The single attribute
    // xmpDM:good feeds two columns: False gives tagged 0 and hide 1, as in from_sidecar.
    const std::string sidecar_values =
        "xmp:Label=\"Red\" xmp:Rating=\"2\" tiff:Orientation=\"6\" xmpDM:good=\"False\"";
    struct Case {
        const char* name;
        const char* change;   // what the user stored after the read, or nothing
        const char* sidecar;  // the sidecar's attributes, or no sidecar
        std::string after;
    };
    // Clearing a value counts as a change like any other. In the second case the NULLs must stay,
    // rather than being taken for gaps that the sidecar may fill.
    const Case cases[] = {
        {"changed by the user, the sidecar says otherwise", set_user, sidecar_values.c_str(), user},
        {"cleared by the user, the sidecar gives values",
         "color = NULL, rating = NULL, rotation = NULL, tagged = NULL, hide = NULL",
         sidecar_values.c_str(), "NULL|NULL|NULL|NULL|NULL"},
        {"changed by the user, no sidecar", set_user, nullptr, user},
        {"untouched, the sidecar gives values", nullptr, sidecar_values.c_str(), from_sidecar},
        {"untouched, no sidecar", nullptr, nullptr, stored},
    };
    const auto user_columns = [&](int n) {
        // quote() writes NULL as a bare word and puts strings in quotes, so a cleared column
        // cannot be confused with 0 or with an empty string when the five are joined.
        return db.text(fmt::format(
            "SELECT printf('%s|%s|%s|%s|%s', quote(color), quote(rating), quote(rotation), "
            "quote(tagged), quote(hide)) FROM assets WHERE id = {}",
            lit(n)));
    };
    int n = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, data::FileType>> files = {
            {"IMG_0001.JPG", data::FileType::JPEG}};
        if (c.sidecar != nullptr) {
            const std::string name = fmt::format("IMG_{:04}.XMP", n);
            // The temporary stream is destroyed at the end of this statement, so the sidecar is
            // complete on disk before the scan opens it.
            std::ofstream(dir / name, std::ios::binary)
                << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                   "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                   "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
                   "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
                   "xmlns:xmpDM=\"http://ns.adobe.com/xmp/1.0/DynamicMedia/\" "
                << c.sidecar << "/></rdf:RDF></x:xmpmeta>";
            files.emplace_back(name, data::FileType::Sidecar);
        }
        // The record the scan holds is the row as it was read.
        auto group = asset(n, AssetStatus::UNDEFINED, files);
        group.asset.color = "Green";
        group.asset.rating = 3;
        // The same rotation as the 8 written to the row below. Group and row must agree on all
        // five values, or the job would take the difference for a change made by the user.
        group.asset.rotation = data::Rotation::CW270;
        group.asset.tagged = true;
        group.asset.hide = false;
        db.exec(fmt::format(
            "UPDATE assets SET color = 'Green', rating = 3, rotation = 8, tagged = 1, hide = 0 "
            "WHERE id = {}",
            lit(n)));
        ASSERT_EQ(user_columns(n), stored);
        // Changes the row but not the group, so the job holds an outdated record. In the first
        // case it read a rating of 3, the row now says 5 and the sidecar says 2: the 5 stays.
        // Where row and record still agree on 3, the sidecar's 2 is written.
        if (c.change != nullptr)
            db.exec(fmt::format("UPDATE assets SET {} WHERE id = {}", c.change, lit(n)));

        // Stops after the metadata stage, so what is compared below is that stage's write alone.
        const auto answer = scan(std::move(group), AssetStatus::METADATAREAD);
        ASSERT_FALSE(answer.error) << answer.error->long_form();
        EXPECT_EQ(stored_status(n), 1);
        EXPECT_EQ(user_columns(n), c.after);
        ++n;
    }
}

TEST_F(StateMachineTest, AFailedRowWriteInTheMetadataStageKeepsTheStatus) {
    const auto group = asset(2, AssetStatus::UNDEFINED);
    // Installed after asset(), whose own UPDATE it would refuse. It blocks updates but not reads,
    // so the job passes the existence check and reads the metadata, and fails at the row write.
    db.exec(
        "CREATE TRIGGER refuse_updates BEFORE UPDATE ON assets BEGIN "
        "SELECT RAISE(ABORT, 'assets are read-only in this test'); END");
    const auto answer = scan(group, AssetStatus::COMPLETE);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->message(),
              fmt::format("Failed to update asset {}", meta::asset_display(group.asset)));
    EXPECT_EQ(stored_status(2), 0);
    EXPECT_TRUE(sent_statuses().empty());
}

TEST_F(StateMachineTest, AFailedStatusWriteAfterAPassOnlyWarns) {
    const auto group = asset(2, AssetStatus::METADATAREAD);
    // The job starts at METADATAREAD, past the metadata stage whose row write would end it. The
    // writes refused here are therefore the status updates after the passes.
    db.exec(
        "CREATE TRIGGER refuse_updates BEFORE UPDATE ON assets BEGIN "
        "SELECT RAISE(ABORT, 'assets are read-only in this test'); END");
    base::log::ScopedCapture capture(Level::Warn);
    const auto answer = scan(group, AssetStatus::COMPLETE);
    ASSERT_FALSE(answer.error) << answer.error->long_form();
    // The job carries on with the status it holds in memory: the answer and the events reach 7
    // while the row stays at 1.
    EXPECT_EQ(answer.group.asset.status, AssetStatus::COMPLETE);
    EXPECT_EQ(stored_status(2), 1);
    EXPECT_EQ(sent_statuses(), (std::vector<std::string>{"3", "7"}));
    const std::string prefix = fmt::format("Failed to update status of asset: {}, error: ",
                                           meta::asset_display(group.asset));
    std::size_t warnings = 0;
    for (const auto& r : capture->records()) {
        if (!r.message.starts_with(prefix)) continue;
        ++warnings;
        // The text after the prefix is the error itself, which has its own context in front of
        // SQLite's message. That is why the same words appear twice in one line.
        EXPECT_NE(r.message.find("Failed to update status of asset: assets are read-only"),
                  std::string::npos)
            << r.message;
    }
    // One warning for each pass: the write of 3 is refused and then the write of 7.
    EXPECT_EQ(warnings, 2u);
}

// A failed pass: the status written follows the failure's class; a photo deleted
// meanwhile gets nothing but a debug line.
TEST_F(StateMachineTest, AFailedPassWritesTheStatusOfItsFailureClass) {
    using K = jaypeg::DecompressError::Kind;
    // Counts as reached for later jobs, so the photo is left alone from then on. Failures that may
    // pass store 0 instead, which leaves all the stages to be done again.
    constexpr std::int64_t kWithError = AssetStatus::COMPLETED_WITH_ERROR.to_i32();
    constexpr std::int64_t kUntouched = 1;      // the photos start with METADATAREAD
    constexpr std::int64_t kFirstPassDone = 3;  // and the first pass wrote its bit
    // The context wrapped around the codec error makes the classification search the chain. The
    // returned function copies the error, so it stays valid after this call.
    const auto decoding = [](jaypeg::DecompressError e) {
        return [e] { return e.to_error().context("Failed to decode the preview"); };
    };
    // The text is the same for all codes, so the libjpeg code alone can make the difference
    // between the cases.
    const auto fatal = [&](int code) {
        return decoding(jaypeg::DecompressError::fatal({"libjpeg says no", code}));
    };
    // A real foreign-key violation from SQLite: faces of a photo that does not exist.
    const auto foreign_key = [this] {
        // Photo 99 is not the one being scanned, whose row is still there. A foreign-key error
        // alone must not be taken for a deletion, and this case expects the ordinary warning and
        // status 0.
        auto inserted = db.conn()->exec(fmt::format(
            "INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, x'00')", lit(99)));
        return inserted.ok() ? base::Error("no foreign-key error")
                             : inserted.error().context("Failed to save the scene identity");
    };
    struct Case {
        const char* name;
        // Called twice for a case: once by the pass and once by the test to get the expected
        // chain. It has to give the same error both times.
        std::function<base::Error()> failure;
        bool in_face_pass;
        std::optional<std::int64_t> stored;  // none: the row was deleted
        // Only null or not null matters here and in `debug`; the letters in the table are mere
        // markers, and the expected texts are `warn` and `skipped` below.
        const char* warn;                    // logged at warn, or null
        const char* debug;                   // logged at debug, or null
    };
    const std::string warn = "Failed to perform ML analysis for asset {}, error: ";
    const std::string skipped =
        "Skipping ML analysis result for asset {} — deleted during the scan";
    std::vector<Case> cases = {
        {"truncated JPEG", decoding(K::TruncatedJpegData), false, kWithError, "w", nullptr},
        {"unreadable header", decoding(K::InvalidHeader), false, kWithError, "w", nullptr},
        {"empty JPEG", decoding(K::EmptyJpegData), true, kWithError, "w", nullptr},
        {"bad SOI marker", decoding(jaypeg::DecompressError::invalid_soi(0x89, 0x50)), false,
         kWithError, "w", nullptr},
        {"preview conversion",
         [] {
             return base::Error("unsupported RAW preview format: Unknown")
                 .with_kind(image::PreviewConversionError{})
                 .context("Failed to get preview");
         },
         false, kWithError, "w", nullptr},
        {"libjpeg: not a JPEG", fatal(JERR_NO_SOI), false, kWithError, "w", nullptr},
        {"libjpeg: corrupt data", fatal(JERR_BAD_HUFF_TABLE), true, kWithError, "w", nullptr},
        {"start failed", decoding(K::StartFail), false, 0, "w", nullptr},
        {"stop failed", decoding(K::StopFail), true, 0, "w", nullptr},
        {"crop outside", decoding(K::InvalidCrop), false, 0, "w", nullptr},
        {"colour space", decoding(K::InvalidColorSpace), false, 0, "w", nullptr},
        {"plain error", [] { return base::Error("model output has the wrong shape"); }, false, 0,
         "w", nullptr},
        {"foreign key, row still there", foreign_key, false, 0, "w", nullptr},
        {"asset deleted", [] { return asset_gone_error().context("Failed to save"); }, false,
         kUntouched, nullptr, "d"},
        {"asset deleted before the second pass wrote",
         [] { return asset_gone_error().context("Failed to save"); }, true, kFirstPassDone, nullptr,
         "d"},
    };
    // These codes concern files and memory rather than the JPEG data, so another try may succeed
    // and the photo goes back to 0. JERR_NO_SOI and JERR_BAD_HUFF_TABLE above blame the data and
    // are permanent.
    for (const int code : {JERR_FILE_READ, JERR_FILE_WRITE, JERR_OUT_OF_MEMORY, JERR_TFILE_CREATE,
                           JERR_TFILE_READ, JERR_TFILE_SEEK, JERR_TFILE_WRITE}) {
        cases.push_back(
            {"libjpeg: I/O, memory or temporary file", fatal(code), false, 0, "w", nullptr});
    }
    // The 15 cases above and the 7 codes take photos 10 to 31, well short of 99, the photo that
    // the foreign-key case needs to be absent.
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        passes->reset();
        (c.in_face_pass ? passes->faces : passes->subjects).fail = c.failure;
        base::log::ScopedCapture capture(Level::Debug);
        const auto group = asset(n, AssetStatus::METADATAREAD);
        const auto answer = scan(group, AssetStatus::COMPLETE);
        ASSERT_TRUE(answer.error);
        // The job passes the failure on unchanged: same messages, same order, with no context of
        // its own added.
        EXPECT_EQ(answer.error->chain(), c.failure().chain());
        EXPECT_EQ(answer.group.asset, group.asset);
        // In the two deletion cases the row is in fact still there, which makes it possible to see
        // that the job wrote nothing after the failure: 1 remains, or 3 when the first pass had
        // already finished.
        if (c.stored) {
            EXPECT_EQ(stored_status(n), *c.stored);
        }
        const std::string id = uid(n).to_simple();
        // The format strings are chosen at run time, which fmt accepts only through runtime(); a
        // plain call checks its format string while compiling.
        EXPECT_EQ(capture->contains(Level::Warn, fmt::format(fmt::runtime(warn), id)),
                  c.warn != nullptr);
        EXPECT_EQ(capture->contains(Level::Debug, fmt::format(fmt::runtime(skipped), id)),
                  c.debug != nullptr);
        // The first pass's timing is logged after its failure too; no event follows it.
        EXPECT_TRUE(capture->contains(
            Level::Info, fmt::format("Finished ML scan to find faces for {} in ", id)));
        // When the face pass fails, the first pass has already announced its status, hence one
        // event. The call also drains the receiver, so the next case starts from an empty one.
        EXPECT_EQ(sent_statuses().size(), c.in_face_pass ? 1u : 0u);
        ++n;
    }
}

TEST_F(StateMachineTest, APhotoDeletedDuringAPassIsOnlyLoggedAtDebugLevel) {
    // The pass deletes the photo's row, then fails writing a row that refers to it.
    passes->subjects.fail = [this] {
        // Deleting the row first makes the insert below break the foreign key. Unlike the case
        // with photo 99, the scanned photo itself is now gone, and that turns the same SQLite
        // error into a quiet skip.
        db.exec(fmt::format("DELETE FROM assets WHERE id = {}", lit(2)));
        auto inserted = db.conn()->exec(fmt::format(
            "INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, x'00')", lit(2)));
        return inserted.ok() ? base::Error("no foreign-key error")
                             : inserted.error().context("Failed to save the scene identity");
    };
    base::log::ScopedCapture capture(Level::Debug);
    const auto answer = scan(asset(2, AssetStatus::METADATAREAD), AssetStatus::COMPLETE);
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(tavo::db::is_foreign_key_violation(*answer.error->cause()))
        << answer.error->chain();
    EXPECT_TRUE(capture->contains(
        Level::Debug,
        fmt::format("Skipping ML analysis result for asset {} — deleted during the scan",
                    uid(2).to_simple())));
    // A user deleting a photo in the middle of a scan is normal, so nothing may appear at warn
    // level, neither for the failed pass nor for a status that has no row to go to.
    EXPECT_EQ(capture->count(Level::Warn), 0u);
    EXPECT_EQ(db.integer(fmt::format("SELECT COUNT(*) FROM assets WHERE id = {}", lit(2))), 0);
}

TEST_F(StateMachineTest, ATruncatedPreviewDecodedByAPassEndsThePhotoForGood) {
    // Runs the real decoder on the preview the pass was given, so the error comes from actual
    // damaged data. The script set here is read by the same call once the hook returns.
    passes->during_subjects = [this](const data::Asset&, const PreviewJpeg& preview) {
        jaypeg::Decompressor decompressor;
        auto decoded = decompressor.decompress(*preview, 1, false);
        if (!decoded.ok()) {
            auto error = decoded.error().to_error().context("Failed to decode the preview");
            passes->subjects.fail = [error] { return error; };
        }
    };
    // A copy cut after its first byte, and one cut inside its header.
    const std::size_t lengths[] = {1, 40};
    int n = 2;
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        // Clears the failure of the previous length but keeps the hook; reset() would remove both,
        // and the pass would then succeed without decoding anything.
        passes->subjects.fail = nullptr;
        auto truncated = tiny_jpeg();
        truncated.resize(length);
        const std::string name = fmt::format("IMG_{:04}.JPG", n);
        write_bytes(dir / name, truncated);
        const auto answer =
            scan(asset(n, AssetStatus::METADATAREAD, {{name, data::FileType::JPEG}}),
                 AssetStatus::COMPLETE);
        ASSERT_TRUE(answer.error);
        EXPECT_TRUE(answer.error->chain().starts_with("Failed to decode the preview: "))
            << answer.error->chain();
        // The exact message is pinned for the one-byte file only. The 40-byte cut need only fail
        // while decoding and end with the same permanent status.
        if (length == 1) {
            EXPECT_EQ(answer.error->cause()->message(), "Truncated JPEG file");
        }
        EXPECT_EQ(stored_status(n), AssetStatus::COMPLETED_WITH_ERROR.to_i32());
        ++n;
    }
}

TEST(FailureClassTest, TheFirstCodecErrorAlongTheChainDecides) {
    using K = jaypeg::DecompressError::Kind;
    // The two errors pull in opposite directions: truncated data is permanent by itself, a failed
    // start is passing. Combining them with others shows which one decides.
    const auto truncated = jaypeg::DecompressError(K::TruncatedJpegData).to_error();
    const auto start = jaypeg::DecompressError(K::StartFail).to_error();
    EXPECT_EQ(classify_failure(start.context("outer")), FailureClass::Passing);
    // The outermost codec error wins over one it wraps.
    EXPECT_EQ(classify_failure(truncated.context("Failed to encode")
                                   .with_kind(jaypeg::CompressError(
                                       jaypeg::CompressError::Kind::InvalidQuality))),
              FailureClass::Passing);
    // A preview-conversion error anywhere is looked for first.
    EXPECT_EQ(classify_failure(base::Error("short bitmap")
                                   .with_kind(image::PreviewConversionError{
                                       image::PreviewConversionError::Kind::InvalidBufferSize})
                                   .context("Failed to get preview")
                                   .with_kind(jaypeg::DecompressError(K::StartFail))),
              FailureClass::Permanent);
    // Encoder errors are judged by their libjpeg code in the same way as decoder errors: a code
    // about the data is permanent, one about writing a file is passing.
    EXPECT_EQ(classify_failure(jaypeg::CompressError::fatal({"no", JERR_NO_SOI}).to_error()),
              FailureClass::Permanent);
    EXPECT_EQ(classify_failure(jaypeg::CompressError::fatal({"no", JERR_FILE_WRITE}).to_error()),
              FailureClass::Passing);
    // The codec's text alone, without its kind, is not a codec error.
    EXPECT_EQ(classify_failure(base::Error("Truncated JPEG file")), FailureClass::Passing);
}

}  // namespace
}  // namespace tavo::engine::scan::asset::state_machine_test
