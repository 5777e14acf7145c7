/*
 * Turns the detector's raw face observations into face records in frame coordinates, with eye
 * state, expression, sharpness and a status colour. analyze_faces drives the work: it detects,
 * adds landmarks, sorts and trims, measures sharpness in parallel, then fills one record per face
 * through the helpers above it. A last pass needs the complete list, because it picks the largest
 * face and compares the two largest as a possible couple. Observations have their origin at the
 * bottom left and records at the top left, so y is flipped wherever a position crosses over.
 */
#include "vision-cull/analysis/face_analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "vision-cull/analysis/sharpness.hpp"
#include "vision-cull/platform/side_by_side.hpp"

namespace tavo::vision_cull {

namespace {

// Averages the points of a region. An absent or empty region gives the fallback, which also keeps
// the division away from zero.
NormalizedPoint mean_point(const std::optional<PointSet>& region, NormalizedPoint fallback) {
    if (!region || region->empty()) return fallback;
    double sx = 0;
    double sy = 0;
    for (const NormalizedPoint& p : *region) {
        sx += p.x;
        sy += p.y;
    }
    return {sx / static_cast<double>(region->size()), sy / static_cast<double>(region->size())};
}

// Limits a corner to 0 to 0.95, so that a box starting at the far edge still has some room inside
// the frame. The test is written as a negation because a comparison with not-a-number is false.
float clamp_corner(double v) {
    if (!(v < 0.95)) return 0.95f;  // not-a-number included
    return static_cast<float>(std::max(v, 0.0));
}

// Same upper limit as clamp_corner, with a minimum that keeps tiny faces measurable. Corner and
// size are limited separately, so their sum can exceed 1: 0.9 and 0.3 both pass unchanged.
float clamp_size(double v, double minimum) {
    if (!(v < 0.95)) return 0.95f;
    return static_cast<float>(std::max(v, minimum));
}

const std::optional<PointSet>& region_of(const std::optional<FaceLandmarks>& landmarks,
                                         std::optional<PointSet> FaceLandmarks::* member) {
    // The function returns a reference, so the "no landmarks" answer needs an object that outlives
    // the call.
    static const std::optional<PointSet> none;
    return landmarks ? (*landmarks).*member : none;
}

// Values needed by the final pass that the face record does not carry. Entries run parallel to the
// list of faces, one pushed for each face.
struct Remembered {
    float yaw = 0;
    double area = 0;
};

}  // namespace

// Blends two measures of openness: the height to width ratio of the region's bounding box, and the
// two lid distances over the corner distance. Example: a region 40 wide and 12 high gives r1 =
// 0.216. With lid distances of 10 and a corner distance of 40, r2 = 20 / 80 = 0.25, and the result
// is 0.35 * 0.216 + 0.65 * 0.25 = 0.238.
std::optional<float> eye_aspect_ratio(const std::optional<PointSet>& region, double bw, double bh,
                                      double iw, double ih) {
    if (!region || region->size() < 6) return std::nullopt;
    // Points are fractions of the face box, so they are scaled to pixels first. Otherwise a box
    // that is not square in pixels would distort the ratios. The floor of 1 keeps a degenerate box
    // from collapsing all points into one.
    const double sxp = std::max(iw >= 1 ? bw * iw : bw, 1.0);
    const double syp = std::max(ih >= 1 ? bh * ih : bh, 1.0);
    std::vector<NormalizedPoint> pts;
    pts.reserve(region->size());
    for (const NormalizedPoint& p : *region) pts.push_back({p.x * sxp, p.y * syp});
    double min_x = pts[0].x;
    double max_x = pts[0].x;
    double min_y = pts[0].y;
    double max_y = pts[0].y;
    for (const auto& p : pts) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    const double ys = std::max(max_y - min_y, 0.0);
    double xs = max_x - min_x;
    if (xs < 0.001) xs = 0.001;
    const float r1 = static_cast<float>(ys / xs * 0.72);
    auto dist = [&](int a, int b) { return std::hypot(pts[a].x - pts[b].x, pts[a].y - pts[b].y); };
    // Points 0 and 3 are taken as the eye corners, with 1 and 5, and 2 and 4, as facing lid
    // points. This depends on the order in which the detector lists them and is why six points are
    // required.
    const double d03 = dist(0, 3);
    const double d15 = dist(1, 5);
    const double d24 = dist(2, 4);
    const float r2 = static_cast<float>((d15 + d24) / (2.0 * std::max(d03, 0.001)));
    // The lower limit means that a ratio that is present is never 0, which leaves 0 free to mean
    // "not judged" in ear_score.
    return std::min(std::max(0.35f * r1 + 0.65f * r2, 0.08f), 0.45f);
}

// Judges the mouth from its outline in pixels, using how far the corners sit above the middle, how
// wide the mouth is relative to the face, and how far it is open. Here y still grows upwards, so a
// positive d means raised corners. A face without a usable outline is "neutral".
std::string expression_of(const std::optional<FaceLandmarks>& landmarks, bool turned_away,
                          double bw, double bh, double iw, double ih) {
    if (turned_away || !landmarks || !landmarks->outer_lips || landmarks->outer_lips->size() < 6) {
        return "neutral";
    }
    const double fwp = std::max(iw >= 1 ? bw * iw : bw, 1.0);
    const double fhp = std::max(ih >= 1 ? bh * ih : bh, 1.0);
    std::vector<NormalizedPoint> outer;
    for (const auto& p : *landmarks->outer_lips) outer.push_back({p.x * fwp, p.y * fhp});

    double min_x = outer[0].x;
    double max_x = outer[0].x;
    double min_y = outer[0].y;
    double max_y = outer[0].y;
    std::size_t right_i = 0;
    std::size_t left_i = 0;
    for (std::size_t i = 0; i < outer.size(); ++i) {
        // Strict comparisons keep the first point met when several share the same extreme x.
        if (outer[i].x > max_x) {
            max_x = outer[i].x;
            right_i = i;
        }
        if (outer[i].x < min_x) {
            min_x = outer[i].x;
            left_i = i;
        }
        min_y = std::min(min_y, outer[i].y);
        max_y = std::max(max_y, outer[i].y);
    }
    const double mw = std::max(max_x - min_x, 0.001);
    const double mh = std::max(max_y - min_y, 0.0);
    const double t = (min_x + max_x) / 2.0;
    const double y_right = outer[right_i].y;
    const double y_left = outer[left_i].y;

    std::optional<double> c0;
    std::optional<double> c1;
    // Takes the lowest and highest outline points in the middle 56 % of the mouth's width, leaving
    // the corners out of the level they are compared with.
    for (const auto& p : outer) {
        if (std::abs(p.x - t) <= 0.28 * mw) {
            c0 = c0 ? std::min(*c0, p.y) : p.y;
            c1 = c1 ? std::max(*c1, p.y) : p.y;
        }
    }
    const double level = (c0 && c1 && *c0 < *c1) ? (*c0 + *c1) / 2.0 : (min_y + max_y) / 2.0;
    // Dividing by the width makes the lift independent of face size. Example: corners averaging y
    // = 54 over a level of 50, on a mouth 100 wide, give d = 0.04, enough for a smile.
    const double d = ((y_right + y_left) / 2.0 - level) / mw;

    std::optional<double> opening;
    if (landmarks->inner_lips && landmarks->inner_lips->size() >= 4) {
        double lo = landmarks->inner_lips->front().y * fhp;
        double hi = lo;
        for (const auto& p : *landmarks->inner_lips) {
            lo = std::min(lo, p.y * fhp);
            hi = std::max(hi, p.y * fhp);
        }
        const double hi_height = hi - lo;
        if (hi_height > 0) opening = hi_height / mw;
    } else {
        // Without inner lips the opening is estimated from the outer outline, less 0.26 of the
        // width for the lips themselves. A height to width ratio of 0.40 gives 0.14, and a ratio
        // under 0.26 gives no opening at all.
        const double o = mh / mw - 0.26;
        if (o >= 0) opening = o;
    }
    const double width_share = mw / fwp;
    // The order matters, since a wide open smile can also satisfy the closed smile test below.
    if (opening && (d > 0.032 || width_share > 0.44) && *opening > 0.11) return "open_smile";
    if (d > 0.026 || (width_share > 0.43 && d > 0.01)) return "closed_smile";
    if (mh / mw > 0.48 && width_share < 0.27) return "kissing";
    return "neutral";
}

std::string face_status_color(bool closed, std::optional<float> ratio, bool turned_away,
                              float sharpness) {
    // Closed eyes come first, so red wins over the yellow conditions. A sharpness of 0 counts as
    // not measured and does not turn the face yellow.
    if (closed) return "red";
    if (ratio.value_or(0.0f) < 0.175f || turned_away) return "yellow";
    if (sharpness > 0 && sharpness < kSharpFaceThreshold) return "yellow";
    return "green";
}

// Each box is widened by a tenth of its width on all four sides, so faces that nearly touch count
// as touching. Boxes that merely share an edge after that do not.
bool is_couple_moment(const FaceBoxOut& a, const FaceBoxOut& b, float yaw_a, float yaw_b) {
    auto grown = [](const FaceBoxOut& f) {
        const double d = 0.1 * f.w_norm;
        return std::array<double, 4>{f.x_norm - d, f.y_norm - d, f.x_norm + f.w_norm + d,
                                     f.y_norm + f.h_norm + d};
    };
    const auto ga = grown(a);
    const auto gb = grown(b);
    const bool intersect = ga[0] < gb[2] && gb[0] < ga[2] && ga[1] < gb[3] && gb[1] < ga[3];
    if (!intersect) return false;
    const float ma = std::abs(yaw_a);
    const float mb = std::abs(yaw_b);
    // A negative product means that the yaws have opposite signs. Both must reach 0.15, so small
    // wobbles around zero do not count as turning.
    if (yaw_a * yaw_b < 0 && std::min(ma, mb) >= 0.15f) return true;
    return std::max(ma, mb) >= kProfileYawLimit;
}

// A failed detection gives an empty list, while failed landmarks leave the plain rectangles in
// use. Such faces still get a box and sharpness, but their eyes are reported as not in view unless
// the observation already had landmarks.
std::vector<FaceBoxOut> analyze_faces(FaceDetector& detector, const Image& image,
                                      const Image& frame, Placement placement, Io& io) {
    auto rectangles = detector.detect_face_rectangles(image);
    if (!rectangles.ok()) {
        io.write_err("face detection failed: " + one_line(rectangles.error().chain()) + "\n");
        return {};
    }
    std::vector<FaceObservation> observations = std::move(*rectangles);
    if (observations.empty()) return {};
    auto with_landmarks = detector.detect_face_landmarks(image, observations);
    if (!with_landmarks.ok()) {
        io.write_err("face landmarks failed: " + one_line(with_landmarks.error().chain()) + "\n");
    } else if (!with_landmarks->empty()) {
        observations = std::move(*with_landmarks);
    }
    // Sorting comes before trimming, so it is the leftmost faces that stay. The order also fixes
    // face_index and cluster_id.
    std::stable_sort(observations.begin(), observations.end(),
                     [](const FaceObservation& a, const FaceObservation& b) { return a.x < b.x; });
    if (observations.size() > kMaxFaces) observations.resize(kMaxFaces);

    const double W = image.width();
    const double H = image.height();
    const auto [ox, oy, sx, sy] = placement;
    // Each face's sharpness on the frame, side by side.
    std::vector<float> sharpness(observations.size(), 0.0f);
    // Each task writes only its own slot, so the tasks need no lock. The vector is sized
    // beforehand and must not grow while they run.
    run_side_by_side(observations.size(), [&](std::size_t i) {
        const FaceObservation& o = observations[i];
        sharpness[i] = measure_sharpness(frame, clamp_corner(ox + sx * o.x),
                                         clamp_corner(oy + sy * (1.0 - o.y - o.h)),
                                         clamp_size(sx * o.w, 0.025), clamp_size(sy * o.h, 0.035));
    });
    std::vector<FaceBoxOut> faces;
    std::vector<Remembered> remembered;
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const FaceObservation& o = observations[i];
        const auto& left_eye = region_of(o.landmarks, &FaceLandmarks::left_eye);
        const auto& right_eye = region_of(o.landmarks, &FaceLandmarks::right_eye);
        // The fallbacks are typical eye places as fractions of the face box, so eye positions can
        // be given even without landmarks.
        const NormalizedPoint ml = mean_point(left_eye, {0.34, 0.62});
        const NormalizedPoint mr = mean_point(right_eye, {0.66, 0.62});

        const float yaw = o.yaw.value_or(0.0f);
        std::optional<bool> looking_down;
        if (o.pitch) looking_down = *o.pitch < -0.22f;

        const auto L = eye_aspect_ratio(left_eye, o.w, o.h, W, H);
        const auto R = eye_aspect_ratio(right_eye, o.w, o.h, W, H);
        std::optional<float> e;
        if (L && R) {
            // On a face seen from the front the narrower eye decides, so one closed eye is enough
            // for a blink. Once the head turns, the average is used so that the narrower eye alone
            // does not decide.
            e = std::abs(yaw) < kEyeBlendYawLimit ? std::min(*L, *R) : (*L + *R) * 0.5f;
        } else if (L) {
            e = L;
        } else if (R) {
            e = R;
        }

        FaceBoxOut f;
        f.x_norm = clamp_corner(ox + sx * o.x);
        f.y_norm = clamp_corner(oy + sy * (1.0 - o.y - o.h));
        f.w_norm = clamp_size(sx * o.w, 0.025);
        f.h_norm = clamp_size(sy * o.h, 0.035);
        const float fs = sharpness[i];
        f.focus_sharpness = fs;

        const bool turned_away = std::abs(yaw) > kProfileYawLimit;
        if (!e || turned_away) {
            f.eye_status = "not_in_view";
        } else if ((f.w_norm < 0.055f && *e < 0.105f) || (f.w_norm >= 0.055f && *e < 0.145f)) {
            f.eye_status = "closed";
        } else if (*e < 0.175f) {
            f.eye_status = "squint";
        } else {
            f.eye_status = "open";
        }
        f.is_blink = f.eye_status == "closed";
        // A score of 0 means that the eyes were not judged, and analyze_photo skips it when
        // looking for the smallest score.
        f.ear_score = (!e || turned_away) ? 0.0f : std::round(*e * 100.0f) / 100.0f;
        f.expression = expression_of(o.landmarks, turned_away, o.w, o.h, W, H);

        // The colour is taken from the unrounded ratio, as is the eye status, so rounding cannot
        // move a face across a limit.
        f.status_color = face_status_color(f.is_blink, e, turned_away, fs);
        if (turned_away) {
            f.exempt_reason = kReasonTurnedAway;
        } else if (!e) {
            f.exempt_reason = kReasonNoEyeLandmarks;
        }
        f.is_wedding_exempt = false;

        f.left_eye_x = static_cast<float>(ox + sx * (o.x + o.w * ml.x));
        f.left_eye_y = static_cast<float>(oy + sy * (1.0 - (o.y + o.h * ml.y)));
        f.right_eye_x = static_cast<float>(ox + sx * (o.x + o.w * mr.x));
        f.right_eye_y = static_cast<float>(oy + sy * (1.0 - (o.y + o.h * mr.y)));

        f.face_index = static_cast<std::int64_t>(i);
        f.cluster_id = "person-" + std::to_string(i + 1);
        f.is_main_bride = false;
        f.looking_down = looking_down;
        faces.push_back(std::move(f));
        // The area comes from the unclamped sizes, so the minimum box size does not make small
        // faces look equal.
        remembered.push_back({yaw, (sx * o.w) * (sy * o.h)});
    }
    if (faces.empty()) return faces;

