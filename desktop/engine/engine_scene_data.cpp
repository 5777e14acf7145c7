/*
 * Scores how alike neighbouring photos of one project are and keeps the answer until the database
 * changes. The entry point finds the database, counts the project's rows and combines the counts
 * with file times and sizes into a stamp. An equal stamp returns the kept result. Otherwise the
 * photos are read in capture order, grouped by folder, compared by descriptor and completed from
 * the duplicate table, then stored. The cache is shared by the whole process behind one mutex,
 * which is not held while similarities are computed, so two callers may compute the same project
 * and the later store stays.
 */
#include "desktop/engine/engine_scene_data.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/sqlite.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/engine/engine_child.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "tavo_desktop::scene_data";
constexpr int kBusyMillis = 2500;
// Shorter identities are not scene descriptors.
constexpr std::size_t kMinIdentityBytes = 128;

// The row order matters: the neighbour window below counts positions in this sequence. The LEFT
// JOIN keeps photos without an assessment, which still hold their place and give their folder to
// the duplicate pass. Taking the smallest path stops a photo with several files from becoming
// several rows.
constexpr std::string_view kSceneQuery =
    "SELECT a.id, sa.identity,\n"
    "                    (SELECT MIN(f.path) FROM files f WHERE f.asset_id = a.id) AS file_path\n"
    "             FROM assets a\n"
    "             LEFT JOIN scene_assessments sa ON sa.asset_id = a.id\n"
    "             WHERE a.project_id = ?1\n"
    "             ORDER BY a.capture_time ASC, file_path ASC";

// Only the first photo of a pair is tied to the project here. The folder comparison in
// `compute_scene_similarities` decides about the second one.
constexpr std::string_view kDuplicateQuery =
    "SELECT da.asset_id_a, da.asset_id_b, da.msms_similarity\n"
    "         FROM duplicate_assessments da\n"
    "         INNER JOIN assets a ON a.id = da.asset_id_a\n"
    "         WHERE a.project_id = ?1 AND da.msms_similarity IS NOT NULL";

// An entry without a descriptor still occupies a position in its folder, but no pair is computed
// from it.
struct SceneAssetEntry {
    std::string id;
    std::optional<std::vector<float>> descriptor;
};

// `last_use` holds a value of the cache's `uses` counter, not a time, so two uses never tie and
// the smallest value is the least recent.
struct CacheEntry {
    json result;
    DatabaseStamp stamp;
    std::uint64_t last_use = 0;
};

struct SceneCache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> entries;
    std::uint64_t uses = 0;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
SceneCache& scene_cache() {
    static SceneCache cache;
    return cache;
}

int scene_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimals, computed in single precision as the front-end expects.
float round_similarity(float value) {
    // Rounding in the cosine can land slightly above 1, and a stored duplicate value has no bound
    // of its own here, so both are clamped first. For example 0.87654 becomes 8765.4, rounds to
    // 8765 and returns as 0.8765.
    const float clamped = std::clamp(value, -1.0f, 1.0f);
    const float scaled = clamped * 10000.0f;
    return std::round(scaled) / 10000.0f;
}

std::string pair_key(const std::string& a, const std::string& b) {
    // Lower-case hexadecimal of equal length orders as the bytes do.
    return a < b ? a + ":" + b : b + ":" + a;
}

// The folder a photo's file lies in, spelled the same whatever the separators, letter case
// or Unicode form the engine stored.
std::string scene_folder_key(std::string_view path) {
    // Trimmed, "D:\Shoot\A.jpg" becomes "D:/Shoot/A.jpg", then "D:/Shoot", then "d:/shoot". A path
    // without a separator gives the empty key, which photos with no path at all share, so these
    // are compared as one folder.
    std::string text(trim_unicode_white_space(path));
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto slash = text.rfind('/');
    text = slash == std::string::npos ? std::string() : text.substr(0, slash);
    return unicode_lowercase(to_nfc_string(text));
}

// Consecutive big-endian single-precision numbers, as the engine writes identities; a
// value that is not finite counts as 0.
std::vector<float> read_descriptor(std::span<const std::uint8_t> bytes) {
    // The division drops a remainder of one to three bytes, so the caller checks that the size is
    // a multiple of four first.
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each byte is widened before its shift, and the result does not depend on the machine's
        // byte order. The bytes 3F 80 00 00 give 0x3F800000, which is 1.0.
        const std::uint32_t bits = (std::uint32_t{bytes[i * 4]} << 24) |
                                   (std::uint32_t{bytes[i * 4 + 1]} << 16) |
                                   (std::uint32_t{bytes[i * 4 + 2]} << 8) | bytes[i * 4 + 3];
        const float v = std::bit_cast<float>(bits);
        values[i] = std::isfinite(v) ? v : 0.0f;
    }
    return values;
}

