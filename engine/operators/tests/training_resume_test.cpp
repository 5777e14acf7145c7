// Resuming interrupted style training against the loopback fake cloud: one style's resume
// with its refusals, the uploads it makes and the events it sends; the failure rows of the
// style's manifest and the cap they set; the periodic task's ticks, flag and cancel, and the
// operator's one task per credentials.

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/tests/training_fixture.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/manifest.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/operators/edit/training_resume.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/operators/tests/training_resume_cloud.hpp"
#include "engine/tests/edit_operator_fixture.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/upload_failures.hpp"

namespace tavo::engine::operators::resume_test {

namespace fs = std::filesystem;
namespace training = ::tavo::edit::training;
using base::log::Level;
using engine::testing::EditOperatorTest;
using resume_testing::CopyingConverter;
using resume_testing::ResumeCloud;
using Link = ResumeCloud::Link;
using ::testing::ElementsAre;
using Json = nlohmann::json;

// Joins an operator, the fake cloud and an event subscription around one shared environment. Tests
// either go through the operator with resume(), or run the check and the periodic task directly on
// inputs(), which uses the operator's own table of uploads.
class TrainingResume : public EditOperatorTest {
  protected:
    TrainingResume() : EditOperatorTest({.pool = "training-resume", .io_threads = 3}) {}
    // The environment is filled before the operator is built from it. It stays shared afterwards:
    // the last test clears the service URL in env_, and the operator then refuses the call.
    void SetUp() override {
        EditOperatorTest::SetUp();
        env_->edit_workspace_dir = dir_.path() / "edit";
        env_->derived_data_dir = dir_.path() / "edit" / "derived-data";
        env_->edit_services_base_url = cloud_.fake.base_url() + "/";
        env_->converter = std::make_shared<CopyingConverter>();
        auto b = operator_builder(env_);
        b.notifier = notifier_;
        auto op = std::move(b).build();
        ASSERT_TRUE(op.ok()) << op.error().chain();
        op_ = std::move(*op);
        training::SharelinkUploadTiming instant;
        // Every wait of the upload ends at once, so tests don't sit through the real pauses
        // between its steps.
        instant.sleep = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
        op_->set_sharelink_upload_timing(std::move(instant));
        // Subscribes before the test body runs, so that events sent by its very first call can be
        // received.
        events_ = notifier_->sender().subscribe();
    }
    template <typename T>
    base::task_result_t<T> run(boost::asio::awaitable<T> body) {
        // Blocks the test's thread while the coroutine runs on the io pool, and returns its
        // result.
        return base::spawn_task(ioc_.get_executor(), std::move(body), "test").wait();
    }

    // A manifest for the style over `count` edited catalog photos on disk; their asset ids in
    // manifest order.
    std::vector<base::Uuid> write_manifest(const base::Uuid& style, int count) {
        std::vector<training::testing::CatalogImage> images;
        for (int i = 1; i <= count; ++i) images.push_back({i, 1});
        // The style's id is part of the catalog's name, so several styles in one test get catalogs
        // of their own in the same directory.
        const std::string name = "cat-" + style.to_simple();
        const auto lrcat = training::testing::write_edited_indexed_catalog(
            dir_.path(), env_->derived_data_dir, name, images);
        const auto request = training::testing::training_request(lrcat, {1});
        const auto manifest = manifest_of(style);
        auto built = training::build_training_assets_manifest(
            manifest, style, {request},
            training::training_catalog_map({request}, env_->derived_data_dir));
        EXPECT_TRUE(built.ok()) << built.error().chain();
        std::vector<base::Uuid> ids;
        const auto files = training::read_manifest_training_files(manifest);
        EXPECT_TRUE(files.ok());
        for (const auto& file : *files) {
            ids.push_back(file.asset_id());
            // Remembers where each asset's source photo lies, so that a test can delete one and
            // check the path named in the error.
            paths_[file.asset_id()] = file.source.file_path;
        }
        return ids;
    }
    fs::path manifest_of(const base::Uuid& style) const {
        return training::training_assets_manifest_path(env_->edit_workspace_dir, style);
    }
    // Returns void because ASSERT_TRUE leaves the function with a bare return on failure. The rows
    // count towards the cap just like those a failed resume writes.
    void add_failure_rows(const base::Uuid& style, int rows) {
        for (int i = 0; i < rows; ++i) {
            ASSERT_TRUE(rurerizivo::lrcat_query::record_upload_failure(
                            manifest_of(style), {std::nullopt, base::now_utc(), "earlier", 409})
                            .ok());
        }
    }
    std::vector<rurerizivo::lrcat_query::UploadFailure> rows(const base::Uuid& style) {
        return rurerizivo::lrcat_query::read_upload_failures(manifest_of(style)).value();
    }

