/*
 * Answers three questions about a catalog's imports: which sessions brought images in, which files
 * arrived since a given time, and which given paths the catalog already holds. Two of them run on
 * the caller's connection; the files since a time are read over a connection opened anew for each
 * attempt, so that a malformed read can be tried again from the start. SQL does the joins and the
 * coarse date filter, and the code then parses dates and import hashes itself. A damaged row often
 * costs only itself, but a NULL in a required text fails the call.
 */
#include "rurerizivo/lrcat_query/import.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/lrcat_query/lrcat_index.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::import";

using base::Error;
using base::log::Level;

// Reads exactly count ASCII digits starting at at, and refuses a range that runs past the end, so
// it can be called before the text's length is known. No sign or space is taken. A refusal part
// way leaves a partial number in value, which callers must not use. The fields read here have at
// most four digits, so the int cannot overflow: "2024" builds 2, 20, 202, 2024.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The third field of an import hash as a file size: an optional "+", then digits only.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    // std::from_chars takes no plus sign, so one is dropped here. "+120" gives 120, while "++120"
    // and "-120" are still refused below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed. The error code catches text without a leading digit and numbers too
    // big for 64 bits; the end pointer catches trailing text, as in "120kb", where from_chars
    // succeeds after reading 120.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps empty fields: "a::7" gives "a", "" and "7", and an empty text gives one empty field, so
// the result is never empty. The fields are views into text and hold only while its storage stays
// unchanged.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

}  // namespace

// Reads the date and time at fixed positions, then a tail of variable length for the fraction and
// offset. Wrong shape is reported as invalid characters; a well-formed date or time that cannot
// exist is reported as out of range, and only after the offset has been read. An offset beyond
// 23:59 counts as invalid characters.
base::Result<OffsetDateTime> parse_rfc3339(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // digits checks its own bounds, so it may run first. The size check must stand before text[4]:
    // from there on, the fixed indexes up to 18 are known to be inside the text.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
        return Error("input contains invalid characters");
    }
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') {
        return Error("input contains invalid characters");
    }
    if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
        text[16] != ':' || !digits(text, 17, 2, second)) {
        return Error("input contains invalid characters");
    }
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Nine digits fill the nanoseconds; further digits are read past and cut off, not
            // rounded. The loop after this one scales a shorter fraction up: ".25" gives 25, then
            // seven more factors of ten, so 250000000.
            if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return Error("input contains invalid characters");
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    const std::string_view rest = text.substr(pos);
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else {
        int sign = 0;
        std::size_t at = 0;
        if (rest.starts_with("+")) {
            sign = 1;
            at = 1;
        } else if (rest.starts_with("-")) {
            sign = -1;
            at = 1;
        } else if (rest.starts_with("\xe2\x88\x92")) {  // U+2212 MINUS SIGN
            sign = -1;
            // The sign U+2212 takes three bytes in UTF-8, so the offset's digits start at 3
            // instead of 1.
            at = 3;
        }
        int oh = 0, om = 0;
        // With no sign and no "Z", the text either ends without an offset or goes on with
        // something else. A time without an offset does not name one instant, so it is refused and
        // not taken as UTC.
        if (sign == 0)
            return Error(rest.empty() ? "premature end of input"
                                      : "input contains invalid characters");
        // The exact length at + 5 is what refuses anything after the offset, and also makes
        // rest[at + 2] a valid index. For "+05:30", at is 1 and the size must be 6.
        if (!digits(rest, at, 2, oh) || rest.size() != at + 5 || rest[at + 2] != ':' ||
            !digits(rest, at + 3, 2, om) || oh > 23 || om > 59) {
            return Error("input contains invalid characters");
        }
        // The sign covers hours and minutes alike: "-03:30" gives -(3 * 60 + 30) = -210.
        offset = sign * (oh * 60 + om);
    }
    // Second 60 passes because RFC 3339 allows it for a leap second.
    if (hour > 23 || minute > 59 || second > 60) return Error("input is out of range");
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // The calendar check refuses what two digits alone let through, such as month 00, April 31, or
    // February 29 outside a leap year.
    if (!date.ok()) return Error("input is out of range");
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    const auto local = base::checked_nanoseconds(days, hour, minute, second, nanos);
    if (!local) return Error("input is out of range");
    // The offset says how far local time is ahead of UTC, so it is subtracted: 00:10 at +05:30 is
    // 18:40 UTC on the day before.
    const auto utc = *local - std::chrono::minutes(offset);
    return OffsetDateTime{base::Timestamp(utc), offset};
}

namespace {

// The row reader's refusal of a NULL where text is read: a catalog missing what it must hold,
// unlike a value of another kind, which costs its own row.
bool is_null_type(const base::Error& error) {
    // The kind of error is told by the start of its message, so this text must stay in step with
    // the wording the row reader uses for a NULL.
    return error.message().starts_with("Invalid column type Null");
}

}  // namespace

