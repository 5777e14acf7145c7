/*
 * Checks how photos of a pending import are staged, linked to an ingestion, read back and removed.
 * Staged photos live in `assets_to_ingest`, their files in `files_to_ingest`, and rows of
 * `ingestions_assets` tie photos to ingestions, which belong to projects. Tests therefore insert
 * the photos first, then their files and links, and read the photos back through the ingestion.
 * Statement logs show how long lists are split into runs of 200 photos, and row counts show what a
 * delete takes with it or a failure leaves in place.
 */
#include "query/ingest.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/sql.hpp"
#include "query/tests/test_db.hpp"
#include "query/transaction.hpp"

namespace tavo::query::ingest {
namespace {

using namespace std::chrono;
using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Photo ids that do not collide with the one-byte ids of projects and ingestions.
base::Uuid photo_id(int n) { return query::testing::tagged_uid(0xaa, n); }

// Only the id, status and path are set; the optional fields stay absent. The number in the default
// path is padded to four digits, so photos 0 to 9999 sort by path in the order of their numbers.
data::IngestAsset photo(int n, std::string path = "") {
    data::IngestAsset a;
    a.id = photo_id(n);
    a.status = data::AssetStatus::METADATAREAD;
    a.path = path.empty() ? fmt::format("/card/DCIM/IMG_{:04}.CR3", n) : std::move(path);
    return a;
}

// Photo n sits at index n, so tests can name a photo by its position in the list.
std::vector<data::IngestAsset> photos(int count) {
    std::vector<data::IngestAsset> out;
    for (int n = 0; n < count; ++n) out.push_back(photo(n));
    return out;
}

// Keeps the order of the list, so `ids[i]` is the id of `list[i]` and a slice of the ids picks the
// matching photos.
std::vector<base::Uuid> ids_of(const std::vector<data::IngestAsset>& list) {
    std::vector<base::Uuid> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
}

class IngestTest : public ::testing::Test {
  protected:
    // Ingestion 50 of project 1 is there in every test, so counts and lists of ingestions must
    // allow for it.
    void SetUp() override {
        db.project(1);
        db.project(2);
        ingestion(50, 1, 1);
    }
    // Takes the status as a plain integer and writes it with raw SQL. The other columns are fixed:
    // duplicates are copied, folders are not flattened and there are no backup destinations.
    void ingestion(int n, int project, int status) {
        db.exec(fmt::format(
            "INSERT INTO ingestions (id, project_id, status, copy_duplicates, flatten, source, "
            "destination, backup_destinations) VALUES ({}, {}, {}, 1, 0, '/card', '/photos', NULL)",
            lit(n), lit(project), status));
    }
    std::int64_t count(const std::string& table) {
        return db.integer("SELECT COUNT(*) FROM " + table);
    }
    TestDb db;
};

TEST_F(IngestTest, StagedPhotosAreStoredWholeAndReadByPath) {
    // This photo is stored first but its path sorts after that of the second photo, so the read
    // below can tell path order from insertion order.
    data::IngestAsset full = photo(1, "/card/B.CR3");
    full.status = data::AssetStatus::COMPLETED_WITH_ERROR;
    full.capture_time = sys_days{2024y / 6 / 1} + hours{14} + milliseconds{5};
    full.color = "red";
    full.rating = 4;
    full.rotation = data::Rotation::CW90;
    full.tagged = true;
    full.hide = false;
    full.model = "EOS R";
    full.serial = "123";
    full.lens = "50mm";
    const std::vector<data::IngestAsset> staged{full, photo(2, "/card/A.CR3")};
    auto inserted = insert_assets_to_ingest(*db.conn(), staged);
    ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
    EXPECT_EQ(*inserted, 2);
    // The error bit is the sign bit of the stored integer.
    EXPECT_EQ(db.integer("SELECT status FROM assets_to_ingest WHERE path = '/card/B.CR3'"),
              -2147483641);

    // The read finds photos through the link table, so a photo that is staged but not linked would
    // not come back.
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), ids_of(staged)).ok());
    auto read = select_ingestion_assets(*db.conn(), uid(50));
    ASSERT_TRUE(read.ok()) << read.error().chain();
    // The photo stored without flags reads them back as the column default.
    auto bare = staged[1];
    bare.tagged = false;
    bare.hide = false;
    // "/card/A.CR3" comes before "/card/B.CR3", so the bare photo is expected first although it
    // was stored second.
    EXPECT_EQ(*read, (std::vector{bare, staged[0]}));
}

