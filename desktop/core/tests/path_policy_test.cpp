/*
 * Checks which folders the application may open and which photos it may read from them. Most tests
 * use a policy built for the made-up home `/Users/a`, so their tables do not depend on who runs
 * them, while temporary folders supply real links to resolve. One test looks at the process-wide
 * policy, whose home comes from the environment. The last two build `GrantedFolders` on a policy:
 * folders are granted first, and a photo path is then resolved against those grants.
 */
#include "desktop/core/path_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/test_home.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PathPolicy, FolderArgumentsAreRefusedOrAcceptedByTheTable) {
    const PathPolicy policy({"/Users/a"});
    const TempDir tmp;
    // The link itself lies in an ordinary place, so its refusal shows that the target is what gets
    // judged. `to_shoots` is the counterpart, a link to a harmless folder that is accepted.
    fs::create_symlink("/etc", tmp / "to_etc");
    fs::create_directories(tmp / "Shoots");
    fs::create_symlink(tmp / "Shoots", tmp / "to_shoots");
    struct Case {
        std::string folder;
        bool allowed;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"/", false},
        {"/Users", false},
        {"/Users/", false},
        {"/Volumes", false},
        {"/System", false},
        {"/private/var", false},
        {"/Users/a", false},
        {"/Users/a/", false},
        {"/Users/a/Library/Caches", false},
        {"/Users/a/.ssh/keys", false},
        {"Pictures", false},
        {"~/Pictures", false},
        {"/Users/a/Shoots/../Library", false},
        {"/Users/a/Shoots/..", false},
        // The Linux roots and private folders.
        {"/home", false},
        {"/media", false},
        {"/proc", false},
        {"/root", false},
        {"/Users/a/.config/app", false},
        {"/Users/a/.gnupg", false},
        {"/Users/a/.local/share/keyrings", false},
        // A link whose target is a system folder.
        {(tmp / "to_etc").string(), false},
        {"/Volumes/Card/DCIM", true},
        {"/Users/a/Pictures", true},
        {"/Users/a/Library2", true},
        {"/Users/a/.sshkeys", true},
        {"/media/user/CARD", true},
        {"/etc/x", true},
        {(tmp / "not-there-yet").string(), true},
        {(tmp / "to_shoots").string(), true},
        {(tmp / "Shoots").string() + "/", true},
    };
    // Two kinds of rule meet in the table. A system root such as `/etc` is refused by itself while
    // `/etc/x` passes, but the private folders of the home are refused with what lies below them.
    // Names are compared whole, so `Library2` and `.sshkeys` pass.
    for (const auto& c : cases) {
        EXPECT_EQ(policy.is_allowed_folder_path(c.folder), c.allowed) << c.folder;
    }
}

TEST(PathPolicy, TheProcessProtectsTheHomeFolderFromTheEnvironment) {
    const fs::path home = testing::test_home();
    // Stops the test if the list is empty, since `front()` below would then be undefined.
    ASSERT_FALSE(PathPolicy::process().protected_home_folders().empty());
    EXPECT_EQ(PathPolicy::process().protected_home_folders().front(), home.string());
    // `Pictures` is created and `Shoots/new` is not, and both are expected to be allowed: a folder
    // need not exist to pass.
    fs::create_directories(home / "Pictures");
    struct Case {
        fs::path folder;
        bool allowed;
    } cases[] = {
        {home, false},
        {home / "Library/Caches", false},
        {home / ".ssh/keys", false},
        {home / "Pictures", true},
        {home / "Shoots/new", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_allowed_folder_path(c.folder.string()), c.allowed) << c.folder;
    }
    // This function answers the opposite question, so true here means refused.
    EXPECT_TRUE(is_blocked_system_path((home / ".ssh").string()));
    EXPECT_FALSE(is_blocked_system_path((home / "Pictures").string()));
}

