// The delivery run: start-up checks, the once-per-run clean-up, the hourly verify pass
// with its downloads and capability updates, the fingerprint file, and cancellation.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "ml/model_delivery/delivery.hpp"
#include "ml/tests/artifact_server.hpp"
#include "ml/tests/delivery_fixtures.hpp"

namespace tavo::ml::model_delivery {
namespace {

namespace fs = std::filesystem;
using ml::testing::ArtifactServer;
using ml::testing::Reply;
using testing::component_for;
using testing::read_file;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Bounds the condition-variable waits and the waits on the task handle, so a loop that gets stuck
// fails its test instead of blocking the whole run.
constexpr std::chrono::seconds kWaitLimit{60};  // a hang guard, never reached when it works

// Ticks when the test says so, and tells the test when the loop waits for the next one
// (that is, when it has finished with the previous).
class ManualTicker final : public Ticker {
  public:
    // The wait is counted before the receive starts, and that count is the only sign the test gets
    // that the loop has come back for another tick.
    boost::asio::awaitable<void> next() override {
        {
            std::lock_guard lock(mu_);
            ++waits_;
        }
        cv_.notify_all();
        // A tick may be sent between the count above and this receive, so the test relies on the
        // channel keeping the value until it is read. The value itself carries nothing; its
        // arrival is the tick.
        auto got = co_await base::async_recv(rx_);
        (void)got;
    }
    // Releases one tick once the loop waits for it, without waiting for the loop.
    void release() {
        {
            std::unique_lock lock(mu_);
            // waits_ only grows, so this is met from the loop's first call of next() onwards. It
            // suits a first tick, which must not be sent before the loop has started.
            ASSERT_TRUE(cv_.wait_for(lock, kWaitLimit, [&] { return waits_ > 0; }));
        }
        tx_.send(1);
    }
    // Releases one tick and waits until the loop is done with it.
    void tick() {
        std::size_t seen = 0;
        {
            std::unique_lock lock(mu_);
            ASSERT_TRUE(cv_.wait_for(lock, kWaitLimit, [&] { return waits_ > 0; }));
            // The count has to be read before the tick is sent. On a first tick seen is 1, the
            // loop works and calls next() again, and waits_ becomes 2, which ends the wait below.
            // Read after the send, seen could already be 2 and that wait would run into the limit.
            seen = waits_;
        }
        tx_.send(1);
        std::unique_lock lock(mu_);
        // A fatal assertion in here returns from tick() only; the test body that called it carries
        // on.
        ASSERT_TRUE(cv_.wait_for(lock, kWaitLimit, [&] { return waits_ > seen; }));
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t waits_ = 0;
    // Must stay declared before tx_ and rx_: members are initialised in declaration order, and
    // both references bind to the halves of this pair.
    std::pair<base::mpsc::Sender<int>, base::mpsc::Receiver<int>> ch_ =
        base::mpsc::unbounded<int>();
    base::mpsc::Sender<int>& tx_ = ch_.first;
    base::mpsc::Receiver<int>& rx_ = ch_.second;
};

// Returns at once, except that it can be told to hold every sleep until cancelled.
class TestSleeper final : public Sleeper {
  public:
    // The sleep is counted before it may block, so wait_for_sleep() can return while the sleep is
    // still being held. The requested duration is ignored.
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds) override {
        {
            std::lock_guard lock(mu_);
            ++sleeps_;
        }
        cv_.notify_all();
        // No code here stops never_, so a held sleep does not end by itself. Whoever awaits it has
        // to give it up on cancellation, which is what the cancellation test depends on.
        if (hold_) co_await base::async_wait(never_.token());
    }
    // Call this before the delivery starts; a sleep that has already passed the check is not held.
    // The flag is atomic because the test thread sets it while a pool thread may read it.
    void hold() { hold_ = true; }
    // Returns false if no sleep began within the limit. The count is never lowered, so a sleep
    // that is already over satisfies it too.
    bool wait_for_sleep() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kWaitLimit, [&] { return sleeps_ > 0; });
    }

  private:
    std::atomic<bool> hold_{false};
    base::StopSource never_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t sleeps_ = 0;
};

// Runs the real delivery loop against a loopback server, with the ticks, the retry sleeps and the
// clock in the test's hands. Time moves only when a test changes now_, so an hour passes without
// waiting.
class DeliveryTest : public testing::TempDirTest {
  protected:
    void SetUp() override {
        // dir_ is set by the base class, so user_ can be derived from it only after this call.
        TempDirTest::SetUp();
        user_ = dir_ / "user";
        fs::create_directories(user_);
    }

