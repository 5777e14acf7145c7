#pragma once
// Writing the upload document: the compact JSON text of a `Document` (what the reader in
// document.hpp reads back) and its gzip file, as the machine-learning metadata upload
// sends it and as a project package carries it.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "engine/upload/document.hpp"
#include "engine/upload/json_fields.hpp"

namespace tavo::engine::upload {

// The document as one compact JSON object (no whitespace, no trailing newline): the five
// texts and "images" in that order, then the extra root entries sorted by the bytes of
// their keys. An extra entry named like one of the six fixed keys is dropped with a
// warning, since the reader refuses a document that repeats one. Each image carries "id",
// "scene" (null when it has none), "meta", "faces" and, when it has a finite one,
// "saliency_sharpness"; a scene leaves out its optional values that are absent and never
// writes "asset_id". Floats are written in their shortest single-precision form and as
// null when not finite.
std::string write_document_text(const Document& document);

// The producer's extra root entries from a JSON value: null gives none, an object gives
// its members; any other value fails with "can only flatten structs and maps (got {})".
base::Result<std::vector<json::Member>> extra_members(const nlohmann::json& extra);

// Writes the document as a gzip file at `path` (deflate level 6), replacing what was
// there. Errors: "Couldn't create new archive for metadata upload", "Couldn't write
// metadata to gzip archive", "Couldn't finalize gzip archive", each over the system's
// reason; a file that could not be written whole is removed.
base::Result<void> gzip_ml_upload_metadata(const std::filesystem::path& path,
                                           const Document& document);

}  // namespace tavo::engine::upload
