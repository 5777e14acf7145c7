#include "desktop/cull/owed_sidecars.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "desktop/core/state_files.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// One record per folder; the rating command and the sidecar writers change it from
// different threads. The marks of this run's owes live under the same lock.
std::mutex& records_lock() {
    static std::mutex lock;
    return lock;
}

fs::path record_path(const FolderPath& folder) {
    return app_home_dir() / "owed_sidecars" / fmt::format("owed_{}.json", folder_key(folder));
}

// The last owe of each key of each record this run made, by record path. Settled keys
// leave it; the marks come from one counter, so a key owed again never takes an old mark.
std::map<std::string, OwedMarks>& run_marks() {
    static std::map<std::string, OwedMarks> marks;
    return marks;
}

std::uint64_t g_last_mark = 0;

std::set<std::string> read_record(const fs::path& path) {
    std::set<std::string> keys;
    auto text = read_state_file_text(path, false);
    if (!text.ok() || !*text) return keys;
    // A record lists the photos of a folder or two; past this it is no record of ours.
    constexpr std::size_t kMaxRecordBytes = 64u << 20;
    const auto read = base::json::read(**text, {kMaxRecordBytes});
    if (!read.ok() || !read->is_array()) return keys;
    const nlohmann::json& doc = *read;
    for (const auto& key : doc) {
        if (key.is_string()) keys.insert(key.get<std::string>());
    }
    return keys;
}

// Synced, file and folder: an owe is on the disk before the rating it covers is stored, so
// a power cut cannot leave a stored rating that nothing says its sidecar still needs.
base::Result<void> write_record(const fs::path& path, const std::set<std::string>& keys) {
    if (keys.empty()) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return {};
    }
    return write_state_file(path, nlohmann::json(keys).dump(), true);
}

}  // namespace

std::set<std::string> load_owed_sidecars(std::string_view folder) {
    return load_owed_sidecars(FolderPath::from_text(folder));
}

OwedMarks owed_marks(std::string_view folder) { return owed_marks(FolderPath::from_text(folder)); }

base::Result<OwedMarks> owe_sidecars(std::string_view folder,
                                     const std::vector<std::string>& keys) {
    return owe_sidecars(FolderPath::from_text(folder), keys);
}

base::Result<void> settle_sidecars(std::string_view folder, const std::vector<std::string>& keys,
                                   const OwedMarks& since) {
    return settle_sidecars(FolderPath::from_text(folder), keys, since);
}

std::set<std::string> load_owed_sidecars(const FolderPath& folder) {
    std::lock_guard lock(records_lock());
    const fs::path path = record_path(folder);
    std::set<std::string> keys = read_record(path);
    // A record that owes nothing (empty, or cut short by a stop in the middle of its write
    // by an older build) goes: it would only be read again at every open.
    if (keys.empty()) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    return keys;
}

OwedMarks owed_marks(const FolderPath& folder) {
    std::lock_guard lock(records_lock());
    const auto found = run_marks().find(record_path(folder).string());
    return found == run_marks().end() ? OwedMarks{} : found->second;
}

base::Result<OwedMarks> owe_sidecars(const FolderPath& folder,
                                     const std::vector<std::string>& keys) {
    OwedMarks added;
    if (keys.empty()) return added;
    std::lock_guard lock(records_lock());
    const fs::path path = record_path(folder);
    std::set<std::string> owed = read_record(path);
    OwedMarks marks;
    for (const auto& key : keys) {
        marks[key] = ++g_last_mark;
        if (owed.insert(key).second) added[key] = marks[key];
    }
    if (!added.empty()) TAVO_TRY_VOID(write_record(path, owed));
    // Marked only once the record says so: a writer that settles by a mark it saw must
    // find the key on disk already.
    OwedMarks& run = run_marks()[path.string()];
    for (const auto& [key, mark] : marks) run[key] = mark;
    return added;
}

base::Result<void> settle_sidecars(const FolderPath& folder, const std::vector<std::string>& keys,
                                   const OwedMarks& since) {
    if (keys.empty()) return {};
    std::lock_guard lock(records_lock());
    const fs::path path = record_path(folder);
    const auto found = run_marks().find(path.string());
    OwedMarks* run = found == run_marks().end() ? nullptr : &found->second;
    const auto mark_in = [](const OwedMarks* marks, const std::string& key) -> std::uint64_t {
        if (marks == nullptr) return 0;
        const auto it = marks->find(key);
        return it == marks->end() ? 0 : it->second;
    };
    std::vector<std::string> settled;
    for (const auto& key : keys)
        if (mark_in(run, key) == mark_in(&since, key)) settled.push_back(key);
    if (settled.empty()) return {};
    std::set<std::string> owed = read_record(path);
    std::size_t removed = 0;
    for (const auto& key : settled) removed += owed.erase(key);
    if (removed > 0) TAVO_TRY_VOID(write_record(path, owed));
    if (run != nullptr) {
        for (const auto& key : settled) run->erase(key);
        if (run->empty()) run_marks().erase(found);
    }
    return {};
}

}  // namespace tavo::desktop
