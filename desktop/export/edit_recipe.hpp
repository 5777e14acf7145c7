#pragma once
// The desktop's edit recipe: the colour and film-look settings of one photo as the
// front-end sends them, its JSON reader (an object by key or an array by position), the
// default recipe and the choice of a photo's recipe from a map of them.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

using CurvePoint = std::array<float, 2>;
using ToneCurve = std::vector<CurvePoint>;

// The identity line from (0, 0) to (255, 255).
ToneCurve identity_tone_curve();

struct ToneCurves {
    ToneCurve rgb = identity_tone_curve();
    ToneCurve luma = identity_tone_curve();
    ToneCurve r = identity_tone_curve();
    ToneCurve g = identity_tone_curve();
    ToneCurve b = identity_tone_curve();

    bool operator==(const ToneCurves&) const = default;
};

// The fields in declaration order, which is also the order of the array form.
struct BlendFilmRecipe {
    std::string camera_profile_id = "auto";
    std::string tone_response_curve = "Film Standard";
    std::string lr_profile_id;
    std::string look_xml;
    std::string lr_preset_id;
    float preset_amount = 100;
    float profile_amount = 100;
    float temp_kelvin = 5500;
    float tint = 0;
    float exposure = 0;
    float contrast = 0;
    float brightness = 0;
    float highlights = 0;
    float shadows = 0;
    float whites = 0;
    float blacks = 0;
    float clarity = 0;
    float dehaze = 0;
    float vibrance = 0;
    float saturation = 0;
    ToneCurves curves;
    float skin_hue_shift = 0;
    float skin_sat_shift = 0;
    float skin_luma_shift = 0;
    float skin_uniformity_hue = 0;
    float skin_uniformity_sat = 0;
    float skin_uniformity_luma = 0;
    float skin_guard = 0;
    std::string skin_swatch_id;
    float match_keep_tone = 0;
    float match_keep_color = 0;
    float shadow_hue = 0;
    float shadow_sat = 0;
    float shadow_luma = 0;
    float midtone_hue = 0;
    float midtone_sat = 0;
    float midtone_luma = 0;
    float highlight_hue = 0;
    float highlight_sat = 0;
    float highlight_luma = 0;
    float global_hue = 0;
    float global_sat = 0;
    float global_luma = 0;
    float wheel_balance = 0;
    float wheel_blending = 50;
    float cal_red_hue = 0;
    float cal_red_sat = 0;
    float cal_green_hue = 0;
    float cal_green_sat = 0;
    float cal_blue_hue = 0;
    float cal_blue_sat = 0;
    std::string film_lut_id;
    float film_lut_intensity = 100;
    std::string custom_lut_b64;
    float halation = 0;
    float halation_size = 35;
    float bloom = 0;
    float grain_amount = 0;
    float grain_size = 35;
    float grain_color = 25;
    float film_shoulder = 0;
    float vignette = 0;
    float chromatic_aberration = 0;
    std::array<float, 8> hsl_hue{};
    std::array<float, 8> hsl_sat{};
    std::array<float, 8> hsl_lum{};
    std::vector<std::array<float, 7>> point_colors;

    bool operator==(const BlendFilmRecipe&) const = default;
};

inline constexpr std::size_t kRecipeFieldCount = 67;

const BlendFilmRecipe& default_recipe();

// A recipe from JSON: an object by key (unknown keys ignored, missing ones at their
// default) or an array by position (shorter arrays keep the remaining defaults). A value of
// the wrong kind or length anywhere refuses the whole recipe; null is accepted nowhere.
base::Result<BlendFilmRecipe> decode_recipe(const nlohmann::json& value);
// A command's `recipe` argument: absent (nullptr) or null is none.
base::Result<std::optional<BlendFilmRecipe>> decode_recipe_argument(const nlohmann::json* value);

using RecipesMap = std::map<std::string, BlendFilmRecipe, std::less<>>;
// A command's `recipesMap` argument: absent or null is none; an object of recipes.
base::Result<std::optional<RecipesMap>> decode_recipes_map(const nlohmann::json* value);

// The recipe of one photo: its id's entry in the map, else its file name's, else the run's
// recipe (the default one when the run sent none). Keys compare as exact texts.
// The object form with all 67 keys, as the vision tool's job file carries it: numbers
// widened to double (null when not finite), curves as [[x, y], …] lists.
nlohmann::json recipe_job_json(const BlendFilmRecipe& recipe);

const BlendFilmRecipe& recipe_for_photo(const std::optional<RecipesMap>& map,
                                        const std::optional<BlendFilmRecipe>& run_recipe,
                                        std::string_view photo_id, std::string_view file_name);

}  // namespace tavo::desktop
