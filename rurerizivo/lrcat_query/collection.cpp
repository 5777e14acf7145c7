/*
 * Lists a catalog's ordinary collections and hands the images of one collection to the shared
 * filter. The listing is a single statement whose row callback yields an optional, so an
 * unreadable row becomes an empty slot that a second loop drops, while a failing statement ends
 * the call.
 */
#include "rurerizivo/lrcat_query/collection.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::collection";

}  // namespace

std::string debug_text(const LrcatCollection& collection) {
    return fmt::format("LrcatCollection {{ name: {}, collection_id: {} }}",
                       base::debug_quoted(collection.name), collection.collection_id);
}

base::Result<std::vector<LrcatCollection>> get_collections(LrcatConnection& catalog) {
    const base::log::Span span(base::log::Level::Info, kTarget, "get_collections");
    // `systemOnly == 0` also drops rows where that column is NULL, since a comparison with NULL is
    // never true in SQL.
    TAVO_TRY(auto rows,
             query(catalog,
                   "SELECT\n"
                   "    collection.name AS collection_name,\n"
                   "    collection.id_local AS collection_id\n"
                   "FROM\n"
                   "    AgLibraryCollection AS collection\n"
                   "WHERE\n"
                   "    collection.creationId == 'com.adobe.ag.library.collection'\n"
                   "    AND collection.systemOnly == 0\n"
                   "ORDER BY\n"
                   "    collection.id_local;",
                   {}, [](const Row& row) -> base::Result<std::optional<LrcatCollection>> {
                       // The inner lambda confines TAVO_TRY: a failed read returns from it alone,
                       // so the error can be logged and swallowed below. Used directly in the row
                       // callback, TAVO_TRY would return the error from the callback instead.
                       auto collection = [&]() -> base::Result<LrcatCollection> {
                           TAVO_TRY(std::string name, row.get_text("collection_name"));
                           TAVO_TRY(const std::int64_t id, row.get_i64("collection_id"));
                           return LrcatCollection{std::move(name), id};
                       }();
                       if (!collection.ok()) {
                           TAVO_WARN(kTarget,
                                     "Failed to map row to collection, the collection is omitted "
                                     "from the results. Error: {}",
                                     collection.error().chain());
                           return std::optional<LrcatCollection>();
                       }
                       return std::optional<LrcatCollection>(std::move(collection).value());
                   }));
    // Empty slots are skipped and the order by id stays: rows 3, 5 and 9 with a NULL name on 5
    // give 3 and 9.
    std::vector<LrcatCollection> collections;
    collections.reserve(rows.size());
    for (auto& row : rows) {
        if (row) collections.push_back(std::move(*row));
    }
    return collections;
}

base::Result<LrcatFilteredImages> get_images_in_collection(LrcatConnection& index,
                                                           std::int64_t collection_id,
                                                           const LrcatFilteringOptions& options) {
    const base::log::Span span(base::log::Level::Info, kTarget, "get_images_in_collection");
    // The filter takes a list of containers; this call passes exactly one.
    auto images = filter_images(index, {LrcatImageContainer::collection(collection_id)}, options);
    if (!images.ok()) {
        return std::move(images).error().context("Failed to filter files in collections");
    }
    return std::move(images).value();
}

}  // namespace tavo::rurerizivo::lrcat_query
