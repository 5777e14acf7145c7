#include "engine/edit/preset_assembly/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/broadcast.hpp"
#include "base/log.hpp"
#include "engine/scan/scanner/scanner.hpp"

namespace tavo::engine::preset_assembly {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Without a uuid the drive shows up under the key "unknown" in the frames' mounted_drives; with
// one, the uuid is the key.
os::DriveInfo drive(std::optional<std::string> mount, std::optional<std::string> uuid = {}) {
    os::DriveInfo d;
    d.mount_path = std::move(mount);
    d.volume_uuid = std::move(uuid);
    return d;
}

// A session on a loop the test turns by hand: a fake drive listing, a mount-event broadcast
// the test publishes on, a front-end whose frames are collected and which can go away.
class SessionHarness {
    // Declared first, so it exists before the scanner is given its executor in the constructor.
    boost::asio::io_context io_;
    std::shared_ptr<scan::MountedDrives> drives_;
    // Called afresh for each listing. The lambda in drives_ reaches it through `this`, so it is
    // read only when a listing is asked for.
    std::function<std::vector<os::DriveInfo>()> listing_;

  public:
    // The listing, ingress, egress and completion lambdas hold `this`, so a harness must stay at
    // one address. The default of 16 events is more than the tests that use it leave unread at
    // once, so they lose none; a smaller capacity brings on the missed-event path.
    explicit SessionHarness(std::function<std::vector<os::DriveInfo>()> listing,
                            std::size_t broadcast_capacity = 16)
        : drives_(std::make_shared<scan::MountedDrives>(
              [this]() -> std::variant<std::vector<os::DriveInfo>, os::DiskError> {
                  // Read at call time, which lets a test make the listing fail after the harness
                  // is built but before the session runs.
                  if (listing_fails) return os::DiskError::Unknown;
                  return listing_();
              })),
          listing_(std::move(listing)),
          mounts(base::broadcast::channel<scan::DriveEvent>(broadcast_capacity).first) {
        // A copy goes to the scanner and `mounts` stays with the harness, so what a test sends
        // arrives on the same channel the scanner was given.
        auto tx = mounts;
        // Only the sending halves are kept here; the receivers go away with the temporaries, so no
        // scan request or watch command is ever carried out. Queued drives therefore stay queued.
        scanner_ = std::make_shared<scan::Scanner>(scan::ScannerChannels{
            io_.get_executor(), base::mpsc::unbounded<scan::ProjectScanRequest>().first,
            base::mpsc::bounded<scan::WatchCmd>(1).first,
            base::watch::channel(scan::ScanOrder{}).first,
            base::mpsc::bounded<std::shared_ptr<scan::PauseBarrier>>(1).first, drives_,
            std::move(tx)});
        auto [in_tx, in_rx] = base::mpsc::unbounded<bool>();
        ingress_tx_ = std::move(in_tx);
        ingress_rx_ = std::move(in_rx);
    }

    // Only queues the session: its first step runs at the next run_until. Whatever a test does
    // between construction and that call is in place before the session begins.
    void start() {
        PresetAssemblyServices services;
        services.scanner = scanner_;
        // The quiet-session test repeats the 150ms in its checks, as 150ms and as 0.15 seconds,
        // and the 600ms wait in the drive test is four times it. Change them together.
        services.timings = {20ms, 150ms};
        // Gives true for a received frame, whatever its value, and false when the receive fails,
        // as it does after front_end_closes().
        IngressNext next = [this]() -> boost::asio::awaitable<bool> {
            auto got = co_await base::async_recv(ingress_rx_);
            co_return got.ok();
        };
        // Has two ways to fail, a front-end that is gone and a frame that cannot be encoded. A
        // failed write leaves no trace in `frames`, so the list holds just what a front-end would
        // have received.
        EgressWrite write =
            [this](
                const PresetAssemblyEgress& egress) -> boost::asio::awaitable<base::Result<void>> {
            if (front_end_gone) co_return base::Error("connection reset by peer");
            auto text = encode_egress(egress);
            if (!text.ok()) co_return std::move(text).error();
            // Parsed back from the encoded text, so the tests look at the real wire form. `frames`
            // and `times` grow together, and one index fits both.
            frames.push_back(Json::parse(*text));
            times.push_back(std::chrono::steady_clock::now());
            co_return base::ok();
        };
        auto strand = boost::asio::make_strand(io_);
        boost::asio::co_spawn(strand,
                              preset_assembly_process(services, std::move(next), std::move(write)),
                              [this](const std::exception_ptr& thrown, base::Result<void> result) {
                                  // A failure here returns from the handler with `outcome` still
                                  // empty, so run_to_end() then also fails, once its time limit
                                  // has passed.
                                  ASSERT_FALSE(thrown);
                                  outcome = std::move(result);
                              });
    }