    // Writes to the same manifest.json on each call, so a second call replaces the first manifest
    // and returns an equal path. The default platform matches the one in config().
    fs::path write_manifest(const std::vector<Component>& components,
                            const std::string& platform = "linux-x86_64") {
        // components starts as an explicit array, so an empty list is still written as [] and not
        // as null.
        nlohmann::json doc = {
            {"version", "7"}, {"platform", platform}, {"components", nlohmann::json::array()}};
        for (const auto& c : components) {
            // The library turns a braced list of pairs that each begin with a string into a JSON
            // object, so this appends one object per component.
            doc["components"].push_back(
                {{"id", c.id}, {"path", c.path}, {"sha256", c.sha256}, {"size", c.size}});
        }
        const auto path = dir_ / "manifest.json";
        write_file(path, doc.dump());
        return path;
    }

    // Nothing in this fixture creates dir_/bin, so a model file that a test wants to find on disk
    // goes into user_.
    DeliveryConfig config(const fs::path& manifest) {
        DeliveryConfig c;
        c.manifest_path = manifest;
        c.platform = "linux-x86_64";
        c.artifacts_base_url = server_.base_url();
        c.artifact_token = "tok";
        c.dirs.user_data_dir = user_;
        c.dirs.binary_dir = dir_ / "bin";
        return c;
    }

    // The callbacks capture this and the token comes from cancel_, so a loop started with this
    // runtime has to end before the fixture is destroyed. Tests that start one therefore cancel it
    // and wait for its handle.
    DeliveryRuntime runtime() {
        DeliveryRuntime rt;
        rt.executor = io_.executor();
        rt.blocking = blocking_;
        rt.capabilities = capabilities_;
        // Each change is kept as name=state, for example people_filter=available, so that tests
        // can compare and count plain strings.
        rt.notify = [this](const std::vector<capabilities::CapabilityChange>& changes) {
            std::lock_guard lock(mu_);
            for (const auto& c : changes) {
                notified_.push_back(c.name + "=" +
                                    std::string(capabilities::state_name(c.status.state)));
            }
        };
        rt.crash_message = [this](const std::string& m, MessageLevel) {
            std::lock_guard lock(mu_);
            crash_messages_.push_back(m);
        };
        rt.cancel = cancel_.token();
        rt.ticker = ticker_;
        rt.sleeper = sleeper_;
        rt.clock = [this] { return now_.load(); };
        return rt;
    }

    // The result has two layers: an error means start-up failed, and an empty optional means the
    // run was skipped. The double dereference passes through both to reach the handle, which is
    // then moved out to the caller.
    base::TaskHandle<void> start(const fs::path& manifest) {
        auto started = start_model_delivery(config(manifest), runtime());
        EXPECT_TRUE(started.ok());
        EXPECT_TRUE(started.ok() && started->has_value());
        return std::move(**started);
    }

    // Cancellation counts as a normal end, so the task must finish without an error. An empty
    // result from wait_for means that it was still running at the limit.
    void stop(base::TaskHandle<void>& handle) {
        cancel_.request_stop();
        auto ended = handle.wait_for(kWaitLimit);
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(ended->ok());
    }

    // Copies under the lock, so a test can keep a snapshot and compare it with a later one while
    // the loop is still alive.
    std::vector<std::string> notified() {
        std::lock_guard lock(mu_);
        return notified_;
    }

    fs::path user_;
    ArtifactServer server_;
    base::ThreadPool io_{"delivery-test-io", 2};
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("delivery-test-blocking", 4);
    std::shared_ptr<capabilities::Capabilities> capabilities_ =
        std::make_shared<capabilities::Capabilities>(capabilities::PlatformInfo::current());
    base::StopSource cancel_;
    std::shared_ptr<ManualTicker> ticker_ = std::make_shared<ManualTicker>();
    std::shared_ptr<TestSleeper> sleeper_ = std::make_shared<TestSleeper>();
    // Only differences matter here: tests add 300 and 3600 seconds and look at which ticks start a
    // new verify pass.
    std::atomic<Clock::time_point> now_{Clock::time_point(std::chrono::hours(1000))};
    // Guards notified_ and crash_messages_, which the loop's callbacks fill while the test thread
    // reads.
    std::mutex mu_;
    std::vector<std::string> notified_;
    std::vector<std::string> crash_messages_;
};

