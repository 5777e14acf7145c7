/*
 * Runs background work on two separate pools, one for ordinary tasks and one for blocking jobs, so
 * that a job that waits does not hold a task worker.
 */
#include "desktop/core/app_shell.hpp"

#include <boost/asio/post.hpp>

#include "base/concurrency/thread_pool.hpp"

namespace tavo::desktop {

AppRuntime::AppRuntime(std::size_t workers)
    : m_workers(std::make_unique<base::ThreadPool>("desktop-tasks", workers)),
      m_blocking("desktop-blocking") {}

AppRuntime::~AppRuntime() {
    // The destructor's body runs before any member is destroyed, so the blocking pool still exists
    // while the last worker tasks finish.
    m_workers->release();
    m_workers->join();
}

void AppRuntime::spawn(std::function<void()> task) {
    boost::asio::post(m_workers->executor(), std::move(task));
}

void AppRuntime::spawn_blocking(std::function<void()> job) { m_blocking.post(std::move(job)); }

}  // namespace tavo::desktop
