#pragma once
// Fixtures of the scan engine's tests: a scan context over a temporary database, project
// scans that the test finishes (or that wait to be cancelled), a thread that runs the
// loops, and a recorder of the statements a pooled connection runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/mpsc.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project_runner.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::testing {

using namespace std::chrono_literals;
// Long enough never to be reached by a working loop; only a broken one waits this long.
inline constexpr auto kHang = 20s;

// A context over `pool` with fresh per-scan parts and no other service.
std::shared_ptr<ScanContext> make_context(::tavo::db::ConnectionPool pool,
                                          std::shared_ptr<sse::SseNotifier> events = nullptr);

// Polls `condition` until it holds (true) or kHang passed (false).
bool eventually(const std::function<bool()>& condition);

// One scan the runner started.
struct FakeScan {
    ProjectScanInputs inputs;
    bool ingest = false;
    base::mpsc::Sender<base::Result<void>> finish;  // the outcome the scan ends with
    std::atomic<bool> dropped{false};               // the scan was cancelled
};

// Scan operations that record every start and end as the test says.
class FakeScans {
  public:
    FakeScans();
    [[nodiscard]] ProjectScans operations() const;
    // The n-th scan started (from 0), waiting for it; null after kHang.
    std::shared_ptr<FakeScan> started(std::size_t n) const;
    [[nodiscard]] std::size_t count() const;

    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::shared_ptr<FakeScan>> scans;
    };

  private:
    std::shared_ptr<State> state_;
};

// An io_context on a thread of its own, for the loops under test.
class LoopThread {
  public:
    LoopThread();
    ~LoopThread();
    boost::asio::io_context& io() { return io_; }
    // Lets the io_context end once its work is done, and waits for that (at most kHang,
    // then it is stopped).
    void finish();

  private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
};

// The statements run on one SQLite handle, recorded as they finish, with the name of the
// thread that ran each (as log records show it; blocking pools name their workers).
class HandleTrace {
  public:
    explicit HandleTrace(sqlite3* handle);
    ~HandleTrace();
    HandleTrace(const HandleTrace&) = delete;
    HandleTrace& operator=(const HandleTrace&) = delete;
    [[nodiscard]] std::vector<std::string> starting_with(const std::string& prefix) const;
    // The threads that ran statements starting with `prefix`, once each, in order of first use.
    [[nodiscard]] std::vector<std::string> threads_of(const std::string& prefix) const;
    [[nodiscard]] std::size_t size() const;

  private:
    static int on_trace(unsigned type, void* self, void* stmt, void* text);
    sqlite3* handle_;
    mutable std::mutex mu_;
    std::vector<std::string> statements_;
    std::vector<std::string> threads_;
};

}  // namespace tavo::engine::scan::testing