base::Result<std::vector<ImportHistoryEntry>> get_import_history(LrcatConnection& connection,
                                                                 std::int64_t limit) {
    // The limit applies in SQL, before the callback drops any session, so a skipped session still
    // takes up a place and fewer than limit entries can come back. SQLite reads a negative limit
    // as no limit. The inner join leaves out sessions that have no images.
    auto rows =
        query(connection,
              // The images are counted per session before the session's date joins
              // them, so a date is carried once per session, not once per image.
              "SELECT\n"
              "    import_session.importDate AS import_date,\n"
              "    counts.image_count AS image_count\n"
              "FROM\n"
              "    (SELECT import, COUNT(id_local) AS image_count\n"
              "     FROM AgLibraryImportImage GROUP BY import) AS counts\n"
              "    JOIN AgLibraryImport AS import_session ON import_session.id_local = "
              "counts.import\n"
              "ORDER BY\n"
              "    import_date DESC\n"
              "LIMIT ?1;",
              {limit}, [](const Row& row) -> base::Result<std::optional<ImportHistoryEntry>> {
                  ImportHistoryEntry entry;
                  auto date = row.get_text("import_date");
                  if (!date.ok()) {
                      if (is_null_type(date.error())) return std::move(date).error();
                      // A date that is no UTF-8 text costs its session, not the history.
                      TAVO_WARN(kTarget, "Skipping an import session: {}", date.error().message());
                      return std::optional<ImportHistoryEntry>();
                  }
                  entry.import_date = std::move(date).value();
                  TAVO_TRY(entry.image_count, row.get_i64("image_count"));
                  return std::optional<ImportHistoryEntry>(std::move(entry));
              });
    if (!rows.ok()) return std::move(rows).error();
    std::vector<ImportHistoryEntry> entries;
    for (auto& row : *rows) {
        if (row) entries.push_back(std::move(*row));
    }
    return entries;
}

namespace {

// One complete attempt, from opening the catalog to the finished list. It keeps nothing outside
// its own frame, which is what lets get_imported_files run it again from the beginning.
base::Result<std::vector<LrcatImportedFile>> read_imported_files(
    const std::filesystem::path& catalog_path, base::Timestamp since) {
    auto opened = open_typed_catalog_connection(catalog_path);
    if (!opened.ok()) {
        return std::move(opened).error().context(
            "Failed to establish connection to Lightroom catalog");
    }
    LrcatConnection& connection = *opened;
    const std::string since_text = base::format_iso(since);
    TAVO_TRACE(kTarget, "Getting files imported since {}", since_text);
    const std::int64_t since_seconds = base::to_unix_seconds(since);

    // These rows serve only the trace line, so the statement runs only when that level is on. When
    // it does run, its failure fails the call like that of the main query.
    if (base::log::enabled(Level::Trace, kTarget)) {
        auto sessions = query(connection,
                              "SELECT id_local, imageCount, importDate FROM AgLibraryImport "
                              "WHERE unixepoch(importDate) >= ?1",
                              {since_seconds}, [](const Row& row) -> base::Result<std::string> {
                                  TAVO_TRY(const std::int64_t id, row.get_i64("id_local"));
                                  TAVO_TRY(const auto count, row.get_optional_i64("imageCount"));
                                  TAVO_TRY(const auto date, row.get_optional_text("importDate"));
                                  return fmt::format("({}, {}, {})", id,
                                                     count ? std::to_string(*count) : "NULL",
                                                     date ? base::debug_quoted(*date) : "NULL");
                              });
        if (!sessions.ok()) {
            return std::move(sessions).error().context(
                "Failed to get imported files from Lightroom catalog");
        }
        TAVO_TRACE(kTarget, "Imports since {}: [{}]", since_text, fmt::join(*sessions, ", "));
    }

    // The row as stored, before its date and hash are parsed. The hash is optional because a NULL
    // there costs only its own file, while a NULL date or id fails the query.
    struct RawRow {
        std::string import_date;
        std::string id_global;
        std::optional<std::string> import_hash;
    };
    // SQLite's unixepoch gives NULL for a date it cannot read, and a comparison with NULL selects
    // nothing, so such sessions never reach the loop below. It does accept a date without an
    // offset, taking it as UTC, which is why parse_rfc3339 can still refuse a row selected here.
    auto rows = query(connection,
                      "SELECT AgLibraryImport.importDate, Adobe_images.id_global, "
                      "AgLibraryFile.importHash FROM AgLibraryImport "
                      "INNER JOIN AgLibraryImportImage ON AgLibraryImportImage.import = "
                      "AgLibraryImport.id_local "
                      "INNER JOIN Adobe_images ON AgLibraryImportImage.image = "
                      "Adobe_images.id_local "
                      "INNER JOIN AgLibraryFile ON Adobe_images.rootFile = AgLibraryFile.id_local "
                      "WHERE unixepoch(AgLibraryImport.importDate) >= ?1",
                      {since_seconds}, [](const Row& row) -> base::Result<RawRow> {
                          RawRow raw;
                          TAVO_TRY(raw.import_date, row.get_text("importDate"));
                          TAVO_TRY(raw.id_global, row.get_text("id_global"));
                          TAVO_TRY(raw.import_hash, row.get_optional_text("importHash"));
                          return raw;
                      });
    if (!rows.ok()) {
        return std::move(rows).error().context(
            "Failed to get imported files from Lightroom catalog");
    }
    TAVO_DEBUG(kTarget, "Raw get_imported_files query returned {} rows", rows->size());

    std::vector<LrcatImportedFile> files;
    // A catalog whose dates lack a UTC offset has one on every row: one warning says so.
    std::size_t unreadable_dates = 0;
    std::optional<std::pair<std::string, std::string>> first_unreadable;
    for (auto& raw : *rows) {
        // The date is judged before the hash, so the count of unreadable dates also covers rows
        // that have no hash.
        auto date = parse_rfc3339(raw.import_date);
        if (!date.ok()) {
            if (unreadable_dates++ == 0) {
                first_unreadable.emplace(raw.import_date, date.error().message());
            }
            continue;
        }
        if (!raw.import_hash) continue;
        const auto fields = split(*raw.import_hash, ':');
        // The second and third fields are used and later ones are ignored: "x:IMG_1.DNG:2048"
        // gives the name IMG_1.DNG and the size 2048.
        if (fields.size() < 3) {
            TAVO_WARN(kTarget, "Failed to parse import hash '{}'", *raw.import_hash);
            continue;
        }
        const auto size = parse_size(fields[2]);
        if (!size) {
            TAVO_WARN(kTarget, "Failed to parse file size from import hash '{}'", *raw.import_hash);
            continue;
        }
        // The id can be moved out because the fields are views into the hash, not into the id. The
        // name is copied into a string of its own, since the rows are gone once this function
        // returns.
        files.push_back(
            LrcatImportedFile{std::move(raw.id_global), std::string(fields[1]), *size, *date});
    }
    if (first_unreadable) {
        TAVO_WARN(kTarget, "Failed to parse {} of {} import dates, the first '{}': {}",
                  unreadable_dates, rows->size(), first_unreadable->first,
                  first_unreadable->second);
    }
    TAVO_DEBUG(kTarget, "Filtered to {} imported files", files.size());
    return files;
}

}  // namespace

