#pragma once
// The automatic pre-edit's styled-render service, one per engine: the queue of styled
// renders that clients and the speculative producers ask for (styled_queue.hpp), the
// request entry that answers a styled preview or thumbnail at once (ready, 202 or 422),
// the readiness and producibility checks, the window and preset pre-renders, the warming
// plan of a project's styles, which projects are being scanned and which have a pre-edit
// pass running (the backfill leaves both alone), the cached intermediate DNG files of each
// project's renders, and the styles' edit models held in
// memory (one per style, loaded once however many renders ask for it at the same time,
// with a back-off for styles whose model fails to load).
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
#include "engine/scan/project/pre_edit/once_cells.hpp"
#include "engine/scan/project/pre_edit/styled_queue.hpp"

namespace tavo::features {
class ActiveAssetPriority;
}  // namespace tavo::features

namespace tavo::engine::pre_edit {

class StyledRenderService;
struct ProjectPreEditState;
class LiveLaneQueries;
struct StyledServeResources;

// One project scan in progress, counted for as long as the scan holds it; dropping it ends
// the scan's registration once.
class ScanRegistration {
  public:
    ScanRegistration() = default;
    ScanRegistration(std::shared_ptr<StyledRenderService> service, base::Uuid project_id)
        : service_(std::move(service)), project_id_(project_id) {}
    ScanRegistration(ScanRegistration&& other) noexcept = default;
    ScanRegistration& operator=(ScanRegistration&& other) noexcept;
    ScanRegistration(const ScanRegistration&) = delete;
    ScanRegistration& operator=(const ScanRegistration&) = delete;
    ~ScanRegistration() { end(); }

  private:
    void end();
    std::shared_ptr<StyledRenderService> service_;
    base::Uuid project_id_;
};

// Where the backfill stands in its current project; emptied whenever the project's set of
// missing styled renders may have changed.
struct BackfillState {
    struct Candidate {
        base::Uuid asset_id;
        data::PreEditStyle style;
    };
    std::deque<Candidate> candidates;
    std::vector<std::pair<base::Uuid, base::Uuid>> pending;  // (asset, style) queued last step
    std::optional<base::Uuid> project;
    bool exhausted = false;
};

inline constexpr const char* kServiceTarget = "tavo_revera_engin::scan::project::pre_edit::service";

// The id of one concrete model of a style: the trained version (sharelink) of a user
// style, the current version of a catalogue style.
using ModelId = base::Uuid;
// A loaded edit model; copies share it.
using LoadedEditModel = std::shared_ptr<const scan::EditModel>;
using MonotonicInstant = std::chrono::steady_clock::time_point;

struct CachedModel {
    LoadedEditModel model;
    MonotonicInstant last_used;
    ModelId model_id;
};

// The consecutive load failures of a style's model, with the time of the last one.
struct ModelLoadFailure {
    MonotonicInstant last_failure;
    std::uint32_t count = 0;
};

// What ensure_model gives: the model (null when none could be had) and where it came
// from: "cache" when the first lookup found it, "loaded" otherwise.
struct EnsuredModel {
    LoadedEditModel model;
    std::string_view source;
};

// What else the service does once a style's model has loaded (besides clearing the
// queue's render failures of the style): the styles it remembers as written for each
// project are read afresh and the backfill starts over. Unset hooks do nothing.
struct ModelLoadedHooks {
    std::function<void(const base::Uuid& style_id)> clear_render_failures_for_style;
    std::function<void()> forget_persisted_styles;
    std::function<void()> reset_backfill;
};

// How the service gets at edit models: the slot the edit operator installs its loader
// into (empty until then), the context handed to every load, and the clock the cache and
// the back-off read (tests give their own).
struct ModelLoading {
    std::shared_ptr<scan::EditModelLoaderSlot> loader_slot;
    std::shared_ptr<const scan::ModelLoadContext> context;
    std::function<MonotonicInstant()> now;
};

struct ModelCellKey {
    base::Uuid style_id;
    ModelId model_id;
    bool operator==(const ModelCellKey&) const = default;
};
struct ModelCellKeyHash {
    std::size_t operator()(const ModelCellKey& k) const {
        return std::hash<base::Uuid>{}(k.style_id) ^ (std::hash<base::Uuid>{}(k.model_id) << 1);
    }
};

// What the request entry and the pre-renders read: the engine database (none: every
// database step fails, so nothing is ready and nothing is producible), the photo the user
// is looking at (none: no photo has the focus) and the pool their blocking steps run on
// (none: they run on the calling thread).
struct StyledRequestServices {
    std::optional<::tavo::db::ConnectionPool> pool;
    std::shared_ptr<features::ActiveAssetPriority> active_asset;
    std::shared_ptr<base::BlockingPool> blocking;
};

// How the request entry answered when the styled file can be served: it was among the
// photo's files as the caller read them, or it exists but the caller has to read the
// photo's files again to see it.
enum class StyledRequestOutcome { Ready, ReadyRefresh };

// What a producible request renders with: the loader of its model, the style reference
// (the project's own when the project has the style) and the photo's RAW file.
struct StyledRenderContext {
    std::shared_ptr<scan::PreEditModelLoader> loader;
    data::PreEditStyle style;
    std::filesystem::path raw_path;
};

// A style's primary and warm styles as the project stores them.
struct PersistedStyles {
    std::optional<data::PreEditStyle> primary_style;
    std::vector<data::PreEditStyle> warm_styles;
};

class StyledRenderService : public std::enable_shared_from_this<StyledRenderService> {
  public:
    // At most this many styles of a project have their models held in memory.
    static constexpr std::size_t kMaxWarmStyles = 4;
    // A model of a style that is not warm leaves memory once unused for this long.
    static constexpr std::chrono::seconds kIdleModelAge{300};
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
    // The queue's answers to a background render deciding whether to give way; they keep
    // the service alive. The service must be held by a shared pointer.
    [[nodiscard]] std::shared_ptr<const LiveLaneQueries> live_lane_queries();
    [[nodiscard]] const StyledQueue& queue() const { return queue_; }
    // The database, focus and blocking pool the service was built with.
    [[nodiscard]] const StyledRequestServices& request_services() const { return requests_; }

