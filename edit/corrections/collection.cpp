#include "edit/corrections/collection.hpp"

#include <sys/stat.h>

#include "base/log.hpp"
#include "rurerizivo/preferences.hpp"

namespace tavo::edit::corrections {

base::Result<std::vector<CatalogCorrectionResult>> collect_edit_corrections(
    const std::vector<base::Uuid>& style_ids, const std::filesystem::path& edit_workspace_dir,
    const CorrectionReader& reader) {
    auto prefs = rurerizivo::preferences::read_startup_preferences();
    if (!prefs.ok()) {
        return std::move(prefs).error().context(
            "Failed to load Lightroom Classic startup preferences");
    }
    std::vector<std::string> recent;
    if (*prefs) {
        auto listed = rurerizivo::preferences::recent_libraries(**prefs);
        if (!listed.ok())
            return std::move(listed).error().context("Failed to fetch recent catalogs");
        recent = std::move(*listed);
    }
    // A missing catalog among the first five is left out, not replaced by a later one.
    std::vector<std::filesystem::path> catalogs;
    for (std::size_t i = 0; i < recent.size() && i < kRecentCatalogsScanned; ++i) {
        struct stat st{};
        if (::stat(recent[i].c_str(), &st) == 0) catalogs.emplace_back(recent[i]);
    }

    auto state = load_correction_state(edit_workspace_dir);
    std::vector<CatalogCorrectionResult> results;
    results.reserve(catalogs.size());
    for (const auto& catalog : catalogs) {
        results.push_back(scan_catalog_for_corrections(
            catalog, state, style_ids, edit_workspace_dir, cf_absolute_now(), reader));
    }
    if (auto saved = save_correction_state(edit_workspace_dir, state); !saved.ok()) {
        TAVO_WARN(kCorrectionTarget, "Failed to persist states for edit corrections: {}",
                  saved.error().long_form());
    }
    return results;
}

}  // namespace tavo::edit::corrections
