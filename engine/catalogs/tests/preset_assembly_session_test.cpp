/*
 * Runs the preset assembly coroutine against fakes and checks the frames it writes, the log lines
 * it leaves and the result it ends with. `SessionHarness` owns the event loop and supplies each
 * service as a closure over its own public fields, so a test scripts a run by filling those
 * fields, calls `start()`, and then turns the loop with the `run_until` family. Nothing in the
 * session advances between those calls, which lets a test change flags, mount drives or read
 * frames without racing it. The first group of tests covers the drive events and the ways a
 * session ends; the second covers searching, indexing and matching moved photos. Two tests also
 * create real folders under the temporary directory, because a mounted drive is walked on disk and
 * not through the fake search.
 */
#include "engine/catalogs/preset_assembly/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/broadcast.hpp"
#include "base/log.hpp"
#include "engine/scan/scanner/scanner.hpp"
#include "xmp/date_time.hpp"

#include <unistd.h>

namespace tavo::engine::catalogs::preset_assembly {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Sets only the two fields these tests look at. A drive left without a uuid turns up in the
// checkpoint state under the key "unknown".
os::DriveInfo drive(std::optional<std::string> mount, std::optional<std::string> uuid = {}) {
    os::DriveInfo d;
    d.mount_path = std::move(mount);
    d.volume_uuid = std::move(uuid);
    return d;
}

// A session on a loop the test turns by hand: a fake drive listing, a mount-event broadcast
// the test publishes on, a front-end whose frames are collected and which can go away.
class SessionHarness {
    // Declared first so that it is destroyed last: the scanner is built with an executor of this
    // loop, and the loop has to outlive it.
    boost::asio::io_context io_;
    // Shared with the scanner, so a drive that `mount` inserts here is what the session sees in
    // its own state.
    std::shared_ptr<scan::MountedDrives> drives_;
    std::function<std::vector<os::DriveInfo>()> listing_;

  public:
    // `broadcast_capacity` is how many mount events a slow subscriber can fall behind before it
    // loses some; the test for missed events lowers it to 2.
    explicit SessionHarness(std::function<std::vector<os::DriveInfo>()> listing,
                            std::size_t broadcast_capacity = 16)
        : drives_(std::make_shared<scan::MountedDrives>(
              [this]() -> std::variant<std::vector<os::DriveInfo>, os::DiskError> {
                  // The flag and `listing_` are read at each call, so a test can still switch to
                  // failure after construction. Both members are initialised after `drives_`, so
                  // this closure must not be called before the constructor is done.
                  if (listing_fails) return os::DiskError::Unknown;
                  return listing_();
              })),
          listing_(std::move(listing)),
          mounts(base::broadcast::channel<scan::DriveEvent>(broadcast_capacity).first) {
        // A copy goes to the scanner and the harness keeps its own sender, so whatever a test
        // sends on `mounts` travels on the scanner's channel.
        auto tx = mounts;
        // Only the sending ends of the scan, watch, order and pause channels are kept. Their
        // receivers die with the temporaries, so nothing in these tests ever reads from them.
        scanner_ = std::make_shared<scan::scanner::Scanner>(scan::scanner::ScannerChannels{
            io_.get_executor(), base::mpsc::unbounded<scan::ProjectScanRequest>().first,
            base::mpsc::bounded<scan::WatchCmd>(1).first,
            base::watch::channel(scan::ScanOrder{}).first,
            base::mpsc::bounded<std::shared_ptr<scan::PauseBarrier>>(1).first, drives_,
            std::move(tx)});
        auto [in_tx, in_rx] = base::mpsc::unbounded<bool>();
        ingress_tx_ = std::move(in_tx);
        ingress_rx_ = std::move(in_rx);
    }

