/*
 * Runs the usage upload against a local HTTP server and checks what is sent, what stays queued and
 * when a run stops. The fixture joins a store in a temporary folder, an account that points at the
 * server, and settings whose clock and pauses the test controls. A test saves a queue, scripts the
 * answers, calls run() and then compares the requests seen with the queue on disk. Pauses are
 * noted down instead of slept, so hour-long holds and two-second gaps take no time.
 */
#include "desktop/services/usage_upload.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "desktop/services/account_state.hpp"
#include "desktop/services/tests/update_test_server.hpp"
#include "desktop/services/usage_telemetry.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using SeenRequest = testing::SeenHttpRequest;

// A usage service on a port of its own on 127.0.0.1: answers each request with the next
// scripted status and body (200 "{}" once the script is used up) and keeps what it saw.
class UsageService {
  public:
    [[nodiscard]] std::string base_url() const { return m_server.base_url(); }
    // Answers are used up in the order they were added, one for each request. Anything left over
    // carries into the next run of the same test, so a script has to match the number of requests
    // expected.
    void answer(int status, std::string body = "{}") {
        std::lock_guard lock(m_mutex);
        m_script.emplace_back(status, std::move(body));
    }
    std::vector<SeenRequest> seen() { return m_server.seen(); }

  private:
    // Runs on the server's thread while the test may be adding answers, which is why both sides
    // take the lock.
    testing::HttpAnswer next() {
        std::lock_guard lock(m_mutex);
        testing::HttpAnswer reply{200, "{}"};
        if (!m_script.empty()) {
            reply = testing::HttpAnswer{m_script.front().first, m_script.front().second};
            m_script.pop_front();
        }
        reply.headers.emplace_back("Content-Type: application/json");
        return reply;
    }

    std::mutex m_mutex;
    std::deque<std::pair<int, std::string>> m_script;
    // Last, so that its thread has stopped before the script goes.
    testing::UpdateTestServer m_server{[this](const SeenRequest&) { return next(); }};
};

// Contains a character outside ASCII, so the header comparison also shows that the token's UTF-8
// bytes arrive unchanged.
constexpr std::string_view kToken = "secret-token-\xE2\x9C\x93-1234";
constexpr std::string_view kDeviceHash = "device-hash-abcd";
constexpr std::uint64_t kNow = 1718020800;

// Everything that varies comes from n: batch(7) has an id ending in 000000000007 and 7 photos
// kept. Two calls with the same arguments give equal batches, so tests can compare a queue entry
// with a fresh batch(n).
QueuedUsageBatch batch(int n, bool attempted = false) {
    return QueuedUsageBatch{fmt::format("00000000-0000-4000-8000-{:012}", n),
                            "2024-06-10",
                            "tavo-raw",
                            {{"photos_kept", static_cast<std::uint32_t>(n)}},
                            attempted};
}

class Upload : public ::testing::Test {
  protected:
    void SetUp() override {
        account.set_session(std::string(kDeviceHash), std::string(kToken));
        settings.now_seconds = [this] { return now; };
        // The return value tells the run whether to go on. With stop_after_waits at 1, the first
        // pause already makes the size 1, so 1 < 1 is false and the run ends there.
        settings.wait = [this](std::chrono::milliseconds ms) {
            waits.push_back(ms);
            return waits.size() < stop_after_waits;
        };
    }
    // Replaces the whole queue instead of adding to it, so loops can call it again for each case.
    // A failed assertion here leaves this helper but not the test that called it.
    void queue_batches(int count, int first = 1) {
        std::vector<QueuedUsageBatch> q;
        for (int n = first; n < first + count; ++n) q.push_back(batch(n));
        ASSERT_TRUE(save_usage_queue(queue_path, q).ok());
    }
    void run() { upload_usage_batches(store, account, settings); }
    std::vector<QueuedUsageBatch> queue() { return load_usage_queue(queue_path); }

    TempDir home;
    fs::path queue_path = home / "telemetry" / "queue.json";
    UsageTelemetryStore store{queue_path};
    UsageService service;
    // Has to be declared after service, because it takes the server's address, which is known once
    // that server is bound.
    AccountState account{service.base_url()};
    UsageUploadSettings settings;
    std::uint64_t now = kNow;
    std::vector<std::chrono::milliseconds> waits;
    // Compared with the pauses of all runs in a test together, since waits is not emptied between
    // runs.
    std::size_t stop_after_waits = 100;
};

