#pragma once
// The reference to one edit style that projects and assets carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/resource_error.hpp"

namespace tavo::data {

struct PreEditStyle {
    base::Uuid style_id;
    std::optional<base::Uuid> model_id;

    // Served form: {"model_id" (only when set), "style_id"}, hyphenated UUIDs.
    [[nodiscard]] nlohmann::json to_json() const;
    // Stored form: {"style_id":"…","model_id":null} (model_id null when not set).
    [[nodiscard]] std::string to_stored_text() const;

    // Reads a style object given as the value of attribute `attribute`: an object whose
    // "style_id" is a UUID string and whose "model_id" is absent, null or a UUID string;
    // other keys are ignored. Any other shape is InvalidAttribute naming `attribute`.
    static ResourceResult<PreEditStyle> from_json(const nlohmann::json& value,
                                                  std::string_view attribute);
    // Reads the stored form (the text of a style column).
    static base::Result<PreEditStyle> from_stored_text(std::string_view text);

    friend bool operator==(const PreEditStyle&, const PreEditStyle&) = default;
};

// What a client asks of a styled render: the preview, or only a thumbnail.
enum class StyledRequestKind : std::uint8_t { Preview = 0, Thumb = 1 };
// "Preview" or "Thumb".
constexpr std::string_view to_text(StyledRequestKind kind) {
    return kind == StyledRequestKind::Preview ? "Preview" : "Thumb";
}

// Reads an array of style objects for attribute `attribute`, keeping the first entry of each
// `style_id` in array order. A value that is not an array, or an element that is not a style
// object, is InvalidAttribute naming `attribute`.
ResourceResult<std::vector<PreEditStyle>> styles_from_json(const nlohmann::json& value,
                                                           std::string_view attribute);

// The stored form of a style list: a compact JSON array of stored style objects ("[]" when
// empty), and its reader.
std::string styles_to_stored_text(const std::vector<PreEditStyle>& styles);
base::Result<std::vector<PreEditStyle>> styles_from_stored_text(std::string_view text);

}  // namespace tavo::data
