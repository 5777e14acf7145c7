#pragma once
// The part of the automatic pre-edit's styled-render service that other
// subsystems consult: which projects are being scanned and which have a pre-edit pass
// running (the backfill leaves both alone), the cached
// intermediate DNG files of each project's renders, and the styles' edit models held in
// memory (one per style, loaded once however many renders ask for it at the same time,
// with a back-off for styles whose model fails to load).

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
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/once_cell.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/edit_model_loader.hpp"
#include "engine/scan/project/pre_edit/once_cells.hpp"

namespace tavo::engine::pre_edit {

class StyledRenderService;
struct ProjectPreEditState;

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

// What the service does to its other bookkeeping once a style's model has loaded: the
// renders that failed for want of it may be tried again, and the styles it remembers as
// written for each project are read afresh. Unset hooks do nothing.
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

class StyledRenderService : public std::enable_shared_from_this<StyledRenderService> {
  public:
    // The intermediate-DNG table every render of the engine shares; without one given,
    // a table without settings (nothing can be produced through it).
    StyledRenderService() : StyledRenderService(std::make_shared<IntermediateDngCells>()) {}
    explicit StyledRenderService(std::shared_ptr<IntermediateDngCells> intermediate_dngs,
                                 ModelLoading model_loading = {});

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
    // Loads of a (style, model) pair in progress or waiting.
    [[nodiscard]] std::size_t model_load_cell_count() const { return model_cells_.size(); }
    void set_model_loaded_hooks(ModelLoadedHooks hooks);
    // The installed loader, or null.
    [[nodiscard]] std::shared_ptr<scan::PreEditModelLoader> model_loader() const;

  private:
    [[nodiscard]] MonotonicInstant now() const { return model_loading_.now(); }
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
};

}  // namespace tavo::engine::pre_edit
