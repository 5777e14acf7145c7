/*
 * Runs the attach path against the scripted tool and checks three things: the result or error the
 * caller gets, the exact calls the tool received, and whether an image is still attached
 * afterwards. The fixture gives each test its own folder, tool and package volume, so disk numbers
 * start again at 4 and can be written into the expected texts. The last two tests need no fixture:
 * they cover the lookup of an existing mount when the tool's answer is unusable, and the repair of
 * invalid UTF-8.
 */
#include "engine/package/mount.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/package/tests/fake_hdiutil.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::package {
namespace {

namespace fs = std::filesystem;
using query::testing::uid;
using ::tavo::db::testing::TempDir;
using testing::FakeHdiutil;
using testing::write_image;
using testing::write_package;

// A rebuild that writes an empty migrated database and names project 10.
Result<Uuid> empty_rebuild(const PackageContents&, const fs::path& path) {
    auto pool = ::tavo::db::build_db_pool(path.string());
    if (!pool.ok()) return std::move(pool).error();
    return uid(10);
}

class Attach : public ::testing::Test {
  protected:
    Attach() : fake(dir.path() / "tool") {
        fs::create_directories(session);
        write_package(volume, R"({"id":"p"})");
    }

    // The mount goes below `work`, while the rebuilt database goes into `session`; tests that need
    // a failing rebuild pass their own.
    Result<OpenedPackage> attach(const fs::path& image,
                                 const RebuildProject& rebuild = empty_rebuild) {
        return attach_package_image(fake.tool(), rebuild, work, image, session);
    }

    // Must stay the first member: the tool and the paths below are initialised from it, in order
    // of declaration.
    TempDir dir;
    FakeHdiutil fake;
    fs::path work = dir.path() / "packages";
    fs::path session = dir.path() / "packages" / "session";
    fs::path volume = dir.path() / "volume";
};

TEST_F(Attach, MountsTheImageAndDetachesItWhenDropped) {
    const fs::path image = write_image(dir.path() / "images" / "p.img", "dir:" + volume.string());
    base::log::ScopedCapture capture;
    {
        // The inner scope matters: the image is detached when `opened` is destroyed at its end,
        // and the checks after it rely on that.
        auto opened = attach(image);
        ASSERT_TRUE(opened.ok()) << opened.error().chain();
        EXPECT_EQ(opened->project_id, uid(10));
        // The tool lists /dev/disk4 without a mount point and then /dev/disk4s1 with one; the
        // entry that carries the mount point is the one kept, and later the one detached.
        EXPECT_EQ(opened->mount.dev_entry(), "/dev/disk4s1");
        EXPECT_EQ(opened->mount.mount_point(), (work / "mounts" / "dmg.4").string());
        EXPECT_TRUE(fs::exists(session / "package.db"));
        EXPECT_TRUE(capture->contains(
            base::log::Level::Info,
            fmt::format("Mounted '{}' at '{}'", image.string(), opened->mount.mount_point())));
        EXPECT_EQ(fake.attached(), 1U);
        ASSERT_EQ(fake.calls_of("attach").size(), 1U);
        // The full argument list is pinned because the script finds the mounts folder and the
        // image by their positions in it.
        EXPECT_EQ(fake.calls_of("attach")[0],
                  fmt::format("attach|-readonly|-nobrowse|-noverify|-imagekey|"
                              "diskimage-class=CRawDiskImage|-mountrandom|{}|-plist|{}|",
                              (work / "mounts").string(), image.string()));
    }
    EXPECT_EQ(fake.calls_of("detach"), std::vector<std::string>{"detach|/dev/disk4s1|"});
    EXPECT_EQ(fake.attached(), 0U);
}

TEST_F(Attach, TellsTheUserWhyTheToolRefused) {
    struct Case {
        std::string kind;
        std::string message;
    };
    // "vanish" and "other" print the same tool error; they differ in that the image file is gone
    // after the first, which turns the message into "not found". "other" also pads its text with
    // spaces and blank lines, which the message must not show. "garbage" exits with success, so it
    // fails in parsing instead.
    const std::vector<Case> cases{
        {"busy", "'x.img' is already open. Eject and try again."},
        {"damaged", "'x.img' is damaged."},
        {"nofs", "'x.img' is damaged."},
        {"vanish", "'x.img' not found."},
        {"other", "Couldn't open 'x.img'. (hdiutil: attach failed - Device not configured)"},
        {"garbage", "Failed to parse the hdiutil attach output"},
    };
    for (const auto& c : cases) {
        const fs::path image = write_image(dir.path() / c.kind / "x.img", c.kind);
        auto opened = attach(image);
        ASSERT_FALSE(opened.ok()) << c.kind;
        EXPECT_EQ(opened.error().message(), c.message) << c.kind;
        EXPECT_EQ(opened.error().status(), 422) << c.kind;
    }
    // None of these kinds gets as far as a recorded device, so there is nothing to detach.
    EXPECT_TRUE(fake.calls_of("detach").empty());
}

TEST_F(Attach, NamesTheMountOfAnImageThatIsAlreadyAttached) {
    const fs::path image = write_image(dir.path() / "images" / "p.img", "dir:" + volume.string());
    fs::create_directories(dir.path() / "desktop");
    // Attaching through the tool directly, into another folder, acts as a mount made outside the
    // engine. It takes disk 4, hence dmg.4 in the message.
    ASSERT_TRUE(fake.tool().attach(dir.path() / "desktop", image).ok());
    // The tool reports the image under another spelling of its path.
    auto opened = attach(dir.path() / "images" / ".." / "images" / "p.img");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(),
              fmt::format("'p.img' is already open at '{}'. Eject and try again.",
                          (dir.path() / "desktop" / "dmg.4").string()));
}

