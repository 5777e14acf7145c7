#include "base/concurrency/blocking_pool.hpp"

#include <algorithm>

#include "base/concurrency/thread_name.hpp"
#include "base/concurrency/thread_priority.hpp"

namespace tavo::base {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads, int nice_increment)
    : name_(std::move(name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      nice_increment_(nice_increment) {}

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
        for (Idle* idle : idle_) idle->cv.notify_one();
    }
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
    std::lock_guard lock(mu_);
    if (!idle_.empty() && !stopping_) {
        Idle* idle = idle_.back();
        idle_.pop_back();
        idle->job = std::move(job);
        ++running_;
        // Woken under the lock: once it is let go, the worker may run the job and end,
        // taking its wake-up with it.
        idle->cv.notify_one();
        return;
    }
    jobs_.push_back(std::move(job));
    // No idle thread can take it: start one.
    if (threads_.size() < max_threads_) threads_.emplace_back([this] { worker(); });
}

bool BlockingPool::wait_idle_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    return went_idle_.wait_for(lock, timeout, [&] { return running_ == 0 && jobs_.empty(); });
}

void BlockingPool::end_idle_workers() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mu_);
        if (idle_.empty()) return;
        leaving_ += idle_.size();
        // Out of the idle list at once: no job can be handed to a worker that is leaving.
        for (Idle* idle : idle_) {
            idle->leave = true;
            idle->cv.notify_one();
        }
        idle_.clear();
        worker_left_.wait(lock, [&] { return leaving_ == 0; });
        ended.swap(left_);
    }
    for (auto& t : ended) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

std::size_t BlockingPool::queued() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

void BlockingPool::worker() {
    // A copy: the pool may be gone before a job's failure is logged.
    const std::string name = name_;
    name_current_thread(name);
    lower_current_thread_priority(nice_increment_, name);
    tl_worker_pool = this;
    Idle self;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            if (jobs_.empty() && !stopping_) {
                idle_.push_back(&self);
                self.cv.wait(
                    lock, [&] { return static_cast<bool>(self.job) || stopping_ || self.leave; });
                if (self.leave) {
                    // Its thread goes to end_idle_workers, which joins it; nothing here
                    // touches the pool once the lock is let go.
                    const auto me = std::this_thread::get_id();
                    auto it = std::find_if(threads_.begin(), threads_.end(),
                                           [&](const std::thread& t) { return t.get_id() == me; });
                    if (it != threads_.end()) {
                        left_.push_back(std::move(*it));
                        threads_.erase(it);
                    }
                    --leaving_;
                    worker_left_.notify_all();
                    return;
                }
                // Stopping wakes every idle worker; one handed a job first still runs it.
                if (!self.job) std::erase(idle_, &self);
            }
            if (self.job) {
                job = std::move(self.job);
            } else if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++running_;
            } else {
                return;  // stopping, and nothing left to run
            }
        }
        auto guarded = [&] { job(); };
        auto r = invoke_guarded(name, guarded);
        (void)r;      // a failure was logged at the boundary
        job = Job();  // may drop the last reference to the pool
        if (tl_pool_destroyed_here) return;
        std::lock_guard lock(mu_);
        if (--running_ == 0 && jobs_.empty()) went_idle_.notify_all();
    }
}

}  // namespace tavo::base
