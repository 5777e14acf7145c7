#include "engine/scan/asset/preview_runner.hpp"

#include <algorithm>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"
#include "engine/scan/asset/preview_generation.hpp"
#include "engine/util/sort.hpp"
#include "query/asset_groups.hpp"

namespace tavo::engine::scan::asset {
namespace {

namespace asio = boost::asio;

util::SortField util_field(SortField field) {
    return static_cast<util::SortField>(static_cast<std::uint8_t>(field));
}

// The runner's own state; nothing else touches it.
class RunnerState {
  public:
    explicit RunnerState(PreviewRunnerServices& services) : services_(services) {}

    // Sorting takes the photos' whole records, which the list does not keep (a large
    // project's would hold megabytes for as long as it is open): the list is loaded and
    // sorted again at the next hint.
    void set_order(const ScanOrder& order) {
        order_ = order;
        sorted_ = false;
    }

    asio::awaitable<void> update_working_set(const PreviewHint& hint) {
        const auto find = [&] {
            return std::find(natural_.begin(), natural_.end(), hint.asset_id);
        };
        const bool same_project = project_ && *project_ == hint.project_id;
        // A photo the list does not hold was added to the project since it was loaded:
        // the list is loaded again, so that photos copied in later get their previews.
        if (!same_project || !sorted_ || find() == natural_.end()) {
            // A failed load (no connection, a failed query) leaves everything as it was,
            // the list in the order it had.
            auto loaded = co_await services_.load_project(hint.project_id);
            if (loaded.ok()) {
                if (!same_project)
                    TAVO_TRACE(kPreviewTarget, "New Project in preview runner: `{}`",
                               hint.project_id);
                project_ = hint.project_id;
                natural_ = sorted_ids(std::move(*loaded));
                sorted_ = true;
            }
        }
        const auto found = find();
        if (found == natural_.end()) co_return;
        std::vector<base::Uuid> ids;
        for (const std::size_t at :
             working_set_order(natural_.size(), static_cast<std::size_t>(found - natural_.begin())))
            ids.push_back(natural_[at]);
        // Loaded now, so the renders see the photos as they are stored; a failed load keeps
        // the working set there is.
        auto groups = co_await services_.load_groups(ids);
        if (!groups.ok()) co_return;
        std::deque<data::AssetGroup> next;
        // The groups come in the store's order: put back into the working set's. A photo
        // removed since the list was loaded has no group and is skipped.
        for (const auto& id : ids) {
            const auto group = std::find_if(groups->begin(), groups->end(),
                                            [&](const auto& g) { return g.asset.id == id; });
            if (group != groups->end()) next.push_back(std::move(*group));
        }
        TAVO_TRACE(kPreviewTarget, "Created new working set with `{}` assets", next.size());
        working_ = std::move(next);
    }

    std::optional<data::AssetGroup> take_front() {
        if (working_.empty()) return std::nullopt;
        data::AssetGroup front = std::move(working_.front());
        working_.pop_front();
        return front;
    }
    [[nodiscard]] bool has_work() const { return !working_.empty(); }

  private:
    // The photos' ids in the current order; their records go with `groups`.
    [[nodiscard]] std::vector<base::Uuid> sorted_ids(std::vector<data::AssetGroup> groups) const {
        util::sort_assets_groups(
            groups, util_field(order_.field),
            order_.descending ? util::SortOrder::Descending : util::SortOrder::Ascending);
        std::vector<base::Uuid> ids;
        ids.reserve(groups.size());
        for (const auto& g : groups) ids.push_back(g.asset.id);
        return ids;
    }