    // Wires the fakes and spawns the session, which does not run until the loop is turned. Call it
    // once per harness. The closures capture `this`, so the harness must stay where it is while
    // the session lives.
    void start() {
        PresetAssemblyServices services;
        services.scanner = scanner_;
        // The second value is the quiet time after which an idle session completes; the first test
        // measures it as 0.15 seconds. Raising it slows down each test that waits for a normal
        // end.
        services.timings = {20ms, 150ms};
        services.blocking = blocking_;
        // Stands in for the home search. The parameters are taken by value because the coroutine
        // may suspend and still needs them afterwards.
        services.spotlight = [this](std::string pattern, std::vector<std::string> excludes)
            -> boost::asio::awaitable<base::Result<std::vector<std::string>>> {
            // Recorded before the hold, so a search that is held up already counts in `searches`.
            searches.emplace_back(pattern, excludes);
            // Polls the flag with a short timer instead of blocking, which keeps the loop free for
            // the rest of the session. Clearing `hold_search` takes effect at the next 5 ms tick
            // without any signal.
            while (hold_search) {
                boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 5ms);
                co_await wait.async_wait(boost::asio::use_awaitable);
            }
            // The trailing newline is deliberate test data: the failed search test expects it to
            // survive in the session's error message.
            if (pattern == failing_pattern) co_return base::Error("boom\n");
            // A pattern no test filled in yields an empty list, since `operator[]` creates the
            // entry, so an unscripted search succeeds and finds nothing.
            co_return found[pattern];
        };
        // Stands in for the index builder: it sends a start event, yields for a moment, then sends
        // the result through the same sink. A failed build is reported as an outcome in that
        // result, while the coroutine itself still returns ok.
        services.build_index =
            [this](
                rurerizivo::lrcat_query::LrcatIndexRequest request,
                catalogs::LrcatIndexEventSink sink) -> boost::asio::awaitable<base::Result<void>> {
            // Logged on entry, before any hold, so the order in `builds` is the order in which
            // builds began, not the order in which they finished.
            builds.push_back(request);
            while (hold_builds) {
                boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 5ms);
                co_await wait.async_wait(boost::asio::use_awaitable);
            }
            // The start and the result carry the same run, so both events of a build agree on
            // batch, request time and catalog path.
            rurerizivo::LrcatIndexRun run{
                request.index_batch_id, request.requested_at, request.lrcat_path.string(), {}, {}};
            rurerizivo::LrcatIndexStart start;
            start.run = run;
            (void)sink.send({request.index_id, start});
            // The builds of a batch run side by side.
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 2ms);
            // Suspending between the two events gives the other builds of the batch a chance to
            // send theirs, so events of different catalogs can interleave.
            co_await wait.async_wait(boost::asio::use_awaitable);
            catalogs::LrcatIndexResult result;
            result.run = run;
            // Looked up by catalog path. A catalog without an entry succeeds with default values,
            // which means it has no missing images to match.
            if (auto it = outcomes.find(request.lrcat_path.string()); it != outcomes.end()) {
                result.outcome = it->second;
            } else {
                result.outcome = rurerizivo::LrcatIndexSuccess{};
            }
            (void)sink.send({request.index_id, result});
            co_return base::ok();
        };
        // Capture time of a photo found on disk, by its full path. A path that was not scripted
        // gives an error, as for a file whose time cannot be read.
        services.capture_times.known = [this](const std::filesystem::path& path)
            -> boost::asio::awaitable<base::Result<CaptureTime>> {
            if (auto it = known_times.find(path.string()); it != known_times.end()) {
                co_return it->second;
            }
            co_return base::Error("no capture time");
        };
        // Capture time as the catalog's own text, by image id alone. Two catalogs in one test
        // therefore need distinct ids if their times are to differ.
        services.capture_times.catalog_text = [this](const MissingImageId& missing)
            -> boost::asio::awaitable<base::Result<std::string>> {
            if (auto it = catalog_times.find(missing.lrcat_id); it != catalog_times.end()) {
                co_return it->second;
            }
            co_return base::Error("No such a row");
        };
        // The queued value is ignored: true means that a frame arrived and false that the
        // front-end closed its side.
        IngressNext next = [this]() -> boost::asio::awaitable<bool> {
            auto got = co_await base::async_recv(ingress_rx_);
            co_return got.ok();
        };
        EgressWrite write =
            [this](
                const PresetAssemblyEgress& egress) -> boost::asio::awaitable<base::Result<void>> {
            // Tested before encoding, so once the front-end is gone even a frame that cannot be
            // encoded reports a reset connection. Refused frames are not recorded, which is why
            // frame counts stand still after a close.
            if (front_end_gone) co_return base::Error("connection reset by peer");
            auto text = encode_egress(egress);
            // A failure to encode is returned as a write error. The case with the drive path that
            // is not UTF-8 depends on this route.
            if (!text.ok()) co_return std::move(text).error();
            // Parsed back from the encoded text, so the tests compare what would go over the wire
            // and not the structure that was passed in.
            frames.push_back(Json::parse(*text));
            times.push_back(std::chrono::steady_clock::now());
            co_return base::ok();
        };
        auto strand = boost::asio::make_strand(io_);
        boost::asio::co_spawn(strand,
                              preset_assembly_process(services, std::move(next), std::move(write)),
                              [this](const std::exception_ptr& thrown, base::Result<void> result) {
                                  // A thrown exception fails the test and returns from this
                                  // handler before `outcome` is set, so `run_to_end` then also
                                  // fails, at its time limit.
                                  ASSERT_FALSE(thrown);
                                  outcome = std::move(result);
                              });
    }

    // Turns the loop until `ready` holds or `limit` passed.
    bool run_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            // A loop that runs out of work stops, and `run_for` would then return at once without
            // doing anything until it is restarted.
            if (io_.stopped()) io_.restart();
            // One slice may handle many events, so several frames can arrive between two checks of
            // `ready`. Conditions should allow for overshoot, as the `>=` in `run_until_frames`
            // does.
            io_.run_for(2ms);
        }
        // Asked once more, so a condition met during the last slice still counts although the
        // limit has passed.
        return ready();
    }
    // True once the session has returned, whether with success or an error; tests check `outcome`
    // separately.
    bool run_to_end() {
        return run_until([this] { return outcome.has_value(); });
    }
    bool run_until_frames(std::size_t n) {
        return run_until([this, n] { return frames.size() >= n; });
    }

    // What the engine's mount handling does: the map first, then the event.
    void mount(const os::DriveInfo& d) {
        // The session copies the drive map into each frame's state, so inserting after the event
        // could announce a drive that its own frame does not list yet.
        run_sync(drives_->insert(d));
        // The first field of the event is false for a mount and true for an unmount.
        mounts.send({false, d});
    }
    void unmount(const os::DriveInfo& d) {
        run_sync(drives_->remove(d));
        mounts.send({true, d});
    }
    void front_end_sends_a_frame() { ingress_tx_.try_send(true); }
    // Closes both directions: later writes fail and the waiting read ends. Setting
    // `front_end_gone` alone leaves the read open, so the session then learns of it only from a
    // failed write.
    void front_end_closes() {
        front_end_gone = true;
        ingress_tx_.close();
    }

    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& f : frames) out.push_back(f["message"]["type"].get<std::string>());
        return out;
    }

    bool listing_fails = false;
    bool front_end_gone = false;
    // The home search: what each pattern finds, the pattern that fails, and whether the
    // search is held up.
    std::map<std::string, std::vector<std::string>> found;
    std::string failing_pattern;
    bool hold_search = false;
    // Each search in call order, as its pattern and the paths it was told to leave out.
    std::vector<std::pair<std::string, std::vector<std::string>>> searches;
    // Index builds: the requests seen, and each catalog's outcome (success by default).
    std::vector<rurerizivo::lrcat_query::LrcatIndexRequest> builds;
    bool hold_builds = false;
    std::map<std::string,
             std::variant<rurerizivo::LrcatIndexSuccess, rurerizivo::LrcatIndexFailure>>
        outcomes;
    // The two sides of the match: times of photos on disk by path, and times of missing images by
    // catalog id.
    std::map<std::string, CaptureTime> known_times;
    std::map<LrcatIdLocal, std::string> catalog_times;
    base::broadcast::Sender<scan::DriveEvent> mounts;
    std::vector<Json> frames;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Empty while the session runs, then its final result.
    std::optional<base::Result<void>> outcome;

  private:
    // On a loop of its own, so that the session does not move meanwhile.
    template <typename T>
    void run_sync(boost::asio::awaitable<T> work) {
        // `run()` returns only when the work is finished, so references held by `work` stay valid.
        // The work must not wait for anything on `io_`, which is not being turned here.
        boost::asio::io_context side;
        boost::asio::co_spawn(side, std::move(work), boost::asio::detached);
        side.run();
    }

    std::shared_ptr<scan::scanner::Scanner> scanner_;
    // A real pool with two threads of its own, so blocking work does not stall the loop the test
    // turns.
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("preset-assembly-test", 2);
    base::mpsc::Sender<bool> ingress_tx_;
    base::mpsc::Receiver<bool> ingress_rx_;
};

