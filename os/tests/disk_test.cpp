#include "os/disk.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "os/tests/fake_disks.hpp"

namespace tavo::os {
namespace {

RawDisk disk(std::initializer_list<std::pair<const std::string, DescriptionValue>> values) {
    RawDisk r;
    r.values = values;
    return r;
}

std::optional<DriveType> type_of(RawDisk raw) {
    auto built = DriveInfo::from_raw_disk(std::move(raw));
    return std::get<DriveInfo>(built).type_;
}

TEST(DriveInfoTest, ClassifiesCardReaders) {
    struct Case {
        const char* name;
        RawDisk raw;
        std::optional<DriveType> want;
    };
    const std::optional<DriveType> card = DriveType::DigitalCard;
    const std::optional<DriveType> none;
    Case cases[] = {
        {"Apple SD Card Reader by pattern",
         disk({{"DADeviceVendor", std::string("Apple")},
               {"DADeviceModel", std::string("SD Card Reader")}}),
         card},
        {"ssd in model skips the pattern",
         disk({{"DADeviceVendor", std::string("Acme")},
               {"DADeviceModel", std::string("SSD SD Card Reader")}}),
         none},
        {"table match without card word",
         disk(
             {{"DADeviceVendor", std::string("Lexar")}, {"DADeviceModel", std::string("LRWCFX2")}}),
         card},
        {"table model under another vendor",
         disk({{"DADeviceVendor", std::string("Sony")}, {"DADeviceModel", std::string("LRWCFX2")}}),
         none},
        {"card word inside a longer word",
         disk({{"DADeviceVendor", std::string("Acme")}, {"DADeviceModel", std::string("usbsd")}}),
         none},
        {"card word followed by a letter",
         disk({{"DADeviceVendor", std::string("Acme")}, {"DADeviceModel", std::string("sdb")}}),
         none},
        {"device path match",
         disk({{"DADeviceVendor", std::string("Acme")},
               {"DADeviceModel", std::string("Storage")},
               {"DADevicePath", std::string("/sys/devices/platform/mmc0/mmc0:0001")}}),
         card},
        {"upper-case letter breaks the boundary in the device path",
         disk({{"DADeviceVendor", std::string("Acme")},
               {"DADeviceModel", std::string("Storage")},
               {"DADevicePath", std::string("/dev/XSD")}}),
         none},
        {"device path of the wrong kind is not searched",
         disk({{"DADeviceVendor", std::string("Acme")},
               {"DADeviceModel", std::string("Storage")},
               {"DADevicePath", std::int64_t{5}}}),
         none},
        {"no model: no type",
         disk({{"DADeviceVendor", std::string("Apple")},
               {"DADevicePath", std::string("/x/sd card reader")}}),
         none},
        {"table model with its inner run of spaces",
         disk({{"DADeviceVendor", std::string("LEXAR")},
               {"DADeviceModel", std::string("PRO LRW400    -1")}}),
         card},
        {"table model with the spaces collapsed does not match",
         disk({{"DADeviceVendor", std::string("Lexar")},
               {"DADeviceModel", std::string("PRO LRW400 -1")}}),
         none},
        {"compact flash with a hyphenated reader",
         disk({{"DADeviceVendor", std::string("X")},
               {"DADeviceModel", std::string("Compact Flash-Reader 3")}}),
         card},
    };
    for (auto& c : cases) EXPECT_EQ(type_of(c.raw), c.want) << c.name;
}

TEST(DriveInfoTest, JsonFormHasTwelveKeysInOrder) {
    UuidBytes media{};
    for (int i = 0; i < 16; ++i) media[i] = static_cast<std::uint8_t>(i * 0x11);
    auto built = DriveInfo::from_raw_disk(disk({
        {"DADeviceVendor", std::string("Apple")},
        {"DADeviceModel", std::string("SD Card Reader")},
        {"DAVolumePath", std::string("file:///Volumes/EOS%20DIGITAL/")},
        {"DAMediaName", std::string("SD Media")},
        {"DADeviceInternal", true},
        {"DADeviceProtocol", std::string("USB")},
        {"DAMediaSize", std::int64_t{64000000000}},
        {"DADevicePath", std::string("IODeviceTree:/x")},
        {"DAVolumeName", std::string("EOS_DIGITAL")},
        {"DAMediaUUID", media},
        {"DAVolumeUUID", std::string("not a uuid value")},
    }));
    const auto& info = std::get<DriveInfo>(built);
    EXPECT_EQ(
        info.to_json(),
        R"({"vendor":"Apple","model":"SD Card Reader","mount_path":"/Volumes/EOS DIGITAL/",)"
        R"("mount_name":"SD Media","type_":"DigitalCard","internal":true,"protocol":"USB",)"
        R"("capacity":64000000000,"device_path":"IODeviceTree:/x","volume_name":"EOS_DIGITAL",)"
        R"("media_uuid":"00112233445566778899aabbccddeeff","volume_uuid":null})");

    auto empty = DriveInfo::from_raw_disk(RawDisk{});
    EXPECT_EQ(std::get<DriveInfo>(empty).to_json(),
              R"({"vendor":null,"model":null,"mount_path":null,"mount_name":null,"type_":null,)"
              R"("internal":null,"protocol":null,"capacity":null,"device_path":null,)"
              R"("volume_name":null,"media_uuid":null,"volume_uuid":null})");
}

TEST(DriveInfoTest, DecodesMountPaths) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"file:///Volumes/EOS%20DIGITAL/", "/Volumes/EOS DIGITAL/"},
        {"file:///", "/"},
        {"file:///Volumes/a%zzb/", "/Volumes/a%zzb/"},
        {"file:///Volumes/%E2%82%AC/", "/Volumes/\xE2\x82\xAC/"},
        {"file:///Volumes/%FF%FE/", ""},
        {"/plain/path", "/plain/path"},
        {"file:///end%2", "/end%2"},
        {"file:///x%2f", "/x/"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_mount_path(c.url), c.want) << c.url;
}

