#include "os/quarantine.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

namespace tavo::os {
namespace {

namespace fs = std::filesystem;

// A folder in the build tree: its file system keeps user attributes, which the system's
// temporary folder may not.
class QuarantineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(TAVO_TEST_BINARY_DIR) /
               ("quarantine-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string& name) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << "x";
        return p;
    }
    static void mark(const fs::path& p) {
        ASSERT_EQ(::setxattr(p.c_str(), kQuarantineAttribute, "0083;", 5, 0), 0)
            << std::strerror(errno);
    }
    static bool marked(const fs::path& p) {
        return ::getxattr(p.c_str(), kQuarantineAttribute, nullptr, 0) >= 0;
    }

    fs::path dir_;
};

TEST_F(QuarantineTest, TheMarkIsRemovedAndOtherAttributesStay) {
    const auto photo = file("IMG_0001.CR2");
    mark(photo);
    ASSERT_EQ(::setxattr(photo.c_str(), "user.rating", "5", 1, 0), 0);
    ASSERT_TRUE(marked(photo));
    ASSERT_TRUE(clear_quarantine(photo).ok());
    EXPECT_FALSE(marked(photo));
    char value[4] = {};
    EXPECT_EQ(::getxattr(photo.c_str(), "user.rating", value, sizeof value), 1);
    // Clearing again: absent counts as cleared.
    EXPECT_TRUE(clear_quarantine(photo).ok());
}

TEST_F(QuarantineTest, ALinkIsNeverFollowed) {
    const auto target = file("IMG_0002.CR2");
    mark(target);
    const auto link = dir_ / "IMG_0003.CR2";
    fs::create_symlink(target, link);
    // Whatever the link itself answers, the file it points at keeps its mark.
    (void)clear_quarantine(link);
    EXPECT_TRUE(marked(target));
}

// Sets or clears the immutable flag: a file whose attributes cannot be changed, even by
// the superuser the tests may run as. False where the file system has no such flag.
bool set_immutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// A photo that cannot be changed (a read-only card or folder) and carries no mark has
// nothing to clear; one that carries the mark reports why it stays.
TEST_F(QuarantineTest, AnUnchangeablePhotoWithoutTheMarkIsNoFailure) {
    const auto plain = file("IMG_0004.CR2");
    const auto marked_photo = file("IMG_0005.CR2");
    mark(marked_photo);
    if (!set_immutable(plain, true) || !set_immutable(marked_photo, true))
        GTEST_SKIP() << "the file system has no immutable flag";
    EXPECT_TRUE(clear_quarantine(plain).ok());
    const auto kept = clear_quarantine(marked_photo);
    EXPECT_FALSE(kept.ok());
    EXPECT_TRUE(marked(marked_photo));
    set_immutable(plain, false);
    set_immutable(marked_photo, false);
}

TEST_F(QuarantineTest, AMissingFileIsTheSystemsError) {
    auto r = clear_quarantine(dir_ / "gone.CR2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavo::os