    // Success means that the resume was accepted. The upload goes on in the background, so a test
    // has to wait for its events or for wait_until_finished() before it looks at the outcome.
    base::Result<void> resume(const base::Uuid& style) {
        return run(op_->resume_style("Bearer tok", style, account_));
    }
    // The events named `name` that arrived by the deadline, until `until` of them.
    std::vector<Json> events(const std::string& name, std::size_t until,
                             std::chrono::seconds wait = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // Keeps everything received, whatever its name, because reading takes an event off the
            // subscription. A test can thus wait for the completion first and still find the
            // resume event that was sent before it.
            for (auto r = events_.try_recv(); r.ok(); r = events_.try_recv()) seen_.push_back(*r);
            // Rebuilt from all events seen so far in the test, so `until` counts from the start of
            // the test and not from the previous call.
            std::vector<Json> out;
            for (const auto& e : seen_) {
                if (e.name == name)
                    out.push_back(Json::parse(http::serialize_jsonapi_document(e.document)));
            }
            // The deadline is checked after the reading, so a wait of zero still picks up what has
            // already arrived. When time runs out the result may hold fewer than `until` events,
            // and the caller has to check its size.
            if (out.size() >= until || std::chrono::steady_clock::now() > deadline) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // An entry can stay in the table after its upload ended, so being present is not enough: its
    // finished flag must still be unset. The table is shared with the upload tasks, hence the
    // lock.
    bool registered_as_running(const base::Uuid& style) {
        std::lock_guard lock(op_->upload_operations()->mu);
        const auto it = op_->upload_operations()->value.find(style);
        return it != op_->upload_operations()->value.end() && !it->second.finished->load();
    }
    // Needed besides the completion event, which can arrive before the upload has cleaned up and
    // is marked as finished. Gives false if that takes more than 30 seconds.
    bool wait_until_finished(const base::Uuid& style) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (registered_as_running(style)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Leaves the flags, the interval and the program's stop token at their defaults. The feature
    // is therefore off for resumption_task unless a test adds the flag. run_style_resumption_check
    // does not depend on the flag and resumes styles with these inputs as they are.
    edit::ResumptionInputs inputs() {
        edit::ResumptionInputs in;
        in.cloud = ::tavo::edit::style::build_cloud_http_client(
                       {cloud_.fake.base_url() + "/", std::nullopt}, "tok")
                       .value();
        in.account_id = account_;
        in.environment = env_;
        // The same table the operator uses, so an upload started by a check is also visible to
        // registered_as_running().
        in.uploads = op_->upload_operations();
        in.notifier = notifier_;
        in.blocking = blocking_;
        in.executor = ioc_.get_executor();
        in.upload_timing = op_->sharelink_upload_timing();
        return in;
    }

    base::testing::TempDir dir_{"training-resume"};
    base::Uuid account_ = base::Uuid::new_v4();
    // Must be declared after account_, since members are initialised in the order of their
    // declaration and this one uses the account's id for its routes.
    ResumeCloud cloud_{account_};
    std::shared_ptr<scan::EditEnvironment> env_ = std::make_shared<scan::EditEnvironment>();
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(base::StopToken{});
    decltype(notifier_->sender().subscribe()) events_;
    std::vector<sse::SseEvent> seen_;
    std::map<base::Uuid, fs::path> paths_;
};

TEST(LatestRecords, NewestCreationWinsAndTiesGoToTheLaterInTheList) {
    const auto at = [](std::int64_t s) { return base::from_unix_seconds(s); };
    std::vector<cloud::SharelinkInfo> links(3);
    links[0].created_at = at(100);
    links[0].updated_at = at(900);  // updated later, created earlier: not the latest
    links[1].created_at = at(200);
    links[2].created_at = at(200);
    for (auto& l : links) l.id = base::Uuid::new_v4();
    // Items 1 and 2 were both created at 200, so the later one in the list wins. Item 0 has the
    // newest update, 900, but was created at 100.
    EXPECT_EQ(edit::latest_sharelink(links)->id, links[2].id);
    EXPECT_FALSE(edit::latest_sharelink({}).has_value());
    std::vector<cloud::AssetLocationInfo> locations(2);
    locations[0].created_at = at(300);
    locations[1].created_at = at(100);
    locations[0].id = base::Uuid::new_v4();
    // Here the newest comes first, so an implementation that simply took the last item would pass
    // the check on sharelinks and fail this one.
    EXPECT_EQ(edit::latest_asset_location(locations)->id, locations[0].id);
}

TEST(TestEditWait, OnlyAWholeDecimalNumberShortensTheWaits) {
    // Zero is a valid wait and differs from having no value, which is the result for bad text and
    // for a null pointer.
    EXPECT_EQ(edit::read_test_edit_wait("250"), std::chrono::milliseconds(250));
    EXPECT_EQ(edit::read_test_edit_wait("0"), std::chrono::milliseconds(0));
    // The last text consists of digits alone and is still refused: its value is beyond the 32-bit
    // range, so there is an upper limit as well. A sign, a fraction, a unit or a leading space
    // also make the whole text invalid.
    for (const char* bad : {"", "-5", "1.5", "10ms", " 10", "99999999999"}) {
        EXPECT_FALSE(edit::read_test_edit_wait(bad).has_value()) << bad;
    }
    EXPECT_FALSE(edit::read_test_edit_wait(nullptr).has_value());
}

TEST_F(TrainingResume, RefusalsCarryTheirStatusAndRegisterNothing) {
    const base::Uuid complete = base::Uuid::new_v4();
    // This style has no manifest either, yet the expected answer is 400 and not 422, so the
    // style's state is checked before its manifest.
    cloud_.add_style(complete, Link::Active);
    const base::Uuid unknown = base::Uuid::new_v4();  // the cloud answers 404 for it
    const base::Uuid no_manifest = base::Uuid::new_v4();
    cloud_.add_style(no_manifest, Link::None);
    const base::Uuid nothing_required = base::Uuid::new_v4();
    cloud_.add_style(nothing_required, Link::Waiting);
    // The manifest is there so that the refusal can only come from the empty list of required
    // assets.
    write_manifest(nothing_required, 2);
    const base::Uuid file_gone = base::Uuid::new_v4();
    auto ids = write_manifest(file_gone, 2);
    cloud_.add_style(file_gone, Link::Waiting, ids);
    // Only the second of two required photos is deleted. The first is still on disk and could be
    // uploaded.
    fs::remove(paths_[ids[1]]);

    struct Case {
        base::Uuid style;
        int status;
        std::string message;
    };
    // The cloud's 404 for the unknown style is turned into 502, which keeps it apart from the 404
    // for a photo that is gone from the disk.
    for (const auto& c : std::vector<Case>{
             {complete, 400, "Style is not in a resumable state"},
             {unknown, 502, "Couldn't fetch style info"},
             {no_manifest, 422, "Style cannot be resumed without training data manifest"},
             {nothing_required, 400, "Style does not require any assets to be uploaded"},
             {file_gone, 404,
              fmt::format("Asset {} not found at path {}", ids[1].to_hyphenated(),
                          paths_[ids[1]].native())},
         }) {
        const auto result = resume(c.style);
        ASSERT_FALSE(result.ok()) << c.message;
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().status(), c.status) << c.message;
        std::lock_guard lock(op_->upload_operations()->mu);
        // An unfinished entry left behind by a refusal would make later calls report an upload in
        // progress. The lock ends with each turn of the loop, before the next resume needs the
        // table.
        EXPECT_FALSE(op_->upload_operations()->value.contains(c.style)) << c.message;
    }
    // One of the two photos was available and still not sent, so all required files are checked
    // before the first upload begins.
    EXPECT_EQ(cloud_.puts(file_gone), 0U);
    EXPECT_TRUE(events("edit_training_upload_resume", 1, std::chrono::seconds(0)).empty());
}

TEST_F(TrainingResume, AnUploadingStyleUploadsWhatItsSharelinkRequiresThenItsDataGoes) {
    const base::Uuid style = base::Uuid::new_v4();
    auto ids = write_manifest(style, 3);
    // The first asset is already in the cloud.
    cloud_.add_style(style, Link::Waiting, {ids[1], ids[2]});
    const fs::path local = training::style_training_data_dir(env_->edit_workspace_dir, style);
    fs::create_directories(local);
    // A file the upload knows nothing about shows that the style's data directory is removed as a
    // whole after success, not just emptied of known files.
    std::ofstream(local / "left-over") << "x";

    ASSERT_TRUE(resume(style).ok());
    // While the upload runs, the style is held.
    const auto again = resume(style);
    if (!again.ok()) {
        EXPECT_EQ(again.error().message(),
                  fmt::format("Upload for style {} already in progress", style.to_hyphenated()));
        EXPECT_EQ(again.error().status(), 409);
    }
    const auto completed = events("edit_upload_completed", 1);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0]["data"]["attributes"]["upload_succeeded"], true);
    EXPECT_EQ(completed[0]["data"]["id"], style.to_hyphenated());
    const auto resumed = events("edit_training_upload_resume", 1);
    ASSERT_EQ(resumed.size(), 1U);
    EXPECT_EQ(resumed[0]["data"]["type"], "style");
    // The manifest lists three assets, but the sharelink requires two, so two PUTs show that the
    // cloud's list decides what is sent.
    EXPECT_EQ(cloud_.puts(style), 2U);
    // The directory is checked only after the upload has finished, because the completion event
    // may come before the removal.
    ASSERT_TRUE(wait_until_finished(style));
    EXPECT_FALSE(fs::exists(local));
    // Once it ended, the style may be asked again; the service now trains it.
    const auto after = resume(style);
    ASSERT_FALSE(after.ok());
    // Both assets were PUT, so the cloud now lists the sharelink as "training". The refusal
    // therefore comes from the style's state and no longer from an upload in progress.
    EXPECT_EQ(after.error().message(), "Style is not in a resumable state");
}

