// Import history, files imported since a time, and already-imported paths, on the catalog the
// sqlite3 shell loaded with import sessions added by the test.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/import.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

using base::log::Level;

// Each test gets its own catalog in its own temporary folder. SetUp() loads it, adds sessions 2 to
// 5 with their files and links, and opens connection_ last, so the connection starts from the
// finished rows. A test that changes the catalog afterwards opens a new connection instead of
// using connection_.
class Imports : public ::testing::Test {
  protected:
    void SetUp() override {
        // The load comes first because the SQL below updates session 1 and links to tables that
        // this call creates.
        testing::load_small_catalog(catalog_);
        // Session 1 (from the SQL text) has no offset. Sessions 2 to 4 carry offsets; session 5
        // has no images. Files: good hashes, a short one, bad sizes and a NULL hash.
        testing::run_sql(
            catalog_,
            "UPDATE AgLibraryImport SET importDate = '2019-05-05T09:00:00' WHERE id_local = 1;"
            "INSERT INTO AgLibraryImport VALUES (2, '2024-03-01T10:00:00Z', 2),"
            " (3, '2024-03-01T12:00:00.750+02:00', 3), (4, '2024-03-02T08:00:00-05:00', 1),"
            " (5, '2024-03-03T00:00:00Z', 0);"
            "INSERT INTO AgLibraryFile VALUES"
            " (110, 'F10', 10, 'A.CR3', 1.0, 'x:A.CR3:12345'),"
            " (111, 'F11', 10, 'B.CR3', 1.0, 'x:B.CR3:+77:extra:fields'),"
            " (112, 'F12', 10, 'C.CR3', 1.0, 'x:C.CR3'),"
            " (113, 'F13', 10, 'D.CR3', 1.0, 'x:D.CR3:-5'),"
            " (114, 'F14', 10, 'E.CR3', 1.0, 'x:E.CR3:'),"
            " (115, 'F15', 10, 'F.CR3', 1.0, 'x:F.CR3:12a'),"
            " (116, 'F16', 10, 'G.CR3', 1.0, NULL);"
            "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) VALUES"
            " (2000, 'IMG-A', 110, 'RAW'), (2001, 'IMG-B', 111, 'RAW'), (2002, 'IMG-C', 112, "
            "'RAW'),"
            " (2003, 'IMG-D', 113, 'RAW'), (2004, 'IMG-E', 114, 'RAW'), (2005, 'IMG-F', 115, "
            "'RAW'),"
            " (2006, 'IMG-G', 116, 'RAW');"
            "INSERT INTO AgLibraryImportImage (import, image) VALUES (2, 2000), (2, 2002),"
            " (3, 2001), (3, 2003), (3, 2004), (4, 2005), (4, 2006);");
        auto opened = LrcatConnection::open(catalog_);
        ASSERT_TRUE(opened.ok());
        connection_.emplace(std::move(opened).value());
    }
    // Declared first because catalog_ is built from it. Members are destroyed in reverse order, so
    // the connection is closed before the folder goes.
    base::testing::TempDir dir_{"rurerizivo"};
    std::filesystem::path catalog_ = dir_ / "Catalog.lrcat";
    std::optional<LrcatConnection> connection_;
};

// The count comes from the linked images, not from the stored imageCount: session 4 was inserted
// with an imageCount of 1 but has two links, so 2 is expected. Session 5 is the newest, yet it is
// absent because no image links to it.
TEST_F(Imports, HistoryIsNewestFirstAndCountsLinkedImages) {
    auto history = get_import_history(*connection_, 10);
    ASSERT_TRUE(history.ok()) << history.error().chain();
    EXPECT_EQ(*history, (std::vector<ImportHistoryEntry>{{"2024-03-02T08:00:00-05:00", 2},
                                                         {"2024-03-01T12:00:00.750+02:00", 3},
                                                         {"2024-03-01T10:00:00Z", 2},
                                                         {"2019-05-05T09:00:00", 3}}));
    // The limit counts sessions, and 0 means none rather than no limit.
    EXPECT_EQ(get_import_history(*connection_, 1)->size(), 1u);
    EXPECT_TRUE(get_import_history(*connection_, 0)->empty());
}

