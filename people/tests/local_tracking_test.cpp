/*
 * Checks track_faces_in_scene on hand-built scenes, two large ones and 200 random ones. Scene
 * turns face drafts into observations and photos, track() runs the tracker over them, and
 * numbers() reduces the result to a map from track id to face numbers that can be compared with an
 * expected map. Faces are numbered across the whole scene in the order they are added, so the
 * expected numbers depend on the order of photos and of faces within them. Embeddings are built
 * from chosen weights on separate axes, which lets a similarity be read off the test data
 * directly.
 */
#include "people/local_tracking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavo::people {
namespace {

using ::testing::ElementsAre;

// Face n is id(0, n), photo n id(1, n).
Uuid id(std::uint8_t kind, int n) {
    // The kind in byte 0 keeps face n and photo n distinct. The number sits in the last four
    // bytes, highest byte first: n = 258 gives bytes[14] = 1 and bytes[15] = 2.
    Uuid::Bytes bytes{};
    bytes[0] = kind;
    for (int i = 0; i < 4; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(bytes);
}

// Inverse of id() for either kind: it reads bytes 12 to 15 from the highest down, so 1 and 2 in
// the last two become 1 * 256 + 2 = 258. Byte 0 is ignored, so a photo id would give a number too.
int number_of(const Uuid& face) {
    int n = 0;
    for (int i = 12; i < 16; ++i) n = (n << 8) | face.bytes()[i];
    return n;
}

constexpr std::size_t kDim = 512;
constexpr float kTrackingNaN = std::numeric_limits<float>::quiet_NaN();

// sum of weight x (unit vector along axis), in kDim values.
std::vector<float> along(std::initializer_list<std::pair<std::size_t, float>> parts,
                         std::size_t dim = kDim) {
    // Weights on the same axis add up, and nothing is normalized: {0, 0.95} with {1, 0.75} has
    // length of about 1.21. Every axis must be below dim, as the index is not checked.
    std::vector<float> v(dim, 0.0f);
    for (const auto& [axis, weight] : parts) v[axis] += weight;
    return v;
}

// A unit vector whose dot product with axis `axis` is `similarity`, the rest along `other`.
std::vector<float> at_similarity(std::size_t axis, float similarity, std::size_t other) {
    // For 0.6 this gives weights 0.6 and 0.8, and 0.36 + 0.64 = 1. The similarity must lie in [-1,
    // 1], or the root is NaN, and the two axes must differ, or both weights land on one.
    return along({{axis, similarity}, {other, std::sqrt(1.0f - similarity * similarity)}});
}

// The tests fill this by position, so the order of the fields matters: the fifth value is objness,
// the sixth main_subject, the seventh focus. The defaults pass the default quality filter, and two
// faces left at the default place count as standing still.
struct FaceDraft {
    std::vector<float> embedding;
    float x = 0.5f;
    float y = 0.5f;
    float side = 0.1f;
    float objness = 0.95f;
    float main_subject = 0.95f;
    float focus = 0.0f;
};

// A scene built photo by photo. Faces are numbered from 1 in the order they are added.
class Scene {
  public:
    // Takes the drafts by value, so a caller can add the same list again, as the crowd test does.
    // The reference returned allows chaining; a chain that starts from a temporary Scene has to be
    // copied within the same expression, as the Case initializers do.
    Scene& photo(std::vector<FaceDraft> faces) {
        PhotoFaces photo{id(1, static_cast<int>(photos_.size())), {}};
        for (auto& draft : faces) {
            FaceObservation o;
            o.face_id = id(0, static_cast<int>(faces_.size()) + 1);
            o.asset_id = photo.asset_id;
            o.embedding = std::move(draft.embedding);
            o.center_x = draft.x;
            o.center_y = draft.y;
            o.width = draft.side;
            o.height = draft.side;
            o.objness = draft.objness;
            o.main_subject = draft.main_subject;
            o.focus_score = draft.focus;
            // Must come before the push_back below: the current size is the index this face is
            // about to get. Face number n therefore sits at index n - 1.
            photo.positions.push_back(faces_.size());
            faces_.push_back(std::move(o));
        }
        photos_.push_back(std::move(photo));
        return *this;
    }

    std::optional<LocalTracks> track(const LocalTrackingConfig& config = {},
                                     std::int32_t scene_id = 7) const {
        // The positions in photos_ index into faces_, so the catalog has to be built over that
        // same vector. It is built anew for each call, and one scene can be tracked repeatedly
        // with different configs.
        const FaceCatalog catalog(faces_);
        return track_faces_in_scene(config, scene_id, photos_, catalog);
    }

  private:
    std::vector<FaceObservation> faces_;
    std::vector<PhotoFaces> photos_;
};

using Tracks = std::map<std::uint32_t, std::vector<int>>;  // track -> face numbers

Tracks numbers(const LocalTracks& tracks) {
    Tracks out;
    for (const auto& [track, faces] : tracks.faces_of_track) {
        // The faces keep the order the tracker gave them, so comparing with an expected map checks
        // that order as well as the grouping.
        auto& list = out[track];
        for (const auto& face : faces) list.push_back(number_of(face));
    }
    return out;
}

TEST(LocalTrackingTest, DefaultsAreThoseOfTheIdentificationRun) {
    // Cases below that pass an empty config rest on these values. A face in place at similarity
    // 0.25 gets 0.25 + 0.2 = 0.45 and clears the link minimum of 0.4, while the same face
    // elsewhere stays at 0.25 and does not.
    const LocalTrackingConfig c;
    EXPECT_EQ(c.min_photos_per_track, 1u);
    EXPECT_EQ(c.min_main_subject, 0.9);
    EXPECT_EQ(c.min_objness, 0.8);
    EXPECT_EQ(c.min_focus_score, 0.0);
    EXPECT_EQ(c.max_candidate_tracks, 5000u);
    EXPECT_EQ(c.max_faces_per_photo, 100u);
    EXPECT_EQ(c.link_min_similarity, 0.4f);
    EXPECT_EQ(c.reid_min_similarity, 0.6f);
    EXPECT_EQ(c.proximity_radius_factor, 1.5f);
    EXPECT_EQ(c.proximity_bonus, 0.2f);
    EXPECT_TRUE(c.use_proximity);
}

TEST(LocalTrackingTest, FacesArePickedUpFromPhotoToPhoto) {
    const auto a = along({{0, 1.0f}});
    const auto b = along({{1, 1.0f}});
    // With a side of 0.1 the proximity radius is 1.5 * 0.1 = 0.15. This x is 0.3 away and gets no
    // bonus; the 0.64 used in another case is 0.14 away and does.
    const auto far_x = 0.8f;  // 3 box sides from 0.5
    struct Case {
        const char* name;
        Scene scene;
        LocalTrackingConfig config;
        // Track ids follow the order in which tracks are opened, so the ids count too. In the
        // swapping case, pairing 1-4 and 2-3 gives 0.68 + 0.65 = 1.33, against 0.7 + 0.1 for 1-3
        // and 2-4, so taking the single best pair first would give the wrong map.
        Tracks expected;
    };
    // Starts from the defaults and applies the change, so a case names just the fields in which it
    // differs.
    auto config = [](auto change) {
        LocalTrackingConfig c;
        change(c);
        return c;
    };
    // In the mean-direction cases, track 0 holds (1, 0) and (0.6, 0.8) on axes 0 and 1, whose sum
    // (1.6, 0.8) has length 1.79. Face b scores 0.8 / 1.79 = 0.45 and opens a new track; (0.8,
    // 0.6) scores 1.76 / 1.79 = 0.98 and joins. The photo with a stranger in between matters: it
    // leaves no face of track 0 in the previous photo, so the track can be reached only by
    // re-identification.
    const Case cases[] = {
        {"standing still: 0.25 plus the bonus links",
         Scene().photo({{a}}).photo({{at_similarity(0, 0.25f, 1)}}),
         {},
         {{0, {1, 2}}}},
        {"3 box sides apart 0.25 links to nothing",
         Scene().photo({{a}}).photo({{at_similarity(0, 0.25f, 1), far_x}}),
         {},
         {{0, {1}}, {1, {2}}}},
        {"inside the radius counts as in place",
         Scene().photo({{a}}).photo({{at_similarity(0, 0.25f, 1), 0.64f}}),
         {},
         {{0, {1, 2}}}},
        {"without proximity 0.25 is too little",
         Scene().photo({{a}}).photo({{at_similarity(0, 0.25f, 1)}}),
         config([](auto& c) { c.use_proximity = false; }),
         {{0, {1}}, {1, {2}}}},
        {"two people swapping places go to their best overall partners",
         Scene()
             .photo({{a, 0.2f}, {b, 0.8f}})
             .photo({{along({{0, 0.7f}, {1, 0.65f}, {2, 0.3f}}), 0.5f, 0.9f},
                     {along({{0, 0.68f}, {1, 0.1f}, {3, 0.72f}}), 0.5f, 0.1f}}),
         {},
         {{0, {1, 4}}, {1, {2, 3}}}},
        {"missing from one photo, found again at 0.6",
         Scene()
             .photo({{a, 0.2f}, {b, 0.8f}})
             .photo({{b, 0.8f}})
             .photo({{at_similarity(0, 0.6f, 2), 0.2f}, {b, 0.8f}}),
         {},
         {{0, {1, 4}}, {1, {2, 3, 5}}}},
        {"missing from one photo, below 0.6 is someone new",
         Scene()
             .photo({{a, 0.2f}, {b, 0.8f}})
             .photo({{b, 0.8f}})
             .photo({{at_similarity(0, 0.59f, 2), 0.2f}, {b, 0.8f}}),
         {},
         {{0, {1}}, {1, {2, 3, 5}}, {2, {4}}}},
        {"re-identification compares with the track's mean direction",
         Scene()
             .photo({{a, 0.2f}})
             .photo({{at_similarity(0, 0.6f, 1), 0.2f}})
             .photo({{along({{5, 1.0f}}), 0.8f}})
             .photo({{b, 0.2f}}),  // 0.8 to the last face, 0.45 to the mean
         {},
         {{0, {1, 2}}, {1, {3}}, {2, {4}}}},
        {"and joins when close to the mean",
         Scene()
             .photo({{a, 0.2f}})
             .photo({{at_similarity(0, 0.6f, 1), 0.2f}})
             .photo({{along({{5, 1.0f}}), 0.8f}})
             .photo({{at_similarity(0, 0.8f, 1), 0.2f}}),
         {},
         {{0, {1, 2, 4}}, {1, {3}}}},
        {"the previous photo is the last one with a face left",
         Scene()
             .photo({{a}})
             .photo({{a, 0.5f, 0.5f, 0.1f, 0.95f, 0.5f}})  // not a main subject
             .photo({{at_similarity(0, 0.25f, 1)}}),
         {},
         {{0, {1, 3}}}},
        {"a person skipping a photo is not linked across it",
         Scene().photo({{a}}).photo({{b, far_x}}).photo({{at_similarity(0, 0.25f, 9)}}),
         {},
         {{0, {1}}, {1, {2}}, {2, {3}}}},
        {"a boosted similarity is capped at 1.0",
         // In place 0.95 + 0.2 would be 1.15 and win with 1.15 + 0.4 over 0.75 + 0.75;
         // capped it is 1.0 + 0.4 and loses.
         Scene()
             .photo({{a, 0.2f}, {b, 0.8f}})
             .photo({{along({{0, 0.95f}, {1, 0.75f}}), 0.2f},
                     {along({{0, 0.75f}, {1, 0.4f}}), 0.5f, 0.9f}}),
         {},
         {{0, {1, 4}}, {1, {2, 3}}}},
        {"a negative similarity is never linked",
         Scene().photo({{a}}).photo({{at_similarity(0, -0.5f, 1)}}),
         config([](auto& c) {
             // With both minimums at -1 the thresholds would admit this pair, which even with the
             // bonus for standing still reaches only -0.5 + 0.2 = -0.3. The two separate tracks
             // expected show that a negative score is refused whatever the minimums are.
             c.link_min_similarity = -1.0f;
             c.reid_min_similarity = -1.0f;
         }),
         {{0, {1}}, {1, {2}}}},
        {"a track linked in this photo is no candidate for the others",
         Scene().photo({{a, 0.2f}}).photo({{a, 0.2f}, {at_similarity(0, 0.9f, 1), 0.8f}}),
         {},
         {{0, {1, 2}}, {1, {3}}}},
        {"only the oldest tracks are candidates",
         Scene()
             .photo({{a, 0.1f}, {b, 0.4f}, {along({{2, 1.0f}}), 0.7f}})
             .photo({{along({{3, 1.0f}}), 0.5f, 0.9f}})
             .photo({{along({{2, 1.0f}}), 0.5f, 0.1f}}),
         config([](auto& c) { c.max_candidate_tracks = 2; }),
         {{0, {1}}, {1, {2}}, {2, {3}}, {3, {4}}, {4, {5}}}},
        {"within the limit the same face is found again",
         Scene()
             .photo({{a, 0.1f}, {b, 0.4f}, {along({{2, 1.0f}}), 0.7f}})
             .photo({{along({{3, 1.0f}}), 0.5f, 0.9f}})
             .photo({{along({{2, 1.0f}}), 0.5f, 0.1f}}),
         config([](auto& c) { c.max_candidate_tracks = 3; }),
         {{0, {1}}, {1, {2}}, {2, {3, 5}}, {3, {4}}}},
        {"tracks on fewer photos than asked are dropped",
         Scene().photo({{a, 0.2f}, {b, 0.8f}}).photo({{a, 0.2f}}),
         config([](auto& c) { c.min_photos_per_track = 2; }),
         {{0, {1, 3}}}},
        {"a tie between two current faces goes to the later one",
         Scene()
             .photo({{a, 0.5f}})
             .photo({{at_similarity(0, 0.5f, 1), 0.1f}, {at_similarity(0, 0.5f, 2), 0.9f}}),
         {},
         {{0, {1, 3}}, {1, {2}}}},
        {"a tie between two previous faces goes to the first one",
         Scene().photo({{a, 0.1f}, {a, 0.9f}}).photo({{at_similarity(0, 0.5f, 1), 0.5f}}),
         {},
         {{0, {1, 3}}, {1, {2}}}},
        {"a damaged embedding links to nothing and is passed over",
         Scene()
             .photo({{a, 0.2f}})
             .photo({{std::vector<float>(kDim, kTrackingNaN), 0.2f}})
             .photo({{a, 0.2f}}),
         {},
         {{0, {1, 3}}, {1, {2}}}},
        {"embeddings of another length compare over the shorter one",
         Scene()
             .photo({{a, 0.2f}})
             .photo({{along({{0, 1.0f}}, 3), 0.2f}})
             .photo({{along({{5, 1.0f}}), 0.8f}})
             .photo({{a, 0.2f}}),
         {},
         {{0, {1, 2, 4}}, {1, {3}}}},
    };
    for (const auto& c : cases) {
        // An id other than the default 7, and a negative one, shows that the caller's scene id
        // reaches the result unchanged.
        const auto tracks = c.scene.track(c.config, -3);
        // Has to be an ASSERT, since the lines below dereference the optional. A failure here ends
        // the whole test, so later cases do not run.
        ASSERT_TRUE(tracks.has_value()) << c.name;
        EXPECT_EQ(tracks->scene_id, -3) << c.name;
        EXPECT_EQ(numbers(*tracks), c.expected) << c.name;
    }
}

TEST(LocalTrackingTest, OnlyFacesThatPassTheQualityFilterAreTracked) {
    // Gives each face an axis of its own, so no two faces in a case resemble each other.
    const auto e = [](std::size_t axis) { return along({{axis, 1.0f}}); };
    struct Case {
        const char* name;
        std::vector<FaceDraft> faces;  // one photo
        LocalTrackingConfig config;
        std::vector<int> tracked;  // face numbers, one track each
    };
    // With this minimum 0.4 fails, 0.5 passes because it is exactly equal, and NaN passes as it
    // does for the other scores.
    LocalTrackingConfig focus;
    focus.min_focus_score = 0.5;
    // The scores are floats and the minimums doubles, which decides the cases at the limit. 0.8f
    // widens to slightly more than 0.8 and passes, while 0.9f widens to about 0.89999998 and
    // fails. Changing either type would change these expectations.
    const Case cases[] = {
        {"detection score at and below the minimum",
         {{e(0), 0.1f, 0.5f, 0.1f, 0.8f}, {e(1), 0.3f, 0.5f, 0.1f, 0.79f}},
         {},
         {1}},
        {"main-subject score: none, below, and 0.9 read as 32 bits, which is below 0.9",
         {{e(0), 0.1f, 0.5f, 0.1f, 0.95f, 0.0f},
          {e(1), 0.3f, 0.5f, 0.1f, 0.95f, 0.89f},
          {e(2), 0.5f, 0.5f, 0.1f, 0.95f, 0.9f},
          {e(3), 0.7f, 0.5f, 0.1f, 0.95f, 0.91f}},
         {},
         {4}},
        {"NaN scores pass",
         {{e(0), 0.1f, 0.5f, 0.1f, kTrackingNaN, kTrackingNaN},
          {e(1), 0.3f, 0.5f, 0.1f, 0.95f, kTrackingNaN}},
         {},
         {1, 2}},
        {"focus is not tested at the default 0",
         {{e(0), 0.1f, 0.5f, 0.1f, 0.95f, 0.95f, 0.0f}},
         {},
         {1}},
        {"focus is tested when asked for",
         {{e(0), 0.1f, 0.5f, 0.1f, 0.95f, 0.95f, 0.4f},
          {e(1), 0.3f, 0.5f, 0.1f, 0.95f, 0.95f, 0.5f},
          {e(2), 0.5f, 0.5f, 0.1f, 0.95f, 0.95f, kTrackingNaN}},
         focus,
         {2, 3}},
    };
    for (const auto& c : cases) {
        Scene scene;
        scene.photo(c.faces);
        const auto tracks = scene.track(c.config);
        ASSERT_TRUE(tracks.has_value()) << c.name;
        Tracks expected;
        // On a single photo each passing face opens its own track, with ids in face order: tracked
        // {2, 3} becomes {0: {2}, 1: {3}}.
        for (std::size_t i = 0; i < c.tracked.size(); ++i)
            expected[static_cast<std::uint32_t>(i)] = {c.tracked[i]};
        EXPECT_EQ(numbers(*tracks), expected) << c.name;
    }
}

TEST(LocalTrackingTest, ScenesWithoutTrackableFacesGiveNothing) {
    EXPECT_FALSE(Scene().track().has_value());
    // Each photo fails on a different score: the first on objness 0.5, the second on main_subject
    // 0. The outcome is an empty optional, not a result with no tracks.
    Scene weak;
    weak.photo({{along({{0, 1.0f}}), 0.5f, 0.5f, 0.1f, 0.5f}})
        .photo({{along({{0, 1.0f}}), 0.5f, 0.5f, 0.1f, 0.95f, 0.0f}});
    EXPECT_FALSE(weak.track().has_value());
}

TEST(LocalTrackingTest, ASinglePhotoGivesOneTrackPerFaceWhateverTheMinimumPhotos) {
    // Faces 1 and 2 share one embedding and still get separate tracks, since they are on the same
    // photo. The second photo's only face has objness 0.2, so just one photo is left to track.
    Scene scene;
    scene
        .photo({{along({{0, 1.0f}}), 0.1f}, {along({{0, 1.0f}}), 0.3f}, {along({{1, 1.0f}}), 0.5f}})
        .photo({{along({{0, 1.0f}}), 0.5f, 0.5f, 0.1f, 0.2f}});  // drops out
    LocalTrackingConfig config;
    // No track here can reach 5 photos, so applying the minimum would leave nothing.
    config.min_photos_per_track = 5;
    const auto tracks = scene.track(config);
    ASSERT_TRUE(tracks.has_value());
    EXPECT_EQ(numbers(*tracks), (Tracks{{0, {1}}, {1, {2}}, {2, {3}}}));
}

TEST(LocalTrackingTest, APhotoContributesItsFirstHundredPassingFaces) {
    std::vector<FaceDraft> crowd;
    // One face that fails first, then 150 that pass: it does not count against the 100.
    crowd.push_back({along({{0, 1.0f}}), 0.0f, 0.0f, 0.01f, 0.1f});
    // Each passing face has its own axis, and neighbours are 0.005 apart with a radius of only 1.5
    // * 0.001 = 0.0015, so a face can match only its own copy on the other photo.
    for (std::size_t i = 0; i < 150; ++i)
        crowd.push_back({along({{i, 1.0f}}), 0.005f * static_cast<float>(i), 0.5f, 0.001f});
    // Each photo adds 151 faces. On the first, face 1 fails and faces 2 to 101 fill the hundred
    // places; on the second, 152 fails and 153 is the first to pass. As both photos keep the same
    // hundred people, the number of tracks stays at 100.
    for (const int photos : {1, 2}) {
        Scene scene;
        for (int p = 0; p < photos; ++p) scene.photo(crowd);
        const auto tracks = scene.track();
        ASSERT_TRUE(tracks.has_value());
        ASSERT_EQ(tracks->faces_of_track.size(), 100u) << photos;
        const auto tracked = numbers(*tracks);
        if (photos == 1) {
            EXPECT_THAT(tracked.at(0), ElementsAre(2));
        } else {
            EXPECT_THAT(tracked.at(0), ElementsAre(2, 153));
        }
        EXPECT_EQ(tracked.at(99).front(), 101);
    }
}

TEST(LocalTrackingTest, OnlyTheFiveThousandOldestTracksAreReidentificationCandidates) {
    // 5,000 faces with a zero embedding open 5,000 tracks that match nothing; then a
    // distinctive face opens track 5000, a blank photo follows, and the same face comes back.
    const auto blank = std::vector<float>{0.0f};
    const auto marked = std::vector<float>{1.0f};
    Scene scene;
    for (int i = 0; i < 5000; ++i) scene.photo({{blank}});
    // The blank photo between the two marked ones keeps face 5003 from being linked directly to
    // face 5001, so only re-identification can join them.
    scene.photo({{marked}}).photo({{blank}}).photo({{marked}});
    // Track 5000 is the 5,001st oldest. At a limit of 5000 it is no candidate, and face 5003 opens
    // track 5002, giving 5,003 tracks in all. At 5001 it is one, face 5003 joins it, and the total
    // is 5,002.
    for (const std::uint64_t limit : {std::uint64_t{5000}, std::uint64_t{5001}}) {
        LocalTrackingConfig config;
        config.max_candidate_tracks = limit;
        const auto tracks = scene.track(config);
        ASSERT_TRUE(tracks.has_value());
        const auto tracked = numbers(*tracks);
        if (limit == 5000) {
            EXPECT_EQ(tracked.size(), 5003u);
            EXPECT_THAT(tracked.at(5000), ElementsAre(5001));
            EXPECT_THAT(tracked.at(5002), ElementsAre(5003));
        } else {
            EXPECT_EQ(tracked.size(), 5002u);
            EXPECT_THAT(tracked.at(5000), ElementsAre(5001, 5003));
        }
    }
}

// People on random photos of a scene: each is a direction of their own, every face of them
// a noisy copy of it (about 0.7 from another face of them, about 0 from anyone else), near
// their own place on the photo. Some faces fail the quality filter.
struct RandomScene {
    Scene scene;
    // Covers failing faces as well, so that its numbers stay in step with those Scene hands out.
    std::unordered_map<int, int> person_of_face;  // face number -> person
    std::vector<std::vector<int>> kept_of_photo;  // the face numbers expected to be tracked
};

RandomScene random_scene(std::mt19937& rng) {
    std::uniform_int_distribution<int> people_count(2, 8);
    std::uniform_int_distribution<int> photo_count(2, 12);
    // Over 512 values this adds about 512 * 0.0009 = 0.46 to a squared length of 1, so two faces
    // of one person have a similarity near 1 / 1.46 = 0.68. That is above both the link and the
    // re-identification minimum.
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::normal_distribution<float> jitter(0.0f, 0.01f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const int people = people_count(rng);
    const int photos = photo_count(rng);
    RandomScene out;
    int next_face = 1;
    for (int p = 0; p < photos; ++p) {
        std::vector<FaceDraft> faces;
        std::vector<int> order(people);
        for (int i = 0; i < people; ++i) order[i] = i;
        // Varies the order of people from photo to photo, so a face's index says nothing about who
        // it is.
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<int> kept;
        for (const int person : order) {
            if (unit(rng) < 0.3f) continue;  // not on this photo
            std::vector<float> v(kDim);
            double norm = 0;
            for (std::size_t k = 0; k < kDim; ++k) {
                v[k] = noise(rng) + (k == static_cast<std::size_t>(person) ? 1.0f : 0.0f);
                norm += double{v[k]} * v[k];
            }
            for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
            // About one face in ten gets objness 0.5, below the minimum of 0.8, and must not turn
            // up in any track.
            const bool good = unit(rng) > 0.1f;
            // People stand 0.1 apart and the radius is 1.5 * 0.05 = 0.075, so the bonus normally
            // goes to the same person. Should jitter bring a stranger inside it, a similarity near
            // 0 plus 0.2 still falls short of 0.4.
            faces.push_back({std::move(v), 0.1f + 0.1f * static_cast<float>(person) + jitter(rng),
                             0.5f + jitter(rng), 0.05f, good ? 0.95f : 0.5f});
            out.person_of_face[next_face] = person;
            if (good) kept.push_back(next_face);
            // Counts every face added, kept or not, because Scene numbers them all. Skipping the
            // failing ones would shift every later number.
            ++next_face;
        }
        out.scene.photo(std::move(faces));
        // Photos with nothing kept are left out, so an empty kept_of_photo means that the scene
        // has no trackable face at all. The test relies on this to expect an empty optional.
        if (!kept.empty()) out.kept_of_photo.push_back(std::move(kept));
    }
    return out;
}

TEST(LocalTrackingTest, RandomScenesKeepTheTrackInvariantsAndNeverMixPeople) {
    // The fixed seed repeats the same scenes on every run with a given standard library; the
    // distributions may produce other values with another one.
    std::mt19937 rng(5000);
    for (int trial = 0; trial < 200; ++trial) {
        const RandomScene s = random_scene(rng);
        const auto tracks = s.scene.track();
        const std::string where = "trial " + std::to_string(trial);
        if (s.kept_of_photo.empty()) {
            EXPECT_FALSE(tracks.has_value()) << where;
            continue;
        }
        ASSERT_TRUE(tracks.has_value()) << where;
        const Tracks tracked = numbers(*tracks);
        std::map<int, std::uint32_t> track_of_face;
        std::uint32_t expected_id = 0;
        for (const auto& [track, faces] : tracked) {
            // The map iterates in rising id order, so comparing with a running counter finds both
            // a gap and a first id other than 0.
            EXPECT_EQ(track, expected_id++) << where << ": ids without gaps";
            ASSERT_FALSE(faces.empty()) << where;
            // The first face sets the person the rest must match. One person split over several
            // tracks is accepted; only mixing two people in a track fails.
            const int person = s.person_of_face.at(faces.front());
            for (std::size_t i = 0; i < faces.size(); ++i) {
                EXPECT_TRUE(track_of_face.emplace(faces[i], track).second)
                    << where << ": face " << faces[i] << " in two tracks";
                EXPECT_EQ(s.person_of_face.at(faces[i]), person)
                    << where << ": track " << track << " mixes people";
                if (i > 0) {
                    // Face numbers rise from photo to photo, so rising numbers mean photo order.
                    // Two faces of one photo could pass this as well, which is why they are
                    // checked separately below.
                    EXPECT_LT(faces[i - 1], faces[i]) << where << ": photo order";
                }
            }
        }
        std::size_t kept = 0;
        for (const auto& photo : s.kept_of_photo) {
            std::set<std::uint32_t> tracks_on_photo;
            for (const int face : photo) {
                ++kept;
                // Must stop the test on failure: operator[] on the next line would otherwise
                // insert the missing face with track 0 and distort the count compared at the end.
                ASSERT_TRUE(track_of_face.contains(face)) << where << ": face " << face;
                EXPECT_TRUE(tracks_on_photo.insert(track_of_face[face]).second)
                    << where << ": two faces of one photo share a track";
            }
        }
        // Every kept face was found above, so equal counts leave no room for a face that failed
        // the filter.
        EXPECT_EQ(track_of_face.size(), kept) << where << ": only kept faces are tracked";
    }
}

}  // namespace
}  // namespace tavo::people
