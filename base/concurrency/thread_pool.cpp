/*
 * Runs handlers on a fixed set of threads that share one io_context, which the work guard keeps
 * from running dry. To finish pending work, call release() and then join(); the destructor instead
 * calls stop() and then join(), dropping what is left.
 */
#include "base/concurrency/thread_pool.hpp"

#include "base/concurrency/task.hpp"
#include "base/concurrency/thread_name.hpp"
#include "base/concurrency/thread_priority.hpp"

namespace tavo::base {

ThreadPool::ThreadPool(std::string name, std::size_t threads, int nice_increment)
    : name_(std::move(name)),
      context_(static_cast<int>(threads == 0 ? 1 : threads)),
      work_(boost::asio::make_work_guard(context_)) {
    // A request for 0 threads gives one worker, matching the concurrency hint passed to context_
    // above.
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, nice_increment] {
            name_current_thread(name_);
            lower_current_thread_priority(nice_increment, name_);
            // A handler that throws would end run(); keep the worker alive instead.
            for (;;) {
                try {
                    context_.run();
                    // run() returns normally once the context is stopped or out of work, which
                    // ends the worker. After an exception it can be called again without
                    // restart().
                    return;
                } catch (...) {
                    auto e = detail::current_exception_as_task_failure(name_);
                    (void)e;
                }
            }
        });
    }
}

ThreadPool::~ThreadPool() {
    stop();
    join();
}

void ThreadPool::release() { work_.reset(); }

void ThreadPool::stop() {
    work_.reset();
    context_.stop();
}

void ThreadPool::join() {
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        // A pool destroyed from one of its own handlers cannot wait for that thread.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

}  // namespace tavo::base
