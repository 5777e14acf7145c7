/*
 * Builds trees of one-byte files in temporary folders and checks which paths list_photos returns,
 * in what order and up to what count. The files hold no picture data, so a photo is accepted here
 * without being decoded. touch makes the files, and relative strips the temporary root from the
 * results, so the expected lists hold wherever that root lies. sort_by_path and printable_path are
 * also called directly, on paths that need not exist.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "test_support.hpp"
#include "vision-cull/analysis/folder_walk.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;

// The parent folders come first because std::ofstream does not create them and would fail without
// a word. The stream is a temporary, so the file is written and closed when its statement ends,
// before a walk can look at it.
void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

std::vector<std::string> relative(const std::vector<std::filesystem::path>& photos,
                                  const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (const auto& p : photos) out.push_back(p.lexically_relative(root).string());
    return out;
}

TEST(ListPhotos, WhatTheWalkTakesAndSkips) {
    TempDir dir;
    const auto& root = dir.path();
    // Near misses stand beside the names they resemble: Node_Modules and targets are walked while
    // node_modules and target are not, and .LRDATA counts as .lrdata but .lrdata2 does not. Four
    // folders down is still reached, a fifth is not.
    for (const char* name :
         {"IMG_9.JPG", "IMG_10.JPG", "a.jpg", "B.jpg", "photo.JPG", "raw.CR3", "x.tiff", "y.webp",
          "z.heic", "w.png", "v.dng",
          // skipped files
          "photo.jpg.xmp", "photo", ".hidden.jpg", "LOGO.PNG", "Logo.png", "notes.txt",
          // depth
          "a/b/c/d/deep.jpg", "a/b/c/d/e/too_deep.jpg",
          // folders walked
          "Node_Modules/n.jpg", "targets/t.jpg", "sub.lrdata2/s.jpg",
          // folders skipped
          "node_modules/n.jpg", "target/t.jpg", "Library/l.jpg", "Applications/a.jpg",
          "System Volume Information/s.jpg", "_Loai_Bo/x.jpg", "_Thung_Rac/x.jpg",
          "01_Anh_Xuat/x.jpg", ".cache/c.jpg", "Cat.lrdata/p.jpg", "Cat Previews.LRDATA/p.jpg",
          "Cat.lrcat-data/p.jpg", "Photos.PhotosLibrary/p.jpg", "export/out.jpg",
          "export/.tavo_export_output"}) {
        touch(root / name);
    }
    // Links are neither files nor folders for the walk.
    std::filesystem::create_symlink(root / "a.jpg", root / "link.jpg");
    // If this link were followed, deep.jpg would be listed a second time as
    // linked_dir/b/c/d/deep.jpg, at a depth the walk allows.
    std::filesystem::create_directory_symlink(root / "a", root / "linked_dir");

    const auto photos = list_photos(root.string());
    // The order is checked too: capitals before small letters, IMG_10 before IMG_9 because '1' is
    // less than '9', and a.jpg before a/b because '.' is just below '/'.
    EXPECT_EQ(relative(photos, root),
              (std::vector<std::string>{"B.jpg", "IMG_10.JPG", "IMG_9.JPG", "Node_Modules/n.jpg",
                                        "a.jpg", "a/b/c/d/deep.jpg", "photo.JPG", "raw.CR3",
                                        "sub.lrdata2/s.jpg", "targets/t.jpg", "v.dng", "w.png",
                                        "x.tiff", "y.webp", "z.heic"}));
    EXPECT_TRUE(photos.front().is_absolute());
}

TEST(ListPhotos, NamesThatAreNotUtf8AreLeftOutAndReported) {
    TempDir dir;
    const auto& root = dir.path();
    // 0xFF occurs nowhere in UTF-8, and 0xE9 needs two continuation bytes that "lat" does not give
    // it. The folder is reported once in place of the photo inside it, and notes\xFF.txt is not
    // reported because it would not be taken anyway.
    for (const char* name :
         {"ok.jpg", "bad\xFF.jpg", "lat\xE9/inside.jpg", "notes\xFF.txt", "caf\xC3\xA9.jpg"}) {
        touch(root / name);
    }
    std::vector<std::filesystem::path> not_utf8;
    const auto photos = list_photos(root.string(), &not_utf8);
    EXPECT_EQ(relative(photos, root), (std::vector<std::string>{"caf\xC3\xA9.jpg", "ok.jpg"}));
    std::vector<std::string> skipped = relative(not_utf8, root);
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"bad\xFF.jpg", "lat\xE9"}));

    // Only bytes that are control characters or not valid UTF-8 become \xNN. The last case is a
    // three-byte sequence without its third byte, so both bytes are escaped one by one.
    const std::pair<std::string, std::string> printable[] = {
        {"/p/bad\xFF.jpg", "/p/bad\\xFF.jpg"},
        {"/p/caf\xC3\xA9.jpg", "/p/caf\xC3\xA9.jpg"},
        {"/p/two\nlines.jpg", "/p/two\\x0Alines.jpg"},
        {"/p/cut\xE2\x82", "/p/cut\\xE2\\x82"},
    };
    for (const auto& [in, out] : printable) EXPECT_EQ(printable_path(in), out) << out;
}

TEST(ListPhotos, MissingFolderAndRelativeOperand) {
    TempDir dir;
    EXPECT_TRUE(list_photos((dir / "missing").string()).empty());
    EXPECT_TRUE(list_photos("").empty());
    touch(dir / "shoot" / "p.jpg");
    // The working directory belongs to the whole process. It is put back before the ASSERT below,
    // which would leave the test on failure and strand later tests in the temporary folder.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const auto photos = list_photos("shoot");
    std::filesystem::current_path(cwd);
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0], std::filesystem::absolute(dir / "shoot" / "p.jpg"));
}

TEST(ListPhotos, NfcCodePointOrder) {
    // The literal is split after \xA9 because the 'a' that follows is a hex digit and would be
    // read as part of the escape.
    std::vector<std::filesystem::path> paths = {"/s/e\xCC\x81t.jpg",  // e + combining acute
                                                "/s/\xC3\xA9"
                                                "a.jpg",  // precomposed é
                                                "/s/f.jpg", "/s/E.jpg"};
    // By raw bytes the first path would come before f.jpg, since its 'e' is a plain ASCII letter.
    sort_by_path(paths);
    // NFC turns the first into "ét", which sorts after "éa"; both come after ASCII letters.
    EXPECT_EQ(paths[0], "/s/E.jpg");
    EXPECT_EQ(paths[1], "/s/f.jpg");
    EXPECT_EQ(paths[2],
              "/s/\xC3\xA9"
              "a.jpg");
    // The path comes back in its decomposed spelling: NFC decides the order but does not rewrite
    // the name.
    EXPECT_EQ(paths[3], "/s/e\xCC\x81t.jpg");
}

TEST(ListPhotos, CapKeepsTheFirstPhotosMetInWalkOrder) {
    TempDir dir;
    // Files of a folder come before its subfolders; the cap keeps those met first.
    const std::size_t top = kWalkMaxPhotos - 2;
    for (std::size_t i = 0; i < top; ++i) {
        const int fd =
            ::open((dir / ("z" + std::to_string(i) + ".jpg")).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    for (const char* name : {"a/1.jpg", "a/2.jpg", "a/3.jpg", "b/1.jpg"}) touch(dir / name);
    const auto photos = list_photos(dir.path().string());
    // If the list were sorted before it was cut, all three files of a and the one of b would stay
    // and files named z would drop out. The cut comes first, so the two places left by the top
    // folder go to a, whose files then sort to the front.
    ASSERT_EQ(photos.size(), kWalkMaxPhotos);
    const auto rel = relative(photos, dir.path());
    // Which two of a's three files are met first is the order the folder lists them in,
    // which differs between file systems (tmpfs lists the newest first): two of them come,
    // ahead of b's.
    const auto from_a = std::count_if(rel.begin(), rel.end(),
                                      [](const std::string& r) { return r.starts_with("a/"); });
    EXPECT_EQ(from_a, 2);
    EXPECT_TRUE(rel[0].starts_with("a/") && rel[1].starts_with("a/")) << rel[0] << " " << rel[1];
    EXPECT_EQ(std::count(rel.begin(), rel.end(), "b/1.jpg"), 0);
}

}  // namespace
}  // namespace tavo::vision_cull
