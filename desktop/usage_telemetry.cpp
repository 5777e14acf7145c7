/*
 * Counts app usage per day in a JSON queue on disk. record_usage hands the counts to
 * add_usage_to_queue, which caps them, checks the on/off setting and merges them into the day's
 * open batch, and then schedules upload_usage_batches on the app's runtime. decode_usage_deltas
 * turns JSON input into the same UsageDeltas. store.lock covers the reads and writes of the
 * setting and queue files, while the upload step relies on atomics in the store instead.
 */
#include "desktop/usage_telemetry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "desktop/app_shell.hpp"
#include "desktop/state_files.hpp"
#include "desktop/strict_json.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// These names, kStoredKeys and the cases of slot_of are tied together by index: 2 is photosKept,
// photos_kept and d.photos_kept. A change of order in one must be made in the others, or counts
// land in the wrong field.
constexpr std::array<std::string_view, 4> kDeltaKeys = {"cullSessions", "photosScanned",
                                                        "photosKept", "photosExported"};
constexpr std::array<std::string_view, 4> kStoredKeys = {"cull_sessions", "photos_scanned",
                                                         "photos_kept", "photos_exported"};

base::Result<std::uint32_t> decode_count(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        // The sign is tested first because reading -1 as unsigned would wrap to a huge number and
        // put that number in the message. Of the rest, 4294967295 still fits and 4294967296 is
        // refused.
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

// The reference points into `d`, so callers both read and assign through it. Any index above 2
// lands on the last field, so callers must stay below 4.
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

// Days are counted at UTC+7 whatever the machine's time zone: the time is shifted by seven hours
// and then split as UTC. For example 61200 (17:00 UTC) becomes 86400 and gives 1970-01-02, while
// 61199 still gives 1970-01-01.
std::string day_key(std::int64_t unix_seconds) {
    const std::time_t shifted = static_cast<std::time_t>(unix_seconds + 7 * 3600);
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The queue as stored; an unreadable or damaged queue starts afresh rather than block the
// counting for good.
nlohmann::ordered_json read_queue(const fs::path& path) {
    auto text = read_state_file_text(path, false);
    if (!text.ok() || !*text) return nlohmann::ordered_json::array();
    // With exceptions turned off, bad JSON gives a discarded value, which is not an array and so
    // ends in the empty queue.
    auto parsed = nlohmann::ordered_json::parse(**text, nullptr, false);
    if (!parsed.is_array()) return nlohmann::ordered_json::array();
    return parsed;
}

}  // namespace

UsageTelemetryStore::UsageTelemetryStore(fs::path queue) : queue_path(std::move(queue)) {}

fs::path telemetry_queue_path() { return app_home_dir() / "telemetry" / "queue.json"; }

// Accepts either an array in the order of kDeltaKeys or an object with those names. Fewer than
// four entries are fine, and the fields not given keep their initial value. The first bad entry or
// unknown name fails the whole input.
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

// Telemetry counts as on unless the file holds an object with "enabled" set to the boolean false.
// A missing or damaged file, or a value such as 0, leaves it on.
bool read_telemetry_enabled(UsageTelemetryStore& store) {
    std::lock_guard lock(store.lock);
    auto text = read_state_file_text(store.config_path(), false);
    if (!text.ok() || !*text) return true;
    const auto parsed = nlohmann::json::parse(**text, nullptr, false);
    if (!parsed.is_object()) return true;
    const auto it = parsed.find("enabled");
    return !(it != parsed.end() && it->is_boolean() && !it->get<bool>());
}

base::Result<bool> write_telemetry_enabled(UsageTelemetryStore& store, bool enabled) {
    std::lock_guard lock(store.lock);
    std::error_code ec;
    fs::create_directories(store.folder(), ec);
    // If no error was reported but the path is still not a folder, `ec` is zero and has no useful
    // text, so ENOTDIR supplies it.
    if (ec || !fs::is_directory(store.folder()))
        return base::Error(fmt::format("Cannot create telemetry dir: {}",
                                       ec ? os_error_text(ec.value()) : os_error_text(ENOTDIR)));
    const nlohmann::json config = {{"enabled", enabled}};
    if (auto written = write_state_file(store.config_path(), config.dump(), false); !written.ok())
        return written.error();
    return enabled;
}

base::Result<bool> add_usage_to_queue(UsageTelemetryStore& store, const UsageDeltas& input,
                                      std::int64_t now_unix_seconds) {
    UsageDeltas deltas = input;
    for (std::size_t i = 0; i < 4; ++i)
        slot_of(deltas, i) = std::min(slot_of(deltas, i), kUsageCountCap);
    if (deltas.cull_sessions == 0 && deltas.photos_scanned == 0 && deltas.photos_kept == 0 &&
        deltas.photos_exported == 0)
        return false;
    // This call takes store.lock itself, so it has to come before the lock below; with a plain
    // mutex the other order would deadlock.
    if (!read_telemetry_enabled(store)) return false;

    std::lock_guard lock(store.lock);
    nlohmann::ordered_json queue = read_queue(store.queue_path);
    const std::string day = day_key(now_unix_seconds);
    nlohmann::ordered_json* open = nullptr;
    // A batch marked as attempted is left as it is, and later counts for that day go into a new
    // one. If several batches match, the last one is used.
    for (auto& batch : queue) {
        if (batch.is_object() && batch.value("dayYmd", "") == day &&
            !batch.value("attempted", false) && batch.contains("deltas") &&
            batch["deltas"].is_object())
            open = &batch;
    }
    if (open == nullptr) {
        nlohmann::ordered_json batch;
        batch["batchId"] = base::Uuid::new_v4().to_hyphenated();
        batch["dayYmd"] = day;
        batch["deltas"] = nlohmann::ordered_json::object();
        batch["attempted"] = false;
        queue.push_back(std::move(batch));
        // The pointer is taken after push_back, which may move the batches in memory. For the same
        // reason the old batches are erased only once `stored` is no longer used.
        open = &queue.back();
    }
    auto& stored = (*open)["deltas"];
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t add = slot_of(deltas, i);
        if (add == 0) continue;
        const std::string key(kStoredKeys[i]);
        // A missing or non-numeric total counts as 0. The sum is made in 64 bits, so two counts at
        // the cap cannot wrap before std::min brings the result back to it.
        std::uint64_t total = stored.contains(key) && stored[key].is_number_unsigned()
                                  ? stored[key].get<std::uint64_t>()
                                  : 0;
        stored[key] = std::min<std::uint64_t>(total + add, kUsageCountCap);
    }
    while (queue.size() > kMaxQueuedBatches) queue.erase(queue.begin());
    // The error is not checked here, since without the folder the write that follows reports the
    // failure.
    std::error_code ec;
    fs::create_directories(store.folder(), ec);
    if (auto written = write_state_file(store.queue_path, queue.dump(), false); !written.ok())
        return written.error();
    return true;
}