// Gives none when the vectors cannot be compared, so that the pair stays open for the duplicate
// table. For (1, 0) and (1, 1) the dot product is 1, the squared lengths are 1 and 2, and the
// answer is 1/√2, about 0.7071.
std::optional<float> cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return std::nullopt;
    double dot = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        dot += double{a[k]} * double{b[k]};
        aa += double{a[k]} * double{a[k]};
        bb += double{b[k]} * double{b[k]};
    }
    const double denominator = std::sqrt(aa * bb);
    // A descriptor of zeros, which also results when none of its numbers was finite, has no
    // direction; this stops the division by zero.
    if (denominator <= 1e-12) return std::nullopt;
    return static_cast<float>(dot / denominator);
}

std::optional<std::vector<std::uint8_t>> column_bytes(sqlite3_stmt* stmt, int index) {
    // The type is asked before the value is fetched, because a conversion by SQLite can make a
    // later type query meaningless. The bytes are copied since SQLite's pointer lasts only until
    // the next step. An empty blob gives an empty vector, not none.
    const int type = sqlite3_column_type(stmt, index);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
    const int size = sqlite3_column_bytes(stmt, index);
    return std::vector<std::uint8_t>(data, data + size);
}

base::Result<std::int64_t> count_rows(db::Connection& connection, std::string_view sql,
                                      std::span<const std::uint8_t, 16> project,
                                      std::string_view failure) {
    // `failure` is a format text with one "{}" for the cause. It arrives as a parameter, so it is
    // formatted at run time and a malformed one would throw.
    auto fail = [&](const base::Error& e) {
        return base::Error(fmt::format(fmt::runtime(failure), e.message()));
    };
    auto stmt = connection.prepare(sql);
    if (!stmt.ok()) return fail(stmt.error());
    if (auto bound = stmt->bind_blob(1, project); !bound.ok()) return fail(bound.error());
    auto row = stmt->step();
    if (!row.ok()) return fail(row.error());
    if (!*row) return fail(base::Error("no row"));
    return stmt->column_int(0);
}

}  // namespace

