/*
 * Implements the fixtures with which tests drive scans by hand and watch them from another thread.
 * A fake scan adds itself to a shared, mutex-guarded state, wakes whoever waits in started(), and
 * then suspends until the test sends an outcome or the coroutine is destroyed. LoopThread runs the
 * loops that own such coroutines, and HandleTrace records finished SQLite statements together with
 * their threads. Waits are bounded by kHang, so a broken loop fails a test instead of blocking it
 * forever.
 */
#include "engine/scan/tests/scan_fixtures.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::scan::testing {
namespace {

namespace asio = boost::asio;

// Marks the scan dropped when its frame goes before the test finished it.
struct DropWatch {
    std::shared_ptr<FakeScan> scan;
    std::shared_ptr<FakeScans::State> state;
    bool finished = false;
    // Destroying the coroutine while it is suspended in the receive runs this with finished still
    // false, which is how a cancelled scan becomes visible to the test.
    ~DropWatch() {
        if (finished) return;
        scan->dropped.store(true);
        std::lock_guard lock(state->mu);
        state->cv.notify_all();
    }
};

// The state comes in by value because the coroutine frame may outlive the FakeScans object that
// started it.
asio::awaitable<base::Result<void>> fake_scan(std::shared_ptr<FakeScans::State> state,
                                              ProjectScanInputs inputs, bool ingest) {
    auto [tx, rx] = base::mpsc::bounded<base::Result<void>>(1);
    auto scan = std::make_shared<FakeScan>();
    scan->inputs = std::move(inputs);
    scan->ingest = ingest;
    // The sender has to be in place before the scan is published below, as the test may use it as
    // soon as started() returns.
    scan->finish = std::move(tx);
    {
        std::lock_guard lock(state->mu);
        state->scans.push_back(scan);
    }
    state->cv.notify_all();
    DropWatch watch{scan, state};
    auto outcome = co_await base::async_recv(rx);
    // Set before either return, so a scan that ends with an error is not taken for a cancelled
    // one.
    watch.finished = true;
    // The receive fails when the sender goes away without a value; that ends the scan with an
    // error instead of leaving it suspended.
    if (!outcome.ok()) co_return base::Error("the test dropped the scan's outcome");
    co_return std::move(outcome).value();
}

}  // namespace

std::shared_ptr<ScanContext> make_context(::tavo::db::ConnectionPool pool,
                                          std::shared_ptr<sse::SseNotifier> events) {
    // The values are matched by position, so a field added to or moved in ScanContext needs the
    // same change here.
    auto context = std::make_shared<ScanContext>(
        ScanContext{nullptr,
                    std::move(pool),
                    std::move(events),
                    {},
                    {},
                    {},
                    {},
                    nullptr,
                    nullptr,
                    nullptr,
                    {},
                    std::make_shared<ScanTimings>(ScanTimings{std::chrono::steady_clock::now()}),
                    std::make_shared<ScanModelWarmup>(),
                    std::make_shared<BguReferenceStats>(),
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<DuplicateProgress>(),
                    nullptr,
                    std::nullopt,
                    shared_scan_blocking_pool()});
    return context;
}

// The condition runs on the calling thread, so whatever it reads from other threads needs its own
// lock or atomic. It is tested before the deadline, so one that already holds returns without
// sleeping.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

FakeScans::FakeScans() : state_(std::make_shared<State>()) {}

ProjectScans FakeScans::operations() const {
    auto scan = [state = state_](ProjectScanInputs inputs) {
        return fake_scan(state, std::move(inputs), false);
    };
    auto ingest = [state = state_](ProjectScanInputs inputs) {
        return fake_scan(state, std::move(inputs), true);
    };
    return ProjectScans{scan, ingest};
}

std::shared_ptr<FakeScan> FakeScans::started(std::size_t n) const {
    std::unique_lock lock(state_->mu);
    // For n = 0 the wait ends once the list holds one scan. The predicate is checked under the
    // lock, which keeps the index below in range.
    if (!state_->cv.wait_for(lock, kHang, [&] { return state_->scans.size() > n; })) return nullptr;
    return state_->scans[n];
}

std::size_t FakeScans::count() const {
    std::lock_guard lock(state_->mu);
    return state_->scans.size();
}

// The work guard keeps run() from returning while no loop has been spawned yet. The thread starts
// in the body, when ended_, declared after thread_, is already constructed.
LoopThread::LoopThread() : work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
        io_.run();
        ended_.store(true);
    });
}

// May be called again, as the destructor does after a test's own call: the guard is then already
// gone and ended_ is already true.
void LoopThread::finish() {
    work_.reset();
    if (!eventually([this] { return ended_.load(); })) io_.stop();
}

LoopThread::~LoopThread() {
    // The loops end once their channels close; let them unwind before the thread goes.
    finish();
    // Destroying a std::thread that is still joinable would terminate the process.
    if (thread_.joinable()) thread_.join();
}

HandleTrace::HandleTrace(sqlite3* handle) : handle_(handle) {
    // SQLite keeps the address of this object until the destructor unregisters it, so the handle
    // must stay open for the whole life of the trace.
    sqlite3_trace_v2(handle_, SQLITE_TRACE_PROFILE, &on_trace, this);
}

HandleTrace::~HandleTrace() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }

int HandleTrace::on_trace(unsigned type, void* self, void* stmt, void*) {
    if (type != SQLITE_TRACE_PROFILE) return 0;
    auto* trace = static_cast<HandleTrace*>(self);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    // One lock covers both appends, so entry i of statements_ and entry i of threads_ describe the
    // same run. A null text is stored as an empty string to keep the two lists equally long.
    std::lock_guard lock(trace->mu_);
    trace->statements_.emplace_back(text ? text : "");
    trace->threads_.push_back(base::log::thread_name());
    return 0;
}

std::vector<std::string> HandleTrace::threads_of(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test that doesn't scan the whole statement.
        if (statements_[i].rfind(prefix, 0) != 0) continue;
        if (std::find(out.begin(), out.end(), threads_[i]) == out.end()) out.push_back(threads_[i]);
    }
    return out;
}

std::vector<std::string> HandleTrace::starting_with(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : statements_)
        if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
}

std::size_t HandleTrace::size() const {
    std::lock_guard lock(mu_);
    return statements_.size();
}

}  // namespace tavo::engine::scan::testing
