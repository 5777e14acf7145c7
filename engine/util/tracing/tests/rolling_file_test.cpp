/*
 * Exercises a size-limited log file that rotates into numbered gzip archives, using real files in
 * a temporary folder. The fixture supplies the options, a clock that moves only when a test
 * advances it, and a list that collects warnings. Tests prepare the log and its archives, write
 * lines through write_all, then read the files back to see what was shifted, compressed, kept or
 * reported.
 */
#include "engine/util/tracing/rolling_file.hpp"

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/util/tracing/tests/test_util.hpp"

namespace tavo::engine::util::tracing {
namespace {

using namespace std::chrono_literals;
using testing::gunzip;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The clock and warn callbacks capture the fixture, so a RollingFile built from these options must
// not outlive it. Each test body holds its file in a local variable, which is destroyed before the
// fixture.
class RollingFileTest : public ::testing::Test {
  protected:
    RollingFileOptions options(std::uint64_t max_size, std::uint64_t archives) {
        RollingFileOptions o;
        o.max_size = max_size;
        o.archive_count = archives;
        o.retry_delay = 60s;
        o.clock = [this] { return now_; };
        o.warn = [this](std::string_view text) { warnings_.emplace_back(text); };
        return o;
    }
    std::string archive(int i) const { return RollingFile::rotated_name(log_, i); }

