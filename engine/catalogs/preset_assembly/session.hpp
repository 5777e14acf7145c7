#pragma once
// One preset-assembly session: what serves one websocket from the front-end. It takes the
// mounted drives, says Start, runs its tasks beside the wait for the done condition, and
// says Complete and End once nothing is left to do. Everything a session's tasks share
// lives in its PresetAssemblySession; the tasks and the wait are advanced together inside
// the one coroutine that serves the connection, so no two of them run at once. Only the
// session's outer steps open log spans: the tasks interleave on one thread, and spans of
// theirs would nest in whatever order the tasks happen to wake.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/rw_lock.hpp"
#include "base/error.hpp"
#include "engine/catalogs/lrc_catalog_indexing.hpp"
#include "engine/catalogs/preset_assembly/messages.hpp"
#include "engine/catalogs/preset_assembly/rediscovery.hpp"
#include "engine/scan/catalog.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::base {
class BlockingPool;
}
namespace tavo::engine::scan::scanner {
class Scanner;
}

namespace tavo::engine::catalogs::preset_assembly {

// One drive for catalog discovery to search. Preset assembly's own requests are background
// ones (`foreground` false).
struct DriveScanRequest {
    std::filesystem::path drive_path;
    bool foreground = false;

    friend bool operator==(const DriveScanRequest&, const DriveScanRequest&) = default;
};

// The waits of the done condition. Tests shorten them; the engine keeps these.
struct PresetAssemblyTimings {
    std::chrono::steady_clock::duration check_interval = std::chrono::seconds(1);
    std::chrono::steady_clock::duration quiet = kQuietBeforeDone;
};

// Finds files by name (a shell pattern) on the user's own disk, without the paths that hold
// any of `excludes`: the stand-in for the desktop search index.
using SpotlightSearch =
    std::function<boost::asio::awaitable<base::Result<std::vector<std::string>>>(
        std::string pattern, std::vector<std::string> excludes)>;
// Builds one catalog's index, reporting its start, progress and end on the sink.
using IndexBuilder = std::function<boost::asio::awaitable<base::Result<void>>(
    rurerizivo::lrcat_query::LrcatIndexRequest, catalogs::LrcatIndexEventSink)>;

// The engine services the route hands to every session.
struct PresetAssemblyServices {
    // The engine's map of mounted drives and its mount events.
    std::shared_ptr<const scan::scanner::Scanner> scanner;
    feature_flags::FeatureFlags flags;
    // Where blocking work (searches, catalog opens, metadata reads) runs.
    std::shared_ptr<base::BlockingPool> blocking;
    PresetAssemblyTimings timings;
    SpotlightSearch spotlight;
    IndexBuilder build_index;
    // Capture times for rediscovery; the engine's readers when empty.
    CaptureTimeSources capture_times;
    // The monotonic clock of elapsed times and of the done condition.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The front-end's side of the socket. `IngressNext` waits for the next frame and says
// whether one came (its content is never used) or the stream ended; `EgressWrite` writes
// one frame.
using IngressNext = std::function<boost::asio::awaitable<bool>()>;
using EgressWrite =
    std::function<boost::asio::awaitable<base::Result<void>>(const PresetAssemblyEgress&)>;

// A task's end: nothing, or the error that ends the session.
using TaskOutcome = std::optional<PresetAssemblyError>;

struct PresetAssemblySession {
    PresetAssemblySession(PresetAssemblyServices services, IngressNext ingress, EgressWrite egress);
    PresetAssemblySession(const PresetAssemblySession&) = delete;
    PresetAssemblySession& operator=(const PresetAssemblySession&) = delete;

    PresetAssemblyServices services;
    std::chrono::steady_clock::time_point started_at;

    // Changed only through modify_state, read through get_state.
    base::RwLock state_lock;
    PresetAssemblyState state;

    IngressNext ingress;
    // Held (as a writer) for the writing of one frame.
    base::RwLock egress_lock;
    EgressWrite egress;

    // Held (as a writer) for the whole of every add, capture-time reads included; always
    // taken before the state's lock.
    base::RwLock rediscovery_lock;
    std::unique_ptr<RediscoveryIndex> rediscovery;

    // Drives to search: the drive task sends, catalog discovery receives. Never waits.
    base::mpsc::Sender<DriveScanRequest> drive_requests_tx;
    base::mpsc::Receiver<DriveScanRequest> drive_requests_rx;
    // What discovery finds: discovery sends, catalog indexing receives. Never waits.
    base::mpsc::Sender<scan::CatalogScanEgress> catalog_scan_tx;
    base::mpsc::Receiver<scan::CatalogScanEgress> catalog_scan_rx;
};

// Runs `change(state)` under the state's write lock and returns what it returned. The
// change must not wait.
template <typename Change>
auto modify_state(PresetAssemblySession& session, Change change)
    -> boost::asio::awaitable<std::invoke_result_t<Change&, PresetAssemblyState&>> {
    auto hold = co_await session.state_lock.write();
    if constexpr (std::is_void_v<std::invoke_result_t<Change&, PresetAssemblyState&>>) {
        change(session.state);
    } else {
        auto result = change(session.state);
        hold.release();
        co_return result;
    }
}

// Shared read access to the state until the guard is released.
boost::asio::awaitable<base::RwLock::ReadGuard> get_state(PresetAssemblySession& session);

// Stamps the state (elapsed seconds, last message time), copies it and writes the message
// with the copy as one frame. A frame is written whole or not at all, even when the task
// that sends it is dropped meanwhile. Fails with Send.
boost::asio::awaitable<TaskOutcome> send(PresetAssemblySession& session,
                                         PresetAssemblyMessage message);

// A photo file found on a drive, or a catalog image whose file is missing, for rediscovery:
// a match is recorded in the state and sent as RediscoveredAsset. Fails only when that
// frame cannot be written (Send).
boost::asio::awaitable<TaskOutcome> add_known_asset(PresetAssemblySession& session,
                                                    std::filesystem::path known);
boost::asio::awaitable<TaskOutcome> add_missing_asset(PresetAssemblySession& session,
                                                      MissingImageId missing);

// Completes once the front-end has gone (its ingress ended) or the done condition holds at
// one of the checks made every `check_interval`.
boost::asio::awaitable<void> done(PresetAssemblySession& session);

// The session's main sequence: drive snapshot, Start, the tasks beside `done`, Complete and
// End.
boost::asio::awaitable<TaskOutcome> run(PresetAssemblySession& session);

// Builds the session and runs it. A front-end that went away is a normal end (logged as a
// warning); any other failure is logged and returned with the error's text.
boost::asio::awaitable<base::Result<void>> preset_assembly_process(PresetAssemblyServices services,
                                                                   IngressNext ingress,
                                                                   EgressWrite egress);

}  // namespace tavo::engine::catalogs::preset_assembly