TEST_F(IngestTest, LinksGoInInsertsOf200Photos) {
    const auto staged = photos(201);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    const auto ids = ids_of(staged);
    // Each case gives the number of photos and the rows each insert should report. 201 is the
    // smallest list that needs a second insert.
    const struct {
        std::size_t n;
        std::vector<std::int64_t> counts;
    } cases[] = {{0, {}}, {1, {1}}, {200, {200}}, {201, {200, 1}}};
    for (const auto& c : cases) {
        // The cases link the same photos again, which the unique constraint would refuse while the
        // links of the case before are still there.
        db.exec("DELETE FROM ingestions_assets");
        StatementLog log(*db.conn());
        auto counts = insert_ingestions_assets(*db.conn(), uid(50), std::span(ids).first(c.n));
        ASSERT_TRUE(counts.ok()) << counts.error().chain();
        EXPECT_EQ(*counts, c.counts) << c.n;
        // One count belongs to one statement, so no photos means no statement at all. It also
        // shows that no transaction is opened around the runs.
        ASSERT_EQ(log.statements().size(), c.counts.size());
        for (std::size_t i = 0; i < c.counts.size(); ++i)
            EXPECT_EQ(parameter_count(log.statements()[i]), 2u * c.counts[i]);
        EXPECT_EQ(count("ingestions_assets"), static_cast<std::int64_t>(c.n));
    }
}

TEST_F(IngestTest, APhotoLinkedTwiceFailsItsRunAndKeepsEarlierRuns) {
    // With the repeated id there are 202 ids to link. The first run takes 200 and succeeds; the
    // second gets the same photo twice and fails as a whole.
    const auto staged = photos(201);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    auto ids = ids_of(staged);
    ids.push_back(ids[200]);  // the second run links the same photo twice
    auto r = insert_ingestions_assets(*db.conn(), uid(50), ids);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("UNIQUE constraint failed"));
    // Nothing wraps the runs in a transaction, so the 200 links of the first run stay. A caller
    // that wants all or nothing must open one itself.
    EXPECT_EQ(count("ingestions_assets"), 200);
}

TEST_F(IngestTest, FilesGoOneRowPerFileAndAnEmptyRunMatchesNothing) {
    const auto staged = photos(202);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    // The outer list runs parallel to `staged`: entry i holds the files of photo i and may be
    // empty.
    std::vector<std::vector<data::File>> files(staged.size());
    int next = 0;
    // Photo 0 has a RAW file and its JPEG twin, photo 1 a RAW with a hash; the last two
    // photos (the whole second run) have no file.
    files[0] = {
        {photo_id(1000 + next++), staged[0].id, "/card/0.CR3", data::FileType::RAW, {}, {}, {}},
        {photo_id(1000 + next++), staged[0].id, "/card/0.JPG", data::FileType::JPEG, {}, {}, {}}};
    files[1] = {{photo_id(1000 + next++),
                 staged[1].id,
                 "/card/1.CR3",
                 data::FileType::RAW,
                 Blob{1, 2, 3},
                 {},
                 {}}};

    StatementLog log(*db.conn());
    auto counts = insert_files_to_ingest(*db.conn(), files);
    ASSERT_TRUE(counts.ok()) << counts.error().chain();
    // Runs are cut by photos and not by files. The first 200 photos have 3 files between them and
    // the last 2 have none, hence 3 and 0.
    EXPECT_EQ(*counts, (std::vector<std::int64_t>{3, 0}));
    ASSERT_EQ(log.statements().size(), 2u);
    // Three files with five values each make 15. The files without a hash take as many values as
    // the one that has it.
    EXPECT_EQ(parameter_count(log.statements()[0]), 15u);
    // A run without files still sends a statement, one that matches no row, so there is a count of
    // 0 for that run and the counts stay in step with the runs.
    EXPECT_EQ(log.statements()[1], "SELECT 1 FROM `files_to_ingest` WHERE 1=0");

    // The ids are passed in the reverse of their staging order, and the result is sorted by path
    // before it is compared, so the test does not depend on the order of the rows.
    const std::vector<base::Uuid> ids{staged[1].id, staged[0].id};
    auto read = select_files_to_ingest(*db.conn(), ids);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    ASSERT_EQ(read->size(), 3u);
    std::vector<data::File> sorted = *read;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(sorted, (std::vector{files[0][0], files[0][1], files[1][0]}));
}

