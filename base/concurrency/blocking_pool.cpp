#include "base/concurrency/blocking_pool.hpp"

#include "base/concurrency/thread_name.hpp"

namespace tavo::base {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

namespace {
// The pool whose worker runs on this thread, and whether that pool was destroyed by one of
// its own jobs (a job holding the last reference to it): the worker must then leave without
// touching the pool again.
thread_local const BlockingPool* tl_worker_pool = nullptr;
thread_local bool tl_pool_destroyed_here = false;
}  // namespace

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    const bool on_own_thread = tl_worker_pool == this;
    // A job still running may post more work and start another thread.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& t : threads) {
            // A thread cannot join itself; this one ends as soon as its job returns.
            if (on_own_thread && t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
    }
    if (on_own_thread) {
        // No worker is left to run what is still queued; run it here.
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mu_);
                if (jobs_.empty()) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            auto guarded = [&] { job(); };
            auto r = invoke_guarded(name_, guarded);
            (void)r;
        }
        tl_pool_destroyed_here = true;
    }
}

void BlockingPool::post(Job job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
        // Start a thread when the idle ones cannot take every queued job.
        if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
            threads_.emplace_back([this] { worker(); });
        }
    }
    cv_.notify_one();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

void BlockingPool::worker() {
    // A copy: the pool may be gone before a job's failure is logged.
    const std::string name = name_;
    name_current_thread(name);
    tl_worker_pool = this;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            ++idle_;
            cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (jobs_.empty()) return;  // stopping, and nothing left to run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        auto guarded = [&] { job(); };
        auto r = invoke_guarded(name, guarded);
        (void)r;      // a failure was logged at the boundary
        job = Job();  // may drop the last reference to the pool
        if (tl_pool_destroyed_here) return;
    }
}

}  // namespace tavo::base
