/*
 * Prepares the per-photo values handed to edit inference and files the inference DNG in the cache.
 * The helpers keep no shared state, and missing or unusable camera data gives a fixed fallback
 * rather than an error. Only move_dng changes the disk; it reports trouble as a warning and an
 * empty result, so a caller can go on without a cached DNG.
 */
#include "engine/edit_inference/inputs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/log.hpp"
#include "engine/edit_inference/inference_xmp.hpp"
#include "engine/edit_inference/support.hpp"

namespace tavo::engine::edit_inference {

namespace fs = std::filesystem;

fs::path inference_input_dng_path(const fs::path& derived_data, const base::Uuid& style_id,
                                  const base::Uuid& image_id) {
    // Only builds the path; the folders are created later by move_dng.
    return derived_data / "corrections" / "inference-inputs" / style_id.to_hyphenated() /
           (image_id.to_hyphenated() + ".dng");
}

std::optional<fs::path> move_dng(const fs::path& dng, const fs::path& destination,
                                 const os::FsOps& ops) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) {
        TAVO_WARN(kInferenceTarget, "Could not cache the inference DNG {} at {}: {}", dng.string(),
                  destination.string(), ec.message());
        return std::nullopt;
    }
    // A DNG cached by an earlier run of the same photo and style is replaced: it is the
    // input of this run's prediction that corrections must find.
    if (fs::exists(destination, ec) && ops.unlink(destination) != 0) {
        TAVO_WARN(kInferenceTarget, "Could not replace the cached inference DNG {}",
                  destination.string());
        return std::nullopt;
    }
    // The old cached file is already gone at this point, so after a failed move the empty result
    // matches the cache.
    if (auto moved = os::move_file(dng, destination, ops); !moved.ok()) {
        TAVO_WARN(kInferenceTarget, "Could not cache the inference DNG: {}", moved.error().chain());
        return std::nullopt;
    }
    return destination;
}

float exposure_value(float aperture, float shutter_seconds) {
    // 2.9708536 is 2 * log2(2.8); it stands in for a zero aperture, whose logarithm would be minus
    // infinity.
    const float av = aperture == 0.0F ? 2.9708536F : 2.0F * std::log2(aperture);
    return av - std::log2(shutter_seconds);
}

float ev100(float aperture, float shutter_seconds, float iso) {
    // Example: f/4 at 1/64 s gives 4 + 6 = 10, and ISO 400 takes off log2(4) = 2, leaving 8. A
    // zero shutter or ISO gives infinity and a negative one NaN, and both end as 13.
    const float ev = exposure_value(aperture, shutter_seconds) - std::log2(iso / 100.0F);
    return std::isfinite(ev) ? ev : 13.0F;
}

std::int32_t inference_year(std::optional<std::uint64_t> model_major,
                            std::optional<std::int32_t> style_year,
                            std::optional<std::int32_t> capture_year) {
    // With major 2, style year 2021 and capture year 2019 the result is 2021; with major 0, or
    // without a style year, it is 2019.
    if (model_major && *model_major != 0 && style_year) return *style_year;
    return capture_year.value_or(1970);
}

std::uint32_t white_balance_mode(std::optional<std::uint16_t> camera_value) {
    if (!camera_value) return 1;
    auto setting = parse_white_balance_setting(*camera_value);
    // The enum's numeric value is passed on directly, so renumbering the enum would change the
    // model input.
    return setting.ok() ? static_cast<std::uint32_t>(*setting) : 1;
}

std::optional<std::int64_t> file_modified_millis(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    // Widening before the multiplication avoids overflow where time_t is 32 bits. Nanoseconds are
    // cut, not rounded: 12 s and 345,678,901 ns give 12345.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace tavo::engine::edit_inference
