/*
 * Wraps a filter in a node that adds a sync step to its answers and forwards the precheck, route
 * descriptions and leading segment unchanged. A request runs through the inner filter first; the
 * reply to a changing method then waits while the sync callback runs on the blocking pool. The
 * node knows nothing of databases: the caller supplies the callback, and sync_library_logs does
 * the log syncing for one.
 */
#include "engine/lib/durable_changes.hpp"

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "db/pool.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::lib {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::lib";

bool may_change(http::Method method) {
    return method != http::Method::Get && method != http::Method::Head &&
           method != http::Method::Options;
}

class DurableChangesNode final : public http::FilterNode {
  public:
    DurableChangesNode(http::BoxedFilter inner, std::shared_ptr<base::BlockingPool> blocking,
                       std::function<base::Result<void>()> sync)
        : inner_(std::move(inner)), blocking_(std::move(blocking)), sync_(std::move(sync)) {}

    std::optional<http::Rejection> precheck(http::Request& request) const override {
        return inner_.precheck(request);
    }

    boost::asio::awaitable<http::Outcome> apply(http::Request& request) const override {
        auto outcome = co_await inner_.apply(request);
        // Only the method decides, not the status: a POST answered with 404 is synced too, while
        // an outcome that is no reply passes through unsynced.
        if (!may_change(request.method()) || !outcome.is_reply()) co_return outcome;
        // Syncing can wait on the disk, so it must not occupy the thread that runs this coroutine.
        auto synced = co_await base::run_blocking(
            *blocking_, [sync = sync_]() -> base::Result<void> { return sync(); },
            "sync library logs");
        if (synced.ok()) co_return outcome;
        TAVO_ERROR(kTarget, "A change may not be on the disk, its reply is an error: {}",
                   synced.error().chain());
        // The inner reply is dropped, but nothing is rolled back here.
        co_return http::Outcome(
            http::Reply::text(500, "The change could not be written to the disk"));
    }

    void describe(std::vector<http::RouteDescription>& out) const override { inner_.describe(out); }
    [[nodiscard]] std::optional<std::string_view> leading_segment() const override {
        return inner_.leading_segment();
    }

  private:
    http::BoxedFilter inner_;
    std::shared_ptr<base::BlockingPool> blocking_;
    std::function<base::Result<void>()> sync_;
};

}  // namespace

base::Result<void> sync_library_logs(const engine::db::EngineDatabase& database) {
    // The library's log goes first. The first failure returns at once, so the logs after it stay
    // unsynced by this call.
    TAVO_TRY_VOID(::tavo::db::sync_write_ahead_log(database.pool.path()));
    for (const auto& pool : database.packages.pools())
        TAVO_TRY_VOID(::tavo::db::sync_write_ahead_log(pool.path()));
    return {};
}

http::BoxedFilter with_durable_changes(http::BoxedFilter inner,
                                       std::shared_ptr<base::BlockingPool> blocking,
                                       std::function<base::Result<void>()> sync) {
    return http::BoxedFilter(std::make_shared<const DurableChangesNode>(
        std::move(inner), std::move(blocking), std::move(sync)));
}

}  // namespace tavo::engine::lib
