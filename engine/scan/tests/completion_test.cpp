/*
 * Checks what is reported when a scan ends, first in its separate parts and then as a whole. The
 * plain tests call the bucket, camera model, stage stamp, probe counter and JSON functions
 * directly, without a database. The fixture seeds a small library, lets report_scan_completion
 * gather project 1 from it, and reads the resulting event from a recording sink. The numbers
 * expected there follow from the seeded rows, so changing a row in the constructor or in
 * fill_project means recounting them. The last tests break one step at a time and look at the log,
 * since that is where a failed report shows.
 */
#include "engine/scan/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan {
namespace {

using base::log::Level;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds the expected form of a histogram field. JSON arrays compare by position, so the buckets
// must be given in the order the event lists them, from the smallest value up.
json histogram(std::initializer_list<std::pair<int, int>> buckets) {
    json out = json::array();
    for (const auto& [value, count] : buckets) out.push_back({{"value", value}, {"count", count}});
    return out;
}

// A bucket is named by the lowest value it holds. After 0, 1 and 2 the ranges are 3 to 4, 5 to 8,
// 9 to 16 and so on, each starting one above a power of two. So 16 still belongs to 9 while 17
// opens a new bucket, and 1000 lies in 513 to 1024. The largest 64-bit value checks that finding
// the bucket does not overflow.
TEST(ScanSummaryParts, HistogramBucketsDoubleInWidth) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0},      {1, 1},
        {2, 2},      {3, 3},
        {4, 3},      {5, 5},
        {8, 5},      {9, 9},
        {16, 9},     {17, 17},
        {32, 17},    {33, 33},
        {1000, 513}, {std::numeric_limits<std::uint64_t>::max(), (1ull << 63) + 1},
    };
    for (const auto& [value, bucket] : cases) {
        EXPECT_EQ(histogram_bucket(value), bucket) << value;
    }
    // The two zeros share bucket 0, 1 stands alone, 3 and 4 meet in bucket 3, and 7 falls in 5.
    // Buckets without a value, such as 2, are left out instead of being listed with a count of
    // zero.
    const std::vector<std::int64_t> faces = {0, 0, 1, 3, 4, 7};
    EXPECT_EQ(histogram_of(faces), (Histogram{{0, 2}, {1, 1}, {3, 2}, {5, 1}}));
}

TEST(ScanSummaryParts, CameraModelsKeepTheEightBiggestAndCountTheRest) {
    std::vector<std::pair<std::optional<std::string>, std::int64_t>> rows;
    // The names come in shuffled, and B before A below, so the sorted result can't be an echo of
    // the input order.
    for (const char* model : {"J", "D", "H", "C", "I", "G", "E", "F"}) rows.emplace_back(model, 1);
    rows.emplace_back("B", 5);
    rows.emplace_back("A", 5);
    rows.emplace_back(std::nullopt, 2);
    rows.emplace_back("", 1);
    const auto summary = summarize_camera_models(rows);
    std::vector<std::string> models;
    for (const auto& m : summary.top) models.push_back(fmt::format("{}{}", m.model, m.count));
    EXPECT_THAT(models, ElementsAre("A5", "B5", "C1", "D1", "E1", "F1", "G1", "H1"));
    EXPECT_EQ(summary.other, 2u);
    // A missing model (2) and an empty one (1) are both unknown. They take no place in the top
    // list and are not part of other.
    EXPECT_EQ(summary.unknown, 3u);
}