TEST(PresetAssemblySession, AQuietSessionSaysStartThenCompleteAndEnd) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    // The root is covered by the home search and a drive without a mount path cannot be
    // walked: neither is queued, so there is nothing to do.
    SessionHarness h(
        [] { return std::vector<os::DriveInfo>{drive("/", "ROOT"), drive(std::nullopt)}; });
    h.start();
    // Waiting for Start first makes sure the ingress frames below reach a session that is already
    // running.
    ASSERT_TRUE(h.run_until_frames(1));
    // What the front-end sends changes nothing.
    h.front_end_sends_a_frame();
    h.front_end_sends_a_frame();
    ASSERT_TRUE(h.run_to_end());
    ASSERT_TRUE(h.outcome->ok());
    EXPECT_EQ(h.types(), (std::vector<std::string>{"Start", "Complete", "End"}));
    const auto& start = h.frames[0];
    EXPECT_EQ(start["message"].dump(), R"({"type":"Start"})");
    const auto& state = start["checkpoint_state"];
    std::vector<std::string> keys;
    // `Json` keeps insertion order, so this compares the order of the keys on the wire as well as
    // their names.
    for (const auto& [k, v] : state.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"mounted_drives", "drives_in_progress",
                                              "found_lrc_catalogs", "indexing_in_progress",
                                              "indexed_lrc_catalogs", "total_seconds_elapsed",
                                              "rediscovered_assets"}));
    EXPECT_EQ(state["mounted_drives"].size(), 2u);
    EXPECT_EQ(state["mounted_drives"]["ROOT"]["mount_path"], "/");
    EXPECT_TRUE(state["mounted_drives"]["unknown"]["mount_path"].is_null());
    EXPECT_GE(state["total_seconds_elapsed"].get<double>(), 0.0);
    // Complete comes after more than the quiet time, measured from Start.
    EXPECT_GT(h.frames[1]["checkpoint_state"]["total_seconds_elapsed"].get<double>() -
                  state["total_seconds_elapsed"].get<double>(),
              0.15);
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "skipping main '/' drive on mac as it's covered by spotlight "
                                  "search"));
    EXPECT_FALSE(capture->contains("sending initial drive"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "mount/unmount task starting"));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Info, "Assembly has reached its done condition"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "preset assembly is all good, the done condition was reached "
                                  "and now we are ending as expected"));
}

