/*
 * Runs shoot_type_task against a test database and checks what it stores, sends and logs. The
 * embeddings carry the wanted scores in their first values. A test of the task fills a
 * ShootTypeRun with embeddings, may replace its loader, calls run once, then reads the project row
 * through stored and the sent events through classified. The task gets the receiving end of a
 * channel that reports finished photos; the sending end is closed beforehand or given to a
 * coroutine that runs beside the task.
 */
#include "engine/scan/project/shoot_type_task.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "capabilities/ai_model.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "ml/shoot_type/classifier.hpp"
#include "ml/shoot_type/sample.hpp"
#include "ml/tests/shoot_type_fixtures.hpp"
#include "query/projects.hpp"
#include "query/semantic.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
namespace shoot_type = ml::shoot_type;
using base::log::Level;
using testing::ProjectScanHarness;
using testing::uid;

constexpr std::size_t kDim = 768;

// Positions of the rows of the built-in taxonomy: labels, then groups.
enum Row : std::size_t {
    // Labels take rows 0 to 10 in the order of the taxonomy's labels, groups rows 11 to 14 in the
    // order of its groups. Only rows the tests score have a name: 3, 4, 5 and 7 are maternity,
    // newborn, the pet label and school, so kPet below is the group.
    kCouples = 0,
    kEvent = 1,
    kFamily = 2,
    kPortrait = 6,
    kSenior = 8,
    kSports = 9,
    kWedding = 10,
    kEventish = 11,
    kPerson = 12,
    kPet = 13,
    kUnknown = 14,
};

// The built-in sidecar over prompt rows that are unit vectors: an embedding's score row is
// its first 15 values, so a test writes the mean scores it wants directly.
base::Result<shoot_type::ShootTypeTaxonomy> unit_taxonomy() {
    const auto packed = shoot_type::testing::unit_rows();
    return shoot_type::load_prompts(shoot_type::embedded_prompt_sidecar(), packed);
}

// Rows left out score 0, which keeps a group below its threshold: {kPet: 0.5} gives margins of
// about .101 for pet, -.152 for person and -.446 for eventish. Keys index the vector unchecked, so
// they must stay below kDim.
std::vector<float> embedding_with(const std::map<std::size_t, float>& scores) {
    std::vector<float> e(kDim, 0.0F);
    for (const auto& [row, value] : scores) e[row] = value;
    return e;
}

// Good for one run only: run moves both channel ends out, so each case builds a fresh one.
struct ShootTypeRun {
    ShootTypeRun() {
        auto [tx, rx] = base::mpsc::unbounded<base::Uuid>();
        sample_tx.emplace(std::move(tx));
        sample_rx.emplace(std::move(rx));
        // Four photos of project 1, without embeddings until store adds them. uid(1) is the id of
        // the project and of photo 1 alike; only the place it is passed to tells them apart.
        for (int n = 1; n <= 4; ++n) h.db.asset(n, 1, fmt::format("/shoot/IMG_{:04}", n));
    }

    void store(int n, const std::vector<float>& embedding) {
        ASSERT_TRUE(query::semantic_embeddings::upsert(*h.db.conn(), uid(n), embedding).ok());
    }

