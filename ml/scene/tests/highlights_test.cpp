// Highlights selection: dropping unusable embeddings with its warning, key sets, time
// segments, standalone candidates, chaining of neighbouring clusters and the primary.

#include "ml/scene/highlights.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ml/scene/clustering.hpp"
#include "ml/scene/tests/scene_fixtures.hpp"

namespace tavo::ml::scene {
namespace {

using testing::at;

// Candidate ids are their letters: id('a') is ...0061.
base::Uuid id(char c) {
    base::Uuid::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(c);
    return base::Uuid(bytes);
}

struct Shot {
    char name;
    std::int64_t time_ms;
    double degrees = 0;
    float score = 0.5F;
    bool standalone = false;
    std::optional<std::string> orientation = "landscape";
    std::optional<std::string> serial = "S1";
};

std::vector<HighlightCandidate> candidates_of(const std::vector<Shot>& shots) {
    std::vector<HighlightCandidate> out;
    for (const auto& s : shots) {
        HighlightCandidate c;
        c.embedding = at(s.degrees);
        c.camera_serial = s.serial;
        c.orientation = s.orientation;
        c.asset_id = id(s.name);
        c.capture_time = s.time_ms;
        c.score = s.score;
        c.standalone = s.standalone;
        out.push_back(std::move(c));
    }
    return out;
}

// Each group as its members' letters, with the primary's letter after a colon.
std::vector<std::string> groups_of(const std::vector<HighlightGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
        std::string text;
        for (const auto& m : g.member_asset_ids) text.push_back(static_cast<char>(m.bytes()[15]));
        text += ':';
        text.push_back(static_cast<char>(g.primary_asset_id.bytes()[15]));
        out.push_back(text);
    }
    return out;
}

feature_flags::ShootHighlightsSettings defaults() { return {}; }

std::vector<std::string> select(const std::vector<Shot>& shots,
                                const feature_flags::ShootHighlightsSettings& params = defaults()) {
    return groups_of(select_highlights(candidates_of(shots), params));
}

constexpr std::int64_t kGap = 6'000'000;  // the default 6000 s, in milliseconds

TEST(SelectHighlights, Groups) {
    using Groups = std::vector<std::string>;
    const auto none = std::optional<std::string>{};
    struct Case {
        std::string name;
        std::vector<Shot> shots;
        Groups expected;
    };
    const Case cases[] = {
        {"no candidates", {}, {}},
        {"one candidate", {{'a', 0}}, {"a:a"}},
        {"similar neighbours form one group", {{'a', 0}, {'b', 1000, 10}}, {"ab:a"}},
        // 0, 30 and 60 degrees: neighbours are alike (0.87 >= 0.75), the ends are not
        // (0.5). In one segment the chain clusters together; cut after b, the cluster
        // {a, b} is represented by its best photo a, which is unlike c.
        {"6000 s apart stays in one segment",
         {{'a', 0, 0, 0.9F}, {'b', 1000, 30, 0.1F}, {'c', 1000 + kGap, 60}},
         {"abc:a"}},
        {"6000.001 s apart splits",
         {{'a', 0, 0, 0.9F}, {'b', 1000, 30, 0.1F}, {'c', 1001 + kGap, 60}},
         {"ab:a", "c:c"}},
        // Portrait a and c are neighbours in their key set and cluster; landscape b,
        // taken between them, is unlike both.
        {"key sets cluster apart",
         {{'a', 0, 0, 0.5F, false, "portrait"},
          {'b', 1000, 80},
          {'c', 2000, 0, 0.5F, false, "portrait"}},
         {"ac:a", "b:b"}},
        // The same photos in one key set: three clusters, none alike.
        {"one key set", {{'a', 0, 0}, {'b', 1000, 80}, {'c', 2000, 0}}, {"a:a", "b:b", "c:c"}},
        // Clusters of different key sets still chain, and a group lists its members by
        // capture time.
        {"chained across key sets, by capture time",
         {{'a', 0, 0, 0.5F, false, "portrait"},
          {'b', 1000, 0, 0.9F},
          {'c', 2000, 0, 0.5F, false, "portrait"}},
         {"abc:b"}},
        {"different serials chain too",
         {{'a', 0, 0, 0.5F, false, "landscape", none},
          {'b', 1000, 5, 0.5F, false, "landscape", "S2"}},
         {"ab:a"}},
        // The standalone candidate stands alone and separates a from d: they are
        // compared with it, not with each other.
        {"a standalone candidate separates its neighbours",
         {{'a', 0}, {'s', 1000, 0, 0.1F, true}, {'d', 2000 + kGap}},
         {"a:a", "s:s", "d:d"}},
        {"without it they chain", {{'a', 0}, {'d', 2000 + kGap}}, {"ad:a"}},
        // In the clustering it still bridges a and d (window 2): they stay one cluster.
        {"a standalone candidate bridges in the clustering",
         {{'a', 0, 0}, {'s', 1000, 30, 0.1F, true}, {'d', 2000, 60}},
         {"ad:a", "s:s"}},
        {"the earlier of equal scores is the primary",
         {{'a', 0, 0, 0.5F}, {'b', 1000, 0, 0.9F}, {'c', 2000, 0, 0.9F}},
         {"abc:b"}},
        {"equal times go by position",
         {{'c', 5000, 0, 0.9F}, {'a', 5000, 0, 0.9F}, {'b', 4000, 0, 0.1F}},
         {"bca:c"}},
        {"negative and extreme times",
         {{'a', INT64_MIN, 0}, {'b', INT64_MAX, 0}, {'c', -5, 90}},
         {"a:a", "c:c", "b:b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select(c.shots), c.expected) << c.name;
    }
}

TEST(SelectHighlights, ChainingAtExactlyTheThreshold) {
    // a and b sit in two segments (two clusters); their similarity is the threshold.
    const std::vector<Shot> shots = {{'a', 0, 0}, {'b', 1 + kGap, 40}};
    const float s = cosine_similarity(at(0), at(40));
    auto params = defaults();
    params.similarity_threshold = s;
    EXPECT_EQ(select(shots, params), (std::vector<std::string>{"ab:a"}));
    params.similarity_threshold = std::nextafter(s, 1.0F);
    EXPECT_EQ(select(shots, params), (std::vector<std::string>{"a:a", "b:b"}));
}

TEST(SelectHighlights, WindowAndGapSettings) {
    // A wider window clusters over the unlike photo in the middle.
    const std::vector<Shot> shots = {{'a', 0, 0, 0.9F}, {'b', 1000, 90}, {'c', 2000, 1}};
    EXPECT_EQ(select(shots), (std::vector<std::string>{"a:a", "b:b", "c:c"}));
    auto wide = defaults();
    wide.temporal_window_size = 3;
    EXPECT_EQ(select(shots, wide), (std::vector<std::string>{"ac:a", "b:b"}));
    // A gap of 1 ms (0.001 s) cuts photos 2 ms apart; the chain then compares best photos.
    auto tight = defaults();
    tight.partition_time_gap_seconds = 0.001F;
    const std::vector<Shot> close = {{'a', 0, 0, 0.9F}, {'b', 1, 30, 0.1F}, {'c', 3, 60}};
    EXPECT_EQ(select(close, tight), (std::vector<std::string>{"ab:a", "c:c"}));
}

TEST(SelectHighlights, DropsUnusableEmbeddingsWithOneWarning) {
    base::log::ScopedCapture capture(base::log::Level::Trace);
    {
        auto candidates = candidates_of({});
        EXPECT_TRUE(select_highlights(candidates, defaults()).empty());
        EXPECT_EQ(capture->count(base::log::Level::Warn), 0u);
    }
    {
        std::vector<HighlightCandidate> candidates;
        for (int i = 0; i < 11; ++i) {
            HighlightCandidate c;
            c.embedding.assign(i == 10 ? 384 : 512, 0.5F);
            c.asset_id = id(static_cast<char>('a' + i));
            c.capture_time = i * 1000;
            candidates.push_back(std::move(c));
        }
        const auto valid = valid_candidate_indices(candidates);
        EXPECT_EQ(valid, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        const auto records = capture->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, base::log::Level::Warn);
        EXPECT_EQ(records[0].target, "tavo_ai_ml::highlights");
        EXPECT_EQ(records[0].message,
                  "highlights: dropped candidates with a mismatched or non-finite embedding");
        EXPECT_EQ(records[0].fields,
                  (base::log::Fields{{"dropped", "1"}, {"expected_dim", "512"}}));
        capture->clear();

        const auto groups = select_highlights(candidates, defaults());
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].member_asset_ids.size(), 10u);
        EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
        capture->clear();
    }
    {
        // Five of each length: the larger wins.
        std::vector<HighlightCandidate> candidates(10);
        for (std::size_t i = 0; i < 10; ++i)
            candidates[i].embedding.assign(i % 2 ? 512 : 384, 1.0F);
        EXPECT_EQ(valid_candidate_indices(candidates), (std::vector<std::size_t>{1, 3, 5, 7, 9}));
        capture->clear();
    }
    {
        // A NaN or infinite component drops a candidate of the right length.
        auto candidates = candidates_of({{'a', 0}, {'b', 1000}, {'c', 2000}, {'d', 3000}});
        candidates[1].embedding[1] = std::nanf("");
        candidates[3].embedding[0] = INFINITY;
        EXPECT_EQ(groups_of(select_highlights(candidates, defaults())),
                  (std::vector<std::string>{"ac:a"}));
        const auto records = capture->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].fields, (base::log::Fields{{"dropped", "2"}, {"expected_dim", "2"}}));
        capture->clear();
    }
    {
        auto candidates = candidates_of({{'a', 0}});
        candidates[0].embedding[0] = std::nanf("");
        EXPECT_TRUE(select_highlights(candidates, defaults()).empty());
    }
}

}  // namespace
}  // namespace tavo::ml::scene
