#pragma once
// The correction scan of one catalog: the photos exported or published since its previous
// scan that the system edited with one of the requested styles, each corrected one turned
// into a training file (its cached inference input moved into the training data with the
// catalog's final develop settings embedded as XMP), and one record per matching export
// for the collection's report.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/corrections/correction_data.hpp"
#include "rurerizivo/lrcat_query/edit_correction.hpp"

namespace tavo::rurerizivo::lrcat_query {
class LrcatConnection;
}

namespace tavo::edit::corrections {

// One export of a requested style.
struct LrcatExportAnalytics {
    base::Uuid asset_id;
    base::Uuid style_id;
    bool is_correction = false;
    // Capture data of the photo's DNG; null when it cannot be read.
    nlohmann::json exif_data;
    // The photo's develop settings in the catalog; null when they cannot be read.
    nlohmann::json develop_settings;
};

struct CatalogCorrectionResult {
    std::filesystem::path catalog_path;
    base::Result<std::vector<LrcatExportAnalytics>> outcome = std::vector<LrcatExportAnalytics>{};
    // Corrections whose training file was made; with the duration, meaningful only when the
    // outcome is a list.
    std::uint64_t correction_count = 0;
    std::uint64_t duration_ms = 0;
};

// Now as the editor counts time: whole milliseconds since 2001-01-01 UTC, in seconds.
double cf_absolute_now();

// What a correction needs of the catalog beside its record: the photo's develop settings
// (null when they cannot be read) and, for a corrected photo, the text of the XMP packet of
// its final settings, or why it could not be made.
struct CorrectionDetails {
    nlohmann::json develop_settings;
    base::Result<std::string> xmp = std::string();
};

struct CatalogExportRead {
    rurerizivo::lrcat_query::LrcatPostEditExport record;
    CorrectionDetails details;
};

// What the scan reads of one catalog: how many post-edit exports it holds since the cut-off,
// and those of the requested styles with their details.
struct CatalogCorrectionsRead {
    std::uint64_t post_edit_exports = 0;
    std::vector<CatalogExportRead> exports;
};

// The post-edit exports since `cutoff` and those of the requested styles, without details.
// Fails with status 404 when the catalog cannot be opened, 422 when the query fails.
base::Result<CatalogCorrectionsRead> read_post_edit_exports(
    rurerizivo::lrcat_query::LrcatConnection& catalog, double cutoff,
    const std::vector<base::Uuid>& style_ids);
// The details of one photo; its XMP only when `with_xmp`.
CorrectionDetails read_correction_details(rurerizivo::lrcat_query::LrcatConnection& catalog,
                                          std::int64_t lrcat_image_id, bool with_xmp);

// Reads a catalog's corrections; blocking. read_catalog_corrections reads it on the caller's
// thread; the engine passes one that reads it in a catalog reader's child.
using CorrectionReader = std::function<base::Result<CatalogCorrectionsRead>(
    const std::filesystem::path& catalog, double cutoff, const std::vector<base::Uuid>& styles)>;
// "Failed to open catalog when collecting edit corrections" (status 404) or "Failed to
// collect edit correction" (422) over the cause.
base::Result<CatalogCorrectionsRead> read_catalog_corrections(
    const std::filesystem::path& catalog, double cutoff, const std::vector<base::Uuid>& styles);

// Scans the catalog since its entry in `state` (a day back when it has none), less an hour,
// and sets that entry to `now` before the catalog is opened, whatever the scan's outcome.
// Never fails as a whole: failures are the result's outcome or log lines.
CatalogCorrectionResult scan_catalog_for_corrections(
    const std::filesystem::path& catalog_path, CorrectionLocalStorage& state,
    const std::vector<base::Uuid>& style_ids, const std::filesystem::path& edit_workspace_dir,
    double now = cf_absolute_now(), const CorrectionReader& reader = read_catalog_corrections);

// Moves the photo's cached inference input into the training data and embeds the catalog's
// XMP of the photo (`xmp`, as read_correction_details made it) in it. "Inference input is not
// cached", "Failed to generate XMP", "Failed to obtain cached inference input", "Failed to
// open DNG for file I/O", "Failed to embed XMP to DNG".
base::Result<void> generate_files_for_correction(
    const rurerizivo::lrcat_query::LrcatPostEditExport& record,
    const base::Result<std::string>& xmp, const std::filesystem::path& edit_workspace_dir);

}  // namespace tavo::edit::corrections
