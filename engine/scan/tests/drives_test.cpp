/*
 * Follows drive changes from the platform's mount events to those who listen for them. The fixture
 * runs watch_drive_events on a loop thread, feeds it through a channel and plays both listeners:
 * the front-end with its server-sent events, and a subscriber of the drive broadcast. With preset
 * assembly on, an event is announced to the front-end, entered in the drive map and broadcast
 * last, so receiving the broadcast is the tests' sign that the rest is done. Without it, only the
 * announcement is made. The last test covers the step before, where raw disk descriptions become
 * drive events.
 */
#include "engine/scan/drives.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;
using namespace testing;

// An absent uuid or path differs from an empty one, so both are optional. The vendor is not part
// of the key; tests use it to tell apart drives that share one.
os::DriveInfo drive(std::optional<std::string> uuid, std::optional<std::string> path,
                    std::optional<std::string> vendor = std::nullopt) {
    os::DriveInfo d;
    d.volume_uuid = std::move(uuid);
    d.mount_path = std::move(path);
    d.vendor = std::move(vendor);
    return d;
}

// The first field says whether the drive went away; the description after it may also be missing.
DriveEvent mounted(os::DriveInfo d) { return DriveEvent{false, std::move(d)}; }
DriveEvent unmounted(os::DriveInfo d) { return DriveEvent{true, std::move(d)}; }

// Runs `body` on the loop's thread and returns its result.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> body) {
    // The promise lives on this stack frame and the coroutine writes to it by reference; the wait
    // at the end keeps the frame alive until then. Calling this from the loop's own thread would
    // block the thread that has to produce the result.
    std::promise<T> done;
    auto future = done.get_future();
    // The body and the promise are passed as parameters, not captured: a coroutine keeps its
    // parameters in its own frame, while captures would stay in the lambda object.
    auto deliver = [](asio::awaitable<T> b, std::promise<T>& out) -> asio::awaitable<void> {
        out.set_value(co_await std::move(b));
    };
    asio::co_spawn(io, deliver(std::move(body), done), asio::detached);
    return future.get();
}

TEST(DriveKey, PrefersTheVolumeUuidThenTheMountPath) {
    EXPECT_EQ(drive_key(drive("UUID-1", "/media/CARD")), "UUID-1");
    EXPECT_EQ(drive_key(drive(std::nullopt, "/media/CARD")), "/media/CARD");
    // All drives without uuid and path end up under this one key, so in the map they replace each
    // other.
    EXPECT_EQ(drive_key(drive(std::nullopt, std::nullopt)), "unknown");
    EXPECT_EQ(drive_key(drive("", "/media/CARD")), "");  // present, though empty
}

// watch_drive_events between a drive-event channel the test feeds, a front-end that
// listens to the server-sent events and a subscriber of the drive broadcast.
class DriveEventsTest : public ::testing::Test {
  protected:
    // The task ends with its channel, before the loop's thread goes.
    ~DriveEventsTest() override { events.reset(); }

    void start(bool preset_assembly, DriveLister lister = {}) {
        std::vector<FeatureFlag> flags;
        if (preset_assembly) flags.emplace_back(FeatureFlagKind::PresetAssembly);
        drives = lister ? std::make_shared<MountedDrives>(std::move(lister))
                        : std::make_shared<MountedDrives>();
        auto [tx, rx] = base::mpsc::unbounded<DriveEvent>();
        // The only sender of the input channel is kept in an optional, so that a test can end the
        // task by resetting it.
        events.emplace(std::move(tx));
        // Room for eight unread events. The sender is moved into the task below, which ties the
        // life of the broadcast to that of the task.
        auto [b_tx, b_rx] = base::broadcast::channel<DriveEvent>(8);
        subscriber = std::move(b_rx);
        // Both listeners are in place before the task starts, so no event can go out ahead of
        // them.
        front_end = notifier->sender().subscribe();
        asio::co_spawn(loop.io(),
                       watch_drive_events(feature_flags::FeatureFlags(std::move(flags)), drives,
                                          std::move(b_tx), notifier, std::move(rx)),
                       asio::detached);
    }
    // The next server-sent event's name.
    std::string next_sse() {
        // The wait has a limit, so a missing event fails the test instead of hanging it. The empty
        // name returned then fails the caller's comparison too.
        auto e = front_end.recv_for(kHang);
        EXPECT_TRUE(e.ok());
        return e.ok() ? e.value().name : std::string();
    }
    DriveEvent next_broadcast() {
        auto e = subscriber.recv_for(kHang);
        EXPECT_TRUE(e.ok());
        return e.ok() ? e.value() : DriveEvent{};
    }
    // Runs on the loop's thread, the same one that runs the watching task, so the map is not read
    // from the test's thread.
    DriveMap snapshot() { return run_on(loop.io(), drives->snapshot()); }
    base::Result<DriveMap> refresh() { return run_on(loop.io(), drives->refresh()); }

    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier = sse::SseNotifier::create(shutdown.token());
    base::broadcast::Receiver<sse::SseEvent> front_end;
    base::broadcast::Receiver<DriveEvent> subscriber;
    std::optional<base::mpsc::Sender<DriveEvent>> events;
    std::shared_ptr<MountedDrives> drives;
    // Declared last and so destroyed first: its thread is gone before the map, the notifier and
    // the channels that the task uses.
    LoopThread loop;
};

