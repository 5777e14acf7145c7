/*
 * Carries commands from the engine to a Lightroom plug-in that polls for them, and carries its
 * answers back. Senders put requests in a bounded queue, handle_heartbeat hands one out as the
 * reply to a poll, and deliver_response queues the answer, which send_plugin_request matches by
 * message id. Each accepted heartbeat also stores the reported state and publishes it to watchers.
 * A plug-in whose hash differs from the expected one gets no queued commands, and its answers are
 * dropped until a matching one reports.
 */
#include "engine/operators/lightroom_plugin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "zivivuzev/plugin_files.hpp"

namespace tavo::engine::operators {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zivivuzev::LightroomState;
using zivivuzev::ZivivuzevRequestMessage;
using zivivuzev::ZivivuzevResponseMessage;

namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::lightroom_plugin";

}  // namespace

LightroomPlugin LightroomPlugin::create(Timings timings, base::StopToken shutdown) {
    return with_expected_hash(zivivuzev::plugin_hash(), timings, std::move(shutdown));
}

// Takes the hash from the caller, while create uses the one of the engine's own plug-in files. All
// state sits in one shared object that the returned value holds.
LightroomPlugin LightroomPlugin::with_expected_hash(std::string expected_hash, Timings timings,
                                                    base::StopToken shutdown) {
    auto shared = std::make_shared<Shared>();
    shared->expected_hash = std::move(expected_hash);
    shared->timings = timings;
    shared->shutdown = std::move(shutdown);
    // Nobody watches yet: reports published before the first watcher are not kept.
    shared->events.emplace(
        base::broadcast::channel<LightroomState>(kPluginBroadcastCapacity).first);
    std::tie(shared->requests_tx, shared->requests_rx) =
        base::mpsc::bounded<ZivivuzevRequestMessage>(kPluginQueueCapacity);
    std::tie(shared->responses_tx, shared->responses_rx) =
        base::mpsc::bounded<ZivivuzevResponseMessage>(kPluginQueueCapacity);
    // Each semaphore has one permit. The one for requests is held by the single heartbeat that may
    // wait for commands, the one for responses by the single sender that may read answers.
    shared->requests_mu = base::AsyncSemaphore::make(1);
    shared->responses_mu = base::AsyncSemaphore::make(1);
    return LightroomPlugin(std::move(shared));
}

void LightroomPlugin::reset_plugin_state() {
    TAVO_INFO(kTarget, "Resetting LightroomPlugin state");
    shared_->force_snapshot_hint.store(true);
}

// Reads and clears the hint in one atomic step, so of several callers only one sees a hint that
// was set once. force_snapshot_hint below only looks.
bool LightroomPlugin::take_force_snapshot_hint() {
    return shared_->force_snapshot_hint.exchange(false);
}

bool LightroomPlugin::force_snapshot_hint() const { return shared_->force_snapshot_hint.load(); }

bool LightroomPlugin::restart_requested() const { return shared_->restart_requested.load(); }

void LightroomPlugin::close_state_events() { shared_->events->close(); }

// Ends the wait of a sender in send_plugin_request, which then fails with "Channel closed, no
// response received".
void LightroomPlugin::close_responses() { shared_->responses_tx.close(); }

asio::awaitable<void> LightroomPlugin::queue_plugin_request(ZivivuzevRequestMessage message) {
    // The usual case, a free slot, needs neither a timer nor a wait.
    auto reservation = shared_->requests_tx.try_reserve();
    if (reservation.status != base::SendStatus::Sent) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            TAVO_INFO(kTarget, "Waiting to send request to plugin: {}", message.debug());
            timer.expires_after(shared_->timings.queue_wait_log_interval);
            // Whichever finishes first cancels the other. Index 0 brings the slot; index 1 means
            // that only the log interval has passed, so the loop logs again and keeps waiting.
            // There is no limit on this wait.
            auto got = co_await (base::async_reserve(shared_->requests_tx) ||
                                 timer.async_wait(asio::use_awaitable));
            if (got.index() == 0) {
                reservation = std::move(std::get<0>(got));
                break;
            }
        }
    }
    // The broker holds the receiving side, so the queue cannot close under a sender.
    reservation.permit.send(std::move(message));
}

