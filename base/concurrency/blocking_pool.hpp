#pragma once
// The pool for blocking work (SQLite, files, decoding, inference): threads are started
// on demand up to a limit, so that a few slow jobs do not hold up the others, and they
// carry the pool's name. Coroutines await results with run_blocking() from
// base/concurrency/awaitable.hpp; threads wait on the TaskHandle that submit() returns.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/task.hpp"

namespace tavo::base {

class BlockingPool {
  public:
    // A move-only job.
    class Job {
      public:
        Job() = default;
        template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
        Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT
        void operator()() { impl_->run(); }
        explicit operator bool() const { return impl_ != nullptr; }

      private:
        struct Base {
            virtual ~Base() = default;
            virtual void run() = 0;
        };
        template <typename F>
        struct Impl : Base {
            explicit Impl(F fn) : f(std::move(fn)) {}
            void run() override { f(); }
            F f;
        };
        std::unique_ptr<Base> impl_;
    };

    // `nice_increment` > 0 lowers the workers' scheduling priority, as ThreadPool's does:
    // for background work that must leave the cores to interactive requests when both want them.
    explicit BlockingPool(std::string name, std::size_t max_threads = 64, int nice_increment = 0);
    // Runs the jobs already queued, then joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `f` on a pool thread. Its result, or the exception it threw (logged with
    // `task_name`), arrives through the handle once `f` and what it captured are destroyed:
    // a caller that ends what the job held (a database's thread, a model's worker and its
    // program file, the process itself) never races that job's last clean-up.
    template <typename F>
    auto submit(F f, std::string task_name = "blocking")
        -> TaskHandle<typename task_result_t<std::invoke_result_t<F&>>::value_type> {
        using R = task_result_t<std::invoke_result_t<F&>>;
        using T = typename R::value_type;
        auto [tx, rx] = oneshot::channel<R>();
        TaskHandle<T> handle(task_name, std::move(rx));
        post([f = std::optional<F>(std::move(f)), tx = std::move(tx),
              name = std::move(task_name)]() mutable {
            R result = invoke_guarded(name, *f);
            f.reset();
            tx.send(std::move(result));
        });
        return handle;
    }

    // Runs `job` on a pool thread; an exception it throws is logged and dropped.
    void post(Job job);

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::size_t max_threads() const { return max_threads_; }
    // Threads started so far.
    [[nodiscard]] std::size_t thread_count() const;
    // Jobs waiting for a worker.
    [[nodiscard]] std::size_t queued() const;
    // Waits until no job is queued or running, each finished job's captured state destroyed
    // too; false when `timeout` passed first. Not from one of the pool's own jobs.
    bool wait_idle_for(std::chrono::steady_clock::duration timeout);
    // Ends the workers waiting for a job and returns once they are gone, their stacks and
    // their share of the allocator's caches handed back; the next job starts a worker again.
    // For a pool whose burst of work is over and that may stay idle a long while. From any
    // thread, one of the pool's own jobs included (its worker is not idle and stays).
    void end_idle_workers();

  private:
    // An idle worker, waiting on a wake-up of its own for the job handed to it, or to leave.
    struct Idle {
        std::condition_variable cv;
        Job job;
        bool leave = false;
    };

    void worker();

    const std::string name_;
    const std::size_t max_threads_;
    const int nice_increment_;
    mutable std::mutex mu_;
    std::deque<Job> jobs_;  // jobs that found no idle worker
    std::vector<std::thread> threads_;
    // The idle workers, the last to go idle at the back: a job goes to the worker that ran
    // the previous one, whose stack, caches and allocator arena are still warm, and the
    // others sleep on (a shared condition variable woke them in turn, so every listing
    // ran on a cold thread).
    std::vector<Idle*> idle_;
    std::size_t running_ = 0;  // jobs handed to a worker and not yet destroyed
    std::condition_variable went_idle_;
    // The threads of workers told to leave that have left, for end_idle_workers to join.
    std::vector<std::thread> left_;
    std::size_t leaving_ = 0;  // workers told to leave that have not yet left
    std::condition_variable worker_left_;
    bool stopping_ = false;
};

}  // namespace tavo::base