TEST_F(DriveEventsTest, WithPresetAssemblyTheMapFollowsEachEventBeforeItIsBroadcast) {
    start(true);
    const auto a = drive(std::nullopt, std::nullopt, "A");
    const auto b = drive(std::nullopt, std::nullopt, "B");
    const auto card = drive("UUID-1", "/media/CARD");
    const auto card_moved = drive("UUID-1", "/media/CARD1");
    struct Step {
        const char* name;
        DriveEvent event;
        const char* sse;
        // The whole map after the step. Entries carry over from one step to the next, so the order
        // of the steps matters.
        DriveMap after;
    };
    const std::vector<Step> steps{
        {"two drives without uuid or path share one key",
         mounted(a),
         "drive_mounted",
         {{"unknown", a}}},
        {"the second replaces the first", mounted(b), "drive_mounted", {{"unknown", b}}},
        {"an unmount of either removes the entry", unmounted(a), "drive_unmounted", {}},
        {"a card mounted", mounted(card), "drive_mounted", {{"UUID-1", card}}},
        {"remounted elsewhere, it keeps its entry with the newest description",
         mounted(card_moved),
         "drive_mounted",
         {{"UUID-1", card_moved}}},
        {"no description: events go out, the map stays",
         DriveEvent{false, std::nullopt},
         "drive_mounted",
         {{"UUID-1", card_moved}}},
        {"unmounted", unmounted(card_moved), "drive_unmounted", {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        events->send(step.event);
        // The broadcast goes out last: once it arrives, the front-end has heard and the
        // map holds the change.
        EXPECT_EQ(next_broadcast(), step.event);
        // Taken without waiting, which only works if the front-end was told before the broadcast
        // went out.
        auto heard = front_end.try_recv();
        ASSERT_TRUE(heard.ok());
        EXPECT_EQ(heard.value().name, step.sse);
        EXPECT_EQ(snapshot(), step.after);
    }
}

TEST_F(DriveEventsTest, WithoutPresetAssemblyOnlyTheFrontEndHears) {
    const auto listed = drive("UUID-9", "/media/SSD");
    start(false, [&] {
        return std::variant<std::vector<os::DriveInfo>, os::DiskError>(
            std::vector<os::DriveInfo>{listed});
    });
    // Refreshing works without the flag as well and puts UUID-9 in the map, giving the unmount
    // below something it could wrongly remove.
    ASSERT_TRUE(refresh().ok());
    events->send(mounted(drive("UUID-1", "/media/CARD")));
    events->send(unmounted(listed));
    EXPECT_EQ(next_sse(), "drive_mounted");
    // The second event's notice comes after the first event was wholly handled.
    EXPECT_EQ(next_sse(), "drive_unmounted");
    // If events reached the map, UUID-1 would have been added by the mount.
    EXPECT_EQ(snapshot(), (DriveMap{{"UUID-9", listed}}));
    EXPECT_EQ(subscriber.try_recv().status(), base::RecvStatus::Empty);
}

TEST_F(DriveEventsTest, ARefreshAddsTheListedDrivesAndKeepsTheOthers) {
    std::vector<std::variant<std::vector<os::DriveInfo>, os::DiskError>> answers{
        std::vector<os::DriveInfo>{drive("UUID-2", "/media/B"), drive(std::nullopt, "/media/C")},
        os::DiskError::NotFound,
    };
    std::size_t calls = 0;
    // Each refresh takes the next answer: first a list of two drives, then an error. A third call
    // would throw from at().
    start(true, [&] { return answers.at(calls++); });
    events->send(mounted(drive("UUID-1", "/media/A")));
    // Waiting for the broadcast makes sure UUID-1 is in the map before the refresh runs.
    next_broadcast();

    auto refreshed = refresh();
    ASSERT_TRUE(refreshed.ok());
    // UUID-1 is not in the listing but stays, so a refresh adds and does not remove. The drive
    // without a uuid is found under its path.
    const DriveMap all{{"/media/C", drive(std::nullopt, "/media/C")},
                       {"UUID-1", drive("UUID-1", "/media/A")},
                       {"UUID-2", drive("UUID-2", "/media/B")}};
    EXPECT_EQ(refreshed.value(), all);

    auto failed = refresh();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), os::to_error(os::DiskError::NotFound).message());
    // A failed listing leaves the map as it was after the first refresh.
    EXPECT_EQ(snapshot(), all);
}