TEST_F(IngestTest, FilesOfManyPhotosAreReadInRunsOf200) {
    const auto staged = photos(450);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    std::vector<std::vector<data::File>> files;
    // All 450 files share the path "/f"; the table accepts this because each has its own id.
    for (int n = 0; n < 450; ++n)
        files.push_back(
            {{photo_id(1000 + n), staged[n].id, "/f", data::FileType::RAW, {}, {}, {}}});
    ASSERT_TRUE(insert_files_to_ingest(*db.conn(), files).ok());

    // Created after the inserts, so the log holds nothing but the reads: 200, 200 and 50 ids.
    StatementLog log(*db.conn());
    auto read = select_files_to_ingest(*db.conn(), ids_of(staged));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 450u);
    ASSERT_EQ(log.statements().size(), 3u);
    EXPECT_EQ(parameter_count(log.statements()[0]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[1]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[2]), 50u);

    log.clear();
    auto none = select_files_to_ingest(*db.conn(), {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log.statements().empty());
}

TEST_F(IngestTest, IngestionsAreListedByProjectAndByStatus) {
    // Together with ingestion 50 in status 1, these cover the four statuses -1, 0, 1 and 2.
    ingestion(51, 1, 2);
    ingestion(52, 2, -1);
    ingestion(53, 2, 0);
    auto of_project = select_ingestions_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(of_project.ok());
    // The project list holds 50 and 51: the completed one is included, and those of project 2 are
    // not.
    ASSERT_EQ(of_project->size(), 2u);

    auto incomplete = select_incomplete_ingestions(*db.conn());
    ASSERT_TRUE(incomplete.ok());
    std::vector<int> ids;
    // The first byte of the id is the number given to `uid`, which makes the list easy to compare
    // once sorted.
    for (const auto& in : *incomplete) ids.push_back(in.id.bytes()[0]);
    std::sort(ids.begin(), ids.end());
    // Only 51, with status 2, counts as complete. An interrupted ingestion (-1) is still listed,
    // as is one that has not started copying (0).
    EXPECT_EQ(ids, (std::vector{50, 52, 53}));

    StatementLog log(*db.conn());
    auto one = select_ingestion_by_id(*db.conn(), uid(52));
    ASSERT_TRUE(one.ok()) << one.error().chain();
    // These are the fixed values written by the `ingestion` helper, with the stored -1 read as
    // `Interrupted`.
    const data::Ingestion want{uid(52),   uid(2),      data::IngestStatus::Interrupted,
                               true,      false,       "/card",
                               "/photos", std::nullopt};
    EXPECT_EQ(*one, want);
    ASSERT_EQ(log.statements().size(), 1u);
    EXPECT_THAT(log.statements()[0], ::testing::EndsWith("LIMIT ?"));

    auto missing = select_ingestion_by_id(*db.conn(), uid(99));
    // An id that is not there gives an error and not an empty result, so callers must handle it on
    // the error path.
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Record not found");
}

