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

    void set_order(const ScanOrder& order) {
        order_ = order;
        sort_natural();
    }

    asio::awaitable<void> update_working_set(const PreviewHint& hint) {
        const auto find = [&] {
            return std::find_if(natural_.begin(), natural_.end(),
                                [&](const auto& g) { return g.asset.id == hint.asset_id; });
        };
        const bool same_project = project_ && *project_ == hint.project_id;
        // A photo the list does not hold was added to the project since it was loaded:
        // the list is loaded again, so that photos copied in later get their previews.
        if (!same_project || find() == natural_.end()) {
            // A failed load (no connection, a failed query) leaves everything as it was.
            auto loaded = co_await services_.load_project(hint.project_id);
            if (loaded.ok()) {
                if (!same_project)
                    TAVO_TRACE(kPreviewTarget, "New Project in preview runner: `{}`",
                               hint.project_id);
                project_ = hint.project_id;
                natural_ = std::move(*loaded);
                sort_natural();
            }
        }
        const auto found = find();
        if (found == natural_.end()) co_return;
        std::deque<data::AssetGroup> next;
        for (const std::size_t at :
             working_set_order(natural_.size(), static_cast<std::size_t>(found - natural_.begin())))
            next.push_back(natural_[at]);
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
    void sort_natural() {
        util::sort_assets_groups(
            natural_, util_field(order_.field),
            order_.descending ? util::SortOrder::Descending : util::SortOrder::Ascending);
    }

    PreviewRunnerServices& services_;
    std::optional<base::Uuid> project_;
    std::vector<data::AssetGroup> natural_;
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
