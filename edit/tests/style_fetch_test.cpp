// The per-kind resource fetching task: one download per resource however many ask, the
// disk cache, failures reaching every requester, and background prefetching newest first.

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/style/fetch.hpp"
#include "edit/tests/style_test_support.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::edit::style {
namespace {

using ::testing::StartsWith;
using Key = std::pair<base::Uuid, base::Uuid>;

// A source whose downloads wait until the test answers them.
class GatedSource final : public StyleResourceSource {
  public:
    // Parks the download: it notes the key, stores the sending end of a oneshot channel and stays
    // suspended until the test answers through it or drops it. The test thus decides when, and in
    // which order, downloads finish.
    boost::asio::awaitable<base::Result<HttpGetResponse>> request(StyleResourceKind,
                                                                  base::Uuid style_id,
                                                                  base::Uuid version_id,
                                                                  AbortFlag) override {
        auto [tx, rx] = base::oneshot::channel<base::Result<HttpGetResponse>>();
        {
            // The block ends the lock before the co_await. A mutex held across a suspension would
            // block answer(), and the coroutine could resume on the other io thread, which may not
            // unlock it. Call and sender are stored under one lock, so a test that sees the call
            // can answer it at once.
            std::lock_guard lock(mu_);
            calls_.push_back({style_id, version_id});
            pending_.emplace_back(Key{style_id, version_id}, std::move(tx));
        }
        cv_.notify_all();
        auto got = co_await base::async_recv(rx);
        // The channel reports an error when its sender was destroyed unused, as abandon_all()
        // does.
        if (!got.ok()) co_return base::Error("abandoned");
        co_return std::move(got).value();
    }

    // Waits until `n` downloads were started; true when they were.
    bool wait_for_calls(std::size_t n) {
        std::unique_lock lock(mu_);
        // The predicate also covers downloads that started before the wait. Since calls_ never
        // shrinks, n is a total since the start of the test, and the 10 seconds turn a hang into a
        // failed check.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    }
    // Answers the oldest waiting download with this key. The download must have been parked
    // already, so tests call wait_for_calls() first; otherwise the failure below is recorded and
    // the response is lost.
    void answer(const Key& key, base::Result<HttpGetResponse> response) {
        std::lock_guard lock(mu_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->first == key) {
                it->second.send(std::move(response));
                pending_.erase(it);
                return;
            }
        }
        ADD_FAILURE() << "no pending download for " << key.first.to_hyphenated();
    }
    void answer_ok(const Key& key, std::string body) {
        HttpGetResponse r;
        r.status = 200;
        r.body = std::move(body);
        answer(key, std::move(r));
    }
    std::vector<Key> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Drops every unanswered download, which then ends as abandoned.
    void abandon_all() {
        std::lock_guard lock(mu_);
        pending_.clear();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    // A history of the started downloads, in order, that keeps its entries after they are
    // answered; pending_ holds just the open ones. Both are guarded by mu_, as the io threads and
    // the test thread use them.
    std::vector<Key> calls_;
    std::vector<std::pair<Key, base::oneshot::Sender<base::Result<HttpGetResponse>>>> pending_;
};

// A packed model as the edit-resources service serves it, told apart by its settings.
std::string packed_model(const std::string& name) {
    style_package::testing::PackageFields fields;
    fields.onnx_model = std::vector<std::uint8_t>(32, 7);
    fields.pre_applied_parameters = "<x:xmpmeta " + name + "/>";
    const auto bytes =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    return {bytes.begin(), bytes.end()};
}

// Makes a distinct style and version id for each n from 0 to 255; 256 would wrap to the ids of 0.
// key(1) has a style id ending in 01 and a version id that starts with 01 and ends in aa. The
// fixed last byte keeps the two ids of a pair different even for key(0), so swapped arguments
// show.
Key key(int n) {
    base::Uuid::Bytes a{}, b{};
    a[15] = static_cast<std::uint8_t>(n);
    b[0] = static_cast<std::uint8_t>(n);
    b[15] = 0xAA;
    return {base::Uuid(a), base::Uuid(b)};
}

// Runs the real fetching task on two io threads while the test thread plays both the requesters
// and the server. The usual order is start(), ask(), wait_for_calls(), answer and then
// answer_of(). Skipping the wait would let an answer arrive before its download exists.
class StyleFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    void TearDown() override {
        // A check that failed half-way may leave downloads waiting for an answer; they would
        // keep the io threads busy for ever.
        source_->abandon_all();
        // Dropping the fetcher and the index sender closes the task's inputs, which ends it. The
        // work guard goes next, so that run() can return once nothing is left to do, and only then
        // can the threads be joined.
        fetcher_.reset();
        index_tx_.reset();
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    // The initial index is the value the watch channel is created with, which the task treats as
    // already seen. To set off prefetching, a test sends another index afterwards.
    void start(StyleResourceKind kind, DownloadableStyleIndex initial = {},
               base::StopToken stop = {}) {
        auto [tx, rx] = base::watch::channel(std::move(initial));
        // The sender is kept in the fixture because the task ends when it is destroyed.
        index_tx_.emplace(std::move(tx));
        fetcher_.emplace(start_resource_fetcher(ioc_.get_executor(), kind, rx, source_, dir_.path(),
                                                blocking_, std::move(stop)));
    }