TEST_F(TrainingResume, CancellingAResumedUploadStopsItWithoutAReport) {
    const base::Uuid style = base::Uuid::new_v4();
    auto ids = write_manifest(style, 1);
    cloud_.add_style(style, Link::Waiting, ids);
    cloud_.put_delay = std::chrono::seconds(4);  // the upload would take long
    ASSERT_TRUE(resume(style).ok());
    ASSERT_FALSE(events("edit_training_upload_resume", 1).empty());
    // Until the PUT is on its way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The accepted resume has already made requests, so the list is not empty when back() is
    // called. The PUT is the last request to appear because its answer is held for four seconds.
    while (cloud_.fake.requests().back().method != "PUT" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(op_->cancel_style_upload(style)).value());
    // The PUT's answer takes four seconds, so a return in under three shows that the cancel breaks
    // off the request and does not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(registered_as_running(style));
    EXPECT_FALSE(fs::exists(training::style_training_data_dir(env_->edit_workspace_dir, style)));
    // An event that must not come can't be waited for, so this allows one second for a late one.
    // It returns early if one does arrive.
    EXPECT_TRUE(events("edit_upload_completed", 1, std::chrono::seconds(1)).empty());
    // The manifest stays for a later resume.
    EXPECT_TRUE(fs::exists(manifest_of(style)));
}

