/*
 * Drives the catalog and photo search with in-process requests and a sink that records what it
 * sends. SearchRun runs one whole search on a local io_context, and its on_send hook lets a test
 * refuse a message, switch a flag or request a stop in the middle of a walk. The tests compare the
 * exact messages per drive, from ScanStarted through the finds to Complete, and count the requests
 * read. The last two cover mounted drives and the check that a catalog file opens.
 */
#include "engine/scan/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/scan/tests/tree.hpp"

namespace tavo::engine::scan {
namespace {

namespace fs = std::filesystem;
using Kind = CatalogScanEgress::Kind;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;
using testing::write_file;

const FeatureFlag kDisableBackground(FeatureFlagKind::DisableCatalogDiscoveryOnStartup);

// Throws on a path that the request parser refuses, so a bad test path fails the test at once
// instead of passing for a result of the search.
base::RequestPath checked(const fs::path& drive) {
    auto path = base::parse_request_path("drive_to_scan", drive.string());
    if (!path.ok()) throw std::runtime_error(path.error().chain());
    return std::move(path).value();
}
CatalogScanIngress requested(const fs::path& drive) {
    return {checked(drive), CatalogScanPurpose::Requested};
}
CatalogScanIngress background(const fs::path& drive) {
    return {checked(drive), CatalogScanPurpose::Background};
}

// One search over in-process requests, collecting what it sends.
struct SearchRun {
    // Read by the search while it runs, so replacing the flags from on_send takes effect in
    // mid-walk.
    feature_flags::FeatureFlags flags;
    // Each entry is a Result, so a request that failed to decode can be queued like any other.
    std::deque<base::Result<CatalogScanIngress>> requests;
    std::vector<CatalogScanEgress> sent;
    std::size_t requests_read = 0;
    // Called before each message is taken; an error refuses the message.
    std::function<base::Result<void>(const CatalogScanEgress&)> on_send;
    base::StopSource shutdown;

    base::Result<void> go() {
        boost::asio::io_context io;
        base::BlockingPool blocking("catalog-test", 2);
        std::optional<base::Result<void>> result;
        CatalogScanRequests next =
            [this]() -> boost::asio::awaitable<std::optional<base::Result<CatalogScanIngress>>> {
            // An empty optional tells the search that no more requests will come. It is returned
            // before the counter is touched, so requests_read covers real requests only.
            if (requests.empty()) co_return std::nullopt;
            ++requests_read;
            auto item = std::move(requests.front());
            requests.pop_front();
            co_return item;
        };
        CatalogScanSink sink =
            [this](const CatalogScanEgress& message) -> boost::asio::awaitable<base::Result<void>> {
            // A refused message returns before the push below, so sent holds only what the
            // receiver accepted.
            if (on_send) {
                auto accepted = on_send(message);
                if (!accepted.ok()) co_return accepted;
            }
            sent.push_back(message);
            co_return base::Result<void>();
        };
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // Capturing by reference works because io.run() below drives the coroutine while
                // these locals are still alive.
                result = co_await scan_drive_for_catalogs_and_images(flags, blocking, next, sink,
                                                                     shutdown.token());
            },
            boost::asio::detached);
        io.run();
        // The result stays empty if the coroutine never got past its co_await, for instance
        // because an exception escaped, which the detached token discards.
        return result ? std::move(*result) : base::Error("the search never ended");
    }
};

// The middle of one drive's messages (between ScanStarted and Complete), sorted, since
// the walk lists entries in the file system's order.
std::vector<CatalogScanEgress> found_sorted(std::vector<CatalogScanEgress> messages) {
    // Orders by kind first and then by path, so catalogs come before photos. Paths compare by
    // character value, which puts "Catalog.lrcat" ahead of "sub/notes.lrcat".
    std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
        return std::tie(a.kind, a.path) < std::tie(b.kind, b.path);
    });
    return messages;
}

class CatalogScanTest : public ::testing::Test {
  protected:
    db::testing::TempDir dir_;
    fs::path drive() const { return dir_.path() / "drive"; }
};