TEST_F(IngestTest, AnIngestionIsStoredWithOnlyTheColumnsItHas) {
    // The two ingestions are opposites: this one lacks both optional columns and the next one has
    // both. The flags are swapped as well, so mixing up the two columns would show.
    const data::Ingestion bare{uid(70),      uid(1),      data::IngestStatus::Undefined,
                               false,        true,        "/media/card",
                               std::nullopt, std::nullopt};
    const data::Ingestion full{uid(71),
                               uid(2),
                               data::IngestStatus::Copying,
                               true,
                               false,
                               "/media/card/DCIM",
                               "sorted",
                               R"(["/backup/a","/backup/b"])"};
    for (const auto& in : {bare, full}) {
        // A new log for each round makes the insert its first statement; the read comes after the
        // log has been checked.
        StatementLog log(*db.conn());
        auto inserted = insert_ingestion_query(*db.conn(), in);
        ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
        EXPECT_EQ(*inserted, 1);
        ASSERT_EQ(log.statements().size(), 1u);
        // The backquotes are part of the search, so `backup_destinations` cannot be mistaken for
        // this column.
        const bool named = log.statements()[0].find("`destination`") != std::string::npos;
        EXPECT_EQ(named, in.destination.has_value());
        auto read = select_ingestion_by_id(*db.conn(), in.id);
        ASSERT_TRUE(read.ok()) << read.error().chain();
        EXPECT_EQ(*read, in);
    }
    // The same id twice is refused and the first row stays as it was.
    auto again = insert_ingestion_query(*db.conn(), full);
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error().message(), HasSubstr("UNIQUE constraint failed"));
    // An ingestion for a project that does not exist is refused by the foreign key.
    data::Ingestion orphan = bare;
    // The unused id rules out a duplicate, so the missing project 9 is what makes the insert fail.
    orphan.id = uid(72);
    orphan.project_id = uid(9);
    EXPECT_FALSE(insert_ingestion_query(*db.conn(), orphan).ok());
}

TEST_F(IngestTest, StatusUpdatesChangeOneRowAndAnUnknownIdChangesNone) {
    ingestion(51, 1, 0);
    auto changed = update_ingestion_status_query(*db.conn(), uid(51), data::IngestStatus::Complete);
    ASSERT_TRUE(changed.ok()) << changed.error().chain();
    EXPECT_EQ(*changed, 1);
    // `Complete` is stored as 2, while ingestion 50 keeps its 1, so the update is limited to the
    // given id.
    EXPECT_EQ(db.integer("SELECT status FROM ingestions WHERE id = " + lit(51)), 2);
    EXPECT_EQ(db.integer("SELECT status FROM ingestions WHERE id = " + lit(50)), 1);
    auto unknown =
        update_ingestion_status_query(*db.conn(), uid(99), data::IngestStatus::Interrupted);
    // An unknown id is not an error. The call succeeds with a count of 0, and a caller that needs
    // the row to exist must look at that count.
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown, 0);

    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), photos(2)).ok());
    // The status is passed as a plain integer here, unlike the ingestion status above, and is
    // stored unchanged.
    auto marked = update_asset_to_ingest_status_query(*db.conn(), photo_id(1), 7);
    ASSERT_TRUE(marked.ok()) << marked.error().chain();
    EXPECT_EQ(*marked, 1);
    // The photos are picked by the end of their default path: number 1 has "IMG_0001.CR3" and must
    // change, number 0 has "IMG_0000.CR3" and must not.
    EXPECT_EQ(db.integer("SELECT status FROM assets_to_ingest WHERE path LIKE '%0001.CR3'"), 7);
    EXPECT_EQ(db.integer("SELECT status FROM assets_to_ingest WHERE path LIKE '%0000.CR3'"),
              data::AssetStatus::METADATAREAD.to_i32());
    // Only photos 0 and 1 are staged, so number 5 matches no row.
    auto none = update_asset_to_ingest_status_query(*db.conn(), photo_id(5), 7);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
}

TEST_F(IngestTest, AbsentFlagsOfAStagedPhotoKeepTheColumnDefault) {
    // All four combinations of the two flags in one run, in an order that interleaves them.
    std::vector<data::IngestAsset> staged;
    for (int n = 0; n < 8; ++n) {
        auto a = photo(n);
        // Photo 0 has neither flag, 1 has `tagged` true, 2 has `hide` true, and 3 has `tagged`
        // false with `hide` true. Photos 4 to 7 repeat this, so each combination occurs twice.
        if (n % 2 == 1) a.tagged = n % 4 == 1;
        if (n % 4 >= 2) a.hide = true;
        staged.push_back(a);
    }
    StatementLog log(*db.conn());
    auto inserted = insert_assets_to_ingest(*db.conn(), staged);
    ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
    EXPECT_EQ(*inserted, 8);
    // An insert names the same columns for all its rows, so a photo without a flag cannot share
    // one with a photo that has it. The eight photos end up in four inserts, one for each
    // combination.
    EXPECT_EQ(log.statements().size(), 4u);
    // An absent flag reads back as the stored default, false.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets_to_ingest WHERE tagged IS NULL OR hide IS "
                         "NULL"),
              0);
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), ids_of(staged)).ok());
    auto read = select_ingestion_assets(*db.conn(), uid(50));
    ASSERT_TRUE(read.ok()) << read.error().chain();
    ASSERT_EQ(read->size(), 8u);
    // The photos were stored grouped by their flags, but the read sorts by path, which follows the
    // photo number. Index i therefore means the same photo in both lists.
    for (std::size_t i = 0; i < read->size(); ++i) {
        const auto& want = staged[i];
        EXPECT_EQ((*read)[i].tagged, want.tagged.value_or(false)) << i;
        EXPECT_EQ((*read)[i].hide, want.hide.value_or(false)) << i;
    }
}