// A session's date is read once for the session, however many images it brought in: a
// date as long as a catalog may make it is counted with its images, not copied for each.
TEST_F(Imports, HistoryOfASessionWithAHugeDate) {
    // The date is '2030-' followed by 10 MiB of 'x', and 50 links point at the session. One copy
    // of the date for each link would take 500 MiB.
    testing::run_sql(catalog_,
                     "INSERT INTO AgLibraryImport VALUES (9, '2030-' || "
                     "replace(zeroblob(10 * 1024 * 1024), x'00', 'x'), 50);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                     "INSERT INTO AgLibraryImportImage (import, image) SELECT 9, 3000 + i FROM n;");
    auto opened = LrcatConnection::open(catalog_);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    auto history = get_import_history(*opened, 2);
    ASSERT_TRUE(history.ok()) << history.error().chain();
    ASSERT_EQ(history->size(), 2u);
    // The date comes back as the stored text, 5 + 10485760 characters, although it is no valid
    // timestamp: the history does not parse dates.
    EXPECT_EQ((*history)[0].import_date.size(), 5u + (10u << 20));
    EXPECT_EQ((*history)[0].image_count, 50);
    EXPECT_EQ((*history)[1], (ImportHistoryEntry{"2024-03-02T08:00:00-05:00", 2}));
}

// Seven rows are read: two from session 2, three from session 3 and two from session 4. Four have
// a hash without a usable size and one has a NULL hash, which leaves IMG-A and IMG-B.
TEST_F(Imports, FilesImportedSinceATimeWithTheirRecordedNameAndSize) {
    base::log::ScopedCapture capture;
    // 10:00:00.9 UTC: the fraction is dropped, and session 2 (exactly 10:00:00) is included.
    const auto since = base::parse_timestamp("2024-03-01T10:00:00.900Z").value();
    // This call takes the catalog's path and opens its own connection, so connection_ plays no
    // part here.
    auto files = get_imported_files(catalog_, since);
    ASSERT_TRUE(files.ok()) << files.error().chain();
    std::vector<std::string> ids;
    for (const auto& file : *files) ids.push_back(file.lr_image_id);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("IMG-A", "IMG-B"));
    for (const auto& file : *files) {
        if (file.lr_image_id == "IMG-A") {
            EXPECT_EQ(file.original_name, "A.CR3");
            EXPECT_EQ(file.original_size, 12345u);
            EXPECT_EQ(file.import_date.offset_minutes, 0);
        } else {
            EXPECT_EQ(file.original_name, "B.CR3");
            // The hash is split at its colons: the second field is the name and the third the
            // size. A leading plus is accepted, so '+77' gives 77, and the fields after the size
            // are ignored.
            EXPECT_EQ(file.original_size, 77u);
            EXPECT_EQ(file.import_date.offset_minutes, 120);
            // The fraction is dropped from `since` alone. The file's own date keeps its .750,
            // moved to UTC by its 120 minutes.
            EXPECT_EQ(base::format_rfc3339(file.import_date.utc), "2024-03-01T10:00:00.750+00:00");
        }
    }
    for (const char* warning : {"Failed to parse import hash 'x:C.CR3'",
                                "Failed to parse file size from import hash 'x:D.CR3:-5'",
                                "Failed to parse file size from import hash 'x:E.CR3:'",
                                "Failed to parse file size from import hash 'x:F.CR3:12a'"}) {
        EXPECT_TRUE(capture->contains(Level::Warn, warning)) << warning;
    }
    EXPECT_EQ(capture->count(Level::Warn), 4u);  // the NULL hash is skipped silently
    EXPECT_TRUE(capture->contains(Level::Debug, "Raw get_imported_files query returned 7 rows"));
    EXPECT_TRUE(capture->contains(Level::Debug, "Filtered to 2 imported files"));
    // The time printed here has already lost the .900 that the caller passed.
    EXPECT_TRUE(capture->contains(Level::Trace, "Imports since 2024-03-01T10:00:00: [(2, 2, "));

    // A date without offset is skipped, with one warning for all its rows; sessions a second
    // before `since` are left out.
    capture->clear();
    // From the year 2000 on, the three rows of session 1 join the other seven, which makes ten.
    // Its date has no offset and so names no instant, and the result stays at two files.
    auto all = get_imported_files(catalog_, base::parse_timestamp("2000-01-01T00:00:00Z").value());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 2u);
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to parse 3 of 10 import dates, the first "
                                  "'2019-05-05T09:00:00': premature end of input"));
    EXPECT_EQ(capture->count(Level::Warn), 5u);  // the four import hashes and the dates
    // One second later, sessions 2 (10:00:00) and 3 (10:00:00.750 UTC) both fall out. Session 4 is
    // still in range, but its two files have the size '12a' and a NULL hash, so nothing is left.
    auto later =
        get_imported_files(catalog_, base::parse_timestamp("2024-03-01T10:00:01Z").value());
    ASSERT_TRUE(later.ok());
    EXPECT_TRUE(later->empty());

    auto missing = get_imported_files(dir_ / "missing.lrcat", since);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to establish connection to Lightroom catalog");
}