    PreviewRunnerServices& services_;
    std::optional<base::Uuid> project_;
    std::vector<base::Uuid> natural_;
    bool sorted_ = false;  // whether `natural_` follows `order_`
    std::deque<data::AssetGroup> working_;
    ScanOrder order_{};
};

}  // namespace

std::vector<std::size_t> working_set_order(std::size_t count, std::size_t active,
                                           std::size_t limit) {
    std::vector<std::size_t> out;
    if (active >= count || limit == 0) return out;
    out.push_back(active);
    for (std::size_t step = 1; out.size() < limit; ++step) {
        const bool before = step <= active;
        const bool after = active + step < count;
        if (!before && !after) break;
        if (before) out.push_back(active - step);
        if (after && out.size() < limit) out.push_back(active + step);
    }
    return out;
}

PreviewRunnerServices PreviewRunnerServices::from(std::shared_ptr<const PreviewEnv> env) {
    PreviewRunnerServices services;
    services.load_project =
        [env](
            base::Uuid project_id) -> asio::awaitable<base::Result<std::vector<data::AssetGroup>>> {
        auto loaded_job = [pool = env->pool,
                           project_id]() mutable -> base::Result<std::vector<data::AssetGroup>> {
            auto conn = pool.get();
            if (!conn.ok()) return std::move(conn).error();
            return query::asset_groups::load_project_asset_groups(**conn, project_id);
        };
        auto loaded = co_await base::run_blocking(*env->blocking, std::move(loaded_job),
                                                  "load_project_asset_groups");
        co_return loaded;
    };
    services.load_groups = [env](std::vector<base::Uuid> asset_ids)
        -> asio::awaitable<base::Result<std::vector<data::AssetGroup>>> {
        auto loaded_job = [pool = env->pool, asset_ids = std::move(asset_ids)]() mutable
            -> base::Result<std::vector<data::AssetGroup>> {
            auto conn = pool.get();
            if (!conn.ok()) return std::move(conn).error();
            return query::asset_groups::load_asset_groups(**conn, asset_ids);
        };
        auto loaded =
            co_await base::run_blocking(*env->blocking, std::move(loaded_job), "load_asset_groups");
        co_return loaded;
    };
    services.generate = [env](data::AssetGroup group) -> asio::awaitable<base::Result<void>> {
        co_return co_await asset::generate(env, std::move(group));
    };
    return services;
}

asio::awaitable<base::Error> preview_runner(base::mpsc::Receiver<PreviewHint> hints,
                                            base::watch::Receiver<ScanOrder> sort_rx,
                                            PreviewRunnerServices services) {
    RunnerState state(services);
    // The renders' one-slot queue: the next photo is committed as soon as the one before
    // it is taken out, so a new working set applies from the photo after it. Only this
    // task fills and empties it.
    std::optional<data::AssetGroup> next_render;

    for (;;) {
        for (;;) {
            std::vector<base::EventKey> keys{base::EventKey(sort_rx.event()),
                                             base::EventKey(hints.readable_event())};
            // (a) The sort order.
            const auto sort = sort_rx.try_changed();
            if (sort == base::RecvStatus::Closed) {
                TAVO_INFO(kPreviewTarget, "Aborting preview_runner, sort_rx is closed");
                co_return base::Error("the sender of sort_rx is dropped");
            }
            if (sort == base::RecvStatus::Value) {
                state.set_order(sort_rx.borrow());
                break;
            }
            // (b) The hints, all that are queued.
            auto hint = hints.try_recv();
            if (hint.status() == base::RecvStatus::Closed)
                co_return base::Error("Preview_runner channel closed");
            if (hint.ok()) {
                co_await state.update_working_set(hint.value());
                TAVO_TRACE(kPreviewTarget, "draining next messages");
                for (;;) {
                    auto more = hints.try_recv();
                    if (more.status() == base::RecvStatus::Closed)
                        co_return base::Error("Preview_runner channel closed");
                    if (!more.ok()) break;
                    co_await state.update_working_set(more.value());
                }
                break;
            }
            // (c) The next render.
            if (next_render) {
                data::AssetGroup group = std::move(*next_render);
                next_render.reset();
                TAVO_TRACE(kPreviewTarget, "generating preview");
                auto generated = co_await services.generate(std::move(group));
                if (!generated.ok())
                    TAVO_WARN(kPreviewTarget, "generating preview in worker with err: `{}`",
                              generated.error().message());
                if (auto front = state.take_front()) {
                    TAVO_TRACE(kPreviewTarget, "keeping busy");
                    next_render = std::move(*front);
                }
                break;
            }
            co_await base::async_wait_any(std::move(keys));
        }
        TAVO_TRACE(kPreviewTarget, "trying to push next asset");
        if (!next_render && state.has_work()) {
            next_render = state.take_front();
            TAVO_DEBUG(kPreviewTarget, "Pushed natural asset");
        }
    }
}

}  // namespace tavo::engine::scan::asset
