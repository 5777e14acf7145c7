#include "os/disk_image_tool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::os {
namespace {

namespace fs = std::filesystem;

class ScriptDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("disk_image_tool_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path script(const std::string& name, const std::string& body) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    fs::path dir_;
};

TEST_F(ScriptDir, RunProgramPassesArgumentsVerbatimAndSeparatesTheStreams) {
    const fs::path argv_file = dir_ / "argv";
    const fs::path tool =
        script("tool", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argv_file.string() +
                           "'; done\necho out; echo err >&2; exit 3\n");
    const std::vector<std::string> args{"a b", "$(touch x)", "; rm -rf /", "-flag"};
    auto result = run_program(tool, args);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(result->status, 3);
    EXPECT_FALSE(result->success());
    EXPECT_EQ(result->out, "out\n");
    EXPECT_EQ(result->err, "err\n");
    std::ifstream in(argv_file);
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);) seen.push_back(line);
    EXPECT_EQ(seen, args);
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(ScriptDir, RunProgramReadsLargeOutputOnBothStreamsWithoutBlocking) {
    // More than a pipe buffer on each stream, written interleaved.
    const fs::path tool =
        script("big",
               "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
               "echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done\n");
    auto result = run_program(tool, {});
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->out.size(), 3000U * 41);
    EXPECT_EQ(result->err.size(), 3000U * 41);
}

TEST_F(ScriptDir, RunProgramReportsASignalAsANonZeroStatus) {
    const fs::path tool = script("killed", "kill -9 $$\n");
    auto result = run_program(tool, {});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status, 128 + 9);
}

TEST_F(ScriptDir, RunProgramFailsToStartMissingRelativeOrNonExecutablePrograms) {
    const fs::path plain = dir_ / "plain";
    std::ofstream(plain) << "not a program";
    for (const fs::path& program : {dir_ / "missing", fs::path("sh"), plain}) {
        auto result = run_program(program, {});
        ASSERT_FALSE(result.ok()) << program;
        EXPECT_EQ(result.error().message(), "Failed to start '" + program.string() + "'");
    }
}

TEST_F(ScriptDir, DiskImageToolRunsTheExactCommands) {
    const fs::path argv_file = dir_ / "argv";
    const fs::path tool = script("hdiutil", "printf '%s|' \"$@\" >> '" + argv_file.string() +
                                                "'; echo >> '" + argv_file.string() + "'\n");
    DiskImageTool t(tool);
    ASSERT_TRUE(t.attach("/w/mounts", "/images/a b.img").ok());
    ASSERT_TRUE(t.info().ok());
    ASSERT_TRUE(t.detach("/dev/disk4").ok());
    std::ifstream in(argv_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0],
              "attach|-readonly|-nobrowse|-noverify|-imagekey|diskimage-class=CRawDiskImage|"
              "-mountrandom|/w/mounts|-plist|/images/a b.img|");
    EXPECT_EQ(lines[1], "info|-plist|");
    EXPECT_EQ(lines[2], "detach|/dev/disk4|");
}

TEST(DiskImageToolEnvironment, NeedsAnAbsolutePath) {
    const std::string name(kDiskImageToolVariable);
    ::unsetenv(name.c_str());
    EXPECT_FALSE(DiskImageTool::from_environment());
    ::setenv(name.c_str(), "", 1);
    EXPECT_FALSE(DiskImageTool::from_environment());
    ::setenv(name.c_str(), "bin/hdiutil", 1);
    EXPECT_FALSE(DiskImageTool::from_environment());
    ::setenv(name.c_str(), "/opt/tools/hdiutil", 1);
    auto tool = DiskImageTool::from_environment();
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->program(), "/opt/tools/hdiutil");
    ::unsetenv(name.c_str());
}

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
           "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

TEST(DiskImagePlist, AttachAnswerKeepsEntitiesInOrder) {
    const std::string xml = plist(
        "<dict><key>system-entities</key><array>"
        "<dict><key>content-hint</key><string>GUID_partition_scheme</string>"
        "<key>dev-entry</key><string>/dev/disk4</string></dict>"
        "<dict><key>dev-entry</key><string>/dev/disk4s1</string>"
        "<key>mount-point</key><string>/w/mounts/dmg.Xy12</string>"
        "<key>potentially-mountable</key><true/></dict>"
        "</array><key>other</key><integer>3</integer></dict>");
    auto entities = parse_attach_plist(xml);
    ASSERT_TRUE(entities.ok()) << entities.error().chain();
    ASSERT_EQ(entities->size(), 2U);
    EXPECT_EQ((*entities)[0].dev_entry, "/dev/disk4");
    EXPECT_FALSE((*entities)[0].mount_point);
    EXPECT_EQ((*entities)[1].dev_entry, "/dev/disk4s1");
    EXPECT_EQ((*entities)[1].mount_point, "/w/mounts/dmg.Xy12");
}

TEST(DiskImagePlist, BrokenAttachAnswersFail) {
    struct Case {
        std::string xml;
        std::string message;
    };
    const std::vector<Case> cases{
        {plist("<dict><key>images</key><array/></dict>"), "missing field `system-entities`"},
        {"", "not an XML property list"},
        {"hello", "not an XML property list"},
        {plist("<array/>"), "invalid type: an array for `plist`, expected a dictionary"},
        {plist("<dict><key>system-entities</key><dict/></dict>"),
         "invalid type: a dictionary for `system-entities`, expected an array"},
        {plist("<dict><key>system-entities</key><array><dict><key>dev-entry</key>"
               "<integer>4</integer></dict></array></dict>"),
         "invalid type: an integer for `dev-entry`, expected a string"},
        {plist("<dict><key>system-entities</key><array><dict><key>mount-point</key>"
               "<data>AAAA</data></dict></array></dict>"),
         "invalid type: data for `mount-point`, expected a string"},
    };
    for (const auto& c : cases) {
        auto result = parse_attach_plist(c.xml);
        ASSERT_FALSE(result.ok()) << c.xml;
        EXPECT_EQ(result.error().message(), c.message) << c.xml;
    }
}

TEST(DiskImagePlist, InfoAnswerListsImagesWithTheirEntities) {
    const std::string xml = plist(
        "<dict><key>framework</key><string>1</string><key>images</key><array>"
        "<dict><key>system-entities</key><array/></dict>"
        "<dict><key>image-path</key><string>/a/b.img</string><key>system-entities</key><array>"
        "<dict><key>dev-entry</key><string>/dev/disk5</string></dict>"
        "<dict><key>dev-entry</key><string>/dev/disk5s1</string><key>mount-point</key>"
        "<string>/Volumes/B</string></dict></array></dict>"
        "</array></dict>");
    auto images = parse_info_plist(xml);
    ASSERT_TRUE(images.ok()) << images.error().chain();
    ASSERT_EQ(images->size(), 2U);
    EXPECT_FALSE((*images)[0].image_path);
    EXPECT_EQ((*images)[1].image_path, "/a/b.img");
    ASSERT_EQ((*images)[1].entities.size(), 2U);
    EXPECT_EQ((*images)[1].entities[1].mount_point, "/Volumes/B");

    EXPECT_FALSE(parse_info_plist(plist("<dict/>")).ok());
    EXPECT_FALSE(
        parse_info_plist(plist("<dict><key>images</key><array><dict><key>image-path</key><real>1.5"
                               "</real></dict></array></dict>"))
            .ok());
}

}  // namespace
}  // namespace tavo::os
