/*
 * Keeps one edit model per style in memory and lets concurrent requests for the same model share a
 * load. ensure_model looks in the cache first, then enters a once-cell keyed by style and model,
 * where load_into_cache looks again, loads and stores the result. The cache lock covers only the
 * short map operations, while the cell's turn covers the load, so a slow load does not hold up
 * lookups of other styles. Models that leave the map are moved into locals that outlive the lock,
 * so their destruction does not happen under it.
 */
#include "engine/scan/project/pre_edit/edit_model_cache.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "engine/scan/project/pre_edit/service_target.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

// What an initialisation attempt that produced no model hands back to the once-cell, so
// that the turn passes on; it never leaves ensure_model.
base::Error nothing_produced() { return base::Error("no edit model was produced"); }

}  // namespace

EditModelCache::EditModelCache(ModelLoading loading, ModelLoadBackoff& backoff,
                               std::function<void(const base::Uuid& style_id)> on_loaded)
    : loading_(std::move(loading)), backoff_(backoff), on_loaded_(std::move(on_loaded)) {}

// Null both without a slot and while the slot is still empty; ensure_model treats a null loader
// like an unresolvable style.
std::shared_ptr<scan::PreEditModelLoader> EditModelCache::loader() const {
    return loading_.loader_slot ? loading_.loader_slot->get() : nullptr;
}

boost::asio::awaitable<std::size_t> EditModelCache::sweep_idle(std::vector<base::Uuid> warm) {
    std::vector<CachedModel> evicted;  // the models go after the lock
    {
        auto permit = co_await cache_lock_->acquire();
        const auto at = now();
        for (auto it = cache_.begin(); it != cache_.end();) {
            const bool is_warm = std::find(warm.begin(), warm.end(), it->first) != warm.end();
            // The age limit is inclusive: a model last used at 100 s goes at 400 s but stays at
            // 399 s. An entry stamped later than this sweep's clock reading counts as in use,
            // which keeps the subtraction from going negative.
            if (!is_warm && it->second.last_used <= at &&
                at - it->second.last_used >= kIdleModelAge) {
                TAVO_INFO(kServiceTarget, "Evicting idle on-demand edit model for style {}",
                          it->first.to_hyphenated());
                // Has to precede the erase, as it reads the key through the iterator.
                forget_style_model_cell(it->first);
                evicted.push_back(std::move(it->second));
                it = cache_.erase(it);
            } else {
                ++it;
            }
        }
    }
    co_return evicted.size();
}

// Only asks: it neither renews the last use nor compares the model id, so a superseded model still
// counts as held.
boost::asio::awaitable<bool> EditModelCache::has_cached_model(base::Uuid style_id) {
    auto permit = co_await cache_lock_->acquire();
    co_return cache_.contains(style_id);
}

void EditModelCache::forget_style_model_cell(const base::Uuid& style_id) {
    // Matches on the style alone, so cells for each model id of that style are covered.
    cells_.retain_if([&](const ModelCellKey& key) { return key.style_id != style_id; });
}

boost::asio::awaitable<LoadedEditModel> EditModelCache::cached_model(base::Uuid style_id,
                                                                     ModelId model_id) {
    // Declared before the permit because locals are destroyed in reverse order: the permit goes
    // first, then the old model.
    LoadedEditModel superseded;  // released after the lock
    auto permit = co_await cache_lock_->acquire();
    auto it = cache_.find(style_id);
    if (it == cache_.end()) co_return nullptr;
    // A hit renews the last use, which is what keeps a model in use out of the idle sweep. A
    // different id drops the entry at once, so the caller has to load the model it asked for.
    if (it->second.model_id == model_id) {
        it->second.last_used = now();
        co_return it->second.model;
    }
    TAVO_INFO(kServiceTarget, "Cached model for style {} is superseded, reloading",
              style_id.to_hyphenated());
    superseded = std::move(it->second.model);
    cache_.erase(it);
    co_return nullptr;
}

boost::asio::awaitable<EnsuredModel> EditModelCache::ensure_model(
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

    // The model id is part of the key, so a request for a new version does not join a load of the
    // old one still under way.
    const ModelCellKey key{style.style_id, *model_id};
    auto cell = cells_.get_or_create(key);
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
    // After a success the predicate is false whatever the count, since later callers find the
    // model in the cache. After a failure it depends on the holders: false with two, true with
    // three.
    cells_.release(key, cell, [produced](long holders) { return !produced && holders > 2; });
    cell.reset();
    co_return EnsuredModel{std::move(model), "loaded"};
}

// Runs while the caller holds the cell's turn. The reference parameters live in ensure_model's
// frame, which waits for this coroutine.
boost::asio::awaitable<LoadedEditModel> EditModelCache::load_into_cache(
    const data::PreEditStyle& style, ModelId model_id,
    const std::shared_ptr<scan::PreEditModelLoader>& loader) {
    // A warm task or another request may have filled the cache while this one waited.
    if (auto hit = co_await cached_model(style.style_id, model_id)) co_return hit;

    const auto style_text = style.style_id.to_hyphenated();
    const auto started = now();
    // The cache lock is not held here, so other styles can be looked up or swept during a long
    // load.
    auto loaded = co_await loader->load_model(style, loading_.context);
    if (!loaded.ok()) {
        TAVO_WARN(kServiceTarget, "Loading model for style {} failed: {}", style_text,
                  loaded.error().chain());
        backoff_.record_failure(style.style_id);
        co_return nullptr;
    }
    // A load that succeeds with a null model is not counted in the back-off, nor does it clear
    // earlier failures.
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
        auto permit = co_await cache_lock_->acquire();
        auto& entry = cache_[style.style_id];
        // For a style without an entry, operator[] has just made an empty one, so the exchange
        // hands back an empty model.
        replaced = std::exchange(entry, CachedModel{model, finished, model_id});
    }
    backoff_.clear(style.style_id);
    // Comes after the lock's scope because the semaphore has a single permit: a callback that
    // waited for the cache under it would never get its turn. By now the model can be found and
    // the style's failures are cleared.
    if (on_loaded_) on_loaded_(style.style_id);
    co_return model;
}

}  // namespace tavo::engine::scan::project::pre_edit
