#pragma once
// The JSON text columns of projects and assets: style references and provenance. They are
// written compact with a fixed member order and read strictly: surrounding white space
// only, at most 128 levels of nesting, and a member given twice in any object fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "data/pre_edit_style.hpp"
#include "data/project.hpp"

namespace tavo::query {

// {"style_id":"<uuid>","model_id":null|"<uuid>"}, hyphenated lower-case UUIDs.
std::string style_to_stored(const data::PreEditStyle& style);
// "[" comma-separated style objects "]"; "[]" when empty.
std::string styles_to_stored(const std::vector<data::PreEditStyle>& styles);
// {"source":…, then each present optional member in order}.
std::string provenance_to_stored(const data::Provenance& provenance);

// An object with "style_id" (required) and "model_id" (absent or null: none) in any order,
// other members ignored; or the array [style_id, model_id].
base::Result<data::PreEditStyle> style_from_stored(std::string_view text);
// An array of styles in either form.
base::Result<std::vector<data::PreEditStyle>> styles_from_stored(std::string_view text);
// An object with "source" (required) and the optional "generated_at", "tavo_ai_version",
// "select_version" and "user_id"; or the array of the five in this order. "source" is a
// string (the text "ml_upload" or any other), or the object {"ml_upload":null}.
base::Result<data::Provenance> provenance_from_stored(std::string_view text);

}  // namespace tavo::query