    // ---- readiness and producibility (blocking: database and file work)

    // Whether a styled file of the style that is a regular file is on record for the
    // photo. "Failed to get DB connection for styled wait" without a connection.
    base::Result<bool> is_styled_render_ready(const base::Uuid& asset_id,
                                              const base::Uuid& style_id);
    // What the request renders with, or none with its reason logged: a style whose model
    // failed recently, no loader yet, no readable RAW file, or a style the project does not
    // configure and the loader cannot resolve by itself.
    std::optional<StyledRenderContext> check_producible(const base::Uuid& project_id,
                                                        const data::PreEditStyle& style,
                                                        const std::vector<data::File>& files);
    // The project's primary and warm styles; an unknown project has none.
    base::Result<PersistedStyles> load_project_styles(const base::Uuid& project_id);

    // ---- the speculative producers (blocking)

    // The window pre-render, for the client's report of `active` with `window` in
    // `project_id`: the project becomes the current one (a new one is sent to be warmed);
    // the same report twice in a row queues nothing; otherwise every photo of the window
    // that can be rendered in its own style (else the project's primary) and has no such
    // render yet is queued speculatively. Failures are logged and end the call.
    void prerender_active_window(const base::Uuid& project_id, const base::Uuid& active,
                                 const std::vector<base::Uuid>& window);
    // The preset pre-render: queues the photo in each style in order, skipping styles in
    // model back-off, styles rendered already and requests queued already. A photo
    // without a readable RAW file queues nothing. Answers how many were queued.
    base::Result<std::uint64_t> prerender_asset_styles(
        const base::Uuid& asset_id, const std::vector<data::PreEditStyle>& styles);
    // The project of the latest window report, none before the first.
    [[nodiscard]] std::optional<base::Uuid> current_project() const;

    // ---- warming