TEST(ScanSummaryParts, EachStageKeepsItsFirstStamp) {
    const auto start = ScanTimings::Clock::now();
    ScanTimings timings(start);
    using S = data::ProjectStatus;
    // METADATAREAD arrives with DISCOVERED at 5 ms, yet only the first stamp reads 5, so that bit
    // brings no stamp of its own.
    timings.mark_stages(S::DISCOVERED | S::METADATAREAD, start + 5ms);
    timings.mark_stages(S::DISCOVERED, start + 9ms);
    // One status can complete several stages at once: SCANNED fills the four stamps still open
    // before the last, all with 40. COMPLETE then adds only the final 70, and the repeated
    // DISCOVERED at 9 ms has changed nothing.
    timings.mark_stages(S::SCANNED, start + 40ms);
    timings.mark_stages(S::COMPLETE, start + 70ms);
    EXPECT_EQ(timings.stamps(), (ScanTimings::Stamps{5, 40, 40, 40, 40, 70}));

    ScanTimings early(start);
    early.mark_stages(S::PEOPLE, start - 3ms);  // a clock reading before the start
    // The difference would be -3 ms, which an unsigned stamp can't hold, so it is cut to 0. This
    // is still a set stamp, unlike a stage not reached, which has no value.
    EXPECT_EQ(early.stamps().people, 0u);
    EXPECT_EQ(ScanTimings(timings).stamps(), timings.stamps());  // a copy keeps the stamps
}

TEST(ScanSummaryParts, BguProbesCountEveryOutcomeAndTheLargestWholeOffset) {
    struct Step {
        std::uint8_t outcome;
        float offset;
        // The running totals after this step, not its own share: probed, mismatched, indeterminate
        // and the largest offset. The steps depend on each other, so inserting or moving one
        // changes the expected values of those after it.
        BguReferenceStats::Snapshot after;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Step> steps = {
        {0, 1.4f, {1, 0, 0, 1}},    // rounds down
        {0, -3.2f, {2, 0, 0, 1}},   // negative counts as 0
        {2, 500.0f, {3, 0, 1, 1}},  // indeterminate: the offset is not looked at
        {1, 2.5f, {4, 1, 1, 3}},    // half away from zero
        {1, nan, {5, 2, 1, 3}},     // undefined counts as 0
        {7, 900.0f, {6, 2, 2, 3}},  // any higher outcome is indeterminate
        {0, 2.49f, {7, 2, 2, 3}},   // a smaller offset leaves the maximum
        {0, inf, {8, 2, 2, std::numeric_limits<std::uint64_t>::max()}},
    };
    BguReferenceStats stats;
    for (const auto& step : steps) {
        // The outcome is cast from a raw number so that 7 can be passed as well. Outcome 0 raises
        // only the probe count, 1 also the mismatches, and anything from 2 up the indeterminate
        // ones. An infinite offset ends at the largest 64-bit value, since converting it directly
        // to an integer would be undefined behaviour.
        stats.record(static_cast<BguProbeOutcome>(step.outcome), step.offset);
        EXPECT_EQ(stats.snapshot(), step.after) << int(step.outcome) << " " << step.offset;
    }
}

// Every optional section is filled here so that the writer emits its full set of keys; tests take
// sections away from a copy. Only two stages are stamped, which lets the timings show that unset
// stages are skipped.
ScanSummary full_summary() {
    ScanSummary s;
    s.project_id = uid(1);
    s.scan_type = ScanReason::Kind::Force;
    s.project_type = data::ProjectType::Cloud;
    s.duration_ms = 1234;
    s.timings.discovered = 3;
    s.timings.people = 900;
    s.contents.total_assets = 6;
    s.contents.faces_per_asset = {{0, 2}, {1, 1}};
    s.contents.duplicates = ProjectContents::Duplicates{1, {{3, 1}}};
    s.contents.people = ProjectContents::People{2, {{1, 2}}};
    s.contents.camera_models.top = {{"A", 4}};
    s.bgu_reference = BguReferenceStats::Snapshot{3, 1, 1, 7};
    s.feature_flags = json::array({"duplicateDetection"});
    return s;
}

// Takes ordered_json because it keeps keys in the order they were written. The plain json type
// sorts them, and a test of the order would then only see the alphabet.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(ScanSummaryParts, TheEventWritesItsFieldsInOrder) {
    const auto event = serialize_scan_summary(full_summary());
    // ElementsAre wants exactly these keys in this order, so a field added to the event has to be
    // added here too.
    EXPECT_THAT(keys(event),
                ElementsAre("projectId", "scanType", "outcome", "projectType", "durationMs",
                            "timings", "totalAssets", "erroredAssets", "rawAssets", "jpegAssets",
                            "heifAssets", "otherAssets", "faces", "facesPerAsset", "scenes",
                            "assetsPerScene", "duplicateGroups", "duplicateGroupSizes", "people",
                            "facesPerPerson", "cameraModels", "cameraModelOther",
                            "cameraModelUnknown", "bguReference", "featureFlags"));
    EXPECT_EQ(event["projectId"], uid(1).to_hyphenated());
    EXPECT_EQ(event["scanType"], "force");
    EXPECT_EQ(event["outcome"], "completed");
    EXPECT_EQ(event["projectType"], "cloud");
    // Comparing the dumped text also pins the key order inside the nested objects, which comparing
    // against plain json values would not.
    EXPECT_EQ(event["timings"].dump(), R"({"discoveredMs":3,"peopleMs":900})");
    EXPECT_EQ(event["facesPerAsset"].dump(), R"([{"value":0,"count":2},{"value":1,"count":1}])");
    EXPECT_EQ(event["cameraModels"].dump(), R"([{"model":"A","count":4}])");
    EXPECT_EQ(event["bguReference"].dump(),
              R"({"probed":3,"mismatched":1,"indeterminate":1,"maxEdgeOffsetPx":7})");

    auto bare = full_summary();
    bare.contents.duplicates.reset();
    bare.contents.people.reset();
    bare.bgu_reference.reset();
    bare.timings = {};
    const auto without = serialize_scan_summary(bare);
    for (const char* key :
         {"duplicateGroups", "duplicateGroupSizes", "people", "facesPerPerson", "bguReference"}) {
        EXPECT_FALSE(without.contains(key)) << key;
    }
    // The timings stay as an empty object when no stage has a stamp, whereas the sections reset
    // above lose their keys altogether.
    EXPECT_EQ(without["timings"], nlohmann::ordered_json::object());

    auto no_stats = full_summary();
    // The field is an optional inside an optional. Assigning an empty inner one sets the outer,
    // which writes the key with null; reset() above clears the outer, and the key is gone.
    // Assigning std::nullopt here would clear the outer as well and test the wrong case.
    no_stats.bgu_reference = std::optional<BguReferenceStats::Snapshot>();
    EXPECT_TRUE(serialize_scan_summary(no_stats)["bguReference"].is_null());

    const std::vector<std::pair<ScanReason::Kind, std::string>> types = {
        {ScanReason::Kind::Update, "update"},   {ScanReason::Kind::Resume, "resume"},
        {ScanReason::Kind::Force, "force"},     {ScanReason::Kind::Rederive, "rederive"},
        {ScanReason::Kind::AssetML, "assetMl"}, {ScanReason::Kind::Ingest, "ingest"},
    };
    for (const auto& [kind, name] : types) EXPECT_EQ(scan_type_name(kind), name);
}

