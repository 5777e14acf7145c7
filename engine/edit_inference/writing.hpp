#pragma once
// The writing pass of edit inference: results grouped by style, made consistent across
// related photos, and written photo by photo as camera-raw settings, a develop snapshot,
// or both, into each photo's sidecar (or the destination its request names).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/edit_inference/records.hpp"
#include "engine/sse/edit_events.hpp"
#include "ml/edit_consistency/edit_consistency.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::edit_inference {

// One photo as the writer sees it, after consistency.
struct PhotoWrite {
    std::filesystem::path file;
    base::Uuid image_id;
    std::optional<xmp::XmpSummary> summary;  // of the sidecar at inference time
    PhotoInferenceResult result;
};

// Writes one photo's sidecar for one style. Fails with "Either camera_raw must be true or
// snapshot_info must be provided" when neither output is asked for. With an override the
// photo's sidecar is copied there first and only the override is written. Camera-raw
// output starts from a copy of the template and carries the old sidecar's marks and
// snapshots forward (a foreign file kept as its backup); snapshot output changes the
// existing file in place. Every file written carries the style and image ids and
// ToolBuildVersion.
base::Result<void> write_inference_xmp(const xmp::XmpPacket* template_xmp,
                                       const std::optional<std::string>& snapshot_name,
                                       const PhotoWrite& photo,
                                       const std::optional<std::filesystem::path>& override_path,
                                       const base::Uuid& style_id, bool camera_raw, bool strip);

using ConsistencyFunction = std::function<base::Result<std::vector<ml::EditConsistencyItem>>(
    std::vector<ml::EditConsistencyInput>)>;

struct WrittenResults {
    std::vector<sse::InferenceOutcome> written;
    std::vector<sse::InferenceOutcome> failed;
    std::map<std::filesystem::path, ml::EditInferenceOutput> parameters;  // last style wins
};

// Called after each successful write with its outcome and the photo.
using OnWritten = std::function<void(const sse::InferenceOutcome&, const PhotoWrite&)>;

// Groups `results` by style, in `style_order` (the request's order; styles not in it
// follow in the order of their first result), so that of several styles asking for
// camera-raw output the first writes it and the others only warn. Each group is made
// consistent, then written photo by photo, strictly one after another. A consistency
// failure ends the pass (after a warning and a crash report; files written so far stay);
// a photo's write failure becomes its failure record "Failed to write XMP for edited
// image" and the pass goes on.
base::Result<WrittenResults> apply_consistency_and_write_xmps(
    std::vector<InferenceResult> results, std::span<const base::Uuid> style_order,
    const std::map<std::filesystem::path, std::optional<std::filesystem::path>>& destinations,
    std::uint64_t file_count, const OnWritten& on_written = {},
    const ConsistencyFunction& consistency = ml::compute_edit_consistency);

}  // namespace tavo::engine::edit_inference
