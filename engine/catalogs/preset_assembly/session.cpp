#include "engine/catalogs/preset_assembly/session.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "engine/catalogs/preset_assembly/catalog_tasks.hpp"
#include "engine/catalogs/preset_assembly/drive_task.hpp"
#include "engine/scan/scanner/scanner.hpp"

namespace tavo::engine::catalogs::preset_assembly {

namespace asio = boost::asio;
using base::log::Level;
using base::log::Span;
using Kind = PresetAssemblyError::Kind;

namespace {

// Whole seconds and the nanoseconds beside them, each as a 32-bit float.
float elapsed_seconds_f32(std::chrono::steady_clock::duration elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9F;
}

// Owns what it writes, so that it can run to its end on its own.
asio::awaitable<base::Result<void>> write_frame(EgressWrite write, PresetAssemblyEgress egress) {
    co_return co_await write(egress);
}

asio::awaitable<void> wait_for_ingress_end(PresetAssemblySession& session) {
    // Whatever the front-end sends is read and dropped; only the end of it counts.
    // Awaited in the body: some optimising compilers mishandle a co_await inside a loop's
    // condition.
    for (;;) {
        const bool more = co_await session.ingress();
        if (!more) break;
    }
    TAVO_INFO(kLogTarget, "FE dropped the connection, preset assembly is closing down");
}

asio::awaitable<void> wait_for_done_condition(PresetAssemblySession& session) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto& timings = session.services.timings;
    for (;;) {
        timer.expires_after(timings.check_interval);
        co_await timer.async_wait(asio::use_awaitable);
        auto hold = co_await get_state(session);
        const bool holds =
            done_condition_holds(session.state, session.services.now(), timings.quiet);
        hold.release();
        if (holds) {
            TAVO_INFO(kLogTarget, "Assembly has reached its done condition");
            co_return;
        }
    }
}

// The session's tasks, advanced together; the first to end ends the group and the others
// are dropped. A drive task that cannot write its frame ended because the front-end went;
// any other end of it is fatal.
asio::awaitable<TaskOutcome> run_tasks(PresetAssemblySession& session) {
    using namespace asio::experimental::awaitable_operators;
    auto ended =
        co_await (mount_and_unmount_drive_task(session) || lrc_catalog_scanning_task(session) ||
                  lrc_catalog_indexing_task(session));
    if (ended.index() == 0) {
        auto& drive_end = std::get<0>(ended);
        if (drive_end.kind() == Kind::Send) co_return std::move(drive_end);
        co_return PresetAssemblyError::drive_task(drive_end);
    }
    co_return std::visit([](auto& e) -> TaskOutcome { return std::move(e); }, ended);
}

// Runs one add under the index lock, records a match in the state before the lock goes,
// and sends it after. Two walks can reach one folder (the home folder and a drive that holds
// it): the catalog found twice is indexed twice and its moved photo matched again, which
// the front-end was already told of.
template <typename Add>
asio::awaitable<TaskOutcome> rediscover(PresetAssemblySession& session, Add add) {
    auto hold = co_await session.rediscovery_lock.write();
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> match =
        co_await add(*session.rediscovery);
    if (match) {
        bool told = false;
        co_await modify_state(session, [&](PresetAssemblyState& state) {
            const auto known = state.rediscovered_assets.find(match->first);
            told = known != state.rediscovered_assets.end() && known->second == match->second;
            if (!told) state.rediscovered_assets.insert_or_assign(match->first, match->second);
        });
        if (told) match.reset();
    }
    hold.release();
    if (!match) co_return std::nullopt;
    // Named before the co_await: some optimising compilers destroy a braced temporary inside one
    // twice.
    message::RediscoveredAsset found{std::move(match->first), std::move(match->second)};
    co_return co_await send(session, std::move(found));
}

}  // namespace

PresetAssemblySession::PresetAssemblySession(PresetAssemblyServices services_in,
                                             IngressNext ingress_in, EgressWrite egress_in)
    : services(std::move(services_in)),
      started_at(services.now()),
      ingress(std::move(ingress_in)),
      egress(std::move(egress_in)) {
    auto [tx, rx] = base::mpsc::unbounded<DriveScanRequest>();
    drive_requests_tx = std::move(tx);
    drive_requests_rx = std::move(rx);
    auto [scan_tx, scan_rx] = base::mpsc::unbounded<scan::CatalogScanEgress>();
    catalog_scan_tx = std::move(scan_tx);
    catalog_scan_rx = std::move(scan_rx);
    if (!services.capture_times.known || !services.capture_times.catalog_text) {
        services.capture_times = CaptureTimeSources::engine(services.blocking);
    }
    rediscovery = std::make_unique<RediscoveryIndex>(services.capture_times);
}

