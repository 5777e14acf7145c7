#include "rurerizivo/lrcat_query/index_functions.hpp"

#include <sqlite3.h>

#include <exception>
#include <new>
#include <string>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "db/sqlite.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection_internal.hpp"
#include "rurerizivo/lua_table.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::lrcat_index";
// Deterministic UTF-8 functions (0x801), callable only from the engine's own statements: never
// from a view, trigger, index or column a file's schema holds.
constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;

using MapHandle = std::shared_ptr<const FilePresenceMap>;

void release_map(void* handle) { delete static_cast<MapHandle*>(handle); }

template <bool FilePresence::* Flag>
void presence_body(sqlite3_context* context, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) {
        sqlite3_result_int64(context, 0);
        return;
    }
    if (type != SQLITE_INTEGER) {
        sqlite3_result_error(context, "Invalid function parameter type 0", -1);
        return;
    }
    const auto& map = **static_cast<MapHandle*>(sqlite3_user_data(context));
    const auto found = map.find(sqlite3_value_int64(argv[0]));
    sqlite3_result_int64(context, found != map.end() && found->second.*Flag ? 1 : 0);
}

// SQLite's frames are C: an exception must never unwind through them, so a failure inside a
// function becomes that function's error.
template <void (*Body)(sqlite3_context*, sqlite3_value**)>
void guarded(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) noexcept {
    try {
        Body(context, argv);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    } catch (const std::exception& error) {
        sqlite3_result_error(context, error.what(), -1);
    } catch (...) {
        sqlite3_result_error(context, "unknown failure", -1);
    }
}

// A develop text that is not text, or not UTF-8, is a bad row of the catalog: the call says
// so with NULL, which the build reads as that image left out, rather than failing the whole
// statement and with it every other image.
void bad_develop_text(sqlite3_context* context, const char* reason) {
    TAVO_WARN(kTarget, "Failed to check is_develop_text_monochrome: {}", reason);
    sqlite3_result_null(context);
}

void monochrome_body(sqlite3_context* context, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) {
        sqlite3_result_int64(context, 0);
        return;
    }
    if (type != SQLITE_TEXT) {
        bad_develop_text(context, "Invalid function parameter type 0");
        return;
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (data == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    const std::string_view text(data, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (!base::is_valid_utf8(text)) {
        bad_develop_text(context, "Invalid UTF-8 in function parameter 0");
        return;
    }
    sqlite3_result_int64(context, is_develop_text_monochrome(text) ? 1 : 0);
}

base::Result<void> create(sqlite3* db, const char* name,
                          void (*function)(sqlite3_context*, int, sqlite3_value**), void* data,
                          void (*destroy)(void*)) {
    const int rc =
        sqlite3_create_function_v2(db, name, 1, kFlags, data, function, nullptr, nullptr, destroy);
    if (rc != SQLITE_OK) return db::sqlite_error(db, rc);
    return {};
}

}  // namespace

bool is_develop_text_monochrome(std::string_view text) {
    auto value = lua_table_to_json_value(text, "s");
    // The index build calls this inside a SQLite function, where memory may have run out:
    // the settings are freed without allocating however the call ends.
    const ReleaseAtScopeEnd release(value);
    if (!value.ok()) {
        TAVO_WARN(kTarget, "Failed to check is_develop_text_monochrome: {}",
                  value.error().message());
        return false;
    }
    if (!value->is_object()) return false;
    if (const auto grey = value->find("ConvertToGrayscale");
        grey != value->end() && grey->is_boolean() && grey->get<bool>()) {
        return true;
    }
    // An integer only: the editor writes whole numbers, and a float never matches.
    if (const auto saturation = value->find("Saturation"); saturation != value->end() &&
                                                           saturation->is_number_integer() &&
                                                           saturation->get<std::int64_t>() < -90) {
        return true;
    }
    return false;
}

base::Result<void> register_file_presence_functions(LrcatConnection& connection,
                                                    std::shared_ptr<const FilePresenceMap> map) {
    sqlite3* db = raw_handle(connection);
    // SQLite owns one handle on the map per function and releases it with the function.
    TAVO_TRY_VOID(create(db, "has_smart_preview",
                         &guarded<&presence_body<&FilePresence::smart_preview>>, new MapHandle(map),
                         release_map));
    TAVO_TRY_VOID(create(db, "has_original_file", &guarded<&presence_body<&FilePresence::original>>,
                         new MapHandle(map), release_map));
    TAVO_TRY_VOID(
        create(db, "is_develop_text_monochrome", &guarded<&monochrome_body>, nullptr, nullptr));
    return {};
}

}  // namespace tavo::rurerizivo::lrcat_query
