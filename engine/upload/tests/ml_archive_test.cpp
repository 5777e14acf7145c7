// Training-data archives: the tar files the builder writes, read back with libarchive; how
// members split across archives at the content limit; and the upload jobs against a fake
// cloud service and object store on loopback, at most two at a time, with Low Data Mode,
// refused uploads and the marks they leave.

#include "engine/upload/ml_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"
#include "db/tests/test_support.hpp"
#include "engine/analytics/analytics.hpp"
#include "feature-flags/feature_flag.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::upload::ml_archive_test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;
using cloud::testing::run_sync;
using db::testing::TempDir;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One archive member as read back. The defaulted comparison covers all four fields, so a single
// EXPECT_EQ checks name, content, mode and time together.
struct Member {
    std::string name;
    std::string bytes;
    unsigned mode = 0;
    std::int64_t mtime = -1;
    friend bool operator==(const Member&, const Member&) = default;
};

// Reads straight from the caller's bytes, which must stay alive until the reader is freed. The
// loop ends at the first result other than ARCHIVE_OK, be it the end of the archive or an error,
// so callers compare the number or list of members as well.
std::vector<Member> read_tar(const std::string& bytes) {
    std::vector<Member> out;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        Member m;
        m.name = archive_entry_pathname(entry);
        m.mode = archive_entry_perm(entry);
        m.mtime = archive_entry_mtime(entry);
        // The buffer takes its size from the member's header; an empty member has no data to read.
        std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
        if (!data.empty()) archive_read_data(a, data.data(), data.size());
        m.bytes = std::move(data);
        out.push_back(std::move(m));
    }
    archive_read_free(a);
    return out;
}

// A file that cannot be opened gives an empty string, not a failure.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

data::Asset asset(int n) {
    data::Asset a;
    a.id = uid(n);
    return a;
}

TEST(MlArchiveBuilder, MembersReadBackAsGnuTarWithLongNames) {
    TempDir dir;
    auto builder = MlArchiveBuilder::start(dir.path());
    ASSERT_TRUE(builder.ok());
    // The file exists as soon as the builder starts, before any member is added.
    EXPECT_TRUE(fs::exists(dir / ".0.tar"));
    // 124 characters do not fit the 100-byte name field of a tar header, so this name needs the
    // GNU long-name record.
    const std::string long_name = std::string(120, 'n') + ".jpg";
    ASSERT_TRUE(builder->add("a.jpg", "abc", asset(1)).ok());
    // 513 bytes is one more than a tar block, so the content takes two blocks, the second padded
    // with 511 bytes.
    ASSERT_TRUE(builder->add(long_name, std::string(513, 'x'), asset(2)).ok());
    // The source kept beside a member may be a file path instead of an asset.
    ASSERT_TRUE(builder->add("empty", "", fs::path("/e")).ok());
    auto archive = builder->finish();
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(archive->path, dir / ".0.tar");
    ASSERT_EQ(archive->items.size(), 3u);
    EXPECT_EQ(std::get<data::Asset>(archive->items[1]).id, uid(2));

    const std::string bytes = slurp(archive->path);
    EXPECT_EQ(bytes.size() % 512, 0u);
    EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));  // the GNU magic and version
    // Offset 100 of the first header is the mode field: seven octal digits and a NUL.
    EXPECT_EQ(bytes.substr(100, 8), std::string("0000644\0", 8));
    // Two zero blocks of 512 bytes mark the end of a tar file.
    EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
    const auto members = read_tar(bytes);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0], (Member{"a.jpg", "abc", 0644, 0}));
    EXPECT_EQ(members[1].name, long_name);
    EXPECT_EQ(members[1].bytes, std::string(513, 'x'));
    EXPECT_EQ(members[2].name, "empty");
    EXPECT_TRUE(members[2].bytes.empty());
}

