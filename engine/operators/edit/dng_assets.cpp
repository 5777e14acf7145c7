#include "engine/operators/edit/dng_assets.hpp"

#include "base/utf8.hpp"

namespace tavo::engine::operators::edit {

std::vector<cloud::Asset> dng_asset_records(const std::vector<PreparedDngFile>& files,
                                            const std::string& meta_json) {
    std::vector<cloud::Asset> records;
    records.reserve(files.size());
    for (const auto& file : files) {
        cloud::Asset asset;
        asset.id = file.id;
        asset.mimetype = "image/x-adobe-dng";
        asset.name = base::utf8_lossy(file.path.native());
        asset.hash = std::string(32, '0');
        asset.meta_json = meta_json;
        records.push_back(std::move(asset));
    }
    return records;
}

}  // namespace tavo::engine::operators::edit
