#pragma once
// The images that stand for a catalog's folders and collections as thumbnails, each with the
// cheapest picture of it: a level of the editor's preview pyramid when one is large enough,
// else its smart preview or original.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/source_files.hpp"
#include "rurerizivo/lrprev.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;
class Row;

struct LrcatThumbnailSource {
    LrcatSourceFile source_file;
    std::optional<LrprevMipmap> lrprev;
    std::uint8_t rotation = 1;
};

struct PreviewCache {
    std::filesystem::path folder;            // "<stem> Previews.lrdata" beside the catalog
    std::unique_ptr<LrcatConnection> index;  // its previews.db, read-only
};
base::Result<PreviewCache> connect_to_preview_cache_index_db(
    const std::filesystem::path& catalog_path);

struct SuitableMipmap {
    std::uint16_t level = 0;
    std::uint32_t size = 0;
    std::string digest;
};
// The smallest pyramid level of the row's file whose long dimension is at least `minimum`.
base::Result<SuitableMipmap> find_suitable_preview_cache(LrcatConnection& previews, const Row& row,
                                                         std::uint32_t minimum);
// <folder>/<u>/<uuid[0..4]>/<uuid>-<digest>.lrprev; both parts must be plain names.
base::Result<std::filesystem::path> lrprev_path_for_image(const std::filesystem::path& folder,
                                                          const std::string& file_uuid,
                                                          const std::string& digest);

// The most recently developed colour images whose file or smart preview exists, in the
// containers (all images for none), at most `limit`.
base::Result<std::vector<LrcatThumbnailSource>> pick_thumbnails(
    LrcatConnection& index, const std::vector<LrcatImageContainer>& containers,
    const std::filesystem::path& catalog_path, std::uint32_t minimum_size, std::uint64_t limit);

}  // namespace tavo::rurerizivo::lrcat_query
