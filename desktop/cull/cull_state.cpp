/*
 * Loads and saves one folder's photo ratings as a JSON map from id to rating, held in the folder
 * itself or, when that cannot be written, in a copy under the app's home folder. A load chooses
 * one of the two by modification time, checks every record, and fills in labels and times. A save
 * tries the folder first, drops the app-level copy once that works, and raises the shared time of
 * the last write. The text and FolderPath overloads differ only in how they build the two paths.
 */
#include "desktop/cull/cull_state.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/private_files.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/strict_json.hpp"
#include "desktop/core/unicode.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the first fault found, or none. Fields are filled in order, so after a fault `r` holds
// only the ones read before it.
std::optional<std::string> read_saved_photo_rating(const json& record, SavedPhotoRating& r) {
    namespace f = json_field;
    // Read wide and then narrowed: each range below is that of the type it is cast to, so 255
    // stars fit and 256 is a fault instead of wrapping to 0.
    std::int64_t v = 0;
    if (auto e = f::integer(record, "stars", 0, 255, true, v)) return e;
    r.stars = static_cast<std::uint8_t>(v);
    if (auto e = f::integer(record, "pick_flag", -128, 127, true, v)) return e;
    r.pick_flag = static_cast<std::int8_t>(v);
    if (auto e = f::text(record, "color_label", true, r.color_label)) return e;
    if (auto e = f::integer(record, "quick_bin", 0, 255, true, v)) return e;
    r.quick_bin = static_cast<std::uint8_t>(v);
    if (auto e = f::text(record, "rating_source", false, r.rating_source)) return e;
    if (auto e = f::integer(record, "updated_ms", INT64_MIN, INT64_MAX, false, r.updated_ms))
        return e;
    return std::nullopt;
}

namespace {

struct FileTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
};

// None when the entry is missing, cannot be examined or, if asked, is not a regular file. Links
// are followed, so the time is that of the file they lead to.
std::optional<FileTime> modification_time(const fs::path& path, bool regular_only) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (regular_only && !S_ISREG(st.st_mode)) return std::nullopt;
    // Nanoseconds are kept because both files can be written within one second.
    return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool is_regular(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// " RED " gives "Red". An unknown word gives the empty string, which is distinct from the label
// "None".
std::string normalize_color_label(std::string_view text) {
    const std::string word = ascii_lowercase(trim_unicode_white_space(text));
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"red", "Red"},   {"yellow", "Yellow"}, {"green", "Green"},
        {"blue", "Blue"}, {"purple", "Purple"}, {"none", "None"},
    };
    for (const auto& [lower, label] : kLabels) {
        if (word == lower) return std::string(label);
    }
    return {};
}

fs::path local_cull_state_path(const fs::path& folder) {
    return folder / ".tavo_cache" / "cull_state.json";
}

fs::path global_cull_state_path(std::string_view folder) {
    return global_cull_state_path(FolderPath::from_text(folder));
}

// Also creates the folder that holds the copies, even when the caller only wants to load. A
// failure to create it is not reported here.
fs::path global_cull_state_path(const FolderPath& folder) {
    const fs::path dir = app_home_dir() / "cull_states";
    (void)base::make_private_folder(dir);
    // The key stands in for the folder's path, whose slashes could not be part of a file name.
    return dir / fmt::format("cull_{}.json", folder_key(folder));
}

namespace {

// The load from the folder's file and the app-level copy, wherever the caller found them.
base::Result<FolderCullState> load_cull_state_files(const fs::path& local, const fs::path& app,
                                                    bool rename) {
    // Exactly one file is read: the app-level copy only while it is strictly newer.
    fs::path chosen = local;
    // The copy counts only as a regular file; otherwise the folder's own file stays chosen,
    // whether it exists or not.
    if (const auto app_time = modification_time(app, true)) {
        const auto local_time = modification_time(local, false);
        // Equal times keep the folder's file: with both at 100 s and 5 ns it is read, while a copy
        // at 100 s and 6 ns wins.
        if (!local_time || app_time->sec > local_time->sec ||
            (app_time->sec == local_time->sec && app_time->nsec > local_time->nsec)) {
            chosen = app;
        }
    }

    TAVO_TRY(auto text, read_state_file_text(chosen, rename));
    // No file means no ratings yet, which is a success.
    if (!text) return FolderCullState{};

    FolderCullState state;
    // Run by the parser on each record, so that a fault is reported with its line and column. The
    // rating filled here is thrown away.
    const JsonRecordCheck check = [](const json& record) -> std::optional<std::string> {
        SavedPhotoRating r;
        return read_saved_photo_rating(record, r);
    };
    auto parsed = parse_state_json(*text, JsonTopLevel::Object, check);
    // One bad record refuses the whole file, so a partly read map never reaches a caller, who
    // might save it over the rest.
    if (!parsed.ok()) {
        return base::Error(quarantine_corrupt_file(
            rename, chosen, damaged_file_message(chosen, parsed.error().message())));
    }
    // The file's own time stands in for records without a time, which lets them be compared with
    // newer ratings.
    const std::int64_t file_ms = file_modified_ms(chosen);
    for (const auto& [id, record] : parsed->items()) {
        SavedPhotoRating r;
        // The result can be ignored: the same record has already passed this function during the
        // parse.
        read_saved_photo_rating(record, r);
        r.color_label = normalize_color_label(r.color_label);
        // Zero counts as no time, whether it was written out or left at its default.
        if (r.updated_ms == 0) r.updated_ms = file_ms;
        state.emplace(id, std::move(r));
    }
    return state;
}

}  // namespace