TEST(PresetAssemblySession, DrivesComingAndGoingAreQueuedAndAnnounced) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    SessionHarness h(
        [] { return std::vector<os::DriveInfo>{drive("/", "ROOT"), drive("/media/old", "OLD")}; });
    // The drives wait behind a long home search.
    h.hold_search = true;
    h.start();
    // This line shows that the first listing has been read, so the card mounted next can only
    // become known through its event.
    ASSERT_TRUE(h.run_until([&] {
        return capture->contains(base::log::Level::Debug,
                                 "sending initial drive '/media/old' to catalog scan task");
    }));

    const auto card = drive("/media/card", "CARD");
    h.mount(card);
    ASSERT_TRUE(h.run_until_frames(2));
    const auto& mounted = h.frames[1];
    EXPECT_EQ(mounted["message"]["type"], "DriveMounted");
    EXPECT_EQ(mounted["message"]["data"]["mount_path"], "/media/card");
    // The frame's state already holds the drive the event announces.
    EXPECT_EQ(mounted["checkpoint_state"]["mounted_drives"]["CARD"]["volume_uuid"], "CARD");
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "sending mounted drive '/media/card' to catalog scan task"));

    // `unmount` takes the drive out of the map before it sends the event, hence a frame that
    // announces CARD but no longer lists it.
    h.unmount(card);
    ASSERT_TRUE(h.run_until_frames(3));
    EXPECT_EQ(h.frames[2]["message"]["type"], "DriveUnmounted");
    EXPECT_EQ(h.frames[2]["message"]["data"]["volume_uuid"], "CARD");
    EXPECT_FALSE(h.frames[2]["checkpoint_state"]["mounted_drives"].contains("CARD"));
    EXPECT_TRUE(capture->contains("drive unmounted 'Some(\"/media/card\")'"));

    // A mount the engine could not describe, and one without a mount path: announced only.
    h.mounts.send({false, std::nullopt});
    // Sent straight on the channel, past the drive map, so only the event path is exercised.
    h.mounts.send({false, drive(std::nullopt, "NOPATH")});
    ASSERT_TRUE(h.run_until_frames(5));
    EXPECT_EQ(h.frames[3]["message"].dump(), R"({"type":"DriveMounted","data":null})");
    EXPECT_TRUE(h.frames[4]["message"]["data"]["mount_path"].is_null());

    // The search runs and two drives wait for their walk, so the session stays open however
    // quiet it is.
    EXPECT_FALSE(h.run_until([&] { return h.outcome.has_value(); }, 600ms));
    EXPECT_EQ(h.types().back(), "DriveMounted");

    // The front-end leaves: the wait ends at once, the closing frames cannot be written, and
    // that is a normal end.
    h.front_end_closes();
    ASSERT_TRUE(h.run_to_end());
    EXPECT_TRUE(h.outcome->ok());
    // Still Start, the mount and unmount of the card, and the two bare mounts. `hold_search` was
    // never cleared, so the session also had to end with a search still under way.
    EXPECT_EQ(h.frames.size(), 5u);
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "FE dropped the connection, preset assembly is closing down"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "preset assembly is all good"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "FE dropped the websocket, aborting: connection reset by peer"));
    EXPECT_FALSE(capture->contains(base::log::Level::Error, "fatal"));
}

