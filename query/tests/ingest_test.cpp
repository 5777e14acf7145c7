#include "query/ingest.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/sql.hpp"
#include "query/tests/test_db.hpp"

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
base::Uuid photo_id(int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xaa;
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

data::IngestAsset photo(int n, std::string path = "") {
    data::IngestAsset a;
    a.id = photo_id(n);
    a.status = data::AssetStatus::METADATAREAD;
    a.path = path.empty() ? fmt::format("/card/DCIM/IMG_{:04}.CR3", n) : std::move(path);
    return a;
}

std::vector<data::IngestAsset> photos(int count) {
    std::vector<data::IngestAsset> out;
    for (int n = 0; n < count; ++n) out.push_back(photo(n));
    return out;
}

std::vector<base::Uuid> ids_of(const std::vector<data::IngestAsset>& list) {
    std::vector<base::Uuid> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
}

class IngestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.project(2);
        ingestion(50, 1, 1);
    }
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

    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), ids_of(staged)).ok());
    auto read = select_ingestion_assets(*db.conn(), uid(50));
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(*read, (std::vector{staged[1], staged[0]}));
}

TEST_F(IngestTest, LinksGoInInsertsOf200Photos) {
    const auto staged = photos(201);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    const auto ids = ids_of(staged);
    const struct {
        std::size_t n;
        std::vector<std::int64_t> counts;
    } cases[] = {{0, {}}, {1, {1}}, {200, {200}}, {201, {200, 1}}};
    for (const auto& c : cases) {
        db.exec("DELETE FROM ingestions_assets");
        StatementLog log(*db.conn());
        auto counts = insert_ingestions_assets(*db.conn(), uid(50), std::span(ids).first(c.n));
        ASSERT_TRUE(counts.ok()) << counts.error().chain();
        EXPECT_EQ(*counts, c.counts) << c.n;
        ASSERT_EQ(log.statements().size(), c.counts.size());
        for (std::size_t i = 0; i < c.counts.size(); ++i)
            EXPECT_EQ(parameter_count(log.statements()[i]), 2u * c.counts[i]);
        EXPECT_EQ(count("ingestions_assets"), static_cast<std::int64_t>(c.n));
    }
}

TEST_F(IngestTest, APhotoLinkedTwiceFailsItsRunAndKeepsEarlierRuns) {
    const auto staged = photos(201);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    auto ids = ids_of(staged);
    ids.push_back(ids[200]);  // the second run links the same photo twice
    auto r = insert_ingestions_assets(*db.conn(), uid(50), ids);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("UNIQUE constraint failed"));
    EXPECT_EQ(count("ingestions_assets"), 200);
}

TEST_F(IngestTest, FilesGoOneRowPerFileAndAnEmptyRunMatchesNothing) {
    const auto staged = photos(202);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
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
    EXPECT_EQ(*counts, (std::vector<std::int64_t>{3, 0}));
    ASSERT_EQ(log.statements().size(), 2u);
    EXPECT_EQ(parameter_count(log.statements()[0]), 15u);
    EXPECT_EQ(log.statements()[1], "SELECT 1 FROM `files_to_ingest` WHERE 1=0");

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
    for (int n = 0; n < 450; ++n)
        files.push_back(
            {{photo_id(1000 + n), staged[n].id, "/f", data::FileType::RAW, {}, {}, {}}});
    ASSERT_TRUE(insert_files_to_ingest(*db.conn(), files).ok());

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
    ingestion(51, 1, 2);
    ingestion(52, 2, -1);
    ingestion(53, 2, 0);
    auto of_project = select_ingestions_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(of_project.ok());
    ASSERT_EQ(of_project->size(), 2u);

    auto incomplete = select_incomplete_ingestions(*db.conn());
    ASSERT_TRUE(incomplete.ok());
    std::vector<int> ids;
    for (const auto& in : *incomplete) ids.push_back(in.id.bytes()[0]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector{50, 52, 53}));

    auto one = select_ingestion_by_id(*db.conn(), uid(52));
    ASSERT_TRUE(one.ok() && one->has_value());
    const data::Ingestion want{uid(52),   uid(2),      data::IngestStatus::Interrupted,
                               true,      false,       "/card",
                               "/photos", std::nullopt};
    EXPECT_EQ(**one, want);
}

