// Downloading one component from a loopback server: checks, partial files, the token's
// reach, redirects and the retry schedule.

#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "ml/model_delivery/downloader.hpp"
#include "ml/tests/artifact_server.hpp"
#include "ml/tests/delivery_fixtures.hpp"

namespace tavo::ml::model_delivery {
namespace {

namespace fs = std::filesystem;
using ml::testing::ArtifactServer;
using ml::testing::Reply;
using testing::read_file;
using testing::sha256_hex;
using testing::write_file;

// Chosen to be easy to search for: the tests look for this text in request headers and log
// records.
constexpr const char* kToken = "s3cret-token";

// All downloads in this fixture share one id and one destination, so partial() can name the
// temporary file that any of them would use.
class DownloaderTest : public testing::TempDirTest {
  protected:
    // The digest and size come from the bytes given here, so a server reply with other bytes has
    // to fail one of the two checks.
    PendingDownload pending(const std::string& bytes, const std::string& path = "m/gaze") {
        return PendingDownload{"gaze", sha256_hex(bytes), path, dir_ / "user" / "gaze_b.nml",
                               bytes.size()};
    }
    std::shared_ptr<const DownloadClient> client(std::string_view base,
                                                 DownloadClientOptions options = {}) {
        auto c = DownloadClient::build(base, std::string(kToken), options);
        EXPECT_TRUE(c.ok());
        return *c;
    }
    // The download runs inside the test process, so its partial file carries this process's id.
    fs::path partial() const {
        return partial_path(dir_ / "user" / "gaze_b.nml", static_cast<long>(::getpid()));
    }
    ArtifactServer server_;
    // No test sets this flag, so the downloads below end by their own success or failure and not
    // by an abort.
    std::atomic<bool> no_abort_{false};
};

// Each case runs a single attempt over an existing file. Whatever the outcome, the partial file
// must be gone, and the destination must hold either the complete new payload or the untouched old
// one.
TEST_F(DownloaderTest, OneAttemptChecksAndInstallsTheFile) {
    const std::string bytes = "model payload";
    const std::string url = server_.base_url() + "/m/gaze";
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        std::string expected_sha;  // empty: the payload's digest
        std::string error;         // empty: success
    };
    // Has the same 13 bytes in length as the payload, so it passes the size check and can fail
    // only on the digest.
    const std::string wrong = "model paylOad";
    std::string upper = sha256_hex(bytes);
    // The same digest in capitals must be accepted, because hex digits mean the same in either
    // case.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The servers answer with the reasons Nope and Busy, but the errors expect Not Found and
    // Service Unavailable: the text has to come from the status code, not from the reply.
    const std::vector<Case> cases = {
        {"ok", {Reply::ok(bytes)}, "", ""},
        {"upper-case digest", {Reply::ok(bytes)}, upper, ""},
        {"not found", {Reply::status_only(404, "Nope")}, "", "HTTP 404 Not Found for " + url},
        {"server error",
         {Reply::status_only(503, "Busy")},
         "",
         "HTTP 503 Service Unavailable for " + url},
        {"one byte too long",
         {Reply::ok(bytes + "!")},
         "",
         fmt::format("Size mismatch: got {} bytes, manifest says {}", bytes.size() + 1,
                     bytes.size())},
        {"short", {Reply::ok("model")}, "", "Size mismatch: got 5 bytes, manifest says 13"},
        {"wrong digest",
         {Reply::ok(wrong)},
         "",
         "sha256 mismatch: got " + sha256_hex(wrong) + ", expected " + sha256_hex(bytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, since a successful one replaces it. Without this a later
        // failure could not show that the old file was kept.
        write_file(dir_ / "user" / "gaze_b.nml", "old file");
        // Has the very name the attempt will use, so the download must cope with an existing
        // partial and not let its content into the result.
        write_file(partial(), "leftover of an earlier attempt");
        server_.serve("/m/gaze", c.replies);
        // Three leading slashes here and two trailing ones on the base below must join with a
        // single slash; the HTTP error cases prove it by comparing the full URL.
        auto d = pending(bytes, "///m/gaze");
        if (!c.expected_sha.empty()) d.sha256 = c.expected_sha;
        auto r = download_component_blocking(d, *client(server_.base_url()),
                                             server_.base_url() + "//", no_abort_);
        EXPECT_FALSE(fs::exists(partial()));
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().chain();
            EXPECT_EQ(read_file(dir_ / "user" / "gaze_b.nml"), bytes);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
            // New bytes replace the destination only after both checks pass, so a failed attempt
            // leaves the installed model usable.
            EXPECT_EQ(read_file(dir_ / "user" / "gaze_b.nml"), "old file");
        }
    }
}

TEST_F(DownloaderTest, TransportAndFileSystemFailures) {
    const std::string bytes = "abc";
    // Nothing listens on a port the server just gave up.
    std::string closed_base;
    {
        ArtifactServer gone;
        closed_base = gone.base_url();
    }
    auto r =
        download_component_blocking(pending(bytes), *client(closed_base), closed_base, no_abort_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "HTTP request to " + closed_base + "/m/gaze failed");

    // A body that stops part-way: the time-out ends it and the partial file goes.
    server_.serve("/m/gaze", {Reply{200, "OK", "abcdef", {}, 2}});
    DownloadClientOptions quick;
    // This is real time, not a test clock, so it is kept short; the stalled reply holds the test
    // for about this long.
    quick.total_timeout = std::chrono::milliseconds(300);
    // The digest and size match the full body, so the failure must come from the stall and not
    // from a mismatch in the expected values.
    auto d = pending("abcdef");
    r = download_component_blocking(d, *client(server_.base_url(), quick), server_.base_url(),
                                    no_abort_);
    ASSERT_FALSE(r.ok());
    // The status line had already arrived, so this is reported as a failed read of the body and
    // not as a failed request.
    EXPECT_EQ(r.error().message(), "Failed to read chunk from response");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(d.destination));

