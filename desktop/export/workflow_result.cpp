/*
 * Builds the JSON answers of a run and the status sentence inside them. The run fills a totals
 * struct, and the builder for its kind turns the totals into keys, while the text helpers assemble
 * the sentence from a head that fits what was done and additions for failures and side effects.
 * The elapsed time is read while the object is built, so a builder belongs at the very end of a
 * run.
 */
#include "desktop/export/workflow_result.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

#include "desktop/core/ui_language.hpp"

namespace tavo::desktop {

using nlohmann::json;

namespace {

// Paths and messages can hold bytes that are not UTF-8, and nlohmann's dump throws on such strings
// by default, so each one is made valid first.
json string_list(const std::vector<std::string>& items) {
    json list = json::array();
    for (const std::string& item : items) list.push_back(base::utf8_lossy(item));
    return list;
}

// A hand-off result that is no object, lacks the key or holds another type there gives nothing,
// and the callers put their own wording in its place.
std::optional<std::string> member_text(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The early return keeps a negative difference from turning into a huge unsigned number.
std::uint64_t elapsed_ms(WorkflowClock::time_point start) {
    const auto now = WorkflowClock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Only the first message is quoted, so the status stays short: three messages give "3 sidecars not
// written", the first text and "and 2 more".
std::string sidecar_failure_summary(const std::vector<std::string>& messages) {
    if (messages.empty()) return {};
    std::string text = ui_format("; {} sidecars not written: {}", "; {} sidecar không ghi được: {}",
                                 messages.size(), messages[0]);
    if (messages.size() > 1)
        text += ui_format(" | and {} more", " | và {} lỗi khác", messages.size() - 1);
    return text;
}

// A result without a boolean `ok` is no reported failure, so this is not the opposite of
// handoff_succeeded in the run.
bool handoff_reported_failure(const json& handoff) {
    if (!handoff.is_object()) return false;
    const auto it = handoff.find("ok");
    return it != handoff.end() && it->is_boolean() && !it->get<bool>();
}

// An empty match is a success with zero counts. The run returns it before it makes a folder, so
// destination_folder carries the photo folder's key.
json no_match_result(const WorkflowPipelineConfig& config, std::uint64_t total_scanned,
                     std::string_view folder_key, WorkflowClock::time_point start) {
    return json{
        {"ok", true},
        {"workflow_name", config.workflow_name},
        {"matched_count", 0},
        {"exported_count", 0},
        {"total_scanned", total_scanned},
        {"xmp_sidecars_written", 0},
        {"trashed_paths", json::array()},
        {"destination_folder", folder_key},
        {"failed", json::array()},
        {"target_app", config.target_app},
        {"status", ui_text("No photo matches the filter", "Không có ảnh nào khớp điều kiện lọc")},
        {"elapsed_ms", elapsed_ms(start)}};
}

// Stopping on request is no error, so `ok` stays true and `cancelled` tells the answers apart. The
// run returns this before it moves any photo, which is why trashed_paths is empty. With 4 of 10
// photos processed and 3 files finished, the status reads "Export cancelled after 4/10 photos; 3
// finished files kept".
json cancelled_run_result(const WorkflowPipelineConfig& config, std::uint64_t processed,
                          std::uint64_t selected, std::uint64_t total_scanned,
                          std::uint64_t exported, std::uint64_t sidecars_written,
                          std::string_view destination, WorkflowClock::time_point start) {
    return json{{"ok", true},
                {"cancelled", true},
                {"workflow_name", config.workflow_name},
                {"matched_count", selected},
                {"exported_count", exported},
                {"total_scanned", total_scanned},
                {"xmp_sidecars_written", sidecars_written},
                {"trashed_paths", json::array()},
                {"destination_folder", destination},
                {"failed", json::array()},
                {"target_app", config.target_app},
                {"status", ui_format("Export cancelled after {}/{} photos; {} finished files kept",
                                     "Đã hủy xuất ảnh sau {}/{} ảnh; đã giữ {} file hoàn chỉnh",
                                     processed, selected, exported)},
                {"elapsed_ms", elapsed_ms(start)}};
}

// The head of the sentence goes by precedence: a hand-off's own status, then rating sidecars, then
// metadata edits, then moves, and last a bare count. Failures are added after it whichever head
// was taken.
std::string sync_status_text(const WorkflowPipelineConfig& config, const SyncRunTotals& t) {
    const std::uint64_t moved = t.moved_rejected + t.moved_to_trash;
    std::string text;
    if (t.handoff) {
        text = member_text(*t.handoff, "status")
                   .value_or(std::string(ui_text("Photos sent to the other app",
                                                 "Đã chuyển ảnh sang ứng dụng ngoài")));
    } else if (config.write_xmp_sidecar || t.sidecars_written > 0) {
        text = ui_format("Wrote {} .XMP files for {} photos", "Đã ghi {} file .XMP cho {} ảnh",
                         t.sidecars_written, t.selected);
    } else if (t.metadata_written == 0) {
        text = moved > 0 ? ui_format("Moved {} photos to the rejects folder",
                                     "Đã chuyển {} ảnh vào thư mục loại bỏ", moved)
                         : ui_format("Processed {} photos", "Đã xử lý {} ảnh", t.selected);
    } else {
        text = ui_format("Wrote EXIF/IPTC to .XMP for {}/{} photos",
                         "Đã ghi EXIF/IPTC vào .XMP cho {}/{} ảnh", t.metadata_written, t.selected);
    }
    // Without a hand-off or anything written, the moves are already the head of the sentence; this
    // condition keeps them from being told twice.
    if ((config.write_xmp_sidecar || t.sidecars_written > 0 || t.metadata_written > 0) && moved > 0)
        text += ui_format("; moved {} rejected photos", "; chuyển {} ảnh loại bỏ", moved);
    text += sidecar_failure_summary(t.sidecar_failures);
    if (!t.metadata_failures.empty()) {
        text += ui_format("; {} photos without their EXIF/IPTC written: {}",
                          "; {} ảnh không ghi được EXIF/IPTC: {}", t.metadata_failures.size(),
                          t.metadata_failures.front());
    }
    return text;
}

// `ok` is false only when the hand-off says so with a boolean; sidecars or edits that could not be
// written leave it true and show up in `failed` and the status.
json sync_run_result(const WorkflowPipelineConfig& config, const SyncRunTotals& t,
                     std::uint64_t total_scanned, std::string_view folder_key,
                     WorkflowClock::time_point start) {
    bool ok = true;
    if (t.handoff && t.handoff->is_object()) {
        const auto it = t.handoff->find("ok");
        if (it != t.handoff->end() && it->is_boolean()) ok = it->get<bool>();
    }
    std::vector<std::string> failed = t.metadata_failures;
    failed.insert(failed.end(), t.sidecar_failures.begin(), t.sidecar_failures.end());
    return json{{"ok", ok},
                {"workflow_name", config.workflow_name},
                {"matched_count", t.selected},
                {"exported_count", 0},
                {"total_scanned", total_scanned},
                {"xmp_sidecars_written", t.sidecars_written},
                {"metadata_written", t.metadata_written},
                {"moved_rejected_count", t.moved_rejected},
                {"moved_to_trash_count", t.moved_to_trash},
                {"trashed_paths", string_list(t.trashed_paths)},
                {"destination_folder", folder_key},
                {"failed", string_list(failed)},
                {"target_app", config.target_app},
                {"handoff", t.handoff ? *t.handoff : json(nullptr)},
                {"status", base::utf8_lossy(sync_status_text(config, t))},
                {"elapsed_ms", elapsed_ms(start)}};
}

// failed_names gives the count and failures the reasons, of which three at most are quoted: five
// reasons show the first three, parted by " | ", then "and 2 more photos".
std::string export_summary_message(const ExportRunTotals& t) {
    std::string text = ui_format("Exported {}/{} photos to {}", "Đã xuất {}/{} ảnh vào {}",
                                 t.exported, t.selected, t.destination);
    if (!t.failed_names.empty()) {
        text += ui_format("; {} failed: ", "; {} ảnh lỗi: ", t.failed_names.size());
        for (std::size_t i = 0; i < t.failures.size() && i < 3; ++i) {
            if (i > 0) text += " | ";
            text += t.failures[i];
        }
        if (t.failures.size() > 3)
            text += ui_format(" | and {} more photos", " | và {} ảnh khác", t.failures.size() - 3);
    }
    if (t.embedded_fallbacks > 0) {
        text +=
            ui_format("; {} from the camera's embedded JPEG (no colour applied)",
                      "; {} ảnh dùng JPEG nhúng của máy ảnh (chưa áp màu)", t.embedded_fallbacks);
    }
    if (t.sidecars_written > 0)
        text += ui_format("; wrote {} .XMP files", "; ghi {} file .XMP", t.sidecars_written);
    text += sidecar_failure_summary(t.warnings);
    return text;
}

// The run counts as done even when photos failed or the other app refused them, so `ok` is fixed
// at true; the caller learns of trouble from `failed`, `handoff` and the status.
json export_run_result(const WorkflowPipelineConfig& config, const ExportRunTotals& t,
                       std::uint64_t total_scanned, WorkflowClock::time_point start) {
    std::string status = export_summary_message(t);
    // A hand-off that reports no failure adds nothing; the sentence stays about the exported
    // files.
    if (t.handoff && handoff_reported_failure(*t.handoff)) {
        status +=
            "; " + member_text(*t.handoff, "status")
                       .value_or(std::string(ui_text("could not send the photos to the other app",
                                                     "không chuyển được ảnh sang ứng dụng ngoài")));
    }
    // One list for the front-end joins three sources in a fixed order: the failed photos, then
    // metadata failures, then warnings.
    std::vector<std::string> failed = t.failed_names;
    failed.insert(failed.end(), t.metadata_failures.begin(), t.metadata_failures.end());
    failed.insert(failed.end(), t.warnings.begin(), t.warnings.end());
    return json{{"ok", true},
                {"workflow_name", config.workflow_name},
                {"matched_count", t.selected},
                {"exported_count", t.exported},
                {"embedded_fallback_count", t.embedded_fallbacks},
                {"moved_rejected_count", t.moved_rejected},
                {"moved_to_trash_count", t.moved_to_trash},
                {"trashed_paths", string_list(t.trashed_paths)},
                {"metadata_written", t.metadata_written},
                {"total_scanned", total_scanned},
                {"xmp_sidecars_written", t.sidecars_written},
                {"destination_folder", base::utf8_lossy(t.destination)},
                {"failed", string_list(failed)},
                {"status", base::utf8_lossy(status)},
                {"format", t.format},
                {"target_app", config.target_app},
                {"handoff", t.handoff ? *t.handoff : json(nullptr)},
                {"elapsed_ms", elapsed_ms(start)}};
}

}  // namespace tavo::desktop
