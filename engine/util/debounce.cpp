/*
 * Turns a burst of requests into one delayed sweep by numbering them. trigger takes the next
 * number from an atomic counter and spawns a coroutine that sleeps, then compares its number with
 * the counter. Counter and sweep sit behind shared pointers that the tasks copy, so a waiting task
 * needs nothing from the Debouncer itself.
 */
#include "engine/util/debounce.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"

namespace tavo::engine::util {

namespace asio = boost::asio;

Debouncer::Debouncer(asio::any_io_executor executor, std::chrono::steady_clock::duration delay,
                     SweepFn sweep, base::StopToken stop)
    : executor_(std::move(executor)),
      delay_(delay),
      counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      sweep_(std::make_shared<const SweepFn>(std::move(sweep))),
      stop_(std::move(stop)) {}

void Debouncer::trigger(const base::Uuid& project) const {
    // fetch_add returns the old count, so the first request gets 1, which generation() then
    // reports.
    auto generation = counter_->fetch_add(1) + 1;
    auto task = [delay = delay_, counter = counter_, sweep = sweep_, generation, project,
                 stop = stop_]() -> asio::awaitable<void> {
        co_await debounced_sweep_task(delay, counter, sweep, generation, project, stop);
    };
    // Detached: nobody waits for the sweep; a failure is logged at the task boundary.
    auto handle = base::spawn_task(executor_, std::move(task), "debounced_sweep_task");
    (void)handle;
}

std::uint64_t Debouncer::generation() const { return counter_->load(); }

asio::awaitable<void> debounced_sweep_task(std::chrono::steady_clock::duration delay,
                                           std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                           std::shared_ptr<const SweepFn> sweep,
                                           std::uint64_t generation, base::Uuid project,
                                           base::StopToken stop) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    const auto woke = co_await (timer.async_wait(asio::use_awaitable) || base::async_wait(stop));
    if (woke.index() == 1) co_return;
    // With a 100 ms delay and requests at 0 and 40 ms, the first task wakes at 100, reads 2
    // against its own 1 and ends; the second sweeps at 140. A sweep already past this check is not
    // cut short by a newer request.
    if (counter->load() != generation) co_return;
    co_await (*sweep)(project);
}

}  // namespace tavo::engine::util
