#pragma once
// POST /edit/lrcat/folders and /edit/lrcat/collections (one catalog) and their /bulk forms
// (several catalogs): a catalog's folders or collections with the count of their images that
// pass a filter, as plain JSON.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/filters/edit_routes.hpp"
#include "rurerizivo/lib.hpp"

namespace tavo::engine::handlers {

// The replies: arrays of folder or collection entries, or an object of them by catalog path,
// written compactly with their keys in a fixed order. A path that is not UTF-8 makes the whole
// reply an empty 500, logged once.
http::Reply reply_lrcat_folders(const std::vector<rurerizivo::LrcatFolderSummary>& folders);
http::Reply reply_lrcat_collections(
    const std::vector<rurerizivo::LrcatCollectionSummary>& collections);
http::Reply reply_lrcat_folders(
    const std::map<std::string, std::vector<rurerizivo::LrcatFolderSummary>>& by_catalog);
http::Reply reply_lrcat_collections(
    const std::map<std::string, std::vector<rurerizivo::LrcatCollectionSummary>>& by_catalog);

std::function<filters::Task(const filters::EditContext&, filters::GetLrcatFilesParameters)>
get_lrcat_folders();
std::function<filters::Task(const filters::EditContext&, filters::GetLrcatFilesParameters)>
get_lrcat_collections();
std::function<filters::Task(const filters::EditContext&,
                            filters::BulkFetchLrcatContainerIdsParameters)>
bulk_fetch_lrcat_folders();
std::function<filters::Task(const filters::EditContext&,
                            filters::BulkFetchLrcatContainerIdsParameters)>
bulk_fetch_lrcat_collections();

}  // namespace tavo::engine::handlers
