/*
 * Checks how semantic tags and semantic embeddings are stored for photos: tags in the main
 * database, embeddings in an attached one named embeddings. Both sides write with upsert and read
 * with get_many, which returns a map of the usable rows and logs a warning for a row of another
 * model version or with a malformed blob. Raw SQL stores the malformed blobs. The two differ in
 * how long they live: tags need their photo and go with it, while embeddings are accepted without
 * one and stay until a clean-up call.
 */
#include "query/semantic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query {
namespace {

using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;

// No test adds a photo under these ids. The embedding writes succeed all the same, as that table
// doesn't check for the photo.
base::Uuid semantic_aid(int n) { return query::testing::tagged_uid(0x5e, n); }

class SemanticTest : public ::testing::Test {
  protected:
    // Tags can be stored only for photos that exist. A test that needs photo 12 adds it itself,
    // and 99 is left missing on purpose.
    void SetUp() override {
        db.project(1);
        db.asset(10, 1);
        db.asset(11, 1);
    }
    TestDb db;
};

// ---- tags

TEST_F(SemanticTest, TagsReplaceTheWholeRow) {
    using namespace semantic_tags;
    // The members are, in order, the model version, the category, the probabilities and the
    // sub-event.
    const SemanticTags full{1, "wedding", std::vector<double>{0.5, 0.25, 0.125, 0.0625, 0.0625},
                            "ceremony"};
    ASSERT_TRUE(upsert(*db.conn(), uid(10), full).ok());
    // Five doubles of 8 bytes make 40. There is no header, so the first probability starts at byte
    // 1 of the SQL substr.
    EXPECT_EQ(db.integer("SELECT length(category_probs) FROM asset_semantic_tags"), 40);
    EXPECT_EQ(db.text("SELECT hex(substr(category_probs, 1, 8)) FROM asset_semantic_tags"),
              "000000000000E03F");  // 0.5, little-endian

    // A category alone over a full row: the others become NULL.
    ASSERT_TRUE(
        upsert(*db.conn(), uid(10), SemanticTags{1, "party", std::nullopt, std::nullopt}).ok());
    // This row would fail the conditions if upsert only updated the fields that have a value.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM asset_semantic_tags WHERE category_probs IS NULL "
                         "AND sub_event IS NULL"),
              1);
    // An empty list is an empty blob, not NULL.
    ASSERT_TRUE(upsert(*db.conn(), uid(11),
                       SemanticTags{1, std::nullopt, std::vector<double>{}, std::nullopt})
                    .ok());
    // length() of NULL is NULL in SQLite, so 0 shows that an empty value was stored.
    EXPECT_EQ(
        db.integer("SELECT length(category_probs) FROM asset_semantic_tags WHERE asset_id = " +
                   lit(11)),
        0);

    auto failed = upsert(*db.conn(), uid(99), full);  // no such photo
    ASSERT_FALSE(failed.ok());
    // The message names the operation that failed and doesn't include the cause.
    EXPECT_EQ(failed.error().message(), "Failed to upsert semantic tags");
}

TEST_F(SemanticTest, TagReadsSkipOtherVersionsAndMalformedProbabilities) {
    using namespace semantic_tags;
    // The raw insert below needs this photo to exist, just as upsert does.
    db.asset(12, 1);
    const SemanticTags good{1, "wedding", std::vector<double>{0.2, 0.8}, "dance"};
    ASSERT_TRUE(upsert(*db.conn(), uid(10), good).ok());
    ASSERT_TRUE(upsert(*db.conn(), uid(11), SemanticTags{2, "x", std::nullopt, std::nullopt}).ok());
    // 41 bytes are five doubles and one byte more. The version is the expected 1, so the length is
    // the only reason to skip this row.
    db.exec("INSERT INTO asset_semantic_tags (asset_id, model_version, category_probs) VALUES (" +
            lit(12) + ", 1, zeroblob(41))");

    base::log::ScopedCapture capture(base::log::Level::Warn);
    // Photo 11 has version 2, 12 has the bad blob, and 13 has neither a photo nor tags. The read
    // still succeeds and returns photo 10 alone.
    const std::vector<Uuid> ids{uid(10), uid(11), uid(12), uid(13)};
    auto tags = get_many(*db.conn(), ids);
    ASSERT_TRUE(tags.ok()) << tags.error().chain();
    ASSERT_EQ(tags->size(), 1u);
    EXPECT_EQ(tags->at(uid(10)), good);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Skipping semantic tags for " +
                                                              uid(11).to_hyphenated() +
                                                              ": model version 2 != expected 1"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Skipping semantic tags for " + uid(12).to_hyphenated() +
                                      ": category_probs blob length 41 is not a multiple of 8"));

    // Deleting a photo deletes its tags.
    db.exec("DELETE FROM assets WHERE id = " + lit(10));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM asset_semantic_tags WHERE asset_id = " + lit(10)),
              0);
}

