#include "vision-cull/platform/side_by_side.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo::vision_cull {
namespace {

// The processors this process may run on (a `taskset` or container limit), not every
// processor the machine has.
unsigned usable_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

// One call's jobs. Whoever takes part (the caller and any helper) claims the next index
// until none is left, so a call never waits for a helper that is busy elsewhere, and calls
// made from inside a job cannot starve.
struct Batch {
    Batch(std::size_t count, const std::function<void(std::size_t)>* body) : n(count), job(body) {}

    const std::size_t n;
    const std::function<void(std::size_t)>* job;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t finished = 0;
    std::exception_ptr first_error;

    // Runs jobs until every index is claimed. The job function is touched only for an
    // index claimed below n: the caller is still waiting for that index then.
    void take_part() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            std::exception_ptr error;
            try {
                (*job)(i);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (error && !first_error) first_error = error;
            if (++finished == n) all_done.notify_all();
        }
    }
};

// One pool for the process, one thread fewer than the usable processors (at least one): the
// caller works on its own jobs too. Never destroyed: a worker may still analyse while
// statics go.
class HelperPool {
  public:
    static HelperPool& shared() {
        static auto* pool = new HelperPool(std::clamp(usable_processors(), 2u, 64u) - 1);
        return *pool;
    }

    unsigned size() const { return size_; }

    void post(std::shared_ptr<Batch> batch) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(batch));
        }
        ready_.notify_one();
    }

  private:
    explicit HelperPool(unsigned threads) : size_(threads) {
        for (unsigned i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
    }

    void serve() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                batch = std::move(queue_.front());
                queue_.pop_front();
            }
            batch->take_part();
        }
    }

    const unsigned size_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Batch>> queue_;
};

}  // namespace

void run_side_by_side(std::size_t n, const std::function<void(std::size_t)>& job) {
    if (n == 0) return;
    if (n == 1) {
        job(0);
        return;
    }
    HelperPool& pool = HelperPool::shared();
    auto batch = std::make_shared<Batch>(n, &job);
    // One helper fewer than jobs: the caller takes one of them itself.
    const std::size_t helpers = std::min<std::size_t>(n - 1, pool.size());
    for (std::size_t h = 0; h < helpers; ++h) pool.post(batch);
    batch->take_part();
    std::unique_lock lock(batch->mutex);
    batch->all_done.wait(lock, [&] { return batch->finished == batch->n; });
    if (batch->first_error) std::rethrow_exception(batch->first_error);
}

}  // namespace tavo::vision_cull
