#pragma once
// The cloud service's asset records of prepared DNG files, sent before the files themselves
// are uploaded: one per file, in the files' order.

#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "cloud/asset.hpp"

namespace tavo::engine::operators::edit {

// One prepared file: where it is, and the id its asset record is given.
struct PreparedDngFile {
    std::filesystem::path path;
    base::Uuid id;
};

// Each file as a DNG asset named by its path (bytes that are not UTF-8 replaced), with a
// placeholder hash of 32 "0" (the file is not hashed first) and the given metadata (the
// JSON text of an object).
std::vector<cloud::Asset> dng_asset_records(const std::vector<PreparedDngFile>& files,
                                            const std::string& meta_json);

}  // namespace tavo::engine::operators::edit