TEST_F(IngestTest, StoredValuesDecodeOrFailTheRead) {
    const struct {
        std::string update;
        std::string error;  // empty: decodes
    } cases[] = {
        {"UPDATE ingestions SET status = -1", ""},
        {"UPDATE ingestions SET status = 3", "Unknown IngestStatus value 3"},
        {"UPDATE ingestions SET status = -2", "Unknown IngestStatus value -2"},
        {"UPDATE assets_to_ingest SET status = -2147483641", ""},
        {"UPDATE assets_to_ingest SET status = 32", "Unknown (Asset) ScanStatus value 32"},
        {"UPDATE assets_to_ingest SET rotation = 8", ""},
        {"UPDATE assets_to_ingest SET rotation = 0", "Unknown Rotation value 0"},
        {"UPDATE assets_to_ingest SET rotation = 9", "Unknown Rotation value 9"},
        {"UPDATE assets_to_ingest SET capture_time = 'yesterday'", "Invalid datetime yesterday"},
        {"UPDATE assets_to_ingest SET id = x'00'", "invalid length: expected 16 bytes, found 1"},
    };
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), std::vector{photo(1)}).ok());
    db.exec(fmt::format("INSERT INTO ingestions_assets VALUES ({}, x'{}')", lit(50),
                        photo_id(1).to_simple()));
    for (const auto& c : cases) {
        db.exec("SAVEPOINT c; PRAGMA defer_foreign_keys = ON;");
        db.exec(c.update);
        auto ingestions = select_ingestions_for_project(*db.conn(), uid(1));
        // A photo whose id was damaged is found through its own link table row.
        db.exec("UPDATE ingestions_assets SET asset_id = (SELECT id FROM assets_to_ingest)");
        auto staged = select_ingestion_assets(*db.conn(), uid(50));
        const bool ingestion_case = c.update.find("ingestions ") != std::string::npos;
        const auto& tested = ingestion_case ? ingestions.ok() : staged.ok();
        const std::string message = ingestion_case
                                        ? (ingestions.ok() ? "" : ingestions.error().message())
                                        : (staged.ok() ? "" : staged.error().message());
        EXPECT_EQ(tested, c.error.empty()) << c.update;
        EXPECT_EQ(message, c.error) << c.update;
        db.exec("ROLLBACK TO c; RELEASE c;");
    }
}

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
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), std::span(ids).first(3)).ok());
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(60), std::span(ids).last(1)).ok());
    std::vector<std::vector<data::File>> files{
        {{photo_id(1000), ids[0], "/card/0.CR3", data::FileType::RAW, {}, {}, {}}}};
    ASSERT_TRUE(insert_files_to_ingest(*db.conn(), files).ok());

    StatementLog log(*db.conn());
    auto deleted = delete_project_with_assets_to_ingest(*db.conn(), uid(1));
    ASSERT_TRUE(deleted.ok()) << deleted.error().chain();
    EXPECT_EQ(*deleted, 1);
    ASSERT_EQ(log.statements().size(), 4u);
    EXPECT_EQ(log.statements()[0], "BEGIN IMMEDIATE");
    EXPECT_THAT(log.statements()[1], HasSubstr("DELETE FROM `assets_to_ingest`"));
    EXPECT_THAT(log.statements()[2], HasSubstr("DELETE FROM `projects`"));
    EXPECT_EQ(log.statements()[3], "COMMIT");
    // The other project's pending photo stays; the deleted ones took their files and links.
    EXPECT_EQ(count("assets_to_ingest"), 1);
    EXPECT_EQ(count("files_to_ingest"), 0);
    EXPECT_EQ(count("ingestions_assets"), 1);
    EXPECT_EQ(count("ingestions"), 1);

    auto unknown = delete_project_with_assets_to_ingest(*db.conn(), uid(1));
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown, 0);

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
    db.exec("INSERT INTO keeper VALUES (" + lit(1) + ")");
    auto r = delete_project_with_assets_to_ingest(*db.conn(), uid(1));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
    EXPECT_EQ(count("assets_to_ingest"), 2);
    EXPECT_EQ(count("projects"), 2);
}

TEST_F(IngestTest, RemovingAnIngestionTakesItsPhotos) {
    ingestion(51, 1, 2);
    const auto staged = photos(3);
    ASSERT_TRUE(insert_assets_to_ingest(*db.conn(), staged).ok());
    const auto ids = ids_of(staged);
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(50), std::span(ids).first(2)).ok());
    ASSERT_TRUE(insert_ingestions_assets(*db.conn(), uid(51), std::span(ids).last(1)).ok());
    auto removed = remove_ingestion(*db.conn(), uid(50));
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(count("assets_to_ingest"), 1);
    EXPECT_EQ(count("ingestions"), 1);
    auto again = remove_ingestion(*db.conn(), uid(50));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace tavo::query::ingest
