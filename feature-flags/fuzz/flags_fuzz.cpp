// Fuzz target: any bytes as the body of the flags route and as a flag payload. Reading
// must end with flags or an error; the flags build a set whose settings readers all
// answer, and a features map read from the same JSON writes out as a map that reads again (not
// always the same map: a known feature's written name reads as a name of its own).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "feature-flags/feature_flag_json.hpp"
#include "feature-flags/feature_flags.hpp"
#include "feature-flags/features.hpp"
#include "feature-flags/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::feature_flags;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto params = FeatureFlagParams::from_json_text(text); params.ok()) {
        const auto set = build_flag_set(std::move(params->flags));
        (void)scenes_plus_plus_settings(set);
        (void)scene_plus_plus_26_settings(set);
        (void)shoot_highlights_settings(set);
        (void)main_subject_threshold(set);
        (void)shoot_type_detection_config(set);
        (void)core_ml_brand_match(set, "Example CPU @ 3.00GHz");
    }

    const auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    const nlohmann::json plain(value);
    (void)deserialize(plain);
    (void)deserialize_list_element(plain);
    if (auto map = read_feature_map(value); map.ok()) {
        auto again = read_feature_map(write_feature_map(*map));
        if (!again.ok()) std::abort();
    }
    return 0;
}
