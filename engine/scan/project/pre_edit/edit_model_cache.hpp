#pragma once
// The styles' edit models held in memory: one per style, loaded once however many renders
// ask for it at the same time, dropped when superseded or idle, with each failed load
// counted in the back-off.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/once_cell.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"
#include "engine/scan/edit_model_loader.hpp"
#include "engine/scan/project/pre_edit/model_load_backoff.hpp"

namespace tavo::engine::scan::project::pre_edit {

// The id of one concrete model of a style: the trained version (sharelink) of a user
// style, the current version of a catalogue style.
using ModelId = base::Uuid;
// A loaded edit model; copies share it.
using LoadedEditModel = std::shared_ptr<const scan::EditModel>;

struct CachedModel {
    LoadedEditModel model;
    MonotonicInstant last_used;
    ModelId model_id;
};

// What ensure_model gives: the model (null when none could be had) and where it came
// from: "cache" when the first lookup found it, "loaded" otherwise.
struct EnsuredModel {
    LoadedEditModel model;
    std::string_view source;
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

class EditModelCache {
  public:
    // A model of a style that is not warm leaves memory once unused for this long.
    static constexpr std::chrono::seconds kIdleModelAge{300};

    // `loading.now` must be set. `backoff` counts the failed loads and outlives the cache;
    // `on_loaded` runs after each model that loaded is in the cache (and its failures are
    // forgotten), outside every lock of the cache.
    EditModelCache(ModelLoading loading, ModelLoadBackoff& backoff,
                   std::function<void(const base::Uuid& style_id)> on_loaded);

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
    // Drops the models of styles not in `warm` that nobody used for kIdleModelAge or more;
    // answers how many went.
    boost::asio::awaitable<std::size_t> sweep_idle(std::vector<base::Uuid> warm);
    // Whether the cache holds a model of the style.
    boost::asio::awaitable<bool> has_cached_model(base::Uuid style_id);
    // Forgets the style's finished or idle model loads, so that its next use loads afresh.
    void forget_style_model_cell(const base::Uuid& style_id);
    // Loads of a (style, model) pair in progress or waiting.
    [[nodiscard]] std::size_t model_load_cell_count() const { return cells_.size(); }

    // The installed loader, or null.
    [[nodiscard]] std::shared_ptr<scan::PreEditModelLoader> loader() const;
    // The context handed to every load and download.
    [[nodiscard]] const std::shared_ptr<const scan::ModelLoadContext>& load_context() const {
        return loading_.context;
    }
    [[nodiscard]] MonotonicInstant now() const { return loading_.now(); }

  private:
    boost::asio::awaitable<LoadedEditModel> load_into_cache(
        const data::PreEditStyle& style, ModelId model_id,
        const std::shared_ptr<scan::PreEditModelLoader>& loader);

    ModelLoading loading_;
    ModelLoadBackoff& backoff_;
    std::function<void(const base::Uuid&)> on_loaded_;
    // Guards `cache_`; held only for one lookup, insertion or sweep, never across a load.
    // The sweep forgets cells under it (the cell table's own lock, taken inside it only).
    std::shared_ptr<base::AsyncSemaphore> cache_lock_ = base::AsyncSemaphore::make(1);
    std::unordered_map<base::Uuid, CachedModel> cache_;
    // One load at a time per (style, model); the table locks itself.
    base::KeyedOnceCells<ModelCellKey, LoadedEditModel, ModelCellKeyHash> cells_;
};

}  // namespace tavo::engine::scan::project::pre_edit