TEST(PresetAssemblySession, MissedMountEventsStillGetTheirDrivesSearched) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    SessionHarness h([] { return std::vector<os::DriveInfo>{}; }, 2);
    h.start();
    // Once a first mount is announced, the task waits for events.
    ASSERT_TRUE(h.run_until([&] { return capture->contains("mount/unmount task starting"); }));
    // Brings the frame count to two, Start and this mount, which the indices below build on.
    h.mount(drive("/media/first", "FIRST"));
    ASSERT_TRUE(h.run_until_frames(2));
    // Five mounts while the session does not run: the subscription keeps only two.
    for (int i = 0; i < 5; ++i) {
        // `mount` runs its map update on a side loop, so the session cannot drain events in
        // between. With room for two, the events of d0 to d2 are lost and those of d3 and d4
        // remain.
        h.mount(drive("/media/d" + std::to_string(i), "D" + std::to_string(i)));
    }
    ASSERT_TRUE(h.run_until_frames(4)) << h.frames.size();
    for (int i = 0; i < 5; ++i) {
        // All five are expected, though only two events survived, so the drives have to be
        // recovered from the shared map and not from the events.
        EXPECT_TRUE(capture->contains("sending missed drive '/media/d" + std::to_string(i) +
                                      "' to catalog scan task"))
            << i;
    }
    // The two events still held are announced as usual; their drives are not queued again.
    EXPECT_EQ(h.types(),
              (std::vector<std::string>{"Start", "DriveMounted", "DriveMounted", "DriveMounted"}));
    EXPECT_EQ(h.frames[2]["message"]["data"]["mount_path"], "/media/d3");
    // The first drive plus d0 to d4. The state comes from the map, so it lists even the three
    // drives whose events were lost and never announced.
    EXPECT_EQ(h.frames[3]["checkpoint_state"]["mounted_drives"].size(), 6u);
    EXPECT_FALSE(capture->contains("sending mounted drive '/media/d3'"));
    EXPECT_FALSE(capture->contains("sending mounted drive '/media/d4'"));
    h.front_end_closes();
    ASSERT_TRUE(h.run_to_end());
}

