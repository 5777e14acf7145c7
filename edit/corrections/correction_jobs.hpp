#pragma once
// The correction scan's catalog reads in a catalog reader's child (rurerizivo/catalog_child.hpp):
// the post-edit exports since a cut-off in one job, then their photos' develop settings and XMP
// in jobs of a few photos each, so that however many exports a catalog holds, each reply stays
// within the bytes a child's reply may take and each job within its deadline.

#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/corrections/catalog_scan.hpp"

namespace tavo::edit::corrections {

// The photos whose details one job reads.
inline constexpr std::size_t kCorrectionDetailsPerJob = 100;

// The jobs below, known to a catalog child from here on.
void add_correction_catalog_jobs();

// read_catalog_corrections, each read in a child on the catalog lane: the same outcome, or the
// child's own failure (its bounds, the engine's stop, its catalog's jobs full).
boost::asio::awaitable<base::Result<CatalogCorrectionsRead>> read_catalog_corrections_apart(
    std::filesystem::path catalog, double cutoff, std::vector<base::Uuid> styles);

}  // namespace tavo::edit::corrections
