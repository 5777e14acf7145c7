#include "people/identity_prototypes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "people/embedding_math.hpp"
#include "people/prototype_similarities.hpp"
#include "people/tests/identity_fixtures.hpp"

namespace tavo::people {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;

constexpr float kPrototypeNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> normalised(std::vector<float> v) {
    std::vector<float> out;
    unit_vector(v, out);
    return out;
}

// ---- slot_prototype

// A track of face 1 (good, along axis 0) and face 2 (along axis 1, changed by the case):
// the prototype is the normalised e0 + e1 when face 2 counts, e0 when it does not.
TEST(SlotPrototypeTest, FaceLimitsDecideWhichFacesCount) {
    struct Case {
        std::string name;
        std::function<void(FaceObservation&)> change;
        bool counts;
    };
    const std::vector<Case> cases{
        {"a good frontal face", [](FaceObservation&) {}, true},
        {"a left profile",
         [](FaceObservation& f) { f.alignment_class = AlignmentClass::LeftProfile; }, true},
        {"a right profile",
         [](FaceObservation& f) { f.alignment_class = AlignmentClass::RightProfile; }, true},
        {"an extreme pose", [](FaceObservation& f) { f.alignment_class = AlignmentClass::Extreme; },
         false},
        {"objness below 0.85", [](FaceObservation& f) { f.objness = 0.84f; }, false},
        {"objness 0.85 (0.8500000238 widened)", [](FaceObservation& f) { f.objness = 0.85f; },
         true},
        {"no main-subject assessment", [](FaceObservation& f) { f.main_subject = 0.0f; }, false},
        // The 32-bit 0.9 widens to 0.8999999762, below the 64-bit limit.
        {"main subject 0.9 in 32 bits", [](FaceObservation& f) { f.main_subject = 0.9f; }, false},
        {"main subject 0.91", [](FaceObservation& f) { f.main_subject = 0.91f; }, true},
        {"focus exactly 20", [](FaceObservation& f) { f.focus_score = 20.0f; }, true},
        {"focus below 20", [](FaceObservation& f) { f.focus_score = 19.9f; }, false},
        {"no focus assessment", [](FaceObservation& f) { f.focus_score = 0.0f; }, false},
        {"area exactly 2500", [](FaceObservation& f) { f.area_px = 2500; }, true},
        {"area 2499", [](FaceObservation& f) { f.area_px = 2499; }, false},
        {"aspect 2.1 (2.0999999 widened)", [](FaceObservation& f) { f.aspect_ratio = 2.1f; }, true},
        {"aspect 2.2", [](FaceObservation& f) { f.aspect_ratio = 2.2f; }, false},
        {"not in view 0.19", [](FaceObservation& f) { f.not_in_view = 0.19f; }, true},
        {"not in view 0.2 in 32 bits (0.2000000030 widened)",
         [](FaceObservation& f) { f.not_in_view = 0.2f; }, false},
        {"a blurred profile",
         [](FaceObservation& f) {
             f.alignment_class = AlignmentClass::LeftProfile;
             f.focus_score = 5.0f;
         },
         false},
        // Damaged assessments: a NaN never fails a comparison outright.
        {"NaN objness", [](FaceObservation& f) { f.objness = kPrototypeNaN; }, true},
        {"NaN main subject", [](FaceObservation& f) { f.main_subject = kPrototypeNaN; }, true},
        {"NaN focus, aspect and not in view",
         [](FaceObservation& f) {
             f.focus_score = kPrototypeNaN;
             f.aspect_ratio = kPrototypeNaN;
             f.not_in_view = kPrototypeNaN;
         },
         true},
        // Damaged embeddings say nothing about the person.
        {"a NaN in the embedding", [](FaceObservation& f) { f.embedding[7] = kPrototypeNaN; },
         false},
        {"an infinity in the embedding",
         [](FaceObservation& f) { f.embedding[0] = std::numeric_limits<float>::infinity(); },
         false},
        {"an embedding of another length", [](FaceObservation& f) { f.embedding.resize(128); },
         false},
    };
    const GlobalMatchingConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceSet faces;
        faces.add(good_face(1, 1, axis(0)));
        c.change(faces.add(good_face(2, 2, axis(1))));
        const FaceCatalog catalog = faces.catalog();
        const std::vector<MatchTrack> tracks{match_track(face_ids({1, 2}), catalog)};
        const Prototype prototype = slot_prototype(tracks, catalog, config);
        ASSERT_TRUE(prototype.has_value());
        const auto expected = c.counts ? normalised(along({{0, 1.0f}, {1, 1.0f}})) : axis(0);
        EXPECT_THAT(*prototype, Pointwise(::testing::FloatEq(), expected));
    }
}

