/*
 * Runs the scene queries against a test database: rows written through replace_scene are read back
 * by photo, by list of photos and by project, and scene identities are decoded from their blobs.
 * The fixture creates two projects; a test adds its photos before their scenes, because a scene is
 * refused without its photo. Raw SQL puts in what the typed writer has no value for, such as an
 * enumeration code out of range or a blob cut short. Statement logs show how a list of ids is
 * split over statements, and a log capture shows which rows were skipped.
 */
#include "query/scenes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/asset_outputs.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::scenes {
namespace {

using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Blob = std::vector<std::uint8_t>;

// Sets the two ids and leaves the other fields at their defaults, so a test can see which columns
// a write leaves out.
data::Scene scene(int asset, std::int32_t scene_id) {
    data::Scene s;
    s.asset_id = uid(asset);
    s.scene_id = scene_id;
    return s;
}

class ScenesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.project(2);
    }
    // An empty capture_time stands for NULL. The two last arguments begin with a comma because
    // they extend a column list and a value list. A time goes between the quotes as it is, so it
    // must hold no quote itself.
    void photo(int n, int project, const std::string& path, const std::string& capture_time) {
        db.asset(n, project, path, ", capture_time",
                 capture_time.empty() ? ", NULL" : ", '" + capture_time + "'");
    }
    // ASSERT_TRUE leaves only this helper when it fails: the test records the failure and carries
    // on with its next line.
    void put(const data::Scene& s) {
        auto r = replace_scene(*db.conn(), s);
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    // GoogleTest builds a new fixture object for each test, so rows written by one test don't
    // reach another.
    TestDb db;
};

TEST_F(ScenesTest, AssignmentsListPhotosByCaptureTimeThenThoseWithout) {
    // A project without scenes gives empty results and a count of 0, not errors.
    auto empty = scene_assignments_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(*scene_count_for_project(*db.conn(), uid(1)), 0);
    EXPECT_TRUE(scene_sizes_for_project(*db.conn(), uid(1))->empty());

    photo(10, 1, "/x/b.jpg", "2024-05-01 10:00:02");
    photo(11, 1, "/x/a.jpg", "");
    photo(12, 1, "/x/c.jpg", "2024-05-01 10:00:01");
    photo(13, 1, "/x/e.jpg", "");
    photo(14, 1, "/x/d.jpg", "");
    photo(20, 2, "/y/a.jpg", "");
    for (int n : {10, 11, 12}) put(scene(n, 3));
    for (int n : {13, 14}) put(scene(n, 1));
    put(scene(20, 3));  // another project's scene 3

    auto assignments = scene_assignments_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(assignments.ok()) << assignments.error().chain();
    ASSERT_EQ(assignments->size(), 2u);
    // Photo 12 was taken one second before 10, and 11 has no time, so it comes last. By path the
    // order would be 11, 10, 12, which shows that the time is compared first.
    EXPECT_THAT(assignments->at(3), ElementsAre(uid(12), uid(10), uid(11)));
    EXPECT_THAT(assignments->at(1), ElementsAre(uid(14), uid(13)));  // by path without times

    // The project has scenes 1 and 3. Photo 20 uses number 3 in project 2, so a query that ignored
    // the project would report four photos in scene 3 instead of three.
    EXPECT_EQ(*scene_count_for_project(*db.conn(), uid(1)), 2);
    EXPECT_THAT(*scene_sizes_for_project(*db.conn(), uid(1)), UnorderedElementsAre(3, 2));

    // This damages a stored row, so it comes after the checks that need good data. One bad code
    // among the project's five rows fails for_project as a whole, while the assignment query still
    // succeeds.
    db.exec("UPDATE scenes SET context_type = 9 WHERE asset_id = " + lit(10));
    auto failed = scene_assignments_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(failed.ok());  // the assignment reads no enumerated column
    auto rows = for_project(*db.conn(), uid(1));
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), "'9' is an unsupported variant of ContextType");
}

