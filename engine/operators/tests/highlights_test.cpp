// The highlights over a seeded project database: how scenes are reduced to candidates
// (best rows, the floor, duplicate primaries, group and kiss flags, damaged identities),
// how candidates become model inputs (drops, the orientation fallback), how groups are
// widened and counted, and the whole request with its 404 and 409 answers.

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/operators/highlights.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators::highlights {
namespace {

using base::Uuid;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// -2.25 has an exact binary form, so a score stored as the text -2.25 reads back equal to it. The
// check that the floor is inclusive rests on that.
constexpr float kFloor = -2.25F;

// A stored identity: consecutive big-endian floats, as an SQL literal.
std::string identity_literal(const std::vector<float>& values) {
    std::string hex;
    for (float v : values) {
        // The bits are copied unchanged into an integer, and printing that integer puts its
        // highest digit first. The text is therefore big-endian on any host: 1.0F becomes
        // 3f800000, and {0.5F, -2.0F} becomes x'3f000000c0000000'.
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        hex += fmt::format("{:08x}", bits);
    }
    return "x'" + hex + "'";
}

// Each test gets its own database with project 1 in it. The insert helpers write single rows,
// load() runs only the reduction to candidates, and compute() runs the whole request on the same
// rows through `database`.
class HighlightsTest : public ::testing::Test {
  protected:
    void SetUp() override { db.project(1); }

    // A photo of project 1 taken `second` seconds after 10:00 (none: no capture time).
    void photo(int n, std::optional<int> second, const std::string& path = "") {
        // The offset is split into minutes and seconds, so 75 gives 10:01:15. It has to stay below
        // 3600, because the hour is fixed and the minutes would run past 59.
        if (second) {
            db.asset(
                n, 1, path, ", capture_time, serial",
                fmt::format(", '2024-06-01 10:{:02}:{:02}', 'S1'", *second / 60, *second % 60));
        } else {
            // The serial is still written, so a missing capture time is the only way such a photo
            // differs from the others.
            db.asset(n, 1, path, ", serial", ", 'S1'");
        }
    }
    // Score and orientation are pasted in as SQL text. That lets a test store NULL or an
    // overflowing number, and it is why an orientation has to bring its own quotes.
    void scene(int asset, int scene_id, const std::string& score, int context_type = 0,
               const std::string& orientation = "'landscape'") {
        db.exec(
            fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, context_type, "
                        "scene_ranking_score, orientation) VALUES ({}, {}, 0, {}, {}, {})",
                        lit(asset), scene_id, context_type, score, orientation));
    }
    // Takes the blob as a finished SQL literal, so a test can store lengths that identity_literal
    // could never produce.
    void identity(int asset, const std::string& blob) {
        db.exec(fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, {})",
                            lit(asset), blob));
    }
    void identity(int asset, const std::vector<float>& values = {1.0F, 0.0F}) {
        identity(asset, identity_literal(values));
    }
    void duplicate(int group, int asset, bool primary) {
        db.exec(fmt::format(
            "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
            "is_primary) VALUES ({}, {}, {}, {})",
            lit(group), lit(1), lit(asset), primary ? 1 : 0));
    }
    // The box spans the whole frame and the other values are fixed, so only the context tells one
    // test face from another.
    void face(int n, int asset, int context) {
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, context) "
            "VALUES ({}, {}, 0, 1, 0, 1, 1, 1, {})",
            lit(n), lit(asset), context));
    }
    void set_status(int status) {
        db.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", status, lit(1)));
    }

    // The error chain is only evaluated when the expectation fails, so a good result is never
    // asked for its error. After a failure the test carries on with empty inputs instead of
    // reading a value that is not there.
    HighlightInputs load(float floor = kFloor) {
        auto inputs = load_highlight_inputs(*db.conn(), uid(1), floor);
        EXPECT_TRUE(inputs.ok()) << inputs.error().chain();
        return inputs.ok() ? std::move(*inputs) : HighlightInputs{};
    }

    static feature_flags::FlagSet enabled_flags(
        feature_flags::ShootHighlightsClusteringConfig c = {}) {
        feature_flags::FlagSet flags;
        flags.insert(feature_flags::FeatureFlag(std::move(c)));
        return flags;
    }

    // The one argument sets both the enabled switch and the flag set, so the two cannot disagree
    // in a test that goes through here.
    base::Result<std::optional<HighlightsResult>> compute(bool enabled,
                                                          const MetadataReader& reader) {
        const auto flags = enabled ? enabled_flags() : feature_flags::FlagSet{};
        return compute_highlights(database, uid(1), kFloor, enabled, flags, reader);
    }

    TestDb db;
    // Built from db's pool, so it must stay declared after db: members are initialised in the
    // order of their declaration.
    engine::db::EngineDatabase database{db.pool()};
};

