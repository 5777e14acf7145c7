/*
 * Checks how a stored face record becomes an observation, how the catalog finds faces by id and by
 * photo, and how a track is summarised from its faces. The records and observations are built in
 * memory by two small helpers with fixed ids. Embeddings of one or two values are enough, because
 * no test here computes a similarity.
 */
#include "people/face_catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "query/tests/test_db.hpp"

namespace tavo::people {
namespace {

using query::face_embeddings::FaceEmbeddingData;
using query::face_embeddings::FaceEmbeddingRecord;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The assessments and the area stay unset, so a test that adds none sees the defaults. The ids and
// objness must agree with those in `expected` below.
FaceEmbeddingRecord record(float xmin, float xmax, float ymin, float ymax) {
    FaceEmbeddingRecord r;
    r.face_id = uid(1);
    r.asset_id = uid(100);
    r.xmin = xmin;
    r.xmax = xmax;
    r.ymin = ymin;
    r.ymax = ymax;
    r.objness = 0.93f;
    return r;
}

TEST(FaceCatalogTest, ObservationsTakeTheStoredValuesAndDefaultTheMissingOnes) {
    FaceEmbeddingRecord full = record(0.2f, 0.4f, 0.1f, 0.4f);
    full.main = 0.95f;
    full.score = 0.6f;
    full.yaw = -12.5f;
    full.pitch = 4.0f;
    full.area_px = 22000;
    full.not_in_view = 0.25f;

    FaceEmbeddingRecord bare = record(0.5f, 0.5f, 0.2f, 0.3f);  // a box of width 0

    FaceEmbeddingRecord inverted = record(0.6f, 0.4f, 0.5f, 0.3f);  // max below min
    inverted.area_px = -7;

    // Only xmax is NaN, which spoils the horizontal centre and the width but not the vertical
    // values.
    FaceEmbeddingRecord nan_box = record(0.1f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.2f);
    nan_box.area_px = 0;

    struct Case {
        const char* name;
        FaceEmbeddingRecord record;
        FaceObservation expected;
    };
    // Starts from a fresh observation and sets what all cases share. A field that `fill` leaves
    // alone is therefore expected to hold its default value.
    auto expected = [](auto fill) {
        FaceObservation o;
        o.face_id = uid(1);
        o.asset_id = uid(100);
        o.objness = 0.93f;
        o.embedding = {0.6f, 0.8f};
        o.alignment_class = AlignmentClass::LeftProfile;
        fill(o);
        return o;
    };
    const Case cases[] = {
        {"every assessment present", full, expected([](FaceObservation& o) {
             o.main_subject = 0.95f;
             o.focus_score = 0.6f;
             o.yaw = -12.5f;
             o.pitch = 4.0f;
             o.area_px = 22000;
             o.not_in_view = 0.25f;
             // The expected values repeat the float arithmetic instead of giving rounded results,
             // because the comparison is exact and 0.4f - 0.1f need not equal 0.3f to the last
             // bit.
             o.center_x = (0.2f + 0.4f) * 0.5f;
             o.center_y = (0.1f + 0.4f) * 0.5f;
             o.width = 0.4f - 0.2f;
             o.height = 0.4f - 0.1f;
             // Height over width, here about 0.3 / 0.2 = 1.5.
             o.aspect_ratio = (0.4f - 0.1f) / (0.4f - 0.2f);
         })},
        {"no assessment, a box of width 0", bare, expected([](FaceObservation& o) {
             o.center_x = 0.5f;
             o.center_y = (0.2f + 0.3f) * 0.5f;
             o.width = 0.0f;
             o.height = 0.3f - 0.2f;
             // A width of 0 cannot be divided by, so the ratio falls back to 1.
             o.aspect_ratio = 1.0f;
         })},
        {"an inverted box and a negative area", inverted, expected([](FaceObservation& o) {
             // The centre is still the midpoint, about (0.5, 0.4). Width, height and area are not
             // set, so the negative sides and the area of -7 must give the defaults.
             o.center_x = (0.6f + 0.4f) * 0.5f;
             o.center_y = (0.5f + 0.3f) * 0.5f;
             o.aspect_ratio = 1.0f;
         })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            observe_face(c.record, FaceEmbeddingData{{0.6f, 0.8f}, AlignmentClass::LeftProfile}),
            c.expected)
            << c.name;
    }

    // NaN does not compare equal, so this one is checked field by field.
    const auto nan = observe_face(nan_box, FaceEmbeddingData{{1.0f}, AlignmentClass::Frontal});
    EXPECT_TRUE(std::isnan(nan.center_x));
    EXPECT_EQ(nan.area_px, 0u);
    // A NaN side stays NaN, for the tracker to pass over.
    EXPECT_TRUE(std::isnan(nan.width));
    // The ratio falls back to 1 here too, so the NaN of the width does not spread into it.
    EXPECT_FLOAT_EQ(nan.aspect_ratio, 1.0f);
}

// Sets only what lookups and track summaries are tested on: the ids, the photo and the pose. The
// embedding is the same for every face.
FaceObservation face(int id, int photo, AlignmentClass alignment = AlignmentClass::Frontal) {
    FaceObservation o;
    o.face_id = uid(id);
    o.asset_id = uid(photo);
    o.alignment_class = alignment;
    o.embedding = {1.0f, 0.0f};
    return o;
}

TEST(FaceCatalogTest, LooksUpFacesByIdAndByPhoto) {
    // Faces 1 and 3 share photo 100 with face 2 between them, so the positions found for that
    // photo, 0 and 2, are not neighbours.
    const FaceCatalog catalog({face(1, 100), face(2, 101), face(3, 100), face(4, 102)});
    ASSERT_NE(catalog.get(uid(3)), nullptr);
    EXPECT_EQ(catalog.get(uid(3))->asset_id, uid(100));
    EXPECT_EQ(catalog.get(uid(9)), nullptr);
    // Positions count from 0 in the list given to the catalog, and they are expected in that
    // order.
    EXPECT_THAT(catalog.positions_of_photo(uid(100)), ElementsAre(0u, 2u));
    EXPECT_THAT(catalog.positions_of_photo(uid(102)), ElementsAre(3u));
    EXPECT_THAT(catalog.positions_of_photo(uid(999)), IsEmpty());
    EXPECT_EQ(FaceCatalog().get(uid(1)), nullptr);
}

TEST(FaceCatalogTest, MatchTracksKnowThePhotosAndPosesOfTheirKnownFaces) {
    // Face 3 is the only frontal one. It shares photo 100 with the left profile, and the extreme
    // pose of face 2 must not count as frontal.
    const FaceCatalog catalog({face(1, 100, AlignmentClass::LeftProfile),
                               face(2, 101, AlignmentClass::Extreme), face(3, 100),
                               face(4, 102, AlignmentClass::RightProfile)});
    struct Case {
        const char* name;
        std::vector<Uuid> faces;
        std::vector<Uuid> photos;
        bool has_frontal;
    };
    const Case cases[] = {
        {"profiles only", {uid(1), uid(2), uid(4)}, {uid(100), uid(101), uid(102)}, false},
        {"one frontal face", {uid(2), uid(3)}, {uid(101), uid(100)}, true},
        {"unknown faces are ignored", {uid(7), uid(4), uid(8)}, {uid(102)}, false},
        {"all unknown", {uid(7), uid(8)}, {}, false},
    };
    for (const auto& c : cases) {
        const MatchTrack track = match_track(c.faces, catalog);
        // The track keeps its ids as given, unknown ones included; only the photos and the pose
        // leave those out. With 7, 4 and 8, three ids remain but the only photo is that of face 4.
        EXPECT_EQ(track.face_ids, c.faces) << c.name;
        // Compared as sets, so the order in which a case lists its photos does not matter.
        EXPECT_EQ(track.photos, std::unordered_set<Uuid>(c.photos.begin(), c.photos.end()))
            << c.name;
        EXPECT_EQ(track.has_frontal, c.has_frontal) << c.name;
    }
}

}  // namespace
}  // namespace tavo::people
