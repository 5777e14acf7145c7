#include "os/mount.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace tavo::os {
namespace {

class ScriptedSource : public MountEventSource {
  public:
    explicit ScriptedSource(std::vector<RawMountEvent> events) : events_(std::move(events)) {}
    void run(const std::function<bool(RawMountEvent)>& send) override {
        for (auto& e : events_) {
            if (!send(e)) return;
        }
    }

  private:
    std::vector<RawMountEvent> events_;
};

RawDisk volume(const char* url) {
    RawDisk d;
    d.values["DAVolumePath"] = std::string(url);
    return d;
}

TEST(MountLoopTest, ForwardsEveryEventInOrder) {
    auto source = std::make_shared<ScriptedSource>(std::vector<RawMountEvent>{
        {volume("file:///media/CARD/"), MountEventKind::Updated},
        {RawDisk{}, MountEventKind::Updated},
        {volume("file:///media/CARD/"), MountEventKind::Disappeared},
    });
    auto [tx, rx] = base::mpsc::unbounded<MountEvent>();
    base::log::ScopedCapture cap(base::log::Level::Debug);
    mount_loop(std::move(tx), source);  // returns once the source has ended
    std::vector<MountEvent> got;
    while (auto e = rx.try_recv()) got.push_back(std::move(*e));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, MountEventKind::Updated);
    EXPECT_EQ(got[0].drive.mount_path, "/media/CARD/");
    EXPECT_EQ(got[1].drive, DriveInfo{});  // an empty description still gives an event
    EXPECT_EQ(got[2].kind, MountEventKind::Disappeared);
    EXPECT_TRUE(cap->contains("starting mount loop"));
    EXPECT_TRUE(cap->contains(base::log::Level::Warn, "exiting mounting event loop"));
}

TEST(MountLoopTest, EndsWhenTheConsumerIsGone) {
    auto source = std::make_shared<ScriptedSource>(std::vector<RawMountEvent>{
        {volume("file:///a/"), MountEventKind::Updated},
        {volume("file:///b/"), MountEventKind::Updated},
    });
    auto [tx, rx] = base::mpsc::unbounded<MountEvent>();
    {
        auto drop = std::move(rx);
    }
    base::log::ScopedCapture cap(base::log::Level::Warn);
    mount_loop(std::move(tx), source);
    EXPECT_TRUE(cap->contains("forwarding mount event with error: `"));
    EXPECT_FALSE(cap->contains("exiting mounting event loop"));
}

DescribedMount mounted(const char* mp, const char* source) {
    DescribedMount d;
    d.mount.mount_point = mp;
    d.mount.source = source;
    d.disk = volume((std::string("file://") + mp + "/").c_str());
    return d;
}

TEST(MountDiffTest, ReportsGoneNewAndRemountedVolumes) {
    const auto root = mounted("/", "/dev/sda1");
    const auto card = mounted("/media/CARD", "/dev/sdb1");
    const auto card_other = mounted("/media/CARD", "/dev/sdc1");
    const auto usb = mounted("/media/USB", "/dev/sdd1");

    auto none = diff_mounts({root, card}, {root, card});
    EXPECT_TRUE(none.empty());

    auto inserted = diff_mounts({root}, {root, card});
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(inserted[0].kind, MountEventKind::Updated);

    auto removed = diff_mounts({root, card}, {root});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].kind, MountEventKind::Disappeared);
    EXPECT_EQ(removed[0].disk.values.at("DAVolumePath"),
              DescriptionValue(std::string("file:///media/CARD/")));

    auto swapped = diff_mounts({root, card, usb}, {root, card_other});
    ASSERT_EQ(swapped.size(), 3u);
    EXPECT_EQ(swapped[0].kind, MountEventKind::Disappeared);
    EXPECT_EQ(swapped[1].kind, MountEventKind::Disappeared);
    EXPECT_EQ(swapped[2].kind, MountEventKind::Updated);
}

TEST(LinuxMountSourceTest, WithoutAMountTableNothingIsWatched) {
    LinuxMountEventSource source(default_disk_describer(), "/no/such/mountinfo");
    base::log::ScopedCapture cap(base::log::Level::Warn);
    int sent = 0;
    source.run([&](RawMountEvent) { return ++sent > 0; });
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(cap->contains("couldn't create a DiskArbitration session, mount events disabled"));
}

TEST(LinuxMountSourceTest, WatchesTheRealMountTableUntilStopped) {
    LinuxMountEventSource source;
    std::thread watcher([&] { source.run([](RawMountEvent) { return true; }); });
    source.stop();
    watcher.join();  // returns only because stop() woke the poll
    SUCCEED();
}

}  // namespace
}  // namespace tavo::os
