#include "desktop/export/edit_recipe.hpp"

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/strict_json.hpp"
#include "desktop/export/vision_job_values.hpp"

namespace tavo::desktop {

using nlohmann::json;

namespace {

using RecipeFault = std::optional<std::string>;

using FieldPointer =
    std::variant<std::string BlendFilmRecipe::*, float BlendFilmRecipe::*,
                 ToneCurves BlendFilmRecipe::*, std::array<float, 8> BlendFilmRecipe::*,
                 std::vector<std::array<float, 7>> BlendFilmRecipe::*>;

struct RecipeField {
    std::string_view key;
    FieldPointer member;
};

const std::array<RecipeField, kRecipeFieldCount> kRecipeFields = {{
    {"camera_profile_id", &BlendFilmRecipe::camera_profile_id},
    {"tone_response_curve", &BlendFilmRecipe::tone_response_curve},
    {"lr_profile_id", &BlendFilmRecipe::lr_profile_id},
    {"look_xml", &BlendFilmRecipe::look_xml},
    {"lr_preset_id", &BlendFilmRecipe::lr_preset_id},
    {"preset_amount", &BlendFilmRecipe::preset_amount},
    {"profile_amount", &BlendFilmRecipe::profile_amount},
    {"temp_kelvin", &BlendFilmRecipe::temp_kelvin},
    {"tint", &BlendFilmRecipe::tint},
    {"exposure", &BlendFilmRecipe::exposure},
    {"contrast", &BlendFilmRecipe::contrast},
    {"brightness", &BlendFilmRecipe::brightness},
    {"highlights", &BlendFilmRecipe::highlights},
    {"shadows", &BlendFilmRecipe::shadows},
    {"whites", &BlendFilmRecipe::whites},
    {"blacks", &BlendFilmRecipe::blacks},
    {"clarity", &BlendFilmRecipe::clarity},
    {"dehaze", &BlendFilmRecipe::dehaze},
    {"vibrance", &BlendFilmRecipe::vibrance},
    {"saturation", &BlendFilmRecipe::saturation},
    {"curves", &BlendFilmRecipe::curves},
    {"skin_hue_shift", &BlendFilmRecipe::skin_hue_shift},
    {"skin_sat_shift", &BlendFilmRecipe::skin_sat_shift},
    {"skin_luma_shift", &BlendFilmRecipe::skin_luma_shift},
    {"skin_uniformity_hue", &BlendFilmRecipe::skin_uniformity_hue},
    {"skin_uniformity_sat", &BlendFilmRecipe::skin_uniformity_sat},
    {"skin_uniformity_luma", &BlendFilmRecipe::skin_uniformity_luma},
    {"skin_guard", &BlendFilmRecipe::skin_guard},
    {"skin_swatch_id", &BlendFilmRecipe::skin_swatch_id},
    {"match_keep_tone", &BlendFilmRecipe::match_keep_tone},
    {"match_keep_color", &BlendFilmRecipe::match_keep_color},
    {"shadow_hue", &BlendFilmRecipe::shadow_hue},
    {"shadow_sat", &BlendFilmRecipe::shadow_sat},
    {"shadow_luma", &BlendFilmRecipe::shadow_luma},
    {"midtone_hue", &BlendFilmRecipe::midtone_hue},
    {"midtone_sat", &BlendFilmRecipe::midtone_sat},
    {"midtone_luma", &BlendFilmRecipe::midtone_luma},
    {"highlight_hue", &BlendFilmRecipe::highlight_hue},
    {"highlight_sat", &BlendFilmRecipe::highlight_sat},
    {"highlight_luma", &BlendFilmRecipe::highlight_luma},
    {"global_hue", &BlendFilmRecipe::global_hue},
    {"global_sat", &BlendFilmRecipe::global_sat},
    {"global_luma", &BlendFilmRecipe::global_luma},
    {"wheel_balance", &BlendFilmRecipe::wheel_balance},
    {"wheel_blending", &BlendFilmRecipe::wheel_blending},
    {"cal_red_hue", &BlendFilmRecipe::cal_red_hue},
    {"cal_red_sat", &BlendFilmRecipe::cal_red_sat},
    {"cal_green_hue", &BlendFilmRecipe::cal_green_hue},
    {"cal_green_sat", &BlendFilmRecipe::cal_green_sat},
    {"cal_blue_hue", &BlendFilmRecipe::cal_blue_hue},
    {"cal_blue_sat", &BlendFilmRecipe::cal_blue_sat},
    {"film_lut_id", &BlendFilmRecipe::film_lut_id},
    {"film_lut_intensity", &BlendFilmRecipe::film_lut_intensity},
    {"custom_lut_b64", &BlendFilmRecipe::custom_lut_b64},
    {"halation", &BlendFilmRecipe::halation},
    {"halation_size", &BlendFilmRecipe::halation_size},
    {"bloom", &BlendFilmRecipe::bloom},
    {"grain_amount", &BlendFilmRecipe::grain_amount},
    {"grain_size", &BlendFilmRecipe::grain_size},
    {"grain_color", &BlendFilmRecipe::grain_color},
    {"film_shoulder", &BlendFilmRecipe::film_shoulder},
    {"vignette", &BlendFilmRecipe::vignette},
    {"chromatic_aberration", &BlendFilmRecipe::chromatic_aberration},
    {"hsl_hue", &BlendFilmRecipe::hsl_hue},
    {"hsl_sat", &BlendFilmRecipe::hsl_sat},
    {"hsl_lum", &BlendFilmRecipe::hsl_lum},
    {"point_colors", &BlendFilmRecipe::point_colors},
}};

RecipeFault recipe_read_f32(const json& v, float& out) {
    if (!v.is_number()) return json_field::invalid_type(v, "f32");
    out = v.get<float>();
    return std::nullopt;
}

template <std::size_t N>
RecipeFault read_numbers(const json& v, std::array<float, N>& out) {
    const std::string expected = fmt::format("an array of length {}", N);
    if (!v.is_array()) return json_field::invalid_type(v, expected);
    if (v.size() != N) return fmt::format("invalid length {}, expected {}", v.size(), expected);
    for (std::size_t i = 0; i < N; ++i)
        if (auto fault = recipe_read_f32(v[i], out[i])) return fault;
    return std::nullopt;
}

template <std::size_t N>
RecipeFault read_tuple_list(const json& v, std::vector<std::array<float, N>>& out) {
    if (!v.is_array()) return json_field::invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const json& item : v) {
        std::array<float, N> tuple{};
        if (auto fault = read_numbers(item, tuple)) return fault;
        out.push_back(tuple);
    }
    return std::nullopt;
}

RecipeFault read_curves(const json& v, ToneCurves& out) {
    static constexpr std::array<std::pair<std::string_view, ToneCurve ToneCurves::*>, 5> kCurves{{
        {"rgb", &ToneCurves::rgb},
        {"luma", &ToneCurves::luma},
        {"r", &ToneCurves::r},
        {"g", &ToneCurves::g},
        {"b", &ToneCurves::b},
    }};
    out = ToneCurves{};
    if (v.is_object()) {
        for (const auto& [key, member] : kCurves) {
            const auto it = v.find(std::string(key));
            if (it == v.end()) continue;
            if (auto fault = read_tuple_list(*it, out.*member))
                return fmt::format("`{}`: {}", key, *fault);
        }
        return std::nullopt;
    }
    if (v.is_array()) {
        if (v.size() > kCurves.size())
            return fmt::format("invalid length {}, expected fewer elements in array", v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto fault = read_tuple_list(v[i], out.*kCurves[i].second))
                return fmt::format("`{}`: {}", kCurves[i].first, *fault);
        return std::nullopt;
    }
    return json_field::invalid_type(v, "struct ToneCurves");
}

RecipeFault read_field(const RecipeField& field, const json& v, BlendFilmRecipe& recipe) {
    RecipeFault fault = std::visit(
        [&](auto member) -> RecipeFault {
            auto& out = recipe.*member;
            using T = std::decay_t<decltype(out)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!v.is_string()) return json_field::invalid_type(v, "a string");
                out = v.get<std::string>();
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, float>) {
                return recipe_read_f32(v, out);
            } else if constexpr (std::is_same_v<T, ToneCurves>) {
                return read_curves(v, out);
            } else if constexpr (std::is_same_v<T, std::array<float, 8>>) {
                return read_numbers(v, out);
            } else {
                return read_tuple_list(v, out);
            }
        },
        field.member);
    if (fault) return fmt::format("`{}`: {}", field.key, *fault);
    return std::nullopt;
}

}  // namespace