// ---- embeddings

TEST(SemanticEmbeddingData, EncodesAVersionACountAndLittleEndianFloats) {
    using namespace semantic_embeddings;
    // The size is a header of 4 bytes and 768 floats of 4 bytes, 3076 in all. The header is 1, 0
    // for the version and 0, 3 for the count, since 768 is 0x0300 with its low byte first. The
    // next four bytes are 1.0, or 0x3f800000, in the same order.
    auto blob = SemanticEmbeddingData{1, std::vector<float>(768, 1.0f)}.encode();
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->size(), 3076u);
    EXPECT_EQ((Blob(blob->begin(), blob->begin() + 8)), (Blob{1, 0, 0, 3, 0, 0, 0x80, 0x3f}));
    EXPECT_EQ(*(SemanticEmbeddingData{1, {}}.encode()), (Blob{1, 0, 0, 0}));

    // 65535 is the largest count that fits in two bytes. One more is refused, as it would wrap
    // round to 0 in the header.
    auto refused = SemanticEmbeddingData{1, std::vector<float>(65536)}.encode();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "semantic embedding too long: 65536 > 65535");
    EXPECT_TRUE((SemanticEmbeddingData{1, std::vector<float>(65535)}.encode().ok()));

    struct Case {
        Blob blob;
        const char* error;
    };
    // The first blob is shorter than the header. The second declares 2 values, which need 4 + 2 *
    // 4 = 12 bytes, but its 8 bytes have room for one.
    const Case cases[] = {
        {Blob{1, 0, 0}, "SemanticEmbeddingData blob too short: expected at least 4 bytes, got 3"},
        {Blob{1, 0, 2, 0, 0, 0, 0, 0},
         "SemanticEmbeddingData blob has mismatched length: header declares 2 dimensions (expected "
         "12 bytes), got 8"},
    };
    for (const auto& c : cases) {
        auto r = SemanticEmbeddingData::decode(c.blob);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST_F(SemanticTest, EmbeddingsAreUpsertedAndReadIn200s) {
    using namespace semantic_embeddings;
    // The second write for the same id replaces the first: one row remains, and its header holds
    // the count 768, not 2.
    ASSERT_TRUE(upsert(*db.conn(), semantic_aid(0), std::vector<float>{1.0f, 2.0f}).ok());
    ASSERT_TRUE(upsert(*db.conn(), semantic_aid(0), std::vector<float>(768, 0.5f)).ok());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM embeddings.asset_semantic_embeddings"), 1);
    EXPECT_EQ(db.text("SELECT hex(substr(data, 1, 4)) FROM embeddings.asset_semantic_embeddings"),
              "01000003");
    // The length is refused before anything is stored, so the row count stays at 1.
    auto too_long = upsert(*db.conn(), semantic_aid(1), std::vector<float>(70000));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message(), "Failed to upsert semantic embedding");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM embeddings.asset_semantic_embeddings"), 1);

    // Starts at 1 so that id 0 keeps its 768 values. The later check then shows that get_many
    // returns vectors of different lengths side by side.
    for (int n = 1; n < 450; ++n)
        ASSERT_TRUE(
            upsert(*db.conn(), semantic_aid(n), std::vector<float>{static_cast<float>(n)}).ok());

    // Opened after the writes, so statement 0 is the first read that reaches the database.
    StatementLog log(*db.conn());
    auto none = get_many(*db.conn(), {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log.statements().empty());

    std::vector<Uuid> ids;
    for (int n = 0; n < 450; ++n) ids.push_back(semantic_aid(n));
    auto all = get_many(*db.conn(), ids);
    ASSERT_TRUE(all.ok()) << all.error().chain();
    EXPECT_EQ(all->size(), 450u);
    EXPECT_EQ(all->at(semantic_aid(0)).size(), 768u);
    EXPECT_EQ(all->at(semantic_aid(449)), std::vector<float>{449.0f});
    ASSERT_EQ(log.statements().size(), 3u);
    EXPECT_EQ(parameter_count(log.statements()[0]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[1]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[2]), 50u);
    // This list has no space after its commas, unlike the text that Sql::in_list writes.
    EXPECT_THAT(log.statements()[2], ::testing::HasSubstr("IN (?,?,"));

    log.clear();
    auto twice = get_many(*db.conn(), std::vector{semantic_aid(3), semantic_aid(3)});
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->size(), 1u);
    // A repeated id is bound twice but gives one entry in the map.
    EXPECT_EQ(parameter_count(log.statements()[0]), 2u);
}

