// The free-space check of an import against a scripted system of volumes: shared
// containers and pools counted once, the system volume's reserve, unmounted card volumes,
// destinations not made yet, the order and JSON of the problems; and the real system.

#include "engine/ingest/space_check.hpp"

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t GiB = 1ull << 30;

struct Volume {
    std::int64_t device;
    os::VolumeSpace space;
    std::string fs_type = "ext4";
    std::string source = "/dev/sda1";
};

// Volumes by mount point, and the folders that exist on them.
class ScriptedProbe final : public VolumeProbe {
  public:
    std::map<std::string, Volume> volumes;
    std::set<std::string> folders;
    std::vector<os::DriveInfo> drive_list;
    std::optional<std::string> user = "alice";

    const Volume* volume_of(const fs::path& p) const {
        if (!folders.contains(p.native()) && !volumes.contains(p.native())) return nullptr;
        const Volume* best = nullptr;
        std::size_t len = 0;
        for (const auto& [point, v] : volumes) {
            const auto rel = p.lexically_relative(point);
            if (rel.empty() || *rel.begin() == "..") continue;
            if (best == nullptr || point.size() > len) {
                best = &v;
                len = point.size();
            }
        }
        return best;
    }
    std::optional<os::VolumeSpace> space(const fs::path& p) const override {
        const auto* v = volume_of(p);
        return v ? std::optional(v->space) : std::nullopt;
    }
    std::optional<std::int64_t> device(const fs::path& p) const override {
        const auto* v = volume_of(p);
        return v ? std::optional(v->device) : std::nullopt;
    }
    std::optional<Mount> mount_of(const fs::path& p) const override {
        const auto* v = volume_of(p);
        return v ? std::optional(Mount{v->fs_type, v->source}) : std::nullopt;
    }
    std::vector<os::DriveInfo> drives() const override { return drive_list; }
    base::Result<fs::path> current_dir() const override { return fs::path("/home/alice"); }
    std::optional<std::string> user_name() const override { return user; }
};

class SpaceCheckTest : public ::testing::Test {
  protected:
    SpaceCheckTest() {
        probe->volumes["/"] = {1, {500 * GiB, 1000 * GiB}, "apfs", "/dev/disk1s1"};
        probe->folders = {"/",           "/Volumes", "/Users",       "/Users/alice", "/home",
                          "/home/alice", "/media",   "/media/alice", "/mnt"};
        // Two photos of 3 GiB together would be too big to write in a test: the check
        // only reads their sizes, so sparse files stand in.
        for (const auto& [name, size] : {std::pair{"a.CR3", 2 * GiB}, {"b.CR3", 1 * GiB}}) {
            const auto p = dir.path() / name;
            std::ofstream(p).close();
            fs::resize_file(p, size);
            files.push_back(p.string());
        }
    }

    SpaceCheck check(const fs::path& project, std::vector<fs::path> backups) {
        auto body = check_ingest_space(blocking, probe, files, project, std::move(backups));
        auto task = base::spawn_task(io.get_executor(), std::move(body), "check");
        io.restart();
        io.run();
        auto r = task.wait();
        EXPECT_TRUE(r.ok()) << r.error().chain();
        return r.ok() ? std::move(*r) : SpaceCheck{};
    }

    db::testing::TempDir dir;
    std::vector<std::string> files;
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
    // Before the pool, so that the pool's threads are joined while it still exists.
    boost::asio::io_context io;
    base::BlockingPool blocking{"space-check-test", 2};
};

using Insufficient = VolumeProblem::Insufficient;