TEST_F(DriveEventsTest, ASubscriberMoreThanEightBehindLosesTheOldest) {
    start(true);
    // The copy starts at the same place as the original, before the first event, and from then on
    // reads at its own pace.
    auto slow = subscriber;  // a second subscriber that does not read for a while
    // The first subscriber reads each event before the next is sent, so only the second
    // one falls behind, by exactly one.
    for (int i = 1; i <= 9; ++i) {
        events->send(mounted(drive(std::to_string(i), std::nullopt)));
        EXPECT_EQ(next_broadcast().drive->volume_uuid, std::to_string(i));
    }
    // Nine events went through eight places, so the first was overwritten. The loss is reported
    // once, with its size, and reading then goes on with the oldest event kept, number 2.
    auto lost = slow.try_recv();
    ASSERT_EQ(lost.status(), base::RecvStatus::Lagged);
    EXPECT_EQ(lost.lagged_by(), 1u);
    for (int i = 2; i <= 9; ++i) {
        auto kept = slow.try_recv();
        ASSERT_TRUE(kept.ok());
        EXPECT_EQ(kept.value().drive->volume_uuid, std::to_string(i));
    }
}

TEST_F(DriveEventsTest, TheTaskEndsWhenTheMountLoopEnds) {
    start(true);
    events.reset();
    // The broadcast's only sender was the task's: it closes once the task is gone.
    EXPECT_EQ(subscriber.recv_for(kHang).status(), base::RecvStatus::Closed);
}

// A mount source that reports a fixed list of changes, then ends.
class ScriptedMounts : public os::MountEventSource {
  public:
    explicit ScriptedMounts(std::vector<os::RawMountEvent> events) : events_(std::move(events)) {}
    // Stops early when send returns false, and otherwise returns after the last event. Returning
    // is what ends the mount loop and, with it, the channel.
    void run(const std::function<bool(os::RawMountEvent)>& send) override {
        for (auto& e : events_)
            if (!send(e)) return;
    }

  private:
    std::vector<os::RawMountEvent> events_;
};

TEST(DiskMountLoop, ForwardsThePlatformsEventsAsDriveEventsUntilItEnds) {
    os::RawDisk card;
    // The path is given as a file URL and comes out as a plain path that keeps its closing slash.
    // The uuid is given as bytes and comes out as 32 hex digits without hyphens: 12, 34 and zeros
    // for the rest.
    card.values["DAVolumePath"] = std::string("file:///media/CARD/");
    card.values["DAVolumeUUID"] = os::UuidBytes{0x12, 0x34};
    // An Updated disk is passed on as mounted and a Disappeared one as unmounted.
    auto source = std::make_shared<ScriptedMounts>(std::vector<os::RawMountEvent>{
        {card, os::MountEventKind::Updated}, {card, os::MountEventKind::Disappeared}});
    auto [tx, rx] = base::mpsc::unbounded<DriveEvent>();
    LoopThread loop;
    asio::co_spawn(loop.io(), disk_mount_loop(std::move(tx), source), asio::detached);
    auto first = rx.recv_for(kHang);
    auto second = rx.recv_for(kHang);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_FALSE(first.value().unmounted);
    EXPECT_TRUE(second.value().unmounted);
    ASSERT_TRUE(first.value().drive.has_value());
    EXPECT_EQ(first.value().drive->mount_path, "/media/CARD/");
    EXPECT_EQ(first.value().drive->volume_uuid, "12340000000000000000000000000000");
    // Both events must describe the drive alike, since the key that removes it from the map is
    // worked out from the unmount's own description.
    EXPECT_EQ(first.value().drive, second.value().drive);
    EXPECT_EQ(rx.recv_for(kHang).status(), base::RecvStatus::Closed);
}

}  // namespace
}  // namespace tavo::engine::scan
