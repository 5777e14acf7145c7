#pragma once

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/error.hpp"
#include "vision-cull/platform/face_detector.hpp"

namespace tavo::vision_cull {

// How much an image shows open eyes where a face's landmarks put them: the landmark model
// places the lids from the face's overall shape and barely moves them for a closed eye, so
// the lids are checked against the picture itself. OpenCV's two eye cascades (trained on
// open eyes; the second one also through glasses) are run over each eye's neighbourhood at
// two crop sizes, and their raw hits near the eye's centre are counted.
class EyeOpennessCheck {
  public:
    // Fails when a cascade file cannot be read.
    static base::Result<std::shared_ptr<const EyeOpennessCheck>> load(const std::string& dir);

    // The open-eye hits of the better-seen eye of a face: `eyes` holds each eye's six points
    // in pixels (corner, upper lid, upper lid, corner, lower lid, lower lid) on 8-bit
    // grey pixels. Eyes narrower than kMinEyeWidthPx are not looked at. Counting stops once
    // an eye has `enough` hits: the result is then at least `enough`, not the full count.
    [[nodiscard]] int open_eye_hits(const cv::Mat& grey8,
                                    const std::vector<std::vector<NormalizedPoint>>& eyes,
                                    int enough = std::numeric_limits<int>::max()) const;

    // Eyes narrower than this many pixels are too small to be seen open or shut.
    static constexpr double kMinEyeWidthPx = 9.0;

  private:
    explicit EyeOpennessCheck(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

// The hit counts that decide: below kShutBelowHits no eye is seen open, and the lids are
// reported shut; from kOpenFromHits an open eye is plainly there, and the lids are reported
// at least kOpenLidFloor apart (as a share of the eye's width); in between the landmarks
// are kept as they are. Calibrated on painted open, narrowed and closed eyes of real faces.
inline constexpr int kShutBelowHits = 4;
inline constexpr int kOpenFromHits = 14;
inline constexpr double kOpenLidFloor = 0.17;

// Moves the lid points of a face's two eyes (pixels, landmark order) to what `hits` says:
// onto the line between the eye corners when shut, apart to the floor when open; unchanged
// when undecided or when an eye is too small to judge.
void adjust_lids(std::vector<std::vector<NormalizedPoint>>& eyes, int hits);

// The six-point lid ratio of an eye: the mean distance between the upper and lower lid
// points over the corner distance.
double lid_ratio(const std::vector<NormalizedPoint>& eye);

}  // namespace tavo::vision_cull
