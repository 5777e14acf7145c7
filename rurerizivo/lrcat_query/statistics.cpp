/*
 * Counts what a catalog holds, with one SQL statement for each figure, through a connection the
 * caller has already opened. catalog_statistics fills one result in a fixed sequence: count reads
 * a single integer column and turns it into an unsigned figure, history_query writes the text of
 * the two develop-history counts, and the root folder paths come from a plain row query. Nothing
 * is kept between calls, and a statement that fails drops the figures gathered before it.
 */
#include "rurerizivo/lrcat_query/statistics.hpp"

#include <fmt/format.h>

#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

// A count: a non-negative integer in the named column, or the first column when none is named.
base::Result<std::uint64_t> count(LrcatConnection& connection, const std::string& sql,
                                  const char* column) {
    // The mapper's error travels out through query_once, so a NULL, a value that is not an integer
    // or a misnamed column fails the count rather than reading as zero.
    return query_once(connection, sql, {}, [column](const Row& row) -> base::Result<std::uint64_t> {
        base::Result<std::int64_t> value = row.get_i64(column);
        if (!value.ok()) return std::move(value).error();
        // Checked before the cast: -1 would otherwise become 18446744073709551615.
        if (*value < 0) {
            return base::Error::format("Integral value out of range at index 0: {}", *value);
        }
        return static_cast<std::uint64_t>(*value);
    });
}

// Only the program's own fixed patterns are placed in the text.
std::string history_query(const char* pattern) {
    // An image with three matching steps adds 1, not 3. The expression has no alias, so the
    // callers name the column by its exact text, COUNT(DISTINCT image); a change of spelling here
    // breaks both lookups. The % in a pattern is LIKE's wildcard.
    return fmt::format(
        "\n        SELECT \n            COUNT(DISTINCT image) \n        FROM \n            "
        "Adobe_libraryImageDevelopHistoryStep \n        WHERE \n            name like '{}'\n       "
        " ",
        pattern);
}

}  // namespace

base::Result<CatalogStatistics> catalog_statistics(LrcatConnection& connection) {
    CatalogStatistics stats;
    TAVO_TRY_CTX(stats.collection_count,
                 count(connection,
                       "\n        SELECT\n            COUNT(*) as collection_count\n        FROM\n"
                       "            AgLibraryCollection AS collection\n        WHERE\n"
                       "            collection.creationId == 'com.adobe.ag.library.collection'\n"
                       "            AND collection.systemOnly == 0;",
                       "collection_count"),
                 "Failed to get lrcat collection count");
    TAVO_TRY_CTX(stats.folder_count,
                 count(connection,
                       "\n        SELECT\n            COUNT(*) as folder_count\n        FROM\n"
                       "            AgLibraryFolder;",
                       "folder_count"),
                 "Failed to get lrcat folder count");
    // A root folder whose absolutePath is NULL fails the whole call, since get_text accepts only
    // TEXT.
    TAVO_TRY_CTX(stats.root_folder_paths,
                 query(connection,
                       "\n        SELECT\n            absolutePath AS root_path\n        FROM\n"
                       "            AgLibraryRootFolder;",
                       {}, [](const Row& row) { return row.get_text("root_path"); }),
                 "Failed to get lrcat root folders");
    TAVO_TRY_CTX(stats.corvel_history_count,
                 count(connection, history_query("Corvel:%"), "COUNT(DISTINCT image)"),
                 "Could not count corvel history steps");
    TAVO_TRY(stats.varnel_history_count,
             count(connection, history_query("Varnel%"), "COUNT(DISTINCT image)"));
    // Only NULL is left out, so a stored rating of 0 counts.
    TAVO_TRY_CTX(stats.starred_count,
                 count(connection,
                       "\n        SELECT COUNT(*) as starred_count\n            FROM Adobe_images\n"
                       "        WHERE\n            rating IS NOT NULL\n    ",
                       "starred_count"),
                 "Failed to get lrcat starred images count");
    TAVO_TRY_CTX(stats.colored_count,
                 count(connection,
                       "\n        SELECT COUNT(*) as colored_count\n            FROM Adobe_images\n"
                       "        WHERE\n            colorLabels IS NOT NULL\n    ",
                       "colored_count"),
                 "Failed to get lrcat colored images count");
    // A pick of 1 or -1 counts; 0 and NULL do not.
    TAVO_TRY_CTX(stats.flagged_count,
                 count(connection,
                       "\n        SELECT COUNT(*) as picked_count\n            FROM Adobe_images\n"
                       "        WHERE\n            pick IS NOT NULL AND pick <> 0\n    ",
                       "picked_count"),
                 "Failed to get lrcat picked images count");
    return stats;
}

}  // namespace tavo::rurerizivo::lrcat_query
