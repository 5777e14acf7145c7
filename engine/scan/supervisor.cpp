/*
 * Wraps a coroutine so that however its body ends becomes one TaskEnd, sent over a oneshot channel
 * whose receiver goes back to the caller. The watch takes three such receivers, polls them in a
 * fixed order and sleeps until one has something to say. The first end it sees is logged, unless a
 * stop was requested, and the watch is then over.
 */
#include "engine/scan/supervisor.hpp"

#include <array>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tavo_revera_engin::scan::scanner";

asio::awaitable<void> run_supervised(asio::awaitable<void> body,
                                     base::oneshot::Sender<TaskEnd> report) {
    // The default kind is Returned, so a body that simply finishes needs no assignment.
    TaskEnd end;
    try {
        co_await std::move(body);
    } catch (const boost::system::system_error& e) {
        // This handler has to come before the std::exception one, which would also match a
        // system_error. Asio reports a cancelled operation as operation_aborted; a different code,
        // such as end of file, counts as a panic.
        end = {e.code() == asio::error::operation_aborted ? TaskEnd::Kind::Cancelled
                                                          : TaskEnd::Kind::Panicked,
               e.what()};
    } catch (const std::exception& e) {
        end = {TaskEnd::Kind::Panicked, e.what()};
    } catch (...) {
        end = {TaskEnd::Kind::Panicked, "unknown exception"};
    }
    // Sits after the try block so that each path through it sends exactly once. If the coroutine
    // frame is destroyed earlier, the sender dies without a value and the receiver gets neither a
    // value nor Empty.
    report.send(std::move(end));
}

void log_end(std::string_view name, const TaskEnd& end) {
    switch (end.kind) {
        case TaskEnd::Kind::Returned:
            TAVO_ERROR(kTarget, "FATAL: {} task exited unexpectedly", name);
            return;
        case TaskEnd::Kind::Panicked:
            TAVO_ERROR(kTarget, "FATAL: {} task panicked: {}", name, end.text);
            return;
        case TaskEnd::Kind::Cancelled:
            TAVO_ERROR(kTarget, "FATAL: {} task cancelled: {}", name, end.text);
            return;
    }
}

}  // namespace

SupervisedTask spawn_supervised(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    auto [tx, rx] = base::oneshot::channel<TaskEnd>();
    base::spawn_detached(executor, run_supervised(std::move(body), std::move(tx)));
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(rx);
}

asio::awaitable<void> supervise_scan_loops(SupervisedTask project_priority,
                                           SupervisedTask project_runner,
                                           SupervisedTask asset_runner, base::StopToken shutdown) {
    // The pointers refer to this coroutine's own parameters, which live in its frame and so stay
    // valid across the wait below. The order also settles ties: if both runners have ended,
    // project_runner is the one logged.
    std::array<std::pair<std::string_view, SupervisedTask*>, 3> tasks{
        {{"project_priority", &project_priority},
         {"project_runner", &project_runner},
         {"asset_runner", &asset_runner}}};
    for (;;) {
        std::vector<base::EventKey> keys;
        // The events are taken before the receivers are polled, so a report that arrives after its
        // poll still concerns a key already held for the wait.
        for (auto& [name, task] : tasks) keys.emplace_back(task->event());
        for (auto& [name, task] : tasks) {
            auto received = task->try_recv();
            if (received.status() == base::RecvStatus::Empty) continue;
            // A task whose report never came was dropped unrun by its executor.
            const TaskEnd end = received.ok() ? std::move(received).value()
                                              : TaskEnd{TaskEnd::Kind::Cancelled,
                                                        "the task was dropped before it ended"};
            // A requested stop silences only the log line; the watch ends either way.
            if (!shutdown.stop_requested()) log_end(name, end);
            co_return;
        }
        co_await base::async_wait_any(std::move(keys));
    }
}

}  // namespace tavo::engine::scan
