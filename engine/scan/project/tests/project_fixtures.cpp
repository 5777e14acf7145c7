/*
 * Stands in for the per-photo scan in project scan tests. A job put in the context's asset queue
 * reaches the fake runner, which records it, takes the photo's next scripted answer and spawns a
 * coroutine that waits, stores a status if one is reached, and completes the job or drops it. The
 * harness owns the database, notifier, context and runner; its run() drives the work and the
 * runner on one io_context and closes the queue when the work ends. Events gather in the harness's
 * receiver until a test drains them.
 */
#include "engine/scan/project/tests/project_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "query/scan_status.hpp"

namespace tavo::engine::scan::project::testing {
namespace {

namespace asio = boost::asio;

// Parameters are taken by value because the coroutine is detached and outlives the runner's loop
// turn that spawned it.
asio::awaitable<void> answer(AssetScanTask job, ScriptedAnswer scripted,
                             ::tavo::db::ConnectionPool pool) {
    // The delay comes before the other choices, so a dropped or failing answer can be late too.
    if (scripted.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, scripted.delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // A drop wins over an error or status. Moving the sender into a local destroys it at
    // co_return, so the waiting side sees it go without an answer.
    if (scripted.drop) {
        auto dropped = std::move(job.completion);
        co_return;
    }
    AssetScanCompletion completion{job.group, std::nullopt};
    if (scripted.error) {
        // An error leaves the group as it was sent and stores nothing.
        completion.error = scripted.error;
    } else {
        // Without a scripted status the target's bits are added: status 1 with target 2 leaves 3.
        completion.group.asset.status =
            scripted.status ? *scripted.status : job.group.asset.status | job.target;
        // The stored status follows, as the per-photo scan writes it.
        if (auto conn = pool.get(); conn.ok()) {
            // Written before the completion is sent, so whoever receives it can already read the
            // new status. If no connection is to be had, the completion still goes out.
            const base::Uuid ids[] = {job.asset_id};
            (void)query::scan_status::set_assets_scan_status(**conn, ids,
                                                             completion.group.asset.status);
        }
    }
    job.completion.send(std::move(completion));
}

}  // namespace

ScriptedAnswer ScriptedAnswer::failing(base::Error error) {
    ScriptedAnswer a;
    a.error = std::move(error);
    return a;
}
ScriptedAnswer ScriptedAnswer::reaching(data::AssetStatus status) {
    ScriptedAnswer a;
    a.status = status;
    return a;
}
ScriptedAnswer ScriptedAnswer::dropped() {
    ScriptedAnswer a;
    a.drop = true;
    return a;
}
ScriptedAnswer ScriptedAnswer::delayed(std::chrono::milliseconds delay) {
    ScriptedAnswer a;
    a.delay = delay;
    return a;
}

// The number is padded to four digits, so 7 gives "/shoot/IMG_0007" and path order follows number
// order. store() reads n back from one byte of the id, so n must stay within 255 there.
data::AssetGroup photo(int n, data::AssetStatus status) {
    data::AssetGroup group;
    group.asset.id = uid(n);
    group.asset.project_id = uid(1);
    group.asset.path = fmt::format("/shoot/IMG_{:04}", n);
    group.asset.status = status;
    return group;
}

// Replaces whatever answers were left for the photo; it does not append.
void FakeRunner::script(const base::Uuid& id, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mu_);
    scripts_[id] = std::move(answers);
}

std::vector<SeenTrip> FakeRunner::trips() const {
    std::lock_guard lock(mu_);
    return trips_;
}

asio::awaitable<void> FakeRunner::run() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto received = co_await base::async_recv(jobs_);
        if (!received.ok()) co_return;
        AssetScanTask job = std::move(received).value();
        // Copied out now, because the job is moved into answer() below.
        const SeenTrip trip{job.asset_id, job.group.asset.status, job.target, job.sample_member};
        ScriptedAnswer scripted;
        {
            std::lock_guard lock(mu_);
            trips_.push_back(trip);
            // A photo without a script gets an empty list here and so the default answer: its
            // target reached at once.
            auto& queue = scripts_[job.asset_id];
            if (!queue.empty()) {
                // One answer is used up per trip, front first; with two scripted, the third trip
                // gets the default.
                scripted = queue.front();
                queue.erase(queue.begin());
            }
        }
        // Called after the lock is released, so the callback may itself call trips() or script().
        if (on_trip) on_trip(trip);
        // Spawned and not awaited, so a delayed answer does not hold up the next job, and answers
        // can overtake each other.
        asio::co_spawn(executor, answer(std::move(job), std::move(scripted), pool), asio::detached);
    }
}

