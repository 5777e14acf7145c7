#include "people/global_matching.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "people/embedding_math.hpp"
#include "people/tests/identity_fixtures.hpp"
#include "people/tests/recording_progress.hpp"

namespace tavo::people {
namespace {

using namespace testing;
using query::people::MatchedIdentity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Outcome {
    std::vector<std::vector<int>> identities;  // face numbers, in result order
    std::uint64_t advances = 0;
};

// Runs matching on tracks of these face numbers inside an open progress phase, checks the
// indices and returns each identity's faces.
Outcome match(const FaceCatalog& catalog, const std::vector<std::vector<Uuid>>& track_faces,
              const GlobalMatchingConfig& config = {}) {
    std::vector<MatchTrack> tracks;
    for (const auto& ids : track_faces) tracks.push_back(match_track(ids, catalog));
    RecordingProgress progress;
    progress.start_phase(kMatchingProgressSteps, kPeopleProgressStage);
    const std::vector<MatchedIdentity> result =
        match_identities(config, std::move(tracks), catalog, progress);
    Outcome out;
    out.advances = progress.phases.at(0).advances;
    for (std::size_t i = 0; i < result.size(); ++i) {
        EXPECT_EQ(result[i].index, i) << "identity numbers must run 0, 1, 2, ... without gaps";
        out.identities.push_back(numbers_of(result[i].face_ids));
    }
    return out;
}

// Faces 1.. of `count` faces on photos first_photo.., all with this embedding; the ids.
std::vector<Uuid> run(FaceSet& faces, int first, int count, int first_photo,
                      const std::vector<float>& embedding,
                      AlignmentClass alignment = AlignmentClass::Frontal) {
    faces.add_run(first, count, first_photo, embedding, alignment);
    return face_range(first, count);
}

// ---- progress

TEST(MatchIdentitiesTest, AdvancesExactlyFiveStepsOnEveryPath) {
    struct Case {
        std::string name;
        std::function<void(FaceSet&, std::vector<std::vector<Uuid>>&, GlobalMatchingConfig&)> build;
    };
    const std::vector<Case> cases{
        {"no tracks", [](FaceSet&, auto&, auto&) {}},
        {"only tracks without a usable face",
         [](FaceSet& f, auto& t, auto&) {
             t.push_back(run(f, 1, 2, 1, axis(0), AlignmentClass::Extreme));
             t.push_back({});
         }},
        {"one track", [](FaceSet& f, auto& t, auto&) { t.push_back(run(f, 1, 2, 1, axis(0))); }},
        {"both poses joined",
         [](FaceSet& f, auto& t, auto&) {
             t.push_back(run(f, 1, 2, 1, axis(0)));
             t.push_back(run(f, 3, 2, 3, at_similarity(0, 0.85f, 1), AlignmentClass::LeftProfile));
         }},
        {"every stage switched off",
         [](FaceSet& f, auto& t, GlobalMatchingConfig& c) {
             t.push_back(run(f, 1, 2, 1, axis(0)));
             t.push_back(run(f, 3, 2, 3, axis(0), AlignmentClass::LeftProfile));
             c.cross_pose_merge = false;
             c.outlier_removal = false;
             c.frontal_thresholds.clear();
             c.profile_thresholds.clear();
         }},
        {"an identity that outlier removal empties",
         [](FaceSet& f, auto& t, auto&) {
             f.add(good_face(1, 1, axis(0)));
             f.add(good_face(2, 2, axis(1)));
             t.push_back(face_ids({1, 2}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceSet faces;
        std::vector<std::vector<Uuid>> tracks;
        GlobalMatchingConfig config;
        c.build(faces, tracks, config);
        EXPECT_EQ(match(faces.catalog(), tracks, config).advances, 5u);
    }
}

// A cancelled reporter ignores the steps; matching still runs to its result.
TEST(MatchIdentitiesTest, MatchesWhileTheReporterIsCancelled) {
    FaceSet faces;
    const auto track = run(faces, 1, 2, 1, axis(0));
    const FaceCatalog catalog = faces.catalog();
    RecordingProgress progress;
    progress.cancelled = true;
    const auto result = match_identities({}, {match_track(track, catalog)}, catalog, progress);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(progress.ignored_advances, 5u);
}

// ---- seeding and poses

TEST(MatchIdentitiesTest, TracksWithoutAUsableFaceBelongToNoIdentity) {
    FaceSet faces;
    const auto extreme = run(faces, 1, 3, 1, axis(0), AlignmentClass::Extreme);
    FaceObservation& unassessed = faces.add(good_face(4, 4, axis(0)));
    unassessed.main_subject = 0.0f;
    const auto good = run(faces, 5, 2, 5, axis(0));
    const Outcome out = match(faces.catalog(), {extreme, face_ids({4}), {}, good});
    EXPECT_THAT(out.identities, ElementsAre(ElementsAre(5, 6)));
}

// Identities that hold a frontal face come before profile-only ones, whatever the order of
// the tracks.
TEST(MatchIdentitiesTest, FrontalIdentitiesComeFirst) {
    FaceSet faces;
    const auto profile = run(faces, 1, 2, 1, axis(3), AlignmentClass::RightProfile);
    const auto frontal_a = run(faces, 3, 2, 3, axis(0));
    const auto profile_b = run(faces, 5, 1, 5, axis(4), AlignmentClass::LeftProfile);
    const auto frontal_b = run(faces, 6, 1, 6, axis(1));
    const Outcome out = match(faces.catalog(), {profile, frontal_a, profile_b, frontal_b});
    EXPECT_THAT(out.identities,
                ElementsAre(ElementsAre(3, 4), ElementsAre(6), ElementsAre(1, 2), ElementsAre(5)));
}

// A profile slot at 0.85 joins the frontal slot at the first cross-pose threshold; its
// tracks end up after the frontal ones. Without the cross-pose stage they stay two people.
TEST(MatchIdentitiesTest, JoinsAProfileSlotToAFrontalOne) {
    FaceSet faces;
    const auto profile =
        run(faces, 1, 2, 1, at_similarity(0, 0.85f, 1), AlignmentClass::LeftProfile);
    const auto frontal = run(faces, 3, 3, 3, axis(0));
    const FaceCatalog catalog = faces.catalog();
    EXPECT_THAT(match(catalog, {profile, frontal}).identities,
                ElementsAre(ElementsAre(3, 4, 5, 1, 2)));
    GlobalMatchingConfig no_cross_pose;
    no_cross_pose.cross_pose_merge = false;
    EXPECT_THAT(match(catalog, {profile, frontal}, no_cross_pose).identities,
                ElementsAre(ElementsAre(3, 4, 5), ElementsAre(1, 2)));
}

// A person's profile and frontal tracks may share a photo or two in a long shoot (a
// tracking split): a share that is tiny against many photos is tolerated.
TEST(MatchIdentitiesTest, ToleratesATinyShareOfPhotosAcrossPoses) {
    struct Case {
        std::string name;
        int frontal_photos;
        int profile_photos;
        int shared;
        std::function<void(GlobalMatchingConfig&)> change;
        bool joined;
    };
    const std::vector<Case> cases{
        {"60 and 50 sharing 1 (1/110, 109 photos)", 60, 50, 1, [](auto&) {}, true},
        {"20 and 20 sharing 1 (0.025)", 20, 20, 1, [](auto&) {}, false},
        {"4 and 5 sharing 1 (1/9)", 4, 5, 1, [](auto&) {}, false},
        {"60 and 50 sharing 2 (2/110)", 60, 50, 2, [](auto&) {}, true},
        {"60 and 50 sharing 3 (3/110)", 60, 50, 3, [](auto&) {}, false},
        {"4 and 5 sharing none", 4, 5, 0, [](auto&) {}, true},
        {"tolerance off", 60, 50, 1, [](GlobalMatchingConfig& c) { c.tolerant_merge = false; },
         false},
        {"fewer photos together than asked", 60, 50, 1,
         [](GlobalMatchingConfig& c) { c.tolerant_merge_min_photos = 110; }, false},
        {"exactly as many photos together as asked", 60, 50, 1,
         [](GlobalMatchingConfig& c) { c.tolerant_merge_min_photos = 109; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceSet faces;
        // Frontal faces on photos 1..F, profile faces on photos F - shared + 1 ...
        const auto frontal = run(faces, 1, c.frontal_photos, 1, axis(0));
        const auto profile = run(faces, 1000, c.profile_photos, c.frontal_photos - c.shared + 1,
                                 at_similarity(0, 0.85f, 1), AlignmentClass::RightProfile);
        GlobalMatchingConfig config;
        c.change(config);
        const Outcome out = match(faces.catalog(), {frontal, profile}, config);
        EXPECT_EQ(out.identities.size(), c.joined ? 1u : 2u);
    }
}

// Two profile-only slots are never joined across poses, even where a frontal slot would be:
// here a tolerated share of photos kept them apart while profiles merged among themselves.
TEST(MatchIdentitiesTest, NeverJoinsTwoProfileOnlySlots) {
    FaceSet faces;
    const auto first = run(faces, 1, 60, 1, axis(0), AlignmentClass::LeftProfile);
    const auto second =
        run(faces, 1000, 50, 60, at_similarity(0, 0.85f, 1), AlignmentClass::RightProfile);
    const Outcome out = match(faces.catalog(), {first, second});
    ASSERT_EQ(out.identities.size(), 2u);
    EXPECT_EQ(out.identities[0].size(), 60u);
}

// Slot 2 (a profile on the diagonal of axes 0 and 1) is as similar to frontal slot 0 as to
// frontal slot 1: the tie goes to the lower first position, and the lower position absorbs.
TEST(MatchIdentitiesTest, EqualSimilaritiesGoToTheLowerPositions) {
    FaceSet faces;
    const auto f0 = run(faces, 1, 1, 1, axis(0));
    const auto f1 = run(faces, 2, 1, 2, axis(1));
    const auto p2 = run(faces, 3, 1, 3, along({{0, 1.0f}, {1, 1.0f}}), AlignmentClass::LeftProfile);
    EXPECT_THAT(match(faces.catalog(), {f0, f1, p2}).identities,
                ElementsAre(ElementsAre(1, 3), ElementsAre(2)));
    EXPECT_THAT(match(faces.catalog(), {f1, f0, p2}).identities,
                ElementsAre(ElementsAre(2, 3), ElementsAre(1)));
}

// The cross-pose prototype of a joined slot weighs each side by its number of faces, and
// its similarities are computed again at the next threshold. A one-face profile on the
// diagonal of axes 0 and 1 joins the frontal slot at 0.7. With ten frontal faces the join
// lies at (0.9978, 0.0659), where a second profile at (0.56, -0.4, ...) finds 0.532 and
// joins at 0.5; with one frontal face the join lies at (0.924, 0.383) and the second
// profile finds 0.364 there (its 0.56 to the frontal slot before the join no longer holds).
TEST(MatchIdentitiesTest, CrossPoseJoinsWeighSlotsByTheirFaces) {
    for (const int frontal_faces : {10, 1}) {
        SCOPED_TRACE(frontal_faces);
        FaceSet faces;
        const auto frontal = run(faces, 1, frontal_faces, 1, axis(0));
        const auto diagonal =
            run(faces, 20, 1, 20, along({{0, 1.0f}, {1, 1.0f}}), AlignmentClass::LeftProfile);
        const float rest = std::sqrt(1.0f - 0.56f * 0.56f - 0.4f * 0.4f);
        const auto second = run(faces, 30, 1, 30, along({{0, 0.56f}, {1, -0.4f}, {2, rest}}),
                                AlignmentClass::RightProfile);
        const Outcome out = match(faces.catalog(), {frontal, diagonal, second});
        if (frontal_faces == 10) {
            ASSERT_EQ(out.identities.size(), 1u);
            EXPECT_EQ(out.identities[0].size(), 12u);
        } else {
            EXPECT_THAT(out.identities, ElementsAre(ElementsAre(1, 20), ElementsAre(30)));
        }
    }
}

// ---- outliers and the result filter

TEST(MatchIdentitiesTest, RemovesFacesUnlikeMostOfTheirIdentity) {
    struct Case {
        std::string name;
        std::function<void(FaceSet&, std::vector<std::vector<Uuid>>&, GlobalMatchingConfig&)> build;
        std::vector<std::vector<int>> expected;
    };
    const std::vector<Case> cases{
        {"a third face unlike the other two",
         [](FaceSet& f, auto& t, auto&) {
             f.add(good_face(1, 1, axis(0)));
             f.add(good_face(2, 2, at_similarity(0, 0.9f, 1)));
             f.add(good_face(3, 3, axis(5)));
             t.push_back(face_ids({1, 2, 3}));
         },
         {{1, 2}}},
        {"two unlike faces: both go, and the identity with them",
         [](FaceSet& f, auto& t, auto&) {
             t.push_back(run(f, 1, 2, 1, axis(3)));
             f.add(good_face(3, 3, axis(0)));
             f.add(good_face(4, 4, along({{0, 0.09f}, {1, 0.99f}})));
             t.push_back(face_ids({3, 4}));
             t.push_back(run(f, 5, 1, 5, axis(6)));
         },
         {{1, 2}, {5}}},
        {"similarity 0.1 is not unlike",
         [](FaceSet& f, auto& t, auto&) {
             f.add(good_face(1, 1, axis(0)));
             f.add(good_face(2, 2, along({{0, 0.1f}, {1, 0.99f}})));
             t.push_back(face_ids({1, 2}));
         },
         {{1, 2}}},
        {"outlier removal off",
         [](FaceSet& f, auto& t, GlobalMatchingConfig& c) {
             f.add(good_face(1, 1, axis(0)));
             f.add(good_face(2, 2, axis(1)));
             t.push_back(face_ids({1, 2}));
             c.outlier_removal = false;
         },
         {{1, 2}}},
        {"fewer faces than the minimum",
         [](FaceSet& f, auto& t, GlobalMatchingConfig& c) {
             f.add(good_face(1, 1, axis(0)));
             f.add(good_face(2, 2, axis(1)));
             t.push_back(face_ids({1, 2}));
             c.outlier_min_faces = 3;
         },
         {{1, 2}}},
        {"faces unknown to the catalog neither count nor go",
         [](FaceSet& f, auto& t, auto&) {
             f.add(good_face(1, 1, axis(0)));
             t.push_back(face_ids({1, 90, 91}));
         },
         {{1, 90, 91}}},
        // Faces 10 to 13 count for no prototype (no main-subject assessment) but outnumber
        // the two good faces, which are then the ones unlike most of the identity.
        {"a track whose faces are all outliers goes; its identity keeps the rest",
         [](FaceSet& f, auto& t, auto&) {
             f.add(good_face(1, 1, axis(0)));
             for (int n = 10; n <= 13; ++n) f.add(good_face(n, n, axis(5))).main_subject = 0.0f;
             f.add(good_face(3, 3, axis(0)));
             t.push_back(face_ids({1, 10, 11, 12, 13}));
             t.push_back(face_ids({3}));
         },
         {{10, 11, 12, 13}}},
        {"the photos of an identity shrink with its faces",
         [](FaceSet& f, auto& t, GlobalMatchingConfig& c) {
             f.add(good_face(1, 1, axis(0)));
             f.add(good_face(2, 1, at_similarity(0, 0.9f, 1)));
             f.add(good_face(3, 3, axis(5)));
             t.push_back(face_ids({1, 2, 3}));
             c.min_identity_photos = 2;
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceSet faces;
        std::vector<std::vector<Uuid>> tracks;
        GlobalMatchingConfig config;
        c.build(faces, tracks, config);
        EXPECT_EQ(match(faces.catalog(), tracks, config).identities, c.expected);
    }
}

// Identities short of faces or photos are left out, and the numbers close up behind them.
TEST(MatchIdentitiesTest, LeavesOutSmallIdentitiesWithoutGapsInTheNumbers) {
    FaceSet faces;
    const auto three = run(faces, 1, 3, 1, axis(0));
    const auto one = run(faces, 4, 1, 4, axis(1));
    const auto two_on_one_photo = std::vector{face_id(5), face_id(6)};
    faces.add(good_face(5, 5, axis(2)));
    faces.add(good_face(6, 5, at_similarity(2, 0.9f, 3)));
    const auto profile_two = run(faces, 7, 2, 7, axis(8), AlignmentClass::LeftProfile);
    const FaceCatalog catalog = faces.catalog();
    const std::vector tracks{three, one, two_on_one_photo, profile_two};

    EXPECT_EQ(match(catalog, tracks).identities.size(), 4u);
    GlobalMatchingConfig two_faces;
    two_faces.min_identity_faces = 2;
    EXPECT_THAT(match(catalog, tracks, two_faces).identities,
                ElementsAre(ElementsAre(1, 2, 3), ElementsAre(5, 6), ElementsAre(7, 8)));
    GlobalMatchingConfig two_photos;
    two_photos.min_identity_photos = 2;
    EXPECT_THAT(match(catalog, tracks, two_photos).identities,
                ElementsAre(ElementsAre(1, 2, 3), ElementsAre(7, 8)));
}

// ---- damaged input

TEST(MatchIdentitiesTest, DamagedFacesNeitherCrashNorGluePeopleTogether) {
    FaceSet faces;
    std::vector<float> nan_embedding(kDim, kNaN);
    faces.add(good_face(1, 1, nan_embedding));  // a face tracking kept on its own
    const auto a = run(faces, 2, 2, 2, axis(0));
    faces.add(good_face(4, 4, nan_embedding));
    const auto b = run(faces, 5, 2, 5, axis(1));
    const auto a_again = run(faces, 7, 2, 7, at_similarity(0, 0.95f, 2));
    FaceObservation& damaged = faces.add(good_face(9, 9, axis(0)));
    damaged.objness = kNaN;
    damaged.focus_score = kNaN;
    const FaceCatalog catalog = faces.catalog();
    std::vector<Uuid> a_with_nan = a;
    a_with_nan.push_back(face_id(4));
    const Outcome out = match(catalog, {face_ids({1}), a_with_nan, b, a_again, face_ids({9})});
    // The lone NaN face forms no identity. Inside a track it stays with its person: it is
    // unlike no one (a NaN compares as nothing), so it is no outlier.
    // The merged slot follows the slot it left untouched.
    EXPECT_THAT(out.identities, ElementsAre(ElementsAre(5, 6), ElementsAre(2, 3, 4, 7, 8, 9)));
}

// ---- seeded properties

struct Person {
    std::vector<float> frontal;
    std::vector<float> profile;
};

struct Shoot {
    FaceSet faces;
    std::vector<std::vector<Uuid>> tracks;
    std::map<int, int> person_of_face;
    std::set<int> glued;        // faces tracking put into another person's track
    std::set<int> unusable;     // faces of tracks with no usable face
    std::set<int> people_seen;  // people with at least one usable track
};

// `count` orthonormal random directions (Gram-Schmidt over Gaussian vectors): the faces of
// different people then stay below the outlier similarity of 0.1, as they do for real
// embeddings of strangers, so a stray face is told apart by its similarities alone.
std::vector<std::vector<float>> orthonormal(std::size_t count, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> out;
    while (out.size() < count) {
        std::vector<float> v(kDim);
        for (float& x : v) x = normal(rng);
        for (const auto& u : out) {
            const float d = dot_product(v, u);
            for (std::size_t k = 0; k < kDim; ++k) v[k] -= d * u[k];
        }
        std::vector<float> unit;
        unit_vector(v, unit);
        out.push_back(std::move(unit));
    }
    return out;
}

std::vector<float> noisy(const std::vector<float>& v, float sigma, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, sigma);
    std::vector<float> e = v;
    for (float& x : e) x += normal(rng);
    std::vector<float> out;
    unit_vector(e, out);
    return out;
}

// Scenes of twelve photos; each scene shows a few people, each on some of its photos, in one
// track or split into two over separate photos. Tracks are frontal, profile or mixed, some
// faces extreme poses, some tracks nothing but extreme poses, and now and then tracking put
// one face of another person into a track.
Shoot shoot(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int people = 12;
    const auto directions = orthonormal(2 * people, rng);
    std::vector<Person> cast;
    for (int p = 0; p < people; ++p) {
        // A profile view: the frontal direction turned towards a side of its own.
        const auto& side = directions[static_cast<std::size_t>(people + p)];
        std::vector<float> turned = directions[static_cast<std::size_t>(p)];
        for (std::size_t k = 0; k < kDim; ++k) turned[k] += 0.6f * side[k];
        std::vector<float> profile;
        unit_vector(turned, profile);
        cast.push_back({directions[static_cast<std::size_t>(p)], std::move(profile)});
    }
    Shoot out;
    int next_face = 1;
    int next_photo = 1;
    for (int scene = 0; scene < 25; ++scene) {
        const int first_photo = next_photo;
        next_photo += 12;
        std::vector<int> present;
        for (int p = 0; p < people; ++p) {
            if (unit(rng) < 0.4) present.push_back(p);
        }
        for (const int p : present) {
            std::vector<int> photos;
            for (int ph = 0; ph < 12; ++ph) {
                if (unit(rng) < 0.6) photos.push_back(first_photo + ph);
            }
            if (photos.empty()) photos.push_back(first_photo);
            std::vector<std::vector<int>> parts{photos};
            if (photos.size() >= 4 && unit(rng) < 0.3) {
                const auto half = static_cast<std::ptrdiff_t>(photos.size() / 2);
                parts = {std::vector<int>(photos.begin(), photos.begin() + half),
                         std::vector<int>(photos.begin() + half, photos.end())};
            }
            for (const auto& part : parts) {
                const double kind = unit(rng);
                const bool all_extreme = kind < 0.05;
                const bool profile = kind >= 0.05 && kind < 0.3;
                const bool mixed = kind >= 0.3 && kind < 0.4;
                std::vector<Uuid> ids;
                std::vector<int> own;
                int usable = 0;
                for (std::size_t i = 0; i < part.size(); ++i) {
                    AlignmentClass alignment = AlignmentClass::Frontal;
                    if (profile || (mixed && i % 2 == 1)) alignment = AlignmentClass::LeftProfile;
                    if (all_extreme || unit(rng) < 0.1) alignment = AlignmentClass::Extreme;
                    if (alignment != AlignmentClass::Extreme) ++usable;
                    const auto& base = alignment == AlignmentClass::LeftProfile
                                           ? cast[static_cast<std::size_t>(p)].profile
                                           : cast[static_cast<std::size_t>(p)].frontal;
                    out.faces.add(
                        good_face(next_face, part[i], noisy(base, 0.02f, rng), alignment));
                    out.person_of_face[next_face] = p;
                    own.push_back(next_face);
                    ids.push_back(face_id(next_face++));
                }
                // A stray face only in a long track, where the track's own faces keep its
                // prototype on its own person (a stray face in a track of two would pull the
                // prototype halfway to its person, and the track's faces with it).
                if (usable >= 5 && unit(rng) < 0.3) {
                    const int other = (p + 1 + static_cast<int>(rng() % (people - 1))) % people;
                    out.faces.add(good_face(
                        next_face, part[0],
                        noisy(cast[static_cast<std::size_t>(other)].frontal, 0.02f, rng)));
                    out.person_of_face[next_face] = other;
                    out.glued.insert(next_face);
                    ids.insert(ids.begin() + 1, face_id(next_face++));
                }
                if (usable == 0) {
                    out.unusable.insert(own.begin(), own.end());
                } else {
                    out.people_seen.insert(p);
                }
                out.tracks.push_back(std::move(ids));
            }
        }
    }
    return out;
}

TEST(MatchIdentitiesTest, SeededShootsGiveOneIdentityPerPersonAndEveryFaceOnce) {
    for (const std::uint32_t seed : {11u, 12u, 13u, 14u, 15u, 16u}) {
        SCOPED_TRACE(seed);
        const Shoot s = shoot(seed);
        const FaceCatalog catalog = s.faces.catalog();
        const Outcome out = match(catalog, s.tracks);
        EXPECT_EQ(out.advances, 5u);

        std::set<int> placed;
        std::set<int> people_found;
        for (const auto& identity : out.identities) {
            std::set<int> who;
            for (const int face : identity) {
                EXPECT_TRUE(placed.insert(face).second) << "face " << face << " placed twice";
                who.insert(s.person_of_face.at(face));
            }
            EXPECT_EQ(who.size(), 1u) << "an identity mixes two people";
            if (!who.empty()) {
                EXPECT_TRUE(people_found.insert(*who.begin()).second)
                    << "person " << *who.begin() << " split over two identities";
            }
        }
        EXPECT_EQ(people_found, s.people_seen);
        for (const auto& [face, person] : s.person_of_face) {
            const bool expected = s.unusable.count(face) == 0 && s.glued.count(face) == 0;
            EXPECT_EQ(placed.count(face) == 1, expected) << "face " << face;
        }
        // The same input gives the same identities.
        EXPECT_EQ(match(catalog, s.tracks).identities, out.identities);
    }
}

}  // namespace
}  // namespace tavo::people