// The records of `level` whose message is exactly `text`.
std::size_t count_messages(base::log::ScopedCapture& capture, base::log::Level level,
                           const std::string& text) {
    std::size_t n = 0;
    // Whole messages are compared, not fragments, so a count of one also pins the exact wording
    // and shows that the message was not repeated.
    for (const auto& r : capture->records())
        if (r.level == level && r.message == text) ++n;
    return n;
}

// Stands in where the photo files play no part: it ignores the asset and its files and returns a
// default Metadata.
data::Metadata no_metadata(const data::Asset&, std::span<const data::File>) { return {}; }

// Having no scenes is an ordinary, empty outcome here and not an error.
TEST_F(HighlightsTest, ProjectWithoutScenesHasNoCandidatesAndZeroCounts) {
    const auto inputs = load();
    EXPECT_TRUE(inputs.candidates.empty());
    EXPECT_EQ(inputs.total_scene_count, 0u);
    EXPECT_EQ(inputs.scored_scene_count, 0u);
    EXPECT_TRUE(inputs.membership.empty());
}

TEST_F(HighlightsTest, EachScenePicksItsBestFiniteRowAndTheFloorIsInclusive) {
    // Scene 1: the higher score wins. Scene 2: no finite score (NULL, +inf). Scene 3: a
    // tie goes to the byte-wise smaller id (0x81.. > 0x21..). Scene 4: exactly the
    // floor. Scene 5: below it.
    for (int n : {10, 11, 20, 21, 0x21, 0x81, 40, 50})
        photo(n, n % 60, fmt::format("/p/{:03}.CR3", n));
    scene(10, 1, "0.5");
    scene(11, 1, "0.9");
    scene(20, 2, "NULL");
    // 1e999 is too large for a double, so SQLite stores infinity. Together with the NULL above,
    // scene 2 has rows but no finite score: it counts in the total and not among the scored.
    scene(21, 2, "1e999");
    // The larger id is inserted first and also has the earlier capture time (129 % 60 = 9 seconds
    // against 33). Neither insertion nor capture order can therefore explain why 0x21 wins, and
    // comparing the bytes as signed would pick 0x81.
    scene(0x81, 3, "0.3");
    scene(0x21, 3, "0.3");
    scene(40, 4, "-2.25");
    scene(50, 5, "-2.2500003");  // the next float below -2.25

    const auto inputs = load();
    EXPECT_EQ(inputs.total_scene_count, 5u);
    // Scenes 1, 3, 4 and 5 have a finite score. The floor plays no part in this count; it only
    // brings the candidates down to three by removing scene 5.
    EXPECT_EQ(inputs.scored_scene_count, 4u);
    ASSERT_EQ(inputs.candidates.size(), 3u);
    // Sorted by asset id.
    EXPECT_EQ(inputs.candidates[0].asset_id, uid(11));
    EXPECT_EQ(inputs.candidates[0].scene_ids, std::vector<std::int32_t>{1});
    EXPECT_FLOAT_EQ(inputs.candidates[0].ranking_score, 0.9F);
    EXPECT_EQ(inputs.candidates[1].asset_id, uid(0x21));
    EXPECT_EQ(inputs.candidates[2].asset_id, uid(40));
    EXPECT_EQ(inputs.candidates[2].orientation, "landscape");
    // Membership only for eligible scenes, in capture order.
    EXPECT_EQ(inputs.membership.size(), 3u);
    // The losing photo 10 is listed as well, because membership holds all photos of the scene and
    // not just its best row.
    EXPECT_EQ(inputs.membership.at(1), (std::vector<Uuid>{uid(10), uid(11)}));
    EXPECT_EQ(inputs.membership.count(2), 0u);
    EXPECT_EQ(inputs.membership.count(5), 0u);

    // A higher floor leaves only scene 1.
    const auto strict = load(0.5F);
    // Scene 3 with 0.3 and scene 4 with -2.25 now fall below the floor.
    ASSERT_EQ(strict.candidates.size(), 1u);
    EXPECT_EQ(strict.candidates[0].asset_id, uid(11));
    // Raising the floor leaves the scored count where it was.
    EXPECT_EQ(strict.scored_scene_count, 4u);
}

