/*
 * Turns the way a coroutine ends into a value. spawn_scan_task launches the body detached inside
 * run_scan_task, which catches what the body throws and sends the outcome through a oneshot
 * channel; join_scan_task awaits that channel, and settle covers the case where nothing was sent.
 */
#include "engine/scan/scan_task.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> run_scan_task(std::uint64_t id, asio::awaitable<void> body,
                                    base::oneshot::Sender<ScanTaskOutcome> report) {
    ScanTaskOutcome outcome;
    try {
        co_await std::move(body);
    } catch (...) {
        outcome = current_exception_as_failure(id);
    }
    report.send(std::move(outcome));
}

}  // namespace

std::string TaskFailure::display() const {
    if (kind == Kind::Cancelled) return fmt::format("task {} was cancelled", task_id);
    if (!message) return fmt::format("task {} panicked", task_id);
    return fmt::format("task {} panicked with message {}", task_id, base::debug_quoted(*message));
}

std::string TaskFailure::debug() const {
    if (kind == Kind::Cancelled) return fmt::format("Cancelled(task {})", task_id);
    if (!message) return fmt::format("Panic(task {}, ..)", task_id);
    return fmt::format("Panic(task {}, {})", task_id, base::debug_quoted(*message));
}

TaskFailure current_exception_as_failure(std::uint64_t task_id) {
    try {
        // Rethrows the exception in flight to sort it by type; with none in flight this would
        // terminate the process. system_error derives from std::exception, so it has to be caught
        // first.
        throw;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            return {task_id, TaskFailure::Kind::Cancelled, std::nullopt};
        return {task_id, TaskFailure::Kind::Panic, std::string(e.what())};
    } catch (const std::exception& e) {
        return {task_id, TaskFailure::Kind::Panic, std::string(e.what())};
    } catch (...) {
        // Something like a thrown int carries no text, so display() gives just "task 7 panicked".
        return {task_id, TaskFailure::Kind::Panic, std::nullopt};
    }
}

ScanTaskOutcome ScanTask::settle(std::uint64_t id, base::Received<ScanTaskOutcome> received) {
    if (received.ok()) return std::move(received).value();
    return TaskFailure{id, TaskFailure::Kind::Cancelled, std::nullopt};
}

ScanTask spawn_scan_task(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    const std::uint64_t id = next_scan_task_id();
    auto [tx, rx] = base::oneshot::channel<ScanTaskOutcome>();
    // The sender moves into the coroutine's frame. If the executor destroys that frame early, the
    // sender goes with it and the joiner is woken instead of waiting forever.
    asio::co_spawn(executor, run_scan_task(id, std::move(body), std::move(tx)), asio::detached);
    return ScanTask{id, std::move(rx)};
}

asio::awaitable<ScanTaskOutcome> join_scan_task(ScanTask task) {
    auto received = co_await base::async_recv(task.outcome);
    co_return ScanTask::settle(task.id, std::move(received));
}

std::uint64_t next_scan_task_id() {
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough: numbers must be unique, but they order no other memory.
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tavo::engine::scan
