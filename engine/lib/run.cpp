#include "engine/lib/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "db/safe_migrate.hpp"
#include "engine/http/server.hpp"
#include "engine/lib/app_state.hpp"
#include "engine/lib/capability_seed.hpp"
#include "engine/lib/startup_db.hpp"
#include "engine/lib/startup_jobs.hpp"
#include "engine/lib/startup_process.hpp"
#include "engine/lib/unclean_start.hpp"
#include "engine/scan/duplicates.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/sse/system_events.hpp"
#include "engine/util/tracing/tracing.hpp"
#include "ml/model_delivery/delivery.hpp"
#include "os/threads.hpp"
#include "rurerizivo/catalog_child.hpp"

namespace tavo::engine::lib {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_revera_engin::lib";

// One worker per processor the engine may run on, not per processor of the machine.
std::size_t default_workers() { return os::granted_processors(); }

ml::model_delivery::DeliveryConfig delivery_config(const StartupSettings& settings) {
    const ModelDeliveryConfig& md = settings.model_delivery;
    return {md.manifest_path, md.platform, md.artifacts_base_url, md.access_token,
            model_dirs_from(md.roots)};
}

}  // namespace

namespace {

// The engine's own stop signal: it fires with the caller's, and also when start-up fails
// after background loops have begun, which wait on it and must end before the pools that
// run them go.
class EngineStop {
  public:
    explicit EngineStop(base::StopToken outer) : outer_(std::move(outer)) {
        forward_ = std::thread([this] {
            const auto event = outer_.event();
            for (;;) {
                const auto key = event->prepare();
                if (outer_.stop_requested()) {
                    source_.request_stop();
                    return;
                }
                if (leaving_.load(std::memory_order_acquire)) return;
                event->wait(key);
            }
        });
    }
    EngineStop(const EngineStop&) = delete;
    EngineStop& operator=(const EngineStop&) = delete;
    ~EngineStop() {
        // Every waiter on the caller's signal checks it again after a wake, so this wake
        // ends only the forwarding thread.
        leaving_.store(true, std::memory_order_release);
        outer_.event()->notify_all();
        forward_.join();
    }

    [[nodiscard]] base::StopToken token() const { return source_.token(); }
    void request_stop() { source_.request_stop(); }

  private:
    base::StopToken outer_;
    base::StopSource source_;
    std::atomic<bool> leaving_{false};
    std::thread forward_;
};

}  // namespace