// Seven queued batches show the limit of a run: the first sends 1 to 5 and leaves 6 and 7, the
// second sends those two.
TEST_F(Upload, SendsUpToFiveBatchesInQueueOrderTwoSecondsApart) {
    queue_batches(7);
    run();
    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 5u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].target, "/v2/telemetry/usage");
        EXPECT_EQ(seen[i].headers.at("content-type"), "application/json");
        EXPECT_EQ(seen[i].headers.at("authorization"), fmt::format("Bearer {}", kToken));
        EXPECT_EQ(seen[i].headers.at("x-device-key-hash"), kDeviceHash);
        // The body sent is the stored batch without its "attempted" flag, which stays on this
        // side.
        EXPECT_EQ(seen[i].body,
                  fmt::format(R"({{"batchId":"{}","dayYmd":"2024-06-10","product_id":"tavo-raw",)"
                              R"("deltas":{{"photos_kept":{}}}}})",
                              batch(static_cast<int>(i) + 1).batch_id, i + 1));
    }
    // Five batches have four pauses between them; there is none after the last.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(2000)));
    const auto left = queue();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], batch(6));
    EXPECT_FALSE(store.upload_running.load());

    run();
    EXPECT_EQ(service.seen().size(), 7u);
    EXPECT_TRUE(queue().empty());
}

// A batch leaves the queue on 200, 400 or 413, and the run goes on to the next one. Any other
// status tried here, even 201, ends the run after a single request with both batches kept. Just
// the one that was sent is then marked attempted.
TEST_F(Upload, OnlyTakenOrRefusedBatchesLeaveTheQueue) {
    const struct {
        int status;
        std::size_t left;  // of two queued batches
        std::size_t requests;
    } cases[] = {
        {400, 0, 2}, {413, 0, 2}, {500, 2, 1}, {201, 2, 1}, {404, 2, 1}, {302, 2, 1},
    };
    for (const auto& c : cases) {
        queue_batches(2);
        // The server keeps its requests across the cases, so each case counts from where the last
        // one ended.
        const auto before = service.seen().size();
        service.answer(c.status);  // a second request is answered 200
        run();
        EXPECT_EQ(service.seen().size() - before, c.requests) << c.status;
        const auto left = queue();
        ASSERT_EQ(left.size(), c.left) << c.status;
        if (!left.empty()) {
            EXPECT_EQ(left[0].batch_id, batch(1).batch_id);
            EXPECT_TRUE(left[0].attempted) << c.status;
            EXPECT_FALSE(left[1].attempted) << c.status;
        }
    }
}

TEST_F(Upload, QuittingDuringThePauseEndsTheRunWithTheRestQueued) {
    queue_batches(3);
    // The first batch is sent and removed, then the pause after it reports that the application is
    // quitting.
    stop_after_waits = 1;
    run();
    EXPECT_EQ(service.seen().size(), 1u);
    const auto left = queue();
    ASSERT_EQ(left.size(), 2u);
    // Nothing of the second batch was sent: it is open again.
    EXPECT_EQ(left[0], batch(2));
    EXPECT_FALSE(store.upload_running.load());
}

TEST_F(Upload, SwitchingOffDuringARunStopsItsNextBatches) {
    queue_batches(4);
    // The user turns usage statistics off during the pause after the second batch.
    settings.wait = [this](std::chrono::milliseconds ms) {
        waits.push_back(ms);
        // The wait still returns true, so nothing but the switch can stop the run: it has to be
        // read again before each batch, not just at the start.
        if (waits.size() == 2) EXPECT_TRUE(write_telemetry_enabled(store, false).ok());
        return true;
    };
    run();
    EXPECT_EQ(service.seen().size(), 2u);
    const auto left = queue();
    ASSERT_EQ(left.size(), 2u);
    // Equality includes the attempted flag, so the third batch must not have been left marked.
    EXPECT_EQ(left[0], batch(3));
    EXPECT_FALSE(store.upload_running.load());
}

// The 500 leaves batch 1 queued as attempted. Later counts for the same day open a second batch,
// so the contents that went out under the first id stay the same when it is sent again.
TEST_F(Upload, AnAttemptedBatchTakesNoMoreCountsOfItsDay) {
    queue_batches(1);
    service.answer(500);
    run();
    const auto recorded = add_usage_to_queue(store, {0, 0, 4, 0}, static_cast<std::int64_t>(kNow));
    ASSERT_TRUE(recorded.ok());
    const auto q = queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], batch(1, true));
    EXPECT_EQ(q[1].day_ymd, "2024-06-10");
    EXPECT_EQ(q[1].deltas, (std::map<std::string, std::uint32_t>{{"photos_kept", 4}}));
}

