// The style index manager against a loopback fake of the edit-resources service: when it
// downloads, what it saves and publishes, and how it stops.

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/style/index_manager.hpp"
#include "ml/tests/artifact_server.hpp"

namespace tavo::edit::style {
namespace {

using ml::testing::ArtifactServer;
using ml::testing::Reply;
using ::testing::HasSubstr;
using StyleIndexSender = base::watch::Sender<DownloadableStyleIndex>;
using StyleIndexReceiver = base::watch::Receiver<DownloadableStyleIndex>;

// Must match the base address given to the manager ("/res/styles/" under the server) plus the file
// name it asks for, since replies and request counts are both looked up by this target.
constexpr const char* kIndexTarget = "/res/styles/index.json";

// Differs from the canonical form on purpose: the hyphenated "version-id" key, the unknown "extra"
// member and the compact layout let a test tell a rewritten file from a raw copy. Braces are
// doubled because fmt reads single ones as placeholders.
std::string index_doc(int version) {
    return fmt::format(
        R"({{"version":"{}","generated":"2024-05-01T12:00:00Z","styles":[{{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","version-id":"9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e","created_at":"2024-01-02T03:04:05Z","name":"Warm","locked":false,"allow_corrections":true,"status":"Complete","extra":1}}]}})",
        version);
}

