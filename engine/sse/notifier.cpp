/*
 * Fans events out to clients over one broadcast channel and turns each client's share into the
 * bytes of its reply. publish puts an event in the channel; event_stream gives a client a receiver
 * of its own, and next is awaited again and again to draw frames from it until it reports an error
 * or the end. The streams share the channel and the engine's shutdown signal, while the receiver,
 * the keep-alive deadline and the cancel signal belong to one stream.
 */
#include "engine/sse/notifier.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::sse {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Next = http::ChunkSource::Next;

constexpr const char* kNotifierTarget = "tavo_revera_engin::sse::notifier";
constexpr const char* kSseTarget = "tavo_revera_engin::sse";

// One client's subscription, read by the connection that streams it.
class ClientStream final : public http::ChunkSource {
  public:
    ClientStream(base::broadcast::Receiver<SseEvent> receiver, base::StopToken shutdown,
                 Clock::duration keep_alive)
        : receiver_(std::move(receiver)),
          shutdown_(std::move(shutdown)),
          keep_alive_(keep_alive),
          deadline_(Clock::now() + keep_alive) {}

    asio::awaitable<Next> next() override {
        using namespace asio::experimental::awaitable_operators;  // NOLINT
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            // Checked on each pass, so a stop that ended the wait below finishes the stream here,
            // before any queued event is taken.
            if (shutdown_.stop_requested() || gone_.stop_requested()) co_return Next{};
            const auto event = receiver_.event();
            // The key is taken before the channel is read. An event published between try_recv and
            // the wait then still ends the wait; with the steps swapped it could sit unseen until
            // the next wake-up.
            const auto key = event->prepare();
            auto received = receiver_.try_recv();
            switch (received.status()) {
                case base::RecvStatus::Value:
                    deadline_ = Clock::now() + keep_alive_;
                    co_return Next{Next::Kind::Chunk, event_frame(*received)};
                case base::RecvStatus::Lagged:
                    co_return lagged(received.lagged_by());
                case base::RecvStatus::Closed:
                    co_return Next{};
                default:
                    break;
            }
            // Reached only when the channel is empty, so a ready event goes before a keep-alive.
            // Each frame moves the deadline: with 15 s, an event at second 10 puts the keep-alive
            // at second 25.
            if (Clock::now() >= deadline_) {
                deadline_ = Clock::now() + keep_alive_;
                co_return Next{Next::Kind::Chunk, std::string(kKeepAliveFrame)};
            }
            timer.expires_at(deadline_);
            auto published = base::detail::wait_event(event, key);
            auto quiet = timer.async_wait(asio::use_awaitable);
            auto shutdown = base::async_wait(shutdown_);
            auto client_gone = base::async_wait(gone_.token());
            // The first of the four to finish cancels the others. Which one it was is not looked
            // at, because the next pass reads the state afresh.
            co_await (std::move(published) || std::move(quiet) || std::move(shutdown) ||
                      std::move(client_gone));
        }
    }

    void cancel() override { gone_.request_stop(); }

  private:
    static Next lagged(std::uint64_t missed) {
        TAVO_ERROR(kNotifierTarget, "SSE channel is lagging. Skipped {} messages.", missed);
        TAVO_ERROR(kSseTarget, "sse::keep error: channel lagged by {}", missed);
        TAVO_ERROR(kSseTarget, "sse stream error: sse error");
        return Next{Next::Kind::Error, "sse error"};
    }

    base::broadcast::Receiver<SseEvent> receiver_;
    base::StopToken shutdown_;
    base::StopSource gone_;
    Clock::duration keep_alive_;
    Clock::time_point deadline_;
};

}  // namespace

std::shared_ptr<SseNotifier> SseNotifier::create(base::StopToken engine_shutdown) {
    auto [sender, first_receiver] = base::broadcast::channel<SseEvent>(kSseCapacity);
    // Dropped at once: events are kept only for clients that subscribe.
    {
        // Moving the receiver into this inner scope destroys it before the notifier exists.
        auto dropped = std::move(first_receiver);
    }
    return std::make_shared<SseNotifier>(std::move(sender), std::move(engine_shutdown));
}

// The result is discarded because having no subscriber is an ordinary state.
void SseNotifier::publish(SseEvent event) const { (void)sender_.send(std::move(event)); }

std::shared_ptr<http::ChunkSource> SseNotifier::event_stream(Clock::duration keep_alive) const {
    // The subscription starts here, not at the first next, so events sent while the reply is being
    // set up are kept for the client.
    return std::make_shared<ClientStream>(sender_.subscribe(), shutdown_, keep_alive);
}

std::string event_frame(const SseEvent& event) {
    std::string data;
    data.reserve(128);
    data += http::serialize_jsonapi_document(event.document);
    // A line end closes an SSE field, so the JSON has to stay on one line. The empty line
    // dispatches the event, and retry asks the client to wait 1000 ms before reconnecting.
    return fmt::format("event:{}\ndata:{}\nretry:1000\n\n", event.name, data);
}

http::Reply sse_reply(std::shared_ptr<http::ChunkSource> stream) {
    http::Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("content-type", "text/event-stream");
    reply.headers.emplace_back("cache-control", "no-cache");
    reply.stream = std::move(stream);
    return reply;
}

http::Reply events(const SseNotifier& notifier) { return sse_reply(notifier.event_stream()); }

std::optional<http::Json> sse_error_meta(const base::Error* error) {
    if (error == nullptr) return std::nullopt;
    TAVO_WARN(kSseTarget, "SSE: Sending error: {}", error->chain());
    http::Json object = http::Json::object();
    object["title"] = error->message();
    http::Json meta = http::Json::object();
    meta["errors"] = http::Json::array({std::move(object)});
    return meta;
}

}  // namespace tavo::engine::sse