// An archive closes when its content plus the next member would equal or pass the limit. With a
// limit of 100, 60 and 40 make 100 and are split, while 60 and 39 make 99 and stay together. Only
// member content counts: a single 512-byte tar header would already exceed this limit.
TEST(MlArchiveBuilder, AnArchiveClosesBeforeItsContentWouldReachTheLimit) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::vector<std::vector<std::size_t>> archives;  // member sizes per archive
    };
    // The limit scaled down from 100,000,000 to 100.
    const std::vector<Case> cases = {
        {{60, 40}, {{60}, {40}}},
        {{60, 39}, {{60, 39}}},
        // A first member at the limit leaves ".0.tar" empty and fills the next one alone.
        {{100, 5}, {{}, {100}, {5}}},
        {{150}, {{}, {150}}},
        {{}, {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sizes));
        TempDir dir;
        auto builder = MlArchiveBuilder::start(dir.path(), 100);
        ASSERT_TRUE(builder.ok());
        std::vector<MlImageArchive> out;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Asked before add, because add changes the size the answer depends on. The two must
            // agree on whether this member closes the open archive.
            const bool closes = builder->closes_before(c.sizes[i]);
            auto closed = builder->add(fmt::format("m{}", i), std::string(c.sizes[i], 'b'),
                                       fs::path(fmt::format("/f{}", i)));
            ASSERT_TRUE(closed.ok());
            EXPECT_EQ(closes, closed->has_value());
            // The archive handed back is the one just closed; the member passed to add is already
            // in its successor.
            if (*closed) out.push_back(std::move(**closed));
        }
        // The archive still open comes from finish, so there is always one more archive than there
        // were closings, even when nothing was added.
        auto last = builder->finish();
        ASSERT_TRUE(last.ok());
        out.push_back(std::move(*last));
        ASSERT_EQ(out.size(), c.archives.size());
        for (std::size_t a = 0; a < out.size(); ++a) {
            // Numbers rise by one per archive, and an archive left empty uses up its number too.
            EXPECT_EQ(out[a].path, dir / fmt::format(".{}.tar", a));
            std::vector<std::size_t> got;
            for (const auto& m : read_tar(slurp(out[a].path))) got.push_back(m.bytes.size());
            EXPECT_EQ(got, c.archives[a]);
            EXPECT_EQ(out[a].items.size(), c.archives[a].size());
        }
        if (c.sizes.empty()) EXPECT_EQ(slurp(out[0].path), std::string(1024, '\0'));
    }
}

// A network monitor that reports one path, or never reports.
class FixedMonitor final : public os::NetworkPathMonitor {
  public:
    explicit FixedMonitor(std::optional<os::NetworkPath> path) : path_(path) {}
    // Reports from inside start, on the caller's thread and at most once. Without a path it stays
    // silent, which lets a test play a network that gives no answer.
    void start(std::function<void(const os::NetworkPath&)> on_update) override {
        if (path_) on_update(*path_);
    }
    void cancel() override {}

  private:
    std::optional<os::NetworkPath> path_;
};

// The path is captured by value, so the factory can make a fresh monitor at any later time.
os::NetworkPathMonitorFactory network(std::optional<os::NetworkPath> path) {
    return [path] { return std::make_unique<FixedMonitor>(path); };
}

// Keeps events in the order sent. The lock covers sends from several threads; tests read the list
// without it, after the job has ended.
class CountingSink final : public analytics::AnalyticsSink {
  public:
    base::Result<void> send_event(std::string_view topic, nlohmann::json data) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::string(topic), std::move(data));
        return base::ok();
    }
    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Runs upload jobs against two fake servers: `api` hands out upload URLs and `store` receives the
