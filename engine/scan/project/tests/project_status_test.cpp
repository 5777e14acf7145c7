/*
 * Checks the project status update by itself and then the asset scanning stage built on it. The
 * first fixture runs one update through the harness, and the tests compare the row, the published
 * events and the timing stamps. They pin down the order: the stage's progress is finished, then
 * the bits are written, then the status event goes out, and a failed update leaves neither stamp
 * nor event. The second fixture swaps the scanning loops for fakes that make the same status
 * update, so the stage's effect on the row can be followed.
 */
#include "engine/scan/project/project_status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/completion.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"

namespace tavo::engine::scan::project::project_status_test {
namespace {

namespace asio = boost::asio;
using data::ProjectStatus;
using testing::ProjectScanHarness;
using testing::uid;

// uid(1) in dashed form: each of its bytes is 1.
constexpr const char* kProject1 = "01010101-0101-0101-0101-010101010101";

class ProjectStatusTest : public ::testing::Test {
  protected:
    std::int64_t stored() { return h.db.integer("SELECT status FROM projects"); }
    // Drains all events and counts those with the status name, so each call covers only what was
    // sent since the one before.
    std::size_t status_events() {
        std::size_t n = 0;
        for (const auto& [name, doc] : h.events()) n += name == "project_status_changed";
        return n;
    }
    // One status update of project 1, run to its end.
    base::Result<ProjectStatus> update(StageProgressFinish finish, ProjectStatus bits) {
        // Stays empty if the hang limit ends the run first, which is then returned as an error.
        std::optional<base::Result<ProjectStatus>> out;
        h.run([&]() -> asio::awaitable<void> {
            auto writing = update_project_status(*h.context, uid(1), finish, bits);
            out = co_await std::move(writing);
        });
        if (!out) return base::Error("the status update did not end");
        return std::move(*out);
    }
    ProjectScanHarness h;
};

// The update merges bits into the stored status; repeating it changes no value but still
// publishes.
TEST_F(ProjectStatusTest, BitsAreAddedAndEveryCallStampsLogsAndPublishes) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    h.db.exec("UPDATE projects SET status = 3");
    auto first = update({}, ProjectStatus::ASSESSED);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    // The stored 3 with the assessed bit 4 gives 7.
    EXPECT_EQ(first->bits(), 0x7u);
    EXPECT_EQ(stored(), 7);
    EXPECT_TRUE(logs->contains(base::log::Level::Debug,
                               fmt::format("Updating status for project {} to 7", kProject1)));
    EXPECT_EQ(status_events(), 1u);
    EXPECT_TRUE(h.context->timings->stamps().assessed.has_value());
    // Only the assessed bit was passed in, so this stamp comes from the merged status 7, which
    // includes the discovered bit.
    EXPECT_TRUE(h.context->timings->stamps().discovered.has_value());

    // Bits already there: the same value again, and progress published again.
    auto again = update({}, ProjectStatus::ASSESSED);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->bits(), 0x7u);
    EXPECT_EQ(stored(), 7);
    EXPECT_EQ(status_events(), 1u);
}

TEST_F(ProjectStatusTest, TheStageIsFinishedFirstEvenWhenTheWriteFails) {
    std::vector<std::string> order;
    const StageProgressFinish finish = [&] {
        order.push_back("finish");
        // Reads through the test's own connection, while the update is still waiting for this
        // callback to return.
        EXPECT_EQ(h.db.integer("SELECT count(*) FROM projects"), 0);
        // An empty report: there is nothing to wait for, and the update goes straight on to its
        // write.
        return ReportDone{};
    };
    // With no row left to update, the write counts as failed.
    h.db.exec("DELETE FROM projects");
    auto failed = update(finish, ProjectStatus::SCENES);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              fmt::format("Failed to update status for project {}", kProject1));
    // Exactly one entry: the stage is finished once, and not again because of the failure.
    EXPECT_EQ(order, std::vector<std::string>{"finish"});
    EXPECT_EQ(status_events(), 0u);
    EXPECT_FALSE(h.context->timings->stamps().scenes.has_value());
}