db::DbPoolOptions quick_pool() {
    auto options = TestDb::small_pool();  // two connections; the test database holds one
    // Keeps the wait short in the test that uses up both connections, where the report has to run
    // into this timeout.
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    return options;
}

// What the summary's gathering finds in a project, and the event that reaches the sink.
class ScanSummaryTest : public ::testing::Test {
  protected:
    // The context is built from the pool of db, so db has to be declared first among the members.
    // Both projects exist for every test; the files, groups and people of project 1 come only with
    // fill_project.
    ScanSummaryTest() : db(quick_pool()), context(testing::make_context(db.pool())) {
        db.project(1);
        db.project(2);
        // Photos 10..15 of project 1 with 0, 0, 1, 3, 4 and 7 faces.
        const std::vector<std::pair<int, int>> photos = {{10, 0}, {11, 0}, {12, 1},
                                                         {13, 3}, {14, 4}, {15, 7}};
        // Face ids run on across photos so that none repeats. Photos 10 and 11 add no row to faces
        // but still have to appear in the histogram as two photos with 0 faces, which counting the
        // faces table alone would miss.
        int face = 100;
        for (const auto& [photo, faces] : photos) {
            db.asset(photo, 1, fmt::format("/p/{}", photo));
            for (int f = 0; f < faces; ++f) add_face(face++, photo, std::nullopt);
        }
        db.asset(20, 2, "/q/20");  // another project's photo, with a face, a file and a model
        // Project 2 is there to be left out. If a query forgot to filter by project, it would find
        // 7 photos, 16 faces, a third RAW or the model 'Other'.
        add_face(face++, 20, std::nullopt);
        add_file(90, 20, 1);
        db.exec(fmt::format("UPDATE assets SET model = 'Other' WHERE id = {}", lit(20)));
    }

