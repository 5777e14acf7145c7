#include "people/people_pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "people/tests/recording_progress.hpp"
#include "query/face_embeddings.hpp"
#include "query/scenes.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::people {
namespace {

using query::face_embeddings::AlignmentClass;
using query::face_embeddings::FaceEmbeddingData;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::UnorderedElementsAre;

const std::string kComplete = "people identification complete";
const std::string kNoEmbeddings = "no embeddings found — skipping people identification";
const std::string kPreempted = "scan pre-empted; discarding this people identification";
const std::string kKept = "no identities found — keeping the people as they are";

// A unit vector along `axis`, turned a little towards `axis + 1` by `tilt`.
std::vector<float> embedding(std::size_t axis, float tilt = 0.0f, std::size_t dim = 512) {
    std::vector<float> v(dim, 0.0f);
    v[axis % dim] = 1.0f;
    v[(axis + 1) % dim] = tilt;
    const float norm = std::sqrt(1.0f + tilt * tilt);
    for (float& x : v) x /= norm;
    return v;
}

std::optional<std::string> field(const base::log::Record& record, const std::string& name) {
    for (const auto& [key, value] : record.fields)
        if (key == name) return value;
    return std::nullopt;
}

// A reporter that follows the scan reporter's rules (through RecordingProgress) and lets a
// test act at each step, while the run is computing.
class SteppingProgress final : public ProgressReporter {
  public:
    void start_phase(std::uint64_t count, std::uint8_t stage) override {
        recorded.start_phase(count, stage);
    }
    void advance() override {
        ++steps;
        if (on_step) on_step(steps);
        recorded.advance();
    }

