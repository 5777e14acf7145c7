#include "base/concurrency/blocking_pool.hpp"

#include "base/concurrency/thread_name.hpp"

namespace tavo::base {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // A job still running may post more work and start another thread.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& t : threads) t.join();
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
    name_current_thread(name_);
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
        auto r = invoke_guarded(name_, guarded);
        (void)r;  // a failure was logged at the boundary
    }
}

}  // namespace tavo::base