TEST_F(DeliveryTest, CleanupDeletesOnlyPartialsAndUnexpectedModels) {
    // mystery is in the component list passed below, yet its file is expected to go, so being
    // listed is not enough to be kept. gaze_b.nml.12.partial goes because of its ending, although
    // it starts with the name of a wanted file.
    for (const char* name :
         {"gaze_b.nml", "old_b.nml", "mystery_b.nml", "x.partial", "gaze_b.nml.12.partial",
          "notes.txt", ".fingerprints.json", ".write-probe", "eyes_b.nml"}) {
        write_file(user_ / name, "x");
    }
    // A folder with a model-like name has to survive: the clean-up removes files only.
    fs::create_directories(user_ / "folder_b.nml");
    base::log::ScopedCapture capture(base::log::Level::Debug);
    remove_stale_files(user_, {component_for("gaze", "x"), component_for("mystery", "x")});
    // A set puts the names in order, so the comparison does not depend on the order in which the
    // directory is listed.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(user_)) left.insert(e.path().filename().string());
    // eyes is a bundled model: its file is not the delivery's to remove.
    EXPECT_EQ(left, (std::set<std::string>{"gaze_b.nml", "notes.txt", ".fingerprints.json",
                                           ".write-probe", "folder_b.nml", "eyes_b.nml"}));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Removed stale " + (user_ / "old_b.nml").string()));

    // A missing folder is not an error; the clean-up logs it at Debug and returns.
    remove_stale_files(dir_ / "absent", {});
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "does not exist — skipping cleanup"));
}

TEST_F(DeliveryTest, WritabilityProbe) {
    // Neither new nor models exists yet, so the probe has to create both levels.
    EXPECT_TRUE(ensure_writable(dir_ / "new" / "models"));
    EXPECT_TRUE(fs::is_directory(dir_ / "new" / "models"));
    EXPECT_FALSE(fs::exists(dir_ / "new" / "models" / ".write-probe"));

    // A regular file in the way makes creating the folder fail for any user, including one whom
    // permission bits would not stop.
    write_file(dir_ / "blocked", "a file where the folder should be");
    base::log::ScopedCapture capture(base::log::Level::Warn);
    EXPECT_FALSE(ensure_writable(dir_ / "blocked"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to create userData models dir"));
}

TEST_F(DeliveryTest, StartUpOutcomes) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    // The clean-up would delete this file, so its survival shows that a missing manifest ends
    // start-up before the clean-up runs.
    write_file(user_ / "x.partial", "x");
    auto skipped = start_model_delivery(config(dir_ / "manifest.json"), runtime());
    ASSERT_TRUE(skipped.ok());
    // A skipped run is a success with no handle, which is how a caller tells it from the failures
    // below.
    EXPECT_FALSE(skipped->has_value());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Manifest not found at " +
                                                              (dir_ / "manifest.json").string() +
                                                              " — skipping delivery loop."));
    EXPECT_TRUE(fs::exists(user_ / "x.partial"));  // nothing touched

    const auto other = write_manifest({}, "darwin-arm64");
    auto wrong = start_model_delivery(config(other), runtime());
    ASSERT_FALSE(wrong.ok());
    // message() gives only the outermost context, while the platform mismatch that caused the
    // failure is found through chain().
    EXPECT_EQ(wrong.error().message(), "Loading manifest at " + other.string());
    EXPECT_NE(
        wrong.error().chain().find("Manifest platform mismatch: manifest says 'darwin-arm64'"),
        std::string::npos);
    EXPECT_TRUE(capture->contains(base::log::Level::Error,
                                  "Fatal: model delivery failed: Loading manifest at"));

    const auto good = write_manifest({});
    auto cfg = config(good);
    // A line break cannot be part of a header value, so start-up must refuse this token, and the
    // captured log records must not repeat it.
    cfg.artifact_token = "bad\ntoken";
    auto bad_token = start_model_delivery(cfg, runtime());
    ASSERT_FALSE(bad_token.ok());
    for (const auto& r : capture->records())
        EXPECT_EQ(r.message.find("bad\ntoken"), std::string::npos);
}