    // The models folder cannot be made: a file stands where it should be.
    fs::remove_all(dir_ / "user");
    // The earlier download may have left a folder here, so it is removed first; a file cannot be
    // opened for writing where a folder stands.
    write_file(dir_ / "user", "not a folder");
    server_.serve("/m/gaze", {Reply::ok(bytes)});
    r = download_component_blocking(pending(bytes), *client(server_.base_url()), server_.base_url(),
                                    no_abort_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to create parent dir " + (dir_ / "user").string());
}

TEST_F(DownloaderTest, TokenGoesOnlyToTheArtifactsHost) {
    // Two servers alive at once cannot share both address and port, so the redirect leads to
    // another origin even though both run on this machine.
    ArtifactServer cdn;
    const std::string bytes = "redirected payload";
    cdn.serve("/blob", {Reply::ok(bytes)});
    server_.serve("/m/gaze", {Reply::redirect(cdn.base_url() + "/blob")});
    // Captures at Trace so that the search for the token below also covers the most detailed log
    // records.
    base::log::ScopedCapture capture(base::log::Level::Trace);
    auto r = download_component_blocking(pending(bytes), *client(server_.base_url()),
                                         server_.base_url(), no_abort_);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(read_file(dir_ / "user" / "gaze_b.nml"), bytes);
    const auto first = server_.requests();
    const auto second = cdn.requests();
    // One request per server also makes the [0] accesses below valid.
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].headers.find(std::string("Authorization: Bearer ") + kToken),
              std::string::npos);
    // Looks for the header name and not just the token, so an empty or altered Authorization
    // header would fail as well.
    EXPECT_EQ(second[0].headers.find("Authorization"), std::string::npos);
    for (const auto& record : capture->records()) {
        EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
    }