TEST_F(IngestTest, StoredValuesDecodeOrFailTheRead) {
    // Each case damages one column and names the error the read should give. Several values sit
    // just outside the accepted range, such as 0 and 9 for a rotation where 8 is still fine.
    const struct {
        std::string update;
        std::string error;  // empty: decodes
    } cases[] = {
        {"UPDATE ingestions SET status = -1", ""},
        {"UPDATE ingestions SET status = 3", "Unknown IngestStatus value 3"},
        {"UPDATE ingestions SET status = 7", "Unknown IngestStatus value 7"},
        {"UPDATE ingestions SET status = -2", "Unknown IngestStatus value -2"},
        {"UPDATE assets_to_ingest SET status = -2147483641", ""},
        {"UPDATE assets_to_ingest SET status = 32", "Unknown (Asset) ScanStatus value 32"},
        {"UPDATE assets_to_ingest SET rotation = 8", ""},
        {"UPDATE assets_to_ingest SET rotation = 0", "Unknown Rotation value 0"},
        {"UPDATE assets_to_ingest SET rotation = 9", "Unknown Rotation value 9"},
        {"UPDATE assets_to_ingest SET capture_time = 'yesterday'", "Invalid datetime yesterday"},
        {"UPDATE assets_to_ingest SET id = x'00'", "invalid length: expected 16 bytes, found 1"},
    };
    // One staged photo is enough: the updates have no WHERE clause, so they hit this row and its
    // single link.
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), std::vector{photo(1)}).ok());
    db.exec(fmt::format("INSERT INTO ingestions_assets VALUES ({}, x'{}')", lit(50),
                        photo_id(1).to_simple()));
    for (const auto& c : cases) {
        // The savepoint lets a case be undone in full. Foreign key checks are put off because
        // changing the photo's id leaves its link pointing at nothing until the link is changed
        // too. The setting lasts only for the current transaction, so it is made again in each
        // round.
        db.exec("SAVEPOINT c; PRAGMA defer_foreign_keys = ON;");
        db.exec(c.update);
        auto ingestions = select_ingestions_for_project(*db.conn(), uid(1));
        // A photo whose id was damaged is found through its own link table row.
        db.exec("UPDATE ingestions_assets SET asset_id = (SELECT id FROM assets_to_ingest)");
        auto staged = select_ingestion_assets(*db.conn(), uid(50));
        // Both tables are read in every round, but only the one the update names is judged. The
        // other read is expected to be unaffected and is not checked.
        const bool ingestion_case = c.update.find("ingestions ") != std::string::npos;
        const auto& tested = ingestion_case ? ingestions.ok() : staged.ok();
        // The error is asked for its message only when the read failed; a successful read stands
        // for an empty message.
        const std::string message = ingestion_case
                                        ? (ingestions.ok() ? "" : ingestions.error().message())
                                        : (staged.ok() ? "" : staged.error().message());
        EXPECT_EQ(tested, c.error.empty()) << c.update;
        EXPECT_EQ(message, c.error) << c.update;
        // Going back to the savepoint undoes the damage and releasing it ends the transaction, so
        // the next case starts with valid rows.
        db.exec("ROLLBACK TO c; RELEASE c;");
    }
}

