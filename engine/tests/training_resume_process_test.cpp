// Interrupted style training as the front-end meets it: the engine program with its edit
// services at the local fake cloud, styles whose training stopped half way with their
// manifests and photos on disk, and short waits. One style's resume uploads what its
// sharelink still requires and ends with "edit_upload_completed"; a second resume while it
// runs is refused; a complete style cannot be resumed; the periodic task started at sign-in
// runs once per credentials, and a style whose resume keeps failing gets three failure rows
// and is then left alone; cancelling an upload that does not exist answers 404.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "edit/tests/training_fixture.hpp"
#include "edit/training/manifest.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/operators/tests/training_resume_cloud.hpp"
#include "engine/tests/engine_child.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "rurerizivo/lrcat_query/upload_failures.hpp"

namespace tavo::engine::resume_process {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace training = ::tavo::edit::training;
using http::testing::Client;
using http::testing::raw_request;
using operators::resume_testing::ResumeCloud;
using Link = ResumeCloud::Link;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The second test searches the engine's log for the part after "Bearer ", written out again there,
// so a new value has to go into both places or that search no longer covers the token in use.
const std::string TOKEN = "Bearer tk-3b9d0e7c1a2f4856";

// Restarts the search one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Gives each test its own directory, fake cloud and engine process. The order matters: SetUp only
// creates the child object, the test then puts styles on disk and in the cloud, and the engine is
// launched last. Launching is left out of SetUp so that a test can choose the engine's arguments,
// as the second test does to run without a cloud.
class TrainingResumeProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-resume-" + base::Uuid::new_v4().to_simple());
        child_ = std::make_unique<testing::EngineChild>(dir_);
    }
    void TearDown() override {
        // The child object goes first, so the directory is still there while it is being
        // destroyed.
        child_.reset();
        fs::remove_all(dir_);
    }

    void start() {
        child_->add_env("TAVO_AI_TEST_EDIT_WAIT_MS=200");
        // An ASSERT leaves only the function it stands in. Callers therefore wrap start() in
        // ASSERT_NO_FATAL_FAILURE; without that a test would go on and dereference an empty
        // `port_`.
        ASSERT_TRUE(child_->start(
            TAVO_ENGINE_BINARY,
            {"--edit-services-base-url", cloud_.fake.base_url() + "/", "--dng-converter",
             TAVO_DNG_CONVERT_BINARY, "--feature-flag", "resumeStyleUpload"}));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }

    // The style's manifest over `count` edited catalog photos, each a generated DNG; their
    // asset ids.
    std::vector<base::Uuid> prepared_style(const base::Uuid& style, int count) {
        const fs::path derived = dir_ / "edit" / "derived-data";
        std::vector<training::testing::CatalogImage> images;
        for (int i = 1; i <= count; ++i) images.push_back({i, 1});
        const auto lrcat = training::testing::write_edited_indexed_catalog(
            dir_, derived, "cat-" + style.to_simple(), images);
        const auto request = training::testing::training_request(lrcat, {1});
        const fs::path manifest = manifest_of(style);
        // The manifest is built before the photo files are written. It is then read back, so the
        // paths and asset ids used below are the ones recorded in it, in the order it returns
        // them.
        EXPECT_TRUE(
            training::build_training_assets_manifest(
                manifest, style, {request}, training::training_catalog_map({request}, derived))
                .ok());
        std::vector<base::Uuid> ids;
        const auto files = training::read_manifest_training_files(manifest);
        EXPECT_TRUE(files.ok());
        for (const auto& file : *files) {
            libraw::testing::DngLayout layout;
            layout.raw_width = 96;
            layout.raw_height = 64;
            libraw::testing::write_file(file.source.file_path,
                                        libraw::testing::make_dng(layout).bytes);
            ids.push_back(file.asset_id());
            // Grows over all calls in a test, so `paths_.back()` is the last photo of the style
            // prepared most recently.
            paths_.push_back(file.source.file_path);
        }
        return ids;
    }
    fs::path manifest_of(const base::Uuid& style) const {
        return training::training_assets_manifest_path(dir_ / "edit", style);
    }

    // Opens a new connection for each request, so a post never disturbs the event stream a test
    // holds open. Needs `port_` to be set.
    http::testing::Response post(const std::string& target, Headers headers = {}) {
        Client client(*port_);
        return client.request("POST", target, std::move(headers), "");
    }
    // Names the same account the fake cloud was built with; only the token varies between callers.
    Headers signed_in(const std::string& token = TOKEN) const {
        return {{"Authorization", token}, {"TavoCore-Account-Id", account_.to_hyphenated()}};
    }
    static std::vector<std::string> details(const std::string& body) {
        std::vector<std::string> out;
        // With exceptions turned off, malformed or empty text parses to a discarded value, which
        // is not an object. Such a body gives an empty list, and the caller's size check then
        // prints it.
        const auto document = nlohmann::json::parse(body, nullptr, false);
        if (!document.is_object() || !document.contains("errors")) return out;
        for (const auto& e : document["errors"]) out.push_back(e.value("detail", ""));
        return out;
    }
    // Waits until `done` holds, up to `limit`.
    template <typename F>
    static bool eventually(F done, std::chrono::milliseconds limit = 60s) {
        // The condition is tested before the deadline, so it runs at least once and one that
        // already holds returns without sleeping. The clock is steady, so a change of the system
        // time cannot shorten or stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    fs::path dir_;
    base::Uuid account_ = base::Uuid::new_v4();
    // Members are initialised in the order they are declared, so `account_` has to stay above this
    // one, which is built from it.
    ResumeCloud cloud_{account_};
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
    std::vector<fs::path> paths_;
};

