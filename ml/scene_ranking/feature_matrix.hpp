#pragma once
// The face table of the scene-ranking model: at most 20 foreground faces of one photo,
// each turned into a row of 45 numbers, and a mask telling which rows hold a face.

#include <array>
#include <cstddef>
#include <span>

namespace tavo::ml::scene_ranking {

inline constexpr std::size_t MAX_FACES = 20;
inline constexpr std::size_t FEATURE_COUNT = 45;
inline constexpr std::size_t RECORD_LENGTH = 43;

// One foreground face as the learn-to-rank scorer fills it. Positions: 0-5 the focus
// class probabilities (terrible to perfect), 6-9 the box (xmin, xmax, ymin, ymax as
// fractions), 10-18 the eye probabilities, 19-35 the mouth values, 36 the focus score
// 0-100, 37 pitch (-90 without head direction), 38 yaw (-180 without), 39 the ranking
// weight, 40-42 further assessment values (0 when absent).
struct FaceFeatureRecord {
    std::array<float, RECORD_LENGTH> values{};
};

struct SceneRankingFeatures {
    std::array<float, MAX_FACES * FEATURE_COUNT> matrix{};  // row-major, 20 x 45
    std::array<float, MAX_FACES> mask{};
};

// Up to 20 faces keep the caller's order. Of more, the 20 with the largest ranking
// weight are kept (ties: nearer the image centre, then earlier), ordered left to right.
// With no face the matrix stays zero and mask entry 0 is 1. Never fails.
SceneRankingFeatures build_feature_matrix(std::span<const FaceFeatureRecord> faces);

}  // namespace tavo::ml::scene_ranking
