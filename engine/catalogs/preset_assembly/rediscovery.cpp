/*
 * Pairs images that a catalog lists as missing with files found on disk, by equal file name and a
 * capture time in the same second. Either side may arrive first: adding one stores it, then
 * compares it with the entries of that name already waiting on the other side. Capture times are
 * slow to get, so they are read after a name matches and then cached under the path's key. A match
 * takes both sides out of the index, and an entry whose time cannot be read is dropped. The
 * by-name groups hold keys into the by-path maps, so the two must change together.
 */
#include "engine/catalogs/preset_assembly/rediscovery.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/lrcat_query/develop_text.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "xmp/capture_time.hpp"

namespace tavo::engine::catalogs::preset_assembly {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

constexpr const char* kLog = kRediscoveryLogTarget;

std::string shown_path(const fs::path& path) { return base::debug_quoted(path.native()); }

// The components that decide a path's identity: "." after the first component and empty
// ones (a trailing separator) do not count.
std::vector<std::string> identity_components(const fs::path& path) {
    // Purely textual: the disk is not consulted and ".." is kept. "/a/./b/" gives "/", "a", "b",
    // the same as "/a/b", while "./a" keeps its leading "." and so differs from "a".
    std::vector<std::string> parts;
    bool first = true;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || (text == "." && !first)) {
            first = false;
            continue;
        }
        first = false;
        parts.push_back(text);
    }
    return parts;
}

std::string summary_line(const char* what, std::size_t with_times, std::size_t waiting) {
    // The division is done in float so that an empty index gives 0/0 = NaN instead of an integer
    // division by zero. With 1 of 3 the text reads 33.33.
    const float percent = static_cast<float>(with_times) / static_cast<float>(waiting) * 100.0F;
    const std::string shown = std::isnan(percent) ? "NaN" : fmt::format("{:.2f}", percent);
    return fmt::format("{} paths with capture times: {}/{} ({}%)", what, with_times, waiting,
                       shown);
}

// Reads exactly `count` digits at `at`. The digits are checked first because from_chars would take
// a leading minus, letting "-1" pass as a two-character field.
bool parse_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    const auto* begin = text.data() + at;
    return std::from_chars(begin, begin + count, out).ec == std::errc();
}

}  // namespace

std::string debug_text(const MissingImageId& missing) {
    return fmt::format(
        "MissingImageId {{ lrcat_path: {}, lrcat_id: LrcatIdLocal({}), "
        "original_path: {} }}",
        shown_path(missing.lrcat_path), missing.lrcat_id, shown_path(missing.original_path));
}

std::string capture_time_text(CaptureTime time) {
    std::string text = xmp::format_local_date_time(time);
    // Index 10 is the place just after YYYY-MM-DD, so 2024-05-01T10:00:00 is shown as 2024-05-01
    // 10:00:00. Text without a T there is left as it is.
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    return text;
}

// Compares whole seconds, not distance: 10:00:00.1 and 10:00:00.9 are equal, 10:00:00.9 and
// 10:00:01.0 are not. Floor, unlike a truncating cast, also keeps times before the epoch in their
// own second: -0.3 s falls in second -1, not 0.
bool same_capture_second(CaptureTime a, CaptureTime b) {
    return std::chrono::floor<std::chrono::seconds>(a) ==
           std::chrono::floor<std::chrono::seconds>(b);
}

// Works on the identity components, so "/a/b.jpg/" still yields "b.jpg", where path::filename()
// would be empty. A path without a name can be stored by its key but joins no name group, so it is
// not matched.
std::optional<std::string> file_name_of(const fs::path& path) {
    const auto parts = identity_components(path);
    if (parts.empty()) return std::nullopt;
    const std::string& last = parts.back();
    // The root directory is a component of its own ("/"): the root has no file name.
    if (last == ".." || last == "." || last == "/") return std::nullopt;
    return last;
}