    // Turns the loop until `ready` holds or `limit` passed.
    bool run_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // `ready` is tested before the first turn: a condition that already holds returns at once
        // and the session does not move.
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work is stopped, and run_for would return without
            // doing anything until it is restarted.
            if (io_.stopped()) io_.restart();
            io_.run_for(2ms);
        }
        // Asked once more, so that a condition met in the last slice counts even though the
        // deadline went by.
        return ready();
    }
    // True means that the session ended, with success or with an error; the caller still has to
    // look at `outcome`.
    bool run_to_end() {
        return run_until([this] { return outcome.has_value(); });
    }
    // Counts from the start of the session, Start included, so the first mount is awaited with 2.
    // More than `n` frames may have arrived on return.
    bool run_until_frames(std::size_t n) {
        return run_until([this, n] { return frames.size() >= n; });
    }

    // What the engine's mount handling does: the map first, then the event.
    void mount(const os::DriveInfo& d) {
        run_sync(drives_->insert(d));
        // The first field tells an arrival (false) from a removal (true).
        mounts.send({false, d});
    }
    void unmount(const os::DriveInfo& d) {
        // Removed before the event goes out, so the DriveUnmounted frame's state no longer lists
        // the drive.
        run_sync(drives_->remove(d));
        mounts.send({true, d});
    }
    void front_end_sends_a_frame() { ingress_tx_.try_send(true); }
    void front_end_closes() {
        // Both steps matter: closing the channel ends the session's wait for input, and the flag
        // makes the closing frames fail to write.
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
    base::broadcast::Sender<scan::DriveEvent> mounts;
    std::vector<Json> frames;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Empty while the session runs.
    std::optional<base::Result<void>> outcome;

  private:
    // On a loop of its own, so that the session does not move meanwhile.
    template <typename T>
    void run_sync(boost::asio::awaitable<T> work) {
        // Blocks the thread that turns io_, so `work` must be able to finish without io_ moving.
        // Its result is discarded.
        boost::asio::io_context side;
        boost::asio::co_spawn(side, std::move(work), boost::asio::detached);
        side.run();
    }

    std::shared_ptr<scan::Scanner> scanner_;
    base::mpsc::Sender<bool> ingress_tx_;
    base::mpsc::Receiver<bool> ingress_rx_;
};

