/*
 * Turns inference results into sidecar files. The outer function groups the results by style, runs
 * each group through the consistency function, and hands every returned item to
 * write_inference_xmp, collecting an outcome for each photo. That function locks the destination,
 * reads what is there, builds one document from template, old content and new settings, and writes
 * it with the backup decision held in the carry-over. The order of the steps inside it matters,
 * because later steps overwrite or strip what earlier ones brought in.
 */
#include "engine/edit_inference/writing.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/edit_inference/output_json.hpp"
#include "engine/edit_inference/sidecar_output.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "os/sidecar_lock.hpp"
#include "xmp/develop_settings.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::edit_inference {

namespace fs = std::filesystem;
using xmp::XmpPacket;

namespace {

// One template serves all photos of a style, so each photo gets a clone to change and the template
// stays as parsed.
base::Result<XmpPacket> copy_of(const XmpPacket* template_xmp) {
    // A style without a usable template starts from an empty document.
    if (template_xmp == nullptr || template_xmp->raw() == nullptr) return XmpPacket();
    return template_xmp->clone();
}

// The photo's own sidecar, copied to the override so that the override starts from it;
// false when the photo has none.
base::Result<bool> copy_sidecar(const fs::path& from, const fs::path& to) {
    const auto context =
        fmt::format("Failed to copy file from '{}' to '{}'", from.string(), to.string());
    auto bytes = xmp::read_sidecar_text(from);
    if (!bytes.ok()) return std::move(bytes).error().context(context);
    // A missing sidecar is no error: nothing is written to the override, and the caller goes on
    // with whatever the override path already holds.
    if (!*bytes) return false;
    TAVO_TRY_VOID(xmp::write_file_atomically(to, **bytes).context(context));
    return true;
}

}  // namespace

base::Result<void> write_inference_xmp(const XmpPacket* template_xmp,
                                       const std::optional<std::string>& snapshot_name,
                                       const PhotoWrite& photo,
                                       const std::optional<fs::path>& override_path,
                                       const base::Uuid& style_id, bool camera_raw, bool strip) {
    if (!camera_raw && !snapshot_name)
        return base::Error("Either camera_raw must be true or snapshot_info must be provided");

    const fs::path sidecar = standard_sidecar_path(photo.file);
    fs::path destination = sidecar;
    bool copied_sidecar = false;
    if (override_path) {
        TAVO_TRY(copied_sidecar, copy_sidecar(sidecar, *override_path));
        destination = *override_path;
    }
    // The desktop writes sidecars too; the two never change one file at once.
    TAVO_TRY(auto lock, os::lock_sidecar(destination));

    // Read only after the lock is taken, and the lock is held until the function returns, so the
    // content merged below is the content that gets replaced.
    TAVO_TRY(std::optional<XmpPacket> existing, read_sidecar_at(destination));

    XmpPacket doc;
    SidecarCarryOver carry;
    if (camera_raw) {
        TAVO_TRY(doc, copy_of(template_xmp));
        // The new document takes over from the old sidecar before the style and image ids are set
        // further down, so the ids of this write are the ones that last.
        TAVO_TRY(carry, carry_over_existing_sidecar(doc, photo.summary, destination));
        // An override holding the copy just made is replaced without a backup: the user's
        // file stays at its own path. (This system's earlier output never gets one.)
        if (copied_sidecar) carry.back_up_foreign = false;
        if (existing) {
            // The snapshots in the file now, which may be newer than the inference-time ones.
            const auto now = xmp::read_xmp_summary(*existing);
            if (!now.snapshot_properties.empty())
                TAVO_TRY_VOID(xmp::set_image_and_style_ids(now, doc));
        }
    } else if (existing) {
        // Edited in place; another program's file is still kept as it was before the
        // first rewrite, and the override's copy is the user's file at its own path.
        carry.back_up_foreign = !override_path;
        doc = std::move(*existing);
        // A moved-from optional still reports a value, so it is emptied by hand to keep later
        // tests of it truthful.
        existing.reset();
    } else {
        // Snapshot output with no file at the destination: the document starts empty and gets only
        // what the carry-over brings from the summary taken at inference time.
        TAVO_TRY(carry, carry_over_existing_sidecar(doc, photo.summary, destination));
    }

    TAVO_TRY_VOID(set_style_id(doc, style_id.to_hyphenated()));
    TAVO_TRY_VOID(set_image_id(doc, photo.image_id.to_hyphenated()));
    if (camera_raw) TAVO_TRY_VOID(apply_inference_settings(doc, photo.result));
    // Both outputs can land in one document: with camera_raw and a snapshot name set, the settings
    // are applied first and the snapshot is added after them.
    if (snapshot_name)
        TAVO_TRY_VOID(write_inference_snapshot(doc, template_xmp, photo.result,
                                               xmp::append_via_suffix(*snapshot_name)));
    // Everything of the file now that this write does not set stays as it was.
    if (camera_raw && existing) TAVO_TRY_VOID(keep_unset_properties(std::move(*existing), doc));
    // Stripping follows the merge of the old file's properties; the other way round, a crop or
    // orientation kept from that file would come back into the output.
    if (strip) {
        TAVO_TRY_VOID(set_crs_lens_profile_disabled(doc));
        TAVO_TRY_VOID(strip_crop_and_orientation(doc).context(
            "Failed to strip crop/orientation for auto pre-edit XMP"));
    }
    // Marks the file as the system's own, so that a later run replaces it without taking
    // it for a foreign sidecar and moving it over the user's backup.
    TAVO_TRY_VOID(doc.set_text(xmp::ns::tavo_core, "ToolBuildVersion", xmp::tool_build_version()));

    // The document becomes text only after the last change to it; carry goes along because it says
    // whether a foreign file is to be backed up before it is replaced.
    TAVO_TRY(auto text, doc.to_string());
    return write_inference_sidecar(destination, text, carry);
}

