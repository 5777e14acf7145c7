#include "os/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "os/tests/folding_volume.hpp"

namespace tavo::os {
namespace {
namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavo-fs-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::size_t entries(const fs::path& d) {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(d), fs::directory_iterator()));
    }

    fs::path dir_;
};

// Simulates a destination on another file system.
FsOps cross_device(std::function<int(const fs::path&)> unlink = nullptr) {
    FsOps ops = default_fs_ops();
    ops.rename_noreplace = [](const fs::path&, const fs::path&) { return EXDEV; };
    if (unlink) ops.unlink = std::move(unlink);
    return ops;
}

TEST_F(FsTest, MovesWithinOneVolume) {
    const auto src = file("a.CR3", "raw bytes");
    const auto dst = dir_ / "sub" / "b.CR3";
    fs::create_directories(dst.parent_path());
    ASSERT_TRUE(move_file(src, dst).ok());
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read(dst), "raw bytes");
}

TEST_F(FsTest, NeverReplacesAnExistingDestination) {
    const auto src = file("a.jpg", "new");
    const auto dst = file("b.jpg", "old photo");
    auto r = move_file(src, dst);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to move file from '" + src.string() + "' to '" + dst.string() + "'");
    EXPECT_EQ(read(src), "new");
    EXPECT_EQ(read(dst), "old photo");

    auto cross = move_file(src, dst, cross_device());
    ASSERT_FALSE(cross.ok());
    EXPECT_EQ(cross.error().message(),
              "Failed to copy file from '" + src.string() + "' to '" + dst.string() + "'");
    EXPECT_EQ(read(dst), "old photo");
    EXPECT_EQ(read(src), "new");
    EXPECT_EQ(entries(dir_), 2u);  // no temporary file left behind
}

TEST_F(FsTest, MissingSourceIsAMoveError) {
    auto r = move_file(dir_ / "nope.jpg", dir_ / "x.jpg");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to move file from '" + (dir_ / "nope.jpg").string() +
                                       "' to '" + (dir_ / "x.jpg").string() + "'");
    EXPECT_NE(r.error().chain().find("os error 2"), std::string::npos);
}

TEST_F(FsTest, CrossDeviceCopiesSyncsThenRemovesTheSource) {
    const auto src = file("card/IMG_1.CR3", std::string(200000, 'x'));
    ::chmod(src.c_str(), 0640);
    const auto dst = dir_ / "disk" / "IMG_1.CR3";
    fs::create_directories(dst.parent_path());
    ASSERT_TRUE(move_file(src, dst, cross_device()).ok());
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read(dst), std::string(200000, 'x'));
    EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(entries(dst.parent_path()), 1u);
}

TEST_F(FsTest, FailedSourceRemovalKeepsBothFiles) {
    const auto src = file("card/IMG_2.CR3", "photo");
    const auto dst = dir_ / "IMG_2.CR3";
    auto r = move_file(src, dst, cross_device([](const fs::path&) { return EACCES; }));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to remove source file '" + src.string() + "'");
    EXPECT_EQ(read(src), "photo");
    EXPECT_EQ(read(dst), "photo");
}

TEST_F(FsTest, FailedCopyLeavesNothingBehind) {
    const auto src = file("a.jpg", "x");
    const auto dst = dir_ / "missing-folder" / "a.jpg";
    auto r = move_file(src, dst, cross_device());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to copy file from '" + src.string() + "' to '" + dst.string() + "'");
    EXPECT_EQ(read(src), "x");
}

TEST_F(FsTest, ErrorKindsAreToldApart) {
    const auto src = file("a.jpg", "x");
    const auto r = move_file(src, dir_ / "no-folder" / "a.jpg");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_fs_error(r.error(), FsErrorKind::Move));
    EXPECT_FALSE(is_fs_error(r.error(), FsErrorKind::RemoveSource));
    const auto removal =
        move_file(src, dir_ / "b.jpg", cross_device([](const fs::path&) { return EACCES; }));
    ASSERT_FALSE(removal.ok());
    EXPECT_TRUE(is_fs_error(removal.error(), FsErrorKind::RemoveSource));
    // A message that merely reads alike, without a cause, is no such error.
    EXPECT_FALSE(
        is_fs_error(base::Error("Failed to remove source file 'x'"), FsErrorKind::RemoveSource));
}

