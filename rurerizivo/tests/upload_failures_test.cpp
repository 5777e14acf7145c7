// Upload failures recorded in and read back from a style's manifest.

#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/upload_failures.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

// The second failure is both inserted later and stamped 250 ms later, so insertion order and time
// order agree and the read must return it first.
TEST(UploadFailures, RecordedNewestFirstWithOptionalCodes) {
    const base::testing::TempDir dir("rurerizivo");
    const auto manifest = dir / "style-assets" / "assets.db";
    // SQLite creates a missing database file but not missing folders, so the parent has to exist
    // before the first record.
    std::filesystem::create_directories(manifest.parent_path());
    const UploadFailure first{std::nullopt, base::parse_timestamp("2026-01-02T03:04:05Z").value(),
                              "Failed to resume: offline", 503};
    const UploadFailure second{std::nullopt,
                               base::parse_timestamp("2026-01-02T03:04:05.250Z").value(),
                               "Failed to resume: gone", std::nullopt};
    auto id1 = record_upload_failure(manifest, first);
    auto id2 = record_upload_failure(manifest, second);
    ASSERT_TRUE(id1.ok()) << id1.error().chain();
    ASSERT_TRUE(id2.ok());
    // Ids grow with each insert, which lets the checks below tell the two rows apart by id.
    EXPECT_LT(*id1, *id2);

    auto read = read_upload_failures(manifest);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    // Fatal on a mismatch, because the lines below index both rows.
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].id, *id2);
    EXPECT_EQ((*read)[0].timestamp, second.timestamp);
    EXPECT_EQ((*read)[0].error_code, std::nullopt);
    EXPECT_EQ((*read)[1].error_description, "Failed to resume: offline");
    EXPECT_EQ((*read)[1].error_code, 503);

    // Only the failures table is created in a new file, its timestamps end in +00:00.
    auto db = LrcatConnection::open(manifest);
    // sqlite_master also lists indexes and internal tables, and the query filters nothing out. An
    // added index, or AUTOINCREMENT with its sqlite_sequence table, would therefore fail this
    // check too.
    auto tables = query(*db, "SELECT name FROM sqlite_master", {},
                        [](const Row& r) { return r.get_text("name"); });
    EXPECT_EQ(*tables, (std::vector<std::string>{"upload_failures"}));
    auto stored = query_once(*db, "SELECT timestamp FROM upload_failures WHERE id = ?1", {*id1},
                             [](const Row& r) { return r.get_text("timestamp"); });
    // The input ended in Z and had no fraction, so the stored text gets the numeric offset and no
    // fractional digits.
    EXPECT_EQ(*stored, "2026-01-02T03:04:05+00:00");
}

TEST(UploadFailures, AbsentTablesAndBadTexts) {
    const base::testing::TempDir dir("rurerizivo");
    const auto manifest = dir / "assets.db";
    // A manifest that exists but has no failures table reads as an empty list, while a file that
    // does not exist is an error.
    testing::run_sql(manifest, "CREATE TABLE lrcats (id INTEGER);");
    auto none = read_upload_failures(manifest);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    auto missing = read_upload_failures(dir / "nowhere.db");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to open training assets manifest database");
    // The byte 0xff never occurs in UTF-8, so the path fails at conversion. chain() joins the
    // outer message and its cause with a colon, where message() gives the outer one alone.
    EXPECT_EQ(read_upload_failures(dir / "bad\xff.db").error().chain(),
              "Failed to open training assets manifest database: Failed to convert path to string");

    // Recording adds the failures table to a manifest that already holds other tables, and the raw
    // insert below relies on it.
    ASSERT_TRUE(record_upload_failure(manifest, {std::nullopt, base::now_utc(), "x", 1}).ok());
    testing::run_sql(manifest,
                     "INSERT INTO upload_failures (timestamp, error_description) VALUES "
                     "('yesterday', 'y');");
    // One unparsable timestamp fails the whole read, even though the row recorded before it is
    // valid.
    auto bad = read_upload_failures(manifest);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to query upload failures");
    EXPECT_NE(bad.error().chain().find("Failed to parse timestamp"), std::string::npos);
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
