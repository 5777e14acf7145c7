/*
 * Keeps per-day usage counts in a JSON queue file, with the on/off switch in `config.json` beside
 * it. Counts arrive through `decode_usage_deltas`, and `add_usage_to_queue` checks the switch,
 * loads the queue, merges the counts into the day's batch and saves the file; `record_usage` then
 * starts an upload. The functions that take a `UsageTelemetryStore` for the switch or the queue
 * lock it themselves, while `load_usage_queue`, `save_usage_queue` and `enabled_in_file` expect
 * the lock to be held. The mutex is not recursive, so code already holding it must not call the
 * locking functions.
 */
#include "desktop/services/usage_telemetry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/private_files.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "desktop/core/app_shell.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/strict_json.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// `kDeltaKeys`, `kStoredKeys` and `slot_of` are matched by index: 2 is `photosKept`, `photos_kept`
// and `UsageDeltas::photos_kept`. Reordering one alone would file counts under the wrong name; the
// order also fixes the meaning of array input.
constexpr std::array<std::string_view, 4> kDeltaKeys = {"cullSessions", "photosScanned",
                                                        "photosKept", "photosExported"};
constexpr std::array<std::string_view, 4> kStoredKeys = {"cull_sessions", "photos_scanned",
                                                         "photos_kept", "photos_exported"};

// Accepts whole numbers from 0 to 4294967295; 4294967296 is refused, and so is a fraction or a
// float such as 3.0.
base::Result<std::uint32_t> decode_count(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        // The sign is tested before the unsigned read below, which would turn -1 into
        // 18446744073709551615 and put that number in the error text.
        const bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
        if (negative)
            return base::Error(
                fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
        const auto n = v.get<std::uint64_t>();
        if (n > 0xFFFFFFFFull)
            return base::Error(fmt::format("invalid value: integer `{}`, expected u32", n));
        return static_cast<std::uint32_t>(n);
    }
    return base::Error(json_field::invalid_type(v, "u32"));
}

// The reference lets callers read or assign a counter by index. Indexes above 3 also land on
// `photos_exported`, so callers must stay within 0 to 3.
std::uint32_t& slot_of(UsageDeltas& d, std::size_t i) {
    switch (i) {
        case 0:
            return d.cull_sessions;
        case 1:
            return d.photos_scanned;
        case 2:
            return d.photos_kept;
        default:
            return d.photos_exported;
    }
}

// Shifts the time by seven hours and then splits it as UTC, so the machine's time zone has no
// influence. For example, 61200 (17:00 UTC on 1970-01-01) becomes 86400 and gives `1970-01-02`,
// while 61199 still gives `1970-01-01`.
std::string day_key(std::int64_t unix_seconds) {
    const std::time_t shifted = static_cast<std::time_t>(unix_seconds + 7 * 3600);
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

constexpr std::size_t kMaxConfigBytes = 1u << 20;

// The switch as `config.json` holds it; the caller holds the lock.
bool enabled_in_file(const fs::path& config) {
    auto text = read_state_file_text(config, false);
    // A missing or unreadable file counts as switched on.
    if (!text.ok() || !*text) return true;
    // The file holds one switch; one far larger, or no JSON, leaves the default.
    const auto read = base::json::read(**text, {kMaxConfigBytes});
    if (!read.ok()) return true;
    const nlohmann::json& parsed = *read;
    // A one-element array is read as the bare switch, so `[false]` turns counting off just as
    // `{"enabled":false}` does.
    if (parsed.is_array() && parsed.size() == 1 && parsed[0].is_boolean())
        return parsed[0].get<bool>();
    if (!parsed.is_object()) return true;
    const auto it = parsed.find("enabled");
    // A value that is not a boolean is ignored: `{"enabled":0}` leaves counting on.
    return !(it != parsed.end() && it->is_boolean() && !it->get<bool>());
}

// Returns the first fault found in a queued record, or nothing when it is well formed.
// `parse_usage_queue` reads the fields without further checks and relies on this, so a field added
// there needs its check here.
std::optional<std::string> check_batch(const nlohmann::json& record) {
    std::string text;
    for (const char* key : {"batchId", "dayYmd", "product_id"})
        if (auto fault = json_field::text(record, key, true, text)) return fault;
    const auto deltas = record.find("deltas");
    if (deltas == record.end()) return std::string("missing field `deltas`");
    if (!deltas->is_object()) return json_field::invalid_type(*deltas, "a map");
    for (const auto& [name, count] : deltas->items()) {
        std::uint64_t n = 0;
        // The 32-bit ceiling lets `parse_usage_queue` narrow the count to `std::uint32_t` without
        // losing digits.
        if (auto fault = json_field::unsigned_integer(*deltas, name, 0xFFFFFFFFull, true, n))
            return fault;
    }
    bool attempted = false;
    return json_field::flag(record, "attempted", false, attempted);
}

}  // namespace

