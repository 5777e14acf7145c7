// The catalog lane as the routes meet it: the same request of one catalog runs one child for
// every caller, a catalog's distinct jobs past a few are refused, one catalog's slow jobs
// leave another's a thread at once, and a job whose callers have all gone is killed.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/catalog_lane.hpp"

namespace tavo::rurerizivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Reply = base::Result<json>;

CatalogChildLimits limits() {
    CatalogChildLimits l = catalog_read_limits();
    l.wall = 3s;
    l.cpu = std::chrono::seconds(3);
    return l;
}

int runs_in(const fs::path& file) {
    std::ifstream in(file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

class CatalogLane : public ::testing::Test {
  protected:
    void SetUp() override { set_catalog_child_program(TAVO_CATALOG_CHILD_TEST_PROGRAM); }
    void TearDown() override {
        work_.reset();
        io_.run();
        for (auto& t : threads_) t.join();
    }
    // Starts a job on the lane from a coroutine; its reply, and how long it took, arrive in the
    // future.
    std::future<std::pair<Reply, std::chrono::milliseconds>> start(std::string catalog,
                                                                   std::string job, json request,
                                                                   CatalogJobCancel cancel = {}) {
        auto promise =
            std::make_shared<std::promise<std::pair<Reply, std::chrono::milliseconds>>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(
            io_,
            [catalog = std::move(catalog), job = std::move(job), request = std::move(request),
             cancel, promise]() -> boost::asio::awaitable<void> {
                const auto started = std::chrono::steady_clock::now();
                auto reply = co_await run_catalog_job_in_lane(fs::path(catalog), job, request,
                                                              limits(), cancel);
                promise->set_value(
                    {std::move(reply), std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)});
            },
            boost::asio::detached);
        return future;
    }
    void run_io() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    std::vector<std::thread> threads_;
    base::testing::TempDir dir_{"catalog-lane"};
};

TEST_F(CatalogLane, TheSameRequestIsJoinedAndDistinctOnesPastAFewRefused) {
    run_io();
    const auto runs = dir_.path() / "runs";
    const json same{{"path", runs.native()}, {"pause_ms", 600}};
    std::vector<std::future<std::pair<Reply, std::chrono::milliseconds>>> joined;
    for (int i = 0; i < 12; ++i) joined.push_back(start("/photos/A.lrcat", "count", same));
    for (auto& f : joined) {
        auto [reply, took] = f.get();
        ASSERT_TRUE(reply.ok()) << reply.error().chain();
        EXPECT_EQ(*reply, same);
    }
    EXPECT_EQ(runs_in(runs), 1);

    // Distinct requests: the first few of the catalog take their places, the rest are refused
    // at once, saying why.
    std::vector<std::future<std::pair<Reply, std::chrono::milliseconds>>> distinct;
    for (int i = 0; i < 8; ++i) {
        distinct.push_back(
            start("/photos/A.lrcat", "count",
                  {{"path", (dir_.path() / "distinct").native()}, {"pause_ms", 300 + i}}));
        std::this_thread::sleep_for(10ms);
    }
    int answered = 0;
    int refused = 0;
    for (auto& f : distinct) {
        auto [reply, took] = f.get();
        if (reply.ok()) {
            ++answered;
        } else {
            EXPECT_EQ(reply.error().status(), 503);
            EXPECT_NE(reply.error().message().find("too many reads of this catalog"),
                      std::string::npos);
            EXPECT_LT(took, 200ms);
            ++refused;
        }
    }
    EXPECT_EQ(answered, int(kCatalogJobsPerCatalog));
    EXPECT_EQ(refused, 8 - int(kCatalogJobsPerCatalog));
}

TEST_F(CatalogLane, AnotherCatalogsJobFindsAThreadWhileOneCatalogsJobsHang) {
    run_io();
    std::vector<std::future<std::pair<Reply, std::chrono::milliseconds>>> hanging;
    for (int i = 0; i < int(kCatalogJobsPerCatalog); ++i) {
        hanging.push_back(start("/photos/Damaged.lrcat", "sleep", {{"n", i}}));
    }
    std::this_thread::sleep_for(200ms);
    auto good = start("/photos/Good.lrcat", "echo", {{"n", 1}});
    auto [reply, took] = good.get();
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    EXPECT_LT(took, 1s);
    for (auto& f : hanging) {
        auto [ended, _] = f.get();
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error().chain(), "the catalog read took longer than its deadline");
    }
}

TEST_F(CatalogLane, AJobEndsWhenItsLastCallerHasGone) {
    run_io();
    // Two callers of one job: the first cancels, the second still gets the reply.
    const auto runs = dir_.path() / "runs";
    const json request{{"path", runs.native()}, {"pause_ms", 700}};
    CatalogJobCancel first;
    auto leaving = start("/photos/A.lrcat", "count", request, first);
    auto staying = start("/photos/A.lrcat", "count", request);
    std::this_thread::sleep_for(200ms);
    first.cancel();
    auto [kept, _] = staying.get();
    ASSERT_TRUE(kept.ok()) << kept.error().chain();
    EXPECT_EQ(runs_in(runs), 1);
    (void)leaving.get();

    // A caller alone that cancels: its child is killed at once and its job fails saying so.
    CatalogJobCancel cancel;
    auto cancelled = start("/photos/A.lrcat", "sleep", json::object(), cancel);
    std::this_thread::sleep_for(200ms);
    const auto at = std::chrono::steady_clock::now();
    cancel.cancel();
    auto [ended, took] = cancelled.get();
    EXPECT_LT(std::chrono::steady_clock::now() - at, 500ms);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().chain(), "the catalog read was cancelled");

    // A caller whose coroutine is cancelled (it lost a race with a timer) has gone too.
    std::promise<std::chrono::milliseconds> lost;
    auto lost_at = lost.get_future();
    boost::asio::co_spawn(
        io_,
        [&lost]() -> boost::asio::awaitable<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
            (void)co_await (run_catalog_job_in_lane(fs::path("/photos/B.lrcat"), "sleep",
                                                    json::object(), limits()) ||
                            timer.async_wait(boost::asio::use_awaitable));
            lost.set_value(0ms);
        },
        boost::asio::detached);
    (void)lost_at.get();
    std::this_thread::sleep_for(100ms);
    // The lane's place of that job is free again soon after: a fresh request of the same
    // catalog finds no join and runs.
    const auto after = std::chrono::steady_clock::now();
    std::vector<std::future<std::pair<Reply, std::chrono::milliseconds>>> next;
    for (int i = 0; i < int(kCatalogJobsPerCatalog); ++i) {
        next.push_back(start("/photos/B.lrcat", "echo", {{"n", i}}));
    }
    for (auto& f : next) {
        auto [reply, took] = f.get();
        EXPECT_TRUE(reply.ok()) << reply.error().chain();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - after, 1s);
}

}  // namespace
}  // namespace tavo::rurerizivo