Result<CaptureTime> parse_catalog_capture_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test must come first, as it guards the indexing after it; 19 is the length of the
    // text up to the seconds.
    const bool shape = text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
                       text[13] == ':' && text[16] == ':';
    if (!shape || !parse_digits(text, 0, 4, year) || !parse_digits(text, 5, 2, month) ||
        !parse_digits(text, 8, 2, day) || !parse_digits(text, 11, 2, hour) ||
        !parse_digits(text, 14, 2, minute) || !parse_digits(text, 17, 2, second)) {
        return Error(fmt::format("input is not a date and time: {}", base::debug_quoted(text)));
    }
    std::int64_t nanos = 0;
    if (text.size() > 19) {
        // After the seconds, only a point followed by at least one digit may come; a zone suffix
        // or a bare "." is an error.
        if (text[19] != '.' || text.size() == 20) {
            return Error(fmt::format("trailing input: {}", base::debug_quoted(text.substr(19))));
        }
        const auto fraction = text.substr(20);
        std::int64_t scale = 100'000'000;
        for (std::size_t i = 0; i < fraction.size(); ++i) {
            const char c = fraction[i];
            if (c < '0' || c > '9') {
                return Error(
                    fmt::format("trailing input: {}", base::debug_quoted(fraction.substr(i))));
            }
            // Each digit is worth a tenth of the one before: ".25" gives 2 * 100'000'000 + 5 *
            // 10'000'000 = 250'000'000 ns. After nine digits the scale is 0, so further digits are
            // still checked but add nothing.
            nanos += (c - '0') * scale;
            scale /= 10;
        }
    }
    // So far only the shape is known to be right; a month of 13 passes the digit checks and is
    // turned down here.
    auto time = xmp::make_local_date_time(year, month, day, hour, minute, second, nanos);
    if (!time) return Error(fmt::format("input is out of range: {}", base::debug_quoted(text)));
    return *time;
}

CaptureTimeSources CaptureTimeSources::engine(std::shared_ptr<base::BlockingPool> blocking) {
    CaptureTimeSources sources;
    // The captured shared_ptr keeps the pool alive as long as the function object. The coroutine
    // reaches the pool through that object and the path by reference, so both must outlive the
    // await.
    sources.known =
        [blocking](const fs::path& path) -> boost::asio::awaitable<Result<CaptureTime>> {
        co_return co_await xmp::capture_time_from_file(*blocking, path);
    };
    sources.catalog_text =
        [blocking](const MissingImageId& missing) -> boost::asio::awaitable<Result<std::string>> {
        namespace q = rurerizivo::lrcat_query;
        // The job owns copies of the path and id, so the pool's thread does not depend on the
        // caller's record.
        auto job = [lrcat = missing.lrcat_path, id = missing.lrcat_id]() -> Result<std::string> {
            // A connection of its own for every look-up, read-only.
            auto connection = q::LrcatConnection::open(lrcat);
            if (!connection.ok()) {
                return std::move(connection).error().context("could not open LRC catalog");
            }
            auto by_id = q::capture_time(*connection, id);
            // Any failure of the first query leads to the second, and if that fails too, its error
            // is the one reported.
            if (by_id.ok()) return by_id;
            // The catalog may know the image by its root file instead.
            return q::capture_time_root_file(*connection, id)
                .context("could not read capture time from LRC catalog");
        };
        co_return co_await base::run_blocking(*blocking, std::move(job), "rediscovery-catalog");
    };
    return sources;
}

RediscoveryIndex::RediscoveryIndex(CaptureTimeSources sources) : sources_(std::move(sources)) {}

// The totals cover what is left unmatched at the end, since matched and unreadable entries have
// been taken out by then.
RediscoveryIndex::~RediscoveryIndex() {
    if (!base::log::enabled(base::log::Level::Info, kLog)) return;
    TAVO_INFO(kLog, "{}",
              summary_line("missing", missing_capture_times_.size(), missing_by_path_.size()));
    TAVO_INFO(kLog, "{}", summary_line("known", known_capture_times_.size(), known_paths_.size()));
}

// Ending each component with a NUL keeps different splits apart: "ab/c" and "a/bc" would otherwise
// both become "abc". Paths that differ only in a trailing separator or inner "." share a key.
RediscoveryIndex::Key RediscoveryIndex::key_of(const fs::path& path) {
    Key key;
    for (const auto& part : identity_components(path)) {
        key += part;
        key.push_back('\0');  // no component holds a NUL
    }
    return key;
}