// A photo may be linked once to each ingestion. The unique constraint refuses only the same photo
// twice in the same ingestion.
TEST_F(IngestTest, APhotoLinkedToTwoIngestionsIsStagedInBoth) {
    ingestion(51, 1, 1);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), std::vector{photo(1)}).ok());
    const std::vector<base::Uuid> one{photo_id(1)};
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), one).ok());
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(51), one).ok());
    for (int ingestion_id : {50, 51}) {
        auto staged = select_ingestion_assets(*db.conn(), uid(ingestion_id));
        ASSERT_TRUE(staged.ok());
        EXPECT_EQ(staged->size(), 1u);
    }
}

TEST_F(IngestTest, DeletingAProjectTakesItsPendingPhotosFirst) {
    ingestion(60, 2, 1);
    const auto staged = photos(4);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    const auto ids = ids_of(staged);
    // Photos 0 to 2 go to ingestion 50 of project 1 and photo 3 to ingestion 60 of project 2, so
    // one photo must survive the delete.
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), std::span(ids).first(3)).ok());
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(60), std::span(ids).last(1)).ok());
    // The list has a single entry, for photo 0; the photos after it need no entries of their own.
    std::vector<std::vector<data::File>> files{
        {{photo_id(1000), ids[0], "/card/0.CR3", data::FileType::RAW, {}, {}, {}}}};
    ASSERT_TRUE(insert_files_to_ingest(*db.conn(), files).ok());

    StatementLog log(*db.conn());
    auto deleted = delete_project_with_assets_to_ingest(*db.conn(), uid(1));
    ASSERT_TRUE(deleted.ok()) << deleted.error().chain();
    // The count is that of the projects deleted, not of the three photos that went with it.
    EXPECT_EQ(*deleted, 1);
    ASSERT_EQ(log.statements().size(), 4u);
    // Photos are tied to a project only through links and ingestions, and these go when the
    // project goes. The photos must be deleted while the links can still be followed, and both
    // deletes share one transaction.
    EXPECT_EQ(log.statements()[0], "BEGIN IMMEDIATE");
    EXPECT_THAT(log.statements()[1], HasSubstr("DELETE FROM `assets_to_ingest`"));
    EXPECT_THAT(log.statements()[2], HasSubstr("DELETE FROM `projects`"));
    EXPECT_EQ(log.statements()[3], "COMMIT");
    // The other project's pending photo stays; the deleted ones took their files and links.
    EXPECT_EQ(count("assets_to_ingest"), 1);
    EXPECT_EQ(count("files_to_ingest"), 0);
    EXPECT_EQ(count("ingestions_assets"), 1);
    EXPECT_EQ(count("ingestions"), 1);

    // The project is already gone, so the same call now succeeds with 0.
    auto unknown = delete_project_with_assets_to_ingest(*db.conn(), uid(1));
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown, 0);

    // A project without ingestions has no photos to remove first, and that must not keep the
    // project from being deleted.
    db.project(3);
    auto without_ingestions = delete_project_with_assets_to_ingest(*db.conn(), uid(3));
    ASSERT_TRUE(without_ingestions.ok());
    EXPECT_EQ(*without_ingestions, 1);
}

TEST_F(IngestTest, AFailedProjectDeleteLeavesEverything) {
    const auto staged = photos(2);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), ids_of(staged)).ok());
    // A row that still points at the project and does not cascade makes the second
    // statement fail after the first one ran.
    db.exec("CREATE TABLE keeper (project_id BLOB REFERENCES projects (id))");
    // This row refers to project 1, so SQLite refuses to delete the project for as long as it
    // exists.
    db.exec("INSERT INTO keeper VALUES (" + lit(1) + ")");
    auto r = delete_project_with_assets_to_ingest(*db.conn(), uid(1));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
    // The photos were already deleted when the project delete failed. Finding both again shows
    // that the transaction was rolled back and not left half done.
    EXPECT_EQ(count("assets_to_ingest"), 2);
    EXPECT_EQ(count("projects"), 2);
}

TEST_F(IngestTest, RemovingAnIngestionTakesItsPhotos) {
    // Both ingestions belong to project 1, so the test shows that photos are removed by ingestion
    // and not by project.
    ingestion(51, 1, 2);
    const auto staged = photos(3);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    const auto ids = ids_of(staged);
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), std::span(ids).first(2)).ok());
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(51), std::span(ids).last(1)).ok());
    auto removed = remove_ingestion(*db.conn(), uid(50));
    ASSERT_TRUE(removed.ok());
    // One ingestion was removed, and the two photos that went with it are not part of the count.
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(count("assets_to_ingest"), 1);
    EXPECT_EQ(count("ingestions"), 1);
    auto again = remove_ingestion(*db.conn(), uid(50));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0);
}