    TempDir dir_;
    // Initialised from dir_, so it has to be declared after it.
    std::filesystem::path log_ = dir_ / "tavo-revera-engin.log";
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::string> warnings_;
};

TEST_F(RollingFileTest, ArchiveNames) {
    // Index 0 names the live log itself; archives count from 1, and a higher number means an older
    // archive.
    EXPECT_EQ(RollingFile::rotated_name("/l/tavo-revera-engin.log", 0), "/l/tavo-revera-engin.log");
    EXPECT_EQ(RollingFile::rotated_name("/l/tavo-revera-engin.log", 1),
              "/l/tavo-revera-engin.log.1.gz");
    EXPECT_EQ(RollingFile::rotated_name("/l/tavo-revera-engin.log", 10),
              "/l/tavo-revera-engin.log.10.gz");
}

TEST_F(RollingFileTest, DefaultsMatchTheEngineLogFile) {
    const RollingFileOptions defaults;
    EXPECT_EQ(defaults.max_size, 10'000'000u);
    EXPECT_EQ(defaults.archive_count, 10u);
}

TEST_F(RollingFileTest, RotatesOnTheLineAfterTheSizeIsReached) {
    // These bytes exist before the file is opened, so the limit must count earlier content as
    // well. The 9 bytes of the first line bring 95 to 104, past the limit of 100.
    const std::string old(95, 'o');
    write_file(log_, old);
    auto file = RollingFile::create(log_, options(100, 3));
    ASSERT_TRUE(file.ok()) << file.error().chain();

    // 95 bytes are below the limit: appended without rotation, the file grows past it.
    ASSERT_TRUE((*file)->write_all("line one\n").ok());
    // Read while the log is still open: a line must have reached the file by the time write_all
    // returns.
    EXPECT_EQ(read_file(log_), old + "line one\n");
    EXPECT_FALSE(std::filesystem::exists(archive(1)));

    // Now at 104 bytes: the next line rotates first, then starts the empty file.
    ASSERT_TRUE((*file)->write_all("line two\n").ok());
    EXPECT_EQ(read_file(log_), "line two\n");
    EXPECT_EQ(gunzip(archive(1)), old + "line one\n");
    EXPECT_FALSE(std::filesystem::exists(archive(1) + ".tmp"));
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(RollingFileTest, ArchivesShiftAndTheOldestIsDeleted) {
    // The older archives hold plain text on purpose. Shifting only renames them, so their content
    // must come through untouched and is read without gunzip.
    write_file(archive(1), "one");
    write_file(archive(2), "two");
    write_file(archive(3), "three");
    // Exactly 100 bytes with a limit of 100: reaching the limit is enough to rotate before the
    // next line.
    write_file(log_, std::string(100, 'x'));
    auto file = RollingFile::create(log_, options(100, 3));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_all("next\n").ok());

    // With three archives allowed, "two" takes the place of "three", and no fourth archive may
    // appear.
    EXPECT_EQ(read_file(archive(3)), "two");
    EXPECT_EQ(read_file(archive(2)), "one");
    EXPECT_EQ(gunzip(archive(1)), std::string(100, 'x'));
    EXPECT_FALSE(std::filesystem::exists(archive(4)));
    EXPECT_EQ(read_file(log_), "next\n");
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(RollingFileTest, MissingArchivesAreSkippedSilently) {
    write_file(archive(1), "one");
    write_file(log_, std::string(100, 'x'));
    auto file = RollingFile::create(log_, options(100, 10));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_all("next\n").ok());
    EXPECT_EQ(read_file(archive(2)), "one");
    EXPECT_EQ(gunzip(archive(1)), std::string(100, 'x'));
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(RollingFileTest, ABlockedRenameIsReportedAndRotationGoesOn) {
    // A folder with something in it cannot be replaced by renaming a file onto it, so the step
    // from archive 2 to archive 3 fails.
    std::filesystem::create_directories(archive(3) + "/occupied");
    write_file(archive(2), "two");
    write_file(archive(1), "one");
    write_file(log_, std::string(100, 'x'));
    auto file = RollingFile::create(log_, options(100, 3));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_all("next\n").ok());

    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_THAT(warnings_[0], HasSubstr("WARNING: failed to rotate " + archive(2) + " \u2192 " +
                                        archive(3) + ": "));
    EXPECT_EQ(warnings_[0].back(), '\n');
    // Archive 2 could not move away, yet the later steps still ran: archive 1 was renamed over it,
    // so "two" is gone and "one" has its place.
    EXPECT_EQ(read_file(archive(2)), "one");
    EXPECT_EQ(gunzip(archive(1)), std::string(100, 'x'));
    EXPECT_EQ(read_file(log_), "next\n");
}

TEST_F(RollingFileTest, AFailedCompressionKeepsEverythingAndBacksOff) {
    write_file(archive(1), "one");
    write_file(archive(2), "two");
    // Something in the way of the archive's temporary file makes compression fail.
    const auto obstacle = archive(1) + ".tmp";
    std::filesystem::create_directories(obstacle + "/occupied");
    // Each of the first lines is 27 bytes, so two of them make 54 and pass the limit of 50. The
    // third write makes the first attempt; the other 17 fall within the retry delay because the
    // clock stands still.
    auto file = RollingFile::create(log_, options(50, 3));
    ASSERT_TRUE(file.ok());

    std::string expected;
    for (int i = 0; i < 20; ++i) {
        const std::string line = "line " + std::to_string(i) + " of the failing disk\n";
        ASSERT_TRUE((*file)->write_all(line).ok());
        expected += line;
    }
    // One attempt, one warning; the history and every line are still there.
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_THAT(warnings_[0],
                HasSubstr("WARNING: failed to rotate logfile " + log_.string() + ": "));
    // A failed compression must leave the older archives under their old numbers, otherwise
    // repeated failures would push the history out.
    EXPECT_EQ(read_file(archive(1)), "one");
    EXPECT_EQ(read_file(archive(2)), "two");
    EXPECT_FALSE(std::filesystem::exists(archive(3)));
    EXPECT_EQ(read_file(log_), expected);

    // Still failing after the delay: one more attempt.
    now_ += 61s;
    ASSERT_TRUE((*file)->write_all("after a minute\n").ok());
    expected += "after a minute\n";
    EXPECT_EQ(warnings_.size(), 2u);

    // Once the disk works again, the whole file is archived.
    std::filesystem::remove_all(obstacle);
    // The delay of 60 s runs from the latest attempt, not the first. After 30 s nothing is tried;
    // the further 31 s make 61 and allow the next attempt.
    now_ += 30s;
    ASSERT_TRUE((*file)->write_all("too early\n").ok());
    expected += "too early\n";
    EXPECT_EQ(read_file(archive(1)), "one");
    now_ += 31s;
    ASSERT_TRUE((*file)->write_all("rotated\n").ok());
    EXPECT_EQ(gunzip(archive(1)), expected);
    EXPECT_EQ(read_file(archive(2)), "one");
    EXPECT_EQ(read_file(archive(3)), "two");
    EXPECT_EQ(read_file(log_), "rotated\n");
    EXPECT_EQ(warnings_.size(), 2u);
}

TEST_F(RollingFileTest, ADeletedLogFileStartsAgainAtTheNextRotation) {
    // The two lines are 11 and 20 bytes. Together they reach 31, over the limit of 30, so the
    // third write rotates and creates the log anew. With no file left under the log's name there
    // is nothing to archive, and that is not worth a warning.
    auto file = RollingFile::create(log_, options(30, 3));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_all("first line\n").ok());
    std::filesystem::remove(log_);
    // Lines go on into the deleted file until the size triggers a rotation.
    ASSERT_TRUE((*file)->write_all("into the void......\n").ok());
    EXPECT_FALSE(std::filesystem::exists(log_));
    ASSERT_TRUE((*file)->write_all("fresh\n").ok());
    EXPECT_EQ(read_file(log_), "fresh\n");
    EXPECT_FALSE(std::filesystem::exists(archive(1)));
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(RollingFileTest, AFileThatCannotBeOpenedIsAnError) {
    // Missing parent folders are not created; the system's own error text is passed on.
    auto missing = RollingFile::create(dir_ / "no/such/folder/x.log", options(100, 3));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    std::filesystem::create_directories(dir_ / "a-folder.log");
    EXPECT_FALSE(RollingFile::create(dir_ / "a-folder.log", options(100, 3)).ok());
}

TEST_F(RollingFileTest, LinesLongerThanTheBufferAreWrittenWhole) {
    auto file = RollingFile::create(log_, options(1'000'000, 3));
    ASSERT_TRUE(file.ok());
    // Three full buffers and a bit more, so the length is no multiple of the buffer size. The
    // short lines on either side show that the order holds around it.
    const std::string big(3 * RollingFile::kBufferSize + 17, 'b');
    ASSERT_TRUE((*file)->write_all("small\n").ok());
    ASSERT_TRUE((*file)->write_all(big).ok());
    ASSERT_TRUE((*file)->write_all("small again\n").ok());
    EXPECT_EQ(read_file(log_), "small\n" + big + "small again\n");
}

TEST_F(RollingFileTest, ConcurrentWritersNeverInterleaveOrLoseLines) {
    // A line is at most 39 bytes, so 800 lines stay below 31,200 bytes. With at least 2,000 bytes
    // per archive that is no more than 15 rotations, so none of the 50 archives is dropped and
    // every line can be counted.
    auto file = RollingFile::create(log_, options(2'000, 50));
    ASSERT_TRUE(file.ok());
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                (void)(*file)->write_all("thread " + std::to_string(t) + " line " +
                                         std::to_string(i) + " " +
                                         std::string(20, static_cast<char>('a' + t)) + "\n");
            }
        });
    }
    for (auto& th : threads) th.join();

    std::string all;
    // The highest number is the oldest, so counting down and ending with the live log joins the
    // text in the order it was written.
    for (int i = 50; i >= 1; --i) {
        if (std::filesystem::exists(archive(i))) all += gunzip(archive(i));
    }
    all += read_file(log_);
    std::istringstream lines(all);
    // The back-reference demands 19 repeats of the first letter, 20 in all, so a line mixing the
    // letters of two threads does not match.
    const std::regex kLine("thread [0-3] line [0-9]+ ([a-d])\\1{19}");
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_TRUE(std::filesystem::exists(archive(2)));
    EXPECT_TRUE(warnings_.empty());
}

}  // namespace
}  // namespace tavo::engine::util::tracing