TEST_F(ProjectStatusTest, AFinishedCounterPublishesItsLastCountBeforeTheStatus) {
    // Both the counter's reports and the write run on the scan's blocking pool.
    auto counter = scan_stage_counter(*h.context, uid(1), ProgressStage::Assessments, 250);
    for (std::uint64_t n = 1; n <= 201; ++n) counter.update(n);
    counter.update(202);  // within the step of 201: only the flush sends it
    // finish_stage() makes the callback that flushes the counter; the update waits for the flushed
    // count before it writes.
    ASSERT_TRUE(update(finish_stage(counter), ProjectStatus::ASSESSED).ok());
    const auto sent = h.events();
    // At the least the flushed count and the status event; how many counts go out in between is
    // left open.
    ASSERT_GE(sent.size(), 2u);
    const auto counts = h.counts(sent, "assessments_processed");
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 202u);
    // The reports run on pool threads, so this also checks that none overtakes another.
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    // The status event is the last one, after every count.
    EXPECT_FALSE(sent.back().second["data"]["attributes"].contains("assessments_processed"));
    // The project started at 0, so only the assessed bit 4 is set.
    EXPECT_EQ(sent.back().second["data"]["attributes"]["status"], 0x4);
}

// A caller that is cancelled while its stage is still finishing must get away at once and leave
// the project untouched.
TEST_F(ProjectStatusTest, AStoppedCallerDoesNotWaitForItsStageToFinish) {
    // A final count that never goes out.
    auto [never_tx, never_rx] = base::oneshot::channel<bool>();
    auto pending = std::make_shared<ReportDone>(std::move(never_rx));
    // Going through the pointer lets a const callback move the report out, so it can be handed
    // over only once.
    const StageProgressFinish finish = [pending] { return std::move(*pending); };
    std::optional<base::Result<ProjectStatus>> out;
    bool stopped = false;
    h.run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto writing = update_project_status(*h.context, uid(1), finish, ProjectStatus::SCENES);
        asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        // Whichever side ends first cancels the other, and the expression returns only when both
        // are done. Index 1 is the timer; an update that ignored cancellation would run into the
        // hang limit and leave stopped false.
        auto raced = co_await (std::move(writing) || stop.async_wait(asio::use_awaitable));
        if (raced.index() == 0) out = std::move(std::get<0>(raced));
        stopped = raced.index() == 1;
    });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(stored(), 0);  // nothing written
    EXPECT_EQ(status_events(), 0u);
}

// The flag is set before the update starts, and the update then refuses to write, stamp or
// publish.
TEST_F(ProjectStatusTest, AnInterruptedScanWritesNothing) {
    h.context->interrupted->store(true, std::memory_order_release);
    auto failed = update({}, ProjectStatus::SCENES);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              fmt::format("Project {} was not updated: its scan was interrupted", kProject1));
    EXPECT_EQ(stored(), 0);
    EXPECT_EQ(status_events(), 0u);
    EXPECT_FALSE(h.context->timings->stamps().scenes.has_value());
}

TEST_F(ProjectStatusTest, NoConnectionMeansNoWriteNoTimingsAndNoEvent) {
    // The harness's own connection and this one are the whole pool.
    auto held = h.db.pool().get();
    ASSERT_TRUE(held.ok());
    // Waits out the pool's two-second limit, as both connections stay taken until the test ends.
    auto failed = update({}, ProjectStatus::SCENES);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              "Failed to get database connection to update project status");
    EXPECT_EQ(status_events(), 0u);
    EXPECT_FALSE(h.context->timings->stamps().scenes.has_value());
}