TEST_F(CatalogScanTest, ReportsCatalogsThatOpenAndPhotosInWalkOrderBetweenStartAndComplete) {
    const auto d = drive();
    // A catalog is checked by opening it alone, which reads nothing: any file passes.
    for (const char* name : {"Catalog.lrcat", "sub/notes.lrcat", "sub/deeper/IMG_0001.cr3", "a.JPG",
                             "b.heic", "c.hif", "Catalog.LRCAT", "IMG_0001.xmp", ".jpg", "README",
                             ".hidden/x.jpg", "not\xff-utf8.lrcat", "e.lrcat.xmp"}) {
        // Four photos and two catalogs are to be found. Photo extensions match in either case, as
        // a.JPG shows, but Catalog.LRCAT does not count as a catalog. A bare .jpg, the photo in
        // the hidden folder and the .xmp files are passed over.
        write_file(d / name);
    }
    base::log::ScopedCapture capture;
    SearchRun run;
    run.requests.emplace_back(requested(d));
    ASSERT_TRUE(run.go().ok());

    // Has to stop the test on failure: the range below drops the first and last message and is
    // valid only with at least two.
    ASSERT_GE(run.sent.size(), 2u);
    EXPECT_EQ(run.sent.front(), (CatalogScanEgress{Kind::ScanStarted, d.string()}));
    EXPECT_EQ(run.sent.back(), (CatalogScanEgress{Kind::Complete, d.string()}));
    const std::vector<CatalogScanEgress> middle(run.sent.begin() + 1, run.sent.end() - 1);
    EXPECT_THAT(
        found_sorted(middle),
        ::testing::ElementsAre(
            CatalogScanEgress{Kind::Discovered, (d / "Catalog.lrcat").string()},
            CatalogScanEgress{Kind::Discovered, (d / "sub/notes.lrcat").string()},
            CatalogScanEgress{Kind::DiscoveredImage, (d / "a.JPG").string()},
            CatalogScanEgress{Kind::DiscoveredImage, (d / "b.heic").string()},
            CatalogScanEgress{Kind::DiscoveredImage, (d / "c.hif").string()},
            CatalogScanEgress{Kind::DiscoveredImage, (d / "sub/deeper/IMG_0001.cr3").string()}));
    // Comes from the catalog whose name is not valid UTF-8: its extension fits, but it cannot be
    // opened. It is left out of the messages and the walk goes on.
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "could not open lrcat"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "walking " + d.string() + " to look for catalogs"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "walking " + d.string() + " completed"));
}

TEST_F(CatalogScanTest, DrivesAreServedOneAfterTheOtherAndAnEmptyDriveGivesStartAndComplete) {
    const auto first = dir_.path() / "first";
    const auto second = dir_.path() / "second";
    write_file(first / "x.dng");
    // The directory exists but is empty, unlike a missing drive, which would end the search with
    // an error.
    fs::create_directories(second);
    SearchRun run;
    run.requests.emplace_back(requested(first));
    run.requests.emplace_back(requested(second));
    ASSERT_TRUE(run.go().ok());
    EXPECT_THAT(run.sent, ::testing::ElementsAre(
                              CatalogScanEgress{Kind::ScanStarted, first.string()},
                              CatalogScanEgress{Kind::DiscoveredImage, (first / "x.dng").string()},
                              CatalogScanEgress{Kind::Complete, first.string()},
                              CatalogScanEgress{Kind::ScanStarted, second.string()},
                              CatalogScanEgress{Kind::Complete, second.string()}));
}

TEST_F(CatalogScanTest, TheFeatureFlagSilencesBackgroundScansOnly) {
    const auto d = drive();
    write_file(d / "x.jpg");
    SearchRun run;
    run.flags.replace({kDisableBackground});
    run.requests.emplace_back(background(d));
    run.requests.emplace_back(requested(d));
    ASSERT_TRUE(run.go().ok());
    // The background request is taken from the queue and dropped without a message, not even
    // ScanStarted; the requested scan of the same drive then runs in full.
    EXPECT_EQ(run.requests_read, 2u);
    EXPECT_THAT(run.sent, ::testing::ElementsAre(
                              CatalogScanEgress{Kind::ScanStarted, d.string()},
                              CatalogScanEgress{Kind::DiscoveredImage, (d / "x.jpg").string()},
                              CatalogScanEgress{Kind::Complete, d.string()}));
}