TEST_F(TrainingResume, APreprocessingStyleGetsASharelinkAndIsUploaded) {
    const base::Uuid style = base::Uuid::new_v4();
    auto ids = write_manifest(style, 2);
    // The style starts with no sharelink but with its requirements known. The sharelink that the
    // resume creates by POST then waits for exactly these two assets.
    cloud_.add_style(style, Link::None, ids);
    ASSERT_TRUE(resume(style).ok());
    const auto completed = events("edit_upload_completed", 1);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0]["data"]["attributes"]["upload_succeeded"], true);
    // One sharelink shows that the resume created what was missing, and created it once.
    EXPECT_EQ(cloud_.sharelink_count(style), 1U);
    EXPECT_EQ(cloud_.puts(style), 2U);
}

TEST_F(TrainingResume, FailureRowsAreReadAndWrittenAsTheCapNeeds) {
    const base::Uuid style = base::Uuid::new_v4();
    write_manifest(style, 1);
    // The manifest exists but has no table of failures until the first is recorded. That counts as
    // zero failures and is not an error.
    EXPECT_EQ(edit::count_resume_failures(manifest_of(style)), 0U);  // no table yet
    (void)run(edit::record_resume_failure(
        blocking_, manifest_of(style),
        base::Error("Style x already has sharelinks").with_status(409)));
    (void)run(edit::record_resume_failure(blocking_, manifest_of(style), base::Error("no status")));
    const auto stored = rows(style);
    ASSERT_EQ(stored.size(), 2U);
    // Compared as a set, so the test does not depend on the order in which the two rows are read
    // back.
    std::set<std::pair<std::string, std::optional<std::int32_t>>> got;
    for (const auto& r : stored) got.insert({r.error_description, r.error_code});
    // Each message gets the prefix "Failed to resume: ". An error's own status is stored as its
    // code, and an error without one is stored as 500.
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::optional<std::int32_t>>>{
                       {"Failed to resume: Style x already has sharelinks", 409},
                       {"Failed to resume: no status", 500}}));
    EXPECT_EQ(edit::count_resume_failures(manifest_of(style)), 2U);

    // A row whose time is not RFC 3339: a warning, and the style counts as never failed.
    auto db =
        rurerizivo::lrcat_query::LrcatConnection::open_read_write(manifest_of(style).native());
    ASSERT_TRUE(db.ok());
    // Written with SQL because record_upload_failure takes a time value and could not store a text
    // such as 'yesterday'.
    ASSERT_TRUE(rurerizivo::lrcat_query::execute_batch(
                    *db,
                    "INSERT INTO upload_failures (timestamp, error_description, error_code) "
                    "VALUES ('yesterday', 'x', 1)")
                    .ok());
    base::log::ScopedCapture capture(Level::Warn);
    // The two valid rows are not counted either: one unreadable time fails the whole read. The
    // result is 0 and not 2, so such a style is still tried.
    EXPECT_EQ(edit::count_resume_failures(manifest_of(style)), 0U);
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to read upload failures from manifest"));

    // A manifest that cannot be written: only a warning.
    (void)run(edit::record_resume_failure(blocking_, dir_.path() / "no-such-dir" / "assets.db",
                                          base::Error("lost")));
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to log resume failure to manifest"));
}

