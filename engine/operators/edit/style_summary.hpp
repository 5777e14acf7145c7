#pragma once
// The operator's short form of a style: what it works with beside the full style record,
// with the id of the style's edit model worked out (a user style's editable sharelink, an
// authored style's version, none for a bundled one).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "edit/style/index.hpp"

namespace tavo::engine::operators::edit {

struct StyleSummary {
    base::Uuid id;
    base::Timestamp created_at{};
    std::string name;
    std::vector<std::string> links;
    std::optional<std::string> description;
    std::optional<tavo::edit::style::StyleAuthor> author;  // none: the user's own style
    tavo::edit::style::StyleStatus status = tavo::edit::style::StyleStatus::Unknown;
    std::optional<std::uint64_t> image_count;
    std::optional<std::uint64_t> correction_count;
    std::optional<std::uint64_t> active_sharelink_count;
    std::optional<double> cluster_score;
    bool locked = false;
    bool allow_corrections = false;
    bool bundled = false;
    bool immutable = false;
    std::optional<bool> purchased;
    std::optional<base::Timestamp> updated_at;
    std::optional<std::string> purchased_preset_slug;
    std::optional<tavo::edit::style::PresetType> preset_type;
    std::optional<base::Uuid> model_id;
    // Left unset by the conversion; whoever needs it fills it in.
    std::optional<bool> model_downloaded;
    friend bool operator==(const StyleSummary&, const StyleSummary&) = default;
};

// The properties of a style that an update may change; a member left unset is not sent.
struct UpdateStyleParameters {
    base::Uuid style_id;
    std::optional<std::string> name;
    std::optional<bool> locked;
    std::optional<bool> allow_corrections;
    friend bool operator==(const UpdateStyleParameters&, const UpdateStyleParameters&) = default;
};

StyleSummary convert_style_summary(tavo::edit::style::StyleInfo record);

// Every record of a listing, in order.
std::vector<StyleSummary> convert_style_summaries(
    std::vector<tavo::edit::style::StyleInfo> records);

}  // namespace tavo::engine::operators::edit
