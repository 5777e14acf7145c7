// The fingerprint cache's file form, loading and the atomic save.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

#include "base/log.hpp"
#include "ml/model_delivery/fingerprint_cache.hpp"

namespace tavo::ml::model_delivery {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

// Builds a file time from nanoseconds since the clock's epoch, so the tests can name exact
// instants without touching a disk.
FileTime file_time_at(std::int64_t ns) { return FileTime(nanoseconds(ns)); }

TEST(FingerprintTimeTest, StoredFormAroundTheEpoch) {
    // The stored form splits a time towards zero: the seconds carry the sign and the nanoseconds
    // are a magnitude. -1.5 s becomes -1 and 500000000, not -2 and 500000000 as rounding down
    // would give.
    struct Case {
        std::int64_t ns;
        std::int64_t secs;
        std::uint32_t nanos;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1'700'000'000'123'456'789, 1'700'000'000, 123'456'789},
        {-1'000'000'000, -1, 0},
        {-1'500'000'000, -1, 500'000'000},
        {-500'000'000, 0, 500'000'000},  // under a second before: no sign left to keep
        {std::numeric_limits<std::int64_t>::min(), -9'223'372'036, 854'775'808},
    };
    for (const auto& c : cases) {
        const StoredTime t = to_stored_time(file_time_at(c.ns));
        EXPECT_EQ(t.secs, c.secs) << c.ns;
        EXPECT_EQ(t.nanos, c.nanos) << c.ns;
    }
    // The way back may fail, hence the optional. Nanoseconds are added away from zero, so -1 and
    // 500000000 give -1.5 s.
    struct Back {
        std::int64_t secs;
        std::uint64_t nanos;
        std::optional<std::int64_t> ns;
    };
    const Back backs[] = {
        {1, 2, 1'000'000'002},
        {-1, 500'000'000, -1'500'000'000},
        {5, 1'500'000'000, 6'500'000'000},  // carried into the seconds
        {-9'223'372'036, 854'775'808, std::numeric_limits<std::int64_t>::min()},
        {9'223'372'037, 0, std::nullopt},  // beyond what the clock holds
        {std::numeric_limits<std::int64_t>::min(), 0, std::nullopt},
    };
    // A signed 64-bit count of nanoseconds ends at about 9223372036.85 s, so 9223372037 is already
    // too much. The smallest 64-bit number of seconds is tried as well, because its magnitude does
    // not fit the signed type and a careless negation would overflow.
    for (const auto& b : backs) {
        const auto t = from_stored_time(b.secs, b.nanos);
        // Stops before the dereference below when just one of the two sides holds a value.
        ASSERT_EQ(t.has_value(), b.ns.has_value()) << b.secs;
        if (t) {
            EXPECT_EQ(t->time_since_epoch().count(), *b.ns) << b.secs;
        }
    }
}

TEST(FingerprintFileTest, CompactFormRoundTrips) {
    FingerprintCache cache;
    cache["gaze"] = {12, file_time_at(1'700'000'000'000'000'005), "abc"};
    // A time before the epoch goes through the file as well: it is stored as -2 and 1, and because
    // the seconds are not zero the sign survives the round trip.
    cache["pose_estimation"] = {0, file_time_at(-2'000'000'001), ""};
    const std::string text = serialise_fingerprint_cache(cache);
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
    // Pins the order of the keys and the unquoted numbers; the trailing comma shows that another
    // field follows.
    EXPECT_NE(text.find(R"("gaze":{"size":12,"mtime_secs":1700000000,"mtime_nanos":5,)"),
              std::string::npos)
        << text;
    auto back = parse_fingerprint_cache(text);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(*back, cache);
}

TEST(FingerprintFileTest, ParsingRules) {
    // Accepted texts and the entries they give.
    auto empty = parse_fingerprint_cache("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // Keys may come in any order, unknown ones are skipped and sha256 may be absent. The
    // 1000000001 nanoseconds are carried over: 2 s plus 1.000000001 s is the 3000000001 expected
    // below.
    auto loose = parse_fingerprint_cache(
        R"({"a":{"mtime_nanos":1000000001,"extra":[],"mtime_secs":2,"size":3},)"
        R"("far":{"size":1,"mtime_secs":9223372036854775807,"mtime_nanos":0}})");
    ASSERT_TRUE(loose.ok()) << loose.error().chain();
    ASSERT_EQ(loose->size(), 1u);  // the unrepresentable entry is dropped alone
    EXPECT_EQ(loose->at("a"), (Fingerprint{3, file_time_at(3'000'000'001), ""}));

    // A value of the wrong type, a missing field or a number outside its integer range refuses the
    // whole text, even when another entry is good, as in the last line. This differs from a time
    // that is well formed but beyond the clock, which costs just its own entry.
    // 9223372036854775808 is one past the signed 64-bit range, 4294967296 one past 32 bits.
    const char* refused[] = {
        "",
        "[]",
        R"({"a":1})",
        R"({"a":{"size":-1,"mtime_secs":0,"mtime_nanos":0}})",
        R"({"a":{"size":1.5,"mtime_secs":0,"mtime_nanos":0}})",
        R"({"a":{"mtime_secs":0,"mtime_nanos":0}})",
        R"({"a":{"size":1,"mtime_nanos":0}})",
        R"({"a":{"size":1,"mtime_secs":9223372036854775808,"mtime_nanos":0}})",
        R"({"a":{"size":1,"mtime_secs":0,"mtime_nanos":-1}})",
        R"({"a":{"size":1,"mtime_secs":0,"mtime_nanos":4294967296}})",
        R"({"a":{"size":1,"mtime_secs":0,"mtime_nanos":0,"sha256":5}})",
        R"({"ok":{"size":1,"mtime_secs":0,"mtime_nanos":0},"bad":{"size":"1"}})",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_fingerprint_cache(text).ok()) << text;
}

class FingerprintDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // dir_ is the path of the folder held by temp_, so it is of use between SetUp and
        // TearDown; the optional delays creation until then.
        temp_.emplace("fingerprints");
        dir_ = temp_->path();
    }
    void TearDown() override { temp_.reset(); }
    void write(const fs::path& p, const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the text is in the
        // file before the next line of a test reads it. An existing file is overwritten.
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::optional<::tavo::base::testing::TempDir> temp_;
    fs::path dir_;
};

TEST_F(FingerprintDirTest, LoadNeverFailsAndWarnsOnlyOnBadFiles) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    // No file yet is an ordinary state, so it gives an empty cache without a warning.
    EXPECT_TRUE(load_fingerprint_cache(dir_).empty());
    EXPECT_EQ(capture->count(base::log::Level::Warn), 0u);

    write(dir_ / ".fingerprints.json", "{}");
    EXPECT_TRUE(load_fingerprint_cache(dir_).empty());
    EXPECT_EQ(capture->count(base::log::Level::Warn), 0u);

    write(dir_ / ".fingerprints.json", R"({"a":{"size":-1,"mtime_secs":0,"mtime_nanos":0}})");
    EXPECT_TRUE(load_fingerprint_cache(dir_).empty());
    // The message names the full path, and the parser's reason follows after the colon.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "Failed to parse fingerprint cache " + (dir_ / ".fingerprints.json").string() + ": "));

    // The file has to go first, since a folder cannot be created under a name that is taken.
    fs::remove(dir_ / ".fingerprints.json");
    fs::create_directory(dir_ / ".fingerprints.json");  // unreadable as a file
    EXPECT_TRUE(load_fingerprint_cache(dir_).empty());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to read fingerprint cache "));
}

// Saving returns nothing, so failures can be seen only in the log and on disk, and the test looks
// at both.
TEST_F(FingerprintDirTest, SaveReplacesTheFileAtomically) {
    FingerprintCache cache;
    cache["gaze"] = {4, file_time_at(1'000), "ff"};
    save_fingerprint_cache(dir_, cache);
    EXPECT_EQ(load_fingerprint_cache(dir_), cache);
    // The new text is written under the .tmp name and then renamed over the old file, so after
    // success the temporary name must be gone.
    EXPECT_FALSE(fs::exists(dir_ / ".fingerprints.json.tmp"));

    // A rename that cannot happen (a non-empty folder in the way) keeps the old state and
    // leaves no temporary file behind.
    const std::string before = read(dir_ / ".fingerprints.json");
    fs::remove(dir_ / ".fingerprints.json");
    fs::create_directories(dir_ / ".fingerprints.json" / "inner");
    base::log::ScopedCapture capture(base::log::Level::Warn);
    save_fingerprint_cache(dir_, {});
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to rename fingerprint cache "));
    EXPECT_FALSE(fs::exists(dir_ / ".fingerprints.json.tmp"));
    // The folder inside proves that the obstacle was left as it was, not cleared away to make the
    // rename work.
    EXPECT_TRUE(fs::is_directory(dir_ / ".fingerprints.json" / "inner"));

    // A folder that does not exist: the write fails and is only logged.
    save_fingerprint_cache(dir_ / "missing", cache);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to write fingerprint cache "));
    EXPECT_FALSE(before.empty());
}

TEST_F(FingerprintDirTest, StatReadsNanosecondTimes) {
    const auto p = dir_ / "f";
    write(p, "abc");
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time under test.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto st = stat_file(p);
    ASSERT_TRUE(st.ok()) << st.error().chain();
    EXPECT_EQ(st->size, 3u);
    // Seconds times 1000000000 plus the nanoseconds. The file system must keep times to the
    // nanosecond for this to hold; one with coarser times would lose the last digits.
    EXPECT_EQ(st->mtime.time_since_epoch().count(), 1'600'000'000'123'456'789);
    EXPECT_FALSE(stat_file(dir_ / "none").ok());
}

}  // namespace
}  // namespace tavo::ml::model_delivery