TEST_F(CatalogScanTest, AFlagSwitchedOnDuringABackgroundWalkCompletesTheDriveAtOnce) {
    const auto d = drive();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) write_file(d / name);
    SearchRun run;
    run.requests.emplace_back(background(d));
    run.on_send = [&run](const CatalogScanEgress& message) -> base::Result<void> {
        // Set while the first photo is being delivered, so the walk has already started when the
        // flag changes.
        if (message.kind == Kind::DiscoveredImage) run.flags.replace({kDisableBackground});
        return {};
    };
    ASSERT_TRUE(run.go().ok());
    // Four photos exist but only one is reported: ScanStarted, that photo and Complete. The client
    // still learns that the drive is done.
    ASSERT_EQ(run.sent.size(), 3u);
    EXPECT_EQ(run.sent[1].kind, Kind::DiscoveredImage);
    EXPECT_EQ(run.sent[2], (CatalogScanEgress{Kind::Complete, d.string()}));
}

TEST_F(CatalogScanTest, TheEngineShuttingDownEndsAWalkAtTheNextPath) {
    const auto d = drive();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) write_file(d / name);
    base::log::ScopedCapture capture;
    SearchRun run;
    run.requests.emplace_back(requested(d));
    // A second request, there to show that nothing more is read after the stop.
    run.requests.emplace_back(requested(d));
    run.on_send = [&run](const CatalogScanEgress& message) -> base::Result<void> {
        if (message.kind == Kind::DiscoveredImage) run.shutdown.request_stop();
        return {};
    };
    // A shutdown is not a failure: the search returns success although the walk was cut short.
    ASSERT_TRUE(run.go().ok());
    ASSERT_EQ(run.sent.size(), 2u);  // ScanStarted and the one find; no Complete
    EXPECT_EQ(run.sent[1].kind, Kind::DiscoveredImage);
    EXPECT_EQ(run.requests_read, 1u);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "walking " + d.string() + " cancelled during filesystem walk"));
}

TEST_F(CatalogScanTest, FailuresEndTheSearch) {
    const auto d = drive();
    write_file(d / "a.jpg");
    const auto missing = dir_.path() / "no-such-drive";
    struct Case {
        std::string name;
        std::vector<base::Result<CatalogScanIngress>> requests;
        std::function<base::Result<void>(const CatalogScanEgress&)> on_send;
        std::string error;
        std::vector<CatalogScanEgress> sent;
        // How many requests must have been read by the time the search ends, the failing one
        // included.
        std::size_t read;
    };
    // ScanStarted goes out before the drive is checked, so even a missing drive has one message.
    // When the sink refuses the first photo, that photo is absent from the expected list, since
    // only accepted messages are recorded. A refusal of ScanStarted itself leaves the list empty.
    const std::vector<Case> cases = {
        {"a drive that does not exist; the next request is never read",
         {requested(missing), requested(d)},
         {},
         "drive '" + missing.string() + "' does not exist, aborting",
         {{Kind::ScanStarted, missing.string()}},
         1},
        {"a request that did not decode",
         {base::Error("websocket deserialization error"), requested(d)},
         {},
         "websocket deserialization error",
         {},
         1},
        {"the receiving side is gone during the walk",
         {requested(d), requested(d)},
         [](const CatalogScanEgress& m) -> base::Result<void> {
             if (m.kind == Kind::DiscoveredImage) return base::Error("connection closed");
             return {};
         },
         "connection closed",
         {{Kind::ScanStarted, d.string()}},
         1},
        {"the receiving side is gone at the start",
         {requested(d)},
         [](const CatalogScanEgress&) -> base::Result<void> {
             return base::Error("connection closed");
         },
         "connection closed",
         {},
         1},
    };
    for (const auto& c : cases) {
        SearchRun run;
        // Copied one by one because the case is const, while the run empties its own queue.
        for (const auto& r : c.requests) run.requests.push_back(r);
        run.on_send = c.on_send;
        auto result = run.go();
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
        EXPECT_EQ(run.sent, c.sent) << c.name;
        EXPECT_EQ(run.requests_read, c.read) << c.name;
    }
}

