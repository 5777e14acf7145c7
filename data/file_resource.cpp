/*
 * Builds the resource served for one file record, with ids in compact form; an unknown
 * modification time or style leaves its key out entirely rather than writing a null.
 */
#include "data/file_resource.hpp"

#include <string>

#include "base/time.hpp"

namespace tavo::data {

Resource file_resource(const File& file) {
    Resource res;
    res.type = "file";
    res.id = file.id.to_simple();
    res.attributes["path"] = file.path;
    res.attributes["type"] = std::string(file.file_type.name());
    if (file.modified) res.attributes["modified"] = base::format_iso_z(*file.modified);
    if (file.style_id) res.attributes["style_id"] = file.style_id->to_simple();
    res.set_relationship("asset", "asset", file.asset_id.to_simple());
    return res;
}

}  // namespace tavo::data
