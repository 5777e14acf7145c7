#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavo::vision_cull {

// Where the parts of a landmark model file (dlib's shape predictor, as Debian's libdlib-data
// ships it) lie, so that its cascades can be read by a reader of their own, with every count
// known to fit the file: the version and mean shape
// before `cascades_begin`, each cascade's trees in [begin, end), and after the last one the
// pixel anchors and offsets up to the end of the file.
struct LandmarkModelLayout {
    struct Range {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
    };
    std::uint64_t cascades_begin = 0;
    std::vector<Range> cascades;
    std::uint64_t rest_begin = 0;
    std::uint64_t file_size = 0;
};

// Reads only the numbers that frame the parts (counts of elements and sizes of matrices) and
// steps over the rest. Nothing when the file cannot be read, ends early, holds a number that
// is not in the format's binary form (an older text form of the real numbers included), or a
// count larger than the bytes left could hold: such a file is then read as a whole, one
// number after another, with that reader's own errors.
std::optional<LandmarkModelLayout> landmark_model_layout(const std::filesystem::path& path);

}  // namespace tavo::vision_cull
