/*
 * Turns the ways a task can fail into Error values carrying its name; failures by exception are
 * also logged, a lost result is not.
 */
#include "base/concurrency/task.hpp"

#include "base/log.hpp"

namespace tavo::base::detail {

Error task_failed(std::string_view task_name, std::string_view what) {
    TAVO_ERROR("tavo_base::task", "Task '{}' failed: {}", task_name, what);
    return Error::format("Task '{}' failed: {}", task_name, what);
}

Error task_lost(std::string_view task_name) {
    return Error::format("Task '{}' ended without a result", task_name);
}

Error current_exception_as_task_failure(std::string_view task_name) {
    try {
        // Rethrows the exception being handled to recover its type; with none in flight, this
        // would call std::terminate.
        throw;
    } catch (const std::exception& e) {
        return task_failed(task_name, e.what());
    } catch (...) {
        return task_failed(task_name, "unknown exception");
    }
}

}  // namespace tavo::base::detail
