#pragma once
// The face of a photo as the photo-context rules see it, built from the stored face and its
// assessments. Used before the rules of one photo and of a scene.

#include "data/face.hpp"
#include "ml/context/context.hpp"
#include "query/faces.hpp"

namespace tavo::engine::scan::asset {

// The face's id as 32 lower-case hex digits; the expressions as the classes of highest
// probability (see below); the main-subject score (`main`) of its main-subject assessment;
// the focus as its stored score (else the score of its class probabilities) divided by 100;
// a missing head direction or main-subject assessment as 0. The outputs start reset.
// `face_data` carries the photo's identifier and the face's body identifier (zeros when it
// has none).
ml::context::ContextFace build_context_face(const data::Face& face,
                                            const query::faces::FaceAssessmentSet& assessments);

// The eye and mouth expression codes of the rules for an assessment: the class of highest
// probability in the total order of floats. Equal values go to the class met last when the
// eye classes are read in field order with partially_open_eye moved to the end, and the
// mouth classes in field order with kissing moved to the end: all-equal eyes read as
// partially open (code 4), an all-equal mouth as kissing (code 0).
std::uint8_t eye_expression_of(const data::EyeAssessment& eye);
std::uint8_t mouth_expression_of(const data::MouthAssessment& mouth);

}  // namespace tavo::engine::scan::asset