TEST_F(TrainingResume, ACheckResumesEachStyleInTurnAndGivesUpAfterThreeFailures) {
    const base::Uuid good = base::Uuid::new_v4();
    auto good_ids = write_manifest(good, 2);
    cloud_.add_style(good, Link::Waiting, good_ids);
    // The cap is three, so two rows are the most a style can have and still be resumed.
    add_failure_rows(good, 2);  // two earlier failures are still tolerated
    const base::Uuid failing = base::Uuid::new_v4();
    auto failing_ids = write_manifest(failing, 1);
    cloud_.add_style(failing, Link::Waiting, failing_ids);
    // Makes each resume of this style fail with 404 before anything is uploaded.
    fs::remove(paths_[failing_ids[0]]);
    const base::Uuid complete = base::Uuid::new_v4();
    write_manifest(complete, 1);
    cloud_.add_style(complete, Link::Active);
    const base::Uuid capped = base::Uuid::new_v4();
    auto capped_ids = write_manifest(capped, 1);
    cloud_.add_style(capped, Link::Waiting, capped_ids);
    add_failure_rows(capped, 3);
    const base::Uuid without_manifest = base::Uuid::new_v4();
    // The cloud waits for an asset of this style, but there is no manifest for it here. The check
    // passes over it without an attempt, where a direct resume() would answer 422.
    cloud_.add_style(without_manifest, Link::Waiting, {base::Uuid::new_v4()});

    base::log::ScopedCapture capture(Level::Info);
    const auto in = inputs();
    // Four checks are one more than the cap. The failing style gets a row in each of the first
    // three, and the fourth finds three rows and leaves it alone.
    for (int check = 0; check < 4; ++check) (void)run(run_style_resumption_check(in));

    // The check waits for each resumed upload: the good style ended in the first check.
    EXPECT_EQ(cloud_.puts(good), 2U);
    // One event for four checks: after the first, the cloud lists the good style as training, so
    // the later checks don't upload it again.
    EXPECT_EQ(events("edit_upload_completed", 1).size(), 1U);
    EXPECT_TRUE(capture->contains(
        Level::Info, "Successfully completed resumed upload for style " + good.to_hyphenated()));
    // A successful resume neither adds a row nor clears the two older ones.
    EXPECT_EQ(rows(good).size(), 2U);
    // The failing style: one row per check until the third, then left alone.
    const auto failed = rows(failing);
    ASSERT_EQ(failed.size(), 3U);
    EXPECT_EQ(failed[0].error_code, 404);
    EXPECT_EQ(failed[0].error_description.rfind("Failed to resume: Asset ", 0), 0U);
    // The log is counted because the rows alone can't show whether the fourth check made an
    // attempt that it didn't record.
    std::size_t attempts = 0;
    for (const auto& r : capture->records()) {
        if (r.message == "Attempting to resume style " + failing.to_hyphenated()) ++attempts;
    }
    EXPECT_EQ(attempts, 3U);
    // Each is skipped for a different reason: its sharelink is active, it already has three
    // failures, or it has no manifest.
    for (const auto& id : {complete, capped, without_manifest}) {
        EXPECT_FALSE(capture->contains("Attempting to resume style " + id.to_hyphenated()));
    }
    EXPECT_EQ(cloud_.puts(capped), 0U);
    EXPECT_EQ(rows(capped).size(), 3U);
}