TEST(DriveInfoTest, ContainsPathByWholeComponents) {
    DriveInfo card;
    card.mount_path = "/Volumes/CARD/";
    EXPECT_TRUE(drive_contains_path("/Volumes/CARD/DCIM/1.CR3", card));
    EXPECT_TRUE(drive_contains_path("/Volumes/CARD", card));
    EXPECT_FALSE(drive_contains_path("/Volumes/CARD 1/x", card));
    EXPECT_FALSE(drive_contains_path("/Volumes/CAR", card));
    DriveInfo root;
    root.mount_path = "/";
    EXPECT_TRUE(drive_contains_path("/Users/me", root));
    base::log::ScopedCapture cap(base::log::Level::Warn);
    EXPECT_FALSE(drive_contains_path("/x", DriveInfo{}));
    EXPECT_TRUE(cap->contains(base::log::Level::Warn, "no volume path"));
}

using testing::FakeDisks;

MountEntry entry(const char* mp, bool browsable = true) {
    MountEntry m;
    m.mount_point = mp;
    m.browsable = browsable;
    return m;
}

TEST(DriveListTest, ListsBrowsableDescribedVolumesInOrderAndFindsTheLongestMount) {
    FakeDisks d;
    d.table = std::vector<MountEntry>{entry("/"), entry("/proc", false), entry("/Volumes/CARD"),
                                      entry("/Volumes/NODISK")};
    d.descriptions["/"] = disk({{"DAVolumePath", std::string("file:///")}});
    d.descriptions["/proc"] = disk({{"DAVolumePath", std::string("file:///proc/")}});
    d.descriptions["/Volumes/CARD"] = disk({{"DAVolumePath", std::string("file:///Volumes/CARD/")},
                                            {"DADeviceVendor", std::string("Apple")},
                                            {"DADeviceModel", std::string("SD Card Reader")}});
    auto listed = list_drives(d);
    const auto& drives = std::get<std::vector<DriveInfo>>(listed);
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].mount_path, "/");
    EXPECT_EQ(drives[1].mount_path, "/Volumes/CARD/");

    auto card = drive_type_for_path("/Volumes/CARD/DCIM", d);
    EXPECT_EQ(std::get<std::optional<DriveType>>(card), DriveType::DigitalCard);
    auto internal = drive_type_for_path("/Users/me/Pictures", d);
    EXPECT_EQ(std::get<std::optional<DriveType>>(internal), std::nullopt);
    auto nowhere = drive_type_for_path("relative/path", d);
    EXPECT_EQ(std::get<DiskError>(nowhere), DiskError::NotFound);
    EXPECT_EQ(disk_error_text(DiskError::NotFound), "disk was not found");
}

TEST(DriveListTest, EqualLengthMountsKeepListingOrder) {
    FakeDisks d;
    d.table = std::vector<MountEntry>{entry("/a"), entry("/b")};
    // Two descriptions claiming the same mount path; the first listed wins.
    d.descriptions["/a"] = disk({{"DAVolumePath", std::string("file:///V/")},
                                 {"DADeviceVendor", std::string("Apple")},
                                 {"DADeviceModel", std::string("SD Card Reader")}});
    d.descriptions["/b"] = disk({{"DAVolumePath", std::string("file:///V/")}});
    auto t = drive_type_for_path("/V/x", d);
    EXPECT_EQ(std::get<std::optional<DriveType>>(t), DriveType::DigitalCard);
}

TEST(DriveListTest, NoSessionReportsNoDrives) {
    FakeDisks d;  // mounts() answers nothing
    base::log::ScopedCapture cap(base::log::Level::Warn);
    auto listed = list_drives(d);
    EXPECT_TRUE(std::get<std::vector<DriveInfo>>(listed).empty());
    EXPECT_TRUE(cap->contains("couldn't create a DiskArbitration session, reporting no drives"));
    EXPECT_EQ(std::get<DiskError>(drive_type_for_path("/x", d)), DiskError::NotFound);
}

TEST(VolumeSpaceTest, ReportsRootAndNothingForMissingPaths) {
    auto root = volume_space("/");
    ASSERT_TRUE(root.has_value());
    EXPECT_GT(root->total, 0u);
    EXPECT_LE(root->available, root->total);
    EXPECT_FALSE(volume_space("/no/such/folder/anywhere").has_value());
}

}  // namespace
}  // namespace tavo::os
