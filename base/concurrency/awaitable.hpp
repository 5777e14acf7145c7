#pragma once
// Coroutine (Boost.Asio awaitable) side of the concurrency kit: waiting on channels and
// the stop signal, awaiting blocking work, and spawning tasks whose exceptions stop at
// the task boundary.
//
// Every wait here honours Asio cancellation: cancelled, it throws
// boost::system::system_error(operation_aborted), as Asio operations do, so it composes
// with the awaitable operators:
//
//     using namespace boost::asio::experimental::awaitable_operators;
//     auto got = co_await (async_recv(rx) || async_wait(stop));
//
// A receive that loses such a race may already have taken its value; where every value
// matters, race async_wait_ready() (which takes nothing) and then try_recv().
//
// Compiler note: some optimising compilers destroy a lambda with captures, or a braced
// aggregate temporary, written inside a co_await expression twice (the shapes
// base/tests/concurrency_co_await_shapes_test.cpp guards). Build it in a named variable
// first:
//
//     auto job = [path] { return read_file(path); };
//     auto bytes = co_await run_blocking(pool, std::move(job));
//
// Nor do they all keep a coroutine whole with a co_await inside an if or while condition,
// or inside one branch of ?:. Await into a named variable, then test it:
//
//     const auto sent = co_await async_send(tx, value);
//     if (sent != SendStatus::Sent) co_return;

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/event_count.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/task.hpp"
#include "base/concurrency/watch.hpp"

namespace tavo::base {

namespace detail {

// One asynchronous wait on an EventCount: completes once, either woken (success) or
// cancelled (operation_aborted), on the waiting coroutine's executor.
template <typename Handler, typename Executor>
class AsyncWaker final : public Waker {
  public:
    using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
        std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>;

    AsyncWaker(Handler handler, const Executor& ex, std::shared_ptr<EventCount> event)
        : handler_(std::move(handler)),
          work_(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)),
          event_(std::move(event)) {}

    void wake() override { complete(boost::system::error_code()); }

    void cancel() {
        if (complete(boost::asio::error::operation_aborted)) event_->remove(this);
    }

  private:
    bool complete(boost::system::error_code ec) {
        std::optional<Handler> handler;
        std::optional<WorkExecutor> work;
        {
            std::lock_guard lock(mu_);
            if (done_) return false;
            done_ = true;
            handler.emplace(std::move(*handler_));
            handler_.reset();
            work.emplace(std::move(*work_));
            work_.reset();
        }
        boost::asio::post(*work, [h = std::move(*handler), ec]() mutable { std::move(h)(ec); });
        return true;
    }

    std::mutex mu_;
    bool done_ = false;
    std::optional<Handler> handler_;
    std::optional<WorkExecutor> work_;
    std::shared_ptr<EventCount> event_;  // keeps the channel alive while registered
};

// The initiation of wait_event (a named type: see the note at the top of this file).
struct WaitEventInitiation {
    std::shared_ptr<EventCount> event;
    std::uint64_t key;

    template <typename Handler>
    void operator()(Handler handler) const {
        auto ex = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op =
            std::make_shared<AsyncWaker<Handler, decltype(ex)>>(std::move(handler), ex, event);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(op)](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                if (auto p = weak.lock()) p->cancel();
            });
        }
        if (!event->enqueue(key, op)) op->wake();
    }
};

// Waits until `event` was notified after `key` was prepared.
inline boost::asio::awaitable<void> wait_event(std::shared_ptr<EventCount> event,
                                               std::uint64_t key) {
    WaitEventInitiation initiation{std::move(event), key};
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable);
}

// Polls `poll` until it returns something other than pending, waiting on `event`
// between polls.
template <typename Poll, typename Pending>
auto poll_until_ready(Poll poll, Pending is_pending, std::shared_ptr<EventCount> event)
    -> boost::asio::awaitable<std::invoke_result_t<Poll&>> {
    for (;;) {
        auto key = event->prepare();
        auto r = poll();
        if (!is_pending(r)) co_return r;
        co_await wait_event(event, key);
    }
}

template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T, typename E>
struct IsAwaitable<boost::asio::awaitable<T, E>> : std::true_type {
    using value_type = T;
};