FileStamp file_stamp(const fs::path& path) {
    struct stat st{};
    // An absent write-ahead log therefore has the all-zero stamp, and its first appearance changes
    // the comparison.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return {};
    // The product is formed in 128 bits because a far future time in nanoseconds does not fit in
    // 64.
    const unsigned __int128 nanos =
        static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
        static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    return FileStamp{static_cast<std::uint64_t>(nanos), static_cast<std::uint64_t>(nanos >> 64),
                     static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> format_hex_id(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) return std::nullopt;
    // Called for every photo and every duplicate pair of a project on each reading.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(32, '\0');
    for (std::size_t i = 0; i < 16; ++i) {
        out[i * 2] = kDigits[bytes[i] >> 4];
        out[i * 2 + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_project_id(std::string_view text) {
    std::vector<int> digits;
    // Hyphens and braces fall away, but stray hexadecimal letters count: "urn:uuid:" before a full
    // id adds the "d" of "uuid", makes 33 digits and is refused.
    for (const char c : text) {
        const int v = scene_hex_value(c);
        if (v < 0) continue;
        if (digits.size() == 32) return std::nullopt;
        digits.push_back(v);
    }
    if (digits.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<std::uint8_t>(digits[i * 2] * 16 + digits[i * 2 + 1]);
    return bytes;
}

base::Result<json> compute_scene_similarities(db::Connection& connection,
                                              std::span<const std::uint8_t, 16> project) {
    auto scene = connection.prepare(kSceneQuery);
    if (!scene.ok())
        return base::Error(fmt::format("Query prepare failed: {}", scene.error().message()));
    if (auto bound = scene->bind_blob(1, project); !bound.ok())
        return base::Error(fmt::format("Query execution failed: {}", bound.error().message()));

    // `folder_of` outlives the descriptor pass because the duplicate pass asks it whether two
    // photos share a folder.
    std::unordered_map<std::string, std::string> folder_of;
    std::map<std::string, std::vector<SceneAssetEntry>> folders;
    std::size_t damaged = 0;
    while (true) {
        // A step that fails part way (the engine holding its lock past the busy limit)
        // fails the whole reading: a partial result would be kept as if complete.
        auto row = scene->step();
        if (!row.ok())
            return base::Error(fmt::format("Query execution failed: {}", row.error().message()));
        if (!*row) break;
        sqlite3_stmt* stmt = scene->handle();
        auto id_bytes = column_bytes(stmt, 0);
        if (!id_bytes) continue;
        std::optional<std::vector<std::uint8_t>> identity;
        if (sqlite3_column_type(stmt, 1) != SQLITE_NULL) {
            identity = column_bytes(stmt, 1);
            if (!identity) continue;
        }
        std::optional<std::string> path;
        if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) {
            if (sqlite3_column_type(stmt, 2) != SQLITE_TEXT) continue;
            path = scene->column_text(2);
        }
        auto id = format_hex_id(*id_bytes);
        if (!id) continue;

        SceneAssetEntry entry{*id, std::nullopt};
        // A short identity is passed over silently, while a long one of broken length is counted
        // for the warning: 128 bytes give 32 numbers, 130 bytes count as damaged.
        if (identity && identity->size() >= kMinIdentityBytes) {
            if (identity->size() % 4 == 0)
                entry.descriptor = read_descriptor(*identity);
            else
                ++damaged;
        }
        std::string key = scene_folder_key(path.value_or(""));
        // The key is copied here before the next line moves it away, so these two lines cannot
        // change places.
        folder_of[*id] = key;
        folders[std::move(key)].push_back(std::move(entry));
    }
    if (damaged > 0)
        TAVO_WARN(kLogTarget,
                  "{} scene identities are not whole 32-bit floats; those photos are not compared",
                  damaged);

    std::unordered_map<std::string, float> pairs;
    for (const auto& [folder, entries] : folders) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].descriptor) continue;
            // A folder is created with its first entry, so the subtraction cannot wrap. With 12
            // photos, position 0 meets 1 to 8, position 10 meets 11, and position 11 meets none.
            // Photos without descriptors use up places in the window.
            const std::size_t last = std::min(entries.size() - 1, i + kSceneNeighbours);
            for (std::size_t j = i + 1; j <= last; ++j) {
                if (!entries[j].descriptor) continue;
                const auto similarity = cosine(*entries[i].descriptor, *entries[j].descriptor);
                if (!similarity) continue;
                pairs[pair_key(entries[i].id, entries[j].id)] = round_similarity(*similarity);
            }
        }
    }

    // The engine's duplicate similarities fill the pairs the descriptors left open; a
    // failure here only leaves them out.
    if (auto dup = connection.prepare(kDuplicateQuery);
        dup.ok() && dup->bind_blob(1, project).ok()) {
        while (true) {
            auto row = dup->step();
            if (!row.ok() || !*row) break;
            sqlite3_stmt* stmt = dup->handle();
            auto a = column_bytes(stmt, 0);
            auto b = column_bytes(stmt, 1);
            const int type = sqlite3_column_type(stmt, 2);
            if (!a || !b || (type != SQLITE_FLOAT && type != SQLITE_INTEGER)) continue;
            auto id_a = format_hex_id(*a);
            auto id_b = format_hex_id(*b);
            if (!id_a || !id_b) continue;
            const auto value = static_cast<float>(sqlite3_column_double(stmt, 2));
            // When both photos are known their folders must match, and a pair with only one known
            // photo is dropped. A pair with neither known is kept, as is every readable pair when
            // no photo could be listed.
            if (!folder_of.empty()) {
                const auto fa = folder_of.find(*id_a);
                const auto fb = folder_of.find(*id_b);
                const bool same =
                    (fa == folder_of.end() && fb == folder_of.end()) ||
                    (fa != folder_of.end() && fb != folder_of.end() && fa->second == fb->second);
                if (!same) continue;
            }
            // `try_emplace` leaves an existing value alone, so a descriptor similarity wins over
            // the engine's, and the first duplicate row wins over a repeat.
            pairs.try_emplace(pair_key(*id_a, *id_b), round_similarity(value));
        }
    }

    json similarities = json::object();
    for (const auto& [key, value] : pairs) {
        if (std::isfinite(value))
            similarities[key] = static_cast<double>(value);
        else
            similarities[key] = nullptr;
    }
    return json{{"pairSimilarities", std::move(similarities)}, {"descriptors", json::object()}};
}