UsageTelemetryStore::UsageTelemetryStore(fs::path queue) : queue_path(std::move(queue)) {}

fs::path telemetry_queue_path() { return app_home_dir() / "telemetry" / "queue.json"; }

// A counter not given stays 0: `[5, 12]` means 5 cull sessions and 12 scanned photos. A single bad
// entry fails the whole input, so no partial counts are returned.
base::Result<UsageDeltas> decode_usage_deltas(const nlohmann::json& value) {
    UsageDeltas deltas;
    if (value.is_array()) {
        if (value.size() > 4)
            return base::Error(
                fmt::format("invalid length {}, expected at most 4 elements", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto n = decode_count(value[i]);
            if (!n.ok()) return n.error();
            slot_of(deltas, i) = *n;
        }
        return deltas;
    }
    if (!value.is_object())
        return base::Error(json_field::invalid_type(value, "struct UsageDeltasInput"));
    for (const auto& [key, v] : value.items()) {
        const auto it = std::find(kDeltaKeys.begin(), kDeltaKeys.end(), key);
        // An unknown key is an error rather than ignored, so a misspelt counter is noticed instead
        // of being dropped.
        if (it == kDeltaKeys.end())
            return base::Error(
                fmt::format("unknown field `{}`, expected one of `cullSessions`, `photosScanned`, "
                            "`photosKept`, `photosExported`",
                            key));
        auto n = decode_count(v);
        if (!n.ok()) return n.error();
        slot_of(deltas, static_cast<std::size_t>(it - kDeltaKeys.begin())) = *n;
    }
    return deltas;
}

bool read_telemetry_enabled(UsageTelemetryStore& store) {
    std::lock_guard lock(store.lock);
    return enabled_in_file(store.config_path());
}

std::vector<QueuedUsageBatch> load_usage_queue(const fs::path& path) {
    auto text = read_state_file_text(path, false);
    if (!text.ok() || !*text) return {};
    return parse_usage_queue(**text);
}

std::vector<QueuedUsageBatch> parse_usage_queue(std::string_view text) {
    // `check_batch` goes in as the record check, and one faulty record makes the whole queue read
    // as empty, not just that record.
    auto parsed = parse_state_json(text, JsonTopLevel::Array, check_batch);
    if (!parsed.ok()) return {};
    std::vector<QueuedUsageBatch> queue;
    for (const auto& record : *parsed) {
        QueuedUsageBatch batch;
        batch.batch_id = record["batchId"].get<std::string>();
        batch.day_ymd = record["dayYmd"].get<std::string>();
        batch.product_id = record["product_id"].get<std::string>();
        for (const auto& [name, count] : record["deltas"].items())
            batch.deltas[name] = count.get<std::uint32_t>();
        // `attempted` may be absent; such a batch counts as not yet handed to an upload and can
        // still take counts.
        batch.attempted = record.value("attempted", false);
        queue.push_back(std::move(batch));
    }
    return queue;
}

namespace {
// The ordered JSON type keeps the keys in insertion order, and the map yields counter names
// sorted, so an unchanged batch gives the same text each time.
nlohmann::ordered_json batch_json(const QueuedUsageBatch& batch, bool with_attempted) {
    nlohmann::ordered_json out;
    out["batchId"] = batch.batch_id;
    out["dayYmd"] = batch.day_ymd;
    out["product_id"] = batch.product_id;
    // Set explicitly so that a batch without counts is written as `{}`. Left unset it would be
    // null, which `check_batch` refuses on the next load.
    out["deltas"] = nlohmann::ordered_json::object();
    for (const auto& [name, count] : batch.deltas) out["deltas"][name] = count;
    // Written to the file but left out of the upload body, since `attempted` is local bookkeeping.
    if (with_attempted) out["attempted"] = batch.attempted;
    return out;
}
}  // namespace

std::string usage_batch_body(const QueuedUsageBatch& batch) {
    return batch_json(batch, false).dump();
}

base::Result<void> save_usage_queue(const fs::path& path,
                                    const std::vector<QueuedUsageBatch>& queue) {
    const std::error_code ec = base::make_private_folder(path.parent_path());
    if (ec) return base::Error(os_error_text(ec.value()));
    auto out = nlohmann::ordered_json::array();
    for (const auto& batch : queue) out.push_back(batch_json(batch, true));
    if (auto written = write_state_file(path, out.dump(), false); !written.ok())
        return written.error();
    return {};
}

base::Result<bool> write_telemetry_enabled(UsageTelemetryStore& store, bool enabled) {
    std::lock_guard lock(store.lock);
    const std::error_code ec = base::make_private_folder(store.folder());
    // A path that exists but is not a folder is reported with the ENOTDIR text when `ec` itself
    // carries no error.
    if (ec || !fs::is_directory(store.folder()))
        return base::Error(fmt::format("Cannot create telemetry dir: {}",
                                       ec ? os_error_text(ec.value()) : os_error_text(ENOTDIR)));
    const nlohmann::json config = {{"enabled", enabled}};
    if (auto written = write_state_file(store.config_path(), config.dump(), false); !written.ok())
        return written.error();
    return enabled;
}

// Counts are prepared before the lock is taken; everything from the switch check to the save then
// runs under it, so neither a switch change nor another addition can fall in between.
base::Result<bool> add_usage_to_queue(UsageTelemetryStore& store, const UsageDeltas& input,
                                      std::int64_t now_unix_seconds) {
    std::map<std::string, std::uint32_t> deltas;
    UsageDeltas counts = input;
    // Zero counters are left out, so a batch lists just what happened. A count of 600000 is cut to
    // 500000 here, before it is merged.
    for (std::size_t i = 0; i < 4; ++i)
        if (const std::uint32_t n = slot_of(counts, i); n != 0)
            deltas[std::string(kStoredKeys[i])] = std::min(n, kUsageCountCap);
    if (deltas.empty()) return false;
    const std::string day = day_key(now_unix_seconds);

    std::lock_guard lock(store.lock);
    if (!enabled_in_file(store.config_path())) return false;
    std::vector<QueuedUsageBatch> queue = load_usage_queue(store.queue_path);
    // A batch already attempted is passed over even if its day matches, since its contents must
    // not change before a resend. One day can therefore have several batches.
    const auto open = std::find_if(queue.begin(), queue.end(), [&](const QueuedUsageBatch& b) {
        return b.day_ymd == day && !b.attempted;
    });
    if (open != queue.end()) {
        for (const auto& [name, add] : deltas) {
            // `operator[]` starts a counter the batch lacks at 0. The sum is taken in 64 bits
            // because a loaded count may be near the 32-bit limit and would wrap; 499990 plus 20
            // gives 510 less than that is not possible, as 500010 is cut to 500000.
            const std::uint64_t total = std::uint64_t{open->deltas[name]} + add;
            open->deltas[name] =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(total, kUsageCountCap));
        }
    } else {
        QueuedUsageBatch batch;
        batch.batch_id = base::Uuid::new_v4().to_hyphenated();
        batch.day_ymd = day;
        batch.product_id = std::string(kUsageProductId);
        batch.deltas = std::move(deltas);
        queue.push_back(std::move(batch));
        // Drops from the front, where the oldest batches are, whether or not they were attempted:
        // at 101 entries one goes. The batch just added is last and stays.
        if (queue.size() > kMaxQueuedBatches)
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(
                                                           queue.size() - kMaxQueuedBatches));
    }
    if (auto saved = save_usage_queue(store.queue_path, queue); !saved.ok()) return saved.error();
    return true;
}

base::Result<bool> record_usage(const std::shared_ptr<AppHandle>& app,
                                const std::shared_ptr<UsageTelemetryStore>& store,
                                const UsageDeltas& deltas) {
    auto recorded = add_usage_to_queue(*store, deltas, base::to_unix_seconds(base::now_utc()));
    // Runs after `add_usage_to_queue` has released the lock. An upload starts only if counts were
    // saved; without an `app` they just stay queued. `store` must not be null.
    if (recorded.ok() && *recorded && app) spawn_usage_upload(app);
    return recorded;
}

}  // namespace tavo::desktop