TEST(PresetAssemblySession, FailuresEndTheSessionAsTheyShould) {
    // One way to end a session. `frames` must match the written types exactly, while `error` is
    // only the beginning of the message.
    struct Case {
        const char* name;
        std::function<void(SessionHarness&)> act;  // after Start, or before start()
        bool before_start;
        std::vector<std::string> frames;
        std::optional<std::string> error;  // the session's error, none for a normal end
        std::string logged;
    };
    // The first two cases are fatal errors; the last two are failed writes, which count as a
    // normal end and are only logged. The undecodable drive is mounted before the start so that it
    // is already in the state of the first frame, and not even Start gets out.
    const std::vector<Case> cases = {
        {"the mount events stop",
         [](SessionHarness& h) { h.mounts.close(); },
         false,
         {"Start"},
         "Drive mount/unmount error: Ran out of drive state messages",
         "preset assembly hit a fatal error: Drive mount/unmount error: Ran out of drive state "
         "messages"},
        {"the drives cannot be listed",
         [](SessionHarness& h) { h.listing_fails = true; },
         true,
         {},
         "Could not populate DriveState: ",
         "preset assembly hit a fatal error: Could not populate DriveState: "},
        {"a drive path that is not UTF-8",
         [](SessionHarness& h) { h.mount(drive("/media/\xff", "BAD")); },
         true,
         {},
         std::nullopt,
         "FE dropped the websocket, aborting: error serializing websocket egress "
         "tavo_revera_engin::edit::preset_assembly::PresetAssemblyEgress"},
        {"a mount event after the front-end went",
         [](SessionHarness& h) {
             // Only writing is broken here. The mount that follows makes the session write, and
             // that write is how it finds out.
             h.front_end_gone = true;
             h.mount(drive("/media/late", "LATE"));
         },
         false,
         {"Start"},
         std::nullopt,
         "FE dropped the websocket, aborting: connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture and harness are new for each case, so a log line or frame from one case cannot
        // satisfy the next.
        base::log::ScopedCapture capture(base::log::Level::Info);
        SessionHarness h([] { return std::vector<os::DriveInfo>{}; });
        if (c.before_start) c.act(h);
        h.start();
        if (!c.before_start) {
            // A failed ASSERT leaves the whole test, so the remaining cases are not run; the trace
            // above names the case that stopped it.
            ASSERT_TRUE(h.run_until_frames(1));
            c.act(h);
        }
        ASSERT_TRUE(h.run_to_end());
        EXPECT_EQ(h.types(), c.frames);
        if (c.error) {
            ASSERT_FALSE(h.outcome->ok());
            // `rfind` with position 0 tests for a prefix, which leaves the detail after the
            // expected text open.
            EXPECT_EQ(h.outcome->error().message().rfind(*c.error, 0), 0u)
                << h.outcome->error().message();
        } else {
            EXPECT_TRUE(h.outcome->ok());
        }
        EXPECT_TRUE(capture->contains(c.logged));
    }
}

// A time on one fixed day, so tests differ only in the clock. Milliseconds become nanoseconds: 900
// gives 900,000,000. The result is dereferenced unchecked, so the arguments must form a valid
// time.
CaptureTime at(int hour, int minute, int second, int millis) {
    return *xmp::make_local_date_time(2019, 5, 4, hour, minute, second, millis * 1'000'000LL);
}

TEST(PresetAssemblyCatalogs, FoundCatalogsAreIndexedAndMovedImagesRediscovered) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    SessionHarness h([] { return std::vector<os::DriveInfo>{drive("/", "ROOT")}; });
    h.found["*.lrcat"] = {"/home/u/Pictures/A.lrcat", "/home/u/Pictures/B.lrcat"};
    h.found["*.JPG"] = {"/home/u/new/IMG_0001.JPG", "/home/u/new/IMG_0002.JPG"};
    rurerizivo::LrcatIndexSuccess success;
    success.total_image_count = 3;
    // Ids 5 and 6 get a catalog time below; 7 gets none, and its file is not among the photos
    // found, so it can never match.
    success.missing_images = {
        {5, "/old/IMG_0001.JPG"}, {6, "/old/IMG_0002.JPG"}, {7, "/old/img_0003.jpg"}};
    h.outcomes["/home/u/Pictures/A.lrcat"] = success;
    h.outcomes["/home/u/Pictures/B.lrcat"] = rurerizivo::LrcatIndexFailure{"corrupt", "no tables"};
    // IMG_0001: the same second (.900 and .100); IMG_0002: the next second.
    h.known_times["/home/u/new/IMG_0001.JPG"] = at(13, 45, 12, 900);
    h.known_times["/home/u/new/IMG_0002.JPG"] = at(13, 45, 13, 900);
    h.catalog_times[5] = "2019-05-04T13:45:12.1";
    h.catalog_times[6] = "2019-05-04T13:45:12.900";
    h.start();
    ASSERT_TRUE(h.run_to_end());
    ASSERT_TRUE(h.outcome->ok()) << h.outcome->error().chain();

    // The catalog search first, without the editor's samples, then each photo extension.
    ASSERT_EQ(h.searches.size(), 18u);
    EXPECT_EQ(h.searches[0].first, "*.lrcat");
    EXPECT_EQ(h.searches[0].second.size(), 6u);
    EXPECT_EQ(h.searches[1].first, "*.JPEG");
    EXPECT_EQ(h.searches[2].first, "*.JPG");
    EXPECT_EQ(h.searches[17].first, "*.3FR");
    EXPECT_TRUE(h.searches[5].second.empty());

    // Frames of each kind, in order; a catalog's rediscovered images come before its end.
    auto index_of = [&](const std::string& type, const std::string& catalog) -> std::size_t {
        for (std::size_t i = 0; i < h.frames.size(); ++i) {
            const auto& m = h.frames[i]["message"];
            // The type is compared first because some messages, such as Start, have no `data`, and
            // reading a missing key of a const JSON object is undefined.
            if (m["type"] == type && (catalog.empty() || m["data"]["lrcat_file"] == catalog)) {
                return i;
            }
        }
        return h.frames.size();
    };
    const std::string a = "/home/u/Pictures/A.lrcat", b = "/home/u/Pictures/B.lrcat";
    const auto types = h.types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "LrcCatalogFound"), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), "RediscoveredAsset"), 1);
    EXPECT_LT(index_of("LrcCatalogIndexingStarted", a), index_of("RediscoveredAsset", ""));
    EXPECT_LT(index_of("RediscoveredAsset", ""), index_of("LrcCatalogIndexingComplete", a));
    EXPECT_LT(index_of("LrcCatalogIndexingStarted", b), index_of("LrcCatalogIndexingComplete", b));
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
              (std::vector<std::string>{"Complete", "End"}));
    ASSERT_EQ(h.builds.size(), 2u);
    EXPECT_EQ(h.builds[0].index_batch_id, "preset-assembly-batch-0");
    EXPECT_EQ(h.builds[0].index_id, "0");
    EXPECT_EQ(h.builds[1].index_id, "1");
    EXPECT_GT(h.builds[0].requested_at, 1.6e9);

    const auto& rediscovered = h.frames[index_of("RediscoveredAsset", "")]["message"];
    EXPECT_EQ(rediscovered.dump(),
              R"({"type":"RediscoveredAsset","data":{"original_path":"/old/IMG_0001.JPG",)"
              R"("new_path":"/home/u/new/IMG_0001.JPG"}})");
    const auto& a_done = h.frames[index_of("LrcCatalogIndexingComplete", a)];
    // The list is the one the build reported: it still holds all three images although one was
    // rediscovered before this frame.
    EXPECT_EQ(a_done["message"]["data"]["missing_images"].size(), 3u);
    const auto& b_done = h.frames[index_of("LrcCatalogIndexingComplete", b)]["message"]["data"];
    // A failed build ends with the same message type as a successful one and is told apart by its
    // reason. It leaves `indexing_in_progress` but never enters `indexed_lrc_catalogs`, as the
    // state below shows.
    EXPECT_EQ(b_done["reason"], "corrupt");
    const auto& last = h.frames.back()["checkpoint_state"];
    EXPECT_EQ(last["found_lrc_catalogs"],
              Json::parse(R"(["/home/u/Pictures/A.lrcat","/home/u/Pictures/B.lrcat"])"));
    EXPECT_EQ(last["indexing_in_progress"], Json::array());
    EXPECT_TRUE(last["indexed_lrc_catalogs"].contains("/home/u/Pictures/A.lrcat"));
    EXPECT_FALSE(last["indexed_lrc_catalogs"].contains("/home/u/Pictures/B.lrcat"));
    EXPECT_EQ(last["rediscovered_assets"].dump(),
              R"({"/old/IMG_0001.JPG":"/home/u/new/IMG_0001.JPG"})");
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "missing \"/old/IMG_0002.JPG\" capture time != known \"/home/u/new/IMG_0002.JPG\" "
        "capture time, 2019-05-04 13:45:12.900 != 2019-05-04 13:45:13.900"));
    // What still waits when the session ends: IMG_0002 on both sides, img_0003 (another
    // name) with no time read.
    EXPECT_TRUE(capture->contains("missing paths with capture times: 1/2 (50.00%)"));
    // IMG_0001 matched and left both sides, so the one known photo still waiting is IMG_0002,
    // which has a time: 1/1.
    EXPECT_TRUE(capture->contains("known paths with capture times: 1/1 (100.00%)"));
}