    // lit(n) in the SQL and uid(n) in the C++ code name the same id. Without a person the column
    // is set to NULL, a face that counts as a face but belongs to nobody.
    void add_face(int n, int asset, std::optional<int> person) {
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, person_id) "
            "VALUES ({}, {}, 0, 1, 0, 1, 1, 1, {})",
            lit(n), lit(asset), person ? lit(*person) : "NULL"));
    }
    // The type is the number stored in the database; the calls in fill_project say what each one
    // is. The path comes from the file id, so no two files share one.
    void add_file(int n, int asset, int type) {
        db.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', {})",
                        lit(n), lit(asset), fmt::format("/f/{}", n), type));
    }

    // Files, statuses, scenes, duplicate groups, people and camera models of project 1.
    void fill_project() {
        // Each photo is counted under one kind even with two files: RAW 10 and 14, HEIF 11, JPEG
        // 12, other 13 and 15. The four counts add up to the 6 photos.
        add_file(70, 10, 1);  // RAW + JPEG: RAW
        add_file(71, 10, 2);
        add_file(72, 11, 4);  // HEIF + JPEG: HEIF
        add_file(73, 11, 2);
        add_file(74, 12, 2);  // JPEG
        add_file(75, 13, 3);  // sidecar only: other
        add_file(76, 14, 1);  // RAW; photo 15 has no file: other
        // 12 and 14 failed for good, 15 failed in this scan (no stage), the others are done.
        db.exec(fmt::format("UPDATE assets SET status = -2147483641 WHERE id IN ({}, {})", lit(12),
                            lit(14)));
        // Photo 15 is in neither update and keeps the status it was inserted with. It still counts
        // as errored, which together with 12 and 14 makes 3.
        db.exec(fmt::format("UPDATE assets SET status = 7 WHERE id IN ({}, {}, {})", lit(10),
                            lit(11), lit(13)));
        // Scene 1 gets three photos, scene 2 one and scene 3 two, so each size occurs once.
        for (const auto& [photo, scene] : std::vector<std::pair<int, int>>{
                 {10, 1}, {11, 1}, {12, 1}, {13, 2}, {14, 3}, {15, 3}}) {
            db.exec(
                fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, focus_score, "
                            "context_type) VALUES ({}, {}, 0, NULL, 0)",
                            lit(photo), scene));
        }
        // Group 80 has two photos and group 81 three. Photo 15 is in no group and must not show up
        // as a group of one.
        for (const auto& [photo, group] :
             std::vector<std::pair<int, int>>{{10, 80}, {11, 80}, {12, 81}, {13, 81}, {14, 81}}) {
            db.exec(fmt::format(
                "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id) "
                "VALUES ({}, {}, {})",
                lit(group), lit(1), lit(photo)));
        }
        db.exec(fmt::format("INSERT INTO people (id) VALUES ({}), ({})", lit(50), lit(51)));
        // Seven faces fall in bucket 5, so facesPerPerson shows 5 and not 7. The 7 faces of photos
        // 13 and 14 keep no person: they are part of the 15 faces but of nobody's count.
        db.exec(fmt::format("UPDATE faces SET person_id = {} WHERE asset_id = {}", lit(50),
                            lit(15)));  // 7 faces
        db.exec(fmt::format("UPDATE faces SET person_id = {} WHERE asset_id = {}", lit(51),
                            lit(12)));  // 1 face
        // The models are ready-made SQL text with their own quotes, because NULL has to be written
        // without any.
        for (const auto& [photo, model] : std::vector<std::pair<int, const char*>>{
                 {10, "'R5'"}, {11, "'R5'"}, {12, "'Z9'"}, {13, "''"}, {14, "NULL"}}) {
            db.exec(fmt::format("UPDATE assets SET model = {} WHERE id = {}", model, lit(photo)));
        }
    }

    // Stands in for the analytics channel. It keeps the event before returning result, so an event
    // is recorded even when a test makes the sending fail.
    struct Sink : analytics::AnalyticsSink {
        base::Result<void> send_event(std::string_view topic, json data) override {
            events.emplace_back(std::string(topic), std::move(data));
            return result;
        }
        std::vector<std::pair<std::string, json>> events;
        base::Result<void> result;
    };

    // Made in memory with the id of the seeded project 1, so a test can vary the type or the style
    // without touching the database. It has no primary style unless the test sets one.
    data::Project project(data::ProjectType type = data::ProjectType::Local) {
        data::Project p;
        p.id = uid(1);
        p.project_type = type;
        return p;
    }

    // The one event the sink received.
    json event() {
        EXPECT_EQ(sink.events.size(), 1u);
        // An ASSERT can't be used in a function that returns a value, so the count is checked
        // again to keep from indexing an empty list. Tests that report more than once clear the
        // sink in between, or the count here is off.
        if (sink.events.size() != 1) return json();
        EXPECT_EQ(sink.events[0].first, "project_scan_completed");
        return sink.events[0].second;
    }

    TestDb db;
    std::shared_ptr<ScanContext> context;
    Sink sink;
};