// A session's date or a file's name stored as a blob, a number or bytes that are no UTF-8
// costs that session or file: the rest of the history and of the files is read.
TEST_F(Imports, ABadRowCostsItsOwnSessionOrFile) {
    // The casts to BLOB keep the bytes and change just the storage class, so the values still look
    // right but are no longer text. The byte ff cannot occur in UTF-8.
    testing::run_sql(catalog_,
                     "UPDATE AgLibraryImport SET importDate = CAST(importDate AS BLOB) "
                     "WHERE id_local = 2;"
                     "UPDATE AgLibraryImport SET importDate = 7 WHERE id_local = 3;"
                     "UPDATE AgLibraryFile SET idx_filename = CAST(idx_filename AS BLOB) "
                     "WHERE id_local = 110;"
                     "UPDATE AgLibraryFile SET idx_filename = CAST(x'ff' AS TEXT) "
                     "WHERE id_local = 111;");
    auto opened = LrcatConnection::open(catalog_);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    base::log::ScopedCapture capture;
    auto history = get_import_history(*opened, 10);
    ASSERT_TRUE(history.ok()) << history.error().chain();
    // Sessions 2 and 3 are gone, while sessions 4 and 1 keep their order and counts.
    EXPECT_EQ(*history, (std::vector<ImportHistoryEntry>{{"2024-03-02T08:00:00-05:00", 2},
                                                         {"2019-05-05T09:00:00", 3}}));
    EXPECT_TRUE(capture->contains(Level::Warn, "Skipping an import session: "));
    const std::string kept = "/Volumes/Work/Wedding/Ceremony/IMG_0001.CR3";
    // The second path is the one file 110 had before its name became a blob. It must not match
    // now.
    auto found =
        check_already_imported_files(*opened, {kept, "/Volumes/Work/Wedding/Ceremony/A.CR3"});
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(*found, (std::vector<std::string>{kept}));
    EXPECT_TRUE(capture->contains(Level::Warn, "Skipping a catalog file: "));
}

// Paths are compared as plain text, without normalizing: another letter case, a doubled slash or a
// trailing slash is a miss.
TEST_F(Imports, AlreadyImportedPathsMatchLiterally) {
    const std::string a = "/Volumes/Work/Wedding/Ceremony/IMG_0001.CR3";
    const std::vector<std::string> paths = {
        a,
        "/Volumes/Work/Wedding/Ceremony/img_0001.cr3",
        "/Volumes/Work/Wedding//Ceremony/IMG_0001.CR3",
        a + "/",
        "/Volumes/Work/Wedding/Party/IMG_0003.JPG",
        a,
        "/elsewhere/IMG_0001.CR3",
    };
    auto found = check_already_imported_files(*connection_, paths);
    ASSERT_TRUE(found.ok()) << found.error().chain();
    // The answer follows the order of the question and keeps duplicates, so the path asked for
    // twice is returned twice.
    EXPECT_EQ(*found, (std::vector<std::string>{a, "/Volumes/Work/Wedding/Party/IMG_0003.JPG", a}));
    EXPECT_TRUE(check_already_imported_files(*connection_, {})->empty());
    // A root folder without its trailing separator gets one.
    testing::run_sql(catalog_,
                     "UPDATE AgLibraryRootFolder SET absolutePath = '/Volumes/Card';"
                     "UPDATE AgLibraryFolder SET pathFromRoot = 'DCIM/' WHERE id_local = 10;"
                     "UPDATE AgLibraryFile SET idx_filename = 'A.CR3' WHERE id_local = 100;");
    // Joined without the added separator, the path would read '/Volumes/CardDCIM/A.CR3' and the
    // lookup would miss.
    auto reopened = LrcatConnection::open(catalog_);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(check_already_imported_files(*reopened, {"/Volumes/Card/DCIM/A.CR3"})->size(), 1u);
}

TEST(Rfc3339, KeepsTheOffsetAndRefusesOtherForms) {
    // Each entry holds the text, the same instant in UTC and the offset in minutes. The last one
    // uses the Unicode minus sign; its literal is split because the digits 05 would otherwise be
    // read as part of the hex escape before them.
    const std::vector<std::tuple<std::string, std::string, int>> accepted = {
        {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00+00:00", 0},
        {"2024-03-01t10:00:00z", "2024-03-01T10:00:00+00:00", 0},
        {"2024-03-01 12:00:00.5+02:00", "2024-03-01T10:00:00.500+00:00", 120},
        {"2024-03-01T05:00:00\xe2\x88\x92"
         "05:00",
         "2024-03-01T10:00:00+00:00", -300},
    };
    for (const auto& [text, utc, offset] : accepted) {
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(base::format_rfc3339(parsed->utc), utc) << text;
        EXPECT_EQ(parsed->offset_minutes, offset) << text;
    }
    // In order: no offset, a trailing space, a month of one digit, a day that February lacks, an
    // offset hour of one digit, and no text at all.
    for (const char* bad : {"2024-03-01T10:00:00", "2024-03-01T10:00:00Z ", "2024-3-01T10:00:00Z",
                            "2024-02-30T10:00:00Z", "2024-03-01T10:00:00+2:00", ""}) {
        EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
