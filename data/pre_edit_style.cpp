/*
 * Converts style references between PreEditStyle values and two JSON forms, one served to clients
 * and one kept as text. Reading goes through read_style, which reports only success or failure;
 * the public readers around it choose the error, an attribute error for request values and an
 * error quoting the text for stored ones. Writing the stored form goes through stored_object, for
 * a single style and for a list alike, so both keep the same layout.
 */
#include "data/pre_edit_style.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "data/json_text.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;

std::optional<PreEditStyle> read_style(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto style_id = value.find("style_id");
    if (style_id == value.end() || !style_id->is_string()) return std::nullopt;
    auto id = base::Uuid::parse(style_id->get_ref<const std::string&>());
    if (!id.ok()) return std::nullopt;
    PreEditStyle style{*id, std::nullopt};
    const auto model_id = value.find("model_id");
    // A missing and a null "model_id" both mean no model, so this one reader accepts the served
    // form, which omits the key, and the stored form, which writes null. A value of another kind
    // fails the whole style instead of being dropped.
    if (model_id != value.end() && !model_id->is_null()) {
        if (!model_id->is_string()) return std::nullopt;
        auto model = base::Uuid::parse(model_id->get_ref<const std::string&>());
        if (!model.ok()) return std::nullopt;
        style.model_id = *model;
    }
    return style;
}

nlohmann::ordered_json stored_object(const PreEditStyle& style) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the stored text.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["style_id"] = style.style_id.to_hyphenated();
    out["model_id"] = style.model_id ? nlohmann::ordered_json(style.model_id->to_hyphenated())
                                     : nlohmann::ordered_json(nullptr);
    return out;
}

base::Result<json> parse_text(std::string_view text) {
    auto value = base::json::read(text, {kMaxStoredJsonBytes});
    if (!value.ok()) return std::move(value).error().context("style text is not valid JSON");
    return value;
}

}  // namespace

json PreEditStyle::to_json() const {
    json out = json::object();
    out["style_id"] = style_id.to_hyphenated();
    if (model_id) out["model_id"] = model_id->to_hyphenated();
    return out;
}

std::string PreEditStyle::to_stored_text() const { return stored_object(*this).dump(); }

ResourceResult<PreEditStyle> PreEditStyle::from_json(const json& value,
                                                     std::string_view attribute) {
    auto style = read_style(value);
    if (!style) return ResourceError::invalid_attribute(std::string(attribute));
    return *style;
}

base::Result<PreEditStyle> PreEditStyle::from_stored_text(std::string_view text) {
    TAVO_TRY(const json value, parse_text(text));
    auto style = read_style(value);
    if (!style) return base::Error::format("invalid stored style: {}", text);
    return *style;
}

ResourceResult<std::vector<PreEditStyle>> styles_from_json(const json& value,
                                                           std::string_view attribute) {
    if (!value.is_array()) return ResourceError::invalid_attribute(std::string(attribute));
    std::vector<PreEditStyle> styles;
    std::set<base::Uuid> seen;
    for (const auto& element : value) {
        // Each element is read before the duplicate test, so a malformed one fails the whole list
        // even after valid entries. For example, A with model 1, B, then A with model 2 gives A
        // with model 1, then B.
        auto style = read_style(element);
        if (!style) return ResourceError::invalid_attribute(std::string(attribute));
        // The same style with another model still counts as the same style.
        if (seen.insert(style->style_id).second) styles.push_back(*style);
    }
    return styles;
}

std::string styles_to_stored_text(const std::vector<PreEditStyle>& styles) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& style : styles) out.push_back(stored_object(style));
    return out.dump();
}

base::Result<std::vector<PreEditStyle>> styles_from_stored_text(std::string_view text) {
    TAVO_TRY(const json value, parse_text(text));
    if (!value.is_array()) return base::Error::format("invalid stored style list: {}", text);
    std::vector<PreEditStyle> styles;
    // Unlike styles_from_json, this keeps repeated style ids, in stored order.
    for (const auto& element : value) {
        auto style = read_style(element);
        if (!style) return base::Error::format("invalid stored style list: {}", text);
        styles.push_back(*style);
    }
    return styles;
}

}  // namespace tavo::data