TEST_F(HighlightsTest, DuplicateTopsMergeIntoTheirPrimaryAndGroupsWithoutOneStay) {
    for (int n : {10, 11, 12, 13, 14, 15}) photo(n, n);
    // Photos 10 and 11 top different scenes but share group 80, so both are replaced by the same
    // primary and have to end up as one candidate.
    scene(10, 1, "0.4");
    scene(11, 2, "0.7");
    // At -9 scene 3 is not eligible, so photo 12 enters only as a replacement and scene 3 does not
    // appear among the merged scene ids.
    scene(12, 3, "-9", 0, "'portrait'");  // the primary: below the floor, own orientation
    duplicate(80, 10, false);
    duplicate(80, 11, false);
    duplicate(80, 12, true);
    // Group 81 has a top photo but no primary.
    scene(13, 4, "0.1");
    duplicate(81, 13, false);
    duplicate(81, 14, false);
    // Group 82's primary 15 has no scene row at all.
    photo(16, 16);
    scene(16, 5, "0.2");
    duplicate(82, 16, false);
    duplicate(82, 15, true);

    // The capture has to exist before load() runs, since the warning is logged during the load.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    const auto inputs = load();
    ASSERT_EQ(inputs.candidates.size(), 3u);
    const auto& merged = inputs.candidates[0];
    EXPECT_EQ(merged.asset_id, uid(12));
    EXPECT_EQ(merged.scene_ids, (std::vector<std::int32_t>{1, 2}));
    // 0.7 is the higher score of the two replaced tops, 0.4 and 0.7. The primary's own -9 is not
    // used.
    EXPECT_FLOAT_EQ(merged.ranking_score, 0.7F);
    // The orientation comes from the primary's own scene row, even though that row is below the
    // floor. The replaced tops are both landscape.
    EXPECT_EQ(merged.orientation, "portrait");
    EXPECT_EQ(inputs.candidates[1].asset_id, uid(13));
    EXPECT_EQ(inputs.candidates[2].asset_id, uid(15));
    // Photo 15 has no scene row to take an orientation from, and the landscape of the replaced
    // photo 16 is not carried over.
    EXPECT_EQ(inputs.candidates[2].orientation, std::nullopt);
    EXPECT_EQ(count_messages(capture, base::log::Level::Warn,
                             fmt::format("highlights: duplicate group {} has no primary; {} stays "
                                         "unsubstituted",
                                         uid(81).to_hyphenated(), uid(13).to_hyphenated())),
              1u);
}