TEST_F(ScanSummaryTest, GathersTheProjectsPhotosFacesScenesGroupsPeopleAndModels) {
    fill_project();
    const auto contents = gather_project_contents(*db.conn(), uid(1), {true, true, false});
    ASSERT_TRUE(contents.ok()) << contents.error().chain();
    const ProjectContents& c = *contents;
    EXPECT_EQ(c.total_assets, 6u);
    EXPECT_EQ(c.errored_assets, 3u);
    EXPECT_EQ(c.raw_assets, 2u);
    EXPECT_EQ(c.heif_assets, 1u);
    EXPECT_EQ(c.jpeg_assets, 1u);
    EXPECT_EQ(c.other_assets, 2u);
    EXPECT_EQ(c.faces, 15u);
    EXPECT_EQ(c.faces_per_asset, (Histogram{{0, 2}, {1, 1}, {3, 2}, {5, 1}}));
    EXPECT_EQ(c.scenes, 3u);
    EXPECT_EQ(c.assets_per_scene, (Histogram{{1, 1}, {2, 1}, {3, 1}}));
    ASSERT_TRUE(c.duplicates.has_value());
    // Photos 10 and 11 form one group, 12 to 14 the other.
    EXPECT_EQ(c.duplicates->groups, 2u);
    EXPECT_EQ(c.duplicates->group_sizes, (Histogram{{2, 1}, {3, 1}}));
    ASSERT_TRUE(c.people.has_value());
    EXPECT_EQ(c.people->people, 2u);
    EXPECT_EQ(c.people->faces_per_person, (Histogram{{1, 1}, {5, 1}}));
    EXPECT_EQ(c.camera_models.top, (std::vector<CameraModelCount>{{"R5", 2}, {"Z9", 1}}));
    EXPECT_EQ(c.camera_models.other, 0u);
    EXPECT_EQ(c.camera_models.unknown, 3u);  // '' and NULL, and photo 15 without a model

    const auto plain = gather_project_contents(*db.conn(), uid(1), {false, false, false});
    ASSERT_TRUE(plain.ok()) << plain.error().chain();
    // Sections that were not asked for stay without a value instead of reading 0, which would
    // claim that the project was searched and nothing found.
    EXPECT_FALSE(plain->duplicates.has_value());
    EXPECT_FALSE(plain->people.has_value());
}