// The hold is retryAfterSecs when that is a whole number above 60, and 60 seconds otherwise. For
// 3600, a run at kNow + 3599 sends nothing, and one at kNow + 3600 sends both batches: one refused
// request plus two more gives before + 3.
TEST_F(Upload, TooManyRequestsHoldsEveryRunOffForAtLeastAMinute) {
    const struct {
        std::string body;
        std::uint64_t hold;
    } cases[] = {
        {R"({"retryAfterSecs":30})", 60},     {R"({"retryAfterSecs":3600})", 3600},
        {R"({"retryAfterSecs":"3600"})", 60}, {R"({"retryAfterSecs":-5})", 60},
        {R"({"retryAfterSecs":90.5})", 60},   {"<html>busy</html>", 60},
    };
    for (const auto& c : cases) {
        // The hold lives in the store and would reach into the next case, whose clock is back at
        // kNow.
        store.next_upload_after_secs = 0;
        queue_batches(2);
        service.answer(429, c.body);
        const auto before = service.seen().size();
        run();
        EXPECT_EQ(service.seen().size(), before + 1) << c.body;
        EXPECT_EQ(store.next_upload_after_secs.load(), kNow + c.hold) << c.body;
        EXPECT_EQ(queue().size(), 2u);
        now = kNow + c.hold - 1;
        run();
        EXPECT_EQ(service.seen().size(), before + 1) << "held off: " << c.body;
        now = kNow + c.hold;
        run();
        EXPECT_EQ(service.seen().size(), before + 3) << c.body;
        now = kNow;
    }
}

TEST_F(Upload, NotSignedInLeavesTheQueueAsItWas) {
    const struct {
        std::optional<std::string> hash;
        std::optional<std::string> token;
        bool signed_in;
    } cases[] = {
        {std::string(kDeviceHash), std::string(kToken), false},
        {std::nullopt, std::string(kToken), true},
        {std::string(kDeviceHash), std::nullopt, true},
        {std::string(kDeviceHash), std::string(" \t\xE2\x80\x83 "), true},
    };
    for (const auto& c : cases) {
        queue_batches(2);
        const std::string before = read_file(queue_path);
        account.set_session(c.hash, c.token);
        if (!c.signed_in) account.sign_out();
        EXPECT_FALSE(account_request_credentials(account));
        run();
        EXPECT_TRUE(service.seen().empty());
        // The file must be identical to the byte, so a run has to look for credentials before it
        // marks a batch as attempted.
        EXPECT_EQ(read_file(queue_path), before);
    }
    // An attempted batch stays attempted: it may have reached the service before.
    std::vector<QueuedUsageBatch> q{batch(1, true)};
    ASSERT_TRUE(save_usage_queue(queue_path, q).ok());
    // The session with the blank token from the last case is still in force here, so this run
    // sends nothing either.
    run();
    EXPECT_EQ(queue(), q);
}

// After a 401 the run calls the renewal and sends the same batch again with the new token. The
// script has a single 401, so the repeat gets the default 200 and the batch leaves the queue.
TEST_F(Upload, AnUnauthorisedAnswerRenewsTheSessionOnce) {
    int renewals = 0;
    account.set_renewal([&](AccountState& state) {
        ++renewals;
        state.replace_access_token("renewed-token");
        return true;
    });
    queue_batches(1);
    service.answer(401);
    run();
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer renewed-token");
    EXPECT_EQ(seen[1].headers.at("x-device-key-hash"), kDeviceHash);
    EXPECT_EQ(seen[1].body, seen[0].body);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(renewals, 1);

    // A second refusal ends the run with the batch kept.
    queue_batches(2);
    service.answer(401);
    // One 401 is for the first try and one for the repeat after the renewal. That makes 2 + 2 = 4
    // requests so far, and a second renewal for the same batch is not attempted.
    service.answer(401);
    run();
    EXPECT_EQ(service.seen().size(), 4u);
    EXPECT_EQ(renewals, 2);
    EXPECT_EQ(queue().size(), 2u);

    // A renewal that signs the user out sends nothing more.
    account.set_renewal([](AccountState& state) {
        state.sign_out();
        return false;
    });
    // One 401 is enough here: the renewal returns false, so there is no repeat and the total rises
    // from 4 to 5.
    service.answer(401);
    run();
    EXPECT_EQ(service.seen().size(), 5u);
    EXPECT_EQ(queue().size(), 2u);
}