base::Result<FolderCullState> load_folder_cull_state(std::string_view folder, bool rename) {
    return load_cull_state_files(local_cull_state_path(fs::path(std::string(folder))),
                                 global_cull_state_path(folder), rename);
}

base::Result<FolderCullState> load_folder_cull_state(const FolderPath& folder, bool rename) {
    return load_cull_state_files(local_cull_state_path(fs::path(folder.text())),
                                 global_cull_state_path(folder), rename);
}

namespace {

// A load's failure written to the standard error stream, read as the empty map.
FolderCullState state_or_empty(base::Result<FolderCullState> state) {
    if (!state.ok()) {
        std::fprintf(stderr, "[tavo] %s\n", state.error().message().c_str());
        return {};
    }
    return std::move(state).value();
}

}  // namespace

// Loads without renaming, so a damaged file stays in place. The caller gets the same empty map for
// a failure as for a folder without ratings.
FolderCullState try_load_folder_cull_state(std::string_view folder) {
    return state_or_empty(load_folder_cull_state(folder, false));
}

FolderCullState try_load_folder_cull_state(const FolderPath& folder) {
    return state_or_empty(load_folder_cull_state(folder, false));
}

void insert_rating_if_newer(FolderCullState& state, std::string key,
                            const SavedPhotoRating& rating) {
    // A new key takes the rating as it is. For a known key only a strictly later time replaces it:
    // 500 against 500 keeps the one already there.
    auto [it, inserted] = state.try_emplace(std::move(key), rating);
    if (!inserted && rating.updated_ms > it->second.updated_ms) it->second = rating;
}

base::Result<std::string> serialize_folder_cull_state(const FolderCullState& state) {
    // The general form would put a blank line between the braces.
    if (state.empty()) return std::string("{}");
    // Written out directly: the folder's ratings are saved after every change, and an
    // order-keeping JSON object looks each key up linearly.
    std::string out = "{\n";
    // Dumping a string that is not valid UTF-8 throws; caught here, it becomes an ordinary error.
    try {
        bool first = true;
        for (const auto& [id, r] : state) {
            // The comma goes before each record but the first, so none trails the last, which
            // strict JSON would refuse.
            if (!first) out += ",\n";
            first = false;
            fmt::format_to(std::back_inserter(out),
                           "  {}: {{\n    \"stars\": {},\n    \"pick_flag\": {},\n"
                           "    \"color_label\": {},\n    \"quick_bin\": {},\n"
                           "    \"rating_source\": {},\n    \"updated_ms\": {}\n  }}",
                           json(id).dump(), r.stars, r.pick_flag, json(r.color_label).dump(),
                           r.quick_bin, json(r.rating_source).dump(), r.updated_ms);
        }
    } catch (const nlohmann::json::exception& e) {
        return base::Error(e.what());
    }
    out += "\n}";
    return out;
}

namespace {

// The save into the folder's file, else into the app-level copy.
base::Result<void> save_cull_state_files(const fs::path& local, const fs::path& app,
                                         const FolderCullState& state) {
    // Made once for both targets; if it fails, neither file has been touched.
    TAVO_TRY(const std::string bytes, serialize_folder_cull_state(state));
    const auto saved = [] {
        // Takes the later of the clock and the last rating's stamp, so a clock set back cannot
        // date the write before its ratings: with the clock at 1000 and the stamp at 1200, 1200 is
        // used.
        const std::int64_t now = wall_clock_ms();
        const std::int64_t stamp = last_rating_stamp_ms();
        raise_last_cull_state_write_ms(now > stamp ? now : stamp);
    };
    // Synced, file and folder, before the rating shows as stored: a power cut must not take
    // back a rating the photographer saw land.
    auto written = write_state_file(local, bytes, true);
    if (written.ok()) {
        // The folder holds the state again; a stale app-level copy would win later loads.
        if (is_regular(app)) {
            std::error_code ignored;
            // A failed removal is not reported, because the ratings are already stored in the
            // folder.
            fs::remove(app, ignored);
        }
        saved();
        return {};
    }
    // Reached when the folder refuses the write, for example on a read-only volume. Being written
    // later, the copy is normally newer than the folder's file, so the next load chooses it.
    auto fallback = write_state_file(app, bytes, true);
    if (fallback.ok()) {
        saved();
        return {};
    }
    // Both causes are given, the folder's first.
    return base::Error(
        fmt::format("{}; {}", written.error().message(), fallback.error().message()));
}

}  // namespace

// `state` must hold all of the folder's ratings: the file is replaced, not merged, so an id left
// out is lost.
base::Result<void> save_folder_cull_state(std::string_view folder, const FolderCullState& state) {
    return save_cull_state_files(local_cull_state_path(fs::path(std::string(folder))),
                                 global_cull_state_path(folder), state);
}

base::Result<void> save_folder_cull_state(const FolderPath& folder, const FolderCullState& state) {
    return save_cull_state_files(local_cull_state_path(fs::path(folder.text())),
                                 global_cull_state_path(folder), state);
}

}  // namespace tavo::desktop