asio::awaitable<TaskOutcome> add_known_asset(PresetAssemblySession& session,
                                             std::filesystem::path known) {
    co_return co_await rediscover(
        session,
        [&known](RediscoveryIndex& index)
            -> asio::awaitable<
                std::optional<std::pair<std::filesystem::path, std::filesystem::path>>> {
            auto missing = co_await index.add_known_asset(known);
            if (!missing) co_return std::nullopt;
            co_return std::make_pair(std::move(missing->original_path), known);
        });
}

asio::awaitable<TaskOutcome> add_missing_asset(PresetAssemblySession& session,
                                               MissingImageId missing) {
    co_return co_await rediscover(
        session,
        [&missing](RediscoveryIndex& index)
            -> asio::awaitable<
                std::optional<std::pair<std::filesystem::path, std::filesystem::path>>> {
            auto original = missing.original_path;
            auto known = co_await index.add_missing_asset(std::move(missing));
            if (!known) co_return std::nullopt;
            co_return std::make_pair(std::move(original), std::move(*known));
        });
}

asio::awaitable<base::RwLock::ReadGuard> get_state(PresetAssemblySession& session) {
    co_return co_await session.state_lock.read();
}

asio::awaitable<TaskOutcome> send(PresetAssemblySession& session, PresetAssemblyMessage message) {
    TAVO_TRACE(kLogTarget, "sending message: {}", debug_text(message));
    PresetAssemblyState copy = co_await modify_state(session, [&](PresetAssemblyState& state) {
        const auto now = session.services.now();
        state.total_seconds_elapsed = elapsed_seconds_f32(now - session.started_at);
        state.last_message_at = now;
        return state;
    });
    auto hold = co_await session.egress_lock.write();
    // The write is not cancelled with the task that asked for it: a frame cut off halfway
    // would leave the socket unreadable for the front-end.
    // The frame is named before the co_await: some optimising compilers destroy a braced temporary
    // inside one twice.
    PresetAssemblyEgress frame{std::move(message), std::move(copy)};
    auto written = co_await asio::co_spawn(
        co_await asio::this_coro::executor, write_frame(session.egress, std::move(frame)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    hold.release();
    if (!written.ok()) co_return PresetAssemblyError(Kind::Send, std::move(written).error());
    co_return std::nullopt;
}

asio::awaitable<void> done(PresetAssemblySession& session) {
    using namespace asio::experimental::awaitable_operators;
    co_await (wait_for_ingress_end(session) || wait_for_done_condition(session));
}

// The session's own records carry its spans. A span belongs to the thread that opened it:
// held across a wait, it would stand over the records of every other request served on that
// thread while the session waits. So they are opened around each record and closed again.
void log_in_spans(Level level, const std::string& message) {
    const Span process_span(Level::Info, kLogTarget, "preset_assembly_process");
    const Span run_span(Level::Info, kLogTarget, "run");
    TAVO_LOG(level, kLogTarget, "{}", message);
}

asio::awaitable<TaskOutcome> run(PresetAssemblySession& session) {
    // The engine's map gets this listing's drives; the state starts as a copy of the whole
    // map, with what the scan engine recorded besides.
    auto listed = co_await session.services.scanner->refresh_drives();
    if (!listed.ok()) co_return PresetAssemblyError(Kind::DriveState, std::move(listed).error());
    co_await modify_state(session, [&](PresetAssemblyState& state) {
        for (auto& [key, drive] : *listed) state.mounted_drives[key] = std::move(drive);
    });
    if (auto failed = co_await send(session, message::Start{})) co_return failed;

    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (run_tasks(session) || done(session));
    if (first.index() == 0) {
        if (auto& failed = std::get<0>(first)) co_return std::move(failed);
        co_await done(session);
    }

    log_in_spans(Level::Info,
                 "preset assembly is all good, the done condition was reached and now we are "
                 "ending as expected");
    if (auto failed = co_await send(session, message::Complete{})) co_return failed;
    log_in_spans(Level::Info, "end");
    if (auto failed = co_await send(session, message::End{})) co_return failed;
    co_return std::nullopt;
}

asio::awaitable<base::Result<void>> preset_assembly_process(PresetAssemblyServices services,
                                                            IngressNext ingress,
                                                            EgressWrite egress) {
    PresetAssemblySession session(std::move(services), std::move(ingress), std::move(egress));
    auto outcome = co_await run(session);
    if (!outcome) co_return base::ok();
    const Span span(Level::Info, kLogTarget, "preset_assembly_process");
    if (outcome->kind() == Kind::Send) {
        TAVO_WARN(kLogTarget, "FE dropped the websocket, aborting: {}",
                  outcome->source() ? outcome->source()->message() : std::string());
        co_return base::ok();
    }
    TAVO_ERROR(kLogTarget, "preset assembly hit a fatal error: {}", outcome->display());
    co_return outcome->to_error();
}

}  // namespace tavo::engine::catalogs::preset_assembly