// Two walks that reach one folder (the home search, then a drive that holds the home folder)
// find its catalog and its photo twice: the catalog is indexed again once its first build
// has ended, and its missing image matched again. The photographer is told of it once.
TEST(PresetAssemblyCatalogs, AMovedPhotoFoundByTwoWalksIsAnnouncedOnce) {
    // The process id keeps test processes running at the same time out of each other's folders.
    const auto root = std::filesystem::temp_directory_path() /
                      ("tavo-preset-twice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Pictures");
    std::filesystem::create_directories(root / "new");
    const auto catalog = root / "Pictures" / "A.lrcat";
    const auto photo = root / "new" / "IMG_0001.JPG";
    // The files must exist for the walk of the mounted drive. The home search does not look at the
    // disk and returns the same paths from `found`.
    std::ofstream(catalog) << "";
    std::ofstream(photo) << "jpeg";
    SessionHarness h([] { return std::vector<os::DriveInfo>{}; });
    h.found["*.lrcat"] = {catalog.string()};
    h.found["*.JPG"] = {photo.string()};
    rurerizivo::LrcatIndexSuccess success;
    success.total_image_count = 1;
    success.missing_images = {{5, "/old/IMG_0001.JPG"}};
    h.outcomes[catalog.string()] = success;
    h.known_times[photo.string()] = at(13, 45, 12, 900);
    h.catalog_times[5] = "2019-05-04T13:45:12.1";
    h.start();
    auto count = [&](const std::string& type) {
        const auto types = h.types();
        return std::count(types.begin(), types.end(), type);
    };
    // The mount has to wait for the first build to end: a catalog found again while its build runs
    // is not built a second time, and the two builds expected below would become one.
    ASSERT_TRUE(h.run_until([&] { return count("LrcCatalogIndexingComplete") == 1; }));
    h.mount(drive(root.string(), "HOME"));
    ASSERT_TRUE(h.run_to_end());
    ASSERT_TRUE(h.outcome->ok()) << h.outcome->error().chain();
    EXPECT_EQ(h.builds.size(), 2u);
    // The second build reports the same missing image and matches it again, yet only the first
    // match is announced.
    EXPECT_EQ(count("RediscoveredAsset"), 1);
    EXPECT_EQ(h.frames.back()["checkpoint_state"]["rediscovered_assets"].dump(),
              Json({{"/old/IMG_0001.JPG", photo.string()}}).dump());
    std::filesystem::remove_all(root);
}

