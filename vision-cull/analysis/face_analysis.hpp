#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vision-cull/analysis/records.hpp"
#include "vision-cull/image.hpp"
#include "vision-cull/io.hpp"
#include "vision-cull/platform/face_detector.hpp"

namespace tavo::vision_cull {

inline constexpr float kProfileYawLimit = 0.6f;
inline constexpr float kEyeBlendYawLimit = 0.3f;
inline constexpr double kCoupleAreaRatio = 0.25;
inline constexpr std::size_t kMaxFaces = 12;

inline constexpr const char* kReasonTurnedAway = "Mặt nghiêng, không đánh giá được mắt";
inline constexpr const char* kReasonNoEyeLandmarks = "Không đọc được điểm mốc mắt";
inline constexpr const char* kReasonCoupleMoment = "Khoảnh khắc hôn / Tựa đầu đôi";

// Where the searched image lies in the frame, in frame fractions: a crop point (u, v) with a
// top-left origin is the frame point (ox + sx * u, oy + sy * v).
struct Placement {
    double ox = 0;
    double oy = 0;
    double sx = 1;
    double sy = 1;
};

// Finds the faces of `image` and describes each in frame coordinates; face sharpness is
// measured on `frame`. Detection and landmark failures are reported on `io`'s error stream.
// The faces come left to right, at most twelve.
std::vector<FaceBoxOut> analyze_faces(FaceDetector& detector, const Image& image,
                                      const Image& frame, Placement placement, Io& io);

// The eye openness ratio of an eye region (0.08 to 0.45), absent with fewer than 6 points.
std::optional<float> eye_aspect_ratio(const std::optional<PointSet>& region, double bw, double bh,
                                      double iw, double ih);

// "neutral", "open_smile", "closed_smile" or "kissing".
std::string expression_of(const std::optional<FaceLandmarks>& landmarks, bool turned_away,
                          double bw, double bh, double iw, double ih);

// The traffic-light colour of a face: red for closed eyes; yellow for a ratio under 0.175
// (none included), a turned-away face or a measured sharpness under 72; else green.
std::string face_status_color(bool closed, std::optional<float> ratio, bool turned_away,
                              float sharpness);

// Two faces that touch while turned toward each other (or one strongly turned away).
bool is_couple_moment(const FaceBoxOut& a, const FaceBoxOut& b, float yaw_a, float yaw_b);

}  // namespace tavo::vision_cull