// The resume is accepted here and fails later, during the upload. The check must therefore wait
// for the upload's result in order to record the failure in the manifest, where it counts towards
// the cap.
TEST_F(TrainingResume, AResumedUploadThatFailsIsCountedToo) {
    const base::Uuid style = base::Uuid::new_v4();
    auto ids = write_manifest(style, 1);
    cloud_.add_style(style, Link::Waiting, ids);
    // Every PUT of the style is refused.
    cloud_.fake.on("PUT", "/bucket/" + style.to_hyphenated() + "/" + ids[0].to_hyphenated(),
                   cloud::testing::FakeReply::text(403, "denied"));
    (void)run(run_style_resumption_check(inputs()));
    const auto completed = events("edit_upload_completed", 1);
    ASSERT_EQ(completed.size(), 1U);
    // A failed upload still reports its end, with upload_succeeded false, while a cancelled one
    // sends no such event.
    EXPECT_EQ(completed[0]["data"]["attributes"]["upload_succeeded"], false);
    const auto stored = rows(style);
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].error_description.rfind(
                  "Failed to resume: Failed to upload assets for resumed Edit style", 0),
              0U);
    // The local data stay for a later attempt.
    EXPECT_TRUE(fs::exists(manifest_of(style)));
}

TEST_F(TrainingResume, TheTaskChecksAtOnceOnlyWithTheFlagAndEndsOnCancel) {
    const base::Uuid style = base::Uuid::new_v4();
    write_manifest(style, 1);
    // An active sharelink leaves nothing to resume, so a check of this style shows up as a listing
    // request and no upload follows.
    cloud_.add_style(style, Link::Active);
    const auto list_calls = [&] {
        std::size_t n = 0;
        for (const auto& r : cloud_.fake.requests()) {
            // Matches the listing of the account's styles. The product request ends in
            // /relationships/products and is not counted.
            if (r.target.find("/relationships/projects") != std::string::npos) ++n;
        }
        return n;
    };
    // Whether `done` holds within 30 s.
    const auto comes = [](const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    for (const bool on : {false, true}) {
        base::log::ScopedCapture capture(Level::Debug);
        // The fake cloud keeps its requests across both turns of the loop, so each turn compares
        // with the count at its start.
        const std::size_t before = list_calls();
        auto in = inputs();
        // With the flag the first check comes at once, long before the first interval ends;
        // without it the task ticks every 50 ms and checks nothing.
        in.interval =
            on ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(50);
        if (on)
            in.flags.replace(
                {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::ResumeStyleUpload)});
        base::StopSource cancel;
        // Shared ownership, because the task holds the flag too and sets it from another thread
        // when it ends.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto task = base::spawn_task(ioc_.get_executor(),
                                     resumption_task(std::move(in), cancel.token(), ended), "t");
        if (on) {
            // The interval is one hour and the wait is at most 30 seconds, so a listing within
            // that time can come only from the check made at the start.
            ASSERT_TRUE(comes([&] { return list_calls() - before >= 1; }));
        } else {
            const auto skipped = [&] {
                std::size_t n = 0;
                for (const auto& r : capture->records())
                    if (r.message == "Style resumption check skipped: the feature is off") ++n;
                return n;
            };
            // Three skipped checks show that the task keeps ticking with the feature off and does
            // not stop after the first.
            ASSERT_TRUE(comes([&] { return skipped() >= 3; }));
        }
        cancel.request_stop();
        ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)).has_value());
        EXPECT_TRUE(ended->load());
        EXPECT_TRUE(capture->contains(Level::Info, "Style resumption task cancelled"));
        if (on) {
            // Exactly one listing: the check at the start is not repeated, as the next would be
            // due an hour later.
            EXPECT_EQ(list_calls() - before, 1U);
        } else {
            EXPECT_EQ(list_calls(), before);
            EXPECT_FALSE(capture->contains("Starting periodic style resumption check"));
        }
    }
}