TEST_F(FsTest, CopiesNeverReplaceAndLeaveNoPartialFile) {
    const auto src = file("IMG_1.CR3", "raw bytes");
    ::chmod(src.c_str(), 0640);
    const auto dst = dir_ / "copies" / "IMG_1.CR3";
    fs::create_directories(dst.parent_path());
    ASSERT_TRUE(copy_file_noreplace(src, dst).ok());
    EXPECT_EQ(read(src), "raw bytes");
    EXPECT_EQ(read(dst), "raw bytes");
    EXPECT_EQ(fs::status(dst).permissions(), fs::status(src).permissions());

    const auto other = file("other.CR3", "other");
    const auto again = copy_file_noreplace(other, dst);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(is_destination_taken(again.error()));
    EXPECT_EQ(read(dst), "raw bytes");
    EXPECT_EQ(entries(dst.parent_path()), 1u);  // no temporary file left

    const auto missing = copy_file_noreplace(dir_ / "missing.CR3", dir_ / "copies" / "m.CR3");
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(is_destination_taken(missing.error()));
    EXPECT_EQ(entries(dst.parent_path()), 1u);
}

// A card's link is copied as the card holds it or not at all: with refuse_linked_source a
// linked source is reported as a link and nothing is written; a held copy is seen finished,
// under a temporary name, before its rename.
TEST_F(FsTest, ALinkedSourceIsRefusedAndAHeldCopyIsSeenBeforeItsRename) {
    const auto target = file("elsewhere.CR3", "someone else's bytes");
    const auto link = dir_ / "IMG_2.CR3";
    fs::create_symlink(target, link);
    fs::create_directories(dir_ / "copies");
    CopyOptions refuse;
    refuse.refuse_linked_source = true;
    const auto refused = copy_file_noreplace(link, dir_ / "copies" / "IMG_2.CR3", refuse);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is_linked_source(refused.error()));
    EXPECT_EQ(refused.error().message(), link.string() + " is a symbolic link, not copied");
    EXPECT_EQ(entries(dir_ / "copies"), 0u);

    const auto src = file("IMG_3.CR3", "raw 3");
    std::string seen;
    CopyOptions hold;
    hold.refuse_linked_source = true;
    hold.before_rename = [&](const fs::path& temporary) {
        seen = read(temporary);
        EXPECT_FALSE(fs::exists(dir_ / "copies" / "IMG_3.CR3"));
    };
    ASSERT_TRUE(copy_file_noreplace(src, dir_ / "copies" / "IMG_3.CR3", hold).ok());
    EXPECT_EQ(seen, "raw 3");
    EXPECT_EQ(read(dir_ / "copies" / "IMG_3.CR3"), "raw 3");
}