// A wedding-sized import goes through the store as the start and resume of an import use
// it: every statement stays under SQLite's limit of bound values, the photos come back in
// path order with their files, and removing the ingestion takes everything of it but
// leaves its project.
TEST_F(IngestTest, AWeddingSizedImportIsStoredReadBackAndRemoved) {
    constexpr int kPhotos = 40'000;
    const data::Ingestion in{uid(80),      uid(2),      data::IngestStatus::Undefined,
                             false,        false,       "/media/card",
                             std::nullopt, std::nullopt};
    std::vector<data::IngestAsset> staged;
    std::vector<std::vector<data::File>> files;
    staged.reserve(kPhotos);
    // Stored in reverse order of their paths, so the read's order comes from the query.
    for (int n = kPhotos - 1; n >= 0; --n) {
        // The padding makes text order equal to number order: photo 39999 gets
        // "/media/card/DCIM/039/IMG_39999" and photo 0 gets "/media/card/DCIM/000/IMG_00000".
        auto a = photo(n, fmt::format("/media/card/DCIM/{:03}/IMG_{:05}", n / 1000, n));
        staged.push_back(a);
        base::Uuid::Bytes b{};
        // The first byte keeps file ids apart from photo ids, which start with 0xaa. The photo
        // number goes into the last three bytes: 39999 is 0x9C3F, so bytes 13 to 15 are 0x00, 0x9C
        // and 0x3F.
        b[0] = 0xbb;
        b[13] = static_cast<std::uint8_t>(n >> 16);
        b[14] = static_cast<std::uint8_t>(n >> 8);
        b[15] = static_cast<std::uint8_t>(n);
        files.push_back({{base::Uuid(b), a.id, a.path + ".CR3", data::FileType::RAW, {}, {}, {}}});
    }
    const auto ids = ids_of(staged);
    // One transaction covers all four inserts, so the import is stored as a unit. The ingestion
    // and the photos go in before the files and links that refer to them.
    auto stored = with_immediate_transaction(*db.conn(), [&]() -> Result<void> {
        TAVO_TRY_VOID(insert_ingestion_query(*db.conn(), in));
        TAVO_TRY_VOID(insert_assets_to_ingest(*db.conn(), staged));
        TAVO_TRY_VOID(insert_files_to_ingest(*db.conn(), files));
        TAVO_TRY_VOID(insert_ingestions_assets(*db.conn(), in.id, ids));
        return {};
    });
    ASSERT_TRUE(stored.ok()) << stored.error().chain();

    auto read = select_ingestion_assets(*db.conn(), in.id);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    ASSERT_EQ(read->size(), static_cast<std::size_t>(kPhotos));
    EXPECT_TRUE(std::is_sorted(read->begin(), read->end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
    // This photo was stored last, so finding it at the front confirms the order from the other
    // end.
    EXPECT_EQ(read->front().path, "/media/card/DCIM/000/IMG_00000");
    // The list of 40,000 ids is passed in one call; the split into runs happens inside it.
    auto read_files = select_files_to_ingest(*db.conn(), ids_of(*read));
    ASSERT_TRUE(read_files.ok()) << read_files.error().chain();
    EXPECT_EQ(read_files->size(), static_cast<std::size_t>(kPhotos));

    auto removed = remove_ingestion(*db.conn(), in.id);
    ASSERT_TRUE(removed.ok()) << removed.error().chain();
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(count("assets_to_ingest"), 0);
    EXPECT_EQ(count("files_to_ingest"), 0);
    EXPECT_EQ(count("ingestions_assets"), 0);
    // Removing an ingestion works downwards only: its photos, files and links go, and project 2
    // stays.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects WHERE id = " + lit(2)), 1);
    EXPECT_EQ(select_ingestion_by_id(*db.conn(), in.id).error().message(), "Record not found");
}

}  // namespace
}  // namespace tavo::query::ingest
