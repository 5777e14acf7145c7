#pragma once
// The broker between engine code and the catalog editor's plug-in. The engine cannot call
// into the editor; only the plug-in calls the engine, with a long poll (the heartbeat).
// Commands wait on a request queue until a heartbeat takes one as its reply; the plug-in
// posts its answer, which comes back through the response queue and is matched to the
// waiting sender by the command's id. The broker also keeps the last state the plug-in
// reported, publishes every accepted report, tells an instance older than the last one to
// stop ("Die") and asks the user to restart the editor when the plug-in's files are not
// the ones this engine installs.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "zivivuzev/messages.hpp"

namespace tavo::engine::operators {

inline constexpr std::size_t kPluginBroadcastCapacity = 128;
inline constexpr std::size_t kPluginQueueCapacity = 100;
// How long the edit flows wait for the plug-in to carry out a command, and how often they
// look at its progress meanwhile.
inline constexpr std::chrono::seconds kPluginCommandTimeout{120};
inline constexpr std::chrono::seconds kPluginProgressInterval{5};
// How often a sender waiting for room on a full request queue says so.
inline constexpr std::chrono::seconds kPluginQueueWaitLogInterval{2};

// The text the restart prompt shows (the editor's dialog puts the product name last).
inline constexpr std::string_view kPluginRestartMessage =
    "Please restart Lightroom to continue shipping from TavoCore ";

struct PluginAnswer {
    zivivuzev::ResultStatus status = zivivuzev::ResultStatus::Completed;
    zivivuzev::ZivivuzevResponse response;
};

struct PluginBrokerTimings {
    std::chrono::steady_clock::duration queue_wait_log_interval = kPluginQueueWaitLogInterval;
};

// A copy is another handle on the same broker.
class LightroomPlugin {
  public:
    using Timings = PluginBrokerTimings;

    // The one broker of the engine, recognising the plug-in by the digest of the files the
    // engine installs. A long poll still waiting when `shutdown` fires is answered at once
    // with no command (a default token never fires).
    static LightroomPlugin create(Timings timings = {}, base::StopToken shutdown = {});
    // A broker that expects the given hash text (lower-case hex MD5).
    static LightroomPlugin with_expected_hash(std::string expected_hash, Timings timings = {},
                                              base::StopToken shutdown = {});

    [[nodiscard]] const std::string& expected_hash() const { return shared_->expected_hash; }

    // A fresh database: the plug-in's snapshot hint is shown again on the next apply.
    void reset_plugin_state();
    // Read and cleared in one step by whoever builds the next "ApplyImageSnapshots".
    bool take_force_snapshot_hint();
    [[nodiscard]] bool force_snapshot_hint() const;
    [[nodiscard]] bool restart_requested() const;

    // Sends one command and waits for its answer; one command at a time is in flight, the
    // others wait their turn. The time-out runs from the moment the command is queued; a
    // command that timed out is withdrawn, so no later heartbeat hands it out.
    boost::asio::awaitable<base::Result<PluginAnswer>> send_plugin_request(
        zivivuzev::ZivivuzevRequest request, std::chrono::steady_clock::duration timeout);
    // Queues a command without waiting for any answer (usable while a send waits).
    boost::asio::awaitable<base::Result<void>> post_plugin_request(
        zivivuzev::ZivivuzevRequest request);
    // The next accepted report within the time-out, none when there is none; the current
    // state when this watcher fell too far behind.
    boost::asio::awaitable<base::Result<std::optional<zivivuzev::LightroomState>>>
    await_state_change(std::chrono::steady_clock::duration timeout);
    [[nodiscard]] std::optional<zivivuzev::LightroomState> lightroom_state_snapshot() const;

    // Serves one long poll: the command to reply with, or none.
    boost::asio::awaitable<base::Result<std::optional<zivivuzev::ZivivuzevRequestMessage>>>
    handle_heartbeat(zivivuzev::LightroomState state, std::uint64_t timeout_seconds);
    // Hands the plug-in's answer to the waiting sender; dropped while a restart is asked
    // for, since a plug-in whose files differ is not trusted to have done the work.
    boost::asio::awaitable<void> deliver_response(zivivuzev::ZivivuzevResponseMessage message);

    // Closes the state broadcast (the engine's shutdown; tests).
    void close_state_events();
    // Closes the response queue (tests).
    void close_responses();

  private:
    struct Shared {
        std::string expected_hash;
        Timings timings;
        base::StopToken shutdown;
        std::atomic<bool> restart_requested{false};
        mutable std::shared_mutex state_mu;
        std::optional<zivivuzev::LightroomState> state;
        std::optional<base::broadcast::Sender<zivivuzev::LightroomState>> events;
        base::mpsc::Sender<zivivuzev::ZivivuzevRequestMessage> requests_tx;
        base::mpsc::Receiver<zivivuzev::ZivivuzevRequestMessage> requests_rx;
        std::shared_ptr<base::AsyncSemaphore> requests_mu;
        base::mpsc::Sender<zivivuzev::ZivivuzevResponseMessage> responses_tx;
        base::mpsc::Receiver<zivivuzev::ZivivuzevResponseMessage> responses_rx;
        std::shared_ptr<base::AsyncSemaphore> responses_mu;
        std::atomic<bool> force_snapshot_hint{false};
        // Ids of commands whose sender stopped waiting before a heartbeat took them.
        std::mutex withdrawn_mu;
        std::set<std::string> withdrawn;
    };
    explicit LightroomPlugin(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    boost::asio::awaitable<void> queue_plugin_request(zivivuzev::ZivivuzevRequestMessage message);
    // A queued command that is still wanted, or none.
    std::optional<zivivuzev::ZivivuzevRequestMessage> take_wanted_request();

    std::shared_ptr<Shared> shared_;
};

}  // namespace tavo::engine::operators
