#include "base/file_read.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/tests/temp_dir.hpp"

namespace tavo::base {
namespace {

// A read goes on to the end of what was asked, and stops short only where the file ends;
// the readers of photo headers tell a file still being written by that short count.
TEST(ReadAt, ReadsWhatWasAskedOrUpToTheFilesEnd) {
    base::testing::TempDir dir;
    const auto path = dir.path() / "ten";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const struct {
        std::size_t size;
        std::uint64_t offset;
        std::string want;
    } cases[] = {
        {4, 0, "0123"}, {10, 0, "0123456789"}, {64, 0, "0123456789"},
        {3, 8, "89"},   {5, 10, ""},           {0, 3, ""},
    };
    for (const auto& c : cases) {
        std::string into(c.size, '\0');
        const auto got = read_at(fd, into.data(), c.size, c.offset);
        ASSERT_TRUE(got.ok()) << c.size << " at " << c.offset;
        into.resize(*got);
        EXPECT_EQ(into, c.want) << c.size << " at " << c.offset;
    }
    ::close(fd);
    char byte = 0;
    EXPECT_FALSE(read_at(fd, &byte, 1, 0).ok()) << "a closed descriptor is an error";
}

}  // namespace
}  // namespace tavo::base
