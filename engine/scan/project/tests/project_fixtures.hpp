#pragma once
// Fixtures of the project scan tests: a project with photos in a temporary database, the
// photos as asset groups, a scripted asset runner and the events the scan sends.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "engine/scan/context.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::testing {

using query::testing::uid;

// The asset group of photo n of project 1: "/shoot/IMG_{n:04}" with `status`.
data::AssetGroup photo(int n, data::AssetStatus status = data::AssetStatus::UNDEFINED);

// One scripted answer of the fake runner for one trip of one photo.
struct ScriptedAnswer {
    // The status the trip leaves; none: the photo's status with the job's target added.
    std::optional<data::AssetStatus> status;
    std::optional<base::Error> error;
    bool drop = false;  // the runner drops the completion sender unanswered
    std::chrono::milliseconds delay{0};

    static ScriptedAnswer failing(base::Error error);
    static ScriptedAnswer reaching(data::AssetStatus status);
    static ScriptedAnswer dropped();
    static ScriptedAnswer delayed(std::chrono::milliseconds delay);
};

// A trip the fake runner was given.
struct SeenTrip {
    base::Uuid asset_id;
    data::AssetStatus status;  // the photo's status when it was sent
    data::AssetStatus target;
    bool sample_member = false;
};

// Takes jobs from the asset queue and answers them as scripted, each on its own after its
// delay; runs until the queue is closed.
class FakeRunner {
  public:
    // Reached statuses are stored through `pool`, as the per-photo scan would.
    FakeRunner(base::mpsc::Receiver<AssetScanTask> jobs, ::tavo::db::ConnectionPool pool)
        : pool(std::move(pool)), jobs_(std::move(jobs)) {}
    void script(const base::Uuid& id, std::vector<ScriptedAnswer> answers);
    boost::asio::awaitable<void> run();
    [[nodiscard]] std::vector<SeenTrip> trips() const;
    // Called for every trip as it is taken, before it is answered.
    std::function<void(const SeenTrip&)> on_trip;
    ::tavo::db::ConnectionPool pool;

  private:
    base::mpsc::Receiver<AssetScanTask> jobs_;
    mutable std::mutex mu_;
    std::map<base::Uuid, std::vector<ScriptedAnswer>> scripts_;
    std::vector<SeenTrip> trips_;
};

// Pool options with room for everyone a scan's tests have at the database at once (the
// loop's thread, the runner, each stage's reports, a status write), so that no progress
// report finds every connection taken and is skipped.
::tavo::db::DbPoolOptions roomy_pool();

// A project (id 1) in a fresh database, a notifier whose events the test reads, and a
// scan context whose asset queue goes to a fake runner.
class ProjectScanHarness {
  public:
    ProjectScanHarness();
    // With a pool of its own options (the default: two connections, one the test's).
    explicit ProjectScanHarness(::tavo::db::DbPoolOptions options);
    // Photos of project 1 stored with their statuses.
    void store(const std::vector<data::AssetGroup>& photos);
    // Runs `work` with the fake runner on one thread until it ends (at most the hang
    // limit); the runner's queue is closed afterwards, and the context's blocking pool has
    // run everything queued on it.
    void run(const std::function<boost::asio::awaitable<void>()>& work);
    // The name of the threads of the context's blocking pool.
    static constexpr std::string_view kBlockingPoolName = "scan-blocking";

    // The events sent since the last call, by name, with their documents as JSON.
    std::vector<std::pair<std::string, nlohmann::json>> events();
    // The processed counts of the stage's "project_status_changed" events since the last
    // call ("assessments_processed", "metadata_read_processed").
    std::vector<std::uint64_t> counts(
        const std::vector<std::pair<std::string, nlohmann::json>>& sent,
        const std::string& attribute) const;

    query::testing::TestDb db;
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> receiver;
    std::shared_ptr<ScanContext> context;
    std::unique_ptr<FakeRunner> runner;

  private:
    static std::shared_ptr<base::BlockingPool> blocking_pool();
};

}  // namespace tavo::engine::scan::project::testing