TEST(SlotPrototypeTest, IsAbsentWithoutAUsableFace) {
    struct Case {
        std::string name;
        std::vector<FaceObservation> faces;
        std::vector<std::vector<int>> tracks;
    };
    auto extreme = [](int n) { return good_face(n, n, axis(0), AlignmentClass::Extreme); };
    auto unassessed = [](int n) {
        FaceObservation f = good_face(n, n, axis(0));
        f.main_subject = 0.0f;
        return f;
    };
    auto nan_face = [](int n) {
        FaceObservation f = good_face(n, n, axis(0));
        f.embedding.assign(kDim, kPrototypeNaN);
        return f;
    };
    const std::vector<Case> cases{
        {"no tracks", {good_face(1, 1, axis(0))}, {}},
        {"a track without faces", {good_face(1, 1, axis(0))}, {{}}},
        {"faces unknown to the catalog", {good_face(1, 1, axis(0))}, {{8, 9}}},
        {"only extreme poses", {extreme(1), extreme(2)}, {{1, 2}}},
        {"no main-subject assessments", {unassessed(1), unassessed(2)}, {{1}, {2}}},
        {"only damaged embeddings", {nan_face(1)}, {{1}}},
        {"an empty first embedding", {good_face(1, 1, {}), good_face(2, 2, axis(0))}, {{1, 2}}},
        {"embeddings that cancel out",
         {good_face(1, 1, axis(3)), good_face(2, 2, along({{3, -1.0f}}))},
         {{1}, {2}}},
        {"embeddings whose squares overflow",
         {good_face(1, 1, along({{0, 1e30f}, {1, 1e30f}}))},
         {{1}}},
    };
    const GlobalMatchingConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FaceCatalog catalog(c.faces);
        std::vector<MatchTrack> tracks;
        for (const auto& numbers : c.tracks) {
            std::vector<Uuid> ids;
            for (const int n : numbers) ids.push_back(face_id(n));
            tracks.push_back(match_track(std::move(ids), catalog));
        }
        EXPECT_FALSE(slot_prototype(tracks, catalog, config).has_value());
    }
}

// The prototype is the mean over all good faces of all tracks, so a track with more good
// faces weighs more; the first good face fixes the length.
TEST(SlotPrototypeTest, AveragesEveryGoodFaceOfEveryTrack) {
    FaceSet faces;
    faces.add_run(1, 3, 1, axis(0));
    faces.add(good_face(4, 4, axis(1)));
    faces.add(good_face(5, 5, along({{2, 1.0f}}, 64)));  // another length: left out
    const FaceCatalog catalog = faces.catalog();
    const std::vector<MatchTrack> tracks{match_track(face_ids({1, 2, 3}), catalog),
                                         match_track(face_ids({4, 5, 77}), catalog)};
    const Prototype prototype = slot_prototype(tracks, catalog, GlobalMatchingConfig{});
    ASSERT_TRUE(prototype.has_value());
    EXPECT_THAT(*prototype,
                Pointwise(::testing::FloatEq(), normalised(along({{0, 3.0f}, {1, 1.0f}}))));
    EXPECT_NEAR(std::sqrt(dot_product(*prototype, *prototype)), 1.0f, 1e-6f);
}

// ---- merge_at_threshold

struct Slots {
    std::vector<IdentitySlot> slots;
    std::vector<Prototype> prototypes;
};

// One slot per track, in order, each with its prototype.
Slots slots_of(const std::vector<std::vector<Uuid>>& tracks, const FaceCatalog& catalog) {
    Slots out;
    for (const auto& ids : tracks) {
        IdentitySlot slot;
        slot.tracks.push_back(match_track(ids, catalog));
        slot.photos = slot.tracks.front().photos;
        out.prototypes.push_back(slot_prototype(slot.tracks, catalog, GlobalMatchingConfig{}));
        out.slots.push_back(std::move(slot));
    }
    return out;
}