    // Sends a request and returns the receiving end of its reply.
    base::oneshot::Receiver<base::Result<ResourceBytes>> ask(const Key& k) {
        auto [tx, rx] = base::oneshot::channel<base::Result<ResourceBytes>>();
        EXPECT_EQ(fetcher_->requests.send(StyleResourceRequest{k.first, k.second, std::move(tx)}),
                  base::SendStatus::Sent);
        // The move is written out because a name from a structured binding is not moved implicitly
        // on return.
        return std::move(rx);
    }
    // Waits until the task has put `n` requests on to running downloads' listener queues (it
    // says so in its log), so that answering a download cannot overtake them.
    static bool wait_joined(base::log::ScopedCapture& capture, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::size_t joined = 0;
            for (const auto& r : capture->records()) {
                // Counts over the whole capture, so n is the total of joined requests since the
                // capture began, not since the last call. The capture has to exist before the
                // first of those requests.
                if (r.message.find("Joining resource request") != std::string::npos) ++joined;
            }
            if (joined >= n) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    static base::Result<ResourceBytes> answer_of(
        base::oneshot::Receiver<base::Result<ResourceBytes>>& rx) {
        // Two layers are unpacked here: the channel's own result says whether a reply came at all,
        // and the value inside is the outcome of the download. A time-out and a closed channel
        // both become "no answer".
        auto got = rx.recv_for(std::chrono::seconds(10));
        if (!got.ok()) return base::Error("no answer");
        return std::move(got).value();
    }
    std::filesystem::path path(StyleResourceKind kind, const Key& k) {
        return style_resource_path(kind, dir_.path(), k.first, k.second);
    }
    // Writes through the same function the task uses for its cache, so the file lies where the
    // task looks for it. Must come before the request or index that should find it.
    void put_file(StyleResourceKind kind, const Key& k, const std::string& bytes) {
        ASSERT_TRUE(write_cached_style_resource(path(kind, k), bytes).ok());
    }
    static std::string file_text(const std::filesystem::path& p) {
        // Binary mode keeps the bytes unchanged, which matters for packed models.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Waits until the file exists (the task writes it before it answers).
    static bool appears(const std::filesystem::path& p) {
        // Gives up after 1000 rounds of 5 ms, about 5 seconds.
        for (int i = 0; i < 1000; ++i) {
            if (std::filesystem::exists(p)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    base::testing::TempDir dir_{"style-fetch"};
    boost::asio::io_context ioc_;
    // Keeps run() from returning while nothing is queued; without it the threads could end before
    // start() is called.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("style-fetch-test", 4);
    std::shared_ptr<GatedSource> source_ = std::make_shared<GatedSource>();
    // Optional, so that a test can destroy the sender and thereby close the index channel.
    std::optional<StyleIndexSender> index_tx_;
    std::optional<ResourceFetcher> fetcher_;
};

TEST(StyleResourcePaths, Layout) {
    // The expected layout is the workspace, "models", the style id, the version id and then one
    // fixed file name per kind.
    const auto k = key(1);
    EXPECT_EQ(style_resource_path(StyleResourceKind::Cover, "/ws", k.first, k.second),
              std::filesystem::path("/ws/models") / k.first.to_hyphenated() /
                  k.second.to_hyphenated() / "covers.bin");
    EXPECT_EQ(style_resource_path(StyleResourceKind::Model, "/ws", k.first, k.second).filename(),
              "model.nml");
    EXPECT_EQ(resource_file_name(StyleResourceKind::Previews), "previews.bin");
    EXPECT_EQ(resource_file_name(StyleResourceKind::AuthorImage), "author.jpg");
}

TEST_F(StyleFetch, ConcurrentRequestsShareOneDownload) {
    base::log::ScopedCapture capture;
    start(StyleResourceKind::Cover);
    const auto k = key(1);
    auto first = ask(k);
    ASSERT_TRUE(source_->wait_for_calls(1));
    // Asked while the first download is parked. The wait for the log line below matters: if the
    // answer overtook this request, it would be served from the disk and the test would pass
    // without any sharing.
    auto second = ask(k);
    ASSERT_TRUE(wait_joined(capture, 1));
    source_->answer_ok(k, "cover bytes");
    auto a = answer_of(first);
    auto b = answer_of(second);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*a, "cover bytes");
    EXPECT_EQ(*b, "cover bytes");
    EXPECT_EQ(source_->calls().size(), 1u);
    EXPECT_EQ(file_text(path(StyleResourceKind::Cover, k)), "cover bytes");
    // No temporary file may stay beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(path(StyleResourceKind::Cover, k).string() + ".tmp"));

    // Later requests come from the disk.
    auto third = ask(k);
    EXPECT_EQ(*answer_of(third), "cover bytes");
    EXPECT_EQ(source_->calls().size(), 1u);
}

TEST_F(StyleFetch, CachedFilesAnswerWhileAnotherDownloadRuns) {
    const auto cached = key(2), empty = key(3), missing = key(4);
    put_file(StyleResourceKind::Previews, cached, "on disk");
    // A cached file of zero bytes is still a cached resource: its presence counts, not its size.
    put_file(StyleResourceKind::Previews, empty, "");
    start(StyleResourceKind::Previews);
    // This download stays unanswered while the two disk requests are served, which shows that the
    // task does not wait for one resource before turning to the next.
    auto slow = ask(missing);
    ASSERT_TRUE(source_->wait_for_calls(1));
    auto from_disk = ask(cached);
    auto empty_file = ask(empty);
    EXPECT_EQ(*answer_of(from_disk), "on disk");
    auto e = answer_of(empty_file);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->empty());
    source_->answer_ok(missing, "late");
    EXPECT_EQ(*answer_of(slow), "late");
    EXPECT_EQ(source_->calls().size(), 1u);
}

TEST_F(StyleFetch, FailedDownloadReachesEveryRequesterAndIsNotRemembered) {
    base::log::ScopedCapture capture;
    start(StyleResourceKind::AuthorImage);
    const auto k = key(5);
    auto first = ask(k);
    ASSERT_TRUE(source_->wait_for_calls(1));
    auto second = ask(k);
    ASSERT_TRUE(wait_joined(capture, 1));
    // The context becomes the outer text, so the chain reads "Could not send request: connection
    // reset", the tail of the expected message.
    source_->answer(k, base::Error("connection reset").context("Could not send request"));
    const auto expected = fmt::format(
        "Failed to retrieve resource for style {} version {} from CDN: Failed to "
        "fetch style author image from CDN for style {}: Could not send request: "
        "connection reset",
        k.first.to_hyphenated(), k.second.to_hyphenated(), k.first.to_hyphenated());
    auto a = answer_of(first);
    auto b = answer_of(second);
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    // The complete chain arrives flattened into message(), with the same text for both requesters
    // and for the warning in the log.
    EXPECT_EQ(a.error().message(), expected);
    EXPECT_EQ(b.error().message(), expected);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, expected));
    EXPECT_FALSE(std::filesystem::exists(path(StyleResourceKind::AuthorImage, k)));

    // The failure left no file and no stored result behind, so this request starts a second
    // download.
    auto again = ask(k);
    ASSERT_TRUE(source_->wait_for_calls(2));
    source_->answer_ok(k, "jpeg");
    EXPECT_EQ(*answer_of(again), "jpeg");
}

TEST_F(StyleFetch, StatusFailuresAreAnsweredAsErrors) {
    start(StyleResourceKind::Cover);
    const auto k = key(6);
    auto rx = ask(k);
    ASSERT_TRUE(source_->wait_for_calls(1));
    HttpGetResponse missing;
    // For the source this is a successful exchange; turning the status into an error is up to the
    // fetching code.
    missing.status = 404;
    source_->answer(k, std::move(missing));
    auto got = answer_of(rx);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(),
                ::testing::HasSubstr("Failed to retrieve downloadable style cover: 404 Not Found"));
}

TEST_F(StyleFetch, PrefetchesMissingResourcesNewestFirst) {
    base::log::ScopedCapture capture;
    start(StyleResourceKind::Model);
    DownloadableStyleIndex index;
    index.version = 20;
    // The last argument orders the styles. Key 13 is left out as a purchased preset and key 14
    // because its file exists, which leaves 11 (300), 12 (200) and 10 (100), in that order.
    index.styles = {style_testing::style_record(key(10).first, key(10).second, 100),
                    style_testing::style_record(key(11).first, key(11).second, 300),
                    style_testing::style_record(key(12).first, key(12).second, 200),
                    style_testing::style_record(key(13).first, key(13).second, 400),
                    style_testing::style_record(key(14).first, key(14).second, 500)};
    // A purchased preset's model is never prefetched; a model on disk is not fetched again.
    index.styles[3].project_info = PresetProjectInfo{PresetType::Colour, "bought", std::nullopt};
    put_file(StyleResourceKind::Model, key(14), "model");
    // Sent after the file for key 14 is in place, so the task finds it on disk when it builds its
    // queue.
    index_tx_->send(index);

    ASSERT_TRUE(source_->wait_for_calls(1));
    EXPECT_EQ(source_->calls().back(), key(11));
    // A request for a queued resource takes it out of the prefetch queue.
    auto asked = ask(key(10));
    ASSERT_TRUE(source_->wait_for_calls(2));
    // Had prefetching run ahead, key 12 would be here. One prefetch is under way at a time, and a
    // direct request does not wait for it.
    EXPECT_EQ(source_->calls().back(), key(10));
    source_->answer_ok(key(11), packed_model("m11"));
    source_->answer_ok(key(10), packed_model("m10"));
    EXPECT_EQ(*answer_of(asked), packed_model("m10"));
    ASSERT_TRUE(source_->wait_for_calls(3));
    // Key 10 was taken from the queue by the request, so 12 is what remains, and it starts only
    // after the earlier prefetch has been answered.
    EXPECT_EQ(source_->calls().back(), key(12));
    source_->answer_ok(key(12), packed_model("m12"));
    ASSERT_TRUE(appears(path(StyleResourceKind::Model, key(12))));
    // That nothing more is downloaded can only be seen by waiting: the pause gives an unwanted
    // fourth download time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(source_->calls().size(), 3u);
    EXPECT_EQ(file_text(path(StyleResourceKind::Model, key(11))), packed_model("m11"));
    // Five styles less the preset and the one on disk make three.
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Updated downloadable style resource prefetching with 3 styles"));

    // The purchased preset's model is still served when asked for.
    auto bought = ask(key(13));
    // The fourth download comes from the request, as the preset never entered the prefetch queue.
    ASSERT_TRUE(source_->wait_for_calls(4));
    source_->answer_ok(key(13), packed_model("m13"));
    EXPECT_EQ(*answer_of(bought), packed_model("m13"));
}

// A model is run as downloaded, so one that is not a style package is never installed:
// every requester gets the refusal, nothing is left on disk, and the next request
// downloads again.
TEST_F(StyleFetch, AModelThatIsNotAStylePackageIsNotInstalled) {
    base::log::ScopedCapture capture;
    start(StyleResourceKind::Model);
    const auto k = key(15);
    // Begins like a real package but ends after 40 bytes, so it covers a download that was cut
    // off, next to one that is something else entirely.
    const auto cut = packed_model("m15").substr(0, 40);
    // A running total over both rounds, because wait_joined() counts from the start of the
    // capture.
    std::size_t joined = 0;
    for (const std::string& body : {std::string("<html>captive portal</html>"), cut}) {
        // The history grows by one per round, from 0 to 1 and then from 1 to 2, since the two
        // requests share a download. The request after the loop is therefore the third.
        const auto calls = source_->calls().size();
        auto first = ask(k);
        auto second = ask(k);
        ASSERT_TRUE(source_->wait_for_calls(calls + 1));
        ASSERT_TRUE(wait_joined(capture, ++joined));
        source_->answer_ok(k, body);
        // Pointers, because the elements of an initializer list are copied and the receivers have
        // to be used in place.
        for (auto* rx : {&first, &second}) {
            auto got = answer_of(*rx);
            ASSERT_FALSE(got.ok());
            EXPECT_THAT(got.error().message(),
                        StartsWith("Failed to install downloaded model for style " +
                                   k.first.to_hyphenated()));
        }
        EXPECT_FALSE(std::filesystem::exists(path(StyleResourceKind::Model, k)));
        EXPECT_FALSE(
            std::filesystem::exists(path(StyleResourceKind::Model, k).string() + ".download"));
    }
    auto again = ask(k);
    ASSERT_TRUE(source_->wait_for_calls(3));
    source_->answer_ok(k, packed_model("m15"));
    EXPECT_EQ(*answer_of(again), packed_model("m15"));
    EXPECT_EQ(file_text(path(StyleResourceKind::Model, k)), packed_model("m15"));
}

TEST_F(StyleFetch, AnIndexAlreadySeenStartsNoPrefetch) {
    DownloadableStyleIndex index;
    index.version = 20;
    index.styles = {style_testing::style_record(key(20).first, key(20).second, 100)};
    // The same style that starts a download further down is handed over here as the initial index,
    // so the difference lies in how it arrives and not in its content.
    start(StyleResourceKind::Cover, index);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(source_->calls().empty());
    index.version = 21;
    index_tx_->send(index);
    ASSERT_TRUE(source_->wait_for_calls(1));
    // Answered so that the prefetch can finish; the file that then appears proves the download was
    // for the cache, as nobody asked for it.
    source_->answer_ok(key(20), "c");
    ASSERT_TRUE(appears(path(StyleResourceKind::Cover, key(20))));
}

TEST_F(StyleFetch, ClosingTheQueueEndsTheTask) {
    base::log::ScopedCapture capture;
    start(StyleResourceKind::Cover);
    const auto k = key(30);
    auto waiting = ask(k);
    ASSERT_TRUE(source_->wait_for_calls(1));
    // Copied out first, because the reset destroys the fetcher together with the sender of its
    // request queue, and that closes the queue.
    auto task = fetcher_->task;
    fetcher_.reset();
    ASSERT_TRUE(task->wait_for(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Resource request channel closed, resource prefetching "
                                  "shutting down"));
    // The requester sees its reply close without an answer.
    EXPECT_EQ(waiting.recv_for(std::chrono::seconds(5)).status(), base::RecvStatus::Closed);
    // The sender is still stored in source_, so answer() finds it even though the task has ended.
    // The late reply has no requester left to go to.
    source_->answer_ok(k, "too late");
}

TEST_F(StyleFetch, ClosingTheIndexChannelEndsTheTask) {
    base::log::ScopedCapture capture;
    start(StyleResourceKind::Cover);
    // Closes the index channel alone; the request queue in fetcher_ stays open, so the end of the
    // task can be put down to the index.
    index_tx_.reset();
    ASSERT_TRUE(fetcher_->task->wait_for(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Index receiver channel closed, resource prefetching shutting "
                                  "down"));
}

// The program's stop ends the task while its queue and the index channel are still open
// (their owner goes only after the program's pools): nothing of it waits on past the stop.
TEST_F(StyleFetch, TheProgramsStopEndsTheTaskWithItsQueueStillOpen) {
    base::log::ScopedCapture capture;
    base::StopSource program;
    start(StyleResourceKind::Cover, {}, program.token());
    const auto k = key(31);
    auto waiting = ask(k);
    ASSERT_TRUE(source_->wait_for_calls(1));
    // Neither the queue nor the index channel is closed here, so the stop is the one reason the
    // task can end. It has to do so although a download is still unanswered.
    program.request_stop();
    ASSERT_TRUE(fetcher_->task->wait_for(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "The program is stopping, resource prefetching shutting down"));
    // Closed, not a time-out: the waiting requester is released when the task ends.
    EXPECT_EQ(waiting.recv_for(std::chrono::seconds(5)).status(), base::RecvStatus::Closed);
    source_->answer_ok(k, "too late");
}

TEST_F(StyleFetch, BytesAreDeliveredWhenTheCacheCannotBeWritten) {
    start(StyleResourceKind::Cover);
    const auto k = key(40);
    // A file where the style's folder should be.
    std::filesystem::create_directories(dir_.path() / "models");
    std::ofstream(dir_.path() / "models" / k.first.to_hyphenated()) << "x";
    auto rx = ask(k);
    ASSERT_TRUE(source_->wait_for_calls(1));
    source_->answer_ok(k, "bytes");
    // A failed cache write costs the cached copy, not the reply.
    EXPECT_EQ(*answer_of(rx), "bytes");
}

TEST(StyleFetchQueue, HoldsTenRequests) {
    // The runtime does not run, so nothing takes requests off the queue.
    boost::asio::io_context idle;
    auto [index_tx, index_rx] = base::watch::channel(DownloadableStyleIndex{});
    auto fetcher = start_resource_fetcher(idle.get_executor(), StyleResourceKind::Cover, index_rx,
                                          std::make_shared<GatedSource>(), "/nonexistent",
                                          std::make_shared<base::BlockingPool>("idle", 1));
    // The receivers go out of scope after each round, which does not remove the request from the
    // queue. Ten requests fit.
    for (int i = 0; i < 10; ++i) {
        auto [tx, rx] = base::oneshot::channel<base::Result<ResourceBytes>>();
        EXPECT_EQ(fetcher.requests.try_send({key(i).first, key(i).second, std::move(tx)}),
                  base::SendStatus::Sent);
    }
    auto [tx, rx] = base::oneshot::channel<base::Result<ResourceBytes>>();
    // try_send does not wait for room, so the eleventh request reports a full queue at once.
    EXPECT_EQ(fetcher.requests.try_send({key(11).first, key(11).second, std::move(tx)}),
              base::SendStatus::Full);
}

TEST(StyleCacheFiles, WriteAndReadErrors) {
    base::testing::TempDir dir("style-cache");
    const auto k = key(50);
    const auto p = style_resource_path(StyleResourceKind::Cover, dir.path(), k.first, k.second);
    // The directory is new and empty, so the write also has to create the folders above the file.
    ASSERT_TRUE(write_cached_style_resource(p, "abc").ok());
    EXPECT_EQ(*read_cached_style_resource(p, k.first), "abc");
    auto missing = read_cached_style_resource(dir.path() / "nope", k.first);
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().message(),
                StartsWith("Failed to read style resource from disk for style " +
                           k.first.to_hyphenated() + " at path "));
    std::ofstream(dir.path() / "blocker") << "x";
    // "blocker" is a regular file, so no folder of that name can be made and the write has to
    // report an error.
    auto blocked = write_cached_style_resource(dir.path() / "blocker" / "covers.bin", "abc");
    ASSERT_FALSE(blocked.ok());
    EXPECT_THAT(blocked.error().message(),
                StartsWith("Failed to write cached downloadable style resource at path "));
}

}  // namespace
}  // namespace tavo::edit::style