TEST_F(Upload, AnOversizedBatchIsDroppedUnsent) {
    auto big = batch(1);
    // Each counter takes 34 bytes in the JSON, about 6800 bytes in all. The assertion below makes
    // the test fail loudly if the limit is ever raised past that.
    for (int i = 0; i < 200; ++i) big.deltas[fmt::format("counter_with_a_long_name_{:04}", i)] = 1;
    ASSERT_GT(usage_batch_body(big).size(), kUploadBodyLimit);
    std::vector<QueuedUsageBatch> q{big, batch(2)};
    ASSERT_TRUE(save_usage_queue(queue_path, q).ok());
    run();
    const auto seen = service.seen();
    // Dropping the big batch does not end the run: the second one is still sent, and both are gone
    // from the queue.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].body.find(batch(2).batch_id), std::string::npos);
    EXPECT_TRUE(queue().empty());
}

TEST_F(Upload, NothingIsSentWhileSwitchedOffOrAnotherRunIsActive) {
    queue_batches(1);
    ASSERT_TRUE(write_telemetry_enabled(store, false).ok());
    run();
    EXPECT_TRUE(service.seen().empty());
    ASSERT_TRUE(write_telemetry_enabled(store, true).ok());
    // Stands in for a run on another thread. The refused run must leave the flag set, because it
    // belongs to the run that is active; clearing it would let a third one start alongside.
    store.upload_running = true;
    run();
    EXPECT_TRUE(service.seen().empty());
    EXPECT_TRUE(store.upload_running.load());
    store.upload_running = false;
    run();
    EXPECT_EQ(service.seen().size(), 1u);
}

// Nothing is expected to listen on port 1, so the connection fails and no status comes back. The
// batch is kept and marked as it would be after a 500, and the running flag is cleared on this
// path too.
TEST_F(Upload, NoAnswerKeepsTheBatchAttempted) {
    queue_batches(1);
    AccountState nobody_listens{"http://127.0.0.1:1"};
    nobody_listens.set_session(std::string(kDeviceHash), std::string(kToken));
    upload_usage_batches(store, nobody_listens, settings);
    const auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].attempted);
    EXPECT_FALSE(store.upload_running.load());
}

TEST_F(Upload, CredentialsNeverReachTheLog) {
    // Has to be in place before run(), so that the records of the upload are captured.
    base::log::ScopedCapture capture;
    queue_batches(2);
    service.answer(401);
    service.answer(500);
    run();
    // A log line added to the upload may give a status or a count, but not the token, the device
    // hash or the batch id.
    for (const auto& record : capture.sink().records()) {
        EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(kDeviceHash), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(batch(1).batch_id), std::string::npos) << record.message;
    }
}

// Any host will do over https, but plain http is accepted for loopback hosts alone. A host that
// merely begins with the loopback address, or a loopback name placed before an @, does not count.
// User info, a query and a trailing slash are refused, while a path is fine and the scheme may be
// in capitals.
TEST(AccountCredentials, OnlyASignedInUserWithHashTokenAndASafeServiceHasThem) {
    const struct {
        std::string url;
        bool usable;
    } urls[] = {
        {"https://accounts.example.com", true},
        {"https://accounts.example.com/api", true},
        {"HTTPS://accounts.example.com", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:9", true},
        {"http://[::1]:9", true},
        {"http://accounts.example.com", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost@evil.example", false},
        {"https://user:pw@accounts.example.com", false},
        {"https://accounts.example.com/", false},
        {"https://accounts.example.com?x=1", false},
        {"ftp://accounts.example.com", false},
        {"file:///etc", false},
        {"", false},
    };
    for (const auto& c : urls) {
        AccountState state{c.url};
        state.set_session("hash", "  token  ");
        const auto credentials = account_request_credentials(state);
        EXPECT_EQ(credentials.has_value(), c.usable) << c.url;
        if (credentials) {
            EXPECT_EQ(credentials->base_url, c.url);
            EXPECT_EQ(credentials->device_key_hash, "hash");
            EXPECT_EQ(credentials->access_token, "  token  ") << "passed on untrimmed";
        }
    }
    // The application starts signed out: nothing is ever sent in a user's name.
    AccountState fresh;
    EXPECT_FALSE(fresh.signed_in());
    EXPECT_FALSE(account_request_credentials(fresh));
}

}  // namespace
}  // namespace tavo::desktop