TEST_F(SpaceCheckTest, VolumesOfOneContainerAreCountedTogether) {
    // Two volumes of the external container disk3: 4 GiB free of 10 GiB.
    probe->volumes["/Volumes/Work"] = {5, {4 * GiB, 10 * GiB}, "apfs", "/dev/disk3s1"};
    probe->volumes["/Volumes/Copies"] = {6, {4 * GiB, 10 * GiB}, "apfs", "/dev/disk3s2s1"};
    probe->folders.insert({"/Volumes/Work/Wedding", "/Volumes/Copies/bk"});
    // One copy of 3 GiB fits; the container takes two: 6 GiB + 6 GiB used > 10 GiB.
    auto alone = check("/Volumes/Work/Wedding", {});
    EXPECT_EQ(alone.ingest_size, 3 * GiB);
    EXPECT_TRUE(alone.problems.empty());
    auto both = check("/Volumes/Work/Wedding", {"/Volumes/Copies/bk"});
    ASSERT_EQ(both.problems.size(), 1u);
    EXPECT_EQ(both.problems[0], (VolumeProblem{"/Volumes/Work/Wedding", VolumeRole::Destination,
                                               std::nullopt, Insufficient{4 * GiB, 2 * GiB}}));
}

TEST_F(SpaceCheckTest, SubvolumesOfOnePoolAreCountedTogether) {
    probe->volumes["/srv/photos"] = {40, {4 * GiB, 10 * GiB}, "btrfs", "/dev/nvme0n1p3"};
    probe->volumes["/srv/backup"] = {41, {4 * GiB, 10 * GiB}, "btrfs", "/dev/nvme0n1p3"};
    probe->volumes["/srv/other"] = {42, {4 * GiB, 10 * GiB}, "btrfs", "/dev/sdb1"};
    auto pooled = check("/srv/photos", {"/srv/backup"});
    ASSERT_EQ(pooled.problems.size(), 1u);
    EXPECT_EQ(pooled.problems[0].insufficient->additional_bytes, 2 * GiB);
    EXPECT_TRUE(check("/srv/photos", {"/srv/other"}).problems.empty());
}

TEST_F(SpaceCheckTest, TheSystemVolumeKeepsAReserve) {
    // Another volume of the system container, and an external disk, both 3.5 GiB free.
    probe->volumes["/System/Volumes/Data"] = {
        2, {3 * GiB + GiB / 2, 10 * GiB}, "apfs", "/dev/disk1s2"};
    probe->volumes["/Volumes/Ext"] = {7, {3 * GiB + GiB / 2, 10 * GiB}, "exfat", "/dev/sdc1"};
    probe->folders.insert({"/System", "/System/Volumes"});
    auto system = check("/System/Volumes/Data", {});
    ASSERT_EQ(system.problems.size(), 1u);
    EXPECT_EQ(system.problems[0].insufficient->additional_bytes, GiB / 2);
    EXPECT_TRUE(check("/Volumes/Ext", {}).problems.empty());

    // No bytes to copy still fail a system volume with less than the reserve left.
    files.clear();
    probe->volumes["/"].space = {GiB / 2, 1000 * GiB};
    auto empty = check("/Users/alice", {});
    ASSERT_EQ(empty.problems.size(), 1u);
    EXPECT_EQ(empty.problems[0].insufficient->additional_bytes, GiB / 2);
}

TEST_F(SpaceCheckTest, UnmountedCardsAndFoldersNotMadeYet) {
    probe->volumes["/media/alice/Card"] = {9, {100 * GiB, 100 * GiB}, "vfat", "/dev/sdd1"};
    probe->folders.insert({"/media/alice/Card"});
    const struct {
        fs::path path;
        bool mounted;
        std::optional<std::string> name;
    } cases[] = {
        {"/Volumes/Card/DCIM", false, "Card"},
        {"/media/alice/Card/DCIM", true, "Card"},
        {"/media/alice/Gone/DCIM", false, "Gone"},
        {"/media/Stick/x", false, "Stick"},
        {"/run/media/bob/Disk/x", false, "Disk"},
        {"/mnt/nas/photos", false, "nas"},
        {"/Users/alice/Pictures/new/folder", true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_volume_mounted(*probe, c.path), c.mounted) << c.path;
        EXPECT_EQ(mounted_volume_name(*probe, c.path), c.name) << c.path;
    }
    // A destination whose folders do not exist yet is measured where its ancestors are.
    auto key = volume_key_and_space(*probe, "/Users/alice/Pictures/new/folder");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->first, (VolumeKey{"disk1", 0}));

    auto got = check("/Volumes/Card/DCIM", {"/b/z", "/media/alice/Card/bk", "/b/a"});
    // /b/z and /b/a measure on the system volume with the project's card unreachable.
    ASSERT_EQ(got.problems.size(), 1u);
    EXPECT_EQ(got.problems[0],
              (VolumeProblem{"/Volumes/Card/DCIM", VolumeRole::Destination, "Card", std::nullopt}));
}