TEST_F(TrainingResumeProcess, ResumesUploadsAndGivesUpOnAStyleThatKeepsFailing) {
    const base::Uuid uploading = base::Uuid::new_v4();
    const auto ids = prepared_style(uploading, 3);
    // The first photo is in the cloud already; each upload takes the service a while.
    cloud_.add_style(uploading, Link::Waiting, {ids[1], ids[2]});
    // Keeps the first resume running for at least 300 ms, long enough for the second post to find
    // it in progress. Without the delay the first could finish early and the 409 would not come.
    cloud_.put_delay = 300ms;
    const base::Uuid complete = base::Uuid::new_v4();
    cloud_.add_style(complete, Link::Active);
    ASSERT_NO_FATAL_FAILURE(start());

    // The stream is opened, and its response head read, before the first resume is posted, so the
    // connection is already up when that run sends its events.
    Client events(*port_);
    events.write(
        raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port_)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    const std::string resume = "/edit/resume_upload?style_id=";
    // 202 only says that the resume was accepted; how it ended is learned from the event stream.
    const auto first = post(resume + uploading.to_hyphenated(), signed_in());
    EXPECT_EQ(first.status, 202u) << first.body << child_->log();
    EXPECT_EQ(first.body, "");
    const auto second = post(resume + uploading.to_hyphenated(), signed_in());
    EXPECT_EQ(second.status, 409u) << second.body;
    const auto refused = details(second.body);
    ASSERT_EQ(refused.size(), 2U) << second.body;
    EXPECT_EQ(refused[0], "Failed to start task to resume training data upload for a style");
    EXPECT_EQ(refused[1],
              fmt::format("Upload for style {} already in progress", uploading.to_hyphenated()));

    // The predicate accepts the first completed event whatever its data. The text returned is also
    // searched for the resume event that came before it.
    const auto stream = http::testing::read_event(
        events, "edit_upload_completed", [](std::string_view) { return true; }, 60s);
    ASSERT_TRUE(stream) << child_->log();
    EXPECT_EQ(occurrences(*stream, "event:edit_training_upload_resume"), 1U);
    // Two of the three photos were asked for: the one already in the cloud is not sent again, and
    // the refused second resume adds no upload.
    EXPECT_EQ(cloud_.puts(uploading), 2U) << child_->log();

    const auto done = post(resume + complete.to_hyphenated(), signed_in());
    EXPECT_EQ(done.status, 400u) << done.body;
    const auto not_resumable = details(done.body);
    ASSERT_EQ(not_resumable.size(), 2U) << done.body;
    EXPECT_EQ(not_resumable[1], "Style is not in a resumable state");

    // A style whose photo is gone: every check fails it, until the third failure row.
    const base::Uuid failing = base::Uuid::new_v4();
    const auto failing_ids = prepared_style(failing, 1);
    // This style was prepared last and has one photo, so the last path is that photo. The manifest
    // still lists it and the cloud still waits for it, so an attempt finds the asset but not its
    // file.
    fs::remove(paths_.back());
    cloud_.add_style(failing, Link::Waiting, failing_ids);

    // Both posts carry the same credentials. The second is answered like the first but starts
    // nothing: the log checks below expect one task start and no credentials update.
    for (int i = 0; i < 2; ++i) {
        const auto started = post("/edit/resume_interrupted_uploads", signed_in());
        EXPECT_EQ(started.status, 202u) << started.body;
        EXPECT_EQ(started.body, "");
    }
    // Reads the manifest while the engine may be writing to it. A failed read counts as 0 rows, so
    // the wait simply tries again.
    const auto rows = [&] {
        auto read = rurerizivo::lrcat_query::read_upload_failures(manifest_of(failing));
        return read.ok() ? read->size() : 0;
    };
    // Waits for three or more, not exactly three, so a surplus row ends the wait and is caught by
    // the exact check further down.
    ASSERT_TRUE(eventually([&] { return rows() >= 3; })) << child_->log();
    // Several more checks pass (one every 200 ms) without another attempt: the test waits
    // for them in the log, not for a time they would take.
    const auto checks = [&] {
        return occurrences(child_->log(), "Starting periodic style resumption check");
    };
    const auto checked = checks();
    // At least three checks must follow the count just taken, and six in all: with 3 counted it
    // waits for 6, with 5 for 8. A style that was not left alone would get a fourth row in that
    // time.
    ASSERT_TRUE(eventually([&] { return checks() >= std::max<std::size_t>(checked + 3, 6); }))
        << child_->log();
    EXPECT_EQ(rows(), 3U);
    const auto log = child_->log();
    // As many attempts as rows: each failed attempt left one row, and the later checks passed the
    // style over.
    EXPECT_EQ(occurrences(log, "Attempting to resume style " + failing.to_hyphenated()), 3U) << log;
    EXPECT_GE(occurrences(log, "Starting periodic style resumption check"), 6U);
    EXPECT_EQ(occurrences(log, "Starting new style resumption background task"), 1U);
    EXPECT_EQ(occurrences(log, "Updating style resumption task with new credentials"), 0U);
    const auto failures = rurerizivo::lrcat_query::read_upload_failures(manifest_of(failing));
    ASSERT_TRUE(failures.ok());
    EXPECT_EQ(failures->front().error_code, 404);
    // `rfind` with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(failures->front().error_description.rfind("Failed to resume: Asset ", 0), 0U);

    // New credentials replace the task.
    EXPECT_EQ(post("/edit/resume_interrupted_uploads", signed_in("Bearer other")).status, 202u);
    // The 202 may arrive before the old task has ended, so its cancellation is awaited in the log.
    EXPECT_TRUE(eventually([&] {
        return child_->log().find("Style resumption task cancelled") != std::string::npos;
    }));

    // Sent without credentials, and the answer is still about the missing upload.
    const auto unknown =
        post("/edit/cancel_upload?style_id=" + base::Uuid::new_v4().to_hyphenated());
    EXPECT_EQ(unknown.status, 404u) << unknown.body;
    EXPECT_EQ(details(unknown.body), std::vector<std::string>{"No matching upload process found"});
    EXPECT_TRUE(child_->stop()) << child_->log();
}

