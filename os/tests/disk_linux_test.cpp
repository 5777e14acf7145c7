#include "os/disk_linux.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

namespace tavo::os {
namespace {
namespace fs = std::filesystem;

using TempDir = ::tavo::base::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(MountinfoTest, ParsesEscapesAndMarksPseudoFileSystems) {
    const std::string text =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "30 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "31 30 8:17 / /media/me/EOS\\040DIGITAL rw shared:2 master:1 - vfat /dev/sdb1 rw\n"
        "32 30 0:30 / /tmp rw - tmpfs tmpfs rw\n"
        "garbage line\n"
        "33 30 0:40 / /run/user/1000 rw - fuse.x x rw\n"
        "34 30 8:17 /DCIM/Day\\0402 /mnt/day2 rw - vfat /dev/sdb1 rw\n";
    auto mounts = parse_mountinfo(text);
    ASSERT_EQ(mounts.size(), 6u);
    // A bind mount shows a folder of its volume: its root says which.
    EXPECT_EQ(mounts[1].root, "/");
    EXPECT_EQ(mounts[5].root, "/DCIM/Day 2");
    EXPECT_EQ(mounts[5].major_minor, "8:17");
    EXPECT_FALSE(mounts[0].browsable);
    EXPECT_EQ(mounts[1].mount_point, "/");
    EXPECT_TRUE(mounts[1].browsable);
    EXPECT_EQ(mounts[2].mount_point, "/media/me/EOS DIGITAL");
    EXPECT_EQ(mounts[2].fs_type, "vfat");
    EXPECT_EQ(mounts[2].source, "/dev/sdb1");
    EXPECT_TRUE(mounts[2].browsable);
    EXPECT_FALSE(mounts[3].browsable);
    EXPECT_FALSE(mounts[4].browsable);
    EXPECT_EQ(volume_url("/media/me/EOS DIGITAL"), "file:///media/me/EOS%20DIGITAL/");
    EXPECT_EQ(volume_url("/"), "file:///");
}

// A USB card reader with one partition, laid out as sysfs and udev lay it out.
TEST(LinuxDiskDescriberTest, DescribesAUsbCardReaderFromSysfs) {
    TempDir t;
    const fs::path root = t.path();
    const fs::path dev = root / "dev";
    const fs::path usb = root / "sys/devices/pci0000:00/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
    const fs::path disk = root / "sys/devices/pci0000:00/usb2/2-1/2-1:1.0/host6/block/sdb";
    write(usb / "vendor", "Generic \n");
    write(usb / "model", "USB SD Reader   \n");
    write(disk / "removable", "1\n");
    write(disk / "size", "1000\n");
    write(disk / "sdb1" / "partition", "1\n");
    write(disk / "sdb1" / "size", "800\n");
    write(disk / "sdb1" / "uevent", "MAJOR=8\nDEVNAME=sdb1\nPARTNAME=CARDPART\n");
    fs::create_directory_symlink(usb, disk / "device");
    fs::create_directories(root / "sys/class/block");
    fs::create_directory_symlink(disk / "sdb1", root / "sys/class/block/sdb1");
    write(dev / "sdb1", "");
    fs::create_directories(dev / "disk/by-label");
    fs::create_directories(dev / "disk/by-uuid");
    fs::create_directories(dev / "disk/by-partuuid");
    fs::create_symlink(dev / "sdb1", dev / "disk/by-label/EOS\\x20DIGITAL");
    fs::create_symlink(dev / "sdb1", dev / "disk/by-uuid/1234-ABCD");
    fs::create_symlink(dev / "sdb1", dev / "disk/by-partuuid/67e55044-10b1-426f-9247-bb680e5fe0c8");
    write(root / "mountinfo",
          "30 1 8:1 / / rw - overlay overlay rw\n"
          "31 30 8:17 / /media/me/EOS\\040DIGITAL rw - vfat " +
              (dev / "sdb1").string() +
              " rw\n"
              "32 30 0:5 / /dev rw - devtmpfs udev rw\n");

    LinuxDiskPaths paths;
    paths.mountinfo = root / "mountinfo";
    paths.sys_class_block = root / "sys/class/block";
    paths.dev_disk = dev / "disk";
    paths.dev_prefix = dev.string() + "/";
    LinuxDiskDescriber describer(paths);
    auto listed = list_drives(describer);
    const auto& drives = std::get<std::vector<DriveInfo>>(listed);
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].mount_path, "/");
    EXPECT_FALSE(drives[0].vendor.has_value());

    const DriveInfo& card = drives[1];
    EXPECT_EQ(card.mount_path, "/media/me/EOS DIGITAL/");
    EXPECT_EQ(card.vendor, "Generic");
    EXPECT_EQ(card.model, "USB SD Reader");
    EXPECT_EQ(card.type_, DriveType::DigitalCard);
    EXPECT_EQ(card.protocol, "USB");
    EXPECT_EQ(card.internal, false);
    EXPECT_EQ(card.capacity, 800 * 512);
    EXPECT_EQ(card.mount_name, "CARDPART");
    EXPECT_EQ(card.volume_name, "EOS DIGITAL");
    EXPECT_EQ(card.media_uuid, "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_FALSE(card.volume_uuid.has_value());  // a FAT serial is no 16-byte id
    EXPECT_EQ(card.device_path, fs::canonical(usb).string());

    auto t1 = drive_type_for_path("/media/me/EOS DIGITAL/DCIM/100EOS/IMG_1.CR3", describer);
    EXPECT_EQ(std::get<std::optional<DriveType>>(t1), DriveType::DigitalCard);
    auto t2 = drive_type_for_path("/home/me/Pictures", describer);
    EXPECT_EQ(std::get<std::optional<DriveType>>(t2), std::nullopt);
}

TEST(LinuxDiskDescriberTest, UnreadableMountTableMeansNoSession) {
    LinuxDiskPaths paths;
    paths.mountinfo = "/no/such/mountinfo";
    LinuxDiskDescriber describer(paths);
    EXPECT_FALSE(describer.mounts().has_value());
    EXPECT_TRUE(std::get<std::vector<DriveInfo>>(list_drives(describer)).empty());
}

TEST(LinuxDiskDescriberTest, RealMachineListsTheRootVolume) {
    auto listed = list_drives();
    ASSERT_TRUE(std::holds_alternative<std::vector<DriveInfo>>(listed));
    const auto& drives = std::get<std::vector<DriveInfo>>(listed);
    EXPECT_TRUE(std::any_of(drives.begin(), drives.end(),
                            [](const DriveInfo& d) { return d.mount_path == "/"; }));
}

}  // namespace
}  // namespace tavo::os
