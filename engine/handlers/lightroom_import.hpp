#pragma once
// The two routes with which a client looks at and prepares an import in the catalog editor:
// what the editor's temporary import database beside a catalog holds, and three of the
// editor's import preferences (develop preset, subfolders, preview quality), changed through
// its `defaults` tool without ever lowering the preview quality.

#include <filesystem>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/request_path.hpp"
#include "engine/filters/route_groups.hpp"
#include "rurerizivo/preferences.hpp"

namespace tavo::engine::handlers {

// The variables of "Temporary Import Data.db" in the catalog's folder, name to value:
// integers as floating-point numbers, NULL as null, text and UTF-8 blobs as strings. A
// missing database fails with status 404, anything else that fails with 422.
base::Result<nlohmann::ordered_json> summarize_import(const base::RequestPath& catalog_path);

// The request's import preferences merged into the stored ones and written (422 on any
// failure of the tool). The preview quality of a request must be one of "Minimal",
// "EmbeddedAndSidecar", "Standard" and "Final" (400 otherwise): a client's text never reaches
// the editor's preferences.
base::Result<void> update_import_settings(const rurerizivo::preferences::DefaultsTool& tool,
                                          const nlohmann::ordered_json& body);

struct LightroomImportServices {
    std::shared_ptr<base::BlockingPool> blocking;
    rurerizivo::preferences::DefaultsTool defaults{std::filesystem::path()};
};

filters::LightroomHandlers lightroom_import_handlers(LightroomImportServices services);

}  // namespace tavo::engine::handlers