// A coroutine task runs on a strand of its own. The awaitable operators cancel the
// branches that lost from the thread where the winner ended, and Asio's cancellation is
// not thread-safe: on a pool of several threads, a stop could miss the wait another
// branch was starting and leave the task hanging.
inline boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex) {
    return boost::asio::make_strand(ex);
}

// A coroutine already made, as the callable run_coroutine_task calls once.
template <typename T>
struct AwaitOnce {
    boost::asio::awaitable<T> body;
    boost::asio::awaitable<T> operator()() { return std::move(body); }
};

template <typename F, typename R>
boost::asio::awaitable<void> run_coroutine_task(F f, oneshot::Sender<R> tx, std::string name) {
    // `f` lives in this frame, so a lambda's captures outlive the coroutine it makes.
    using T = typename IsAwaitable<std::invoke_result_t<F&>>::value_type;
    std::optional<R> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await f();
            out.emplace();
        } else {
            out.emplace(co_await f());
        }
    } catch (...) {
        out.emplace(current_exception_as_task_failure(name));
    }
    tx.send(std::move(*out));
}

// The event a receiver waits on for a value: an mpsc queue keeps one for each direction.
template <typename T>
std::shared_ptr<EventCount> readable_event(const mpsc::Receiver<T>& rx) {
    return rx.readable_event();
}
template <typename Rx>
std::shared_ptr<EventCount> readable_event(const Rx& rx) {
    return rx.event();
}

// The receive every channel kind's async_recv is: a value already there is taken without
// suspending.
template <typename T, typename Rx>
boost::asio::awaitable<Received<T>> recv_when_ready(Rx& rx) {
    auto first = rx.try_recv();
    if (first.status() != RecvStatus::Empty) co_return first;
    auto poll = [&rx] { return rx.try_recv(); };
    auto pending = [](const Received<T>& r) { return r.status() == RecvStatus::Empty; };
    auto event = readable_event(rx);
    auto r = co_await poll_until_ready(poll, pending, event);
    co_return r;
}

}  // namespace detail

// Receives the next value, waiting while there is none: the value, or why there is none
// (Closed; for a broadcast receiver also Lagged).
template <typename T>
boost::asio::awaitable<Received<T>> async_recv(mpsc::Receiver<T>& rx) {
    return detail::recv_when_ready<T>(rx);
}

template <typename T>
boost::asio::awaitable<Received<T>> async_recv(oneshot::Receiver<T>& rx) {
    return detail::recv_when_ready<T>(rx);
}

template <typename T>
boost::asio::awaitable<Received<T>> async_recv(broadcast::Receiver<T>& rx) {
    return detail::recv_when_ready<T>(rx);
}

// Returns once a receive would not wait (a value is queued or the channel is closed),
// without taking the value: racing this against a timer loses nothing.
template <typename T>
boost::asio::awaitable<void> async_wait_ready(mpsc::Receiver<T>& rx) {
    if (rx.ready()) co_return;
    auto poll = [&rx] { return rx.ready(); };
    auto pending = [](bool ready) { return !ready; };
    auto event = rx.readable_event();
    co_await detail::poll_until_ready(poll, pending, event);
}

// Queues the value, waiting for room while a bounded channel is full.
template <typename T>
boost::asio::awaitable<SendStatus> async_send(mpsc::Sender<T>& tx, T value) {
    auto first = tx.try_push(value);
    if (first != SendStatus::Full) co_return first;
    auto poll = [&tx, &value] { return tx.try_push(value); };
    auto pending = [](SendStatus s) { return s == SendStatus::Full; };
    auto event = tx.writable_event();
    auto r = co_await detail::poll_until_ready(poll, pending, event);
    co_return r;
}

// Reserves one place, waiting while a bounded channel is full: a permit (Sent) or Closed.
// A cancelled wait holds no place.
template <typename T>
boost::asio::awaitable<mpsc::Reservation<T>> async_reserve(mpsc::Sender<T>& tx) {
    auto first = tx.try_reserve();
    if (first.status != SendStatus::Full) co_return first;
    auto event = tx.writable_event();
    for (;;) {
        auto key = event->prepare();
        auto r = tx.try_reserve();
        if (r.status != SendStatus::Full) co_return r;
        co_await detail::wait_event(event, key);
    }
}

