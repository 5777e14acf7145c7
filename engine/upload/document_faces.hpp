#pragma once
// Reading the face entries of an upload document's images back: each entry joins the
// face's identity, the face record's fields laid flat into the entry, and the face's
// assessment records.

#include <vector>

#include "base/error.hpp"
#include "data/face.hpp"
#include "engine/upload/json_fields.hpp"

namespace tavo::engine::upload {

// One face entry (a JSON object; there is no array form). The face's `asset_id` is left
// nil for the rebuild to set, its `person_id` is the entry's; the assessment records carry
// the face's id, and their own ids stay nil because the document has none.
base::Result<data::FaceUploadElement> read_face_entry(const json::Node& value);

// An image's "faces": an array of face entries, read in order.
base::Result<std::vector<data::FaceUploadElement>> read_face_entries(const json::Node& array);

}  // namespace tavo::engine::upload
