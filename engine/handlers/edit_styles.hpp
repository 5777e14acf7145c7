#pragma once
// The handlers of the style routes under /edit that reach the cloud service through the
// edit operator: having a style's edit model downloaded ahead of its use, and deleting a
// style; listing, creating and updating styles.

#include <string>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

// The query of POST /edit/style/download_model: `style_id` (required) and `force`
// (exactly "true" or "false"; absent is false). A key given twice is refused.
struct DownloadModelQuery {
    base::Uuid style_id;
    bool force = false;
    static base::Result<DownloadModelQuery> from_query(const http::QueryParams& q);
};

// POST /edit/style/download_model: 202 with an empty body once the download has started
// in the background or the model is already there; the download's progress and end go
// out on the event stream.
filters::Task download_style_model(const filters::EditContext& context, std::string authorization,
                                   filters::RawQuery query);

// GET /edit/style: the styles the user can apply, as a JSON array of listing entries.
filters::Task list_styles(const filters::EditContext& context, std::string authorization,
                          base::Uuid account_id, filters::ListStylesQuery query);

// POST /edit/style?name=: a new, empty style; 200 with its full record.
filters::Task create_style(const filters::EditContext& context, std::string authorization,
                           base::Uuid account_id, filters::CreateStyleParameters query);

// PATCH /edit/style: the given properties of a style; 200, empty.
filters::Task update_style(const filters::EditContext& context, std::string authorization,
                           filters::UpdateStyleForm params);

// DELETE /edit/style: the style's sharelinks and project in the cloud; 200, empty.
filters::Task delete_style(const filters::EditContext& context, std::string authorization,
                           filters::StyleQuery query);

// POST /edit/cancel_upload?style_id=: stops the style's training-data upload running on this
// machine and removes its local training data; 200, empty, or 404 "No matching upload
// process found" when the style has none.
filters::Task cancel_upload(const filters::EditContext& context, filters::StyleQuery query);

}  // namespace tavo::engine::handlers