base::Result<bool> record_usage(const std::shared_ptr<AppHandle>& app,
                                const std::shared_ptr<UsageTelemetryStore>& store,
                                const UsageDeltas& deltas) {
    auto recorded = add_usage_to_queue(*store, deltas, base::to_unix_seconds(base::now_utc()));
    // An upload is scheduled only if something was stored, and `app` may be null to record without
    // one.
    if (recorded.ok() && *recorded && app) spawn_usage_upload(app);
    return recorded;
}

void upload_usage_batches(UsageTelemetryStore& store) {
    // A clock set before 1970 is raised to 0, because a negative time would turn into a huge
    // unsigned number and pass the waiting check.
    const auto now = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, base::to_unix_seconds(base::now_utc())));
    if (now < store.next_upload_after_secs.load()) return;
    bool expected = false;
    // Only the caller that changes the flag from false to true goes on; a second one at the same
    // time returns at once.
    if (!store.upload_running.compare_exchange_strong(expected, true)) return;
    // No usage service is configured: the batches stay queued for a build that has one.
    store.upload_running.store(false);
}

void spawn_usage_upload(const std::shared_ptr<AppHandle>& app) {
    // The task holds its own shared pointer, which keeps the app alive until it has run. The store
    // is looked up only then, and without one nothing happens.
    app->runtime().spawn([app] {
        if (auto store = app->states().get<UsageTelemetryStore>()) upload_usage_batches(*store);
    });
}

}  // namespace tavo::desktop
