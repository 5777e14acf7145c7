/*
 * Turns face landmarks into pixel outlines of the eyes and paints those eyes narrowed or shut in a
 * copy of a picture. The outlines feed the painting, with y growing downward and six points each
 * in landmark order. Painting erases all the eyes in one pass, filling them from the skin around,
 * then works eye by eye on the filled copy: a narrowed eye gets the middle of its opening blended
 * back from the input, and the lash line goes on last. The input picture is never written to.
 */
#include "eye_fixtures.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

namespace tavo::vision_cull::testing {

namespace {

// The y of a polyline at x (its points sorted by x), flat beyond its ends.
double y_at(std::vector<cv::Point2d> line, double x) {
    // The lower lid is handed over from the fourth point back to the first, so its x can run the
    // other way; sorting this by-value copy makes both lids ascend and leaves the caller's points
    // alone.
    std::sort(line.begin(), line.end(),
              [](const cv::Point2d& a, const cv::Point2d& b) { return a.x < b.x; });
    if (x <= line.front().x) return line.front().y;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (x <= line[i].x) {
            const double span = std::max(line[i].x - line[i - 1].x, 1e-9);
            const double t = (x - line[i - 1].x) / span;
            return line[i - 1].y + t * (line[i].y - line[i - 1].y);
        }
    }
    return line.back().y;
}

// Darkens a band of half-thickness `half` around the curve y = seam(x) for x in [x0, x1],
// thinner toward the corners, with a one-pixel soft edge.
template <typename Seam>
void draw_lashes(cv::Mat& rgb, double x0, double x1, Seam seam, double half, double darkness) {
    const int c0 = std::max(0, static_cast<int>(std::floor(x0)));
    const int c1 = std::min(rgb.cols - 1, static_cast<int>(std::ceil(x1)));
    for (int c = c0; c <= c1; ++c) {
        const double s = std::clamp((c - x0) / std::max(x1 - x0, 1.0), 0.0, 1.0);
        // The half-thickness grows from 0.45 of `half` at either end to all of it midway: with
        // half = 2 that is 0.9 at s = 0 and 2 at s = 0.5.
        const double h = half * (0.45 + 0.55 * std::sin(M_PI * s));
        const double y = seam(static_cast<double>(c));
        const int r0 = std::max(0, static_cast<int>(std::floor(y - h - 1)));
        const int r1 = std::min(rgb.rows - 1, static_cast<int>(std::ceil(y + h + 1)));
        for (int r = r0; r <= r1; ++r) {
            // Full weight up to h - 0.5 from the seam, then a linear fall to 0 at h + 0.5; with h
            // = 1.4 a row 1 pixel off gets 0.9.
            const double weight = std::clamp(h + 0.5 - std::abs(r - y), 0.0, 1.0);
            auto& px = rgb.at<cv::Vec3b>(r, c);
            for (int k = 0; k < 3; ++k) {
                px[k] = cv::saturate_cast<std::uint8_t>(px[k] * (1.0 - darkness * weight));
            }
        }
    }
}

}  // namespace

const char* eye_truth_name(EyeTruth truth) {
    switch (truth) {
        case EyeTruth::Open:
            return "open";
        case EyeTruth::Narrowed:
            return "narrowed";
        case EyeTruth::Closed:
            return "closed";
    }
    return "?";
}

std::vector<EyeOutline> eye_outlines_px(const FaceObservation& face, int width, int height) {
    std::vector<EyeOutline> out;
    if (!face.landmarks) return out;
    for (const auto* region : {&face.landmarks->left_eye, &face.landmarks->right_eye}) {
        // An eye that is missing or short of six points is skipped, so the result can hold fewer
        // than two outlines and an index does not tell left from right.
        if (!*region || (*region)->size() < 6) continue;
        EyeOutline eye;
        for (const NormalizedPoint& p : **region) {
            // Landmarks are fractions of a face box with a bottom-left origin, hence the flip: y =
            // 0.5, h = 0.25 and p.y = 0.62 on 800 rows give (1 - 0.655) * 800 = 276.
            eye.emplace_back((face.x + face.w * p.x) * width,
                             (1.0 - (face.y + face.h * p.y)) * height);
        }
        out.push_back(std::move(eye));
    }
    return out;
}