TEST(PresetAssemblySession, AQuietSessionSaysStartThenCompleteAndEnd) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    // The root is covered by the home search and a drive without a mount path cannot be
    // walked: neither is queued, so there is nothing to do.
    SessionHarness h([] {
        return std::vector<os::DriveInfo>{drive("/", "ROOT"), drive(std::nullopt)};
    });
    h.start();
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
    for (const auto& [k, v] : state.items()) keys.push_back(k);
    // The JSON type keeps insertion order, so this pins the order of the fields on the wire as
    // well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"mounted_drives", "drives_in_progress",
                                              "found_lrc_catalogs", "indexing_in_progress",
                                              "indexed_lrc_catalogs", "total_seconds_elapsed",
                                              "rediscovered_assets"}));
    // Both drives are reported although neither is searched: the state mirrors the listing, not
    // the queue.
    EXPECT_EQ(state["mounted_drives"].size(), 2u);
    EXPECT_EQ(state["mounted_drives"]["ROOT"]["mount_path"], "/");
    EXPECT_TRUE(state["mounted_drives"]["unknown"]["mount_path"].is_null());
    EXPECT_GE(state["total_seconds_elapsed"].get<double>(), 0.0);
    // Complete comes after more than the quiet time, measured from Start.
    EXPECT_GT(h.times[1] - h.times[0], 150ms);
    EXPECT_GT(h.frames[1]["checkpoint_state"]["total_seconds_elapsed"].get<double>(), 0.15);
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
    SessionHarness h([] {
        return std::vector<os::DriveInfo>{drive("/", "ROOT"), drive("/media/old", "OLD")};
    });
    h.start();
    // Waits on the log because a drive found at start-up is queued without a frame of its own;
    // frame 1 below is the card's.
    ASSERT_TRUE(h.run_until([&] {
        return capture->contains(base::log::Level::Debug,
                                 "sending initial drive '/media/old' to catalog scan task");
    }));

    const auto card = drive("/media/card", "CARD");
    h.mount(card);
    ASSERT_TRUE(h.run_until_frames(2));
    // This reference is good only until the next frame arrives, since push_back may move the
    // stored frames.
    const auto& mounted = h.frames[1];
    EXPECT_EQ(mounted["message"]["type"], "DriveMounted");
    EXPECT_EQ(mounted["message"]["data"]["mount_path"], "/media/card");
    // The frame's state already holds the drive the event announces.
    EXPECT_EQ(mounted["checkpoint_state"]["mounted_drives"]["CARD"]["volume_uuid"], "CARD");
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "sending mounted drive '/media/card' to catalog scan task"));

    h.unmount(card);
    ASSERT_TRUE(h.run_until_frames(3));
    EXPECT_EQ(h.frames[2]["message"]["type"], "DriveUnmounted");
    EXPECT_EQ(h.frames[2]["message"]["data"]["volume_uuid"], "CARD");
    EXPECT_FALSE(h.frames[2]["checkpoint_state"]["mounted_drives"].contains("CARD"));
    EXPECT_TRUE(capture->contains("drive unmounted 'Some(\"/media/card\")'"));

    // A mount the engine could not describe, and one without a mount path: announced only.
    h.mounts.send({false, std::nullopt});
    // Sent on the broadcast alone, without mount(), so the drive map stays as it was.
    h.mounts.send({false, drive(std::nullopt, "NOPATH")});
    ASSERT_TRUE(h.run_until_frames(5));
    EXPECT_EQ(h.frames[3]["message"].dump(), R"({"type":"DriveMounted","data":null})");
    EXPECT_TRUE(h.frames[4]["message"]["data"]["mount_path"].is_null());

    // Two drives wait for their walk, so the session stays open however quiet it is.
    EXPECT_FALSE(h.run_until([&] { return h.outcome.has_value(); }, 600ms));
    // Four quiet times have gone by without a Complete.
    EXPECT_EQ(h.types().back(), "DriveMounted");

    // The front-end leaves: the wait ends at once, the closing frames cannot be written, and
    // that is a normal end.
    h.front_end_closes();
    ASSERT_TRUE(h.run_to_end());
    EXPECT_TRUE(h.outcome->ok());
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
    // Room for two events, so that the burst below overflows it.
    SessionHarness h([] { return std::vector<os::DriveInfo>{}; }, 2);
    h.start();
    // Once a first mount is announced, the task waits for events.
    ASSERT_TRUE(h.run_until([&] { return capture->contains("mount/unmount task starting"); }));
    h.mount(drive("/media/first", "FIRST"));
    ASSERT_TRUE(h.run_until_frames(2));
    // Five mounts while the session does not run: the subscription keeps only two.
    for (int i = 0; i < 5; ++i) {
        // mount() runs on a side loop, so the session reads nothing between these sends. Events d0
        // to d2 are pushed out, and d3 and d4 remain.
        h.mount(drive("/media/d" + std::to_string(i), "D" + std::to_string(i)));
    }
    // Four frames are Start, FIRST, d3 and d4.
    ASSERT_TRUE(h.run_until_frames(4)) << h.frames.size();
    for (int i = 0; i < 5; ++i) {
        // No event is left for d0 to d2, so only the drive map that mount() filled can still name
        // them.
        EXPECT_TRUE(capture->contains("sending missed drive '/media/d" + std::to_string(i) +
                                      "' to catalog scan task"))
            << i;
    }
    // The two events still held are announced as usual; their drives are not queued again.
    EXPECT_EQ(h.types(),
              (std::vector<std::string>{"Start", "DriveMounted", "DriveMounted", "DriveMounted"}));
    EXPECT_EQ(h.frames[2]["message"]["data"]["mount_path"], "/media/d3");
    // FIRST and d0 to d4 make six: the state is complete even where the announcements are not.
    EXPECT_EQ(h.frames[3]["checkpoint_state"]["mounted_drives"].size(), 6u);
    EXPECT_FALSE(capture->contains("sending mounted drive '/media/d3'"));
    EXPECT_FALSE(capture->contains("sending mounted drive '/media/d4'"));
    // The queued drives would hold the session open, so the front-end has to leave for it to end.
    h.front_end_closes();
    ASSERT_TRUE(h.run_to_end());
}

TEST(PresetAssemblySession, FailuresEndTheSessionAsTheyShould) {
    struct Case {
        const char* name;
        std::function<void(SessionHarness&)> act;  // after Start, or before start()
        bool before_start;
        std::vector<std::string> frames;
        // Compared as a prefix of the error's message, so the system's own wording may follow it.
        std::optional<std::string> error;  // the session's error, none for a normal end
        std::string logged;
    };
    // The first two cases end in an error; the last two are failed writes, which count as a normal
    // end. The expected frames are empty where the failure comes before or with Start: the bad
    // path is in the map already, so not even that frame can be encoded.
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
             // Only the flag is set and the ingress stays open, so it is the failed write of the
             // mount that ends the session.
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
        base::log::ScopedCapture capture(base::log::Level::Info);
        SessionHarness h([] { return std::vector<os::DriveInfo>{}; });
        if (c.before_start) c.act(h);
        h.start();
        if (!c.before_start) {
            // Start must be out before the act, or the failure would hit the start-up instead. An
            // ASSERT here leaves the whole test, and the cases after it do not run.
            ASSERT_TRUE(h.run_until_frames(1));
            c.act(h);
        }
        ASSERT_TRUE(h.run_to_end());
        // Compares the full list, so a stray Complete or End after the failure would show.
        EXPECT_EQ(h.types(), c.frames);
        if (c.error) {
            ASSERT_FALSE(h.outcome->ok());
            EXPECT_EQ(h.outcome->error().message().rfind(*c.error, 0), 0u)
                << h.outcome->error().message();
        } else {
            EXPECT_TRUE(h.outcome->ok());
        }
        EXPECT_TRUE(capture->contains(c.logged));
    }
}

}  // namespace
}  // namespace tavo::engine::preset_assembly