TEST_F(ScanSummaryTest, ALocalProjectCarriesOnlyTheSectionsItsFlagsTurnOn) {
    fill_project();
    // Moving the start 1.5 seconds back gives a known minimum duration without sleeping. The clock
    // goes on during the report, hence the check for at least 1500.
    context->timings = std::make_shared<ScanTimings>(ScanTimings::Clock::now() - 1500ms);
    context->timings->mark_stages(data::ProjectStatus::DISCOVERED, context->timings->start + 20ms);
    // A probe is recorded although pre-edit is off, so the missing bguReference below comes from
    // the flags and not from a lack of data.
    context->bgu_reference_stats->record(BguProbeOutcome::Mismatched, 4.0f);

    // The scan was for one photo, 12, but the summary still describes the whole project, with all
    // 6 photos.
    report_scan_completion(*context, project(), ScanReason::asset_ml(uid(12)), sink);
    auto plain = event();
    EXPECT_EQ(plain["projectId"], uid(1).to_hyphenated());
    EXPECT_EQ(plain["scanType"], "assetMl");
    EXPECT_EQ(plain["projectType"], "local");
    EXPECT_GE(plain["durationMs"].get<std::uint64_t>(), 1500u);
    EXPECT_EQ(plain["timings"], (json{{"discoveredMs", 20}}));
    EXPECT_EQ(plain["totalAssets"], 6);
    EXPECT_EQ(plain["facesPerAsset"], histogram({{0, 2}, {1, 1}, {3, 2}, {5, 1}}));
    EXPECT_EQ(plain["featureFlags"], json::array());
    for (const char* key :
         {"duplicateGroups", "duplicateGroupSizes", "people", "facesPerPerson", "bguReference"}) {
        EXPECT_FALSE(plain.contains(key)) << key;
    }

    sink.events.clear();
    context->flags.replace({FeatureFlag(FeatureFlagKind::DuplicateDetection),
                            FeatureFlag(FeatureFlagKind::FaceEmbeddingV2),
                            FeatureFlag(FeatureFlagKind::AutoPreEdit)});
    auto styled = project();
    // The flag alone does not bring in the BGU section; the project needs a primary style too.
    styled.primary_style = data::PreEditStyle{uid(60), std::nullopt};
    report_scan_completion(*context, styled, ScanReason::update(), sink);
    auto full = event();
    EXPECT_EQ(full["duplicateGroups"], 2);
    EXPECT_EQ(full["duplicateGroupSizes"], histogram({{2, 1}, {3, 1}}));
    EXPECT_EQ(full["people"], 2);
    EXPECT_EQ(full["facesPerPerson"], histogram({{1, 1}, {5, 1}}));
    // The same statistics as in the first report: one mismatch with an offset of 4. Reporting does
    // not clear or add to them.
    EXPECT_EQ(
        full["bguReference"],
        (json{{"probed", 1}, {"mismatched", 1}, {"indeterminate", 0}, {"maxEdgeOffsetPx", 4}}));
    EXPECT_EQ(full["featureFlags"].size(), 3u);

    // Without a primary style, or with the final pass switched off, there is no pre-edit.
    sink.events.clear();
    // The flags are those of the previous report, so only the missing style can remove the
    // section.
    report_scan_completion(*context, project(), ScanReason::update(), sink);
    EXPECT_FALSE(event().contains("bguReference"));
    sink.events.clear();
    context->flags.replace({FeatureFlag(feature_flags::AutoPreEditConfig{false, true})});
    // The styled project again, so this time the flag's settings alone decide.
    report_scan_completion(*context, styled, ScanReason::update(), sink);
    EXPECT_FALSE(event().contains("bguReference"));
}

