#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

namespace tavo::vision_cull::bench {

// A gradient with a fine checkerboard in its centre.
cv::Mat picture(int width, int height);

// `rgb` as a JPEG at `path`, with a capture time `second` seconds into the shoot and a
// focal length.
void write_photo(const std::filesystem::path& path, const cv::Mat& rgb, int second);

inline constexpr int kFacePhotos = 30;

// Fills `dir` with thirty photos of 6000 x 4000 with real faces: Debian's dlib example
// pictures of people (libdlib19.1's documentation) enlarged three ways (to 5400, 4200 and
// 3000 pixels wide, so faces of about 1000, 800 and 550 pixels) and set on the textured
// frame, named f0.jpg to f29.jpg. Kept as it is when f29.jpg is there. Empty on success,
// else what is missing.
std::string make_face_set(const std::filesystem::path& dir);

}  // namespace tavo::vision_cull::bench