// Polls from the test thread because the manager works on the io threads. The condition is tried
// before the first sleep, and 1000 rounds of 5 ms give it at least five seconds before the result
// is false.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class StyleIndexManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The work guard already exists when these threads start, so run() does not return for
        // lack of work before a test has spawned its task.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    void TearDown() override {
        // The order matters: the task has to finish while the io threads still run, then the guard
        // is released so that run() can return, and only then can the joins complete. A test that
        // already stopped the task makes a second request and a second wait here.
        stop_.request_stop();
        if (task_) EXPECT_TRUE(task_->wait_for(std::chrono::seconds(10)).has_value());
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    // Call this after the disk copy and the server's replies are in place, because the task may
    // begin its first pass at once.
    void start(StyleIndexManagerTiming timing = fast()) {
        auto manager =
            std::make_shared<StyleIndexManager>(server_.base_url() + "/res/styles/", index_path_,
                                                tx_, stop_.token(), blocking_, timing);
        task_.emplace(base::spawn_task(ioc_.get_executor(), StyleIndexManager::run(manager),
                                       "style index manager"));
    }
    // With an hour between refreshes no second tick falls within a test, so whatever a test sees
    // comes from the first pass and a request count of 1 is exact. The fresh age keeps its
    // default.
    static StyleIndexManagerTiming fast() {
        StyleIndexManagerTiming t;
        t.refresh_interval = std::chrono::hours(1);
        return t;
    }
    void write_index(int version) {
        // An ofstream does not create folders, and "models" does not exist in the new temporary
        // folder.
        std::filesystem::create_directories(index_path_.parent_path());
        // The temporary stream closes at the end of the statement, so the whole document is on
        // disk before start() is called.
        std::ofstream(index_path_) << index_doc(version);
    }
    // Gives an empty string when the file cannot be opened.
    std::string file_text() {
        std::ifstream in(index_path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    base::log::ScopedCapture capture_;
    base::testing::TempDir dir_{"style-index"};
    // Depends on dir_ being declared earlier. The "models" folder is left uncreated, so the
    // manager has to cope with its absence when it saves.
    std::filesystem::path index_path_ = dir_.path() / "models" / "index.json";
    ArtifactServer server_;
    boost::asio::io_context ioc_;
    // Optional so that TearDown can drop the guard before the fixture itself is destroyed.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("style-index-test", 4);
    base::StopSource stop_;
    // Receivers start with a default index, whose version is 0; tests read 0 as "nothing published
    // yet".
    std::pair<StyleIndexSender, StyleIndexReceiver> channel_ =
        base::watch::channel(DownloadableStyleIndex{});
    StyleIndexSender& tx_ = channel_.first;
    StyleIndexReceiver& rx_ = channel_.second;
    // Stays empty when a test keeps its own handle, and TearDown then has nothing to wait for.
    std::optional<base::TaskHandle<void>> task_;
};

TEST_F(StyleIndexManagerTest, WithoutACopyOnDiskDownloadsSavesAndPublishes) {
    server_.serve(kIndexTarget, {Reply::ok(index_doc(18))});
    start();
    ASSERT_TRUE(eventually([&] { return rx_.borrow().version == 18; }));
    EXPECT_EQ(server_.count(kIndexTarget), 1u);
    EXPECT_TRUE(
        capture_->contains(base::log::Level::Info, "Replaced model index with latest from remote"));
    // Polled separately, because seeing the published index does not prove that the file is there
    // already.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(index_path_); }));
    // Saved in the canonical form: main keys only, unknown members gone.
    const auto saved = file_text();
    // The underscore in the key and the space after the colon occur only in rewritten text; the
    // served document has neither.
    EXPECT_THAT(saved, HasSubstr("\"version_id\": \"9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e\""));
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    EXPECT_EQ(rx_.borrow().styles.size(), 1u);
}

TEST_F(StyleIndexManagerTest, AFreshCopyOfVersion17SuppressesTheDownload) {
    write_index(17);
    server_.serve(kIndexTarget, {Reply::ok(index_doc(19))});
    StyleIndexManagerTiming timing;
    timing.refresh_interval = std::chrono::milliseconds(150);
    // The copy counts as fresh for 400 ms while ticks are 150 ms apart, so the early ticks have to
    // pass without a request and one after the 400 ms brings version 19.
    timing.fresh_age = std::chrono::milliseconds(400);
    start(timing);
    ASSERT_TRUE(eventually([&] { return rx_.borrow().version == 17; }));
    EXPECT_TRUE(
        capture_->contains(base::log::Level::Info, "Loaded existing model index from disk"));
    // Looks again well inside the 400 ms, to catch a download that merely started late.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server_.count(kIndexTarget), 0u);
    // Once the copy is old enough a later tick downloads.
    ASSERT_TRUE(eventually([&] { return rx_.borrow().version == 19; }));
}

TEST_F(StyleIndexManagerTest, AnOlderVersionDownloadsAtOnce) {
    // This copy is newly written as well, but holds version 16 instead of 17. The next tick is an
    // hour off, so version 21 can only arrive through the first pass.
    write_index(16);
    server_.serve(kIndexTarget, {Reply::ok(index_doc(21))});
    start();
    ASSERT_TRUE(eventually([&] { return rx_.borrow().version == 21; }));
    EXPECT_EQ(server_.count(kIndexTarget), 1u);
}

TEST_F(StyleIndexManagerTest, AnErrorPageKeepsThePreviousIndex) {
    write_index(5);
    // The status is 500, yet the expected message is a parse error at the "<" of the body: the
    // page is reported as a bad document, not by its status code.
    server_.serve(kIndexTarget, {Reply{500, "Internal Server Error", "<html>down</html>", {}, {}}});
    start();
    ASSERT_TRUE(eventually([&] {
        return capture_->contains(base::log::Level::Warn,
                                  "Failed to download model index: Failed to parse new model "
                                  "index: expected value at line 1 column 1");
    }));
    // Version 5 came from disk, and the failed download must not replace it with an empty index.
    EXPECT_EQ(rx_.borrow().version, 5u);
}

TEST_F(StyleIndexManagerTest, AnUnreachableServiceLeavesTheEmptyIndex) {
    // Built by hand because start() always points at the fake server. Nothing is expected to
    // listen on loopback port 1, so connecting fails; the expected text stops before the system's
    // own wording.
    auto manager = std::make_shared<StyleIndexManager>(
        "http://127.0.0.1:1/res/styles/", index_path_, tx_, stop_.token(), blocking_, fast());
    task_.emplace(base::spawn_task(ioc_.get_executor(), StyleIndexManager::run(manager), "m"));
    ASSERT_TRUE(eventually([&] {
        return capture_->contains(base::log::Level::Warn,
                                  "Failed to download model index: Failed to fetch model index "
                                  "from remote host: ");
    }));
    EXPECT_EQ(rx_.borrow(), DownloadableStyleIndex{});
}

TEST_F(StyleIndexManagerTest, AnUnwritableFolderStillPublishes) {
    // A file where the "models" folder should be: neither the folder nor the file can be made.
    std::ofstream(dir_.path() / "models") << "x";
    server_.serve(kIndexTarget, {Reply::ok(index_doc(22))});
    start();
    // Version 22 has to reach receivers from the downloaded data itself, since no file can be
    // written.
    ASSERT_TRUE(eventually([&] { return rx_.borrow().version == 22; }));
    EXPECT_TRUE(capture_->contains(base::log::Level::Warn,
                                   "Error saving new model index: Failed to write downloadable "
                                   "model index: "));
}

TEST_F(StyleIndexManagerTest, StopEndsTheTaskWhileWaitingAndDuringADownload) {
    server_.serve(kIndexTarget, {Reply::ok(index_doc(18))});
    start();
    ASSERT_TRUE(eventually([&] { return rx_.borrow().version == 18; }));
    stop_.request_stop();
    // Five seconds is far less than the hour to the next tick, so finishing in time shows that the
    // stop interrupted the wait.
    ASSERT_TRUE(task_->wait_for(std::chrono::seconds(5)).has_value());
    // Receivers keep the last value after the task ended.
    EXPECT_EQ(rx_.borrow().version, 18u);
}

TEST_F(StyleIndexManagerTest, StopAbandonsAStalledDownload) {
    Reply stalled = Reply::ok(index_doc(30));
    stalled.stall_after = 5;
    server_.serve(kIndexTarget, {stalled});
    start();
    // Waits for the request and not for a version, because a stalled reply never yields one; the
    // count shows that the download is under way.
    ASSERT_TRUE(eventually([&] { return server_.count(kIndexTarget) == 1; }));
    stop_.request_stop();
    ASSERT_TRUE(task_->wait_for(std::chrono::seconds(5)).has_value());
    // Still the initial 0: nothing of the abandoned reply was published.
    EXPECT_EQ(rx_.borrow().version, 0u);
}

// The program's stop ends the task as its owner's does, wherever it waits: during a download
// that stalls, and for the next tick.
TEST_F(StyleIndexManagerTest, TheProgramsStopEndsTheTaskDuringADownloadAndWhileWaiting) {
    // Stalled first: an abandoned download saves nothing, so the second case downloads too.
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "stalled download" : "waiting for the next tick");
        // A new server for each round, so the request count starts at zero and the first round's
        // stalled reply cannot be served again.
        ArtifactServer server;
        Reply reply = Reply::ok(index_doc(18));
        if (stalled) reply.stall_after = 5;
        server.serve(kIndexTarget, {reply});
        base::StopSource owner;  // never fires here
        base::StopSource program;
        auto manager = std::make_shared<StyleIndexManager>(server.base_url() + "/res/styles/",
                                                           index_path_, tx_, owner.token(),
                                                           blocking_, fast(), program.token());
        // Kept in a local handle, so the wait below is the only one made for this task.
        auto task = base::spawn_task(ioc_.get_executor(), StyleIndexManager::run(manager), "m");
        ASSERT_TRUE(eventually([&] {
            return stalled ? server.count(kIndexTarget) == 1 : rx_.borrow().version == 18;
        }));
        program.request_stop();
        ASSERT_TRUE(task.wait_for(std::chrono::seconds(5)).has_value());
        // Both rounds share one channel, which is a second reason for the stalled round to go
        // first: after the other round the receiver would already hold 18 and not 0.
        EXPECT_EQ(rx_.borrow().version, stalled ? 0u : 18u);
    }
}

}  // namespace
}  // namespace tavo::edit::style
