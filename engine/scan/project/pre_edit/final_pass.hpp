#pragma once
// The pre-edit's final pass over a project: the style's edit inference over every photo in
// one run (the tentative results reused, the edits made consistent across related photos,
// the final pre-edit XMPs written while the pass holds the style's XMP authority), then one
// job per photo that keeps its tentative styled JPEG when the final settings moved only a
// little, or renders it anew from the final XMP. The jobs follow the user's attention: the
// photo on screen, the client's window, the photo's neighbours, then the rest.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/concurrency/semaphore.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/scan/project/pre_edit/run_context.hpp"
#include "ml/edit/inference_output.hpp"

namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::scan::project::pre_edit {

class StyledRenderService;

// The neighbourhood of `order[position]` in `steps` steps of the pattern forward, forward,
// backward: with room on both sides position, +1, -1, +2, +3, -2, +4, +5, -3. A direction
// that has run out skips its step.
std::vector<base::Uuid> interleave_neighbours(std::span<const base::Uuid> order,
                                              std::size_t position, std::size_t steps);

// Whether a tentative JPEG rendered from `tentative` still stands for `final`: exposure
// within 0.07, white balance within 2 mired, tint within 2, contrast within 4, highlights,
// shadows, whites and blacks within 6 (every bound inclusive).
bool keeps_tentative_jpeg(const ml::EditInferenceOutput& tentative,
                          const ml::EditInferenceOutput& final_settings);

// The photo whose JPEG job starts next, taken out of `remaining`: the active photo, the
// service's window and the active photo's nine neighbours (only with an active photo),
// then the window the client reported with it, then the first photo in project order (a
// photo the order does not list comes last). None once `remaining` is empty.
std::optional<base::Uuid> pick_next_photo(std::unordered_set<base::Uuid>& remaining,
                                          std::span<const base::Uuid> order,
                                          const std::optional<base::Uuid>& active,
                                          std::span<const base::Uuid> service_window,
                                          std::span<const base::Uuid> reported_window);

using SettingsByPath = std::map<std::filesystem::path, ml::EditInferenceOutput>;

// How the JPEG jobs of one final pass came out.
struct FinalJpegCounts {
    std::atomic<std::uint64_t> rendered{0};
    std::atomic<std::uint64_t> kept{0};
    std::atomic<std::uint64_t> failed{0};
};

struct FinalJpegJob {
    base::Uuid asset_id;
    RawFileRecord record;
    std::shared_ptr<const SettingsByPath> tentative;
    std::shared_ptr<const SettingsByPath> final_settings;
    std::shared_ptr<ProjectPreEditState> state;
    std::shared_ptr<FinalJpegCounts> counts;
    std::shared_ptr<PreEditProgress> progress;  // none: nothing counted
};

// One photo's JPEG after the final inference: kept, rendered from its final XMP, or failed
// (logged, and its claim dropped so that an on-demand request may render it later). The
// photo is marked done in every case. Never fails.
boost::asio::awaitable<void> final_pre_edit_jpeg_job(FinalJpegJob job,
                                                     base::AsyncSemaphore::Permit permit);

// The final pass's image of one RAW path: its intermediate DNG made in the bulk lane, after
// giving the live styled requests up to 250 ms to go first. "no asset for inference input
// {}" for a path that is not one of the pass's photos.
boost::asio::awaitable<base::Result<std::filesystem::path>> final_pass_dng_source(
    std::shared_ptr<StyledRenderService> service, std::shared_ptr<ProjectPreEditState> state,
    std::shared_ptr<const std::map<std::filesystem::path, base::Uuid>> raw_files_by_path,
    std::filesystem::path input);

// The final pass of one run: the inference with the tentative results reused and the
// final XMPs written under the XMP authority, then the JPEG jobs, at most 50 at a time and
// each only once the styled-render service has no live work. Errors: the post-processor's,
// or "Running auto pre-edits failed" over the inference's; no JPEG is touched then.
boost::asio::awaitable<base::Result<void>> run_pre_edit_final_pass(
    std::shared_ptr<PreEditRunContext> run, std::shared_ptr<ml::OnnxModelSlot> post_processor);

}  // namespace tavo::engine::scan::project::pre_edit