TEST(PresetAssemblyCatalogs, CatalogsAreIndexedEightAtATimeAndOnceEachPerBatch) {
    SessionHarness h([] { return std::vector<os::DriveInfo>{}; });
    // Nine distinct catalogs, one more than a batch of eight holds.
    for (int i = 0; i < 9; ++i) {
        h.found["*.lrcat"].push_back("/home/u/c" + std::to_string(i) + ".lrcat");
    }
    // Found again while its build runs: not built a second time at once.
    h.found["*.lrcat"].push_back("/home/u/c0.lrcat");
    // The first catalog's batch holds until every catalog is found and queued.
    h.hold_builds = true;
    h.start();
    ASSERT_TRUE(h.run_until([&] {
        const auto types = h.types();
        return std::count(types.begin(), types.end(), "LrcCatalogFound") == 10;
    }));
    h.hold_builds = false;
    ASSERT_TRUE(h.run_to_end());
    ASSERT_TRUE(h.outcome->ok());
    // c0 alone, then the eight waiting ones together; ids count on across batches.
    ASSERT_EQ(h.builds.size(), 9u);
    // c0 gets id 0 in batch 0, then c1 to c8 get ids 1 to 8 in batch 1. Ids do not restart with a
    // new batch, and discovery order is kept.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(h.builds[i].index_id, std::to_string(i));
        EXPECT_EQ(h.builds[i].index_batch_id,
                  i == 0 ? "preset-assembly-batch-0" : "preset-assembly-batch-1");
        EXPECT_EQ(h.builds[i].lrcat_path, "/home/u/c" + std::to_string(i) + ".lrcat");
    }
    // The request time belongs to the batch, so its first and last build carry the identical
    // value.
    EXPECT_EQ(h.builds[1].requested_at, h.builds[8].requested_at);
    std::size_t found = 0;
    for (const auto& type : h.types()) found += type == "LrcCatalogFound";
    EXPECT_EQ(found, 10u);  // every discovery is announced
}

TEST(PresetAssemblyCatalogs, DrivesAreWalkedAndAnEjectedOneIsSkipped) {
    base::log::ScopedCapture capture(base::log::Level::Trace);
    const auto root = std::filesystem::temp_directory_path() /
                      ("tavo-preset-drive-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Lightroom");
    std::ofstream(root / "Lightroom" / "Card.lrcat") << "";
    std::ofstream(root / "IMG_7.CR3") << "raw";
    SessionHarness h([] { return std::vector<os::DriveInfo>{}; });
    h.start();
    // Waits until the indexing task is up, so the drives arrive as mount events in a running
    // session.
    ASSERT_TRUE(h.run_until([&] { return capture->contains("catalog indexing task started"); }));
    // Ejected before its turn, then a real one.
    h.mount(drive("/media/gone", "GONE"));
    // Mounted after the missing drive, so finding its catalog also shows that a skipped drive does
    // not stop the ones behind it.
    h.mount(drive(root.string(), "CARD"));
    ASSERT_TRUE(h.run_to_end());
    EXPECT_TRUE(h.outcome->ok()) << h.outcome->error().chain();
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "drive '/media/gone' does not exist, skipping"));
    EXPECT_TRUE(capture->contains("discovered image \"" + (root / "IMG_7.CR3").string()));
    ASSERT_EQ(h.builds.size(), 1u);
    EXPECT_EQ(h.builds[0].lrcat_path, root / "Lightroom" / "Card.lrcat");
    const auto types = h.types();
    EXPECT_EQ(types.back(), "End");
    // While the card was walked it was in progress; at the end nothing is.
    bool walked = false;
    // The walk is visible only in frames sent while it runs, and which ones those are depends on
    // timing, so each frame is looked at instead of a fixed index.
    for (const auto& f : h.frames) {
        walked =
            walked || f["checkpoint_state"]["drives_in_progress"] == Json::array({root.string()});
    }
    EXPECT_TRUE(walked);
    EXPECT_EQ(h.frames.back()["checkpoint_state"]["drives_in_progress"], Json::array());
    std::filesystem::remove_all(root);
}

TEST(PresetAssemblyCatalogs, AFailedSearchEndsTheSession) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    SessionHarness h([] { return std::vector<os::DriveInfo>{}; });
    // The failing pattern comes late in the order, so the test sees both that the earlier searches
    // ran and that none follows the failure.
    h.failing_pattern = "*.NEF";
    h.start();
    ASSERT_TRUE(h.run_to_end());
    ASSERT_FALSE(h.outcome->ok());
    EXPECT_EQ(h.outcome->error().message(), "Mac spotlight search failed: boom\n");
    // Seven of the 18 searches a full run makes.
    EXPECT_EQ(h.searches.size(), 7u);  // the catalogs, then JPEG, JPG, CR2, CRW, CR3, NEF
    EXPECT_TRUE(capture->contains(base::log::Level::Error,
                                  "preset assembly hit a fatal error: Mac spotlight search "
                                  "failed: boom"));
}

}  // namespace
}  // namespace tavo::engine::catalogs::preset_assembly
