#pragma once
// The engine-wide server-sent event broadcaster and the per-client event stream.
//
// Publishers anywhere in the engine send named events, each carrying a JSON:API document;
// every client of the events route has its own subscription and receives, in order, the
// events sent after it subscribed. The channel keeps the last 4096 events: a client that
// falls further behind loses its connection and starts again when it reconnects.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::sse {

struct SseEvent {
    std::string name;                // the event field, e.g. "ingest_status_changed"
    http::JsonApiDocument document;  // the data field
};

inline constexpr std::size_t kSseCapacity = 4096;
inline constexpr std::chrono::milliseconds kKeepAliveInterval{15000};
// The comment frame sent after a quiet keep-alive interval: ":" and two line ends.
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

class SseNotifier {
  public:
    // The engine's one notifier: a broadcast channel of 4096 events with no receiver (so
    // nothing is kept until a client subscribes) and a clone of the engine's shutdown signal,
    // which ends every client stream.
    static std::shared_ptr<SseNotifier> create(base::StopToken engine_shutdown);

    // Sends an event to every subscribed client. Never waits and never fails; an event sent
    // while no client listens is lost.
    void publish(SseEvent event) const;
    // A sending side of its own, for publishers that keep one.
    [[nodiscard]] base::broadcast::Sender<SseEvent> sender() const { return sender_; }

    // The body of one client's reply: event frames and keep-alive comments, ending cleanly
    // at shutdown, with an error when the client lags too far behind.
    [[nodiscard]] std::shared_ptr<http::ChunkSource> event_stream(
        std::chrono::steady_clock::duration keep_alive = kKeepAliveInterval) const;

    SseNotifier(base::broadcast::Sender<SseEvent> sender, base::StopToken shutdown)
        : sender_(std::move(sender)), shutdown_(std::move(shutdown)) {}

  private:
    // Sending is safe from any number of threads at once; it only takes the channel's lock.
    mutable base::broadcast::Sender<SseEvent> sender_;
    base::StopToken shutdown_;
};

// "event:{name}\ndata:{document as compact JSON}\nretry:1000\n\n"
std::string event_frame(const SseEvent& event);

// The events route's reply: 200, content-type text/event-stream, cache-control no-cache,
// with the client stream as its body.
http::Reply sse_reply(std::shared_ptr<http::ChunkSource> stream);
// The handler of the events route: subscribes the request and replies with its stream.
http::Reply events(const SseNotifier& notifier);

// The `meta` member of an event that reports a failure: {"errors":[{"title":message}]}
// with the error's outermost message; logs the whole chain. No error, no meta.
std::optional<http::Json> sse_error_meta(const base::Error* error);
inline std::optional<http::Json> sse_error_meta(const std::optional<base::Error>& error) {
    return sse_error_meta(error ? &*error : nullptr);
}

}  // namespace tavo::engine::sse