// PUT requests. The database holds project 1 with assets 1 to 3, so the marks a job leaves can be
// counted there.
class MlArchiveUploadTest : public ::testing::Test {
  public:
    void SetUp() override {
        auth.set({"tok", "1", "u"});
        db.project(1);
        for (int n = 1; n <= 3; ++n) db.asset(n, 1);
        store.act_as_object_store();
    }
    // The default is a path with no restriction set. Passing std::nullopt is different: it gives a
    // monitor that never reports.
    MlArchiveContext context(std::optional<os::NetworkPath> path = os::NetworkPath{}) {
        auto session = cloud::Session::create(boost::urls::url(api.base_url()), auth, std::nullopt);
        MlArchiveContext c;
        c.cloud = std::make_shared<const cloud::Session>(std::move(*session));
        c.blocking = blocking;
        c.pool = db.pool();
        c.analytics = sink;
        c.network = network(path);
        return c;
    }
    // Queues n replies, each with its own store path, such as /ml/preview-0.tar and
    // /ml/preview-1.tar. The version given here shapes only that path; the version a job asks for
    // is checked separately through the request's query.
    void offer_urls(const std::string& version, int n = 3) {
        std::vector<FakeReply> replies;
        for (int i = 0; i < n; ++i) {
            replies.push_back(FakeReply::json(
                200, fmt::format(R"({{"data":{{"type":"uploads","id":"u","attributes":)"
                                 R"({{"upload-url":"{}/ml/{}-{}.tar?X-Sig=1"}}}}}})",
                                 store.base_url(), version, i)));
        }
        api.on("GET", "/api/ml-data-upload/" + uid(1).to_hyphenated(), std::move(replies));
    }
    // Each call starts a new builder in the same folder, and each builder begins with ".0.tar".
    // Renaming the finished file keeps the next call from writing over it, and the path inside the
    // archive must follow the rename because the job finds the file through it.
    MlImageArchive archive_of(std::vector<int> assets) {
        auto builder = MlArchiveBuilder::start(dir.path());
        for (int n : assets) (void)builder->add(fmt::format("{}.jpg", n), "jpeg", asset(n));
        auto a = builder->finish();
        fs::rename(a->path, dir / fmt::format(".{}.tar", ++archives));
        a->path = dir / fmt::format(".{}.tar", archives);
        return std::move(*a);
    }
    // Counts the assets whose status has the bit of value 8 set, over the whole table.
    std::int64_t marked() {
        return db.integer("SELECT COUNT(*) FROM assets WHERE (status & 8) != 0");
    }

    TestDb db;
    TempDir dir;
    FakeCloud api;
    FakeCloud store;
    cloud::AuthStore auth;
    std::shared_ptr<base::BlockingPool> blocking = std::make_shared<base::BlockingPool>("t", 2);
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    // Raised before use, so the first archive becomes ".101.tar", well away from the low numbers
    // the builder gives out.
    int archives = 100;
};

TEST_F(MlArchiveUploadTest, APreviewArchiveIsPutMarkedReportedAndDeleted) {
    offer_urls("preview");
    auto archive = archive_of({1, 2});
    // Size and path are taken now, since the job takes over the archive and deletes its file.
    const auto size = fs::file_size(archive.path);
    const auto path = archive.path;
    // A job returns an optional error; an empty one means success.
    auto outcome = run_sync(preview_upload_job(context(), uid(1))(std::move(archive)));
    ASSERT_FALSE(outcome.has_value()) << outcome->to_error().chain();
    EXPECT_EQ(api.last()->target,
              "/api/ml-data-upload/" + uid(1).to_hyphenated() + "?version=preview.v1");
    const auto put = store.last().value();
    EXPECT_EQ(put.header("content-type"), "application/tar");
    EXPECT_EQ(put.header("content-length"), std::to_string(size));
    // The URL carries its own signature in the query, so the session's token must not go along to
    // the store.
    EXPECT_FALSE(put.has_header("authorization"));
    EXPECT_EQ(read_tar(put.body).size(), 2u);
    EXPECT_EQ(marked(), 2);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "ml_upload_speed");
    const auto& e = sink->events[0].second;
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(e.at("project_id"), uid(1).to_hyphenated());
    EXPECT_EQ(e.at("version"), "preview.v1");
    EXPECT_EQ(e.at("file_size_bytes"), size);
    // A loopback upload can take less than a millisecond. The speed is then reported as 0.0
    // instead of being divided by zero.
    if (e.at("duration_ms") == 0) EXPECT_EQ(e.at("bytes_per_second"), 0.0);
}

