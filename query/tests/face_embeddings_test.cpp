/*
 * Covers the binary form of face embeddings and the queries that store, load and clean them up.
 * FaceEmbeddingData turns a vector and an alignment class into a blob with a 4-byte header; the
 * upserts write such blobs into the embeddings schema, apart from the faces. The project load
 * joins them with faces and assessments but hands out the raw blob, which usable_embedding then
 * decodes and checks for its dimension. Broken data is refused by decode, skipped with a warning
 * when used, and removed by length in the clean-up.
 */
#include "query/face_embeddings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/faces.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::face_embeddings {
namespace {

using query::testing::lit;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;

// The declared count n and the real number of floats are separate so that a test can make them
// disagree. The count goes low byte first: 512 is 0x0200 and becomes 0, 2. With 512 floats the
// blob has 4 + 4 * 512 = 2052 bytes.
Blob header(std::uint8_t version, std::uint8_t alignment, std::uint16_t n, std::size_t floats) {
    Blob b{version, alignment, static_cast<std::uint8_t>(n & 0xff),
           static_cast<std::uint8_t>(n >> 8)};
    b.resize(4 + 4 * floats, 0);
    return b;
}

TEST(FaceEmbeddingData, EncodesTheVersionAlignmentCountAndLittleEndianFloats) {
    const FaceEmbeddingData data{std::vector<float>(512, 1.0f), AlignmentClass::LeftProfile};
    auto blob = data.encode();
    ASSERT_TRUE(blob.ok());
    ASSERT_EQ(blob->size(), 2052u);
    // Version 2, class 1, the count 512 as 0, 2, then the first 1.0f (0x3f800000) with its lowest
    // byte first.
    EXPECT_EQ((Blob(blob->begin(), blob->begin() + 8)), (Blob{2, 1, 0, 2, 0x00, 0x00, 0x80, 0x3f}));
    auto back = FaceEmbeddingData::decode(*blob);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);

    const FaceEmbeddingData empty{{}, AlignmentClass::Extreme};
    // No floats at all is still a valid blob: the header alone, with a count of 0.
    EXPECT_EQ(*empty.encode(), (Blob{2, 3, 0, 0}));
    EXPECT_EQ(*FaceEmbeddingData::decode(*empty.encode()), empty);

    // The count field has 16 bits, so 65535 is the largest length. Without the refusal 65536 would
    // be written as 0.
    const FaceEmbeddingData huge{std::vector<float>(65536, 0.0f), AlignmentClass::Frontal};
    auto refused = huge.encode();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "face embedding too long: 65536 > 65535");
}

TEST(FaceEmbeddingData, MalformedBlobsFailWithTheFirstCheckThatFails) {
    struct Case {
        const char* name;
        Blob blob;
        const char* error;
    };
    // The length must match the count exactly: the last two cases have one float too few and one
    // too many for what their header declares.
    const Case cases[] = {
        {"3 bytes", Blob{2, 0, 0},
         "FaceEmbeddingData blob too short: expected at least 4 bytes, got 3"},
        {"version 1", header(1, 0, 512, 512),
         "FaceEmbeddingData blob has unsupported version: expected 2, got 1"},
        {"class 4", header(2, 4, 512, 512),
         "FaceEmbeddingData blob has invalid alignment class: 4"},
        {"2048 bytes", header(2, 0, 512, 511),
         "FaceEmbeddingData blob has mismatched length: header declares 512 dimensions (expected "
         "2052 bytes), but blob is 2048 bytes"},
        {"count 511 in 2052 bytes", header(2, 0, 511, 512),
         "FaceEmbeddingData blob has mismatched length: header declares 511 dimensions (expected "
         "2048 bytes), but blob is 2052 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = FaceEmbeddingData::decode(c.blob);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
    }
}

class FaceEmbeddingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.project(2);
        db.asset(10, 1);
        db.asset(20, 2);
    }
    // The area is n * 100, so the load test can recognise face 40 by its 4000.
    void add_face(int n, int asset, bool background = false) {
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, background, "
            "area_px) VALUES ({}, {}, 0.1, 0.2, 0.3, 0.4, 0.9, 1, {}, {})",
            lit(n), lit(asset), background ? 1 : 0, n * 100));
    }
    // Each float is n itself, which shows later whose blob was read. The upsert does not need a
    // row in faces, and the clean-up test uses that to make an orphan.
    void embed(int n, std::size_t dim = kExpectedDim) {
        auto r = upsert(*db.conn(), uid(n),
                        FaceEmbeddingData{std::vector<float>(dim, static_cast<float>(n)),
                                          AlignmentClass::Frontal});
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    std::int64_t embeddings() {
        return db.integer("SELECT COUNT(*) FROM embeddings.embedded_faces");
    }
    TestDb db;
};

