/*
 * Chooses images from a catalog index to serve as thumbnails and finds, for each, a ready-made
 * preview file that is large enough. pick_thumbnails runs the index query and, inside its row
 * mapper, asks a second connection, the preview database beside the catalog, for a pyramid level,
 * then derives the preview's file path from the image's file uuid and the level's digest. Trouble
 * with previews is logged and leaves the image without one; a row that cannot be read fails the
 * whole call.
 */
#include "rurerizivo/lrcat_query/thumbnail.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/edit_parameters.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/smart_preview.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::thumbnail";
// The condition is the start of a WHERE clause that more terms are joined to with AND, so the OR
// must keep its parentheses. A monochrome flag that is NULL makes its comparison NULL, which
// leaves the image out.
constexpr std::string_view kThumbnailCondition =
    "(edit_count > 0) AND (file_exists == 1 OR smart_preview_exists == 1) AND "
    "(is_native_monochrome != 1 AND is_edited_monochrome != 1)";

// Converts a database number to an unsigned type without an out-of-range cast, which C++ leaves
// undefined. For a 16-bit target, 3.9 gives 3, 70000 gives 65535, and -2 or NaN gives 0.
template <typename T>
T saturate(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

}  // namespace

base::Result<PreviewCache> connect_to_preview_cache_index_db(
    const std::filesystem::path& catalog_path) {
    const base::log::Span span(base::log::Level::Info, kTarget,
                               "connect_to_preview_cache_index_db");
    TAVO_TRY(std::filesystem::path folder,
             catalog_sibling_folder(catalog_path, " Previews.lrdata"));
    const auto index_path = folder / "previews.db";
    if (!base::is_valid_utf8(index_path.native()))
        return base::Error("Failed to convert path to string");
    // The folder is moved into the result only after the open succeeds; index_path is already a
    // copy built from it.
    TAVO_TRY(LrcatConnection index, LrcatConnection::open(index_path));
    return PreviewCache{std::move(folder), std::make_unique<LrcatConnection>(std::move(index))};
}

// `row` belongs to the index connection and supplies only the uuid; the lookup itself runs on
// `previews`. With levels of 320, 640 and 1280 and a minimum of 500, the ascending order and LIMIT
// 1 give 640. When no level is large enough the query has no row, and the caller gets an error,
// not a smaller level.
base::Result<SuitableMipmap> find_suitable_preview_cache(LrcatConnection& previews, const Row& row,
                                                         std::uint32_t minimum) {
    const base::log::Span span(base::log::Level::Info, kTarget, "find_suitable_preview_cache");
    TAVO_TRY_CTX(const std::string uuid, row.get_text("file_uuid"),
                 "Failed to get file_uuid from lrcat_images");
    auto found = query_once(
        previews,
        "SELECT\n    mipmap.level AS mipmap_level,\n    mipmap.longDimension AS mipmap_size,\n"
        "    mipmap.digest AS file_digest\nFROM PyramidLevel AS mipmap\n"
        "WHERE mipmap.uuid = ?1 AND mipmap.longDimension >= ?2\n"
        "ORDER BY mipmap.longDimension\nLIMIT 1;",
        {uuid, static_cast<std::int64_t>(minimum)},
        [](const Row& r) -> base::Result<SuitableMipmap> {
            // Read as floats because get_f64 takes both REAL and INTEGER, so either way of storing
            // these columns works.
            TAVO_TRY(const double level, r.get_f64("mipmap_level"));
            TAVO_TRY(const double size, r.get_f64("mipmap_size"));
            TAVO_TRY(std::string digest, r.get_text("file_digest"));
            return SuitableMipmap{saturate<std::uint16_t>(level), saturate<std::uint32_t>(size),
                                  std::move(digest)};
        });
    if (!found.ok())
        return std::move(found).error().context("Failed to find a suitable mipmap level");
    return std::move(found).value();
}

// The uuid's first character and its first four name two nested folders: uuid "ABCDEF" with digest
// "9f" gives folder/A/ABCD/ABCDEF-9f.lrprev. The inner function lets both refusals leave with the
// same context.
base::Result<std::filesystem::path> lrprev_path_for_image(const std::filesystem::path& folder,
                                                          const std::string& file_uuid,
                                                          const std::string& digest) {
    auto build = [&]() -> base::Result<std::filesystem::path> {
        if (file_uuid.size() < 5)
            return base::Error("lrcat image UUID must be longer than 4 characters");
        // Both become file names: nothing that could step out of the preview folder.
        if (!is_plain_name(file_uuid) || !is_plain_name(digest)) {
            return base::Error::format(
                "the preview name {}-{} holds characters other than letters, "
                "digits and hyphens",
                base::debug_quoted(file_uuid), base::debug_quoted(digest));
        }
        return folder / file_uuid.substr(0, 1) / file_uuid.substr(0, 4) /
               (file_uuid + "-" + digest + ".lrprev");
    };
    auto path = build();
    if (!path.ok()) return std::move(path).error().context("Failed to derive .lrprev path");
    return std::move(path).value();
}