cv::Mat paint_eyes(const cv::Mat& rgb8, const std::vector<EyeOutline>& eyes, EyeTruth truth,
                   double keep, double lash_darkness) {
    if (truth == EyeTruth::Open) return rgb8.clone();
    // Lid skin from around each eye: the opening and its lashes are masked and filled in.
    cv::Mat mask = cv::Mat::zeros(rgb8.size(), CV_8U);
    double largest = 0;
    for (const EyeOutline& eye : eyes) {
        const double w = cv::norm(eye[3] - eye[0]);
        largest = std::max(largest, w);
        cv::Point2d centre(0, 0);
        for (const auto& p : eye) centre += p / 6.0;
        std::vector<cv::Point> grown;
        for (const auto& p : eye) {
            const cv::Point2d d = p - centre;
            const double len = std::max(cv::norm(d), 1e-9);
            // Each point moves away from the centre, with more reach vertically than sideways: for
            // a 30-pixel eye up to 4 pixels in x and 6.3 in y.
            grown.emplace_back(cv::Point2d(p.x + d.x / len * (0.10 * w + 1.0),
                                           p.y + d.y / len * (0.16 * w + 1.5)));
        }
        cv::fillConvexPoly(mask, grown, cv::Scalar(255), cv::LINE_8);
    }
    cv::Mat bgr;
    cv::cvtColor(rgb8, bgr, cv::COLOR_RGB2BGR);
    cv::Mat filled;
    // The radius follows the widest eye, as one call fills them all: 30 pixels give 6, and below
    // 15 the floor of 3 applies.
    cv::inpaint(bgr, mask, filled, std::max(3.0, 0.2 * largest), cv::INPAINT_TELEA);
    cv::cvtColor(filled, filled, cv::COLOR_BGR2RGB);

    for (const EyeOutline& eye : eyes) {
        const double w = cv::norm(eye[3] - eye[0]);
        const std::vector<cv::Point2d> upper = {eye[0], eye[1], eye[2], eye[3]};
        const std::vector<cv::Point2d> lower = {eye[3], eye[4], eye[5], eye[0]};
        const double x0 = std::min(eye[0].x, eye[3].x);
        const double x1 = std::max(eye[0].x, eye[3].x);
        auto middle = [&](double x) { return 0.5 * (y_at(upper, x) + y_at(lower, x)); };
        auto half_gap = [&](double x) {
            // Lids that cross count as a gap of 0, not a negative one.
            return 0.5 * std::max(y_at(lower, x) - y_at(upper, x), 0.0);
        };
        const double lash_half = std::max(0.5, 0.035 * w);
        if (truth == EyeTruth::Narrowed) {
            // The middle of the opening shows through; the upper lid comes down to it.
            const int c0 = std::max(0, static_cast<int>(std::floor(x0)));
            const int c1 = std::min(rgb8.cols - 1, static_cast<int>(std::ceil(x1)));
            for (int c = c0; c <= c1; ++c) {
                const double m = middle(c);
                const double g = keep * half_gap(c);
                const int r0 = std::max(0, static_cast<int>(std::floor(m - g)));
                const int r1 = std::min(rgb8.rows - 1, static_cast<int>(std::ceil(m + g)));
                for (int r = r0; r <= r1; ++r) {
                    const double weight = std::clamp(g + 0.5 - std::abs(r - m), 0.0, 1.0);
                    auto& px = filled.at<cv::Vec3b>(r, c);
                    const auto& src = rgb8.at<cv::Vec3b>(r, c);
                    for (int k = 0; k < 3; ++k) {
                        px[k] =
                            cv::saturate_cast<std::uint8_t>(weight * src[k] + (1 - weight) * px[k]);
                    }
                }
            }
            // This has to follow the blend, which would otherwise paint over the lashes. With the
            // middle at 50, half a gap of 5 and keep 0.5, the seam is at 47.5.
            draw_lashes(
                filled, x0, x1, [&](double x) { return middle(x) - keep * half_gap(x); }, lash_half,
                lash_darkness);
        } else {
            // The lids meet a little below the middle of the opening.
            draw_lashes(
                filled, x0, x1, [&](double x) { return middle(x) + 0.3 * half_gap(x); },
                lash_half * 1.4, lash_darkness);
        }
    }
    return filled;
}

}  // namespace tavo::vision_cull::testing