    testing::RecordingProgress recorded;
    std::function<void(int)> on_step;
    int steps = 0;
};

struct FaceLayout {
    int area = 20000;
    AlignmentClass alignment = AlignmentClass::Frontal;
    float left = 0.1f;  // the box's left edge; it is 0.1 wide and 0.12 high
    bool background = false;
};

db::DbPoolOptions quick_pool() {
    auto options = TestDb::small_pool();  // two connections; the test database holds one
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    return options;
}

// Project 1 with photos 10 to 16: scene 7 holds 14 and 15, scene -1 holds 10 and 11, scene
// 3 holds 12 and 13, photo 16 is in no scene. Project 2 has photo 20 in scene 3.
struct World {
    World() : db(quick_pool()) {
        db.project(1);
        db.project(2);
        for (int n = 10; n <= 16; ++n) db.asset(n, 1, "p" + std::to_string(n) + ".jpg");
        db.asset(20, 2, "p20.jpg");
        for (auto [asset, scene] :
             {std::pair{14, 7}, {15, 7}, {10, -1}, {11, -1}, {12, 3}, {13, 3}, {20, 3}})
            put_scene(asset, scene);
    }
    void put_scene(int asset, std::int32_t scene_id) {
        data::Scene s;
        s.asset_id = uid(asset);
        s.scene_id = scene_id;
        auto r = query::scenes::replace_scene(*db.conn(), s);
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    // A face that passes every quality limit of tracking and matching, with its embedding.
    void face(int n, int asset, const std::vector<float>& values, FaceLayout layout = {}) {
        db.exec(
            fmt::format("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, "
                        "background, area_px) VALUES ({}, {}, {}, {}, 0.1, 0.22, 0.95, 1, {}, {})",
                        lit(n), lit(asset), layout.left, layout.left + 0.1f,
                        layout.background ? 1 : 0, layout.area));
        db.exec(fmt::format(
            "INSERT INTO main_subject_assessments (face_id, main, secondary, not_important) "
            "VALUES ({}, 0.95, 0.03, 0.02)",
            lit(n)));
        db.exec(fmt::format(
            "INSERT INTO focus_assessments (id, face_id, terrible, bad, soft, ok, good, perfect, "
            "score) VALUES ({}, {}, 0, 0, 0, 0.2, 0.5, 0.3, 60)",
            lit(n + 100), lit(n)));
        auto stored = query::face_embeddings::upsert(*db.conn(), uid(n),
                                                     FaceEmbeddingData{values, layout.alignment});
        ASSERT_TRUE(stored.ok()) << stored.error().chain();
    }
    // A face whose stored embedding is `blob_literal`.
    void raw_blob(int n, int asset, const std::string& blob_literal) {
        db.exec(
            fmt::format("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, "
                        "background) VALUES ({}, {}, 0, 0.1, 0, 0.1, 0.95, 1, 0)",
                        lit(n), lit(asset)));
        db.exec(fmt::format("INSERT INTO embeddings.embedded_faces (id, data) VALUES ({}, {})",
                            lit(n), blob_literal));
    }
    // A person, named unless `name` is null, holding `faces`.
    void person(int n, const char* name, std::initializer_list<int> faces) {
        db.exec(fmt::format("INSERT INTO people (id, name) VALUES ({}, {})", lit(n),
                            name ? fmt::format("'{}'", name) : "NULL"));
        for (int f : faces)
            db.exec("UPDATE faces SET person_id = " + lit(n) + " WHERE id = " + lit(f));
    }
    std::string person_of(int face) {
        return db.text("SELECT IFNULL(hex(person_id), '') FROM faces WHERE id = " + lit(face));
    }
    std::string hex(int n) { return db.text("SELECT hex(" + lit(n) + ")"); }
    std::int64_t people() { return db.integer("SELECT COUNT(*) FROM people"); }

    // Person A (axis 0) on photos 10 to 14 and person B (axis 5) on photos 10, 11, 12, 14
    // and 15: two people across all three scenes. A's face on photo 13 belongs to a person
    // the user named.
    void shoot() {
        face(40, 10, embedding(0, 0.05f), {.area = 15000});
        face(41, 11, embedding(0, 0.1f), {.area = 16000});
        face(42, 12, embedding(0), {.area = 30000});
        face(43, 13, embedding(0, -0.1f), {.area = 40000});
        face(44, 14, embedding(0, 0.02f), {.area = 12000});
        face(50, 10, embedding(5, 0.05f), {.area = 14000, .left = 0.6f});
        face(51, 11, embedding(5), {.area = 13000, .left = 0.6f});
        face(52, 12, embedding(5, -0.1f), {.area = 12000, .left = 0.6f});
        face(53, 14, embedding(5, 0.1f), {.area = 11000, .left = 0.6f});
        face(54, 15, embedding(5, 0.02f), {.area = 25000, .left = 0.6f});
        person(91, "Ana", {43});
    }

    Result<IdentificationOutcome> run() {
        return run_people_pipeline(db.pool(), uid(1), interrupted, progress);
    }

    TestDb db;
    std::atomic<bool> interrupted{false};
    SteppingProgress progress;
};

class PeoplePipelineTest : public ::testing::Test, public World {};

TEST_F(PeoplePipelineTest, TheFacesOfAShootBecomeOnePersonPerPersonAcrossItsScenes) {
    shoot();
    face(60, 16, embedding(0));                        // a photo in no scene
    face(61, 12, embedding(0), {.background = true});  // a background face
    face(62, 12, embedding(0, 0.0f, 128));             // an embedding of another length
    face(63, 20, embedding(0));                        // another project
    raw_blob(64, 11, "x'01000000'");                   // a blob of another version
    person(90, nullptr, {60, 40});                     // an automatic person of an earlier run

    base::log::ScopedCapture capture(base::log::Level::Info);
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
    EXPECT_EQ(outcome->identity_count, 2u);
    // The largest frontal face of each person shows it; A's largest belongs to Ana.
    EXPECT_THAT(outcome->display_faces, UnorderedElementsAre(uid(42), uid(54)));

    const std::string a = person_of(40), b = person_of(50);
    EXPECT_FALSE(a.empty());
    EXPECT_FALSE(b.empty());
    EXPECT_NE(a, b);
    for (int f : {41, 42, 44}) EXPECT_EQ(person_of(f), a) << f;
    for (int f : {51, 52, 53, 54}) EXPECT_EQ(person_of(f), b) << f;
    EXPECT_EQ(person_of(43), hex(91));  // the named person keeps its face
    for (int f : {60, 61, 62, 63, 64}) EXPECT_EQ(person_of(f), "") << f;
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM people WHERE id = " + lit(90)), 0);
    EXPECT_EQ(people(), 3);

    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "skipping face with invalid embedding: "));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "skipping face: embedding dim 128 does not match expected 512"));
    bool logged = false;
    for (const auto& record : capture->records()) {
        if (record.message != kComplete) continue;
        logged = record.target == kPeopleTarget &&
                 field(record, "project_id") == uid(1).to_hyphenated() &&
                 field(record, "num_faces") == "11" && field(record, "num_scenes") == "3" &&
                 field(record, "identity_count") == "2" && field(record, "display_faces") == "2";
    }
    EXPECT_TRUE(logged);

    // Three scenes with faces, five matching steps and the storing.
    ASSERT_EQ(progress.recorded.phases.size(), 1u);
    const auto& phase = progress.recorded.phases[0];
    EXPECT_EQ(phase.stage, kPeopleProgressStage);
    EXPECT_EQ(phase.count, 8u);
    EXPECT_EQ(phase.position, 9u);
    EXPECT_EQ(phase.advances, 9u);
}

// One person, one face in each of the scenes 7, -1 and 3, all of one size: the display face
// is the person's last face, so it shows the order in which the scenes were tracked and
// handed to matching.
TEST_F(PeoplePipelineTest, ScenesAreTrackedInAscendingOrder) {
    face(40, 14, embedding(0));  // scene 7
    face(41, 10, embedding(0));  // scene -1
    face(42, 12, embedding(0));  // scene 3
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
    EXPECT_EQ(outcome->identity_count, 1u);
    EXPECT_THAT(outcome->display_faces, UnorderedElementsAre(uid(40)));

    // Scene 7 last: its face shows the person only when it comes last.
    db.exec("DELETE FROM people");
    db.exec("UPDATE scenes SET scene_id = 9 WHERE asset_id = " + lit(12));
    outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
    EXPECT_THAT(outcome->display_faces, UnorderedElementsAre(uid(42)));
}