TEST_F(MlArchiveUploadTest, LowDataModeARefusedUploadAndBwArchivesEndAsThePartsSay) {
    // `text` is read in three ways: for a cancelled job it is the log line, for a failed one the
    // error message, and when empty it means the upload must succeed.
    struct Case {
        const char* name;
        std::optional<os::NetworkPath> path;
        bool bw;
        bool refuse;
        bool cancelled;
        std::string text;
        std::int64_t marked;
    };
    const std::vector<Case> cases = {
        {"low data mode", os::NetworkPath{true, false}, false, false, true,
         "Low data mode is on, skipping ML previews upload", 0},
        {"no answer from the network", std::nullopt, false, false, true,
         "Failed to check low data mode, skipping ML previews upload", 0},
        {"black-and-white in low data mode", os::NetworkPath{true, false}, true, false, true,
         "Low data mode is on, skipping ML bw data upload", 0},
        {"a refused preview upload", os::NetworkPath{}, false, true, false,
         "Failed to upload ML previews: Pre-signed upload returned non-success status 403 "
         "Forbidden: expired",
         0},
        {"a black-and-white upload", os::NetworkPath{}, true, false, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer_urls(c.bw ? "bw" : "preview");
        if (c.refuse) {
            // Refuses every preview URL on offer, so the result does not depend on which one the
            // job is given. The last case puts to bw paths and is not affected.
            for (int i = 0; i < 3; ++i)
                store.on("PUT", fmt::format("/ml/preview-{}.tar", i),
                         FakeReply::text(403, "expired"));
        }
        base::log::ScopedCapture log(base::log::Level::Info);
        // The store counts requests across all cases, so each case looks at the difference.
        const std::size_t before = store.request_count();
        auto archive = archive_of({1, 2});
        const auto path = archive.path;
        auto job = c.bw ? bw_upload_job(context(c.path), uid(1))
                        : preview_upload_job(context(c.path), uid(1));
        auto outcome = run_sync(job(std::move(archive)));
        // Zero in every case: cancelled and refused uploads leave no mark, and neither does a
        // black-and-white upload that succeeds.
        EXPECT_EQ(marked(), c.marked);
        if (c.text.empty()) {
            EXPECT_FALSE(outcome.has_value());
            EXPECT_THAT(api.last()->target, HasSubstr("?version=bw.v1"));
            EXPECT_EQ(store.request_count() - before, 1u);
            continue;
        }
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->is_cancelled(), c.cancelled);
        // A cancelled job gives its reason in the log at Info level and stops before anything
        // reaches the store.
        if (c.cancelled) {
            EXPECT_TRUE(log->contains(base::log::Level::Info, c.text));
            EXPECT_EQ(store.request_count(), before);
            EXPECT_TRUE(fs::exists(path));  // left for its folder's removal
        } else {
            EXPECT_EQ(outcome->message(), c.text);
        }
    }
    // No speed is ever reported for black-and-white archives.
    for (const auto& [topic, data] : sink->events) EXPECT_NE(data.value("version", ""), "bw.v1");
}

