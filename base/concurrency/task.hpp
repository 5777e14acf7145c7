#pragma once
// Task results. A task's exception stops at the task boundary: it is logged at error
// level with the task's name and becomes a failed Result, never the end of the process.
// A TaskHandle is the receiving end of a task's result; dropping it leaves the task
// running.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/concurrency/oneshot.hpp"
#include "base/error.hpp"

namespace tavo::base {

namespace detail {

template <typename R>
struct TaskResult {
    using type = Result<R>;
};
template <typename T>
struct TaskResult<Result<T>> {
    using type = Result<T>;
};

// Logs the failure and returns it as an Error.
Error task_failed(std::string_view task_name, std::string_view what);
Error task_lost(std::string_view task_name);

// The Error for an exception caught at a task boundary (call inside a catch block).
Error current_exception_as_task_failure(std::string_view task_name);

}  // namespace detail

// Result<R> for a task producing R, Result<T> for a task already producing Result<T>,
// Result<void> for a task producing nothing.
template <typename R>
using task_result_t = typename detail::TaskResult<R>::type;

// Runs `f` and catches whatever it throws.
template <typename F>
auto invoke_guarded(std::string_view task_name, F& f) -> task_result_t<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::invoke(f);
            return Result<void>();
        } else {
            return std::invoke(f);
        }
    } catch (...) {
        return detail::current_exception_as_task_failure(task_name);
    }
}

template <typename T>
class TaskHandle {
  public:
    TaskHandle(std::string name, oneshot::Receiver<Result<T>> rx)
        : name_(std::move(name)), rx_(std::move(rx)) {}

    [[nodiscard]] const std::string& name() const { return name_; }

    // Blocks until the task ends. The result can be taken once; a task that was
    // dropped before it ended (its executor shut down) yields an error.
    Result<T> wait() { return take(rx_.recv()); }

    // The result when the task ends within the timeout, else nothing.
    std::optional<Result<T>> wait_for(std::chrono::steady_clock::duration timeout) {
        auto r = rx_.recv_for(timeout);
        if (r.status() == RecvStatus::TimedOut) return std::nullopt;
        return take(std::move(r));
    }

    // For the asynchronous adapters.
    oneshot::Receiver<Result<T>>& receiver() { return rx_; }
    Result<T> take(Received<Result<T>> r) {
        if (r.ok()) return std::move(r).value();
        return detail::task_lost(name_);
    }

  private:
    std::string name_;
    oneshot::Receiver<Result<T>> rx_;
};

}  // namespace tavo::base
