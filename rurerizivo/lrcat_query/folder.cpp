/*
 * Reads a catalog's folders with one SQL statement and, for a single folder id, asks the shared
 * image filter for the images in it. The folder id found by the first call is the value the second
 * one filters by. Neither call keeps state between uses; both work on the connection they are
 * handed. An unreadable folder row is dealt with inside the row callback, while a failing
 * statement or filter reaches the caller as an error.
 */
#include "rurerizivo/lrcat_query/folder.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/lrcat_query/lrcat_index.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::folder";

}  // namespace

std::string debug_text(const LrcatFolder& folder) {
    return fmt::format("LrcatFolder {{ path: {}, folder_id: {} }}", base::debug_quoted(folder.path),
                       folder.folder_id);
}

base::Result<std::vector<LrcatFolder>> get_folders(LrcatConnection& catalog) {
    const base::log::Span span(base::log::Level::Info, kTarget, "get_folders");
    TAVO_TRY(auto rows,
             query(catalog,
                   "SELECT\n"
                   "    rootFolder.absolutePath AS root_path,\n"
                   "    folder.pathFromRoot AS folder_path_from_root,\n"
                   "    folder.id_local AS folder_id\n"
                   "FROM\n"
                   "    AgLibraryFolder AS folder\n"
                   "    JOIN AgLibraryRootFolder AS rootFolder\n"
                   "    ON rootFolder.id_local == folder.rootFolder\n"
                   "ORDER BY\n"
                   "    folder.id_local;",
                   {}, [](const Row& row) -> base::Result<std::optional<LrcatFolder>> {
                       // The inner lambda gives TAVO_TRY a scope of its own to return from. An
                       // unreadable column, NULL included, ends only this lambda, and the outer
                       // callback turns the error into an empty optional so that the query goes on
                       // to the next row. Returning the error from the outer callback would fail
                       // the whole call.
                       auto folder = [&]() -> base::Result<LrcatFolder> {
                           TAVO_TRY(std::string root, row.get_text("root_path"));
                           TAVO_TRY(const std::string below, row.get_text("folder_path_from_root"));
                           TAVO_TRY(const std::int64_t id, row.get_i64("folder_id"));
                           return LrcatFolder{join_catalog_path(std::move(root), below), id};
                       }();
                       if (!folder.ok()) {
                           TAVO_WARN(kTarget,
                                     "Failed to map row to folder, the folder is "
                                     "omitted from the results. Error: {}",
                                     folder.error().chain());
                           return std::optional<LrcatFolder>();
                       }
                       return std::optional<LrcatFolder>(std::move(folder).value());
                   }));
    std::vector<LrcatFolder> folders;
    folders.reserve(rows.size());
    for (auto& row : rows) {
        // Rows left out arrive as empty optionals. Skipping them keeps the statement's order by
        // id, and the result may be shorter than the space reserved.
        if (row) folders.push_back(std::move(*row));
    }
    return folders;
}

base::Result<LrcatFilteredImages> get_images_in_folder(LrcatConnection& index,
                                                       std::int64_t folder_id,
                                                       const LrcatFilteringOptions& options) {
    const base::log::Span span(base::log::Level::Info, kTarget, "get_images_in_folder");
    auto images = filter_images(index, {LrcatImageContainer::folder(folder_id)}, options);
    if (!images.ok()) return std::move(images).error().context("Failed to filter files in folders");
    return std::move(images).value();
}

}  // namespace tavo::rurerizivo::lrcat_query