    // The project's styles to keep ready (its primary, then its warm styles, each style
    // once); the first 4 become the warm styles whose models stay in memory.
    std::vector<data::PreEditStyle> plan_style_warming(const base::Uuid& project_id);
    // Asks the service loop to warm the project's styles; dropped (and logged) once the
    // loop has ended.
    void request_style_warm(const base::Uuid& project_id);
    // Where warm requests are sent from outside the service.
    [[nodiscard]] base::mpsc::Sender<base::Uuid> warm_requests() const { return warm_tx_; }
    // The service loop until `shutdown`: serves the queued requests, the most urgent first
    // and one photo at a time, and warms the styles of each requested project (their
    // models loaded or downloaded in the background). One loop per service; a second
    // one returns at once. Warm requests sent after it ended are dropped.
    boost::asio::awaitable<void> run(base::StopToken shutdown);
    // Lets the loop serve queued requests, `width` at a time, rendering with `resources`.
    // Called once before run; without it the loop only warms styles and sweeps idle
    // models, and neither backfills nor prefetches.
    void set_serving(std::shared_ptr<const StyledServeResources> resources, std::size_t width);
    [[nodiscard]] std::vector<base::Uuid> warm_styles() const;
    // What set_serving gave, or null.
    [[nodiscard]] std::shared_ptr<const StyledServeResources> serve_resources() const {
        return serve_resources_;
    }
    // The styled lane width set_serving was given (1 before).
    [[nodiscard]] std::size_t serving_width() const { return serving_width_; }

    // Counts a scan of the project until the registration is dropped; overlapping scans
    // count each. The service must be held by a shared pointer.
    ScanRegistration begin_project(const base::Uuid& project_id);
    [[nodiscard]] bool project_is_scanning(const base::Uuid& project_id) const;
    // Makes the state of the project's running pass reachable (weakly: the registry never
    // keeps it alive); a newer pass of the project replaces an older one.
    void register_pre_edit_state(const std::shared_ptr<ProjectPreEditState>& state);
    // Removes the entry only when it is this very state, then drops the idle
    // intermediate-DNG cells; resets the backfill in every case.
    void deregister_pre_edit_state(const std::shared_ptr<ProjectPreEditState>& state);
    // The project's pass state while it is registered and alive, else null.
    [[nodiscard]] std::shared_ptr<ProjectPreEditState> registered_pre_edit_context(
        const base::Uuid& project_id) const;

    // Empties the backfill's state.
    void reset_backfill();
    // One backfill step in the project of the latest window report (none while the
    // project is scanned or its pass runs, or before a loader is installed): the renders
    // the last step queued are checked (a pair that is neither queued nor rendered any
    // more counts an attempt; when none of them came to anything, the step stops there),
    // then up to 4 more photos missing their styled render are queued in the background,
    // nearest the focus first. Answers how many it queued. Blocking.
    base::Result<std::uint64_t> backfill_step();
    // The photos of a fully scanned project that miss their styled render (in their own
    // style, else the project's primary) and have a readable RAW file and fewer than 2
    // fruitless attempts, nearest the photo in focus first, list order among equals.
    base::Result<std::vector<BackfillState::Candidate>> collect_backfill_candidates(
        const base::Uuid& project_id);

    // The one intermediate-DNG table of the service, its prefetch and every pre-edit pass.
    [[nodiscard]] const std::shared_ptr<IntermediateDngCells>& intermediate_dngs() const {
        return intermediate_dngs_;
    }

    // The intermediate-DNG cell of one photo of a project, created on first use.
    IntermediateDngCells::CellPtr once_cell(const base::Uuid& project_id,
                                            const base::Uuid& asset_id);
    // Drops the project's cells that nobody else holds, so that a later render makes
    // its intermediate files afresh; cells in use stay.
    void evict_idle_once_cells(const base::Uuid& project_id);
    [[nodiscard]] std::size_t once_cell_count(const base::Uuid& project_id) const;

    // The style's model when the cache holds it for `model_id` (its last use becomes now).
    // An entry for another model of the style is superseded: it is dropped and none
    // returned.
    boost::asio::awaitable<LoadedEditModel> cached_model(base::Uuid style_id, ModelId model_id);
    // The style's model from the cache, or loaded through `loader` and cached: concurrent
    // callers for the same model share one load. Never fails: an unresolvable style, a
    // failed load (also counted in the back-off) or a style without a model is logged and
    // gives a null model.
    boost::asio::awaitable<EnsuredModel> ensure_model(
        data::PreEditStyle style, std::shared_ptr<scan::PreEditModelLoader> loader);
    // Gets a style ready ahead of its requests: a warm style's model is loaded into memory;
    // any other style's model file is only downloaded, unless it is on disk already or the
    // style's model failed to load recently. Errors are logged and dropped.
    boost::asio::awaitable<void> warm_style(data::PreEditStyle style);