asio::awaitable<base::Result<PluginAnswer>> LightroomPlugin::send_plugin_request(
    zivivuzev::ZivivuzevRequest request, std::chrono::steady_clock::duration timeout) {
    // Held to the end whatever happens: commands sent this way go strictly one by one.
    auto turn = co_await shared_->responses_mu->acquire();
    if (!turn) co_return base::Error("Channel closed, no response received");

    auto message = ZivivuzevRequestMessage::make(std::move(request));
    // The id and the text are kept here for matching and logging after the message has gone into
    // the queue.
    const auto id = message.id;
    const auto shown = message.debug();
    co_await queue_plugin_request(message);
    TAVO_INFO(kTarget, "Sent request to plugin: {}", shown);

    // The clock starts once the request is queued, so time spent waiting for the turn or for a
    // free slot does not count against the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto& rx = shared_->responses_rx;
    for (;;) {
        // The queue is read before the deadline is checked, so an answer that is already there is
        // still returned when the time is up.
        auto next = rx.try_recv();
        if (next.ok()) {
            auto answer = std::move(next).value();
            // Answers to posted requests, or to commands that timed out earlier, arrive in this
            // same queue. They are thrown away here; otherwise one of them would be taken for the
            // answer to this request.
            if (answer.id != id) {
                TAVO_WARN(kTarget,
                          "Discarding orphaned plugin response '{}' while awaiting request '{}'",
                          answer.id, id);
                continue;
            }
            if (auto* failed = std::get_if<zivivuzev::ResultError>(&answer.message))
                co_return base::Error(failed->error);
            auto& ok = std::get<zivivuzev::ResultOk>(answer.message);
            co_return PluginAnswer{ok.status, std::move(ok.response)};
        }
        if (next.closed()) co_return base::Error("Channel closed, no response received");
        if (std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_at(deadline);
        // Wakes on readiness or at the deadline without taking an answer; the next round does
        // that. as_tuple makes a cancelled timer an ordinary result instead of an exception.
        co_await (base::async_wait_ready(rx) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    {
        // A heartbeat that finds it later skips it: the caller has given up and reports
        // the command as failed, so the editor must not carry it out after all.
        std::lock_guard lock(shared_->withdrawn_mu);
        shared_->withdrawn.insert(id);
    }
    co_return base::Error(fmt::format("Timed out waiting for response to request: {}", shown));
}

// Returns once the request is queued. Success says nothing about whether the plug-in carried it
// out, and nobody waits for its answer.
asio::awaitable<base::Result<void>> LightroomPlugin::post_plugin_request(
    zivivuzev::ZivivuzevRequest request) {
    auto message = ZivivuzevRequestMessage::make(std::move(request));
    const auto shown = message.debug();
    co_await queue_plugin_request(std::move(message));
    TAVO_INFO(kTarget, "Sent request to plugin: {}", shown);
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::optional<LightroomState>>> LightroomPlugin::await_state_change(
    std::chrono::steady_clock::duration timeout) {
    // Subscribes anew on each call, so a report published between two calls is not seen as a
    // change; lightroom_state_snapshot gives the latest one.
    auto rx = shared_->events->subscribe();
    if (timeout <= std::chrono::steady_clock::duration::zero()) {
        auto got = rx.try_recv();
        if (got.ok()) co_return std::optional<LightroomState>(std::move(got).value());
        co_return std::optional<LightroomState>();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    auto got = co_await (base::async_recv(rx) || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return std::optional<LightroomState>();
    auto& received = std::get<0>(got);
    if (received.ok()) co_return std::optional<LightroomState>(std::move(received).value());
    // The watcher fell behind and reports were overwritten. The stored state stands in for them,
    // as it is at least as new as what was lost.
    if (received.status() == base::RecvStatus::Lagged) co_return lightroom_state_snapshot();
    co_return base::Error("State change channel closed");
}

std::optional<LightroomState> LightroomPlugin::lightroom_state_snapshot() const {
    std::shared_lock lock(shared_->state_mu);
    return shared_->state;
}

// Takes requests in queue order and skips the withdrawn ones. Erasing the id both tests for a
// withdrawal and forgets it. None means that nothing is ready or that the queue is closed.
std::optional<ZivivuzevRequestMessage> LightroomPlugin::take_wanted_request() {
    for (;;) {
        auto next = shared_->requests_rx.try_recv();
        if (!next.ok()) return std::nullopt;
        auto message = std::move(next).value();
        std::lock_guard lock(shared_->withdrawn_mu);
        if (shared_->withdrawn.erase(message.id) == 0) return message;
        TAVO_INFO(kTarget, "Skipping request the sender stopped waiting for: {}", message.debug());
    }
}

asio::awaitable<base::Result<std::optional<ZivivuzevRequestMessage>>>
LightroomPlugin::handle_heartbeat(LightroomState state, std::uint64_t timeout_seconds) {
    using Reply = std::optional<ZivivuzevRequestMessage>;
    {
        std::shared_lock lock(shared_->state_mu);
        // Only a strictly older start time is refused, since the same instance reports the same
        // timestamp on every poll. The refused report is neither stored nor published, and its
        // sender is told to end.
        if (shared_->state && state.timestamp < shared_->state->timestamp) {
            // The timestamp is when the reporting instance started: an older one is left
            // over from before the editor restarted the plug-in.
            TAVO_WARN(kTarget, "killing stale zivivuzev because {} < {}",
                      base::format_rfc3339(state.timestamp, true),
                      base::format_rfc3339(shared_->state->timestamp, true));
            co_return Reply(ZivivuzevRequestMessage::make(zivivuzev::request::Die{}));
        }
    }

    const bool matching = state.hash == shared_->expected_hash;
    bool prompt = false;
    if (!matching) {
        TAVO_INFO(kTarget, "Plugin hash does not match expected, not processing any requests");
        // The exchange lets only the first mismatching heartbeat prompt the user. A matching one
        // clears the flag, so a later mismatch prompts again.
        if (!shared_->restart_requested.exchange(true)) {
            TAVO_INFO(kTarget, "Requesting the user to restart Lightroom");
            prompt = true;
        } else {
            TAVO_INFO(kTarget, "Lightroom restart already requested");
        }
    } else {
        shared_->restart_requested.store(false);
    }

    // Does not wait for the permit: a second poll during a running one fails at once, before its
    // state is stored. The permit is held until this poll returns.
    auto turn = shared_->requests_mu->try_acquire();
    if (!turn) co_return base::Error("Only one awaiter of requests at a time is allowed");

    {
        // Stored before it is published, so that a watcher woken by the event and reading the
        // snapshot finds this state or a newer one.
        std::unique_lock lock(shared_->state_mu);
        shared_->state = state;
    }
    shared_->events->send(std::move(state));

    // The dialog is the reply to this poll, so it goes out at once and the queue is left
    // untouched.
    if (prompt) {
        co_return Reply(ZivivuzevRequestMessage::make(zivivuzev::request::ShowMessageDialog{
            std::string(kPluginRestartMessage), std::nullopt, std::nullopt}));
    }

    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The cap keeps the cast and the addition from overflowing: the largest 64-bit value becomes
    // 365 days, or 31536000 seconds.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(static_cast<std::int64_t>(
                              std::min<std::uint64_t>(timeout_seconds, 365ULL * 24 * 3600)));
    for (;;) {
        // A plug-in whose files differ gets no commands: it would carry them out while the
        // engine drops its answers.
        if (matching) {
            // Tried before the time checks, so a poll with a timeout of 0 still collects a waiting
            // command.
            if (auto message = take_wanted_request()) co_return Reply(std::move(message));
            if (shared_->requests_rx.is_closed()) co_return Reply();
        }
        // The program's stop ends the poll as its time-out would: the plug-in polls again and
        // finds the engine gone, and the stop does not wait for the poll's whole time.
        if (timeout_seconds == 0 || std::chrono::steady_clock::now() >= deadline ||
            shared_->shutdown.stop_requested())
            co_return Reply();
        timer.expires_at(deadline);
        // Only a matching plug-in waits on the queue. With a mismatch, a waiting request would
        // make the queue ready at once each time, and the loop would spin without ever taking it.
        if (matching) {
            co_await (base::async_wait_ready(shared_->requests_rx) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      base::async_wait(shared_->shutdown));
        } else {
            co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      base::async_wait(shared_->shutdown));
        }
    }
}

asio::awaitable<void> LightroomPlugin::deliver_response(ZivivuzevResponseMessage message) {
    TAVO_DEBUG(kTarget, "Received response from plugin: {}", message.debug());
    // Dropped without a word to the sender, who waits until its own timeout.
    if (shared_->restart_requested.load()) {
        TAVO_INFO(kTarget, "Plugin restart requested, not processing response");
        co_return;
    }
    const auto shown = message.debug();
    // Waits while the queue is full, so the plug-in's answer is held back rather than lost.
    const auto status = co_await base::async_send(shared_->responses_tx, std::move(message));
    if (status != base::SendStatus::Sent) {
        TAVO_ERROR(kTarget, "Other end of response channel closed, cannot send response: {}",
                   shown);
    }
}

}  // namespace tavo::engine::operators