TEST_F(HighlightsTest, GroupShotsAndKissingFacesSetTheFlag) {
    struct Case {
        int context_type;
        std::optional<int> face_context;
        bool expected;
    };
    // Context types 1 and 3 set the flag on their own, while type 2 needs a face with context 11.
    // The last case keeps the two number ranges apart: 3 counts as a scene's context type but not
    // as a face's context.
    const Case cases[] = {
        {0, std::nullopt, false}, {1, std::nullopt, true}, {3, std::nullopt, true},
        {2, std::nullopt, false}, {2, 11, true},           {0, 3, false},
    };
    // The same number serves as photo and scene id, so every case is a scene of its own. Because
    // candidates are sorted by asset id, candidate i belongs to case i.
    int n = 10;
    for (const auto& c : cases) {
        photo(n, n);
        scene(n, n, "0.5", c.context_type);
        // The face id is moved up by 100 to keep it apart from the photo numbers.
        if (c.face_context) face(n + 100, n, *c.face_context);
        ++n;
    }
    const auto inputs = load();
    ASSERT_EQ(inputs.candidates.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(inputs.candidates[i].group_or_kiss, cases[i].expected) << "case " << i;
}

TEST_F(HighlightsTest, IdentitiesAreBigEndianAndDamagedOnesAreLeftOut) {
    for (int n : {10, 11, 12}) {
        photo(n, n);
        scene(n, n, "0.5");
    }
    identity(10, std::vector<float>{0.5F, -2.0F});
    // The first four bytes alone would be a valid 1.0F. The identity is still left out as a whole
    // and not cut down to the floats that fit.
    identity(11, "x'3f800000000000'");  // 7 bytes: not a whole number of floats
    identity(12, "x'3f8000'");
    const auto inputs = load();
    // Reading the bytes in the wrong order would turn 0.5F, stored as 3f000000, into a tiny number
    // close to zero, so this equality also checks the byte order.
    EXPECT_EQ(inputs.identities.at(uid(10)), (std::vector<float>{0.5F, -2.0F}));
    EXPECT_EQ(inputs.identities.count(uid(11)), 0u);
    EXPECT_EQ(inputs.identities.count(uid(12)), 0u);
    ASSERT_EQ(inputs.assets.count(uid(10)), 1u);
    EXPECT_EQ(inputs.assets.at(uid(10)).asset.serial, "S1");
}

TEST_F(HighlightsTest, AFailingReadNamesWhatItCouldNotLoad) {
    struct Case {
        const char* table;
        const char* what;
    };
    for (const Case c :
         {Case{"scene_assessments", "scene identities"},
          Case{"duplicate_group_assets", "duplicate groups"}, Case{"scenes", "scenes"}}) {
        // Dropping a table cannot be undone for the next case, so each one starts from a new
        // database and not from the fixture's.
        TestDb fresh;
        fresh.project(1);
        fresh.asset(10, 1);
        fresh.exec(
            fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, "
                        "scene_ranking_score) VALUES ({}, 1, 0, 0.5)",
                        lit(10)));
        fresh.exec(fmt::format("DROP TABLE {}", c.table));
        // Called directly because the fixture's load() treats an error as a test failure.
        auto inputs = load_highlight_inputs(*fresh.conn(), uid(1), kFloor);
        ASSERT_FALSE(inputs.ok()) << c.table;
        EXPECT_EQ(inputs.error().message(),
                  fmt::format("failed to load {} for project {}", c.what, uid(1).to_hyphenated()));
        // The underlying error stays attached as the cause. No status is set, which sets a failed
        // read apart from the 404 and 409 answers.
        EXPECT_NE(inputs.error().cause(), nullptr);
        EXPECT_EQ(inputs.error().status(), std::nullopt);
    }
}

// ---- model inputs and groups

HighlightInputs hand_made_inputs() {
    // Candidate 1 is complete and candidate 2 lacks only its orientation. Candidates 3, 4 and 5
    // each lack one required thing: the asset row, the identity and the capture time.
    HighlightInputs inputs;
    const auto add = [&](int n, std::vector<std::int32_t> scenes, std::optional<std::string> o,
                         bool with_row, bool with_identity, bool with_time) {
        HighlightCandidate c;
        c.asset_id = uid(n);
        c.scene_ids = std::move(scenes);
        c.orientation = std::move(o);
        // The score and the time below both follow from n, so candidate 1 has 0.01 and a time
        // ending in 124, and a mix-up between candidates would show.
        c.ranking_score = static_cast<float>(n) / 100.0F;
        inputs.candidates.push_back(c);
        if (with_row) {
            HighlightAsset a;
            a.asset.id = uid(n);
            a.asset.serial = "S1";
            // The time lives in the asset row, so with_time has no effect for candidate 3, which
            // has no row.
            if (with_time) a.asset.capture_time = base::from_unix_millis(1'700'000'000'123 + n);
            inputs.assets.emplace(uid(n), std::move(a));
        }
        if (with_identity) inputs.identities.emplace(uid(n), std::vector<float>{1.0F, 0.0F});
    };
    add(1, {1}, "portrait", true, true, true);
    add(2, {2}, std::nullopt, true, true, true);
    add(3, {3}, std::nullopt, false, true, true);
    add(4, {4}, std::nullopt, true, false, true);
    add(5, {5, 6}, std::nullopt, true, true, false);
    return inputs;
}