// Removes the path and its place in the name group; an unknown key is a no-op. The cached capture
// time is left alone, so a caller that retires a matched path must erase that too.
void RediscoveryIndex::forget_known(const Key& key) {
    auto it = known_paths_.find(key);
    if (it != known_paths_.end()) {
        // The name comes from the stored path, so the group has to be updated before the path
        // itself is erased.
        if (auto name = file_name_of(it->second)) {
            auto group = known_by_name_.find(*name);
            if (group != known_by_name_.end()) {
                group->second.erase(key);
                if (group->second.empty()) known_by_name_.erase(group);
            }
        }
        known_paths_.erase(it);
    }
}

// The counterpart for missing images, grouped by the file name of the original path. It too leaves
// the cached time in place.
void RediscoveryIndex::forget_missing(const Key& key) {
    auto it = missing_by_path_.find(key);
    if (it != missing_by_path_.end()) {
        if (auto name = file_name_of(it->second.original_path)) {
            auto group = missing_by_name_.find(*name);
            if (group != missing_by_name_.end()) {
                group->second.erase(key);
                if (group->second.empty()) missing_by_name_.erase(group);
            }
        }
        missing_by_path_.erase(it);
    }
}

// Gives the cached time or reads it from the file. `known` is used after the await and after
// forget_known, so it must not refer to the path stored in the index.
boost::asio::awaitable<std::optional<CaptureTime>> RediscoveryIndex::get_known_capture_time(
    const fs::path& known) {
    const Key key = key_of(known);
    if (auto cached = known_capture_times_.find(key); cached != known_capture_times_.end()) {
        co_return cached->second;
    }
    auto read = co_await sources_.known(known);
    if (!read.ok()) {
        TAVO_TRACE(kLog, "could not determine capture time of known image path {}, removing: {}",
                   shown_path(known), read.error().chain());
        // The failure is not cached: the path leaves the index, and adding it again later triggers
        // a new read.
        forget_known(key);
        co_return std::nullopt;
    }
    TAVO_TRACE(kLog, "read 'known' capture time of {}: {}", shown_path(known),
               capture_time_text(*read));
    known_capture_times_[key] = *read;
    co_return *read;
}

boost::asio::awaitable<std::optional<CaptureTime>> RediscoveryIndex::get_missing_capture_time(
    const MissingImageId& missing) {
    // The cache is keyed by the original path alone, so records from two catalogs for the same
    // path share one time.
    const Key key = key_of(missing.original_path);
    if (auto cached = missing_capture_times_.find(key); cached != missing_capture_times_.end()) {
        co_return cached->second;
    }
    TAVO_TRACE(kLog, "{} not in the store, reading from the LRC catalog",
               shown_path(missing.original_path));
    auto text = co_await sources_.catalog_text(missing);
    // A failed look-up and an unparsable text end in the same error path below, which drops the
    // record.
    Result<CaptureTime> time =
        text.ok() ? parse_catalog_capture_time(*text).context("could not parse capture time")
                  : Result<CaptureTime>(std::move(text).error());
    if (!time.ok()) {
        TAVO_TRACE(kLog, "could not determine capture time of missing image {}, removing: {}",
                   shown_path(missing.original_path), time.error().chain());
        forget_missing(key);
        co_return std::nullopt;
    }
    TAVO_TRACE(kLog, "read 'missing' capture time of {}: {}", shown_path(missing.original_path),
               capture_time_text(*time));
    missing_capture_times_[key] = *time;
    co_return *time;
}