base::Result<void> run(StartupSettings settings, base::StopToken caller_stop, RunHooks hooks) {
    // An engine run again in a process where an earlier one stopped may read catalogs again.
    rurerizivo::allow_catalog_children_again();
    EngineStop stopping(std::move(caller_stop));
    const base::StopToken shutdown = stopping.token();
    base::ThreadPool request_pool("tavo-revera-engin-request-worker", default_workers());
    base::ThreadPool ml_pool("tavo-revera-engin-ml-worker", default_workers(), 10);
    const unsigned width = styled_lane_width();
    base::ThreadPool lane_pool("tavo-revera-engin-lane-worker", 2 * width + 2);
    std::optional<AppState> state;

    // Nothing is kept for a client that has not subscribed yet; every stream ends with
    // the shutdown signal.
    auto notifier = sse::SseNotifier::create(shutdown);
    auto capabilities =
        std::make_shared<capabilities::Capabilities>(capabilities::PlatformInfo::current());
    // The first capability state comes from the model files already on disk; model
    // delivery keeps it current from then on.
    sse::notify_capability_changed(*notifier,
                                   seed_capabilities(*capabilities, settings.model_delivery.roots));

    // Start-up work blocks (database, files), so it runs as one job on the request pool
    // while the main thread waits for it.
    RouteBuildInputs inputs{capabilities,
                            notifier,
                            request_pool.executor(),
                            ml_pool.executor(),
                            lane_pool.executor(),
                            shutdown,
                            std::nullopt};
    std::promise<base::Result<AppState>> built;
    boost::asio::post(request_pool.executor(),
                      [&] { built.set_value(build_routes(settings, std::move(inputs))); });
    // Ends what was started, whether the engine served or start-up failed part way: the
    // loops see the stop, the pools run dry and stop, and the state goes last.
    auto wind_down = [&] {
        stopping.request_stop();
        if (state) state->tree = {};
        notifier.reset();
        // The background loops end on the stop: give the pools a short while to run dry, so
        // those loops finish and free their frames. Whatever is still unfinished then (a loop
        // that waits for a timer or a channel) is dropped with its pool; blocking work in
        // progress finishes when the state's blocking pool goes.
        lane_pool.release();
        request_pool.release();
        ml_pool.release();
        const auto dry_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!(lane_pool.context().stopped() && request_pool.context().stopped() &&
                 ml_pool.context().stopped()) &&
               std::chrono::steady_clock::now() < dry_deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        lane_pool.stop();
        lane_pool.join();
        request_pool.stop();
        request_pool.join();
        ml_pool.stop();
        ml_pool.join();
        // A duplicate pass on the scans' blocking threads saw the stop and ends after the
        // photo it segments; the models and the database it uses go only once it has.
        if (!scan::wait_for_duplicate_passes(std::chrono::seconds(30))) {
            TAVO_WARN(kTarget, "a duplicate pass was still running 30 s after the stop");
        }
        // So does a photo's pass, or a scan's database work, on the scans' own blocking
        // threads: its end wakes the coroutine that waited for it through the pool that ran
        // that coroutine, which must still be there.
        if (!scan::wait_for_scan_blocking_work(std::chrono::seconds(30))) {
            TAVO_WARN(kTarget,
                      "scan work was still running on blocking threads 30 s after the stop");
        }
        // The scans' threads run below the engine's others. Ended here once idle, none of them
        // is the process's last thread at exit, the one that frees all its memory: beside a
        // busy program that would take a background thread's share of a core.
        scan::photo_scan_blocking_pool()->end_idle_workers();
        scan::shared_scan_blocking_pool()->end_idle_workers();
        // The state goes after the pools have stopped: its blocking pool waits for a start-up
        // job still running (the inference engine may still be building), which may yet hand
        // tasks to the stopped request pool, where they are dropped, and for the renders,
        // sweeps and database work still writing under the engine's folders.
        if (state) {
            (void)shut_down(std::move(*state), std::chrono::seconds(30));
            state.reset();
        }
    };
    auto built_state = built.get_future().get();
    if (!built_state.ok()) {
        wind_down();
        return std::move(built_state).error();
    }
    state.emplace(std::move(*built_state));
    // So that the first edit does not wait for the converter's download.
    spawn_pre_download_dng_converter(request_pool.executor(), settings.edit_environment);

    // Model delivery loads its manifest before serving starts; a manifest it cannot use
    // ends the engine (already logged as fatal). The loop keeps the capabilities current
    // from the state the seed above announced, so a model already on disk is not announced
    // twice, and it ends with the shutdown signal.
    std::promise<base::Result<std::optional<base::TaskHandle<void>>>> delivery_started;
    boost::asio::post(request_pool.executor(), [&] {
        delivery_started.set_value(
            ml::model_delivery::start_model_delivery(delivery_config(settings), [&] {
                ml::model_delivery::DeliveryRuntime rt;
                rt.executor = request_pool.executor();
                rt.blocking = state->blocking;
                rt.capabilities = capabilities;
                rt.notify = [notifier](const std::vector<capabilities::CapabilityChange>& changes) {
                    sse::notify_capability_changed(*notifier, changes);
                };
                rt.crash_message = [](const std::string& message,
                                      ml::model_delivery::MessageLevel level) {
                    sentry_util::capture_message_event(
                        message, level == ml::model_delivery::MessageLevel::Error
                                     ? sentry_util::Level::Error
                                     : sentry_util::Level::Warning);
                };
                rt.cancel = shutdown;
                return rt;
            }()));
    });
    auto delivery = delivery_started.get_future().get();
    if (!delivery.ok()) {
        wind_down();
        return std::move(delivery).error();
    }

    auto server = http::Server::start(request_pool.context(), settings.address.ip,
                                      settings.address.port, state->tree, settings.http);
    if (!server.ok()) {
        wind_down();
        return std::move(server).error().context(
            fmt::format("error binding to {}", settings.address.to_string()));
    }
    TAVO_INFO(kTarget, "Listening on http://{}:{}",
              settings.address.v6 ? "[" + settings.address.ip + "]" : settings.address.ip,
              (*server)->port());
    if (state->start_backup) state->blocking->post(std::exchange(state->start_backup, {}));
    if (hooks.on_listening) hooks.on_listening((*server)->port());

    shutdown.wait();
    // A catalog job's child may be anywhere in a stranger's file: it is killed, not waited for,
    // and its request fails at once.
    rurerizivo::end_catalog_children();
    // No new connections. Connections that wait for a request or are still receiving one
    // close, websocket sessions and event streams end, and requests being handled finish
    // within the grace time; whatever is still open then is closed.
    (*server)->stop();
    if (!(*server)->wait_drained(settings.shutdown_grace)) {
        TAVO_WARN(kTarget, "closing {} connections still open after {} ms",
                  (*server)->open_connections(), settings.shutdown_grace.count());
        (*server)->close_all();
        if (!(*server)->wait_drained(std::chrono::seconds(2))) {
            TAVO_WARN(kTarget, "{} connections did not close", (*server)->open_connections());
        }
    }
    // Nothing of a connection left open runs once the state below is gone.
    (*server)->stop_loops();
    if (state->close_api_hits) state->close_api_hits();
    TAVO_INFO(kTarget, "Tavo Revera Model shutting down gracefully with PID: {}", ::getpid());
    util::tracing::flush_trace_output();
    wind_down();
    // Every connection is closed: a clean stop leaves a backup of all this session did.
    if (const std::string db = settings.database.string(); !db.empty() && db != ":memory:")
        ::tavo::db::back_up(db);
    clear_running_mark(settings.database);
    return {};
}

}  // namespace tavo::engine::lib