// The program's stop ends the task while it waits for its next check, as its cancel does:
// nothing holds the pool it runs on once the program stops.
TEST_F(TrainingResume, TheProgramsStopEndsTheTaskBetweenChecks) {
    base::log::ScopedCapture capture(Level::Debug);
    // No flag is added, so the task makes no cloud requests and the wait between ticks is all that
    // is left to interrupt.
    auto in = inputs();
    in.interval = std::chrono::hours(1);
    base::StopSource cancel;
    base::StopSource program;
    // Only this token is stopped below. `cancel` is never requested, so the end of the task can't
    // be put down to it.
    in.shutdown = program.token();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto task = base::spawn_task(ioc_.get_executor(),
                                 resumption_task(std::move(in), cancel.token(), ended), "t");
    // The first tick comes at once and, with the feature off, checks nothing: the task then
    // waits an hour for the next.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!capture->contains("Style resumption check skipped: the feature is off") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(capture->contains("Style resumption check skipped: the feature is off"));
    program.request_stop();
    // The next tick is an hour away, so ending within ten seconds shows that the stop interrupts
    // the wait itself.
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(ended->load());
    EXPECT_TRUE(capture->contains(Level::Info, "Style resumption task cancelled"));
}

TEST_F(TrainingResume, ACheckThatOverranIsFollowedAtOnceWithoutABurst) {
    // The first check takes 5 intervals; the next starts when it ends, and the one after a
    // whole interval later, not at once for every tick missed meanwhile.
    cloud_.first_listing_delay = std::chrono::milliseconds(1000);
    auto in = inputs();
    in.interval = std::chrono::milliseconds(200);
    in.flags.replace(
        {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::ResumeStyleUpload)});
    base::StopSource cancel;
    auto task = base::spawn_task(
        ioc_.get_executor(),
        resumption_task(std::move(in), cancel.token(), std::make_shared<std::atomic<bool>>(false)),
        "t");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Three listings give the two gaps compared below. On a timeout the loop just ends, and the
    // size check after the task's end reports the failure.
    while (cloud_.listings().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel.request_stop();
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)).has_value());
    const auto at = cloud_.listings();
    ASSERT_GE(at.size(), 3U);
    // The first listing is held for 1000 ms and the second check can't begin before it ends. The
    // limit leaves 50 ms for inexact timing.
    EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(950));
    // During the long check the ticks at 200, 400, 600 and 800 ms went by. If they were made up
    // one after another, this gap would be near zero and not close to the interval of 200 ms.
    EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(150));
}