// Every slot as the numbers of its faces, track after track.
std::vector<std::vector<int>> faces_of(const std::vector<IdentitySlot>& slots) {
    std::vector<std::vector<int>> out;
    for (const IdentitySlot& slot : slots) {
        std::vector<int> numbers;
        for (const MatchTrack& track : slot.tracks) {
            for (const Uuid& id : track.face_ids) numbers.push_back(number_of(id));
        }
        out.push_back(std::move(numbers));
    }
    return out;
}

std::vector<std::vector<int>> merged_at(float threshold, Slots& s, const FaceCatalog& catalog) {
    merge_at_threshold(GlobalMatchingConfig{}, s.slots, s.prototypes, catalog, threshold);
    EXPECT_EQ(s.slots.size(), s.prototypes.size());
    return faces_of(s.slots);
}

TEST(MergeAtThresholdTest, NothingToMergeWithFewerThanTwoPrototypes) {
    FaceSet faces;
    faces.add(good_face(1, 1, axis(0)));
    faces.add(good_face(2, 2, axis(0), AlignmentClass::Extreme));
    const FaceCatalog catalog = faces.catalog();
    Slots none;
    EXPECT_TRUE(merged_at(0.5f, none, catalog).empty());
    // Face 2's slot has no prototype: it never merges, even with an identical face.
    Slots one = slots_of({face_ids({1}), face_ids({2})}, catalog);
    EXPECT_THAT(merged_at(0.5f, one, catalog), ElementsAre(ElementsAre(1), ElementsAre(2)));
    EXPECT_FALSE(one.prototypes[1].has_value());
}