ToneCurve identity_tone_curve() { return {{0.0f, 0.0f}, {255.0f, 255.0f}}; }

const BlendFilmRecipe& default_recipe() {
    static const BlendFilmRecipe recipe{};
    return recipe;
}

base::Result<BlendFilmRecipe> decode_recipe(const json& value) {
    BlendFilmRecipe recipe;
    if (value.is_object()) {
        for (const RecipeField& field : kRecipeFields) {
            const auto it = value.find(std::string(field.key));
            if (it == value.end()) continue;
            if (auto fault = read_field(field, *it, recipe)) return base::Error(std::move(*fault));
        }
        return recipe;
    }
    if (value.is_array()) {
        if (value.size() > kRecipeFields.size()) {
            return base::Error(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto fault = read_field(kRecipeFields[i], value[i], recipe))
                return base::Error(std::move(*fault));
        return recipe;
    }
    return base::Error(json_field::invalid_type(value, "struct BlendFilmRecipe"));
}

base::Result<std::optional<BlendFilmRecipe>> decode_recipe_argument(const json* value) {
    if (value == nullptr || value->is_null()) return std::optional<BlendFilmRecipe>();
    auto recipe = decode_recipe(*value);
    if (!recipe.ok()) return std::move(recipe).error();
    return std::optional<BlendFilmRecipe>(std::move(*recipe));
}

base::Result<std::optional<RecipesMap>> decode_recipes_map(const json* value) {
    if (value == nullptr || value->is_null()) return std::optional<RecipesMap>();
    if (!value->is_object()) return base::Error(json_field::invalid_type(*value, "a map"));
    RecipesMap map;
    for (const auto& [key, v] : value->items()) {
        auto recipe = decode_recipe(v);
        if (!recipe.ok()) return std::move(recipe).error();
        map.insert_or_assign(key, std::move(*recipe));
    }
    return std::optional<RecipesMap>(std::move(map));
}

json recipe_job_json(const BlendFilmRecipe& recipe) {
    json out = json::object();
    for (const RecipeField& field : kRecipeFields) {
        std::visit(
            [&](auto member) {
                const auto& value = recipe.*member;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    write_job_text(out, field.key, value);
                } else if constexpr (std::is_same_v<T, float>) {
                    write_job_float(out, field.key, value);
                } else if constexpr (std::is_same_v<T, ToneCurves>) {
                    json curves = json::object();
                    write_job_point_list(curves, "rgb", value.rgb);
                    write_job_point_list(curves, "luma", value.luma);
                    write_job_point_list(curves, "r", value.r);
                    write_job_point_list(curves, "g", value.g);
                    write_job_point_list(curves, "b", value.b);
                    out[std::string(field.key)] = std::move(curves);
                } else if constexpr (std::is_same_v<T, std::array<float, 8>>) {
                    write_job_band_array(out, field.key, value);
                } else {
                    json list = json::array();
                    for (const auto& tuple : value) {
                        json numbers = json::array();
                        for (float v : tuple) numbers.push_back(job_number(v));
                        list.push_back(std::move(numbers));
                    }
                    out[std::string(field.key)] = std::move(list);
                }
            },
            field.member);
    }
    return out;
}

const BlendFilmRecipe& recipe_for_photo(const std::optional<RecipesMap>& map,
                                        const std::optional<BlendFilmRecipe>& run_recipe,
                                        std::string_view photo_id, std::string_view file_name) {
    if (map && !map->empty()) {
        if (const auto it = map->find(photo_id); it != map->end()) return it->second;
        if (const auto it = map->find(file_name); it != map->end()) return it->second;
    }
    return run_recipe ? *run_recipe : default_recipe();
}

}  // namespace tavo::desktop