base::Result<std::vector<LrcatImportedFile>> get_imported_files(
    const std::filesystem::path& catalog_path, base::Timestamp since) {
    return read_retrying_malformed([&] { return read_imported_files(catalog_path, since); });
}

base::Result<std::vector<std::string>> check_already_imported_files(
    LrcatConnection& connection, const std::vector<std::string>& paths) {
    // Loads the path of every file in the catalog, then looks the given paths up in memory. The
    // cost follows the size of the catalog even when a single path is asked about.
    TAVO_TRY(const std::vector<std::optional<std::string>> catalog_files,
             query(connection,
                   "SELECT\n"
                   "    root_folder.absolutePath AS root_path,\n"
                   "    folder.pathFromRoot AS folder_path,\n"
                   "    file.idx_filename AS filename\n"
                   "FROM\n"
                   "    AgLibraryFile AS file\n"
                   "    JOIN AgLibraryFolder AS folder ON file.folder = folder.id_local\n"
                   "    JOIN AgLibraryRootFolder AS root_folder ON folder.rootFolder = "
                   "root_folder.id_local;",
                   {}, [](const Row& row) -> base::Result<std::optional<std::string>> {
                       std::string parts[3];
                       const char* columns[3] = {"root_path", "folder_path", "filename"};
                       for (int i = 0; i < 3; ++i) {
                           auto text = row.get_text(columns[i]);
                           if (!text.ok()) {
                               if (is_null_type(text.error())) return std::move(text).error();
                               // A name that is no UTF-8 text costs its own file.
                               TAVO_WARN(kTarget, "Skipping a catalog file: {}",
                                         text.error().message());
                               return std::optional<std::string>();
                           }
                           parts[i] = std::move(text).value();
                       }
                       return std::optional<std::string>(join_catalog_path(
                           join_catalog_path(std::move(parts[0]), parts[1]), parts[2]));
                   }));
    std::unordered_set<std::string> known;
    known.reserve(catalog_files.size());
    for (const auto& file : catalog_files) {
        // Both sides pass through utf8_lossy, here and at the lookup below, so that they are
        // compared in the same form. Changing only one side could lose matches for paths that are
        // not valid UTF-8. The paths returned are the caller's own strings, not the converted
        // ones.
        if (file) known.insert(base::utf8_lossy(*file));
    }
    TAVO_DEBUG(kTarget, "Loaded {} files from catalog into lookup set", known.size());
    std::vector<std::string> found;
    for (const auto& path : paths) {
        if (known.contains(base::utf8_lossy(path))) found.push_back(path);
    }
    TAVO_DEBUG(kTarget, "Found {} already imported files out of checked files", found.size());
    return found;
}

}  // namespace tavo::rurerizivo::lrcat_query
