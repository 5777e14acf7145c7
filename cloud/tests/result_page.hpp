#pragma once
// A page of cloud image results as the service sends it, for tests and benchmarks: every
// image processed, with a scene, `faces` faces, one body and one animal.

#include <cstddef>
#include <string>

namespace tavo::cloud::testing {

// One face object (JSON text) with every member set.
std::string cloud_face_json(std::size_t seed);
// A JSON:API document of `images` image resources.
std::string cloud_image_page_json(std::size_t images, std::size_t faces_per_image);

}  // namespace tavo::cloud::testing
