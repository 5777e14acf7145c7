#pragma once
// The style list as the front-end reads it: one compact JSON object per style, its keys in a
// fixed order, the optional ones left out rather than written as null where the front-end
// tells "not known" from "none".

#include <vector>

#include "edit/style/index.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/edit/style_summary.hpp"

namespace tavo::engine::handlers {

// One style: id, created_at, name, locked, allow_corrections, status, preset_type,
// purchased_preset_slug, purchased (the last three null when unset), then image_count,
// correction_count, updated_at, model_id, revision, bundled, immutable, author, description,
// links, model_downloaded and cluster_score, each only when it has something to say
// (bundled and immutable only as true, author only for a style the user did not make,
// links only when there are some). Times are RFC 3339 in UTC with "Z".
http::Json style_listing_entry(const operators::edit::StyleSummary& style);

// The full record of one style, as the style creation answers it: id, version_id,
// created_at, name, locked, purchased (null when unset), allow_corrections, select_info and
// project_info (each only when present, their members only when set), status, then
// image_count, correction_count, updated_at, model_sharelink_id, editable_sharelink_id,
// active_sharelink_count, bundled, immutable, placeholder, author, description, links and
// cluster_score, each only when it has something to say.
http::Json style_record(const edit::style::StyleInfo& style);
http::Reply reply_style_record(const edit::style::StyleInfo& style);

// The JSON array of the styles in the order given, as a 200 "application/json" reply.
http::Reply reply_style_list(const std::vector<operators::edit::StyleSummary>& styles);

}  // namespace tavo::engine::handlers