TEST_F(SpaceCheckTest, ProblemsComeByRoleThenPath) {
    probe->volumes["/b/z"] = {20, {GiB, 2 * GiB}};
    probe->volumes["/b/a"] = {21, {GiB, 2 * GiB}};
    probe->volumes["/p"] = {22, {GiB, 2 * GiB}};
    probe->drive_list = {os::DriveInfo{.mount_path = "/b", .mount_name = "Shelf"},
                         os::DriveInfo{.mount_path = "/b/a", .volume_name = "Archive"}};
    auto got = check("/p", {"/b/z", "/b/a"});
    ASSERT_EQ(got.problems.size(), 3u);
    EXPECT_EQ(got.problems[0].path, "/p");
    EXPECT_EQ(got.problems[1].path, "/b/a");
    EXPECT_EQ(got.problems[1].name, "Archive");
    EXPECT_EQ(got.problems[2].path, "/b/z");
    EXPECT_EQ(got.problems[2].name, "Shelf");

    auto json = volume_problems_json(
        {got.problems[1], {"/Volumes/Card", VolumeRole::Backup, "Card", std::nullopt}});
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json,
              R"([{"path":"/b/a","role":"backup","name":"Archive","reason":"insufficient",)"
              R"("free_bytes":1073741824,"additional_bytes":2147483648},)"
              R"({"path":"/Volumes/Card","role":"backup","name":"Card","reason":"unavailable"}])");
    EXPECT_FALSE(volume_problems_json({{"/x/\xff", VolumeRole::Backup, {}, {}}}).ok());
}

// A volume mounted below the system disk is named by where it is mounted, never by the
// system disk whose mount point lies above it.
TEST_F(SpaceCheckTest, AVolumeMountedBelowTheSystemDiskIsNamedByItself) {
    probe->volumes["/srv/photos"] = {30, {GiB, 2 * GiB}, "xfs", "/dev/vdb1"};
    probe->folders.insert({"/srv", "/srv/photos"});
    probe->drive_list = {os::DriveInfo{.mount_path = "/", .mount_name = "vda"}};
    auto got = check("/srv/photos/Wedding", {});
    ASSERT_EQ(got.problems.size(), 1u);
    EXPECT_EQ(got.problems[0].name, "photos");
    // A folder of the system disk itself is still the system disk's.
    probe->volumes["/"].space = {GiB, 1000 * GiB};
    auto system = check("/home/alice/Wedding", {});
    ASSERT_EQ(system.problems.size(), 1u);
    EXPECT_EQ(system.problems[0].name, "vda");
}

TEST_F(SpaceCheckTest, AFileThatCannotBeMeasuredEndsTheCheck) {
    files.push_back((dir.path() / "gone.CR3").string());
    auto body = check_ingest_space(blocking, probe, files, "/Users/alice", {});
    auto task = base::spawn_task(io.get_executor(), std::move(body), "check");
    io.run();
    auto r = task.wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Getting metadata for: `" + files.back() + "`");
}

TEST_F(SpaceCheckTest, TheSystemProbeMeasuresARealFolder) {
    const auto probe_here = system_volume_probe();
    auto key = volume_key_and_space(*probe_here, dir.path() / "not" / "made");
    ASSERT_TRUE(key.has_value());
    EXPECT_GT(key->second.total, 0u);
    EXPECT_TRUE(is_volume_mounted(*probe_here, dir.path()));
    EXPECT_TRUE(probe_here->mount_of(dir.path()).has_value());
}

}  // namespace
}  // namespace tavo::engine::ingest
