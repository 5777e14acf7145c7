/*
 * Reads single facts about a catalog image, each with one statement bound to one id, and gathers
 * them into one settings record. The single reads go through two small helpers, one for text and
 * one for floating-point columns, and report failure as an error. The gathering function decides
 * which of those errors matter: it passes on the one for the settings text and turns the rest into
 * warnings.
 */
#include "rurerizivo/lrcat_query/develop_text.hpp"

#include "base/log.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::develop_text";

using base::log::Level;
using base::log::Span;

// `sql` must use ?1 for the id and give its result column the alias passed as `column`, because
// the value is looked up by that name. Change an alias and its argument together.
base::Result<std::string> read_text(LrcatConnection& connection, const char* sql, std::int64_t id,
                                    const char* column) {
    return query_once(connection, sql, {id},
                      [column](const Row& row) { return row.get_text(column); });
}

base::Result<double> read_float(LrcatConnection& connection, const char* sql, std::int64_t id,
                                const char* column) {
    return query_once(connection, sql, {id},
                      [column](const Row& row) { return row.get_f64(column); });
}

}  // namespace

base::Result<std::string> develop_text(LrcatConnection& connection, std::int64_t image_id) {
    const Span span(Level::Info, kTarget, "develop_text");
    return read_text(connection,
                     "SELECT developSettings.text AS develop_settings_text\n"
                     "FROM Adobe_imageDevelopSettings AS developSettings\n"
                     "WHERE developSettings.image == ?1;",
                     image_id, "develop_settings_text");
}

base::Result<std::string> orientation_for_image(LrcatConnection& connection,
                                                std::int64_t image_id) {
    const Span span(Level::Info, kTarget, "orientation_for_image");
    return read_text(connection,
                     "SELECT image.orientation AS orientation\n"
                     "FROM Adobe_images AS image\n"
                     "WHERE image.id_local = ?1;",
                     image_id, "orientation");
}

// MAX without GROUP BY yields one row even when no step matches, so an image without history fails
// on reading the NULL, not on a missing row. Steps at 100.0 and 250.5 give 250.5.
base::Result<double> last_developed(LrcatConnection& connection, std::int64_t image_id) {
    const Span span(Level::Info, kTarget, "last_developed");
    return read_float(connection,
                      "SELECT MAX(developHistory.dateCreated) AS last_developed\n"
                      "FROM Adobe_libraryImageDevelopHistoryStep AS developHistory\n"
                      "WHERE developHistory.image == ?1;",
                      image_id, "last_developed");
}

// The time belongs to the file, so images sharing a root file get the same value. The inner join
// gives no row when `rootFile` matches no file, which looks the same as an unknown image id.
base::Result<double> last_modified(LrcatConnection& connection, std::int64_t image_id) {
    const Span span(Level::Info, kTarget, "last_modified");
    return read_float(connection,
                      "SELECT file.modTime AS last_modified\n"
                      "FROM Adobe_images AS image\n"
                      "JOIN AgLibraryFile AS file ON image.rootFile = file.id_local\n"
                      "WHERE image.id_local == ?1;",
                      image_id, "last_modified");
}

base::Result<std::string> capture_time(LrcatConnection& connection, std::int64_t image_id) {
    const Span span(Level::Info, kTarget, "capture_time");
    return read_text(connection,
                     "SELECT image.captureTime AS capture_time\n"
                     "FROM Adobe_images AS image\n"
                     "WHERE image.id_local = ?1;",
                     image_id, "capture_time");
}

// Takes a file id, not an image id: the match is on `rootFile`. Several images can share one file,
// and without an ORDER BY SQLite is free to choose which comes first.
base::Result<std::string> capture_time_root_file(LrcatConnection& connection,
                                                 std::int64_t file_id) {
    const Span span(Level::Info, kTarget, "capture_time_root_file");
    return read_text(connection,
                     "SELECT image.captureTime AS capture_time\n"
                     "FROM Adobe_images AS image\n"
                     "WHERE image.rootFile = ?1;",
                     file_id, "capture_time");
}

base::Result<LrcatDevelopSettings> develop_settings_for_image(LrcatConnection& connection,
                                                              std::int64_t image_id) {
    const Span span(Level::Info, kTarget, "develop_settings_for_image");
    LrcatDevelopSettings settings;
    TAVO_TRY(settings.develop_settings_text, develop_text(connection, image_id));
    // After a failed read the default stays, so a caller can tell it from a stored "AB" only by
    // the warning in the log.
    if (auto orientation = orientation_for_image(connection, image_id); orientation.ok()) {
        settings.orientation = std::move(orientation).value();
    } else {
        TAVO_WARN(kTarget, "Failed to fetch orientation for lrcat image: {}",
                  orientation.error().message());
    }
    // An image with no develop steps takes the warning branch too, so this warning alone does not
    // mean a damaged catalog. The field then stays empty, not zero, which would be a real time in
    // this time base.
    if (auto developed = last_developed(connection, image_id); developed.ok()) {
        settings.last_developed = *developed;
    } else {
        TAVO_WARN(kTarget, "Failed to fetch last developed time for lrcat image: {}",
                  developed.error().message());
    }
    if (auto modified = last_modified(connection, image_id); modified.ok()) {
        settings.last_modified = *modified;
    } else {
        TAVO_WARN(kTarget, "Failed to fetch last modified time for lrcat image: {}",
                  modified.error().message());
    }
    if (auto captured = capture_time(connection, image_id); captured.ok()) {
        settings.capture_time = std::move(captured).value();
    } else {
        TAVO_WARN(kTarget, "Failed to fetch capture time for lrcat image: {}",
                  captured.error().message());
    }
    // Success promises only the settings text. An image with text and a capture time but no
    // history still returns a record, with `last_developed` empty.
    return settings;
}

}  // namespace tavo::rurerizivo::lrcat_query