TEST_F(ScanSummaryTest, CloudAndPackageProjectsCarryEverySection) {
    for (const auto type : {data::ProjectType::Cloud, data::ProjectType::Package}) {
        SCOPED_TRACE(data::to_text(type));
        sink.events.clear();
        report_scan_completion(*context, project(type), ScanReason::resume(), sink);
        auto e = event();
        EXPECT_EQ(e["projectType"], std::string(data::to_text(type)));
        // No flag is set and fill_project was not called, so these sections appear because of the
        // project type, and with nothing to count they read 0 instead of being absent.
        EXPECT_EQ(e["duplicateGroups"], 0);
        EXPECT_EQ(e["people"], 0);
        EXPECT_EQ(
            e["bguReference"],
            (json{{"probed", 0}, {"mismatched", 0}, {"indeterminate", 0}, {"maxEdgeOffsetPx", 0}}));
    }
    // A scan context without BGU statistics writes null.
    sink.events.clear();
    // A report that should carry the section but has no statistics writes null, which a reader can
    // tell from zero probes and from a section that does not apply.
    context->bgu_reference_stats.reset();
    report_scan_completion(*context, project(data::ProjectType::Cloud), ScanReason::force(), sink);
    EXPECT_TRUE(event()["bguReference"].is_null());
}

TEST_F(ScanSummaryTest, AFailureWhileGatheringOrSendingIsLoggedAndNothingIsSent) {
    // The same prefix opens the warning whether gathering, getting a connection or sending went
    // wrong; the text after it tells them apart.
    const std::string warning =
        fmt::format("Failed to gather scan summary for {}: ", uid(1).to_hyphenated());
    {
        base::log::ScopedCapture capture(Level::Warn);
        db.exec("ALTER TABLE scenes RENAME TO scenes_gone");
        report_scan_completion(*context, project(), ScanReason::update(), sink);
        EXPECT_TRUE(sink.events.empty());
        EXPECT_TRUE(capture->contains(Level::Warn, warning));
        // The name has to be put back, since the last block needs gathering to succeed before it
        // can reach the failing sink.
        db.exec("ALTER TABLE scenes_gone RENAME TO scenes");
    }
    {
        base::log::ScopedCapture capture(Level::Warn);
        // The pool has two connections and the test database holds one, so this takes the last. It
        // goes back at the end of the block, in time for the next report.
        auto held = db.pool().try_get();  // no connection to be had
        ASSERT_TRUE(held.has_value());
        report_scan_completion(*context, project(), ScanReason::update(), sink);
        EXPECT_TRUE(sink.events.empty());
        EXPECT_TRUE(capture->contains(Level::Warn, warning + "Failed to get a DB connection"));
    }
    {
        base::log::ScopedCapture capture(Level::Warn);
        sink.result =
            base::Error("text is not valid UTF-8").context("could not serialize analytics data");
        report_scan_completion(*context, project(), ScanReason::update(), sink);
        // Only the log is checked here, because the sink has already recorded the event by the
        // time it returns the error.
        EXPECT_TRUE(capture->contains(Level::Warn, warning + "could not serialize analytics data"));
    }
}

TEST_F(ScanSummaryTest, WithoutAnAnalyticsChannelNothingIsGathered) {
    base::log::ScopedCapture capture(Level::Trace);
    db.exec("ALTER TABLE scenes RENAME TO scenes_gone");  // gathering would fail
    context->analytics.reset();
    // This overload takes no sink and goes through the context's analytics channel. With the
    // channel gone it must stop before the queries, or the renamed table would leave a warning.
    report_scan_completion(*context, project(), ScanReason::update());
    EXPECT_FALSE(capture->contains("Failed to gather scan summary"));

    // With a channel and no listener, the event is dropped by the channel.
    db.exec("ALTER TABLE scenes_gone RENAME TO scenes");
    context->analytics = std::make_shared<analytics::AnalyticsSender>();
    report_scan_completion(*context, project(), ScanReason::update());
    EXPECT_TRUE(capture->contains(
        Level::Trace, "analytics event 'project_scan_completed' dropped - no listener"));
}

}  // namespace
}  // namespace tavo::engine::scan