    std::size_t main = 0;
    for (std::size_t i = 1; i < faces.size(); ++i) {
        // The strict comparison gives a tie to the leftmost face.
        if (remembered[i].area > remembered[main].area) main = i;
    }
    faces[main].is_main_bride = true;

    if (faces.size() >= 2) {
        std::vector<std::size_t> order(faces.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return remembered[a].area > remembered[b].area;
        });
        // The stable sort breaks ties like the loop above, so order[0] is the main face.
        const std::size_t a = order[0];
        const std::size_t b = order[1];
        if (remembered[b].area >= kCoupleAreaRatio * remembered[a].area &&
            is_couple_moment(faces[a], faces[b], remembered[a].yaw, remembered[b].yaw)) {
            for (std::size_t idx : {a, b}) {
                FaceBoxOut& f = faces[idx];
                // A smile already recognised is kept; a neutral mouth alone is relabelled.
                if (f.expression == "neutral") f.expression = "kissing";
                // Eyes closed in a couple moment are excused. With is_blink cleared the photo no
                // longer counts as a blink because of this face, but ear_score stays as measured
                // and can still lower the photo's ear_min.
                if (f.is_blink) {
                    f.is_blink = false;
                    f.eye_status = "squint";
                    f.is_wedding_exempt = true;
                    f.exempt_reason = kReasonCoupleMoment;
                    f.status_color = "yellow";
                }
            }
        }
    }
    return faces;
}

}  // namespace tavo::vision_cull
