#include "base/log.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tavo::base::log {
namespace {

TEST(LogTest, FilterAppliesPerTargetWithLongestPrefix) {
    auto sink = std::make_shared<CaptureSink>();
    add_sink(sink);
    set_stderr_enabled(false);
    ASSERT_TRUE(set_filter("warn,tavo_ai_db=debug,tavo_ai_db::backup=error").ok());
    TAVO_DEBUG("tavo_ai_db", "db debug");
    TAVO_DEBUG("tavo_ai_db::pool", "pool debug");
    TAVO_WARN("tavo_ai_db::backup", "backup warn");
    TAVO_ERROR("tavo_ai_db::backup", "backup error");
    TAVO_INFO("tavo_ai_config", "config info");
    TAVO_WARN("tavo_ai_config", "config warn");
    TAVO_DEBUG("tavo_ai_dbx", "not below tavo_ai_db");
    remove_sink(sink);
    set_stderr_enabled(true);
    reset_filter();

    std::vector<std::string> got;
    for (const auto& r : sink->records()) got.push_back(r.message);
    EXPECT_EQ(got,
              (std::vector<std::string>{"db debug", "pool debug", "backup error", "config warn"}));
}

TEST(LogTest, BadDirectiveIsReportedAndOthersApply) {
    auto r = set_filter("info,tavo_ai_db=loud");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("tavo_ai_db=loud"), std::string::npos);
    EXPECT_TRUE(enabled(Level::Info, "anything"));
    EXPECT_FALSE(enabled(Level::Debug, "anything"));
    reset_filter();
    EXPECT_FALSE(enabled(Level::Info, "anything"));
    EXPECT_TRUE(enabled(Level::Warn, "anything"));
}

TEST(LogTest, RecordsCarrySpanPathAndThreadName) {
    ScopedCapture cap(Level::Info);
    std::thread worker([] {
        set_thread_name("ml-pool-0");
        Span outer("scan_project");
        {
            Span inner("open_file");
            TAVO_INFO("tavo_revera_engin::scan", "opened");
        }
        TAVO_INFO("tavo_revera_engin::scan", "after");
    });
    worker.join();
    auto recs = cap->records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].span_path, "scan_project:open_file");
    EXPECT_EQ(recs[1].span_path, "scan_project");
    EXPECT_EQ(recs[0].thread_name, "ml-pool-0");
    EXPECT_EQ(recs[0].target, "tavo_revera_engin::scan");
    EXPECT_TRUE(cap->contains(Level::Info, "opened"));
    EXPECT_EQ(cap->count(Level::Warn), 0u);
}

}  // namespace
}  // namespace tavo::base::log