// Waits until the value changes (Value) or every sender is gone (Closed).
template <typename T>
boost::asio::awaitable<RecvStatus> async_changed(watch::Receiver<T>& rx) {
    auto poll = [&rx] { return rx.try_changed(); };
    auto pending = [](RecvStatus s) { return s == RecvStatus::Empty; };
    auto event = rx.event();
    auto r = co_await detail::poll_until_ready(poll, pending, event);
    co_return r;
}

// Returns once the stop signal fired.
inline boost::asio::awaitable<void> async_wait(StopToken token) {
    while (!token.stop_requested()) {
        auto event = token.event();
        auto key = event->prepare();
        if (token.stop_requested()) break;
        co_await detail::wait_event(event, key);
    }
}

// The task's result, once it ends.
template <typename T>
boost::asio::awaitable<Result<T>> async_join(TaskHandle<T>& handle) {
    auto r = co_await async_recv(handle.receiver());
    co_return handle.take(std::move(r));
}

// Runs blocking work on `pool` and resumes on the calling coroutine's executor with its
// result; an exception thrown by `f` becomes a failed Result.
template <typename F>
auto run_blocking(BlockingPool& pool, F f, std::string task_name = "blocking")
    -> boost::asio::awaitable<task_result_t<std::invoke_result_t<F&>>> {
    auto handle = pool.submit(std::move(f), std::move(task_name));
    auto r = co_await async_join(handle);
    co_return r;
}

// Spawns a coroutine on a strand of `ex`. Its result, or the exception that ended it
// (logged at error level with `name`), arrives through the handle; dropping the handle
// leaves the task running.
template <typename T>
auto spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body,
                std::string name) -> TaskHandle<typename task_result_t<T>::value_type> {
    using R = task_result_t<T>;
    auto [tx, rx] = oneshot::channel<R>();
    TaskHandle<typename R::value_type> handle(name, std::move(rx));
    boost::asio::co_spawn(
        detail::task_strand(ex),
        detail::run_coroutine_task<detail::AwaitOnce<T>, R>(detail::AwaitOnce<T>{std::move(body)},
                                                            std::move(tx), std::move(name)),
        boost::asio::detached);
    return handle;
}

// Spawns a coroutine that nobody waits for on a strand of `ex`, as spawn_task does: a
// stop that wins a race of awaitables inside it then cancels the losing branch on the
// strand that branch runs on. Spawned straight on a pool of several threads, the stop's
// branch cancelled the other from its own thread while that branch, woken by the same
// stop, was ending its wait on another: the cancellation reached a handler being
// destroyed.
inline void spawn_detached(const boost::asio::any_io_executor& ex,
                           boost::asio::awaitable<void> body) {
    boost::asio::co_spawn(detail::task_strand(ex), std::move(body), boost::asio::detached);
}

// Spawns a callable on `ex`: one returning an awaitable runs as a coroutine (the
// callable is kept alive until it ends), any other runs as a plain handler.
template <typename F>
    requires std::invocable<F&>
auto spawn_task(const boost::asio::any_io_executor& ex, F f, std::string name) {
    using Ret = std::invoke_result_t<F&>;
    if constexpr (detail::IsAwaitable<Ret>::value) {
        using R = task_result_t<typename detail::IsAwaitable<Ret>::value_type>;
        auto [tx, rx] = oneshot::channel<R>();
        TaskHandle<typename R::value_type> handle(name, std::move(rx));
        boost::asio::co_spawn(
            detail::task_strand(ex),
            detail::run_coroutine_task<F, R>(std::move(f), std::move(tx), std::move(name)),
            boost::asio::detached);
        return handle;
    } else {
        using R = task_result_t<Ret>;
        auto [tx, rx] = oneshot::channel<R>();
        TaskHandle<typename R::value_type> handle(name, std::move(rx));
        boost::asio::post(ex,
                          [f = std::move(f), tx = std::move(tx), name = std::move(name)]() mutable {
                              tx.send(invoke_guarded(name, f));
                          });
        return handle;
    }
}

}  // namespace tavo::base
