#pragma once
// Whether one photo is a posed group shot: several people who are its main subjects,
// side by side, facing the camera, with no prominent bystander. Read by the Reroze++
// refinement and by the engine's scene emitter.

#include <cstdint>
#include <optional>
#include <span>

#include "ml/scene/scenes_plus_plus_params.hpp"

namespace tavo::ml::scene {

struct HeadDirection {
    float pitch = 0;  // degrees
    float yaw = 0;
};

struct MainSubjectScores {
    float main = 0;
    float secondary = 0;
    float not_important = 0;
};

// One face of a photo as the scene accumulator fills it from the stored faces.
struct SceneFace {
    float xmin = 0;
    float xmax = 0;
    float ymin = 0;
    float ymax = 0;
    float objness = 0;  // the detector's confidence
    std::optional<HeadDirection> head_direction;
    std::optional<MainSubjectScores> main_subject;
};

// The classifier's own view of a face. `main_subject_class`: 0 main, 1 secondary,
// 2 not important.
struct FaceSummary {
    std::optional<float> yaw;
    std::optional<float> pitch;
    std::optional<std::uint8_t> main_subject_class;
    std::optional<float> objness;
    float xmin = 0;
    float xmax = 0;
    float ymin = 0;
    float ymax = 0;
};

enum class GroupPhotoClass : std::uint8_t {
    posed_group = 0,
    unposed = 1,  // three or more subject faces, not posed
    two_faces = 2,
    one_face = 3,
    no_faces = 4,
};

// The class of the highest main-subject score (a NaN `main` never wins); ties go to the
// lower class.
std::uint8_t main_subject_class(const MainSubjectScores& scores);

GroupPhotoClass summarise_faces(std::span<const SceneFace> faces,
                                const ScenesPlusPlusParams& params);
GroupPhotoClass classify_group_photo(std::span<const FaceSummary> summaries,
                                     const ScenesPlusPlusParams& params);

}  // namespace tavo::ml::scene
