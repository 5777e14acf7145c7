#pragma once
// The body of POST /edit/lrcat/build_index: the catalog to index, the client's names for the
// build and its batch, the client's time of asking and the four image filters the finished
// index is counted with.

#include "base/error.hpp"
#include "base/request_path.hpp"
#include "engine/http/filter.hpp"
#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::engine::filters {

struct BuildLrcatIndexParameters {
    // The catalog, taken exactly as sent once it passed the check for request paths.
    base::RequestPath lrcat_path;
    // Field by field the rest of what the build is asked; its own path stays empty, the
    // operator takes the one above.
    rurerizivo::lrcat_query::LrcatIndexRequest request;

    // The object with all eight keys (others skipped), or the array of the eight values in
    // order. `requested_at` is any JSON number; each filter is a catalog filter in its JSON form.
    static base::Result<BuildLrcatIndexParameters> from_json(const http::Json& value);
};

}  // namespace tavo::engine::filters