base::Result<std::vector<LrcatThumbnailSource>> pick_thumbnails(
    LrcatConnection& index, const std::vector<LrcatImageContainer>& containers,
    const std::filesystem::path& catalog_path, std::uint32_t minimum_size, std::uint64_t limit) {
    const base::log::Span span(base::log::Level::Info, kTarget, "pick_thumbnails");
    // Stays empty when the preview database cannot be opened; the rows are then still returned,
    // with no preview looked up.
    std::optional<PreviewCache> previews;
    if (auto cache = connect_to_preview_cache_index_db(catalog_path); cache.ok()) {
        previews.emplace(std::move(cache).value());
    } else {
        TAVO_WARN(kTarget,
                  "Failed to connect to preview cache index DB for {}: {}\nLightroom previews "
                  "won't be used for thumbnails.",
                  base::debug_quoted(catalog_path.native()), cache.error().chain());
    }
    std::string where(kThumbnailCondition);
    if (auto clause = container_clause(containers)) where += " AND " + *clause;
    // The LEFT JOIN keeps images that are in no collection, but repeats an image once for each
    // collection holding it; DISTINCT folds the repeats, which would otherwise use up the limit.
    const std::string sql = fmt::format(
        "SELECT DISTINCT\n    folder.root_path AS root_path,\n"
        "    folder.path_from_root AS folder_path_from_root,\n    image.file_name AS file_name,\n"
        "    image.file_uuid AS file_uuid,\n    image.smart_preview_exists AS "
        "smart_preview_exists,\n"
        "    image.image_id AS image_id,\n    image.image_uuid AS image_uuid,\n"
        "    image.orientation AS orientation,\n"
        "    image.is_edited_monochrome AS is_edited_monochrome,\n"
        "    image.is_native_monochrome AS is_native_monochrome\nFROM\n    lrcat_images AS image\n"
        "JOIN lrcat_folders AS folder ON image.folder_id == folder.id\n"
        "LEFT JOIN lrcat_collection_images AS collection_image ON image.image_id == "
        "collection_image.image_id\nWHERE\n    {}\nORDER BY\n    last_history_step_timestamp DESC\n"
        "LIMIT\n    {}",
        where, limit);
    return query(index, sql, {}, [&](const Row& row) -> base::Result<LrcatThumbnailSource> {
        LrcatThumbnailSource source;
        TAVO_TRY_CTX(source.source_file, try_from_lrcat_index_row(row, catalog_path),
                     "Failed to fetch source file for thumbnail");
        if (previews) {
            auto mipmap = find_suitable_preview_cache(*previews->index, row, minimum_size);
            // Starts as an error and is replaced only once a level is found. If none is, the
            // warning below takes its text from `mipmap`, so this placeholder is not reported.
            base::Result<std::filesystem::path> path = base::Error("");
            if (mipmap.ok()) {
                path = lrprev_path_for_image(
                    previews->folder, row.get_text("file_uuid").value_or(""), mipmap->digest);
            }
            if (mipmap.ok() && path.ok()) {
                source.lrprev = LrprevMipmap{std::move(path).value(), mipmap->level, mipmap->size};
            } else {
                TAVO_WARN(
                    kTarget,
                    "Unable to use Lightroom preview as thumbnail: {}\n\n                     "
                    "A thumbnail will be rendered using the smart-preview or the original "
                    "file instead.",
                    mipmap.ok() ? path.error().chain() : mipmap.error().chain());
            }
        }
        // An orientation that is not TEXT fails the call, while text that cannot be converted is
        // only logged and leaves the rotation at its default of 1.
        TAVO_TRY(const std::string orientation, row.get_text("orientation"));
        if (auto rotation = orientation_from_lrcat(orientation); rotation.ok()) {
            source.rotation = *rotation;
        } else {
            TAVO_WARN(kTarget, "Failed to convert .lrcat orientation to TavoAI_ rotation: {}",
                      rotation.error().chain());
        }
        return source;
    });
}

}  // namespace tavo::rurerizivo::lrcat_query