// The second write must not merge with the first: a field unset in the new value has to read back
// as unset, even though the old row had a value there.
TEST_F(ScenesTest, AReplacedRowKeepsOnlyTheValuesWrittenLast) {
    photo(10, 1, "/x/a.jpg", "");
    data::Scene full = scene(10, 4);
    full.distill_result = data::DistillFilter::Unlikely;
    full.distill_rank = 2;
    full.focus_score_calculation = data::FocusScoreCalculation::MinimumCandidGroupShot;
    // This score and the four below it are sums of powers of two, so they compare equal after
    // storage without any rounding.
    full.focus_score = 0.5f;
    full.context_type = data::ContextType::CandidGroupShot;
    full.image_assessment_score_red = 0.25f;
    full.image_assessment_score_grey = 0.75f;
    full.relative_sharpness_score = 1.5f;
    full.scene_ranking_score = 2.5f;
    full.orientation = "landscape";
    put(full);
    auto read = scene_for_asset(*db.conn(), uid(10));
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ(**read, full);

    StatementLog log(*db.conn());
    const data::Scene bare = scene(10, 5);
    put(bare);
    // Five values are bound, although twelve fields were set on the full scene: fields without a
    // value are left out of the statement. The log was opened after the first put, so statement 0
    // belongs to the second.
    EXPECT_EQ(parameter_count(log.statements().at(0)), 5u);
    EXPECT_EQ(**scene_for_asset(*db.conn(), uid(10)), bare);
    // Photo 11 was never added. The read succeeds with an empty optional, so a caller must check
    // both the result and the optional.
    EXPECT_FALSE(scene_for_asset(*db.conn(), uid(11))->has_value());

    // The photo must exist; deleting it removes its row.
    EXPECT_FALSE(replace_scene(*db.conn(), scene(99, 1)).ok());
    db.exec("DELETE FROM assets WHERE id = " + lit(10));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM scenes"), 0);
}

// Each column is tried at its last accepted code and at the next one: 2 and 3, 4 and 5, 3 and 4. A
// new enumerator moves its column's limit, and both cases must follow.
TEST_F(ScenesTest, StoredCodesOutsideTheirEnumerationFailTheRead) {
    photo(10, 1, "/x/a.jpg", "");
    put(scene(10, 1));
    struct Case {
        const char* column;
        int code;
        // Empty when the read must succeed.
        const char* error;
    };
    const Case cases[] = {
        {"distill_result", 2, ""},
        {"distill_result", 3, "Unknown numeric DistillFilter value 3"},
        {"focus_score_calculation", 4, ""},
        {"focus_score_calculation", 5, "'5' is an unsupported variant of FocusScoreCalculation"},
        {"context_type", 3, ""},
        {"context_type", 4, "'4' is an unsupported variant of ContextType"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} = {}", c.column, c.code));
        // No WHERE is needed, since photo 10 has the only scene row.
        db.exec(fmt::format("UPDATE scenes SET {} = {}", c.column, c.code));
        auto read = scene_for_asset(*db.conn(), uid(10));
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(read.ok());
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message(), c.error);
        }
        // Without this reset the bad code would stay in the row. A distill_result left at 3 would
        // fail the next case, which expects focus_score_calculation 4 to be readable.
        db.exec(fmt::format("UPDATE scenes SET {} = 0", c.column));
    }

    // The text names are a separate mapping from the stored numbers, with an error message of its
    // own.
    EXPECT_EQ(*data::distill_filter_from_text("potential"), data::DistillFilter::Potential);
    auto unknown = data::distill_filter_from_text("great");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "unsupported DistillFilter constructor 'great'");
    EXPECT_EQ(data::to_text(data::ContextType::CandidGroupShotCandidate),
              "candidGroupShot-candidate");
}

TEST_F(ScenesTest, ScenesOfPhotosRunIn200s) {
    // One transaction holds all 402 inserts, so SQLite doesn't commit after each of them.
    db.exec("BEGIN");
    std::vector<Uuid> ids;
    // 201 is the smallest count that needs a second statement: 200 ids and then 1.
    for (int n = 0; n < 201; ++n) {
        ids.push_back(query::testing::tagged_uid(0xcc, n));
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, "
                        "0, '/p/{}')",
                        ids.back().to_simple(), lit(1), n));
        data::Scene s;
        s.asset_id = ids.back();
        s.scene_id = n % 7;
        put(s);
    }
    db.exec("COMMIT");
    // Opened after the inserts, so the log holds only the reads.
    StatementLog log(*db.conn());
    // An empty list is answered without running a statement.
    EXPECT_TRUE(scenes_for_assets(*db.conn(), {})->empty());
    EXPECT_TRUE(log.statements().empty());
    auto rows = scenes_for_assets(*db.conn(), ids);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 201u);
    ASSERT_EQ(log.statements().size(), 2u);
    EXPECT_EQ(parameter_count(log.statements()[0]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[1]), 1u);
}

