#pragma once
// The automatic pre-edit's styled-render service, one per engine. It composes the parts
// that each keep one job and one lock:
//   - the request queue (styled_queue.hpp) and the request entry here, which answers a
//     styled preview or thumbnail at once (ready, 202 or 422);
//   - readiness and producibility (styled_readiness.hpp);
//   - the window and preset pre-renders and the current project (prerender_planner.hpp);
//   - the warm styles and the warm requests (style_warming.hpp);
//   - the styles' edit models held in memory (edit_model_cache.hpp) and the back-off of
//     styles whose model fails to load (model_load_backoff.hpp);
//   - the backfill (backfill.hpp);
//   - which projects are being scanned (scan_registry.hpp) and which have a pre-edit pass
//     running (pre_edit_registry.hpp), both of which the backfill leaves alone;
//   - the cached intermediate DNG files of each project's renders (once_cells.hpp).
// The loop that serves the queue is in service_loop.hpp.
//
// Names used elsewhere for the same things: styled_file_ready = is_styled_render_ready,
// resolve_styled_request = check_producible, style_in_failure_backoff =
// model_failed_recently, record_model_failure = record_model_load_failure,
// warm_project_styles = plan_style_warming, first_raw_file = first_readable_raw_file,
// queued_request_time = live_entry_enqueued_at, load_style_model / cached_style_model =
// ensure_model / cached_model.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/once_cell.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/pre_edit_style.hpp"
#include "db/pool.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/edit_model_loader.hpp"
#include "engine/scan/project/pre_edit/backfill.hpp"
#include "engine/scan/project/pre_edit/edit_model_cache.hpp"
#include "engine/scan/project/pre_edit/model_load_backoff.hpp"
#include "engine/scan/project/pre_edit/once_cells.hpp"
#include "engine/scan/project/pre_edit/pre_edit_registry.hpp"
#include "engine/scan/project/pre_edit/prerender_planner.hpp"
#include "engine/scan/project/pre_edit/scan_registry.hpp"
#include "engine/scan/project/pre_edit/service_target.hpp"
#include "engine/scan/project/pre_edit/style_warming.hpp"
#include "engine/scan/project/pre_edit/styled_queue.hpp"
#include "engine/scan/project/pre_edit/styled_readiness.hpp"

namespace tavo::engine::scan::project::pre_edit {

struct ProjectPreEditState;
class LiveLaneQueries;
struct StyledServeResources;

// What else the service does once a style's model has loaded (besides clearing the
// queue's render failures of the style): the styles it remembers as written for each
// project are read afresh and the backfill starts over. Unset hooks do nothing.
struct ModelLoadedHooks {
    std::function<void(const base::Uuid& style_id)> clear_render_failures_for_style;
    std::function<void()> forget_persisted_styles;
    std::function<void()> reset_backfill;
};

// How the request entry answered when the styled file can be served: it was among the
// photo's files as the caller read them, or it exists but the caller has to read the
// photo's files again to see it.
enum class StyledRequestOutcome { Ready, ReadyRefresh };

class StyledRenderService : public std::enable_shared_from_this<StyledRenderService> {
  public:
    static constexpr std::size_t kMaxWarmStyles = StyleWarming::kMaxWarmStyles;
    static constexpr std::chrono::seconds kIdleModelAge = EditModelCache::kIdleModelAge;
    // After a backfill step that failed or queued nothing, the next waits this long.
    static constexpr std::chrono::seconds kBackfillPause{20};
    // The idle loop looks at its work again at least this often.
    static constexpr std::chrono::seconds kIdleWake{20};

    // The intermediate-DNG table every render of the engine shares; without one given,
    // a table without settings (nothing can be produced through it).
    StyledRenderService() : StyledRenderService(std::make_shared<IntermediateDngCells>()) {}
    explicit StyledRenderService(std::shared_ptr<IntermediateDngCells> intermediate_dngs,
                                 ModelLoading model_loading = {},
                                 StyledRequestServices requests = {});
    StyledRenderService(const StyledRenderService&) = delete;
    StyledRenderService& operator=(const StyledRenderService&) = delete;

    // ---- the request entry