    // Runs the task; `beside` runs on the same thread, else the sample channel is closed
    // first (the scan has ended).
    void run(std::optional<feature_flags::ShootTypeDetectionConfig> config,
             std::unordered_set<base::Uuid> sample,
             std::function<asio::awaitable<void>(base::mpsc::Sender<base::Uuid>)> beside = {}) {
        ShootTypeTaskInputs in{std::move(config), std::move(sample), h.context, uid(1),
                               std::move(*sample_rx)};
        ShootTypeTaskServices services;
        services.load_classifier = load;
        auto tx = std::move(*sample_tx);
        sample_tx.reset();
        std::optional<base::Result<void>> result;
        h.run([&]() -> asio::awaitable<void> {
            if (beside) {
                // The coroutine's parameter now owns the sender, so the channel closes when that
                // coroutine ends.
                asio::co_spawn(co_await asio::this_coro::executor, beside(std::move(tx)),
                               asio::detached);
            } else {
                // The new owner dies at the closing brace, which closes the channel before the
                // task starts; tx itself would live until run returns.
                auto closed = std::move(tx);
            }
            if (engine_services) {
                result = co_await shoot_type_task(std::move(in));
            } else {
                result = co_await shoot_type_task(std::move(in), std::move(services));
            }
        });
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->ok());  // never fails the scan
    }

    std::string stored() {
        // Builds label/confidence/source, with none for NULL: wedding/0.5000/0 is an inferred
        // type, family/none/1 one set by the user, none/none/none a project without any. There is
        // no WHERE, so the database must hold a single project.
        return h.db.text(
            "SELECT IFNULL(shoot_type, 'none') || '/' || CASE WHEN shoot_type_confidence IS NULL "
            "THEN 'none' ELSE printf('%.4f', shoot_type_confidence) END || '/' || "
            "IFNULL(shoot_type_source, 'none') FROM projects");
    }
    // The "project_shoot_type_classified" events sent, as (label, confidence).
    std::vector<std::pair<std::string, nlohmann::json>> classified() {
        // The loop uses EXPECT because ASSERT cannot return from a function with a value. The
        // confidence stays raw JSON, so a caller can check its type as well as its number.
        std::vector<std::pair<std::string, nlohmann::json>> out;
        for (const auto& [name, document] : h.events()) {
            if (name != "project_shoot_type_classified") continue;
            EXPECT_EQ(document["data"]["type"], "project");
            EXPECT_EQ(document["data"]["id"], uid(1).to_hyphenated());
            const auto& a = document["data"]["attributes"];
            out.emplace_back(a["shoot_type"].get<std::string>(), a["shoot_type_confidence"]);
        }
        return out;
    }

    ProjectScanHarness h;
    std::function<base::Result<shoot_type::ShootTypeTaxonomy>()> load = unit_taxonomy;
    bool engine_services = false;  // the engine's own services instead of `load`
    std::optional<base::mpsc::Sender<base::Uuid>> sample_tx;
    std::optional<base::mpsc::Receiver<base::Uuid>> sample_rx;
};

feature_flags::ShootTypeDetectionConfig on() { return {}; }

// Eleven labels and four groups make the 15 rows. The Row constants and the margins expected in
// later tests rest on the order and thresholds checked here.
TEST(ShootTypeTask, TheBuiltInSidecarOverAMatrixOfItsShape) {
    auto t = unit_taxonomy();
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(t->embedding_dim, 768u);
    EXPECT_EQ(t->labels,
              (std::vector<std::string>{"couples", "event", "family", "maternity", "newborn", "pet",
                                        "portrait", "school", "senior", "sports", "wedding"}));
    EXPECT_FALSE(t->per_label_thresholds);
    ASSERT_TRUE(t->groups && t->group_thresholds && t->unknown_group && t->aliases);
    EXPECT_EQ(*t->groups, (std::vector<std::string>{"eventish", "person", "pet", "unknown"}));
    EXPECT_EQ(*t->group_thresholds, (shoot_type::ThresholdMap{{"eventish", 0.44550982117652893F},
                                                              {"person", 0.15229374170303345F},
                                                              {"pet", 0.39924356341362F}}));
    EXPECT_EQ(*t->unknown_group, "unknown");
    EXPECT_EQ(*t->aliases, (shoot_type::NameMap{{"school", "portrait"}, {"senior", "portrait"}}));
    EXPECT_EQ(t->group_of("wedding"), "eventish");
    EXPECT_EQ(t->group_of("newborn"), "person");
    EXPECT_EQ(t->group_of("pet"), "pet");
    EXPECT_EQ(t->num_rows, 15u);
    EXPECT_EQ(t->matrix.size(), 15u * 768u);
}

