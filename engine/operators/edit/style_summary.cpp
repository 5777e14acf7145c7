/*
 * Builds the short form of a style from the full record, field by field, consuming the record as
 * it goes. The batch form runs the same conversion over a list and keeps its order. Both take
 * their input by value, so a caller that still needs the records must pass copies.
 */
#include "engine/operators/edit/style_summary.hpp"

#include <utility>

namespace tavo::engine::operators::edit {

StyleSummary convert_style_summary(tavo::edit::style::StyleInfo record) {
    using tavo::edit::style::StyleAuthor;
    StyleSummary out;
    const bool authored = record.author.kind != StyleAuthor::Kind::User;
    // A bundled style leaves model_id unset whoever its author is; otherwise the author kind picks
    // which id is copied.
    if (!record.bundled) out.model_id = authored ? record.version_id : record.editable_sharelink_id;
    if (record.project_info) {
        out.preset_type = record.project_info->preset_type;
        out.purchased_preset_slug = record.project_info->purchased_preset_slug;
    }
    out.id = record.id;
    out.created_at = record.created_at;
    out.name = std::move(record.name);
    out.links = std::move(record.links);
    out.description = std::move(record.description);
    // An unset author is what marks the user's own style in the summary.
    if (authored) out.author = std::move(record.author);
    out.status = record.status;
    out.image_count = record.image_count;
    out.correction_count = record.correction_count;
    out.active_sharelink_count = record.active_sharelink_count;
    out.cluster_score = record.cluster_score;
    out.locked = record.locked;
    out.allow_corrections = record.allow_corrections;
    out.bundled = record.bundled;
    out.immutable = record.immutable;
    out.purchased = record.purchased;
    out.updated_at = record.updated_at;
    return out;
}

std::vector<StyleSummary> convert_style_summaries(
    std::vector<tavo::edit::style::StyleInfo> records) {
    std::vector<StyleSummary> out;
    out.reserve(records.size());
    for (auto& record : records) out.push_back(convert_style_summary(std::move(record)));
    return out;
}

}  // namespace tavo::engine::operators::edit
