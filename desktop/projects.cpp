/*
 * Loads and stores the user's project list as a JSON array. Reading goes from the file's text
 * through a strict parser that hands over each record as it closes; the record is checked and
 * converted at once, and sample projects are dropped at the end. Writing goes the other way,
 * through ordered objects to one text that replaces the file's content. Failures come back as
 * results, except in the lenient reader, which logs them and returns an empty list.
 */
#include "desktop/projects.hpp"

#include <cstdio>
#include <string_view>

#include "desktop/state_files.hpp"
#include "desktop/strict_json.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns the first fault found, or nothing when the record is good. The `true` arguments mark the
// required fields: `id`, `name` and `root_folder`. After a fault `p` may be half filled, so the
// caller must discard it.
std::optional<std::string> read_project(const json& record, StudioProject& p) {
    namespace f = json_field;
    if (auto e = f::text(record, "id", true, p.id)) return e;
    if (auto e = f::text(record, "name", true, p.name)) return e;
    if (auto e = f::text(record, "client_name", false, p.client_name)) return e;
    if (auto e = f::text(record, "shoot_type", false, p.shoot_type)) return e;
    if (auto e = f::text(record, "root_folder", true, p.root_folder)) return e;
    if (auto e = f::text(record, "created_at", false, p.created_at)) return e;
    if (auto e = f::text(record, "updated_at", false, p.updated_at)) return e;
    if (auto e = f::unsigned_integer(record, "photo_count", UINT64_MAX, false, p.photo_count))
        return e;
    if (auto e = f::unsigned_integer(record, "picked_count", UINT64_MAX, false, p.picked_count))
        return e;
    if (auto e = f::text(record, "cover_photo_path", false, p.cover_photo_path)) return e;
    if (auto e = f::text_list(record, "cover_photos", false, p.cover_photos)) return e;
    if (auto e = f::text_list(record, "extra_folders", false, p.extra_folders)) return e;
    if (auto e = f::flag(record, "archived", false, p.archived)) return e;
    if (auto e = f::flag(record, "folder_exists", false, p.folder_exists)) return e;
    return std::nullopt;
}

// Projects of the bundled demo data never reach the user's list.
bool is_sample_project(const StudioProject& p) {
    // Either sign is enough: an id such as "proj-sample-1", or the fixture path anywhere inside
    // the root folder.
    return p.id.starts_with("proj-sample-") ||
           p.root_folder.find("fixtures/sample-photos") != std::string::npos;
}

}  // namespace

nlohmann::ordered_json to_json(const StudioProject& p) {
    // `ordered_json` keeps keys in insertion order, where plain `json` would sort them; the order
    // of these assignments is therefore the order in the file.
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
    o["cover_photo_path"] = p.cover_photo_path;
    o["cover_photos"] = p.cover_photos;
    o["extra_folders"] = p.extra_folders;
    o["archived"] = p.archived;
    o["folder_exists"] = p.folder_exists;
    return o;
}

fs::path projects_file_path() { return app_home_dir() / "projects.json"; }

base::Result<std::vector<StudioProject>> read_json_state_file(const fs::path& path, bool rename) {
    TAVO_TRY(auto text, read_state_file_text(path, rename));
    // A missing file is a success with no projects, not an error.
    if (!text) return std::vector<StudioProject>{};

    // Records are read as their closing braces arrive, in file order.
    std::vector<StudioProject> projects;
    const JsonRecordCheck check = [&](const json& record) -> std::optional<std::string> {
        StudioProject p;
        if (auto fault = read_project(record, p)) return fault;
        // Reached only for a record without faults, so a half-filled project never enters the
        // list.
        projects.push_back(std::move(p));
        return std::nullopt;
    };
    auto parsed = parse_state_json(*text, JsonTopLevel::Array, check);
    if (!parsed.ok()) {
        return base::Error(quarantine_corrupt_file(
            rename, path, damaged_file_message(path, parsed.error().message())));
    }
    // Filtered after parsing, so a damaged sample record still counts as damage to the file.
    std::erase_if(projects, is_sample_project);
    return projects;
}

std::vector<StudioProject> read_projects_or_empty() {
    auto projects = read_json_state_file(projects_file_path(), false);
    if (!projects.ok()) {
        std::fprintf(stderr, "[tavo] %s\n", projects.error().message().c_str());
        // The caller cannot tell a failed read from an empty list, so this result must not be the
        // basis for a later write: that would replace the stored projects.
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
        bytes = list.dump(2);
    } catch (const nlohmann::json::exception& e) {
        // `dump` throws on text that is not valid UTF-8. Returning here leaves the file on disk
        // untouched.
        return base::Error(e.what());
    }
    return write_state_file(path, bytes, true);
}

}  // namespace tavo::desktop
