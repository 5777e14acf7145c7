// The scene-ranking face table: which faces become rows, in which order, and the
// columns each face record turns into.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ml/scene_ranking/feature_matrix.hpp"

namespace tavo::ml::scene_ranking {
namespace {

FaceFeatureRecord face_at(float cx, float cy, float weight, float half = 0.05f) {
    FaceFeatureRecord f;
    f.values[6] = cx - half;
    f.values[7] = cx + half;
    f.values[8] = cy - half;
    f.values[9] = cy + half;
    f.values[37] = -90.0f;
    f.values[38] = -180.0f;
    f.values[39] = weight;
    return f;
}

float matrix_cell(const SceneRankingFeatures& m, std::size_t row, std::size_t col) {
    return m.matrix[row * FEATURE_COUNT + col];
}

TEST(SceneRankingFeaturesTest, NoFaceGivesAZeroTableWithTheFirstMaskEntrySet) {
    const auto m = build_feature_matrix({});
    for (float v : m.matrix) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(m.mask[0], 1.0f);
    for (std::size_t r = 1; r < MAX_FACES; ++r) EXPECT_EQ(m.mask[r], 0.0f);
}

TEST(SceneRankingFeaturesTest, UpToTwentyFacesKeepTheCallersOrder) {
    std::vector<FaceFeatureRecord> faces;
    for (int i = 0; i < 20; ++i) faces.push_back(face_at(0.9f - 0.04f * i, 0.5f, 1.0f));
    const auto m = build_feature_matrix(faces);
    for (std::size_t r = 0; r < 20; ++r) {
        EXPECT_EQ(m.mask[r], 1.0f);
        EXPECT_FLOAT_EQ(matrix_cell(m, r, 0), faces[r].values[6]);  // right to left, as given
    }
}

TEST(SceneRankingFeaturesTest, OfMoreThanTwentyTheWeakestFaceGoesAndRowsRunLeftToRight) {
    std::vector<FaceFeatureRecord> faces;
    for (int i = 0; i < 20; ++i) faces.push_back(face_at(0.95f - 0.045f * i, 0.5f, 2.0f));
    // Same weight as the last one kept, but farther from the centre: dropped.
    faces.push_back(face_at(0.5f, 0.95f, 1.0f));
    faces.push_back(face_at(0.5f, 0.55f, 1.0f));
    faces.erase(faces.begin());  // 21 faces: 19 strong, two weak
    const auto m = build_feature_matrix(faces);
    std::vector<float> xmins;
    for (std::size_t r = 0; r < 20; ++r) xmins.push_back(matrix_cell(m, r, 0));
    EXPECT_TRUE(std::is_sorted(xmins.begin(), xmins.end()));
    bool kept_near = false;
    for (std::size_t r = 0; r < 20; ++r) {
        EXPECT_NE(matrix_cell(m, r, 2), 0.9f);  // the far weak face's ymin
        kept_near = kept_near || std::abs(matrix_cell(m, r, 2) - 0.5f) < 1e-6f;
    }
    EXPECT_TRUE(kept_near);
}

TEST(SceneRankingFeaturesTest, ColumnsFollowTheRecord) {
    FaceFeatureRecord f = face_at(0.5f, 0.5f, 3.5f);
    for (int i = 0; i < 6; ++i) f.values[i] = 0.1f * (i + 1);
    for (int i = 10; i < 36; ++i) f.values[i] = static_cast<float>(i);
    f.values[36] = 73.0f;
    f.values[37] = 120.0f;
    f.values[38] = -200.0f;
    f.values[40] = 7.0f;
    f.values[41] = 8.0f;
    f.values[42] = 9.0f;
    const auto m = build_feature_matrix(std::vector<FaceFeatureRecord>{f});
    EXPECT_FLOAT_EQ(matrix_cell(m, 0, 4), 1.0f);  // centred
    for (int i = 10; i < 36; ++i) EXPECT_EQ(matrix_cell(m, 0, i - 4), static_cast<float>(i));
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(matrix_cell(m, 0, 32 + i), 0.1f * (i + 1));
    EXPECT_FLOAT_EQ(matrix_cell(m, 0, 38), 0.73f);
    EXPECT_FLOAT_EQ(matrix_cell(m, 0, 39), 1.0f);
    EXPECT_FLOAT_EQ(matrix_cell(m, 0, 40), 0.0f);
    EXPECT_FLOAT_EQ(matrix_cell(m, 0, 41), 3.5f);
    EXPECT_FLOAT_EQ(matrix_cell(m, 0, 44), 9.0f);
    EXPECT_EQ(m.mask[0], 1.0f);
    EXPECT_EQ(m.mask[1], 0.0f);

    // Without head direction both angle columns are 0; a corner centre has centrality 0.
    const auto corner = build_feature_matrix(std::vector<FaceFeatureRecord>{face_at(0, 0, 1)});
    EXPECT_NEAR(matrix_cell(corner, 0, 4), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(matrix_cell(corner, 0, 39), 0.0f);
    EXPECT_FLOAT_EQ(matrix_cell(corner, 0, 40), 0.0f);
}

TEST(SceneRankingFeaturesTest, ThirdsScoreRewardsFacesOnTheThirds) {
    // Centred on the intersection (1/3, 1/3) and spanning both third lines.
    const auto on = build_feature_matrix(
        std::vector<FaceFeatureRecord>{face_at(1.0f / 3.0f, 1.0f / 3.0f, 1.0f, 0.1f)});
    EXPECT_NEAR(matrix_cell(on, 0, 5), 0.92f, 1e-6f);
    // A small box at the centre: lines 1/6 away, points sqrt(2)/6 away, no span.
    const auto centre =
        build_feature_matrix(std::vector<FaceFeatureRecord>{face_at(0.5f, 0.5f, 1.0f, 0.01f)});
    const double dp = std::sqrt(2.0) / 6.0;
    EXPECT_NEAR(matrix_cell(centre, 0, 5), 0.3 * (1 - 0.5) + 0.5 * (1 - std::min(2.1 * dp, 1.0)),
                1e-5);
    // A NaN box edge fails its span test but leaves the rest of the table intact.
    FaceFeatureRecord f = face_at(1.0f / 3.0f, 1.0f / 3.0f, 1.0f, 0.1f);
    f.values[6] = std::numeric_limits<float>::quiet_NaN();
    const auto nan = build_feature_matrix(std::vector<FaceFeatureRecord>{f});
    EXPECT_EQ(nan.mask[0], 1.0f);
}

}  // namespace
}  // namespace tavo::ml::scene_ranking