TEST_F(FaceEmbeddingsTest, AnUpsertReplacesTheStoredBlob) {
    embed(40);
    auto second =
        upsert(*db.conn(), uid(40), FaceEmbeddingData{{1.0f, 2.0f}, AlignmentClass::RightProfile});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(embeddings(), 1);
    // Version 02, class 02, count 0200, then 1.0 and 2.0 with the lowest byte first. The new
    // vector is shorter than the first, so nothing of the old blob may remain behind it.
    EXPECT_EQ(db.text("SELECT hex(data) FROM embeddings.embedded_faces"),
              "020202000000803F00000040");
}

TEST_F(FaceEmbeddingsTest, ABatchRunsInOneImmediateTransactionAndSkipsFailingFaces) {
    StatementLog log(*db.conn());
    base::log::ScopedCapture capture(base::log::Level::Warn);
    std::vector<std::pair<Uuid, FaceEmbeddingData>> items{
        {uid(40), {std::vector<float>(4, 1.0f), AlignmentClass::Frontal}},
        {uid(41), {std::vector<float>(70000, 1.0f), AlignmentClass::Frontal}},  // cannot be stored
        {uid(42), {std::vector<float>(4, 2.0f), AlignmentClass::Extreme}},
    };
    // Face 41 has 70000 floats, over the limit of 65535, and cannot be encoded. The batch still
    // reports success and stores the other two, so a caller learns of the skipped face from the
    // log alone.
    ASSERT_TRUE(batch_upsert(*db.conn(), items).ok());
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    EXPECT_EQ(log.starting_with("COMMIT").size(), 1u);
    EXPECT_EQ(embeddings(), 2);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "Failed to insert or update face embedding for '" + uid(41).to_hyphenated() + "'"));

    // Inside an open transaction the batch is a savepoint of it.
    log.clear();
    db.exec("BEGIN");
    // A nested BEGIN would fail in SQLite, so the batch has to use a savepoint here. The outer
    // transaction still decides whether its rows stay.
    ASSERT_TRUE(batch_upsert(*db.conn(), std::span(items).first(1)).ok());
    db.exec("ROLLBACK");
    EXPECT_EQ(log.starting_with("SAVEPOINT").size(), 1u);
}