TEST_F(DeliveryTest, PassesVerifyDownloadAndRecordFingerprints) {
    const std::string gaze = "gaze bytes";
    const std::string face = "face embedding bytes";
    write_file(user_ / "gaze_b.nml", gaze);
    write_file(user_ / "old_b.nml", "stale");
    write_file(user_ / "gaze_b.nml.99.partial", "stale");
    // Only the face file is served. gaze is already on disk with the right digest, so it needs no
    // reply, and the paths with and without a leading slash are both valid in a manifest.
    server_.serve("/m/face", {Reply::ok(face)});
    const auto manifest = write_manifest({component_for("gaze", gaze, "m/gaze"),
                                          component_for("face_embedding_v2", face, "/m/face"),
                                          component_for("mystery", "x")});
    base::log::ScopedCapture capture(base::log::Level::Info);
    auto handle = start(manifest);

    // When tick() returns, the loop is waiting again, so the files, log records and fingerprints
    // below can be checked without polling.
    ticker_->tick();  // first tick: clean-up already done, verify, download
    EXPECT_FALSE(fs::exists(user_ / "old_b.nml"));
    EXPECT_FALSE(fs::exists(user_ / "gaze_b.nml.99.partial"));
    EXPECT_EQ(read_file(user_ / "face_embedding_v2_b.nml"), face);
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "Resolved component gaze"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "Enqueued download for component face_embedding_v2"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "Download complete for component face_embedding_v2"));
    // The download switched people_filter on at once, announced once.
    const auto after_first = notified();
    // Exactly one entry: the change is announced when the download lands and must not be repeated
    // at the end of the pass.
    EXPECT_EQ(std::count(after_first.begin(), after_first.end(), "people_filter=available"), 1);
    EXPECT_TRUE(capabilities_->has("people_filter"));
    // Saved on the same tick: only the file proved by its digest in this pass.
    auto saved = load_fingerprint_cache(user_);
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved.contains("gaze"));

    // Ticks inside the hour do not verify again.
    now_ = now_.load() + std::chrono::seconds(300);
    // Only 300 of the 3600 seconds have gone by, so this tick must leave the server's count and
    // the log as they were.
    ticker_->tick();
    EXPECT_EQ(server_.count("/m/face"), 1u);
    std::size_t resolved = 0;
    // Each comparison adds 0 or 1. The capture spans the whole test, so a total of 1 means that
    // only the first pass resolved gaze.
    for (const auto& r : capture->records()) resolved += r.message == "Resolved component gaze";
    EXPECT_EQ(resolved, 1u);

    // An hour after the pass, the downloaded file is proved and fingerprinted; nothing
    // changes for the capabilities, so nothing is announced.
    now_ = now_.load() + std::chrono::seconds(3600);
    ticker_->tick();
    saved = load_fingerprint_cache(user_);
    // The two entries are gaze and face_embedding_v2. mystery has no file and gets no fingerprint,
    // and it does not stop the pass from reporting that everything is resolved.
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_TRUE(
        capture->contains(base::log::Level::Info,
                          "All downloaded components resolved on disk — no downloads this pass"));
    EXPECT_EQ(notified(), after_first);

    stop(handle);
    EXPECT_TRUE(
        capture->contains(base::log::Level::Info, "Model delivery loop cancelled — exiting"));
}

TEST_F(DeliveryTest, UnwritableFolderSkipsTheDownloadPass) {
    // SetUp() has already made this folder, and it must go before a file can take its name.
    fs::remove_all(user_);
    write_file(user_, "a file in place of the models folder");
    server_.serve("/m/face", {Reply::ok("x")});
    const auto manifest = write_manifest({component_for("face_embedding_v2", "x", "m/face")});
    base::log::ScopedCapture capture(base::log::Level::Warn);
    auto handle = start(manifest);
    ticker_->tick();
    EXPECT_TRUE(capture->contains(
        base::log::Level::Error,
        "Cannot write to userData models dir " + user_.string() + " — skipping download pass"));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(crash_messages_,
                  std::vector<std::string>{"userData/models not writable: " + user_.string()});
    }
    // A good reply was ready, so a count of zero proves that no request was made, not that one
    // failed.
    EXPECT_EQ(server_.count("/m/face"), 0u);
    stop(handle);
}

TEST_F(DeliveryTest, CancellationDuringARetrySleepAbandonsTheQueue) {
    const std::string gaze = "gaze";
    server_.serve("/m/gaze", {Reply::ok(gaze)});
    server_.serve("/m/pose", {Reply::status_only(404, "Not Found")});
    const auto manifest = write_manifest(
        {component_for("gaze", gaze, "m/gaze"), component_for("pose_estimation", "p", "m/pose")});
    sleeper_->hold();
    base::log::ScopedCapture capture(base::log::Level::Info);
    auto handle = start(manifest);
    // tick() would not work here: it waits for the loop to come back, and the loop is stuck in the
    // held sleep until it is cancelled.
    ticker_->release();
    ASSERT_TRUE(sleeper_->wait_for_sleep());  // the first retry of pose_estimation
    cancel_.request_stop();
    auto ended = handle.wait_for(kWaitLimit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Model delivery cancelled mid-pass — abandoning queue"));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Info, "Model delivery loop cancelled — exiting"));
    // Cancelling abandons what is left in the queue but keeps a file that was already installed.
    EXPECT_EQ(read_file(user_ / "gaze_b.nml"), gaze);
    // The held sleep stands between the first and second attempts, so a second request would mean
    // the loop went on after cancellation.
    EXPECT_EQ(server_.count("/m/pose"), 1u);
}

}  // namespace
}  // namespace tavo::ml::model_delivery