// A group's margin is its mean minus its threshold, and the largest margin wins. A negative
// winner, or a rejector whose mean is above the winner's, turns the label into unknown. The
// confidence is the winning group's mean, not the label's score: a veto at .60 still stores .5000.
TEST(ShootTypeTask, GroupMeansPickTheStoredLabel) {
    struct Case {
        const char* name;
        std::map<std::size_t, float> means;
        std::string stored;
    };
    const std::map<std::size_t, float> eventish{
        {kEventish, 0.50F}, {kPerson, 0.20F},  {kPet, 0.10F},   {kEvent, 0.30F},
        {kSports, 0.40F},   {kWedding, 0.35F}, {kFamily, 0.90F}};
    auto with = [](std::map<std::size_t, float> m, std::size_t row, float value) {
        m[row] = value;
        return m;
    };
    // In the "all below" case the margins are about -.046, -.052 and -.199, so eventish, nearest
    // its threshold, lends its .40. In the senior case person passes (.30 - .152); senior leads
    // the labels with .9, its alias is stored, and the confidence is the group's .30.
    for (const Case& c : {
             // Margins .0545 / .0477 / -.299: eventish wins; the rejector (.30) is lower; the
             // best eventish label wins, whatever other groups' labels score.
             Case{"eventish", with(eventish, kUnknown, 0.30F), "sports/0.5000/0"},
             Case{"the rejector vetoes", with(eventish, kUnknown, 0.60F), "unknown/0.5000/0"},
             // Every group below its threshold: the confidence of the least negative margin.
             Case{"all below",
                  {{kEventish, 0.40F}, {kPerson, 0.10F}, {kPet, 0.20F}, {kUnknown, 0.0F}},
                  "unknown/0.4000/0"},
             Case{"senior is stored as portrait",
                  {{kPerson, 0.30F}, {kSenior, 0.9F}, {kPortrait, 0.5F}, {kCouples, 0.4F}},
                  "portrait/0.3000/0"},
         }) {
        SCOPED_TRACE(c.name);
        ShootTypeRun r;
        r.store(1, embedding_with(c.means));
        r.run(on(), {uid(1)});
        EXPECT_EQ(r.stored(), c.stored);
        const auto sent = r.classified();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, c.stored.substr(0, c.stored.find('/')));
        EXPECT_TRUE(sent[0].second.is_number());
    }
}

// The group mean is (.40 + .60) / 2 = .50, above the .4455 that the first image alone would miss.
// Image 1 has no event score and counts as 0, so event averages .06; by image 2 alone event would
// beat wedding, .12 to .10.
TEST(ShootTypeTask, TheMeanIsTakenOverTheScoredImagesAndTheRunIsLogged) {
    ShootTypeRun r;
    r.store(1, embedding_with({{kEventish, 0.40F}, {kWedding, 0.2F}}));
    r.store(2, embedding_with({{kEventish, 0.60F}, {kWedding, 0.1F}, {kEvent, 0.12F}}));
    base::log::ScopedCapture capture(Level::Info);
    r.run(on(), {uid(1), uid(2)});
    EXPECT_EQ(r.stored(), "wedding/0.5000/0");  // wedding .15 beats event .06
    EXPECT_TRUE(capture->contains(
        Level::Info, fmt::format("Shoot-type classification started for project {}", uid(1))));
    // The duration stands between this text and the next, so the line is matched in two pieces
    // around it.
    EXPECT_TRUE(capture->contains(Level::Info,
                                  fmt::format("Shoot type for project {} completed in ", uid(1))));
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "ms: wedding (0.500 confidence, 2 images scored, 2 sampled)"));
}

TEST(ShootTypeTask, TheUsersShootTypeIsKeptAndNotAnnounced) {
    ShootTypeRun r;
    ASSERT_TRUE(
        query::projects::set_manual_shoot_type(*r.h.db.conn(), uid(1), std::string("family")).ok());
    // Scores that would store wedding, so an overwrite of the user's choice would show.
    r.store(1, embedding_with({{kEventish, 0.9F}, {kWedding, 0.9F}}));
    base::log::ScopedCapture capture(Level::Info);
    r.run(on(), {uid(1)});
    EXPECT_EQ(r.stored(), "family/none/1");
    EXPECT_TRUE(r.classified().empty());
    EXPECT_TRUE(capture->contains(
        Level::Info,
        fmt::format("Skipping inferred shoot type for project {}: a manual override is set",
                    uid(1))));
}

// With nothing stored and no sender left, the task stops waiting for either photo. A mean over no
// images becomes confidence 0, and unknown is stored and announced like any other result.
TEST(ShootTypeTask, NoEmbeddingsAndAClosedChannelStoreUnknown) {
    ShootTypeRun r;
    base::log::ScopedCapture capture(Level::Info);
    r.run(on(), {uid(1), uid(2)});
    EXPECT_EQ(r.stored(), "unknown/0.0000/0");
    const auto sent = r.classified();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "unknown");
    EXPECT_EQ(sent[0].second, 0.0);
    EXPECT_TRUE(capture->contains(Level::Info, "(0.000 confidence, 0 images scored, 2 sampled)"));
}

