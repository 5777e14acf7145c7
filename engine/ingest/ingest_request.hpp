#pragma once
// An import as the front-end posts it, read straight from the request's body text: the
// ingestions to start, each with the photos the user picked from the card listing, and the
// project record when the project is new. A whole card's request runs to a few hundred
// megabytes, so its listed photos and files are turned into the request one resource at a
// time as the text is read, never held as a document tree beside it.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "data/project.hpp"
#include "engine/ingest/ingestion_task.hpp"

namespace tavo::engine::ingest {

struct IngestRequest {
    // The included "project" resource naming the requested project, when there is one.
    std::optional<data::Project> project;
    std::vector<IngestRequestItem> ingestions;
};

// What a body that is a JSON:API document reads as: the request, or why it is refused.
struct IngestBody {
    base::Result<IngestRequest> request;
};

// Reads the body. A text that is not a JSON:API document (not JSON, nested deeper than
// `max_depth`, a member named twice, a resource without string "type" and "id", `included`
// not an array, `links`, `meta` or `jsonapi` not objects) fails here. A document reads,
// and its request is then the "ingest" resource (or an array of them, all for one project)
// of `data`, each taking the included "asset" resources its "assets" relationship names,
// with their included "file" resources in the order of `included`; a later asset of the
// same id replaces an earlier one, and an asset or file that does not read is left out. An
// asset is given to one ingestion at most. The request is refused for: no `data` or an
// empty array, a null "assets" relationship, an identifier that is not a UUID, not
// included or named twice, ingestions of different projects, a photo named by two
// ingestions, and (status 400, naming its member and why) a path of an ingestion, asset,
// file or project resource that is not plain.
base::Result<IngestBody> read_ingest_body(std::string_view text, std::size_t max_depth);

}  // namespace tavo::engine::ingest
