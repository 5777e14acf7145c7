#pragma once
// A named pool of threads running one Asio io_context: the executor for coroutines and
// short handlers. Each worker carries the pool's name (cut to 15 bytes for the OS, in
// full in log records). Blocking work belongs on a BlockingPool instead.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavo::base {

class ThreadPool {
  public:
    // `nice_increment` > 0 lowers the workers' scheduling priority (e.g. for ML work).
    ThreadPool(std::string name, std::size_t threads, int nice_increment = 0);
    // Stops and joins.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    [[nodiscard]] boost::asio::any_io_executor executor() { return context_.get_executor(); }
    [[nodiscard]] boost::asio::io_context& context() { return context_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::size_t size() const { return threads_.size(); }

    // Lets the workers finish once no work is left (pending coroutines keep them busy).
    void release();
    // Stops running handlers as soon as possible; unfinished work is dropped.
    void stop();
    // Waits for the workers to end (after release() ran out of work, or stop()).
    void join();

  private:
    std::string name_;
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace tavo::base