    // A client's styled preview or thumbnail of the photo `asset_id` (of `project_id`,
    // with the files the caller read). A styled file of the style among `files` answers
    // Ready. A style the photo cannot be rendered in fails 422 "style {} cannot be
    // produced for asset {}". A styled file the database knows and that exists answers
    // ReadyRefresh (its queued requests go); otherwise the request is queued and fails 202
    // "styled render for asset {} is still being generated". A failed database read is
    // passed on as it is, and nothing is queued.
    boost::asio::awaitable<base::Result<StyledRequestOutcome>> queue_styled_request(
        base::Uuid project_id, base::Uuid asset_id, std::vector<data::File> files,
        data::PreEditStyle style, StyledRequestKind kind);
    // The photo's requests count as live for 2 s, whichever photo has the focus.
    void note_recent_asset(const base::Uuid& asset_id) { queue_.note_recent_asset(asset_id); }
    // Follows the client's view (StyledQueue::set_window).
    std::uint64_t set_window(const base::Uuid& focus, const std::vector<base::Uuid>& window) {
        return queue_.set_window(focus, window);
    }
    [[nodiscard]] StyledQueue& queue() { return queue_; }
    [[nodiscard]] const StyledQueue& queue() const { return queue_; }
    // The queue's answers to a background render deciding whether to give way; they keep
    // the service alive. The service must be held by a shared pointer.
    [[nodiscard]] std::shared_ptr<const LiveLaneQueries> live_lane_queries();
    // The database, focus and blocking pool the service was built with.
    [[nodiscard]] const StyledRequestServices& request_services() const {
        return readiness_.services();
    }

    // ---- readiness and producibility (blocking: database and file work)

    base::Result<bool> is_styled_render_ready(const base::Uuid& asset_id,
                                              const base::Uuid& style_id) {
        return readiness_.is_styled_render_ready(asset_id, style_id);
    }
    std::optional<StyledRenderContext> check_producible(const base::Uuid& project_id,
                                                        const data::PreEditStyle& style,
                                                        const std::vector<data::File>& files) {
        return readiness_.check_producible(project_id, style, files);
    }
    base::Result<PersistedStyles> load_project_styles(const base::Uuid& project_id) {
        return readiness_.load_project_styles(project_id);
    }

    // ---- the speculative producers (blocking)

    void prerender_active_window(const base::Uuid& project_id, const base::Uuid& active,
                                 const std::vector<base::Uuid>& window) {
        planner_.prerender_active_window(project_id, active, window);
    }
    base::Result<std::uint64_t> prerender_asset_styles(
        const base::Uuid& asset_id, const std::vector<data::PreEditStyle>& styles) {
        return planner_.prerender_asset_styles(asset_id, styles);
    }
    [[nodiscard]] std::optional<base::Uuid> current_project() const {
        return planner_.current_project();
    }

    // ---- warming

    // Runs the model-loaded hooks' backfill reset, then plans the project's warm styles
    // (StyleWarming::plan).
    std::vector<data::PreEditStyle> plan_style_warming(const base::Uuid& project_id);
    void request_style_warm(const base::Uuid& project_id) { warming_.request(project_id); }
    [[nodiscard]] base::mpsc::Sender<base::Uuid> warm_requests() const {
        return warming_.requests();
    }
    // The receiving end of the warm requests, for the one service loop; none once taken.
    std::optional<base::mpsc::Receiver<base::Uuid>> take_warm_requests() {
        return warming_.take_receiver();
    }
    [[nodiscard]] std::vector<base::Uuid> warm_styles() const { return warming_.warm_styles(); }
    void replace_warm_styles(std::vector<base::Uuid> style_ids) {
        warming_.replace_warm_styles(std::move(style_ids));
    }
    boost::asio::awaitable<void> warm_style(data::PreEditStyle style) {
        return warming_.warm_style(std::move(style));
    }

    // ---- serving (the loop itself is run_styled_service in service_loop.hpp)

    // Lets the loop serve queued requests, `width` at a time, rendering with `resources`.
    // Called once before the loop runs; without it the loop only warms styles and sweeps
    // idle models, and neither backfills nor prefetches.
    void set_serving(std::shared_ptr<const StyledServeResources> resources, std::size_t width);
    // What set_serving gave, or null.
    [[nodiscard]] std::shared_ptr<const StyledServeResources> serve_resources() const {
        return serve_resources_;
    }
    // The styled lane width set_serving was given (1 before).
    [[nodiscard]] std::size_t serving_width() const { return serving_width_; }
    // One slot per serve that may run at once; null before set_serving.
    [[nodiscard]] const std::shared_ptr<base::AsyncSemaphore>& serve_slots() const {
        return serve_slots_;
    }

    // ---- scans and passes