boost::asio::awaitable<std::optional<MissingImageId>> RediscoveryIndex::add_known_asset(
    fs::path known) {
    TAVO_TRACE(kLog, "adding known asset {}", shown_path(known));
    const Key known_key = key_of(known);
    const auto name = file_name_of(known);
    // Stored before the first await, so that a missing image added while this call is suspended
    // can already find it.
    known_paths_.insert_or_assign(known_key, known);
    std::vector<MissingImageId> candidates;
    if (name) {
        known_by_name_[*name].insert(known_key);
        if (auto group = missing_by_name_.find(*name); group != missing_by_name_.end()) {
            // Candidates are copied because the loop below suspends and removes entries, which
            // would invalidate iterators into the group. at() relies on each key in a group being
            // present in the by-path map.
            for (const auto& key : group->second) candidates.push_back(missing_by_path_.at(key));
        }
    }
    if (candidates.empty()) {
        TAVO_TRACE(kLog, "known asset {} has matches no missing assets, yet", shown_path(known));
        co_return std::nullopt;
    }
    const auto known_time = co_await get_known_capture_time(known);
    // The unreadable file has been dropped; the missing candidates stay and wait for another file.
    if (!known_time) co_return std::nullopt;
    for (auto& candidate : candidates) {
        TAVO_DEBUG(kLog, "known path {} matches missing {}", shown_path(known),
                   shown_path(candidate.original_path));
        const auto missing_time = co_await get_missing_capture_time(candidate);
        // This candidate has already been removed by the call; the others of that name may still
        // match.
        if (!missing_time) continue;
        if (same_capture_second(*missing_time, *known_time)) {
            TAVO_INFO(kLog, "found a missing asset {} => {}", candidate.original_path.native(),
                      shown_path(known));
            // Both cached times go along with the entries; otherwise another file appearing later
            // at the same path would be judged by the old time.
            known_capture_times_.erase(known_key);
            forget_known(known_key);
            const Key missing_key = key_of(candidate.original_path);
            missing_capture_times_.erase(missing_key);
            forget_missing(missing_key);
            // The first match wins, and other missing images of that name keep waiting. The key
            // was taken from the candidate before this move empties it.
            co_return std::move(candidate);
        }
        TAVO_WARN(kLog, "missing {} capture time != known {} capture time, {} != {}",
                  shown_path(candidate.original_path), shown_path(known),
                  capture_time_text(*missing_time), capture_time_text(*known_time));
    }
    // Nothing matched, so the file stays indexed with its time cached, ready for missing images
    // added later.
    co_return std::nullopt;
}

// The mirror of add_known_asset: the missing image is stored first, then compared with known files
// of its name. It returns the path where the image was found, or nothing while it has to wait.
boost::asio::awaitable<std::optional<fs::path>> RediscoveryIndex::add_missing_asset(
    MissingImageId missing) {
    TAVO_TRACE(kLog, "adding missing asset {}", debug_text(missing));
    const Key missing_key = key_of(missing.original_path);
    const auto name = file_name_of(missing.original_path);
    forget_missing(missing_key);
    // A replaced record's cached time belongs to the same original path, so it stays.
    missing_by_path_.insert_or_assign(missing_key, missing);
    std::vector<fs::path> candidates;
    if (name) {
        missing_by_name_[*name].insert(missing_key);
        if (auto group = known_by_name_.find(*name); group != known_by_name_.end()) {
            for (const auto& key : group->second) candidates.push_back(known_paths_.at(key));
        }
    }
    if (candidates.empty()) {
        TAVO_TRACE(kLog, "missing asset {} matches no known paths, yet", debug_text(missing));
        co_return std::nullopt;
    }
    const auto missing_time = co_await get_missing_capture_time(missing);
    // Without a time for the missing image no comparison is possible; its record is gone, while
    // the known files remain.
    if (!missing_time) co_return std::nullopt;
    for (auto& candidate : candidates) {
        TAVO_DEBUG(kLog, "missing path {} matches known {}", shown_path(missing.original_path),
                   shown_path(candidate));
        const auto known_time = co_await get_known_capture_time(candidate);
        if (!known_time) continue;
        if (same_capture_second(*missing_time, *known_time)) {
            TAVO_INFO(kLog, "found a missing asset {} => {}", missing.original_path.native(),
                      shown_path(candidate));
            // The key must be computed before the candidate is moved out as the result.
            const Key known_key = key_of(candidate);
            known_capture_times_.erase(known_key);
            forget_known(known_key);
            missing_capture_times_.erase(missing_key);
            forget_missing(missing_key);
            co_return std::move(candidate);
        }
        TAVO_WARN(kLog, "missing {} capture time != known {} capture time, {} != {}",
                  shown_path(missing.original_path), shown_path(candidate),
                  capture_time_text(*missing_time), capture_time_text(*known_time));
    }
    co_return std::nullopt;
}

}  // namespace tavo::engine::catalogs::preset_assembly