TEST_F(TrainingResume, OneTaskRunsPerCredentialsAndChangesReplaceIt) {
    // Long enough that no second tick falls within the test.
    op_->set_resumption_interval(std::chrono::hours(1));
    base::log::ScopedCapture capture(Level::Debug);
    const feature_flags::FeatureFlags flags;
    const auto start = [&](const std::string& token, const base::Uuid& account) {
        ASSERT_TRUE(run(op_->resume_interrupted_styles(token, account, flags)).ok());
    };
    start("Bearer tok", account_);
    // Same token and account as before, so the running task is kept and not started again.
    start("Bearer tok", account_);
    start("tok", account_);  // the same token without its prefix counts as changed
    // Only the account differs from the call before, which is enough to replace the task. The four
    // calls thus give the four lines expected below, in order.
    start("tok", base::Uuid::new_v4());
    std::vector<std::string> lines;
    for (const auto& r : capture->records()) {
        // The background tasks log lines with the word "resumption" too, such as the one for a
        // skipped check, so the target is needed to keep only the operator's own lines.
        if (r.target == edit::kEditTarget && r.message.find("resumption") != std::string::npos) {
            lines.push_back(r.message);
        }
    }
    EXPECT_THAT(lines, ElementsAre("Starting new style resumption background task",
                                   "Style resumption task already running with current credentials",
                                   "Updating style resumption task with new credentials",
                                   "Updating style resumption task with new credentials"));

    // No cloud configured: the call fails and the slot stays as it was.
    env_->edit_services_base_url.clear();
    // The operator reads the service URL at the time of the call, so clearing it in the shared
    // environment is enough to get a 503, although a task was started with the earlier URL.
    const auto refused = run(op_->resume_interrupted_styles("Bearer other", account_, flags));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status(), 503);
}

}  // namespace tavo::engine::operators::resume_test
