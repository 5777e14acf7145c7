#pragma once
// The stars and labels the window owes its engine: a change keyed in the window is recorded
// here before it is sent to the engine (which writes a JPEG's own packet and its library),
// and settled once the engine has answered. Kept in the application's own folder and
// written durably, like the cull state, so that a power cut right after a key leaves the
// send owed to the next window rather than lost with the web view's unsynced storage.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

struct OwedEngineSend {
    std::string project_id;
    std::optional<std::int64_t> stars;
    std::optional<std::string> color_label;
    std::uint64_t seq = 0;

    bool operator==(const OwedEngineSend&) const = default;
};

// By the engine's asset id.
using OwedEngineSends = std::map<std::string, OwedEngineSend>;

// `engine_sends_owed.json` in the application home folder.
std::filesystem::path owed_engine_sends_path();

// The record as the page keeps it: an object of `{projectId, assetId, stars?, colorLabel?,
// seq}` by asset id, each `assetId` its own key. A fault names the record and the field.
base::Result<OwedEngineSends> owed_engine_sends_from_json(const nlohmann::json& value);
nlohmann::json owed_engine_sends_to_json(const OwedEngineSends& sends);
// The record's file text read as the page's record (a member named twice is a fault).
base::Result<OwedEngineSends> parse_owed_engine_sends(std::string_view text);

// The stored record; empty when there is none. A damaged file is moved aside (its sends
// are lost to the window, not to the engine's next scan of the files) and reads as empty.
base::Result<OwedEngineSends> load_owed_engine_sends();

// Replaces the stored record, synced (file, then folder) before it returns; an empty
// record removes the file.
base::Result<void> store_owed_engine_sends(const OwedEngineSends& sends);

}  // namespace tavo::desktop
