#include "edit/corrections/catalog_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "xmp/file_io.hpp"
#include "xmp/packet.hpp"

namespace tavo::edit::corrections {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using rurerizivo::lrcat_query::LrcatPostEditExport;

namespace {

constexpr double kFirstScanLookBack = 86'400.0;  // a day
constexpr double kOverlap = 3'600.0;             // steps of the hour before a scan are seen again

// Renames, or copies and deletes across volumes.
Result<void> move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    if (ec.value() != EXDEV) return Error(ec.message());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return Error(ec.message());
    fs::remove(from, ec);
    if (ec) return Error(ec.message());
    return {};
}

}  // namespace

double cf_absolute_now() {
    // 978307200 s is 2001-01-01T00:00:00Z on the Unix clock.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() -
                    978'307'200'000LL;
    return static_cast<double>(ms) / 1000.0;
}

Result<void> generate_files_for_correction(const LrcatPostEditExport& record,
                                           const Result<std::string>& xmp,
                                           const fs::path& edit_workspace_dir) {
    const auto input = correction_inference_input_path(
        edit_workspace_dir, record.tavo_core_style_id, record.tavo_core_image_id);
    struct stat st{};
    if (::stat(input.c_str(), &st) != 0) return Error("Inference input is not cached");

    if (!xmp.ok()) return Error(xmp.error()).context("Failed to generate XMP");
    auto packet = xmp::XmpPacket::try_from_str(*xmp);
    if (!packet.ok()) return std::move(packet).error().context("Failed to generate XMP");

    const auto training = correction_training_data_path(
        edit_workspace_dir, record.tavo_core_style_id, record.tavo_core_image_id);
    std::error_code ignored;
    fs::create_directories(training.parent_path(), ignored);
    auto moved = move_file(input, training);
    if (!moved.ok())
        return std::move(moved).error().context("Failed to obtain cached inference input");

    base::log::Span span("new");
    auto file = xmp::file_io::open(training, xmp::file_io::kForUpdateOnlyXmp);
    if (!file.ok()) return std::move(file).error().context("Failed to open DNG for file I/O");
    auto written = xmp::file_io::write_xmp(std::move(*file), *packet);
    if (!written.ok()) return std::move(written).error().context("Failed to embed XMP to DNG");
    return {};
}

CatalogCorrectionResult scan_catalog_for_corrections(const fs::path& catalog_path,
                                                     CorrectionLocalStorage& state,
                                                     const std::vector<base::Uuid>& style_ids,
                                                     const fs::path& edit_workspace_dir, double now,
                                                     const CorrectionReader& reader) {
    const auto started = std::chrono::steady_clock::now();
    CatalogCorrectionResult result;
    result.catalog_path = catalog_path;

    const auto& key = catalog_path.native();
    const auto previous = state.last_checked.find(key);
    const double cutoff =
        (previous != state.last_checked.end() ? previous->second : now - kFirstScanLookBack) -
        kOverlap;
    state.last_checked[key] = now;
    TAVO_INFO(kCorrectionTarget, "Scanning {} for edit corrections with history cut off time {}",
              catalog_path.string(), cutoff);

    auto read = reader(catalog_path, cutoff, style_ids);
    if (!read.ok()) {
        auto error = std::move(read).error();
        // A reader that could not say which step failed (its child ended) failed the query.
        if (!error.status()) error = std::move(error).context("Failed to collect edit correction");
        result.outcome = std::move(error);
        return result;
    }
    TAVO_DEBUG(kCorrectionTarget, "Collected {} post-edit exports from {}", read->post_edit_exports,
               catalog_path.string());

    std::uint64_t matched = 0;
    std::uint64_t corrected = 0;
    std::uint64_t non_corrections = 0;
    std::uint64_t generated = 0;
    std::map<std::string, std::uint64_t> failures;
    for (const auto& found : read->exports) {
        const auto& record = found.record;
        ++matched;
        if (!record.was_corrected) {
            ++non_corrections;
            continue;
        }
        ++corrected;
        base::log::Span span("generate_files_for_correction");
        auto made = generate_files_for_correction(record, found.details.xmp, edit_workspace_dir);
        if (made.ok()) {
            TAVO_DEBUG(kCorrectionTarget, "Successfully generated files for {}",
                       rurerizivo::lrcat_query::debug_text(record));
            ++generated;
        } else {
            TAVO_DEBUG(kCorrectionTarget, "Skipped {} due to error: {}",
                       rurerizivo::lrcat_query::debug_text(record), made.error().long_form());
            ++failures[made.error().message()];
        }
    }
    if (!failures.empty()) {
        std::vector<std::pair<std::string, std::uint64_t>> lines(failures.begin(), failures.end());
        // Most frequent first; equal counts by their text (the map's order, kept stable).
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::uint64_t total = 0;
        std::string joined;
        for (const auto& [text, count] : lines) {
            if (!joined.empty()) joined += '\n';
            joined += fmt::format("  {}x {}", count, text);
            total += count;
        }
        TAVO_ERROR(kCorrectionTarget, "Failed to generate files for {} correction(s) in {}:\n{}",
                   total, catalog_path.string(), joined);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    TAVO_INFO(kCorrectionTarget,
              "Completed scan for {} in {} ms, collected {} corrections from {} post-edit exports "
              "({} matched requested styles: {} corrected, {} non-correction exports; of the "
              "corrected, {} generated and {} failed)",
              catalog_path.string(), ms, generated, read->post_edit_exports, matched, corrected,
              non_corrections, generated, corrected - generated);

    std::vector<LrcatExportAnalytics> analytics;
    for (auto& found : read->exports) {
        const auto& record = found.record;
        analytics.push_back({record.tavo_core_image_id, record.tavo_core_style_id,
                             record.was_corrected, nullptr,
                             std::move(found.details.develop_settings)});
    }
    result.outcome = std::move(analytics);
    result.correction_count = generated;
    result.duration_ms = ms;
    return result;
}

}  // namespace tavo::edit::corrections
