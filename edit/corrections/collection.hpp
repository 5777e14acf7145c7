#pragma once
// Collecting edit corrections: the first five of the photo editor's recent catalogs that
// exist are scanned, each since its previous scan, and the scan times are kept for the next
// collection. The report of what was found (events, analytics) is the caller's.

#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/corrections/catalog_scan.hpp"

namespace tavo::edit::corrections {

// How many of the recent catalogs, in the editor's order, a collection looks at.
inline constexpr std::size_t kRecentCatalogsScanned = 5;

// One result per scanned catalog, in the editor's order. Fails only when the editor's
// start-up preferences or their recent-catalog list cannot be read ("Failed to load
// Lightroom Classic startup preferences", "Failed to fetch recent catalogs"); the state file
// is then neither read nor written. Each catalog is read by `reader`.
base::Result<std::vector<CatalogCorrectionResult>> collect_edit_corrections(
    const std::vector<base::Uuid>& style_ids, const std::filesystem::path& edit_workspace_dir,
    const CorrectionReader& reader = read_catalog_corrections);

}  // namespace tavo::edit::corrections