    // A redirect loop ends as a failed request.
    server_.serve("/loop", {Reply::redirect("/loop")});
    r = download_component_blocking(pending(bytes, "loop"), *client(server_.base_url()),
                                    server_.base_url(), no_abort_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "HTTP request to " + server_.base_url() + "/loop failed");
}

TEST(DownloadClientTest, TokenRules) {
    // The explicit length 3 keeps the NUL inside the last string; without it the constructor would
    // stop there and leave a plain a, which is a valid token.
    for (const std::string& bad :
         {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
        auto c = DownloadClient::build("https://artifacts.example", bad);
        ASSERT_FALSE(c.ok());
        // The error must not quote the refused token, not even in one of its inner causes.
        EXPECT_EQ(c.error().chain().find(bad), std::string::npos);
    }
    // Tab is the one control character tried here that is accepted, as it is allowed inside a
    // header value.
    ASSERT_TRUE(DownloadClient::build("https://artifacts.example", std::string("a\tb")).ok());

    struct Case {
        const char* base;
        const char* url;
        bool sent;
    };
    const Case cases[] = {
        {"https://artifacts.example/x/", "https://artifacts.example/x/m", true},
        {"https://artifacts.example", "https://ARTIFACTS.example:443/m", true},
        {"https://artifacts.example", "https://cdn.example/m", false},
        {"https://artifacts.example", "http://artifacts.example/m", false},
        {"https://artifacts.example", "https://artifacts.example:8443/m", false},
        {"http://artifacts.example", "http://artifacts.example/m", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/m", true},
        {"http://localhost:8080", "http://localhost:8080/m", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8081/m", false},
        {"http://127.9.8.7:8080", "http://127.9.8.7:8080/m", true},
        // Host names that only look like loopback addresses are somebody else's machine.
        {"http://127.attacker.example", "http://127.attacker.example/m", false},
        {"http://127.0.0.1.attacker.example", "http://127.0.0.1.attacker.example/m", false},
        {"http://128.0.0.1:8080", "http://128.0.0.1:8080/m", false},
        {"http://localhost.attacker.example", "http://localhost.attacker.example/m", false},
        {"http://[::1]:8080", "http://[::1]:8080/m", true},
        {"not a url", "not a url", false},
    };
    for (const auto& c : cases) {
        auto client = DownloadClient::build(c.base, std::string(kToken));
        // Building succeeds even for a base that is not a URL; such a client simply does not send
        // its token.
        ASSERT_TRUE(client.ok());
        // This asks only for the decision and opens no connection, so the example hosts need not
        // exist.
        EXPECT_EQ((*client)->sends_token_to(c.url), c.sent) << c.base << " " << c.url;
    }
    // Having no token is allowed, unlike having a malformed one: the client is built and sends no
    // token even to its own base.
    auto none = DownloadClient::build("https://artifacts.example", std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE((*none)->sends_token_to("https://artifacts.example/m"));
}

TEST(PartialPathTest, NamesThePartialAfterTheDestinationAndProcess) {
    EXPECT_EQ(partial_path("/m/gaze_b.nml", 4711), fs::path("/m/gaze_b.nml.4711.partial"));
    // The byte 0xff is not valid UTF-8, so the file name cannot be used as text and model takes
    // its place, in the same folder.
    EXPECT_EQ(partial_path(std::string("/m/\xff_b.nml"), 1), fs::path("/m/model.1.partial"));
}

// Records each sleep and returns at once.
class RecordingSleeper final : public Sleeper {
  public:
    // The lock is held to the end of the coroutine, which is fine only because nothing is awaited
    // in between.
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        std::lock_guard lock(mu_);
        sleeps.push_back(d);
        co_return;
    }
    // Public because RetryTest also uses it to guard its own list of messages.
    std::mutex mu_;
    std::vector<std::chrono::milliseconds> sleeps;
};

// Runs the whole retry sequence on real pools, with the waits recorded instead of slept, so a
// schedule of many minutes finishes at once.
class RetryTest : public DownloaderTest {
  protected:
    DownloadOutcome run(const PendingDownload& d) {
        // The context points at members of this fixture and its callback captures this. run()
        // waits for the task before returning, so all of it, and d, outlive the coroutine.
        DownloadContext context{client(server_.base_url()),
                                server_.base_url(),
                                &blocking_,
                                &sleeper_,
                                [this](const std::string& m, MessageLevel level) {
                                    std::lock_guard lock(sleeper_.mu_);
                                    messages_.emplace_back(m, level);
                                },
                                RetryPolicy{}};
        auto handle = base::spawn_task(io_.executor(), download_with_retries(d, context), "retry");
        auto r = handle.wait();
        EXPECT_TRUE(r.ok());
        // A task that broke down has no outcome; it is mapped to GaveUp, and the expectation above
        // has already failed the test.
        return r.ok() ? *r : DownloadOutcome::GaveUp;
    }
    base::ThreadPool io_{"retry-test-io", 1};
    base::BlockingPool blocking_{"retry-test-blocking", 2};
    RecordingSleeper sleeper_;
    std::vector<std::pair<std::string, MessageLevel>> messages_;
};

TEST_F(RetryTest, GivesUpAfterSevenAttemptsOnTheFixedSchedule) {
    using std::chrono::seconds;
    // A single reply is enough for all seven requests, because the server repeats the last one it
    // was given.
    server_.serve("/m/gaze", {Reply::status_only(404, "Not Found")});
    // The later attempts are logged only at Debug, so a higher level would miss the keepalive
    // record checked below.
    base::log::ScopedCapture capture(base::log::Level::Debug);
    EXPECT_EQ(run(pending("abc")), DownloadOutcome::GaveUp);
    EXPECT_EQ(server_.count("/m/gaze"), 7u);
    // Seven attempts leave six gaps: three short ones of 2, 8 and 30 seconds, then three of 300.
    // There is no sleep after the last attempt.
    const std::vector<std::chrono::milliseconds> expected = {
        seconds(2), seconds(8), seconds(30), seconds(300), seconds(300), seconds(300)};
    EXPECT_EQ(sleeper_.sleeps, expected);
    // The user is told once when the fast retries run out, not again for each slow attempt that
    // follows.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].first, "TavoAI_ model download exhausted fast retries: gaze");
    EXPECT_EQ(messages_[0].second, MessageLevel::Warning);
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "Download of gaze failed (attempt 4): HTTP 404"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Keepalive download of gaze failed (attempt 7): HTTP 404"));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "Giving up on gaze after 7 attempts this pass — will retry on the next verify pass"));
}

TEST_F(RetryTest, SucceedsOnTheThirdAttemptWithoutAMessage) {
    using std::chrono::seconds;
    const std::string bytes = "third time";
    // The replies are used in order: an HTTP error, then a 200 whose 3 bytes do not match the
    // expected 10, then the right file. A body that fails its checks is thus retried just like an
    // error status.
    server_.serve("/m/gaze", {Reply::status_only(500, "Oops"), Reply::ok("bad"), Reply::ok(bytes)});
    base::log::ScopedCapture capture(base::log::Level::Warn);
    EXPECT_EQ(run(pending(bytes)), DownloadOutcome::Succeeded);
    // Two failures cost the first two steps of the schedule, and success ends it there.
    EXPECT_EQ(sleeper_.sleeps, (std::vector<std::chrono::milliseconds>{seconds(2), seconds(8)}));
    EXPECT_TRUE(messages_.empty());
    // One warning per failed attempt; the successful one adds none.
    EXPECT_EQ(capture->count(base::log::Level::Warn), 2u);
    EXPECT_EQ(read_file(dir_ / "user" / "gaze_b.nml"), bytes);
}

}  // namespace
}  // namespace tavo::ml::model_delivery