// Five jobs are offered and the fourth fails. Depending on which of the running jobs ends first,
// the failure shows up in make_room before the fifth starts or in finish after it, so `result` is
// set on both ways out and up to five starts are accepted.
TEST_F(MlArchiveUploadTest, AtMostTwoJobsRunAndTheFirstFailureStopsTheRun) {
    asio::io_context io;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> started{0};
    auto job = [&](MlImageArchive a) -> asio::awaitable<std::optional<MlUploadError>> {
        const int n = ++started;
        // The one thread in run_for drives all jobs, and nothing suspends between this read and
        // write, so no other job can slip in between.
        most = std::max(most.load(), ++running);
        // The wait suspends the job while it counts as running, which gives the others a chance to
        // overlap with it.
        asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
        co_await t.async_wait(asio::use_awaitable);
        --running;
        if (a.path.filename() == "fail") co_return MlUploadError::upload(base::Error("boom"));
        (void)n;
        co_return std::nullopt;
    };
    std::optional<MlUploadError> result;
    bool finished = false;
    auto run = [&]() -> asio::awaitable<void> {
        MlArchiveUploads uploads(io.get_executor(), job);
        for (int i = 0; i < 5; ++i) {
            // Waits until a slot is free, or returns the error of a job that failed. It has to
            // come before each start, which is what keeps the number in progress below two at that
            // point.
            if (auto e = co_await uploads.make_room()) {
                result = e;
                co_return;
            }
            EXPECT_LT(uploads.in_progress(), 2u);
            uploads.start(MlImageArchive{i == 3 ? fs::path("fail") : fs::path("ok"), {}});
        }
        result = co_await uploads.finish();
        finished = true;
    };
    asio::co_spawn(io, run(), asio::detached);
    // Returns as soon as no work is left; the ten seconds only bound a run that hangs. The
    // coroutine refers to locals of this test, which stay alive until this call is over.
    io.run_for(10s);
    EXPECT_EQ(most.load(), 2);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->message(), "Failed to upload ML previews: boom");
    EXPECT_LE(started.load(), 5);
}

// Calls the collector three times: without consent, with consent, and with the flag off. All three
// return success, so the difference shows in the requests, the log and the archive.
TEST_F(MlArchiveUploadTest, BlackAndWhiteFilesNeedConsentAndKeepTheirNamesApart) {
    feature_flags::FeatureFlags flags;
    flags.replace({feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::UploadMlPreviews)});
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the collector reads it.
    std::ofstream(dir / "a" / "same.png") << "first";
    std::ofstream(dir / "b" / "same.png") << "second";
    // Two files share a name, and the missing one sits between them. It still takes up index 1, so
    // the archived names start with 0 and 2.
    const std::vector<fs::path> paths{dir / "a" / "same.png", dir / "missing.png",
                                      dir / "b" / "same.png"};
    TempDir temp;

    // The user has not consented: nothing is read or sent.
    api.on("GET", "/api/user",
           {FakeReply::json(200, R"({"data":{"type":"users","id":"u","attributes":)"
                                 R"({"preferences":{"opt-in-image-data-collection":false}}}})"),
            FakeReply::json(200, R"({"data":{"type":"users","id":"u","attributes":)"
                                 R"({"preferences":{"opt-in-image-data-collection":true}}}})")});
    // The two replies are used in order, so consent is asked for again on each call: the first
    // answer refuses, the second allows.
    ASSERT_TRUE(run_sync(collect_ml_bw_data(context(), flags, uid(1), paths, temp.path())).ok());
    EXPECT_EQ(store.request_count(), 0u);

    offer_urls("bw");
    base::log::ScopedCapture log(base::log::Level::Info);
    auto sent = run_sync(collect_ml_bw_data(context(), flags, uid(1), paths, temp.path()));
    ASSERT_TRUE(sent.ok()) << sent.error().chain();
    const auto members = read_tar(store.last()->body);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0], (Member{"0-same.png", "first", 0644, 0}));
    EXPECT_EQ(members[1], (Member{"2-same.png", "second", 0644, 0}));
    // A file that cannot be read is skipped with a warning; the others are still sent and the call
    // succeeds.
    EXPECT_TRUE(log->contains(base::log::Level::Warn,
                              "Failed to read file " + (dir / "missing.png").string()));
    EXPECT_TRUE(log->contains("Successfully collected and uploaded ML bw data"));
    // Once the upload is done, no archive remains in the temporary folder.
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(marked(), 0);

    // With the flag off nothing is asked of the service.
    const auto asked = api.request_count();
    ASSERT_TRUE(run_sync(collect_ml_bw_data(context(), feature_flags::FeatureFlags{}, uid(1), paths,
                                            temp.path()))
                    .ok());
    // The flag is checked before consent, so not even the user's preferences are requested.
    EXPECT_EQ(api.request_count(), asked);
}

}  // namespace
}  // namespace tavo::engine::upload::ml_archive_test