base::Result<WrittenResults> apply_consistency_and_write_xmps(
    std::vector<InferenceResult> results, std::span<const base::Uuid> style_order,
    const std::map<fs::path, std::optional<fs::path>>& destinations, std::uint64_t file_count,
    const OnWritten& on_written, const ConsistencyFunction& consistency) {
    WrittenResults out;

    // Groups in request order, each keeping its results' order.
    std::vector<base::Uuid> order(style_order.begin(), style_order.end());
    std::unordered_map<base::Uuid, std::vector<std::size_t>> groups;
    // Groups hold indices into results, not copies. With results of styles A, B, A and a
    // style_order of just B, order becomes B, A, and the groups are A with 0 and 2, and B with 1.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& id = results[i].style.style_id;
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
        groups[id].push_back(i);
    }

    // Shared by all styles of the pass. A requested style without results is skipped before it can
    // claim, so the claim goes to the first style that has photos and asks for camera-raw output.
    bool camera_raw_claimed = false;
    for (const auto& style_id : order) {
        auto found = groups.find(style_id);
        if (found == groups.end()) continue;  // a requested style without results
        const auto& members = found->second;
        if (members.empty()) return base::Error("Expected at least one inference result for style");
        const ResolvedStyle& style = results[members.front()].style;

        bool camera_raw = style.camera_raw;
        if (camera_raw && !camera_raw_claimed) {
            camera_raw_claimed = true;
        } else if (camera_raw) {
            TAVO_WARN(kInferenceTarget,
                      "Multiple styles requested camera raw output, but only one can be written. "
                      "Skipping camera raw output for style {}.",
                      style_id.to_hyphenated());
            // The style goes on with its snapshot alone. If it names no snapshot either,
            // write_inference_xmp refuses each of its photos, and they end up as failure records.
            camera_raw = false;
        }

        std::vector<ml::EditConsistencyInput> inputs;
        inputs.reserve(members.size());
        // Inputs are pushed in the order of members, so input k stands for results[members[k]];
        // the loop over the answers below relies on that to find its photo.
        for (std::size_t m : members) {
            const auto& r = results[m];
            inputs.push_back({.path = r.file.string(),
                              .capture_time = r.output.capture_time,
                              .pseudo_index = std::nullopt,
                              .embedding = r.output.cluster_embedding,
                              .hsv_counts = r.output.colour_histogram,
                              .edit = r.output.edit,
                              .exposure_group = r.output.ev100});
        }
        auto consistent = consistency(std::move(inputs));
        if (!consistent.ok()) {
            TAVO_WARN(kInferenceTarget, "Edit consistency post processing failed: {}",
                      consistent.error().chain());
            sentry_util::capture_error_event(consistent.error());
            // The outcomes gathered in out are dropped here, so after such a failure on_written is
            // the only way a caller has heard of the photos already written.
            return std::move(consistent).error();
        }

        // Parsed once for the whole group. A style without template text, or with text that does
        // not parse, leaves this empty, and its camera-raw documents then start from an empty one.
        std::optional<XmpPacket> template_xmp;
        if (style.common_xmp) {
            if (auto parsed = xmp::try_from_str(*style.common_xmp); parsed.ok())
                template_xmp.emplace(std::move(parsed).value());
        }

        for (const auto& item : *consistent) {
            // The index comes from the consistency function, so it is checked before use. With
            // members 0 and 2, input_index 1 leads to results[2], and input_index 2 is passed
            // over.
            if (item.input_index >= members.size()) continue;
            const InferenceResult& r = results[members[item.input_index]];
            PhotoWrite photo{.file = r.file,
                             .image_id = r.output.image_id,
                             .summary = r.output.summary,
                             .result = {.output = item.edit,
                                        .auto_level = r.output.auto_level,
                                        .width = r.output.width,
                                        .height = r.output.height}};
            // A photo that is not in the map and a photo mapped to an empty destination are
            // treated alike: both go to the photo's own sidecar.
            std::optional<fs::path> override_path;
            if (auto d = destinations.find(r.file); d != destinations.end())
                override_path = d->second;

            auto written =
                write_inference_xmp(template_xmp ? &*template_xmp : nullptr, style.snapshot_name,
                                    photo, override_path, style_id, camera_raw, style.strip);
            sse::InferenceOutcome outcome;
            outcome.style_id = style_id;
            outcome.file = r.file.string();
            outcome.total_asset_count = file_count;
            if (written.ok()) {
                outcome.image_inference_id = r.output.image_id;
                outcome.develop = to_event_output(item.edit);
                outcome.auto_level_apply = r.output.auto_level && r.output.auto_level->apply;
                // Without an auto level result the event says not applied, with a value of 0.
                outcome.auto_level_value = r.output.auto_level ? r.output.auto_level->degree : 0;
                outcome.cluster_index = static_cast<std::uint32_t>(item.cluster_index);
                out.parameters[r.file] = item.edit;
                // The callback gets the outcome by reference, so it has to run before the outcome
                // is moved into the list.
                if (on_written) on_written(outcome, photo);
                out.written.push_back(std::move(outcome));
            } else {
                auto error =
                    std::move(written).error().context("Failed to write XMP for edited image");
                TAVO_WARN(kInferenceTarget,
                          "Failed to write XMP for edited image for {:?} to {:?}: {}",
                          r.file.string(), override_path ? override_path->string() : "sidecar",
                          error.chain());
                sentry_util::capture_error_event(error);
                outcome.error = error.chain();
                out.failed.push_back(std::move(outcome));
            }
        }
    }
    return out;
}

}  // namespace tavo::engine::edit_inference