void store_scene_similarities(const std::string& project_key, const json& result,
                              const DatabaseStamp& stamp) {
    auto& cache = scene_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(project_key);
    // Replacing a project already held evicts nothing. With four held under uses 3, 5, 6 and 7, a
    // fifth project pushes out the one with 3.
    if (it == cache.entries.end() && cache.entries.size() >= kSceneCacheProjects) {
        const auto oldest = std::min_element(
            cache.entries.begin(), cache.entries.end(),
            [](const auto& l, const auto& r) { return l.second.last_use < r.second.last_use; });
        cache.entries.erase(oldest);
    }
    cache.entries[project_key] = CacheEntry{result, stamp, ++cache.uses};
}

void clear_scene_similarity_cache() {
    auto& cache = scene_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

base::Result<json> read_scene_data_from(const fs::path& database, std::string_view project_id) {
    const auto project = parse_project_id(project_id);
    if (!project) return base::Error("Invalid project UUID format");
    std::error_code ec;
    // The overload with an error code does not throw, so a path that cannot be examined also
    // counts as missing. This empty answer is not cached, and the file is looked for again on the
    // next call.
    if (!fs::is_regular_file(database, ec))
        return json{{"pairSimilarities", json::object()}, {"descriptors", json::object()}};

    // Read-only and creating nothing: the engine alone writes its database.
    auto opened =
        db::Connection::open(database.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened.ok())
        return base::Error(
            fmt::format("Cannot open revera engine database: {}", opened.error().message()));
    db::Connection connection = std::move(*opened);
    // Each statement waits up to 2.5 seconds for a lock held by the engine before it fails as
    // busy.
    sqlite3_busy_timeout(connection.handle(), kBusyMillis);

    const std::span<const std::uint8_t, 16> id(*project);
    // The id is written back in one spelling, so upper-case or hyphenated forms of a project share
    // one cache entry. Sixteen bytes always format, which makes the dereference valid.
    const std::string key = *format_hex_id(id);
    DatabaseStamp stamp;
    // The stamp is taken before the similarities are computed. If the engine writes in between,
    // the result is kept under the older stamp and is computed again next time, instead of passing
    // for current.
    stamp.database = file_stamp(database);
    // In write-ahead mode a commit can leave the main file untouched and change only this one.
    stamp.wal = file_stamp(fs::path(database.string() + "-wal"));
    TAVO_TRY(const std::int64_t assets,
             count_rows(connection, "SELECT COUNT(*) FROM assets WHERE project_id = ?1", id,
                        "Asset count query failed: {}"));
    TAVO_TRY(const std::int64_t scenes,
             count_rows(connection,
                        "SELECT COUNT(*) FROM scene_assessments sa INNER JOIN assets a ON a.id = "
                        "sa.asset_id WHERE a.project_id = ?1 AND sa.identity IS NOT NULL",
                        id, "Scene assessment count query failed: {}"));
    TAVO_TRY(const std::int64_t duplicates,
             count_rows(connection,
                        "SELECT COUNT(*) FROM duplicate_assessments da INNER JOIN assets a ON "
                        "a.id = da.asset_id_a WHERE a.project_id = ?1 AND da.msms_similarity IS "
                        "NOT NULL",
                        id, "Duplicate assessment count query failed: {}"));
    stamp.assets = assets;
    stamp.scene_assessments = scenes;
    stamp.duplicate_assessments = duplicates;

    {
        // The lock covers only the lookup and the copy of the result, so a long computation for
        // one project does not hold up a cached answer for another.
        auto& cache = scene_cache();
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.stamp == stamp) {
            it->second.last_use = ++cache.uses;
            return it->second.result;
        }
    }
    TAVO_TRY(json result, compute_scene_similarities(connection, id));
    store_scene_similarities(key, result, stamp);
    return result;
}

base::Result<json> read_engine_scene_data(std::string_view project_id) {
    // Checked before the folders are resolved, so a malformed id gets its own message even when
    // the data folder cannot be determined.
    if (!parse_project_id(project_id)) return base::Error("Invalid project UUID format");
    TAVO_TRY(const EngineDataPaths paths, engine_data_paths());
    return read_scene_data_from(paths.database(), project_id);
}

}  // namespace tavo::desktop