// The asset scanning stage over fake loops that record their calls.
class AssetScanningTest : public ProjectStatusTest {
  protected:
    // Runs the stage once with both fake loops. The project is a member, so its status can be read
    // afterwards and carries over to the next call; only the id and type are set anew.
    base::Result<void> scan(data::ProjectType type, std::size_t assets,
                            std::optional<base::Error> loop_error = std::nullopt) {
        project.id = uid(1);
        project.project_type = type;
        std::vector<data::AssetGroup> work;
        for (std::size_t i = 0; i < assets; ++i)
            work.push_back(testing::photo(static_cast<int>(i) + 2));
        // Builds a loop that records its calls under the given name, so "local 3" means the local
        // loop got three photos.
        const auto loop = [this, loop_error](std::string name) -> AssetScanningLoop {
            return [this, loop_error, name](
                       std::vector<data::AssetGroup> list, data::Project& p,
                       const ProjectScanInputs&) -> asio::awaitable<base::Result<void>> {
                // Recorded before the error is returned, so a failing loop shows up as called as
                // well.
                calls.push_back(fmt::format("{} {}", name, list.size()));
                if (loop_error) co_return *loop_error;
                auto writing = update_project_status(*h.context, p.id, {}, ProjectStatus::SCANNED);
                auto st = co_await std::move(writing);
                // The loop must bring the caller's project up to date as well as the row.
                p.status = st->to_i32();
                co_return base::Result<void>{};
            };
        };
        AssetScanningServices services{loop("local"), loop("cloud"), {}};
        ProjectScanInputs inputs;
        inputs.context = h.context;
        std::optional<base::Result<void>> result;
        h.run([&]() -> asio::awaitable<void> {
            result = co_await asset_scanning(std::move(work), project, inputs, services);
        });
        return std::move(*result);
    }
    data::Project project;
    std::vector<std::string> calls;
};

TEST_F(AssetScanningTest, EachTypeRunsItsOwnScanningThenPeople) {
    struct Case {
        data::ProjectType type;
        std::size_t assets;
        std::vector<std::string> calls;
        std::int64_t status;
    };
    const std::vector<Case> cases = {
        {data::ProjectType::Local, 3, {"local 3"}, 0x16f},
        {data::ProjectType::Local, 0, {"local 0"}, 0x16f},  // an empty list still runs
        {data::ProjectType::Cloud, 2, {"cloud 2"}, 0x16f},  // the cloud scan plus 0x6e
        {data::ProjectType::Package, 4, {}, 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        h.db.exec("UPDATE projects SET status = 0");
        calls.clear();
        auto result = scan(c.type, c.assets);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(stored(), c.status);
        // Before the package case the project still holds 0x16f in memory, so 0x100 shows that the
        // stage takes over the stored value and does not merge the old one in.
        EXPECT_EQ(project.status, c.status);
    }
}

TEST_F(AssetScanningTest, ABodyErrorIsReturnedUnchangedAndPeopleIsNotMarked) {
    auto result = scan(data::ProjectType::Local, 2, base::Error("loop broke"));
    ASSERT_FALSE(result.ok());
    // The chain is the loop's text alone, so the stage adds no message of its own.
    EXPECT_EQ(result.error().chain(), "loop broke");
    // The fake failed before its write, and the people bit was not added afterwards.
    EXPECT_EQ(stored(), 0);
}

// An empty loop for the project's type must give a readable error and not be called.
TEST_F(AssetScanningTest, AMissingScanningFailsClearly) {
    project.id = uid(1);
    project.project_type = data::ProjectType::Cloud;
    ProjectScanInputs inputs;
    inputs.context = h.context;
    std::optional<base::Result<void>> result;
    h.run([&]() -> asio::awaitable<void> {
        // Named first: some optimising compilers destroy a braced temporary inside a co_await
        // twice.
        AssetScanningServices services{};
        result = co_await asset_scanning({}, project, inputs, std::move(services));
    });
    ASSERT_TRUE(result.has_value() && !result->ok());
    EXPECT_EQ(result->error().message(), "Cloud scanning is not available in this build");
    EXPECT_EQ(stored(), 0);
}

}  // namespace
}  // namespace tavo::engine::scan::project::project_status_test