TEST_F(Attach, AnImageWithoutAVolumeIsDetachedAgain) {
    const fs::path image = write_image(dir.path() / "n.img", "novolume");
    auto opened = attach(image);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(),
              fmt::format("'{}' attached but mounted no volume", image.string()));
    // With no slice listed, the whole disk is the only entry there is to detach; leaving it would
    // keep the image attached.
    EXPECT_EQ(fake.calls_of("detach"), std::vector<std::string>{"detach|/dev/disk4|"});
    EXPECT_EQ(fake.attached(), 0U);
}

TEST_F(Attach, AMissingToolCannotAttach) {
    const fs::path image = write_image(dir.path() / "p.img", "dir:" + volume.string());
    auto opened = attach_package_image(os::DiskImageTool(dir.path() / "no-such-tool"),
                                       empty_rebuild, work, image, session);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "Failed to run hdiutil attach");
    EXPECT_EQ(opened.error().status(), 422);
}

// The three failures come at successive stages: reading the manifest, rebuilding, and opening the
// rebuilt database. They share one image, and the tool refuses an image it still holds, so each
// attach also depends on the one before having been detached.
TEST_F(Attach, FailuresAfterMountingDetachTheImage) {
    const fs::path image = write_image(dir.path() / "p.img", "dir:" + volume.string());
    // A broken manifest.
    std::ofstream(volume / "manifest.json") << R"({"id":"p",)";
    auto opened = attach(image);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(),
              fmt::format("'{}' is not a readable package: Failed to parse '{}'", image.string(),
                          (work / "mounts" / "dmg.4" / "manifest.json").string()));
    EXPECT_EQ(opened.error().status(), 422);
    EXPECT_EQ(fake.attached(), 0U);

    // A rebuild that fails.
    std::ofstream(volume / "manifest.json") << R"({"id":"p"})";
    opened = attach(image, [](const PackageContents& c, const fs::path&) -> Result<Uuid> {
        return Error::format("'{}' is not an upload document",
                             c.upload_document.filename().string());
    });
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(),
              fmt::format("Failed to read '{}': 'project.v3.gz' is not an upload document",
                          image.string()));
    EXPECT_EQ(opened.error().status(), 422);
    EXPECT_EQ(fake.attached(), 0U);

    // A rebuild that leaves no database behind.
    opened = attach(image, [](const PackageContents&, const fs::path& path) -> Result<Uuid> {
        // The rebuild reports success, so the failure can only come from opening the path
        // afterwards.
        fs::create_directories(path);  // a folder where the database should be
        return uid(10);
    });
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "Failed to open the rebuilt package database");
    EXPECT_EQ(fake.attached(), 0U);
    // One detach for each of the three failures.
    EXPECT_EQ(fake.calls_of("detach").size(), 3U);
}

TEST_F(Attach, DetachFailuresOnlyWarn) {
    const fs::path image = write_image(dir.path() / "p.img", "dir:" + volume.string());
    base::log::ScopedCapture capture;
    std::string mount_point;
    {
        auto opened = attach(image);
        ASSERT_TRUE(opened.ok()) << opened.error().chain();
        // Copied out because the warning is checked after `opened` is gone.
        mount_point = opened->mount.mount_point();
        // The user ejects the volume first.
        ASSERT_TRUE(fake.tool().detach("/dev/disk4").ok());
    }
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("Failed to detach '{}': hdiutil detach failed for '/dev/disk4s1': hdiutil: "
                    "detach failed - No such file or directory",
                    mount_point)));
}

TEST(FindExistingMount, WarnsAndFindsNothingOnABrokenInfoAnswer) {
    TempDir dir;
    const fs::path tool = dir.path() / "info";
    std::ofstream(tool) << "#!/bin/sh\nexit 1\n";
    fs::permissions(tool, fs::perms::owner_all);
    base::log::ScopedCapture capture;
    // The script prints nothing, so the empty output is what fails to parse. The second lookup
    // below uses a program that does not exist and fails earlier, when it is started. Both give no
    // mount.
    EXPECT_FALSE(find_existing_mount(os::DiskImageTool(tool), tool));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn,
                          "Failed to parse the hdiutil info output: not an XML property list"));
    EXPECT_FALSE(find_existing_mount(os::DiskImageTool(dir.path() / "missing"), tool));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to run hdiutil info: "));
}

TEST(LossyUtf8, ReplacesOnlyTheBadBytes) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    // 0xFF is not valid anywhere in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is
    // split because "b" is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(lossy_utf8("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // C3 A9 is a complete character and stays; the last C3 starts a sequence that never continues,
    // so it alone is replaced.
    EXPECT_EQ(lossy_utf8("\xC3\xA9\xC3"), "\xC3\xA9\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavo::engine::package