TEST_F(SemanticTest, MalformedEmbeddingsAreSkippedAndTheOthersReturned) {
    using namespace semantic_embeddings;
    // Writes the bytes straight into the table, past the checks that upsert and encode make.
    auto put = [&](int n, const std::string& hex) {
        db.exec(fmt::format(
            "INSERT INTO embeddings.asset_semantic_embeddings (asset_id, data) VALUES (x'{}', "
            "x'{}')",
            semantic_aid(n).to_simple(), hex));
    };
    put(0, "010000");            // 3 bytes
    put(1, "0100020000000000");  // says 2 values, holds 1
    // The count of 1 matches the length, so only the version is wrong here.
    put(2, "020001000000803F");  // version 2
    put(3, "01000000");          // empty, version 1
    put(4, "010001000000803F");  // [1.0]
    base::log::ScopedCapture capture(base::log::Level::Warn);
    std::vector<Uuid> ids;
    for (int n = 0; n < 5; ++n) ids.push_back(semantic_aid(n));
    auto got = get_many(*db.conn(), ids);
    ASSERT_TRUE(got.ok());
    // An embedding with no values is well formed and keeps its entry, so a caller may get an empty
    // vector.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_TRUE(got->at(semantic_aid(3)).empty());
    EXPECT_EQ(got->at(semantic_aid(4)), std::vector<float>{1.0f});
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Skipping semantic embedding for " +
                                      semantic_aid(0).to_hyphenated() +
                                      ": SemanticEmbeddingData blob too short: expected at least "
                                      "4 bytes, got 3"));
    // The expected text stops before the sizes, so contains has to match a part of the message.
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Skipping semantic embedding for " +
                                      semantic_aid(1).to_hyphenated() +
                                      ": SemanticEmbeddingData blob has mismatched length"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Skipping semantic embedding for " +
                                                              semantic_aid(2).to_hyphenated() +
                                                              ": model version 2 != expected 1"));
}

// SQLite foreign keys don't reach across attached databases, so deleting a photo can't remove its
// embedding. The two clean-up calls do that work, one by the number of values and one by the
// missing photo.
TEST_F(SemanticTest, TheStartUpCleanUpRemovesOtherSizesAndDeletedPhotos) {
    using namespace semantic_embeddings;
    ASSERT_TRUE(upsert(*db.conn(), uid(10), std::vector<float>(768)).ok());
    // An empty embedding has a valid format, but its size differs from 768, so the first clean-up
    // removes it although photo 11 exists.
    ASSERT_TRUE(upsert(*db.conn(), uid(11), std::vector<float>{}).ok());
    ASSERT_TRUE(upsert(*db.conn(), uid(12), std::vector<float>(768)).ok());  // no such photo
    auto mismatched = delete_mismatched_dimensions(*db.conn());
    ASSERT_TRUE(mismatched.ok());
    EXPECT_EQ(*mismatched, 1);
    // Deleting a photo leaves its embedding until the clean-up.
    db.exec("DELETE FROM assets WHERE id = " + lit(10));
    // The rows of 10 and 12 remain. Both have the right size and neither has a photo any more, so
    // the second clean-up removes both.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM embeddings.asset_semantic_embeddings"), 2);
    auto orphans = delete_all_obsoleted(*db.conn());
    ASSERT_TRUE(orphans.ok());
    EXPECT_EQ(*orphans, 2);
}

}  // namespace
}  // namespace tavo::query
