/*
 * Turns the saved project list into records and back. Reading goes from file text through a
 * per-record check to a vector, which is handed over whole or not at all; writing builds the
 * complete text in memory before the file is touched. Loading and saving do not take the list's
 * mutex themselves, so a caller that changes the list holds it from the load to the save. Helpers
 * for comparing folders and stamping times sit beside them.
 */
#include "desktop/folders/projects.hpp"

#include <cstdio>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/strict_json.hpp"
#include "desktop/core/ui_language.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A list written by an older or foreign hand may lack the last five fields; the first nine
// are what a project is, so without any of them the file is not a project list.
std::optional<std::string> read_project(const json& record, StudioProject& p) {
    namespace f = json_field;
    // Each reader returns a message on a fault and none on success, so the first bad field ends
    // the record. The true or false argument says whether the field must be there.
    if (auto e = f::text(record, "id", true, p.id)) return e;
    if (auto e = f::text(record, "name", true, p.name)) return e;
    if (auto e = f::text(record, "client_name", true, p.client_name)) return e;
    if (auto e = f::text(record, "shoot_type", true, p.shoot_type)) return e;
    if (auto e = f::text(record, "root_folder", true, p.root_folder)) return e;
    if (auto e = f::text(record, "created_at", true, p.created_at)) return e;
    if (auto e = f::text(record, "updated_at", true, p.updated_at)) return e;
    if (auto e = f::unsigned_integer(record, "photo_count", UINT64_MAX, true, p.photo_count))
        return e;
    if (auto e = f::unsigned_integer(record, "picked_count", UINT64_MAX, true, p.picked_count))
        return e;
    p.cover_photo_path.reset();
    // Missing and null both mean no cover. Any other value is read as a required text, so a number
    // here is a fault rather than silently no cover.
    if (const auto it = record.find("cover_photo_path"); it != record.end() && !it->is_null()) {
        std::string cover;
        if (auto e = f::text(record, "cover_photo_path", true, cover)) return e;
        p.cover_photo_path = std::move(cover);
    }
    if (auto e = f::text_list(record, "cover_photos", false, p.cover_photos)) return e;
    if (auto e = f::text_list(record, "extra_folders", false, p.extra_folders)) return e;
    if (auto e = f::flag(record, "archived", false, p.archived)) return e;
    if (auto e = f::flag(record, "folder_exists", false, p.folder_exists)) return e;
    return std::nullopt;
}

// Projects of the bundled demo data never reach the user's list.
bool is_sample_project(const StudioProject& p) {
    // The id must begin with the prefix, but the folder text matches anywhere in the path,
    // wherever the demo data is installed.
    return p.id.starts_with("proj-sample-") ||
           p.root_folder.find("fixtures/sample-photos") != std::string::npos;
}

}  // namespace

nlohmann::ordered_json to_json(const StudioProject& p) {
    // The ordered type keeps keys as inserted, where plain `json` would sort them by name; the
    // order of these assignments is therefore the order in the file.
    nlohmann::ordered_json o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["client_name"] = p.client_name;
    o["shoot_type"] = p.shoot_type;
    o["root_folder"] = p.root_folder;
    o["created_at"] = p.created_at;
    o["updated_at"] = p.updated_at;
    o["photo_count"] = p.photo_count;
    o["picked_count"] = p.picked_count;
    if (p.cover_photo_path)
        o["cover_photo_path"] = *p.cover_photo_path;
    else
        o["cover_photo_path"] = nullptr;
    o["cover_photos"] = p.cover_photos;
    o["extra_folders"] = p.extra_folders;
    o["archived"] = p.archived;
    o["folder_exists"] = p.folder_exists;
    return o;
}

fs::path projects_file_path() { return app_home_dir() / "projects.json"; }

base::Result<std::vector<StudioProject>> read_json_state_file(const fs::path& path, bool rename) {
    TAVO_TRY(auto text, read_state_file_text(path, rename));
    if (!text) return std::vector<StudioProject>{};

    // Records are read as their closing braces arrive, in file order.
    std::vector<StudioProject> projects;
    const JsonRecordCheck check = [&](const json& record) -> std::optional<std::string> {
        StudioProject p;
        if (auto fault = read_project(record, p)) return fault;
        projects.push_back(std::move(p));
        return std::nullopt;
    };
    auto parsed = parse_state_json(*text, JsonTopLevel::Array, check);
    // Records read before the fault are dropped with the vector, so a damaged file never yields a
    // partial list that a later save could write over the full one.
    if (!parsed.ok()) {
        return base::Error(quarantine_corrupt_file(
            rename, path, damaged_file_message(path, parsed.error().message())));
    }
    // Removed after parsing, so a sample record must still be well formed. Saving the returned
    // list also takes the samples out of the file.
    std::erase_if(projects, is_sample_project);
    return projects;
}

std::vector<StudioProject> read_projects_or_empty() {
    // Passing false leaves a damaged file in place, so merely consulting the list never changes
    // the disk.
    auto projects = read_json_state_file(projects_file_path(), false);
    if (!projects.ok()) {
        std::fprintf(stderr, "[tavo] %s\n", projects.error().message().c_str());
        return {};
    }
    return std::move(projects).value();
}

base::Result<void> write_projects_file(const fs::path& path,
                                       const std::vector<StudioProject>& projects) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : projects) list.push_back(to_json(p));
    std::string bytes;
    try {
        // Throws when a text is not valid UTF-8, which a folder name can cause. Nothing has been
        // written by then, so the old file is untouched.
        bytes = list.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return base::Error(e.what());
    }
    return write_state_file(path, bytes, true);
}

base::Result<std::vector<StudioProject>> load_projects() {
    return read_json_state_file(projects_file_path(), true);
}

base::Result<void> save_projects(const std::vector<StudioProject>& projects) {
    auto written = write_projects_file(projects_file_path(), projects);
    if (!written.ok())
        return base::Error(ui_format("Could not save the project list: {}",
                                     "Không lưu được danh sách dự án: {}",
                                     written.error().message()));
    return {};
}

// The mutex is made on the first call, and that is thread-safe for a local static. It is not
// recursive: a holder that locks it again on the same thread must be avoided.
std::mutex& projects_lock() {
    static std::mutex lock;
    return lock;
}

// The disk is asked only when the keys differ. With "/work" a link to "/data/work", the two texts
// have different keys but one real path, so they match. Resolving needs both folders to exist; two
// missing folders match by key alone.
bool same_folder(std::string_view a, std::string_view b) {
    const std::string key_a = normalize_folder_path(a);
    const std::string key_b = normalize_folder_path(b);
    if (key_a.empty() || key_b.empty()) return false;
    if (key_a == key_b) return true;
    std::error_code ec_a;
    std::error_code ec_b;
    const fs::path real_a = fs::canonical(fs::path(key_a), ec_a);
    const fs::path real_b = fs::canonical(fs::path(key_b), ec_b);
    if (ec_a || ec_b) return false;
    return normalize_folder_path(path_text(real_a)) == normalize_folder_path(path_text(real_b));
}

std::string local_timestamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return {};
    char text[32];
    // The result is 19 characters for a four-digit year, well within the buffer. Such texts sort
    // by time when compared as plain strings.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

}  // namespace tavo::desktop
