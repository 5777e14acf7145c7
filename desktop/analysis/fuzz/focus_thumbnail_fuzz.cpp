// Fuzz target: any bytes as the vision tool's RGB thumbnail of a photo whose size comes
// from the first eight bytes. The measure never reads outside the bytes, leaves the record
// as it was when the bytes make no thumbnail, and otherwise gives a score within 1 ... 10
// and one of the known focus issues.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "desktop/analysis/folder_analysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    if (size < 8) return 0;
    PhotoItemMetadata photo;
    std::memcpy(&photo.width, data, 4);
    std::memcpy(&photo.height, data + 4, 4);
    const PhotoItemMetadata before = photo;
    const std::string_view rgb(reinterpret_cast<const char*>(data + 8), size - 8);
    score_focus_from_thumbnail(photo, rgb);
    if (rgb.size() < 192 || rgb.size() % 3 != 0) {
        if (!(photo == before)) std::abort();
        return 0;
    }
    if (photo.focus_score && (*photo.focus_score < 1.0f || *photo.focus_score > 10.0f))
        std::abort();
    if (photo.focus_sharpness != photo.green_sharpness) std::abort();
    const std::string issue = photo.focus_issue.value_or(std::string());
    if (photo.focus_issue && issue != "missed_focus" && issue != "camera_shake" && issue != "soft")
        std::abort();
    return 0;
}