TEST(PathPolicy, PathsLieUnderOthersByComponents) {
    struct Case {
        const char* path;
        const char* base;
        bool under;
    } cases[] = {
        {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a//b/./c/", "/a/b/", true},
        {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},    {"/x/a/b", "/a/b", false},
        {"/a/b", "/", true},      {"a/b", "/a", false},
    };
    // `/a/bc` begins with the text `/a/b` but is not under it. Doubled slashes, `.` and a trailing
    // slash make no difference, a path lies under itself, and a relative path is not under an
    // absolute one.
    for (const auto& c : cases) {
        EXPECT_EQ(path_lies_under(c.path, c.base), c.under) << c.path << " under " << c.base;
    }
}

TEST(PathPolicy, SupportedPhotoExtensionsAreExact) {
    // Runs over the program's own list, so an extension added there is tested in lower and upper
    // case without a new row.
    for (const auto ext : kSupportedPhotoExtensions) {
        std::string upper(ext);
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        EXPECT_TRUE(is_supported_photo_path("/s/IMG_1." + std::string(ext))) << ext;
        EXPECT_TRUE(is_supported_photo_path("/s/IMG_1." + upper)) << upper;
    }
    struct Case {
        const char* path;
        bool supported;
    } cases[] = {
        {"IMG_1.JPG", true}, {"a.Cr3", true},      {"b.HEIC", true},    {"PHOTO.JPEG", true},
        {".jpg", false},     {"photo.", false},    {"c.jpe", false},    {"d.tar.gz", false},
        {"e.raw", false},    {"/s/", false},       {"/s/..", false},    {"x.jp\xFFg", false},
        {"x", false},        {"a.jpg.xmp", false}, {"a.xmp.jpg", true},
    };
    // The last extension decides: `a.xmp.jpg` passes and `a.jpg.xmp` does not. `.jpg` is a bare
    // name with no extension, and a stray non-UTF-8 byte in the extension is refused.
    for (const auto& c : cases) EXPECT_EQ(is_supported_photo_path(c.path), c.supported) << c.path;

    // Takes the extension without its dot, in either case. JPG and HEIC are supported photos, as
    // the table above shows, but not raw ones.
    EXPECT_TRUE(is_raw_extension("NEF"));
    EXPECT_TRUE(is_raw_extension("rw2"));
    EXPECT_FALSE(is_raw_extension("jpg"));
    EXPECT_FALSE(is_raw_extension("heic"));
}

TEST(GrantedFolders, EachFolderIsGrantedOnceAndSystemFoldersNever) {
    const PathPolicy policy({"/Users/a"});
    const TempDir tmp;
    fs::create_directories(tmp / "Shoots");
    fs::create_symlink(tmp / "Shoots", tmp / "link");
    GrantedFolders granted(policy);
    const std::string shoots = (tmp / "Shoots").string();
    // Ten texts go in and three grants come out. The first three name one folder and count once,
    // with spaces and trailing slashes ignored. `/../Shoots` is not granted although it leads back
    // to a granted folder.
    for (const std::string& folder :
         {shoots, shoots + "/", "  " + shoots + "//", std::string("/"), std::string("/Users/a"),
          std::string("relative/x"), shoots + "/../Shoots", std::string("/etc"),
          (tmp / "link").string(), std::string("/Volumes/Card")}) {
        grant_folder_access(granted, folder);
    }
    // Each pair holds the resolved folder, then the path as it was asked for. The link resolves to
    // `Shoots` but has its own text, so it stays as a second entry.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {shoots, shoots},
        {shoots, (tmp / "link").string()},
        {"/Volumes/Card", "/Volumes/Card"},
    };
    EXPECT_EQ(granted.pairs(), expected);
    // Both halves of a pair are listed when they differ and one when they are equal, which is why
    // `shoots` appears twice.
    EXPECT_EQ(granted.folder_texts(),
              (std::vector<std::string>{shoots, shoots, (tmp / "link").string(), "/Volumes/Card"}));
}

TEST(GrantedFolders, PhotosAreReadOnlyInsideAGrantedFolder) {
    const PathPolicy policy({"/Users/a"});
    const TempDir tmp;
    const fs::path shoots = tmp / "Shoots";
    testing::write_file(shoots / "sub/x.ARW", std::string_view("raw"));
    testing::write_file(shoots / "a.jpg", std::string_view("jpg"));
    // A sibling whose name starts with the granted folder's name, to catch a comparison by plain
    // text prefix.
    testing::write_file(tmp / "Shoots2/x.jpg", std::string_view("jpg"));
    testing::write_file(tmp / "outside.jpg", std::string_view("jpg"));
    testing::write_file(shoots / "x.txt", std::string_view("txt"));
    fs::create_symlink(tmp / "missing.jpg", shoots / "dangling.jpg");
    // Sits inside the granted folder but leads to a file outside it, so it must be refused.
    fs::create_symlink(tmp / "outside.jpg", shoots / "escape.jpg");
    fs::create_symlink(shoots, tmp / "via");

    GrantedFolders granted(policy);
    EXPECT_FALSE(resolve_allowed_photo_path(granted, shoots / "a.jpg")) << "nothing granted";

    // The grant is made through the link, yet photos named by the real folder or by the link are
    // both found, and the result is the real path.
    grant_folder_access(granted, (tmp / "via").string());
    struct Case {
        fs::path photo;
        std::optional<fs::path> resolved;
    } cases[] = {
        {shoots / "sub/x.ARW", shoots / "sub/x.ARW"},
        {tmp / "via/a.jpg", shoots / "a.jpg"},
        {shoots / "new.jpg", shoots / "new.jpg"},
        {tmp / "via/sub/new.NEF", shoots / "sub/new.NEF"},
        {tmp / "Shoots2/x.jpg", std::nullopt},
        {shoots / "x.txt", std::nullopt},
        {shoots / "../Shoots/a.jpg", std::nullopt},
        {shoots / "dangling.jpg", std::nullopt},
        {shoots / "escape.jpg", std::nullopt},
        {shoots / "nofolder/new.jpg", std::nullopt},
        {"   ", std::nullopt},
    };
    // A photo that does not exist yet is accepted when its folder does: `new.jpg` passes and
    // `nofolder/new.jpg` fails. A dangling link is refused all the same, and so is a path with
    // `..` that ends on a granted photo.
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_allowed_photo_path(granted, c.photo), c.resolved) << c.photo;
    }
}

}  // namespace
}  // namespace tavo::desktop