// The mean (.5 + .7) / 2 = .6 needs both photos; a task that did not wait would store
// pet/0.5000/0.
TEST(ShootTypeTask, ThePhotosStillBeingAssessedAreWaitedFor) {
    ShootTypeRun r;
    r.store(1, embedding_with({{kPet, 0.5F}, {kEventish, 0.1F}}));
    base::log::ScopedCapture capture(Level::Info);
    auto& db = r.h.db;
    r.run(on(), {uid(1), uid(2)},
          [&db](base::mpsc::Sender<base::Uuid> tx) -> asio::awaitable<void> {
              // Photo 2's assessment ends after the task has read what is stored: its
              // embedding is stored, then the photo is reported.
              auto executor = co_await asio::this_coro::executor;
              // Gives up the thread once, so that the task can do its first read and find photo 2
              // missing. Otherwise the embedding might already be there and the wait would go
              // untested.
              co_await asio::post(executor, asio::use_awaitable);
              // Has to come before the report, which carries only the photo's id: the embedding is
              // found through the database.
              auto stored = query::semantic_embeddings::upsert(
                  *db.conn(), uid(2), embedding_with({{kPet, 0.7F}, {kEventish, 0.1F}}));
              EXPECT_TRUE(stored.ok());
              tx.try_send(uid(2));
              co_return;
          });
    EXPECT_EQ(r.stored(), "pet/0.6000/0");
    EXPECT_TRUE(capture->contains(Level::Info, "2 images scored, 2 sampled)"));
}

// A vector that cannot be scored costs a warning and drops out of the mean. Were it counted as
// zeros, pet would average .25, below its .399 threshold, and the result would be unknown.
TEST(ShootTypeTask, BadSampleImagesAreSkipped) {
    struct Case {
        const char* name;
        std::vector<float> bad;
        std::string message;
    };
    std::vector<float> nan = embedding_with({{kPet, 0.5F}});
    nan[3] = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : {
             Case{"512 values", std::vector<float>(512, 0.1F),
                  "Image embedding has dim 512 but taxonomy expects dim 768"},
             Case{"a NaN", nan,
                  "Image embedding has a non-finite value (NaN) at index 3; refusing to score a "
                  "degenerate embedding"},
         }) {
        SCOPED_TRACE(c.name);
        ShootTypeRun r;
        r.store(1, embedding_with({{kPet, 0.5F}, {kEventish, 0.1F}}));
        // The upsert is expected to take both bad vectors, so the check under test is the one made
        // while scoring.
        r.store(2, c.bad);
        base::log::ScopedCapture capture(Level::Info);
        r.run(on(), {uid(1), uid(2)});
        EXPECT_TRUE(capture->contains(Level::Warn, "Shoot-type scoring failed for sample image"));
        EXPECT_TRUE(capture->contains(Level::Warn, c.message));
        EXPECT_EQ(r.stored(), "pet/0.5000/0");  // the good image alone
        EXPECT_TRUE(capture->contains(Level::Info, "1 images scored, 2 sampled)"));
    }
}

// Configured thresholds are checked against the taxonomy's groups, and one bad entry stops the run
// even beside a good one, as in the rejector case. run still expects success, so the failure has
// to show as a warning and an untouched project.
TEST(ShootTypeTask, ABadConfigurationOnlyCostsAWarning) {
    struct Case {
        const char* name;
        shoot_type::ThresholdMap group_thresholds;
        std::string message;
    };
    for (const Case& c : {
             Case{"an unknown group", {{"party", 0.3F}}, "group_thresholds names party"},
             Case{"a NaN threshold",
                  {{"person", std::numeric_limits<float>::quiet_NaN()}},
                  "group_thresholds[person] must be finite"},
             Case{"the rejector", {{"person", 0.2F}, {"unknown", 0.5F}}, "rejector group unknown"},
         }) {
        SCOPED_TRACE(c.name);
        ShootTypeRun r;
        r.store(1, embedding_with({{kPet, 0.5F}}));
        feature_flags::ShootTypeDetectionConfig config;
        config.group_thresholds = c.group_thresholds;
        base::log::ScopedCapture capture(Level::Info);
        r.run(config, {uid(1)});
        EXPECT_TRUE(capture->contains(Level::Warn, "shoot_type_task failed: "));
        EXPECT_TRUE(capture->contains(Level::Warn, c.message));
        EXPECT_EQ(r.stored(), "none/none/none");
        EXPECT_TRUE(r.classified().empty());
    }
}

