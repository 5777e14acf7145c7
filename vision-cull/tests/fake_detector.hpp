#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vision-cull/platform/face_detector.hpp"

namespace tavo::vision_cull::testing {

// A face detector whose answers the test chooses. Rectangle answers are given in order of
// calls (the last one repeats); landmark requests return `landmarks` when set, else the
// rectangles they were given.
class FakeDetector final : public FaceDetector {
  public:
    std::vector<std::vector<FaceObservation>> rectangle_answers;
    std::optional<std::vector<FaceObservation>> landmarks;
    std::optional<std::string> rectangle_error;
    std::optional<std::string> landmark_error;

    int rectangle_calls() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(searched_.size());
    }
    std::vector<std::pair<int, int>> searched_sizes() const {
        std::lock_guard lock(mutex_);
        return searched_;
    }

    base::Result<std::vector<FaceObservation>> detect_face_rectangles(const Image& image) override {
        std::lock_guard lock(mutex_);
        searched_.emplace_back(image.width(), image.height());
        if (rectangle_error) return base::Error(*rectangle_error);
        if (rectangle_answers.empty()) return std::vector<FaceObservation>{};
        const std::size_t i = std::min(searched_.size() - 1, rectangle_answers.size() - 1);
        return rectangle_answers[i];
    }

    base::Result<std::vector<FaceObservation>> detect_face_landmarks(
        const Image&, const std::vector<FaceObservation>& faces) override {
        if (landmark_error) return base::Error(*landmark_error);
        if (landmarks) return *landmarks;
        return faces;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, int>> searched_;
};

}  // namespace tavo::vision_cull::testing
