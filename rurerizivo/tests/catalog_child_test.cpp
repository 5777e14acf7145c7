// Catalog jobs in their child: the reply comes back, the job's failure with its messages and
// status, and a child that runs for ever, grows, spins, writes past its bound or floods its
// reply is killed within about a second of its bound with the reason; so is every child at the
// engine's stop, after which none starts.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/catalog_child.hpp"

namespace tavo::rurerizivo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

CatalogChildLimits limits() {
    CatalogChildLimits l = catalog_read_limits();
    l.wall = 2s;
    l.cpu = std::chrono::seconds(1);
    l.reply_bytes = 1 << 20;
    l.file_bytes = 4096;
    return l;
}

class CatalogChild : public ::testing::Test {
  protected:
    void SetUp() override { set_catalog_child_program(TAVO_CATALOG_CHILD_TEST_PROGRAM); }
};

TEST_F(CatalogChild, RepliesAndFailuresComeBackAsTheJobGaveThem) {
    const json request{{"catalog", "/photos/Wedding.lrcat"}, {"ids", {1, 2, 3}}};
    auto echoed = run_catalog_job("echo", request, limits());
    ASSERT_TRUE(echoed.ok()) << echoed.error().chain();
    EXPECT_EQ(*echoed, request);
    auto failed = run_catalog_job("fail", request, limits());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(), "Could not open lrcat: the catalog has no such table");
    EXPECT_EQ(failed.error().status(), 404);
    auto unknown = run_catalog_job("no such job", request, limits());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().chain(), "no catalog job no such job");
}

TEST_F(CatalogChild, AChildPastItsBoundIsKilledWithTheReason) {
    const base::testing::TempDir dir("catalog-child");
    struct Case {
        const char* job;
        json request;
        const char* reason;
        // The processor-time case waits longer for the wall: on a busy machine the child's
        // second of processor can take more than the 2 s deadline, and the wall would fire
        // first and hide the bound under test.
        std::chrono::seconds wall = 2s;
    };
    const Case cases[] = {
        {"sleep", json::object(), "the catalog read took longer than its deadline"},
        {"spin", json::object(), "processor time", 60s},
        {"grow", json::object(), "the catalog read needed more memory than a catalog's reads take"},
        {"write", {{"path", (dir / "grown").string()}}, "wrote a larger file than it may"},
        {"flood", json::object(), "reply is larger than the 1048576 bytes it may take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        auto bounds = limits();
        bounds.wall = c.wall;
        const auto started = std::chrono::steady_clock::now();
        auto ended = run_catalog_job(c.job, c.request, bounds);
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.wall + 1s);
        ASSERT_FALSE(ended.ok());
        EXPECT_NE(ended.error().chain().find(c.reason), std::string::npos) << ended.error().chain();
    }
    // The file the child wrote stopped at its bound.
    struct stat st{};
    ASSERT_EQ(::stat((dir / "grown").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4096);
}

// A job's lines come to the engine in order before its reply, however many; a line past its
// bound ends the child with the reader's reason, so does the engine's refusal of a line (with
// the engine's own error), and a line from a job the engine asked for no lines is refused.
TEST_F(CatalogChild, LinesComeBeforeTheReplyEachWithinItsBound) {
    std::vector<int> seen;
    const CatalogJobLine take = [&seen](json line) -> base::Result<void> {
        seen.push_back(line.at("n").get<int>());
        return {};
    };
    auto streamed =
        run_catalog_job("lines", {{"count", 2000}, {"bytes", 100}}, limits(), nullptr, take);
    ASSERT_TRUE(streamed.ok()) << streamed.error().chain();
    EXPECT_EQ(streamed->at("sent"), 2000);
    ASSERT_EQ(seen.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[std::size_t(i)], i);

    auto bounds = limits();
    bounds.line_bytes = 4096;
    seen.clear();
    auto long_line =
        run_catalog_job("lines", {{"count", 3}, {"bytes", 8192}}, bounds, nullptr, take);
    ASSERT_FALSE(long_line.ok());
    EXPECT_NE(long_line.error().chain().find("the catalog reader's line could not be read"),
              std::string::npos)
        << long_line.error().chain();
    EXPECT_TRUE(seen.empty());

    int taken = 0;
    const auto started = std::chrono::steady_clock::now();
    auto refused = run_catalog_job("lines", {{"count", 1000000000}, {"bytes", 10}}, limits(),
                                   nullptr, [&taken](json) -> base::Result<void> {
                                       if (++taken == 5) return base::Error("nobody listens");
                                       return {};
                                   });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(), "nobody listens");
    EXPECT_EQ(taken, 5);

    auto unasked = run_catalog_job("lines", {{"count", 1}, {"bytes", 1}}, limits());
    ASSERT_FALSE(unasked.ok());
    EXPECT_EQ(unasked.error().chain(), "the catalog reader sent a line it should not have");
}

TEST_F(CatalogChild, ACancelAndTheStopKillTheChildAtOnce) {
    CatalogJobCancel cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto cancelled = run_catalog_job("sleep", json::object(), limits(), &cancel);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().chain(), "the catalog read was cancelled");

    std::thread stopper([] {
        std::this_thread::sleep_for(200ms);
        end_catalog_children();
    });
    started = std::chrono::steady_clock::now();
    auto stopped = run_catalog_job("sleep", json::object(), limits());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().chain(), "the engine is stopping");
    auto refused = run_catalog_job("echo", json::object(), limits());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(), "the engine is stopping");
    allow_catalog_children_again();
    EXPECT_TRUE(run_catalog_job("echo", json::object(), limits()).ok());
}

}  // namespace
}  // namespace tavo::rurerizivo
