#include "engine/operators/edit/queue_count.hpp"

#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::engine::operators::edit {

namespace lq = rurerizivo::lrcat_query;

namespace {

base::Result<LightroomImportQueueCounts> read_import_queue(const std::filesystem::path& catalog) {
    // The catalog reader's own open: the path goes into the URI escaped, so no '?' or '#' in
    // a catalog's name can add open flags, and the file is opened with SQLITE_OPEN_READONLY.
    auto connection = lq::open_typed_catalog_connection(catalog);
    if (!connection.ok()) {
        return std::move(connection)
            .error()
            .context("Failed to establish connection to Lightroom catalog for queue counts");
    }
    const auto count = [&](std::string_view sql) {
        return lq::query_once(*connection, sql, {},
                              [](const lq::Row& row) { return row.get_i64("n"); });
    };
    auto harvested = count("SELECT COUNT(*) AS n FROM AgHarvestedMetadataWorklist");
    if (!harvested.ok()) {
        return std::move(harvested).error().context("Failed to get Lightroom import queue counts");
    }
    auto updates = count("SELECT COUNT(*) AS n FROM AgLibraryImageXMPUpdater");
    if (!updates.ok()) {
        return std::move(updates).error().context("Failed to get Lightroom import queue counts");
    }
    return LightroomImportQueueCounts{*harvested, *updates};
}

}  // namespace

base::Result<LightroomImportQueueCounts> count_lightroom_import_queue(
    const std::filesystem::path& catalog) {
    return lq::read_retrying_malformed([&] { return read_import_queue(catalog); });
}

}  // namespace tavo::engine::operators::edit