// Drives the engine found mounted, searched as their mount paths read: a trailing
// separator (which no client's path may have) and all. One ejected before its turn gets
// its Complete and the search goes on; every one is a background search, which the feature
// flag silences.
TEST_F(CatalogScanTest, MountedDrivesAreSearchedAsTheirMountPathsRead) {
    const auto card = dir_.path() / "card";
    write_file(card / "x.jpg");
    // The messages about the drive must repeat this trailing slash, while the photo's path has a
    // single separator: joining "card/" and "x.jpg" gives "card/x.jpg".
    const std::string mount = card.string() + "/";
    // Never created, so it stands for a drive ejected before its turn.
    const std::string gone = (dir_.path() / "gone").string() + "/";
    struct Case {
        std::string name;
        std::vector<FeatureFlag> flags;
        std::vector<CatalogScanEgress> sent;
    };
    for (const auto& c : std::vector<Case>{
             {"searched",
              {},
              {{Kind::ScanStarted, gone},
               {Kind::Complete, gone},
               {Kind::ScanStarted, mount},
               {Kind::DiscoveredImage, (card / "x.jpg").string()},
               {Kind::Complete, mount}}},
             {"silenced", {kDisableBackground}, {}},
         }) {
        // The missing drive comes first; the messages for the second one prove that the search
        // went on after it.
        std::deque<fs::path> drives{fs::path(gone), fs::path(mount)};
        std::vector<CatalogScanEgress> sent;
        feature_flags::FeatureFlags flags;
        flags.replace(c.flags);
        MountedDriveRequests next = [&drives]() -> boost::asio::awaitable<std::optional<fs::path>> {
            if (drives.empty()) co_return std::nullopt;
            auto drive = std::move(drives.front());
            drives.pop_front();
            co_return drive;
        };
        CatalogScanSink sink =
            [&sent](
                const CatalogScanEgress& message) -> boost::asio::awaitable<base::Result<void>> {
            sent.push_back(message);
            co_return base::Result<void>();
        };
        boost::asio::io_context io;
        base::BlockingPool blocking("catalog-test", 2);
        std::optional<base::Result<void>> result;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                result = co_await scan_mounted_drives_for_catalogs_and_images(flags, blocking, next,
                                                                              sink);
            },
            boost::asio::detached);
        io.run();
        // Checked with ASSERT because the next line dereferences the optional.
        ASSERT_TRUE(result) << c.name;
        EXPECT_TRUE(result->ok()) << c.name << ": " << result->error().chain();
        // Holds for the silenced case too: the drives are still taken from the queue, only without
        // messages.
        EXPECT_TRUE(drives.empty()) << c.name;
        EXPECT_EQ(sent, c.sent) << c.name;
    }
}

TEST_F(CatalogScanTest, CatalogCandidatesAndTheirCheck) {
    // A candidate needs a name before the extension and exactly ".lrcat" as its end. ".lrcat"
    // alone has no stem, and "Catalog.lrcat.xmp" ends in another extension.
    for (const auto& [name, candidate] : std::vector<std::pair<std::string, bool>>{
             {"Catalog.lrcat", true},
             {"My Catalog-v13.lrcat", true},
             {"Catalog.LRCAT", false},
             {".lrcat", false},
             {"Catalog.lrcat-data", false},
             {"Catalog.lrcat.xmp", false},
             {"lrcat", false},
         }) {
        // Only the name matters, so none of these files is created.
        EXPECT_EQ(is_catalog_candidate(fs::path("/Volumes/X") / name), candidate) << name;
    }

    // Names that a URI reads specially still open their own file, and only it.
    for (const char* name : {"a?mode=rwc.lrcat", "b#frag.lrcat", "c%3f.lrcat", "d e.lrcat"}) {
        // Read as a URI, the first name would carry a query asking SQLite for a writable database
        // that it may create, and the second would be cut at the "#".
        write_file(dir_.path() / name);
        EXPECT_TRUE(check_catalog_opens(dir_.path() / name).ok()) << name;
    }
    // "%3f" is the escaped form of "?", so this is the name that "c%3f.lrcat" would turn into if
    // it were decoded. It must neither open nor have been created by the checks above.
    EXPECT_FALSE(check_catalog_opens(dir_.path() / "c?.lrcat").ok());
    EXPECT_FALSE(fs::exists(dir_.path() / "c?.lrcat"));
    EXPECT_FALSE(check_catalog_opens(dir_.path() / "missing.lrcat").ok());
    // The byte 0xff never occurs in valid UTF-8, so the check fails on converting the path, with a
    // message of its own.
    auto bad = check_catalog_opens(dir_.path() / "not\xff.lrcat");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to convert path to string");
}

}  // namespace
}  // namespace tavo::engine::scan
