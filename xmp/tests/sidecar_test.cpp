#include "xmp/sidecar.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> sidecar_listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SidecarRead, MissingSidecarStartsEmpty) {
    TempDir dir;
    auto packet = read_sidecar_for_update(dir / "IMG_0001.xmp");
    ASSERT_TRUE(packet.ok());
    auto items = packet->iterate();
    ASSERT_TRUE(items.ok());
    EXPECT_TRUE(items->empty());
}

TEST(SidecarRead, ExistingSidecarIsReadWithSurroundingWhiteSpace) {
    TempDir dir;
    const auto path = dir / "IMG_0001.xmp";
    write_file(path, "\xE3\x80\x80\n " + testing::xmp_doc("crs:Exposure2012=\"+1.00\"") + "\n\t ");
    auto packet = read_sidecar_for_update(path);
    ASSERT_TRUE(packet.ok()) << packet.error().chain();
    EXPECT_EQ(packet->get_text(ns::crs, "Exposure2012"), "+1.00");
}

// A sidecar that cannot be read or parsed may hold another application's develop
// settings: it is an error, never a fresh start that would replace it.
TEST(SidecarRead, UnreadableOrCorruptSidecarIsAnErrorAndStaysAsItWas) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        const char* error_start;
    };
    const Case cases[] = {
        {"corrupt.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF",
         "Failed to parse XMP sidecar"},
        {"latin1.xmp", testing::xmp_doc("xmp:Label=\"Caf\xE9\""), "Failed to read XMP sidecar"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        write_file(path, c.content);
        auto packet = read_sidecar_for_update(path);
        ASSERT_FALSE(packet.ok()) << c.name;
        EXPECT_THAT(packet.error().message(), ::testing::StartsWith(c.error_start)) << c.name;
        EXPECT_EQ(read_file(path), c.content) << c.name;
    }
    // A path that names a folder cannot be read either.
    std::filesystem::create_directory(dir / "folder.xmp");
    auto packet = read_sidecar_for_update(dir / "folder.xmp");
    ASSERT_FALSE(packet.ok());
    EXPECT_THAT(packet.error().message(), ::testing::StartsWith("Failed to read XMP sidecar"));
}

TEST(SidecarWrite, WritesTheDeclarationAndATabIndentedPacket) {
    TempDir dir;
    const auto path = dir / "IMG_0001.xmp";
    XmpPacket packet;
    ASSERT_TRUE(packet.set_text(ns::xmp, "Rating", "4").ok());
    ASSERT_TRUE(write_sidecar(path, packet).ok());
    const auto text = read_file(path);
    EXPECT_EQ(kSidecarDeclaration.size(), 56u);
    EXPECT_THAT(text, ::testing::StartsWith(std::string(kSidecarDeclaration) + "<x:xmpmeta"));
    EXPECT_THAT(text, ::testing::HasSubstr("\n\t<rdf:RDF"));
    EXPECT_THAT(text, ::testing::HasSubstr("<xmp:Rating>4</xmp:Rating>"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("<?xpacket")));
    // What is written reads back for the next update.
    auto again = read_sidecar_for_update(path);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(again->get_text(ns::xmp, "Rating"), "4");
}

TEST(SidecarWrite, ReplacesContentKeepsPermissionsAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir / "a.xmp";
    write_file(path, "old content");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomically(path, "new content").ok());
    EXPECT_EQ(read_file(path), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(sidecar_listing(dir.path()), std::vector<std::string>{"a.xmp"});
}

// A write that fails half-way (here the file size limit, as a full disk would) leaves
// the old sidecar whole and no temporary file behind.
TEST(SidecarWrite, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir / "a.xmp";
    write_file(path, "old content");
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = write_file_atomically(path, std::string(4096, 'x'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message(), ::testing::StartsWith("Failed to write"));
    EXPECT_EQ(read_file(path), "old content");
    EXPECT_EQ(sidecar_listing(dir.path()), std::vector<std::string>{"a.xmp"});
}

TEST(SidecarWrite, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "taken.xmp");
    write_file(dir / "taken.xmp" / "inside", "x");
    XmpPacket packet;
    auto result = write_sidecar(dir / "taken.xmp", packet);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.xmp"));
    EXPECT_EQ(read_file(dir / "taken.xmp" / "inside"), "x");
    EXPECT_EQ(sidecar_listing(dir.path()), std::vector<std::string>{"taken.xmp"});
}

}  // namespace
}  // namespace tavo::xmp