// A batch writes every file before it renames any, so the disk's waits are shared, yet each
// file still lies finished under its hidden name before it takes its own; one file's failure
// (a name taken, a missing source, a link, an unfinished copy's leftover) leaves the rest be.
TEST_F(FsTest, ABatchOfCopiesNamesEachOnlyOnceAllAreWritten) {
    const fs::path a = dir_ / "A";
    const fs::path b = dir_ / "B";
    fs::create_directories(a);
    fs::create_directories(b);
    std::ofstream(a / "IMG_2.CR3") << "another card's";
    const auto link = dir_ / "IMG_5.CR3";
    fs::create_symlink(file("elsewhere.CR3", "not the card's"), link);
    pid_t gone = 0x3ffffff0;
    while (gone > 1 && ::kill(gone, 0) == 0) --gone;
    const auto stale = a / fmt::format(".IMG_1.CR3.part-{}-0123456789ab", gone);
    std::ofstream(stale) << "half";
    const auto src1 = file("IMG_1.CR3", std::string(300'000, '1'));
    ::chmod(src1.c_str(), 0640);
    const std::vector<CopyRequest> batch = {
        {src1, a / "IMG_1.CR3"},
        {file("IMG_2.CR3", "raw 2"), a / "IMG_2.CR3"},
        {file("IMG_3.XMP", "xmp 3"), b / "IMG_3.XMP"},
        {dir_ / "missing.CR3", b / "IMG_4.CR3"},
        {link, b / "IMG_5.CR3"},
        {file("IMG_6.CR3", ""), b / "IMG_6.CR3"},
    };
    std::vector<std::string> renames;
    CopyOptions options;
    options.refuse_linked_source = true;
    options.before_rename = [&](const fs::path& temporary) {
        if (renames.empty()) {
            // Nothing of the batch has its name yet, and every file to copy is written.
            for (const auto& f : {"IMG_1.CR3", "IMG_3.XMP", "IMG_6.CR3"})
                EXPECT_FALSE(fs::exists(a / f) || fs::exists(b / f)) << f;
            EXPECT_EQ(entries(a), 3u);  // the other card's file and two temporaries
            EXPECT_EQ(entries(b), 2u);
        }
        renames.push_back(read(temporary).substr(0, 5));
    };
    const auto got = copy_files_noreplace(batch, options);
    ASSERT_EQ(got.size(), batch.size());
    EXPECT_TRUE(got[0].ok());
    ASSERT_FALSE(got[1].ok());
    EXPECT_TRUE(is_destination_taken(got[1].error()));
    EXPECT_TRUE(got[2].ok());
    ASSERT_FALSE(got[3].ok());
    EXPECT_FALSE(is_destination_taken(got[3].error()));
    ASSERT_FALSE(got[4].ok());
    EXPECT_TRUE(is_linked_source(got[4].error()));
    EXPECT_TRUE(got[5].ok());
    EXPECT_EQ(renames, (std::vector<std::string>{"11111", "raw 2", "xmp 3", ""}));

    EXPECT_EQ(read(a / "IMG_1.CR3"), read(src1));
    EXPECT_EQ(fs::status(a / "IMG_1.CR3").permissions(), fs::status(src1).permissions());
    EXPECT_EQ(read(a / "IMG_2.CR3"), "another card's");
    EXPECT_EQ(read(b / "IMG_3.XMP"), "xmp 3");
    EXPECT_TRUE(fs::exists(b / "IMG_6.CR3"));
    EXPECT_FALSE(fs::exists(stale));
    // Only the finished files: no temporary of any copy is left, failed or not.
    EXPECT_EQ(entries(a), 2u);
    EXPECT_EQ(entries(b), 2u);
    EXPECT_TRUE(copy_files_noreplace({}, {}).empty());
}

// A card file written while it is copied (another program, a camera still on the card) is
// read again from the start, so the copy holds one version whole; a file that changes under
// every read is reported and leaves nothing, singly or in a batch.
TEST_F(FsTest, ASourceRewrittenWhileItIsCopiedIsReadAgainOrReported) {
    fs::create_directories(dir_ / "copies");
    const struct {
        const char* what;
        int rewrites;  // how many of the reads see the source change under them
        bool batch;
        bool copied;
    } cases[] = {
        {"rewritten once", 1, false, true},
        {"rewritten twice", 2, true, true},
        {"rewritten under every read", 100, false, false},
        {"rewritten under every read, in a batch", 100, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto name = fmt::format("IMG_{}.CR3", ++n);
        const auto src = file(name, std::string(200'000, 'a'));
        const auto dst = dir_ / "copies" / name;
        int reads = 0;
        std::string last;
        CopyOptions options;
        options.after_contents = [&](const fs::path& source) {
            EXPECT_EQ(source, src);
            if (reads++ >= c.rewrites) return;
            // Same size, other bytes: only the file's times tell.
            last = std::string(200'000, static_cast<char>('b' + reads));
            std::ofstream(src, std::ios::binary | std::ios::trunc) << last;
        };
        base::Result<void> got;
        if (c.batch) {
            auto all = copy_files_noreplace({{src, dst}}, options);
            ASSERT_EQ(all.size(), 1u);
            got = std::move(all.front());
        } else {
            got = copy_file_noreplace(src, dst, options);
        }
        if (c.copied) {
            ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().chain();
            EXPECT_EQ(read(dst), last) << c.what;
            EXPECT_EQ(reads, c.rewrites + 1) << c.what;
        } else {
            ASSERT_FALSE(got.ok()) << c.what;
            EXPECT_TRUE(is_source_changed(got.error())) << got.error().chain();
            EXPECT_FALSE(is_destination_taken(got.error()));
            EXPECT_FALSE(fs::exists(dst)) << c.what;
            EXPECT_EQ(reads, 3) << c.what;
        }
    }
    // Only the finished copies, no temporary of the failed ones.
    EXPECT_EQ(entries(dir_ / "copies"), 2u);
}

TEST_F(FsTest, SameContentsComparesTheBytes) {
    const auto a = file("a", "raw 1");
    const struct {
        const char* label;
        std::string other;
        bool same;
    } cases[] = {
        {"the same bytes", "raw 1", true},
        {"the same size, other bytes", "raw 2", false},
        {"another size", "raw 10", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const auto b = file("b", c.other);
        auto got = same_contents(a, b);
        ASSERT_TRUE(got.ok()) << c.label;
        EXPECT_EQ(*got, c.same) << c.label;
    }
    EXPECT_TRUE(*same_contents(a, a));
    EXPECT_FALSE(same_contents(a, dir_ / "missing").ok());
    // Two chunks' worth, differing only in the last byte.
    std::string big(3u << 20, 'x');
    const auto big_a = file("big_a", big);
    big.back() = 'y';
    EXPECT_FALSE(*same_contents(big_a, file("big_b", big)));
}

// A copy killed in its middle leaves its hidden temporary file; the next copy to the same
// destination removes it when its writer is gone, and nothing else.
TEST_F(FsTest, ACopyRemovesTheUnfinishedCopiesOfItsDestination) {
    const auto src = file("IMG_7.CR3", "raw bytes");
    const fs::path folder = dir_ / "resumed";
    fs::create_directories(folder);
    // A process id that no process has.
    pid_t gone = 0x3ffffff0;
    while (gone > 1 && ::kill(gone, 0) == 0) --gone;
    const auto temp = [](const std::string& target, pid_t pid, const std::string& suffix) {
        return fmt::format(".{}.part-{}-{}", target, pid, suffix);
    };
    const std::vector<std::string> kept = {
        temp("IMG_8.CR3", gone, "0123456789ab"),        // another destination's, for now
        temp("IMG_7.CR3", ::getpid(), "0123456789ab"),  // a copy that still runs
        temp("IMG_7.CR3", gone, "0123456789AB"),        // not a copy's name
        ".IMG_7.CR3.part", "IMG_7.CR3.part-1-0123456789ab"};
    for (const auto& name : kept) std::ofstream(folder / name) << "half";
    const auto stale = temp("IMG_7.CR3", gone, "ba9876543210");
    std::ofstream(folder / stale) << "half";

    ASSERT_TRUE(copy_file_noreplace(src, folder / "IMG_7.CR3").ok());
    EXPECT_EQ(read(folder / "IMG_7.CR3"), "raw bytes");
    EXPECT_FALSE(fs::exists(folder / stale));
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;

    // The folder was read once; a later copy to another name removes that name's.
    ASSERT_TRUE(copy_file_noreplace(src, folder / "IMG_8.CR3").ok());
    EXPECT_FALSE(fs::exists(folder / kept[0]));
    EXPECT_EQ(entries(folder), 2u + kept.size() - 1);
}

TEST_F(FsTest, ACopyKeepsTheTimesAndTheUsersAttributes) {
    const auto src = file("IMG_2.CR3", std::string(200'000, 'r'));
    const timespec times[2] = {{1'600'000'000, 5}, {1'500'000'000, 700}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    const bool attributes = ::setxattr(src.c_str(), "user.tavo.test", "v1", 2, 0) == 0;
    const auto dst = dir_ / "IMG_2 copy.CR3";
    ASSERT_TRUE(copy_file_noreplace(src, dst).ok());
    // Taken before anything reads the copy, which may move its access time.
    struct stat st{};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(read(dst), read(src));
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 700);
    EXPECT_EQ(st.st_atim.tv_sec, 1'600'000'000);
    if (attributes) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(dst.c_str(), "user.tavo.test", value, sizeof value), 2);
        EXPECT_STREQ(value, "v1");
    }
}

// A FAT volume through FUSE has no file modes (fusefat answers ENOSYS): copies onto it
// still arrive whole, one by one and in a batch, the mode left as the volume gives it.
TEST_F(FsTest, AVolumeWithoutFileModesStillTakesCopies) {
    os::testing::FoldingVolume volume(dir_ / "scratch", os::testing::FoldingVolume::Kind::Fat);
    if (!volume.root()) GTEST_SKIP() << "no FAT volume: " << volume.why_not();
    const auto src = file("IMG_3.CR3", std::string(200'000, 'r'));
    ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
    {
        const int fd = ::open((*volume.root() / "probe").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const int refused = ::fchmod(fd, 0644) != 0 ? errno : 0;
        ::close(fd);
        if (refused == 0) GTEST_SKIP() << "this FAT volume takes file modes";
    }
    const auto one = *volume.root() / "IMG_3.CR3";
    auto copied = copy_file_noreplace(src, one);
    ASSERT_TRUE(copied.ok()) << copied.error().chain();
    EXPECT_EQ(read(one), read(src));
    const std::vector<CopyRequest> batch = {
        {src, *volume.root() / "IMG_4.CR3"},
        {file("IMG_5.XMP", "xmp 5"), *volume.root() / "IMG_5.XMP"},
    };
    const auto results = copy_files_noreplace(batch, CopyOptions{});
    ASSERT_EQ(results.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_TRUE(results[i].ok()) << results[i].error().chain();
        EXPECT_EQ(read(batch[i].destination), read(batch[i].source));
    }
}

TEST_F(FsTest, TrashKeepsARecordAndNumbersCollisions) {
    const fs::path trash = dir_ / "Trash";
    const auto a = file("photos/IMG 1.jpg", "first");
    ASSERT_TRUE(trash_file(a, trash).ok());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(read(trash / "files" / "IMG 1.jpg"), "first");
    const std::string info = read(trash / "info" / "IMG 1.jpg.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u);
    EXPECT_NE(info.find("IMG%201.jpg\nDeletionDate="), std::string::npos);

    const auto b = file("photos/IMG 1.jpg", "second");
    ASSERT_TRUE(trash_file(b, trash).ok());
    EXPECT_EQ(read(trash / "files" / "IMG 1.jpg.2"), "second");
    EXPECT_TRUE(fs::exists(trash / "info" / "IMG 1.jpg.2.trashinfo"));
}

TEST_F(FsTest, TrashErrors) {
    const fs::path trash = dir_ / "Trash";
    auto empty = trash_file("", trash);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain(), "Failed to trash file \"\": File path must not be \"\"");

    auto missing = trash_file(dir_ / "gone.jpg", trash);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(),
              "Failed to trash file \"" + (dir_ / "gone.jpg").string() + "\": File does not exist");

    // A Trash that cannot be created leaves the photo where it was.
    file("Trash", "not a folder");
    const auto photo = file("keep.jpg", "keep");
    auto blocked = trash_file(photo, trash);
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().chain().find("trashing file with err: "), std::string::npos);
    EXPECT_EQ(read(photo), "keep");
}

}  // namespace
}  // namespace tavo::os