    // Counts a scan of the project until the registration is dropped; overlapping scans
    // count each. The service must be held by a shared pointer.
    ScanRegistration begin_project(const base::Uuid& project_id);
    [[nodiscard]] bool project_is_scanning(const base::Uuid& project_id) const {
        return scans_.is_scanning(project_id);
    }
    void register_pre_edit_state(const std::shared_ptr<ProjectPreEditState>& state) {
        pre_edits_.register_state(state);
    }
    void deregister_pre_edit_state(const std::shared_ptr<ProjectPreEditState>& state) {
        pre_edits_.deregister_state(state);
    }
    [[nodiscard]] std::shared_ptr<ProjectPreEditState> registered_pre_edit_context(
        const base::Uuid& project_id) const {
        return pre_edits_.registered(project_id);
    }

    // ---- the backfill

    void reset_backfill() { backfill_.reset(); }
    base::Result<std::uint64_t> backfill_step() { return backfill_.step(); }
    base::Result<std::vector<BackfillState::Candidate>> collect_backfill_candidates(
        const base::Uuid& project_id) {
        return backfill_.collect_candidates(project_id);
    }

    // ---- intermediate DNGs

    // The one intermediate-DNG table of the service, its prefetch and every pre-edit pass.
    [[nodiscard]] const std::shared_ptr<IntermediateDngCells>& intermediate_dngs() const {
        return intermediate_dngs_;
    }
    // The intermediate-DNG cell of one photo of a project, created on first use.
    IntermediateDngCells::CellPtr once_cell(const base::Uuid& project_id,
                                            const base::Uuid& asset_id) {
        return intermediate_dngs_->intermediate_dng_cell(project_id, asset_id);
    }
    // Drops the project's cells that nobody else holds, so that a later render makes
    // its intermediate files afresh; cells in use stay.
    void evict_idle_once_cells(const base::Uuid& project_id) {
        intermediate_dngs_->evict_idle(project_id);
    }
    [[nodiscard]] std::size_t once_cell_count(const base::Uuid& project_id) const {
        return intermediate_dngs_->cell_count(project_id);
    }

    // ---- edit models

    boost::asio::awaitable<LoadedEditModel> cached_model(base::Uuid style_id, ModelId model_id) {
        return models_.cached_model(style_id, model_id);
    }
    boost::asio::awaitable<EnsuredModel> ensure_model(
        data::PreEditStyle style, std::shared_ptr<scan::PreEditModelLoader> loader) {
        return models_.ensure_model(std::move(style), std::move(loader));
    }
    // Drops the models of styles that are not warm and that nobody used for 300 s or
    // more; answers how many went.
    boost::asio::awaitable<std::size_t> sweep_idle_models() {
        return models_.sweep_idle(warming_.warm_styles());
    }
    boost::asio::awaitable<bool> has_cached_model(base::Uuid style_id) {
        return models_.has_cached_model(style_id);
    }
    void forget_style_model_cell(const base::Uuid& style_id) {
        models_.forget_style_model_cell(style_id);
    }
    [[nodiscard]] std::size_t model_load_cell_count() const {
        return models_.model_load_cell_count();
    }
    [[nodiscard]] std::shared_ptr<scan::PreEditModelLoader> model_loader() const {
        return models_.loader();
    }
    void record_model_load_failure(const base::Uuid& style_id) {
        backoff_.record_failure(style_id);
    }
    [[nodiscard]] bool model_failed_recently(const base::Uuid& style_id) const {
        return backoff_.failed_recently(style_id);
    }
    [[nodiscard]] std::optional<ModelLoadFailure> model_load_failure(
        const base::Uuid& style_id) const {
        return backoff_.failure(style_id);
    }
    void set_model_loaded_hooks(ModelLoadedHooks hooks);

  private:
    // Runs once a style's model is in the cache (its load failures forgotten already).
    void after_model_loaded(const base::Uuid& style_id);
    [[nodiscard]] ModelLoadedHooks model_loaded_hooks() const;

    // The parts, in the order they are built: each is handed the ones before it.
    std::shared_ptr<IntermediateDngCells> intermediate_dngs_;
    StyledQueue queue_;
    ModelLoadBackoff backoff_;
    EditModelCache models_;
    StyledReadiness readiness_;
    StyleWarming warming_;
    ScanRegistry scans_;
    PreEditRegistry pre_edits_;
    PrerenderPlanner planner_;
    StyledBackfill backfill_;

    // Guards `hooks_`, held only to copy or replace them: the hooks run after it is let go.
    mutable std::mutex hooks_mu_;
    ModelLoadedHooks hooks_;

    // Set once by set_serving, before the loop runs; read without a lock after.
    std::shared_ptr<const StyledServeResources> serve_resources_;
    std::shared_ptr<base::AsyncSemaphore> serve_slots_;
    std::size_t serving_width_ = 1;
};

}  // namespace tavo::engine::scan::project::pre_edit