    // The styles whose models are held in memory; replaces the previous set.
    void replace_warm_styles(std::vector<base::Uuid> style_ids);
    // Counts a failed load of the style's model, now.
    void record_model_load_failure(const base::Uuid& style_id);
    // Whether the style's last failed load is recent enough to leave it alone: younger than
    // 5, 30, 120 or 600 whole seconds after 1, 2, 3 or more consecutive failures.
    [[nodiscard]] bool model_failed_recently(const base::Uuid& style_id) const;
    [[nodiscard]] std::optional<ModelLoadFailure> model_load_failure(
        const base::Uuid& style_id) const;
    // Drops the models of styles that are not warm and that nobody used for 300 s or
    // more; answers how many went.
    boost::asio::awaitable<std::size_t> sweep_idle_models();
    // Whether the cache holds a model of the style.
    boost::asio::awaitable<bool> has_cached_model(base::Uuid style_id);
    // Forgets the style's finished or idle model loads, so that its next use loads afresh.
    void forget_style_model_cell(const base::Uuid& style_id);
    // Loads of a (style, model) pair in progress or waiting.
    [[nodiscard]] std::size_t model_load_cell_count() const { return model_cells_.size(); }
    void set_model_loaded_hooks(ModelLoadedHooks hooks);
    // The installed loader, or null.
    [[nodiscard]] std::shared_ptr<scan::PreEditModelLoader> model_loader() const;

  private:
    [[nodiscard]] MonotonicInstant now() const { return model_loading_.now(); }
    base::Result<::tavo::db::PooledConnection> connection(std::string_view failure);
    // Runs `f` on the blocking pool when there is one, else here.
    template <typename F>
    auto blocking(F f, std::string name)
        -> boost::asio::awaitable<base::task_result_t<std::invoke_result_t<F&>>>;
    boost::asio::awaitable<LoadedEditModel> load_into_cache(
        const data::PreEditStyle& style, ModelId model_id,
        const std::shared_ptr<scan::PreEditModelLoader>& loader);
    void after_model_loaded(const base::Uuid& style_id);

    friend class ScanRegistration;
    void end_project(const base::Uuid& project_id);

    mutable std::mutex scans_mu_;
    std::unordered_map<base::Uuid, std::uint64_t> scans_;
    mutable std::mutex pre_edit_mu_;
    std::unordered_map<base::Uuid, std::weak_ptr<ProjectPreEditState>> pre_edit_states_;
    std::mutex backfill_mu_;
    BackfillState backfill_;
    std::shared_ptr<IntermediateDngCells> intermediate_dngs_;

    ModelLoading model_loading_;
    // Held only for one lookup or insertion, never across a load.
    std::shared_ptr<base::AsyncSemaphore> model_cache_lock_ = base::AsyncSemaphore::make(1);
    std::unordered_map<base::Uuid, CachedModel> model_cache_;
    base::KeyedOnceCells<ModelCellKey, LoadedEditModel, ModelCellKeyHash> model_cells_;
    mutable std::mutex failures_mu_;
    std::unordered_map<base::Uuid, ModelLoadFailure> model_load_failures_;
    mutable std::mutex warm_mu_;
    std::unordered_set<base::Uuid> warm_styles_;
    mutable std::mutex hooks_mu_;
    ModelLoadedHooks hooks_;

    StyledRequestServices requests_;
    StyledQueue queue_;

    // The last window report handled and the project it named.
    struct WindowReport {
        base::Uuid project_id;
        base::Uuid active;
        std::vector<base::Uuid> window;
        friend bool operator==(const WindowReport&, const WindowReport&) = default;
    };
    mutable std::mutex registration_mu_;
    std::optional<WindowReport> last_window_report_;
    std::optional<base::Uuid> current_project_;

    base::mpsc::Sender<base::Uuid> warm_tx_;
    std::mutex warm_rx_mu_;
    std::optional<base::mpsc::Receiver<base::Uuid>> warm_rx_;  // taken by run
    std::shared_ptr<const StyledServeResources> serve_resources_;
    std::shared_ptr<base::AsyncSemaphore> serve_slots_;
    std::size_t serving_width_ = 1;
};

}  // namespace tavo::engine::pre_edit