// The cut is at distance 1 - t in 32-bit arithmetic, and a pair exactly there merges.
TEST(MergeAtThresholdTest, MergesAtExactlyTheThresholdAndNotAbove) {
    FaceSet faces;
    faces.add(good_face(1, 1, axis(0)));
    faces.add(good_face(2, 2, at_similarity(0, 0.7f, 1)));
    const FaceCatalog catalog = faces.catalog();
    const Slots start = slots_of({face_ids({1}), face_ids({2})}, catalog);
    const float exact = dot_product(*start.prototypes[0], *start.prototypes[1]);
    struct Case {
        float threshold;
        std::vector<std::vector<int>> expected;
    };
    const std::vector<Case> cases{
        {0.5f, {{1, 2}}},
        {exact, {{1, 2}}},
        {std::nextafter(exact, 2.0f), {{1}, {2}}},
        {0.9f, {{1}, {2}}},
        // Above 1 no distance reaches the cut, not even between identical prototypes.
        {1.01f, {{1}, {2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        Slots s = slots_of({face_ids({1}), face_ids({2})}, catalog);
        EXPECT_EQ(merged_at(c.threshold, s, catalog), c.expected);
    }

    FaceSet twins;
    twins.add(good_face(1, 1, axis(0)));
    twins.add(good_face(2, 2, axis(0)));
    const FaceCatalog twin_catalog = twins.catalog();
    Slots s = slots_of({face_ids({1}), face_ids({2})}, twin_catalog);
    EXPECT_EQ(merged_at(1.01f, s, twin_catalog).size(), 2u);
    EXPECT_EQ(merged_at(1.0f, s, twin_catalog).size(), 1u);
}

// Two faces on one photo are two people, however alike: a group whose tracks share a photo
// is rejected as a whole, not trimmed until it fits.
TEST(MergeAtThresholdTest, ASharedPhotoKeepsTheWholeGroupApart) {
    FaceSet faces;
    faces.add(good_face(1, 1, axis(0)));
    faces.add(good_face(2, 1, at_similarity(0, 0.95f, 1)));  // on face 1's photo
    faces.add(good_face(3, 3, at_similarity(0, 0.95f, 2)));
    const FaceCatalog catalog = faces.catalog();

    Slots pair = slots_of({face_ids({1}), face_ids({2})}, catalog);
    EXPECT_THAT(merged_at(0.8f, pair, catalog), ElementsAre(ElementsAre(1), ElementsAre(2)));

    Slots three = slots_of({face_ids({1}), face_ids({2}), face_ids({3})}, catalog);
    EXPECT_THAT(merged_at(0.8f, three, catalog),
                ElementsAre(ElementsAre(1), ElementsAre(2), ElementsAre(3)));

    // Faces of one track may share a photo with each other: only different tracks count.
    FaceSet same_track;
    same_track.add(good_face(1, 1, axis(0)));
    same_track.add(good_face(2, 1, axis(0)));
    same_track.add(good_face(3, 3, axis(0)));
    const FaceCatalog same_catalog = same_track.catalog();
    Slots s = slots_of({face_ids({1, 2}), face_ids({3})}, same_catalog);
    EXPECT_THAT(merged_at(0.8f, s, same_catalog), ElementsAre(ElementsAre(1, 2, 3)));
}

// Kept slots come first in their old order, merged slots after them in group order, with
// prototypes recomputed from all their faces (not averaged from the members' prototypes).
TEST(MergeAtThresholdTest, KeptSlotsComeFirstAndMergedSlotsGetRecomputedPrototypes) {
    FaceSet faces;
    faces.add_run(1, 3, 1, axis(0));                               // slot 0: three faces
    faces.add(good_face(4, 4, axis(5)));                           // slot 1
    faces.add(good_face(5, 5, at_similarity(0, 0.9f, 1)));         // slot 2, like slot 0
    faces.add(good_face(6, 6, axis(6)));                           // slot 3
    faces.add(good_face(7, 7, at_similarity(6, 0.9f, 7)));         // slot 4, like slot 3
    faces.add(good_face(8, 8, axis(8), AlignmentClass::Extreme));  // slot 5, no prototype
    const FaceCatalog catalog = faces.catalog();
    Slots s = slots_of({face_ids({1, 2, 3}), face_ids({4}), face_ids({5}), face_ids({6}),
                        face_ids({7}), face_ids({8})},
                       catalog);
    const Prototype kept_prototype = s.prototypes[1];
    EXPECT_THAT(
        merged_at(0.8f, s, catalog),
        ElementsAre(ElementsAre(4), ElementsAre(8), ElementsAre(1, 2, 3, 5), ElementsAre(6, 7)));
    EXPECT_EQ(s.prototypes[0], kept_prototype);
    EXPECT_FALSE(s.prototypes[1].has_value());
    auto three_to_one = along({{0, 3.0f}});
    add_into(three_to_one, at_similarity(0, 0.9f, 1));
    ASSERT_TRUE(s.prototypes[2].has_value());
    EXPECT_THAT(*s.prototypes[2], Pointwise(::testing::FloatEq(), normalised(three_to_one)));
    EXPECT_EQ(s.slots[2].photos.size(), 4u);
    EXPECT_TRUE(s.slots[2].photos.contains(photo_id(5)));
}

// Complete linkage keeps C (0.78 to both A and B) out of A and B's cluster at 0.8; the
// merged slot's mean lies at 0.8003 to C, so the next iteration takes C in (C, kept the
// first time, now comes first).
TEST(MergeAtThresholdTest, RepeatsWithTheMergedPrototypesUntilNothingMerges) {
    const float b1 = std::sqrt(1.0f - 0.81f);
    const float c1 = (0.78f - 0.9f * 0.78f) / b1;
    const float c2 = std::sqrt(1.0f - 0.78f * 0.78f - c1 * c1);
    FaceSet faces;
    faces.add(good_face(1, 1, axis(0)));
    faces.add(good_face(2, 2, along({{0, 0.9f}, {1, b1}})));
    faces.add(good_face(3, 3, along({{0, 0.78f}, {1, c1}, {2, c2}})));
    const FaceCatalog catalog = faces.catalog();
    Slots s = slots_of({face_ids({1}), face_ids({2}), face_ids({3})}, catalog);
    ASSERT_LT(dot_product(*s.prototypes[0], *s.prototypes[2]), 0.8f);
    ASSERT_LT(dot_product(*s.prototypes[1], *s.prototypes[2]), 0.8f);
    EXPECT_THAT(merged_at(0.8f, s, catalog), ElementsAre(ElementsAre(3, 1, 2)));
}

// Slot 1 lies as near slot 0 as slot 2 (exactly, along the diagonal of axes 0 and 1): the
// lowest index wins the tie, so slots 0 and 1 merge and slot 2 stays alone.
TEST(MergeAtThresholdTest, EqualDistancesGoToTheLowestIndex) {
    FaceSet faces;
    faces.add(good_face(1, 1, axis(0)));
    faces.add(good_face(2, 2, along({{0, 1.0f}, {1, 1.0f}})));
    faces.add(good_face(3, 3, axis(1)));
    const FaceCatalog catalog = faces.catalog();
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        auto order = reversed ? std::vector{face_ids({3}), face_ids({2}), face_ids({1})}
                              : std::vector{face_ids({1}), face_ids({2}), face_ids({3})};
        Slots s = slots_of(order, catalog);
        ASSERT_EQ(dot_product(*s.prototypes[0], *s.prototypes[1]),
                  dot_product(*s.prototypes[1], *s.prototypes[2]));
        const auto expected = reversed ? std::vector<std::vector<int>>{{1}, {3, 2}}
                                       : std::vector<std::vector<int>>{{3}, {1, 2}};
        EXPECT_EQ(merged_at(0.7f, s, catalog), expected);
    }
}

TEST(MergeAtThresholdTest, ListsOfDifferentLengthsAreLeftAlone) {
    FaceSet faces;
    faces.add(good_face(1, 1, axis(0)));
    faces.add(good_face(2, 2, axis(0)));
    const FaceCatalog catalog = faces.catalog();
    Slots s = slots_of({face_ids({1}), face_ids({2})}, catalog);
    s.prototypes.push_back(s.prototypes[0]);
    merge_at_threshold(GlobalMatchingConfig{}, s.slots, s.prototypes, catalog, 0.5f);
    EXPECT_EQ(s.slots.size(), 2u);
    EXPECT_EQ(s.prototypes.size(), 3u);
}

// Seeded: people as random directions, each seen in several tracks of noisy faces, some
// tracks on shared photos. After a pass, no slot holds two people, no two slots' tracks
// share a photo inside a slot, every track is in exactly one slot, and the similarities
// kept beside the list equal those computed afresh.
TEST(MergeAtThresholdTest, SeededSlotsNeverMixPeopleAndKeepEveryTrack) {
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::uniform_int_distribution<int> photo_of(1, 300);
        auto direction = [&] {
            std::vector<float> v(kDim);
            for (float& x : v) x = normal(rng);
            return normalised(v);
        };
        const int people = 8;
        std::vector<std::vector<float>> person;
        for (int p = 0; p < people; ++p) person.push_back(direction());
        FaceSet faces;
        std::vector<std::vector<Uuid>> tracks;
        std::vector<int> person_of_face(1, -1);
        int next_face = 1;
        for (int t = 0; t < 60; ++t) {
            const int p = t % people;
            std::vector<Uuid> ids;
            const int count = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < count; ++k) {
                std::vector<float> e = person[static_cast<std::size_t>(p)];
                for (float& x : e) x += 0.03f * normal(rng);
                faces.add(good_face(next_face, photo_of(rng), normalised(e)));
                person_of_face.push_back(p);
                ids.push_back(face_id(next_face++));
            }
            tracks.push_back(std::move(ids));
        }
        const FaceCatalog catalog = faces.catalog();
        Slots s = slots_of(tracks, catalog);
        detail::PrototypeSimilarities similarities(s.prototypes);
        for (const float t : GlobalMatchingConfig{}.frontal_thresholds) {
            detail::merge_at_threshold(GlobalMatchingConfig{}, s.slots, s.prototypes, catalog, t,
                                       similarities);
        }
        const detail::PrototypeSimilarities fresh(s.prototypes);
        ASSERT_EQ(similarities.size(), s.prototypes.size());
        for (std::size_t i = 0; i < s.prototypes.size(); ++i) {
            for (std::size_t j = i + 1; j < s.prototypes.size(); ++j) {
                if (s.prototypes[i] && s.prototypes[j]) {
                    EXPECT_EQ(similarities(i, j), fresh(i, j));
                }
            }
        }
        std::size_t track_count = 0;
        for (const IdentitySlot& slot : s.slots) {
            track_count += slot.tracks.size();
            std::set<int> who;
            std::size_t photo_total = 0;
            std::set<Uuid> photos;
            for (const MatchTrack& track : slot.tracks) {
                for (const Uuid& id : track.face_ids) who.insert(person_of_face[number_of(id)]);
                photo_total += track.photos.size();
                photos.insert(track.photos.begin(), track.photos.end());
            }
            EXPECT_EQ(who.size(), 1u);
            if (slot.tracks.size() > 1) {
                EXPECT_EQ(photo_total, photos.size());
            }
        }
        EXPECT_EQ(track_count, tracks.size());
        EXPECT_LT(s.slots.size(), tracks.size());
    }
}

}  // namespace
}  // namespace tavo::people