TEST_F(HighlightsTest, ModelInputsDropIncompleteCandidatesAndFallBackToTheFilesOrientation) {
    const auto inputs = hand_made_inputs();
    struct Case {
        const char* name;
        std::optional<std::uint32_t> width, height;
        std::optional<data::Rotation> rotation;
        std::optional<std::string> expected;
    };
    // The quarter turn makes 6000x4000 count as 4000x6000, hence portrait. Equal sides give
    // landscape, so portrait needs a height strictly above the width. With one side unknown there
    // is no orientation at all.
    const Case cases[] = {
        {"tall", 4000, 6000, data::Rotation::None, "portrait"},
        {"wide turned", 6000, 4000, data::Rotation::CW90, "portrait"},
        {"square", 3000, 3000, data::Rotation::None, "landscape"},
        {"no height", 6000, std::nullopt, data::Rotation::None, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Uuid> read;
        const MetadataReader reader = [&](const data::Asset& asset, std::span<const data::File>) {
            // Notes which photos are read, so the test can check how often files are touched as
            // well as what comes of it.
            read.push_back(asset.id);
            data::Metadata m;
            m.width = c.width;
            m.height = c.height;
            m.rotation = c.rotation;
            return m;
        };
        // Drops are logged at Debug, so a capture at a higher level would miss them.
        base::log::ScopedCapture capture(base::log::Level::Debug);
        const auto out = highlight_model_inputs(inputs, reader);
        // Two inputs remain in every case, including the one without a height: a missing
        // orientation does not drop a candidate.
        ASSERT_EQ(out.size(), 2u) << c.name;
        EXPECT_EQ(out[0].asset_id, uid(1));
        EXPECT_EQ(out[0].orientation, "portrait") << "its own orientation is kept";
        EXPECT_EQ(out[0].capture_time, 1'700'000'000'124);
        EXPECT_EQ(out[0].camera_serial, "S1");
        EXPECT_FLOAT_EQ(out[0].score, 0.01F);
        EXPECT_EQ(out[1].asset_id, uid(2));
        EXPECT_EQ(out[1].orientation, c.expected) << c.name;
        // Candidates 3, 4 and 5 have no orientation either, yet their files are never read,
        // because they are dropped for other reasons.
        EXPECT_EQ(read, std::vector<Uuid>{uid(2)})
            << "only a candidate without orientation is read";
        for (const auto& [n, why] :
             {std::pair{3, "no asset row"}, std::pair{4, "no scene identity embedding"},
              std::pair{5, "no capture time"}}) {
            EXPECT_EQ(count_messages(
                          capture, base::log::Level::Debug,
                          fmt::format("highlights: dropping {} — {}", uid(n).to_hyphenated(), why)),
                      1u)
                << why;
        }
    }
}

TEST_F(HighlightsTest, GroupsListScenePhotosFirstAndCountDroppedScenes) {
    HighlightInputs inputs;
    HighlightCandidate a;  // stands for scenes 1 and 2 (a substituted primary, outside them)
    a.asset_id = uid(9);
    a.scene_ids = {1, 2};
    HighlightCandidate b;
    b.asset_id = uid(20);
    b.scene_ids = {3};
    HighlightCandidate skipped;  // left out of the model's groups
    skipped.asset_id = uid(30);
    skipped.scene_ids = {4, 5};
    inputs.candidates = {a, b, skipped};
    // Photo 11 belongs to scenes 1 and 2 and must appear once in the result. Scene 1 lists 11
    // before 10, which shows that the given order is kept and not sorted by id.
    inputs.membership = {{1, {uid(11), uid(10)}},
                         {2, {uid(12), uid(11)}},
                         {3, {uid(20)}},
                         {4, {uid(30)}},
                         {5, {uid(31)}}};
    inputs.total_scene_count = 7;
    inputs.scored_scene_count = 6;

    const std::vector<ml::scene::HighlightGroup> model = {{{uid(20), uid(9)}, uid(20)}};
    const auto result = build_highlights_result(inputs, model);
    ASSERT_EQ(result.groups.size(), 1u);
    // The model's members are taken in turn. Photo 20 brings scene 3, which is itself. Photo 9
    // brings 11 and 10 from scene 1, then 12 from scene 2, where 11 is already present, and comes
    // last because neither scene contains it.
    EXPECT_EQ(result.groups[0].member_asset_ids,
              (std::vector<Uuid>{uid(20), uid(11), uid(10), uid(12), uid(9)}));
    EXPECT_EQ(result.groups[0].primary_asset_id, uid(20));
    EXPECT_EQ(result.groups[0].id, highlight_group_id(uid(20)));
    EXPECT_EQ(result.total_scene_count, 7u);
    EXPECT_EQ(result.scored_scene_count, 6u);
    // The candidates stand for 2 + 1 + 2 scenes. The total of 7 and the scored 6 are passed
    // through as given and differ from 5, so the counts cannot be confused.
    EXPECT_EQ(result.eligible_scene_count, 5u);
    // Scenes 4 and 5 belong to the candidate that is in no group, so both count as dropped even
    // though they share that one candidate.
    EXPECT_EQ(result.dropped_scene_count, 2u);

    // When the model returns no group, every eligible scene counts as dropped.
    const auto none = build_highlights_result(inputs, {});
    EXPECT_TRUE(none.groups.empty());
    EXPECT_EQ(none.dropped_scene_count, 5u);
}

TEST(HighlightGroupId, IsTheNameBasedUuidOfThePrimary) {
    const Uuid primary(Uuid::Bytes{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
    // The fixed value guards stability: a change in how the id is derived from the primary would
    // give existing groups new ids. The 5 that starts the third block marks a version 5 UUID, made
    // by hashing a namespace and a name.
    EXPECT_EQ(highlight_group_id(primary).to_hyphenated(), "d2cc2c7c-bc44-55a4-b505-329299e7e3cd");
    EXPECT_NE(highlight_group_id(uid(8)), highlight_group_id(primary));
}

// ---- the whole request

TEST_F(HighlightsTest, DisabledAnswersNothingWhateverTheScanStateButAMissingProjectIs404) {
    auto off = compute(false, no_metadata);
    ASSERT_TRUE(off.ok()) << off.error().chain();
    // Being switched off is a success that holds no value, which callers must tell apart from a
    // result with no groups.
    EXPECT_FALSE(off->has_value());
    for (bool enabled : {false, true}) {
        const auto flags = enabled ? enabled_flags() : feature_flags::FlagSet{};
        // Only project 1 is seeded. The 404 comes back with the feature off as well, so the
        // project is looked up before the switch can end the request.
        auto missing = compute_highlights(database, uid(2), kFloor, enabled, flags, no_metadata);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message(), "Project not found");
        EXPECT_EQ(missing.error().status(), 404);
    }
}

TEST_F(HighlightsTest, AProjectOfAMountedPackageIsReadFromThePackage) {
    TestDb package;
    package.project(2);
    package.exec("UPDATE projects SET status = 72");
    package.asset(20, 2);
    package.exec(
        fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, "
                    "scene_ranking_score) VALUES ({}, 1, 0, 0.5)",
                    lit(20)));
    // The main database has no project 2, so the counts below can only come from the package. Both
    // the project's and the photo's ids are registered with it.
    ASSERT_TRUE(database.packages.add(uid(2), package.pool(), {uid(2), uid(20)}).ok());
    auto result = compute_highlights(database, uid(2), kFloor, true, enabled_flags(), no_metadata);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->total_scene_count, 1u);
    EXPECT_EQ((*result)->eligible_scene_count, 1u);
    EXPECT_EQ((*result)->dropped_scene_count, 1u);  // no identity, no capture time
}