TEST_F(ScenesTest, ScenesOfAProjectComeInTheOrderOfTheirPhotosIds) {
    // Inserted out of id order, with a photo without a scene and one of another project.
    for (const int n : {30, 10, 40, 20, 50}) {
        photo(n, n == 50 ? 2 : 1, "/p/" + std::to_string(n), "");
        // The scene number follows from the photo number, so a returned row can be matched to its
        // photo: photo 30 gets scene 3.
        if (n != 40) put(scene(n, n / 10));
    }
    auto rows = scenes_of_project(*db.conn(), uid(1));
    ASSERT_TRUE(rows.ok()) << rows.error().chain();
    std::vector<Uuid> got;
    for (const auto& row : *rows) got.push_back(row.asset_id);
    EXPECT_THAT(got, ElementsAre(uid(10), uid(20), uid(30)));
    EXPECT_EQ((*rows)[2].scene_id, 3);
    // Project 3 doesn't exist, and that reads as an empty list, not as an error.
    EXPECT_TRUE(scenes_of_project(*db.conn(), uid(3))->empty());
}

TEST_F(ScenesTest, IdentitiesAreBigEndianFloats) {
    struct Case {
        Blob blob;
        std::vector<float> floats;  // empty with error set: fails
        const char* error;
    };
    // With the highest byte first, 3f 80 00 00 is 1.0 and 40 00 00 00 is 2.0. Six bytes leave two
    // over after the first float, and that fails the whole decode instead of returning the one
    // good value.
    const Case cases[] = {
        {Blob{0x3f, 0x80, 0, 0, 0x40, 0, 0, 0}, {1.0f, 2.0f}, ""},
        {Blob{}, {}, ""},
        {Blob{0x3f, 0x80, 0, 0, 0x40, 0}, {}, "Chunk wasn't 4 bytes long"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_scene_identity(c.blob);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(decoded.ok());
            EXPECT_EQ(*decoded, c.floats);
        } else {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().message(), c.error);
        }
    }
    // The writer's encoding reads back.
    const std::vector<float> identity{0.5f, -3.25f, 1e-8f};
    // Exact equality is right even for 1e-8, because a float's four bytes carry its whole value.
    EXPECT_EQ(*decode_scene_identity(asset_outputs::encode_scene_identity(identity)), identity);
}

TEST_F(ScenesTest, IdentitiesOfPhotos) {
    for (int n : {10, 11, 12, 13}) photo(n, 1, fmt::format("/x/{}.jpg", n), "");
    // Photo 10 gets two floats, 11 an empty blob and 12 a blob of six bytes. Photo 13 gets no row.
    db.exec("INSERT INTO scene_assessments (asset_id, identity) VALUES (" + lit(10) +
            ", x'3F80000040000000'), (" + lit(11) + ", x''), (" + lit(12) + ", x'3F8000004000')");

    auto none = load_f32_blob_rows(*db.conn(), uid(13));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());  // absent, not empty
    auto empty = load_f32_blob_rows(*db.conn(), uid(11));
    ASSERT_TRUE(empty.ok() && empty->has_value());
    EXPECT_TRUE((*empty)->empty());
    EXPECT_EQ(**load_f32_blob_rows(*db.conn(), uid(10)), (std::vector<float>{1.0f, 2.0f}));
    // Asked for alone, a damaged identity is an error. The list query below leaves it out with a
    // warning and still succeeds.
    auto damaged = load_f32_blob_rows(*db.conn(), uid(12));
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().message(), "Chunk wasn't 4 bytes long");

    // Started after the single reads, so a warning found in it comes from the list query.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    const std::vector<Uuid> ids{uid(10), uid(11), uid(12), uid(13)};
    auto many = scene_identities_for_assets(*db.conn(), ids);
    ASSERT_TRUE(many.ok());
    // Photo 12 is damaged and 13 has no row, so neither has an entry; 11 keeps its entry with no
    // floats.
    ASSERT_EQ(many->size(), 2u);
    EXPECT_EQ(many->at(uid(10)), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_TRUE(many->at(uid(11)).empty());
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "Skipping scene identity for " + uid(12).to_hyphenated() + ": Chunk wasn't 4 bytes long"));
}

TEST_F(ScenesTest, IdentitiesOf450PhotosRunThreeStatements) {
    std::vector<Uuid> ids;
    // The 450 ids hold only 200 different ones. Repeats are not removed before the split, or a
    // single statement would be enough.
    for (int n = 0; n < 450; ++n) ids.push_back(uid(n % 200));
    StatementLog log(*db.conn());
    EXPECT_TRUE(scene_identities_for_assets(*db.conn(), {})->empty());
    EXPECT_TRUE(log.statements().empty());
    ASSERT_TRUE(scene_identities_for_assets(*db.conn(), ids).ok());
    ASSERT_EQ(log.statements().size(), 3u);
    EXPECT_EQ(parameter_count(log.statements()[0]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[1]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[2]), 50u);
}

}  // namespace
}  // namespace tavo::query::scenes
