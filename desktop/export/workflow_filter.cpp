/*
 * Decides for one photo at a time whether it takes part in a run, and sends the progress events.
 * The selected paths become a set of keys that a run can build once and pass to every check; a
 * photo missing from the exact paths is looked up there by its spelling first and through the file
 * system after that. The remaining conditions are plain comparisons, each with a value that
 * switches it off.
 */
#include "desktop/export/workflow_filter.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "desktop/core/app_shell.hpp"
#include "desktop/core/unicode.hpp"

namespace tavo::desktop {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> normalized_key(std::string_view text) {
    std::string key = unicode_lowercase(to_nfc_string(text));
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (key.empty()) return std::nullopt;
    return key;
}

// Canonical needs an existing file, so a path that is missing or cannot be followed has no
// resolved form and counts by its spelling alone.
std::optional<std::string> resolved(std::string_view path) {
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return std::nullopt;
    return base::utf8_lossy(real.string());
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

void insert_normalized_path(NormalizedSelection& set, std::string_view text) {
    if (auto key = normalized_key(text)) set.insert(std::move(*key));
}

NormalizedSelection build_normalized_selection(const std::set<std::string>& photo_paths) {
    NormalizedSelection selection;
    for (const std::string& path : photo_paths) {
        insert_normalized_path(selection, path);
        if (auto real = resolved(path)) insert_normalized_path(selection, *real);
    }
    return selection;
}

bool path_in_normalized_selection(const NormalizedSelection& selection, std::string_view path) {
    if (auto key = normalized_key(path); key && selection.contains(*key)) return true;
    const auto real = resolved(path);
    if (!real) return false;
    const auto key = normalized_key(*real);
    return key && selection.contains(*key);
}

// An empty photo_paths lets the whole folder through. Without a ready selection the keys are
// rebuilt, with disk lookups, for each photo that misses the exact paths, so a loop should pass
// one.
bool photo_passes_workflow_filter(const WorkflowFilter& filter, const PhotoItemMetadata& photo,
                                  const NormalizedSelection* selection) {
    if (!filter.photo_paths.empty() && !filter.photo_paths.contains(photo.file_path)) {
        if (selection != nullptr) {
            if (!path_in_normalized_selection(*selection, photo.file_path)) return false;
        } else if (!path_in_normalized_selection(build_normalized_selection(filter.photo_paths),
                                                 photo.file_path)) {
            return false;
        }
    }
    // Unflagged photos (0) fail here like rejected ones (-1).
    if (filter.picks_only && photo.pick_flag <= 0) return false;
    if (photo.stars < filter.min_stars) return false;
    if (filter.quick_bin != 0 && filter.quick_bin != photo.quick_bin) return false;
    // The filter text is trimmed and compared without regard to ASCII case, so " Red " matches the
    // label "red"; a blank text or "ALL" passes any label.
    const std::string_view color = base::trim_unicode_white_space(filter.color_filter);
    if (color.empty() || ascii_equal_ignoring_case(color, "all")) return true;
    return ascii_equal_ignoring_case(color, photo.color_label);
}

void emit_export_progress(AppHandle& app, std::uint64_t done, std::uint64_t total,
                          std::string_view file_name) {
    try {
        app.emit("export-progress",
                 nlohmann::json{
                     {"done", done}, {"total", total}, {"file_name", base::utf8_lossy(file_name)}});
    } catch (...) {
        // A lost progress event never stops the run.
    }
}

}  // namespace tavo::desktop
