#include "desktop/cull/owed_sidecars.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/state_files.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// One record per folder; the rating command and the sidecar writers change it from
// different threads.
std::mutex& records_lock() {
    static std::mutex lock;
    return lock;
}

fs::path record_path(const FolderPath& folder) {
    return app_home_dir() / "owed_sidecars" / fmt::format("owed_{}.json", folder_key(folder));
}

std::set<std::string> read_record(const fs::path& path) {
    std::set<std::string> keys;
    auto text = read_state_file_text(path, false);
    if (!text.ok() || !*text) return keys;
    const nlohmann::json doc = nlohmann::json::parse(**text, nullptr, false);
    if (!doc.is_array()) return keys;
    for (const auto& key : doc) {
        if (key.is_string()) keys.insert(key.get<std::string>());
    }
    return keys;
}

base::Result<void> write_record(const fs::path& path, const std::set<std::string>& keys) {
    if (keys.empty()) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return {};
    }
    return write_state_file(path, nlohmann::json(keys).dump(), false);
}

}  // namespace

std::set<std::string> load_owed_sidecars(std::string_view folder) {
    return load_owed_sidecars(FolderPath::from_text(folder));
}

base::Result<void> owe_sidecars(std::string_view folder, const std::vector<std::string>& keys) {
    return owe_sidecars(FolderPath::from_text(folder), keys);
}

base::Result<void> settle_sidecars(std::string_view folder, const std::vector<std::string>& keys) {
    return settle_sidecars(FolderPath::from_text(folder), keys);
}

std::set<std::string> load_owed_sidecars(const FolderPath& folder) {
    std::lock_guard lock(records_lock());
    return read_record(record_path(folder));
}

base::Result<void> owe_sidecars(const FolderPath& folder, const std::vector<std::string>& keys) {
    if (keys.empty()) return {};
    std::lock_guard lock(records_lock());
    const fs::path path = record_path(folder);
    std::set<std::string> owed = read_record(path);
    const std::size_t before = owed.size();
    owed.insert(keys.begin(), keys.end());
    if (owed.size() == before) return {};
    return write_record(path, owed);
}

base::Result<void> settle_sidecars(const FolderPath& folder, const std::vector<std::string>& keys) {
    if (keys.empty()) return {};
    std::lock_guard lock(records_lock());
    const fs::path path = record_path(folder);
    std::set<std::string> owed = read_record(path);
    std::size_t removed = 0;
    for (const auto& key : keys) removed += owed.erase(key);
    if (removed == 0) return {};
    return write_record(path, owed);
}

}  // namespace tavo::desktop
