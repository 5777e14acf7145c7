/*
 * Turns the stars and labels still owed to the engine into JSON and back, and keeps them in one
 * file in the application home folder. A load passes the file's text through the JSON parser and
 * then a check of each record, and one bad record fails the whole set. A store replaces the file
 * with the map it is given, so callers pass everything still owed, not just a change. One mutex
 * guards each load and each store, but not the time between them.
 */
#include "desktop/cull/owed_engine_sends.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/state_files.hpp"
#include "desktop/core/strict_json.hpp"
#include "desktop/core/ui_language.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The largest whole number the page's numbers hold exactly.
constexpr std::int64_t kLargestPageInteger = (std::int64_t{1} << 53) - 1;

// The page replaces the record while an earlier store may still be on its way.
std::mutex& record_lock() {
    static std::mutex lock;
    return lock;
}

// Stops at the first fault, so `out` may be partly filled when one comes back; the caller then
// drops it.
std::optional<std::string> read_send(const std::string& asset, const json& record,
                                     OwedEngineSend& out) {
    if (!record.is_object()) return json_field::invalid_type(record, "a record");
    std::string echoed;
    if (auto fault = json_field::text(record, "projectId", true, out.project_id)) return fault;
    if (out.project_id.empty()) return "`projectId` is empty";
    if (auto fault = json_field::text(record, "assetId", true, echoed)) return fault;
    if (echoed != asset) return fmt::format("`assetId` {} is not its key {}", echoed, asset);
    // Absent and null both leave the optional unset, which differs from zero stars: `"stars":
    // null` gives no value, while `"stars": 0` gives 0.
    if (record.contains("stars") && !record["stars"].is_null()) {
        std::int64_t stars = 0;
        if (auto fault = json_field::integer(record, "stars", 0, 5, true, stars)) return fault;
        out.stars = stars;
    }
    if (record.contains("colorLabel") && !record["colorLabel"].is_null()) {
        std::string label;
        if (auto fault = json_field::text(record, "colorLabel", true, label)) return fault;
        out.color_label = std::move(label);
    }
    // Read as a signed number from 0 to 2^53 - 1, so the cast to unsigned below keeps the value
    // exactly.
    std::int64_t seq = 0;
    if (auto fault = json_field::integer(record, "seq", 0, kLargestPageInteger, false, seq))
        return fault;
    out.seq = static_cast<std::uint64_t>(seq);
    return std::nullopt;
}

}  // namespace

fs::path owed_engine_sends_path() { return app_home_dir() / "engine_sends_owed.json"; }

base::Result<OwedEngineSends> owed_engine_sends_from_json(const json& value) {
    if (!value.is_object()) return base::Error(json_field::invalid_type(value, "a map"));
    OwedEngineSends out;
    for (const auto& [asset, record] : value.items()) {
        if (asset.empty()) return base::Error(std::string("an owed send without an asset id"));
        OwedEngineSend send;
        if (auto fault = read_send(asset, record, send))
            return base::Error(fmt::format("owed send {}: {}", asset, *fault));
        out.emplace(asset, std::move(send));
    }
    return out;
}

json owed_engine_sends_to_json(const OwedEngineSends& sends) {
    json out = json::object();
    for (const auto& [asset, send] : sends) {
        json record = {{"projectId", send.project_id}, {"assetId", asset}, {"seq", send.seq}};
        // An unset optional is left out rather than written as null; `read_send` takes both the
        // same way.
        if (send.stars) record["stars"] = *send.stars;
        if (send.color_label) record["colorLabel"] = *send.color_label;
        out[asset] = std::move(record);
    }
    return out;
}

base::Result<OwedEngineSends> parse_owed_engine_sends(std::string_view text) {
    TAVO_TRY(json parsed, parse_state_json(text, JsonTopLevel::Object, [](const json&) {
                 return std::optional<std::string>();
             }));
    return owed_engine_sends_from_json(parsed);
}

base::Result<OwedEngineSends> load_owed_engine_sends() {
    std::lock_guard lock(record_lock());
    const fs::path path = owed_engine_sends_path();
    TAVO_TRY(auto text, read_state_file_text(path, true));
    if (!text) return OwedEngineSends{};
    auto sends = parse_owed_engine_sends(*text);
    // The file is moved aside with the lock still held, so a store from another thread cannot put
    // a new file at this path between the read and the move.
    if (!sends.ok()) {
        return base::Error(quarantine_corrupt_file(
            true, path, damaged_file_message(path, sends.error().message())));
    }
    return sends;
}

base::Result<void> store_owed_engine_sends(const OwedEngineSends& sends) {
    std::lock_guard lock(record_lock());
    const fs::path path = owed_engine_sends_path();
    if (!sends.empty())
        return write_state_file(path, owed_engine_sends_to_json(sends).dump(), true);
    // No file is already the wanted result, so storing an empty record twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::Error(ui_format("Could not remove {}: {}", "Không xoá được {}: {}",
                                     path.string(), os_error_text(errno)));
    }
    // The removal reaches the disk too: a send settled must not come back after a cut.
    const int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the file is already unlinked, so a folder that cannot be opened or synced does
    // not fail the call.
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return {};
}

}  // namespace tavo::desktop