TEST(ShootTypeTask, AClassifierThatCannotLoadIsASkip) {
    ShootTypeRun r;
    // One row short of the 15 that the sidecar describes, so load_prompts returns an error.
    r.load = [] {
        return shoot_type::load_prompts(shoot_type::embedded_prompt_sidecar(),
                                        shoot_type::testing::unit_rows(14));
    };
    r.store(1, embedding_with({{kPet, 0.5F}}));
    base::log::ScopedCapture capture(Level::Info);
    r.run(on(), {uid(1)});
    EXPECT_TRUE(
        capture->contains(Level::Warn, "Shoot-type classifier failed to load embedded prompts: "));
    EXPECT_TRUE(capture->contains(Level::Warn, "; skipping"));
    EXPECT_FALSE(capture->contains("shoot_type_task failed"));
    EXPECT_EQ(r.stored(), "none/none/none");
}

TEST(ShootTypeTask, NothingHappensWithoutAConfigurationOrASample) {
    auto caps = std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
    // Shoot type detection becomes available with the semantic embedding model. The check that
    // follows, like the four photos, makes sure the empty sample below comes from the size of 0
    // and not from a missing capability.
    caps->update({std::string(capabilities::ai_model::kSemanticEmbedding)});
    ASSERT_TRUE(caps->has(capabilities::capability::kShootType));
    std::vector<data::Asset> assets;
    for (int n = 1; n <= 4; ++n) assets.push_back(testing::photo(n).asset);

    {
        // Flag off: the task ends at once.
        ShootTypeRun r;
        r.store(1, embedding_with({{kPet, 0.5F}}));
        // Captures down to Trace, since with the flag off not even a low-level line may mention
        // the shoot type; an empty sample, by contrast, is logged as a skip.
        base::log::ScopedCapture capture(Level::Trace);
        r.run(std::nullopt, {uid(1)});
        EXPECT_FALSE(capture->contains("Shoot-type"));
        EXPECT_EQ(r.stored(), "none/none/none");
    }
    {
        // A sample size of 0 samples nothing.
        feature_flags::ShootTypeDetectionConfig config;
        config.sample_size = 0;
        const auto sample = shoot_type::pick_shoot_type_sample(config, *caps, assets);
        EXPECT_TRUE(sample.empty());
        ShootTypeRun r;
        r.store(1, embedding_with({{kPet, 0.5F}}));
        base::log::ScopedCapture capture(Level::Info);
        r.run(config, sample);
        EXPECT_TRUE(capture->contains(
            Level::Info,
            fmt::format("Shoot-type classification skipped for project {}: empty sample", uid(1))));
        EXPECT_EQ(r.stored(), "none/none/none");
        EXPECT_TRUE(r.classified().empty());
    }
}

TEST(ShootTypeTask, WithoutTheCalibratedPromptsNoShootTypeIsStoredOrAnnounced) {
    // The engine's own classifier: this build has no calibrated prompt matrix, so even with
    // embeddings at hand the project gets no shoot type rather than one scored against
    // prompts nobody calibrated.
    ShootTypeRun r;
    // Bypasses load, whose unit rows would let the classifier load and so hide the missing matrix.
    r.engine_services = true;
    r.store(1, embedding_with({{kPet, 0.9F}}));
    r.store(2, embedding_with({{kWedding, 0.9F}}));
    base::log::ScopedCapture capture(Level::Warn);
    r.run(on(), {uid(1), uid(2), uid(3)});
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Shoot-type classifier failed to load embedded prompts: the "
                                  "calibrated prompt matrix is not part of this build; skipping"));
    EXPECT_EQ(r.stored(), "none/none/none");
    EXPECT_TRUE(r.classified().empty());
}

}  // namespace
}  // namespace tavo::engine::scan::project
