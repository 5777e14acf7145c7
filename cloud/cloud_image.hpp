#pragma once
// The per-image results of a cloud project as the service publishes them: the image's
// identity and status and, once processed, its scene assessment and the faces, bodies
// and animals found in it. Codes of the engine's enumerations are carried as they arrive;
// turning them into the engine's own records (and refusing out-of-range codes there) is
// the results poller's job.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud/statuses.hpp"
#include "data/face.hpp"

namespace tavo::cloud {

struct BBox {
    double xmin = 0;
    double xmax = 0;
    double ymin = 0;
    double ymax = 0;
};

struct CloudMainSubject {
    double main = 0;
    double secondary = 0;
    double not_important = 0;
};

struct CloudEyeAssessment {
    double closed_eye = 0;
    double glasses = 0;
    double mid_blink = 0;
    double open_eye = 0;
    double partially_open_eye = 0;
    double not_in_view = 0;
    double barely_open = 0;
    double appears_closed_side_face = 0;
    double appears_open_side_face = 0;
};

struct CloudFocusAssessment {
    double terrible = 0;
    double bad = 0;
    double soft = 0;
    double ok = 0;
    double good = 0;
    double perfect = 0;
    double score = 0;
    std::int32_t user_facing_score = 0;
};

struct CloudMouthAssessment {
    base::Uuid id;
    base::Uuid face_id;
    double closed_smile = 0;
    double mouth_angled_down = 0;
    double neutral_closed = 0;
    double open_smile = 0;
    double open_wide_smile = 0;
    double open_smile_with_tongue = 0;
    double open_wide_smile_with_tongue = 0;
    double neutral_open = 0;
    double open_not_smiling = 0;
    double pursed_lips = 0;
    double tongue_out = 0;
    double kissing = 0;
    double obscured_by_something = 0;
    double one_kissing = 0;
    double almost_kissing = 0;
    double obscured_kissing = 0;
    double intention_to_kiss = 0;
};

struct CloudFace {
    base::Uuid id;
    BBox bbox;
    double objness = 0;
    double class_score = 0;  // "class"
    bool background = false;
    std::optional<base::Uuid> body_id;
    std::int32_t context = 0;
    std::int32_t description = 0;
    std::int32_t eye_icon = 0;
    std::int32_t eye_icon_color = 0;
    std::int32_t assessment_rating = 0;
    CloudEyeAssessment eye_assessment;
    CloudFocusAssessment focus_assessment;
    CloudMouthAssessment mouth_assessment;
    // The engine's own head-direction record; its ids are the poller's to fill.
    data::HeadDirection head_direction;
    bool looking_down = false;
    CloudMainSubject main_subject;
};

struct CloudBody {
    base::Uuid id;
    BBox bbox;
};

struct CloudAnimal {
    std::optional<base::Uuid> id;
    BBox bbox;
    double confidence = 0.0;
    std::optional<std::string> label;
};

struct CloudScene {
    std::int32_t scene_id = 0;
    std::int32_t distill_result = 0;
    std::int32_t distill_rank = 0;
    std::int32_t focus_score_calculation = 0;
    std::optional<double> focus_score;
    std::int32_t context_type = 0;
    std::optional<double> image_assessment_score_red;
    std::optional<double> image_assessment_score_grey;
};

struct CloudImageMetadata {
    std::optional<CloudScene> scene;
    std::optional<std::vector<CloudFace>> faces;
    std::optional<std::vector<CloudBody>> bodies;
    std::optional<std::vector<CloudAnimal>> animals;
};

struct CloudImage {
    base::Uuid id;
    base::Uuid project_id;
    std::string file_path;
    std::string capture_time;  // as the service keeps it, not parsed
    base::Timestamp updated_at;
    CloudImageStatus status = CloudImageStatus::Registered;
    std::optional<std::string> error;
    std::optional<CloudImageMetadata> metadata;
};

// Reading the records from JSON values (objects, or arrays of their fields in order).
base::Result<BBox> read_bbox(const nlohmann::json& value);
base::Result<data::HeadDirection> read_head_direction(const nlohmann::json& value);
base::Result<CloudMainSubject> read_cloud_main_subject(const nlohmann::json& value);
base::Result<CloudEyeAssessment> read_cloud_eye_assessment(const nlohmann::json& value);
base::Result<CloudFocusAssessment> read_cloud_focus_assessment(const nlohmann::json& value);
base::Result<CloudMouthAssessment> read_cloud_mouth_assessment(const nlohmann::json& value);
base::Result<CloudFace> read_cloud_face(const nlohmann::json& value);
base::Result<CloudBody> read_cloud_body(const nlohmann::json& value);
base::Result<CloudAnimal> read_cloud_animal(const nlohmann::json& value);
// Lists: null is none, an array one record per element, anything else "a sequence".
base::Result<std::optional<std::vector<CloudFace>>> read_cloud_faces(const nlohmann::json& value);
base::Result<std::optional<std::vector<CloudBody>>> read_cloud_bodies(const nlohmann::json& value);
base::Result<std::optional<std::vector<CloudAnimal>>> read_cloud_animals(
    const nlohmann::json& value);
base::Result<CloudScene> read_cloud_scene(const nlohmann::json& value);
base::Result<CloudImageMetadata> read_cloud_image_metadata(const nlohmann::json& value);
base::Result<CloudImage> read_cloud_image(const nlohmann::json& value);

}  // namespace tavo::cloud
