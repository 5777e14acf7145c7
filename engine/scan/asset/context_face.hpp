#pragma once
// The face of a photo as the photo-context rules see it, built from the stored face and its
// assessments. Used before the rules of one photo and of a scene.

#include "data/face.hpp"
#include "ml/context/context.hpp"
#include "query/faces.hpp"

namespace tavo::engine::scan::asset {

// Reads the expressions as the classes of highest probability (on equal probabilities the
// later class of the converter's list wins), the focus as its stored score (else the score
// of its class probabilities) divided by 100, and a missing head direction or main-subject
// assessment as 0. The outputs start reset. `face_data` carries the photo's identifier and
// the face's body identifier (zeros when it has none).
ml::context::ContextFace build_context_face(const data::Face& face,
                                            const query::faces::FaceAssessmentSet& assessments);

// The eye and mouth expression codes of the rules for an assessment.
std::uint8_t eye_expression_of(const data::EyeAssessment& eye);
std::uint8_t mouth_expression_of(const data::MouthAssessment& mouth);

}  // namespace tavo::engine::scan::asset