TEST_F(TrainingResumeProcess, WithoutTheCloudTheTaskStartAnswers202AndLogsWhy) {
    // start() is not used here because it always passes the cloud's address; this engine gets no
    // arguments at all.
    child_->add_env("TAVO_AI_TEST_EDIT_WAIT_MS=200");
    ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
    port_ = child_->wait_listening();
    ASSERT_TRUE(port_) << child_->log();
    const auto started = post("/edit/resume_interrupted_uploads", signed_in());
    EXPECT_EQ(started.status, 202u) << started.body;
    EXPECT_EQ(started.body, "");
    // The caller sees the same 202 as with a cloud, so the log is where the failure shows.
    EXPECT_TRUE(eventually([&] {
        return child_->log().find(
                   "Failed to start task to resume training data upload for all styles") !=
               std::string::npos;
    }));
    // Resuming a single style, unlike starting the task for all of them, reports the missing cloud
    // in its own answer.
    const auto one =
        post("/edit/resume_upload?style_id=" + base::Uuid::new_v4().to_hyphenated(), signed_in());
    EXPECT_EQ(one.status, 503u) << one.body;
    // Comes after both signed requests, so the log searched covers the two of them.
    EXPECT_EQ(child_->log().find("tk-3b9d0e7c1a2f4856"), std::string::npos);
}

}  // namespace tavo::engine::resume_process