TEST_F(FaceEmbeddingsTest, TheProjectLoadTakesForegroundFacesWithAnEmbedding) {
    add_face(40, 10);  // embedding and every assessment
    add_face(41, 10);  // embedding, no assessment
    add_face(42, 10);  // no embedding
    add_face(43, 10, /*background=*/true);
    add_face(44, 20);  // other project
    for (int n : {40, 41, 43, 44}) embed(n);
    std::vector<faces::FaceAssessmentSet> sets(1);
    sets[0].eye = {uid(90), uid(40)};
    sets[0].eye.not_in_view = 0.25f;
    sets[0].focus.id = uid(91);
    sets[0].focus.face_id = uid(40);
    sets[0].focus.score = 0.75f;
    sets[0].mouth = {uid(92), uid(40)};
    // The two numbers are pitch, then yaw, as the checks on the loaded row show. They differ so
    // that a swap would be noticed.
    sets[0].head_direction = data::HeadDirection{uid(93), uid(40), 3.0f, 4.0f};
    sets[0].main_subject = data::MainSubjectAssessment{uid(40), 0.5f};
    ASSERT_TRUE(faces::batch_insert_assessments(*db.conn(), sets).ok());

    auto rows = load_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(rows.ok()) << rows.error().chain();
    // Faces 43 and 44 do have embeddings, so they are missing because of the background flag and
    // the project, not for want of a blob. Face 42 is missing for that last reason.
    ASSERT_EQ(rows->size(), 2u);
    const auto& full = rows->at(0).face_id == uid(40) ? rows->at(0) : rows->at(1);
    const auto& bare = rows->at(0).face_id == uid(41) ? rows->at(0) : rows->at(1);
    EXPECT_EQ(full.asset_id, uid(10));
    EXPECT_EQ(full.main, 0.5f);
    EXPECT_EQ(full.score, 0.75f);
    EXPECT_EQ(full.yaw, 4.0f);  // yaw before pitch
    EXPECT_EQ(full.pitch, 3.0f);
    EXPECT_EQ(full.area_px, 4000);
    EXPECT_EQ(full.not_in_view, 0.25f);
    EXPECT_EQ(full.blob.size(), 2052u);
    // A face without assessments stays in the result with absent values; it is not dropped.
    EXPECT_EQ(bare.main, std::nullopt);
    EXPECT_EQ(bare.score, std::nullopt);
    EXPECT_EQ(bare.yaw, std::nullopt);
    EXPECT_EQ(bare.not_in_view, std::nullopt);

    auto usable = usable_embedding(full);
    ASSERT_TRUE(usable.has_value());
    EXPECT_EQ(usable->embedding.front(), 40.0f);
}

TEST_F(FaceEmbeddingsTest, UnusableEmbeddingsAreSkippedWithAWarning) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    FaceEmbeddingRecord record;
    // Four bytes are long enough for a header, so the version is the check that fails.
    record.blob = header(1, 0, 0, 0);
    EXPECT_FALSE(usable_embedding(record).has_value());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "skipping face with invalid embedding: FaceEmbeddingData blob "
                                  "has unsupported version: expected 2, got 1"));
    // This blob is well formed and decodes. It is turned down only because 4 is not the default
    // dimension of 512, and asking for 4 below accepts it.
    record.blob = header(2, 0, 4, 4);
    EXPECT_FALSE(usable_embedding(record).has_value());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "skipping face: embedding dim 4 does not match expected 512"));
    EXPECT_TRUE(usable_embedding(record, 4).has_value());
}

TEST_F(FaceEmbeddingsTest, TheStartUpCleanUpRemovesWrongLengthsThenOrphans) {
    add_face(40, 10);
    add_face(41, 10);
    embed(40);
    embed(41, 4);  // another dimension
    embed(45);     // its face is gone
    // Entry 46 has room for 512 floats but none for the header, so it is 4 bytes short of 2052.
    db.exec("INSERT INTO embeddings.embedded_faces (id, data) VALUES (" + lit(40 + 6) +
            ", zeroblob(2048))");
    auto mismatched = delete_mismatched_dimensions(*db.conn());
    ASSERT_TRUE(mismatched.ok());
    // Entries 41 (4 + 4 * 4 = 20 bytes) and 46 (2048 bytes) go by their length.
    EXPECT_EQ(*mismatched, 2);
    auto orphans = delete_all_obsoleted(*db.conn());
    ASSERT_TRUE(orphans.ok());
    // Entry 46 has no face either, but the first step already took it. That leaves 45, whose
    // length is right; with the steps swapped the counts would be 1 and 2.
    EXPECT_EQ(*orphans, 1);
    EXPECT_EQ(embeddings(), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM embeddings.embedded_faces WHERE id = " + lit(40)),
              1);
}

}  // namespace
}  // namespace tavo::query::face_embeddings
