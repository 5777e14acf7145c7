#include "vision-cull/platform/side_by_side.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo::vision_cull {
namespace {

// One pool for the process, one thread fewer than the processors (at least one): the caller
// waits while its jobs run. Never destroyed: a worker may still analyse while statics go.
class HelperPool {
  public:
    static HelperPool& shared() {
        static auto* pool =
            new HelperPool(std::clamp(std::thread::hardware_concurrency(), 2u, 16u) - 1);
        return *pool;
    }

    std::future<void> run(std::function<void()> job) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
        auto done = task->get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([task] { (*task)(); });
        }
        ready_.notify_one();
        return done;
    }

  private:
    explicit HelperPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
    }

    void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace

void run_side_by_side(std::size_t n, const std::function<void(std::size_t)>& job) {
    if (n == 0) return;
    if (n == 1) {
        job(0);
        return;
    }
    HelperPool& pool = HelperPool::shared();
    std::vector<std::future<void>> running;
    running.reserve(n);
    for (std::size_t i = 0; i < n; ++i) running.push_back(pool.run([&job, i] { job(i); }));
    for (auto& r : running) r.wait();
    for (auto& r : running) r.get();
}

}  // namespace tavo::vision_cull