namespace {
db::DbPoolOptions quick_pool() {
    auto options = query::testing::TestDb::small_pool();  // two; the test holds one
    options.pool.connection_timeout = std::chrono::seconds(2);
    return options;
}
}  // namespace

db::DbPoolOptions roomy_pool() {
    auto options = query::testing::TestDb::small_pool();
    options.pool.max_size = 6;
    return options;
}

ProjectScanHarness::ProjectScanHarness() : ProjectScanHarness(quick_pool()) {}

// Members are built in declaration order: the notifier needs the shutdown token, and the receiver
// needs the notifier.
ProjectScanHarness::ProjectScanHarness(db::DbPoolOptions options)
    : db(std::move(options)),
      notifier(sse::SseNotifier::create(shutdown.token())),
      receiver(notifier->sender().subscribe()) {
    db.project(1);
    context = scan::testing::make_context(db.pool(), notifier);
    context->blocking = blocking_pool();
    auto [jobs_tx, jobs_rx] = base::mpsc::bounded<AssetScanTask>(1);
    context->asset_queue = std::move(jobs_tx);
    context->model_warmup->ready = true;
    runner = std::make_unique<FakeRunner>(std::move(jobs_rx), db.pool());
}

void ProjectScanHarness::store(const std::vector<data::AssetGroup>& photos) {
    for (const auto& group : photos) {
        const int n = static_cast<int>(group.asset.id.bytes()[0]);
        db.asset(n, 1, group.asset.path);
        db.exec(fmt::format("UPDATE assets SET status = {} WHERE id = {}",
                            group.asset.status.to_i32(), query::testing::lit(n)));
    }
}

void ProjectScanHarness::run(const std::function<asio::awaitable<void>()>& work) {
    asio::io_context io;
    asio::co_spawn(io, runner->run(), asio::detached);
    auto context_ref = context;
    asio::co_spawn(
        io,
        [work, context_ref]() -> asio::awaitable<void> {
            co_await work();
            context_ref->asset_queue.close();  // ends the runner
        },
        [](const std::exception_ptr& e) {
            if (e) std::rethrow_exception(e);
        });
    // Returns when no work is left or at the limit. At the limit the unfinished coroutines go with
    // the io_context, and results they should have set stay unset.
    io.run_for(scan::testing::kHang);
    // The reports the run queued on its blocking pool are out before the test reads them:
    // a pool runs what is queued before it goes. The next run gets a fresh one.
    context->blocking = blocking_pool();
}

std::shared_ptr<base::BlockingPool> ProjectScanHarness::blocking_pool() {
    return std::make_shared<base::BlockingPool>(std::string(kBlockingPoolName),
                                                kScanBlockingThreads);
}

// Drains the receiver, so events read here are not returned again.
std::vector<std::pair<std::string, nlohmann::json>> ProjectScanHarness::events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto r = receiver.try_recv(); r.ok(); r = receiver.try_recv()) {
        out.emplace_back(r->name,
                         nlohmann::json::parse(http::serialize_jsonapi_document(r->document)));
    }
    return out;
}

// Works on a list already taken from events() and keeps its order. Status events without the
// attribute are passed over; each document must have data and attributes, since const access does
// not create them.
std::vector<std::uint64_t> ProjectScanHarness::counts(
    const std::vector<std::pair<std::string, nlohmann::json>>& sent,
    const std::string& attribute) const {
    std::vector<std::uint64_t> out;
    for (const auto& [name, document] : sent) {
        if (name != "project_status_changed") continue;
        const auto& attributes = document["data"]["attributes"];
        if (attributes.contains(attribute))
            out.push_back(attributes[attribute].get<std::uint64_t>());
    }
    return out;
}

}  // namespace tavo::engine::scan::project::testing