TEST_F(HighlightsTest, ScansThatHaveNotRunAreNamedIn409) {
    // Read together, the cases give the bits: 0x08 means scene detection has run, 0x40 duplicate
    // detection, and 0x80 that a scan failed. A failure changes the wording for whatever is still
    // lacking, so 0x88 names only duplicate detection and asks for a rescan.
    const std::pair<int, std::string> cases[] = {
        {0x00, "scene detection and duplicate detection has not completed yet"},
        {0x80,
         "scene detection and duplicate detection did not complete — this project needs "
         "rescanning"},
        {0x08, "duplicate detection has not completed yet"},
        {0x40, "scene detection has not completed yet"},
        {0x88, "duplicate detection did not complete — this project needs rescanning"},
    };
    for (const auto& [status, reason] : cases) {
        set_status(status);
        auto result = compute(true, no_metadata);
        ASSERT_FALSE(result.ok()) << status;
        EXPECT_EQ(result.error().message(), "highlights are not available: " + reason);
        EXPECT_EQ(result.error().status(), 409);
    }
    set_status(0xC8);  // both stages ran; FAILED alone does not block
    EXPECT_TRUE(compute(true, no_metadata).ok());
}

TEST_F(HighlightsTest, ComputesGroupsFromTheStoredScenes) {
    // 0x48 is 0x08 and 0x40 together, so neither scan holds the request back.
    set_status(0x48);
    // Scenes 1 and 2 have tops 10 and 11 in duplicate group 80 with primary 12; scene 3's
    // top 13 has no capture time; scene 4's top 14 looks unlike the others.
    for (int n : {10, 11, 12, 14, 15}) photo(n, n);
    photo(13, std::nullopt);
    scene(10, 1, "0.4");
    scene(11, 2, "0.7");
    // -5 is below the floor, so scene 9 counts as scored but not as eligible. That is why the
    // counts below are 5 and 4.
    scene(12, 9, "-5");
    scene(13, 3, "0.6");
    scene(14, 4, "0.2");
    scene(15, 4, "0.1");
    duplicate(80, 10, false);
    duplicate(80, 11, false);
    duplicate(80, 12, true);
    // Photos 10 and 11 need no identity because primary 12 replaces them. Photo 13 gets one so
    // that the capture time is the only thing it lacks.
    for (int n : {12, 13}) identity(n, std::vector<float>{1.0F, 0.0F});
    // At right angles to the other vector, so the two have no similarity at all and photo 14 ends
    // up in a group of its own.
    identity(14, std::vector<float>{0.0F, 1.0F});

    auto result = compute(true, no_metadata);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    ASSERT_TRUE(result->has_value());
    const HighlightsResult& r = **result;
    EXPECT_EQ(r.total_scene_count, 5u);
    EXPECT_EQ(r.scored_scene_count, 5u);
    EXPECT_EQ(r.eligible_scene_count, 4u);
    EXPECT_EQ(r.dropped_scene_count, 1u);  // scene 3: its top has no capture time
    ASSERT_EQ(r.groups.size(), 2u);
    EXPECT_EQ(r.groups[0].primary_asset_id, uid(12));
    // Photos 10 and 11 come from scenes 1 and 2. The primary follows them because its own scene 9
    // is not eligible and so adds no members.
    EXPECT_EQ(r.groups[0].member_asset_ids, (std::vector<Uuid>{uid(10), uid(11), uid(12)}));
    EXPECT_EQ(r.groups[0].id, highlight_group_id(uid(12)));
    EXPECT_EQ(r.groups[1].primary_asset_id, uid(14));
    // Photo 15 lost scene 4 with 0.1 and was never a candidate. It is here because the group is
    // widened to the whole scene.
    EXPECT_EQ(r.groups[1].member_asset_ids, (std::vector<Uuid>{uid(14), uid(15)}));

    // Asked again, the same data gives the same groups and ids.
    auto again = compute(true, no_metadata);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(**again, r);
}

}  // namespace
}  // namespace tavo::engine::operators::highlights
