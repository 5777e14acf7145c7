#include "vision-cull/export/export_steps.hpp"

#include <algorithm>
#include <cctype>

namespace tavo::vision_cull {

std::optional<OutputType> output_type_of(std::string_view format) {
    std::string upper;
    for (char c : format)
        upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (upper == "JPEG" || upper == "JPG") return OutputType::Jpeg;
    if (upper == "PNG") return OutputType::Png;
    if (upper == "TIFF" || upper == "TIF") return OutputType::Tiff;
    if (upper == "HEIC" || upper == "HEIF") return OutputType::Heic;
    return std::nullopt;
}

bool output_is_16_bit(OutputType type, std::int64_t bit_depth) {
    return bit_depth == 16 && (type == OutputType::Png || type == OutputType::Tiff);
}

int effective_orientation(std::int64_t file_orientation, const ExportJob& job,
                          std::int64_t pixel_width, std::int64_t pixel_height) {
    // A file that carries its own orientation is turned by the decoder.
    if (file_orientation != 1) return 1;
    const std::int64_t wanted = job.source_orientation.value_or(1);
    if (wanted == 3) return 3;
    if (wanted != 6 && wanted != 8) return 1;
    // A quarter turn applies only while the pixels still have the camera's aspect.
    bool stays = false;
    const auto& exif = job.source_exif;
    if (exif && exif->sensor_width.value_or(0) > 0 && exif->sensor_height.value_or(0) > 0) {
        if (pixel_width == pixel_height) {
            stays = true;
        } else {
            const bool pixels_landscape = pixel_height < pixel_width;
            const bool sensor_landscape = *exif->sensor_width >= *exif->sensor_height;
            stays = pixels_landscape == sensor_landscape;
        }
    } else {
        stays = pixel_width >= pixel_height;
    }
    return stays ? static_cast<int>(wanted) : 1;
}

double output_resolution(std::int64_t ppi) {
    return static_cast<double>(std::min<std::int64_t>(std::max<std::int64_t>(ppi, 72), 1200));
}

base::Result<std::vector<std::uint8_t>> fit_size_limit(
    std::vector<std::uint8_t> encoded, int quality, std::int64_t limit_kb,
    std::string_view file_name,
    const std::function<base::Result<std::vector<std::uint8_t>>(int)>& encode) {
    if (limit_kb < 1) return encoded;
    const auto limit = static_cast<std::uint64_t>(limit_kb) * 1024u;
    if (encoded.size() <= limit) return encoded;
    const std::string failure =
        "cannot fit " + std::string(file_name) + " under " + std::to_string(limit_kb) + " KB";
    if (quality <= 1) return base::Error(failure);
    int low = 1;
    int high = quality - 1;
    std::optional<std::vector<std::uint8_t>> best;
    while (low <= high) {
        const int mid = (low + high) / 2;
        auto attempt = encode(mid);
        if (!attempt.ok()) return attempt.error();
        if (attempt->size() <= limit) {
            best = std::move(*attempt);
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    if (!best) return base::Error(failure);
    return std::move(*best);
}

}  // namespace tavo::vision_cull