TEST_F(PeoplePipelineTest, WhatIsNotStoredLeavesThePeopleAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void(World&)> arrange;
        std::string log;
        std::size_t phases;
        std::uint64_t position;  // of the phase, when one started
    };
    const Case cases[] = {
        {"no usable embedding",
         [](World& t) {
             t.face(62, 12, embedding(0, 0.0f, 128));
             t.face(61, 12, embedding(0), {.background = true});
             t.raw_blob(64, 11, "x'0200'");
             t.raw_blob(65, 11, "x'02040000'");
         },
         kNoEmbeddings, 0, 0},
        {"pre-empted before storing",
         [](World& t) {
             t.shoot();
             t.interrupted = true;
         },
         kPreempted, 1, 8},
        {"no scene rows yet",
         [](World& t) {
             t.shoot();
             t.db.exec("DELETE FROM scenes");
         },
         kKept, 1, 6},
        {"faces too weak to form a person",
         [](World& t) {
             t.shoot();
             t.db.exec("UPDATE main_subject_assessments SET main = 0.5");
         },
         kKept, 1, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.arrange(w);
        // An automatic person of an earlier run, on a face this run cannot use.
        w.face(70, 16, embedding(9, 0.0f, 128));
        w.person(90, nullptr, {70});
        const auto people_before = w.people();

        base::log::ScopedCapture capture(base::log::Level::Info);
        auto outcome = w.run();
        ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
        EXPECT_EQ(*outcome, IdentificationOutcome{});
        EXPECT_TRUE(capture->contains(base::log::Level::Info, c.log));
        EXPECT_FALSE(capture->contains(kComplete));
        EXPECT_EQ(w.people(), people_before);
        EXPECT_EQ(w.person_of(70), w.hex(90));
        ASSERT_EQ(w.progress.recorded.phases.size(), c.phases);
        if (c.phases == 1) EXPECT_EQ(w.progress.recorded.phases[0].position, c.position);
    }
}

// The run holds no connection while it tracks and matches: with the pool's one free
// connection, another writer stores a person at every step and the run still stores its
// own people afterwards.
TEST_F(PeoplePipelineTest, NoConnectionIsHeldWhileTheRunComputes) {
    shoot();
    int written = 0;
    progress.on_step = [&](int step) {
        if (step > 8) return;  // the step after storing
        auto conn = db.pool().try_get();
        ASSERT_TRUE(conn.has_value()) << "step " << step;
        auto inserted = (**conn).exec(
            fmt::format("INSERT INTO people (id, name) VALUES ({}, 'writer')", lit(200 + step)));
        ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
        ++written;
    };
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
    EXPECT_EQ(written, 8);
    EXPECT_EQ(outcome->identity_count, 2u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM people WHERE name = 'writer'"), 8);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM people WHERE name IS NULL"), 2);
}

TEST(PeoplePipelineFailureTest, FailuresCarryTheirStepsMessageAndStoreNothing) {
    struct Case {
        const char* name;
        std::function<void(World&, std::optional<db::PooledConnection>&)> arrange;
        std::string message;
        bool stepped_last;  // the phase got its last step
    };
    const Case cases[] = {
        {"no connection at the start",
         [](World& w, auto& held) { held = std::move(*w.db.pool().try_get()); },
         "Failed to get DB connection", false},
        {"the faces cannot be read",
         [](World& w, auto&) { w.db.exec("DROP TABLE head_directions"); },
         "Failed to load face embeddings for project", false},
        {"the scenes cannot be read",
         [](World& w, auto&) { w.db.exec("ALTER TABLE scenes RENAME TO old_scenes"); },
         "Failed to load scene assignments for project", false},
        {"no connection to store with",
         [](World& w, auto& held) {
             // Taken at the last matching step, while the run holds none.
             w.progress.on_step = [&w, &held](int step) {
                 if (step == 8) held = std::move(*w.db.pool().try_get());
             };
         },
         "Failed to get DB connection to persist the identification result", true},
        {"the store fails",
         [](World& w, auto&) {
             w.db.exec(
                 "CREATE TRIGGER refuse BEFORE INSERT ON people WHEN NEW.name IS NULL BEGIN "
                 "SELECT RAISE(ABORT, 'refused'); END");
         },
         "Failed to persist identification result", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.shoot();
        w.person(90, nullptr, {40, 50});
        std::optional<db::PooledConnection> held;
        c.arrange(w, held);

        auto outcome = w.run();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().message(), c.message);
        held.reset();
        EXPECT_EQ(w.people(), 2);  // Ana and the earlier automatic person
        EXPECT_EQ(w.person_of(40), w.hex(90));
        EXPECT_EQ(w.person_of(50), w.hex(90));
        if (c.stepped_last) {
            ASSERT_EQ(w.progress.recorded.phases.size(), 1u);
            EXPECT_EQ(w.progress.recorded.phases[0].position, 9u);
        } else {
            EXPECT_TRUE(w.progress.recorded.phases.empty());
        }
    }
}

}  // namespace
}  // namespace tavo::people
