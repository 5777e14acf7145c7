#include "engine/scan/project/pre_edit/styled_render_service.hpp"

#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/scan/project/pre_edit/state.hpp"

namespace tavo::engine::pre_edit {

namespace {

// What an initialisation attempt that produced no model hands back to the once-cell, so
// that the turn passes on; it never leaves ensure_model.
base::Error nothing_produced() { return base::Error("no edit model was produced"); }

std::chrono::seconds backoff_for(std::uint32_t failures) {
    if (failures <= 1) return std::chrono::seconds(5);
    if (failures == 2) return std::chrono::seconds(30);
    if (failures == 3) return std::chrono::seconds(120);
    return std::chrono::seconds(600);
}

}  // namespace

StyledRenderService::StyledRenderService(std::shared_ptr<IntermediateDngCells> intermediate_dngs,
                                         ModelLoading model_loading)
    : intermediate_dngs_(std::move(intermediate_dngs)), model_loading_(std::move(model_loading)) {
    if (!model_loading_.now) model_loading_.now = [] { return std::chrono::steady_clock::now(); };
}

ScanRegistration& ScanRegistration::operator=(ScanRegistration&& other) noexcept {
    if (this != &other) {
        end();
        service_ = std::move(other.service_);
        project_id_ = other.project_id_;
    }
    return *this;
}

void ScanRegistration::end() {
    if (auto service = std::exchange(service_, nullptr)) service->end_project(project_id_);
}

ScanRegistration StyledRenderService::begin_project(const base::Uuid& project_id) {
    {
        std::lock_guard lock(scans_mu_);
        ++scans_[project_id];
    }
    return ScanRegistration(shared_from_this(), project_id);
}

void StyledRenderService::end_project(const base::Uuid& project_id) {
    {
        std::lock_guard lock(scans_mu_);
        auto it = scans_.find(project_id);
        if (it != scans_.end() && --it->second == 0) scans_.erase(it);
    }
    // The scan may have added photos or changed their renders.
    reset_backfill();
}

bool StyledRenderService::project_is_scanning(const base::Uuid& project_id) const {
    std::lock_guard lock(scans_mu_);
    return scans_.contains(project_id);
}

void StyledRenderService::register_pre_edit_state(
    const std::shared_ptr<ProjectPreEditState>& state) {
    TAVO_DEBUG(kServiceTarget, "Registered pre-edit pass for project {}: style {} x {} assets",
               state->project_id.to_hyphenated(), state->style_id().to_hyphenated(),
               state->raw_files.size());
    std::weak_ptr<ProjectPreEditState> replaced;  // released after the lock
    std::lock_guard lock(pre_edit_mu_);
    auto& entry = pre_edit_states_[state->project_id];
    replaced = std::exchange(entry, state);
}

void StyledRenderService::deregister_pre_edit_state(
    const std::shared_ptr<ProjectPreEditState>& state) {
    reset_backfill();
    std::lock_guard lock(pre_edit_mu_);
    auto it = pre_edit_states_.find(state->project_id);
    if (it == pre_edit_states_.end()) return;
    // Identity, not contents: a newer pass of the project keeps its entry. A released
    // entry can no longer be compared and is not this state either.
    if (it->second.owner_before(state) || state.owner_before(it->second)) return;
    pre_edit_states_.erase(it);
    // Registry lock first, cell table second: no other path takes them the other way.
    intermediate_dngs_->retain_intermediate_dng_cells({});
    TAVO_DEBUG(kServiceTarget, "Deregistered pre-edit pass for project {}",
               state->project_id.to_hyphenated());
}

std::shared_ptr<ProjectPreEditState> StyledRenderService::registered_pre_edit_context(
    const base::Uuid& project_id) const {
    std::lock_guard lock(pre_edit_mu_);
    auto it = pre_edit_states_.find(project_id);
    return it == pre_edit_states_.end() ? nullptr : it->second.lock();
}

void StyledRenderService::reset_backfill() {
    BackfillState dropped;  // its lists go after the lock
    std::lock_guard lock(backfill_mu_);
    dropped = std::exchange(backfill_, BackfillState{});
}

IntermediateDngCells::CellPtr StyledRenderService::once_cell(const base::Uuid& project_id,
                                                             const base::Uuid& asset_id) {
    return intermediate_dngs_->intermediate_dng_cell(project_id, asset_id);
}

void StyledRenderService::evict_idle_once_cells(const base::Uuid& project_id) {
    intermediate_dngs_->evict_idle(project_id);
}

std::size_t StyledRenderService::once_cell_count(const base::Uuid& project_id) const {
    return intermediate_dngs_->cell_count(project_id);
}

boost::asio::awaitable<LoadedEditModel> StyledRenderService::cached_model(base::Uuid style_id,
                                                                          ModelId model_id) {
    LoadedEditModel superseded;  // released after the lock
    auto permit = co_await model_cache_lock_->acquire();
    auto it = model_cache_.find(style_id);
    if (it == model_cache_.end()) co_return nullptr;
    if (it->second.model_id == model_id) {
        it->second.last_used = now();
        co_return it->second.model;
    }
    TAVO_INFO(kServiceTarget, "Cached model for style {} is superseded, reloading",
              style_id.to_hyphenated());
    superseded = std::move(it->second.model);
    model_cache_.erase(it);
    co_return nullptr;
}

boost::asio::awaitable<EnsuredModel> StyledRenderService::ensure_model(
    data::PreEditStyle style, std::shared_ptr<scan::PreEditModelLoader> loader) {
    const auto style_text = style.style_id.to_hyphenated();
    const auto model_id = loader ? loader->model_identifier(style) : std::nullopt;
    if (!model_id) {
        TAVO_WARN(kServiceTarget, "Style {} has no resolvable model, skipping", style_text);
        co_return EnsuredModel{nullptr, "loaded"};
    }
    if (auto hit = co_await cached_model(style.style_id, *model_id)) {
        co_return EnsuredModel{std::move(hit), "cache"};
    }

    const ModelCellKey key{style.style_id, *model_id};
    auto cell = model_cells_.get_or_create(key);
    // The cell's turn is held across the whole attempt: that is what makes the load
    // single-flight. An attempt that gives no model hands the turn to the next waiter.
    auto value = co_await cell->get_or_try_init(
        [&]() -> boost::asio::awaitable<base::Result<LoadedEditModel>> {
            auto model = co_await load_into_cache(style, *model_id, loader);
            if (!model) co_return nothing_produced();
            co_return model;
        });
    LoadedEditModel model = value.ok() ? *value : nullptr;
    const bool produced = model != nullptr;
    model_cells_.release(key, cell, [produced](long holders) { return !produced && holders > 2; });
    cell.reset();
    co_return EnsuredModel{std::move(model), "loaded"};
}

boost::asio::awaitable<LoadedEditModel> StyledRenderService::load_into_cache(
    const data::PreEditStyle& style, ModelId model_id,
    const std::shared_ptr<scan::PreEditModelLoader>& loader) {
    // A warm task or another request may have filled the cache while this one waited.
    if (auto hit = co_await cached_model(style.style_id, model_id)) co_return hit;

    const auto style_text = style.style_id.to_hyphenated();
    const auto started = now();
    auto loaded = co_await loader->load_model(style, model_loading_.context);
    if (!loaded.ok()) {
        TAVO_WARN(kServiceTarget, "Loading model for style {} failed: {}", style_text,
                  loaded.error().chain());
        record_model_load_failure(style.style_id);
        co_return nullptr;
    }
    if (!*loaded) {
        TAVO_WARN(kServiceTarget, "Style {} is not resolvable", style_text);
        co_return nullptr;
    }
    const auto finished = now();
    TAVO_INFO(kServiceTarget, "edit model for style {} loaded in {}ms", style_text,
              std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count());
    LoadedEditModel model = *loaded;
    {
        CachedModel replaced;  // an older entry's model goes after the lock
        auto permit = co_await model_cache_lock_->acquire();
        auto& entry = model_cache_[style.style_id];
        replaced = std::exchange(entry, CachedModel{model, finished, model_id});
    }
    after_model_loaded(style.style_id);
    co_return model;
}

void StyledRenderService::after_model_loaded(const base::Uuid& style_id) {
    {
        std::lock_guard lock(failures_mu_);
        model_load_failures_.erase(style_id);
    }
    ModelLoadedHooks hooks;
    {
        std::lock_guard lock(hooks_mu_);
        hooks = hooks_;
    }
    if (hooks.clear_render_failures_for_style) hooks.clear_render_failures_for_style(style_id);
    if (hooks.forget_persisted_styles) hooks.forget_persisted_styles();
    reset_backfill();
    if (hooks.reset_backfill) hooks.reset_backfill();
}

boost::asio::awaitable<void> StyledRenderService::warm_style(data::PreEditStyle style) {
    const auto style_text = style.style_id.to_hyphenated();
    bool hold_in_memory = false;
    {
        std::lock_guard lock(warm_mu_);
        hold_in_memory = warm_styles_.contains(style.style_id);
    }
    auto loader = model_loader();
    if (hold_in_memory) {
        if (!loader) {
            TAVO_DEBUG(kServiceTarget, "Not warming style {}: no edit model loader yet",
                       style_text);
            co_return;
        }
        (void)co_await ensure_model(std::move(style), std::move(loader));
        co_return;
    }
    if (!loader) co_return;
    if (loader->is_model_cached(style) || model_failed_recently(style.style_id)) co_return;
    TAVO_INFO(kServiceTarget, "Downloading edit model for style {} ahead of use", style_text);
    auto done = co_await loader->download_model(style, model_loading_.context);
    if (!done.ok()) {
        TAVO_WARN(kServiceTarget, "Failed to download edit model for style {} ahead of use: {}",
                  style_text, done.error().chain());
    }
}

void StyledRenderService::replace_warm_styles(std::vector<base::Uuid> style_ids) {
    std::lock_guard lock(warm_mu_);
    warm_styles_ = std::unordered_set<base::Uuid>(style_ids.begin(), style_ids.end());
}

void StyledRenderService::record_model_load_failure(const base::Uuid& style_id) {
    const auto at = now();
    std::lock_guard lock(failures_mu_);
    auto& failure = model_load_failures_[style_id];
    failure.last_failure = at;
    ++failure.count;
}

bool StyledRenderService::model_failed_recently(const base::Uuid& style_id) const {
    const auto at = now();
    std::lock_guard lock(failures_mu_);
    auto it = model_load_failures_.find(style_id);
    if (it == model_load_failures_.end() || it->second.count == 0) return false;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(at - it->second.last_failure);
    return age < backoff_for(it->second.count);
}

std::optional<ModelLoadFailure> StyledRenderService::model_load_failure(
    const base::Uuid& style_id) const {
    std::lock_guard lock(failures_mu_);
    auto it = model_load_failures_.find(style_id);
    if (it == model_load_failures_.end()) return std::nullopt;
    return it->second;
}

void StyledRenderService::set_model_loaded_hooks(ModelLoadedHooks hooks) {
    std::lock_guard lock(hooks_mu_);
    hooks_ = std::move(hooks);
}

std::shared_ptr<scan::PreEditModelLoader> StyledRenderService::model_loader() const {
    return model_loading_.loader_slot ? model_loading_.loader_slot->get() : nullptr;
}

}  // namespace tavo::engine::pre_edit
