/*
 * Drives the log layer through its public calls and checks what comes out: which records a filter
 * lets through, which spans a record carries, what sinks receive and what the counts hold. A
 * record or span is first held against the filter, and what passes reaches the sinks with the
 * spans open on the writing thread. Filter, sinks and counts belong to the process rather than to
 * a test, so the order of set-up and clean-up inside a test matters. Checks that need a process of
 * their own run in a child and report through its exit code.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tavo::base::log {
namespace {

// One row: with `filter` in force, `passes` is the answer expected for a record of `level` from
// `target`.
struct FilterCase {
    const char* filter;
    Level level;
    const char* target;
    bool passes;
};

// The longest module path that matches decides, not the most permissive one: with
// "warn,tavo_ai_db=debug,tavo_ai_db::backup=error", a Warn from tavo_ai_db::backup fits the debug
// directive too, yet error rejects it. Paths match in whole `::` parts, so tavo_ai_dbx is not
// under tavo_ai_db and falls back to the default warn.
TEST(LogFilterTest, DirectivesMatchByModulePathAndMostSpecificWins) {
    const FilterCase cases[] = {
        {"warn", Level::Warn, "anything", true},
        {"warn", Level::Info, "anything", false},
        {"warn,tavo_ai_db=debug", Level::Debug, "tavo_ai_db", true},
        {"warn,tavo_ai_db=debug", Level::Debug, "tavo_ai_db::pool", true},
        {"warn,tavo_ai_db=debug", Level::Debug, "tavo_ai_dbx", false},
        {"warn,tavo_ai_db=debug", Level::Info, "tavo_ai_config", false},
        {"warn,tavo_ai_db=debug,tavo_ai_db::backup=error", Level::Warn, "tavo_ai_db::backup",
         false},
        {"warn,tavo_ai_db=debug,tavo_ai_db::backup=error", Level::Error, "tavo_ai_db::backup",
         true},
        // The order of the directives does not matter, only how specific they are.
        {"tavo_ai_db::backup=error,tavo_ai_db=debug", Level::Warn, "tavo_ai_db::backup", false},
        {"info,tavo_revera_engin::scan=debug", Level::Debug, "tavo_revera_engin::scan::scanner",
         true},
        {"info,tavo_revera_engin::scan=debug", Level::Debug, "tavo_revera_engin::lib", false},
        // Without a default directive, other targets are off.
        {"tavo_ai_db=debug", Level::Error, "tavo_ai_config", false},
        {"", Level::Error, "anything", false},
        // A bare target turns everything on for it.
        {"tavo_ai_db", Level::Trace, "tavo_ai_db::pool", true},
        {"info,tavo_ai_db=off", Level::Error, "tavo_ai_db", false},
        {"off", Level::Error, "anything", false},
        {"INFO", Level::Info, "anything", true},
        {" warn , tavo_ai_db=Debug ", Level::Debug, "tavo_ai_db", true},
    };
    for (const auto& c : cases) {
        // Parsing must succeed before the answer means anything: a refused filter leaves warn in
        // force, and the row would then be judged by that.
        ASSERT_TRUE(set_filter(c.filter).ok()) << c.filter;
        EXPECT_EQ(enabled(c.level, c.target), c.passes)
            << "filter \"" << c.filter << "\", " << level_name(c.level) << " " << c.target;
    }
    reset_filter();
}

// One bad piece discards the good ones as well: "debug,tavo ai=info" ends at warn, not at debug.
TEST(LogFilterTest, AnyBadPieceMakesTheWholeFilterWarn) {
    for (const char* text :
         {"info,foo=loud", "debug,tavo ai=info", "info,[span", "info,a[s{x}]=debug"}) {
        // Starting from trace shows that the refused call replaces the filter. Were the old one
        // kept, Info would still pass below.
        ASSERT_TRUE(set_filter("trace").ok());
        auto r = set_filter(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_TRUE(enabled(Level::Warn, "anything")) << text;
        EXPECT_FALSE(enabled(Level::Info, "anything")) << text;
    }
    auto r = set_filter("info,foo=loud,bar=quiet");
    // The message quotes each bad directive in the order given and leaves out the valid "info".
    EXPECT_EQ(r.error().message(), R"(invalid log filter directive(s): "foo=loud", "bar=quiet")");
    reset_filter();
}

TEST(LogFilterTest, SpanDirectivesApplyInsideMatchingSpans) {
    ScopedCapture cap(Level::Trace);
    // Set after the capture is made, so this filter is the last one put in place. The first span
    // directive asks for a field value and names no target; the second is tied to a target as
    // well.
    ASSERT_TRUE(set_filter("warn,[scan_project{project=p1}]=debug,tavo_ai_db[backup]=trace").ok());
    EXPECT_FALSE(enabled(Level::Debug, "tavo_revera_engin::scan"));
    {
        // The span's name fits but its field is p2, not p1, so the directive does not apply and
        // the default warn still rejects Debug.
        Span other(Level::Warn, "tavo_revera_engin::scan", "scan_project", {{"project", "p2"}});
        EXPECT_FALSE(enabled(Level::Debug, "tavo_revera_engin::scan"));
    }
    {
        Span span(Level::Warn, "tavo_revera_engin::scan", "scan_project", {{"project", "p1"}});
        EXPECT_TRUE(enabled(Level::Debug, "tavo_revera_engin::scan"));
        // The directive opens the span up to debug and no further.
        EXPECT_FALSE(enabled(Level::Trace, "tavo_revera_engin::scan"));
        // A span the directive names is itself let through at the directive's level.
        Span backup(Level::Trace, "tavo_ai_db", "backup");
        EXPECT_TRUE(backup.active());
        EXPECT_TRUE(enabled(Level::Trace, "tavo_ai_db::backup"));
        // Both spans are open here, yet Trace stays closed for this target: the backup directive
        // covers tavo_ai_db only, and the project one stops at debug.
        EXPECT_FALSE(enabled(Level::Trace, "tavo_ai_config"));
    }
    // The filter has not changed; closing the spans alone brings the default warn back.
    EXPECT_FALSE(enabled(Level::Debug, "tavo_revera_engin::scan"));
}

TEST(LogTest, RecordsCarrySpansCallSiteAndThreadName) {
    ScopedCapture cap(Level::Info);
    std::uint32_t line = 0;
    std::thread worker([&] {
        set_thread_name("ml-pool-0");
        Span outer(Level::Info, "tavo_revera_engin::scan", "scan_project", {{"project", "p1"}});
        {
            Span inner("open_file");
            // Keep this statement directly above the macro call: `__LINE__ + 1` is the line the
            // call stands on, and anything put between them would make the expected call site
            // wrong.
            line = __LINE__ + 1;
            TAVO_INFO("tavo_revera_engin::scan", "opened {}", 3);
        }
        TAVO_INFO("tavo_revera_engin::scan", "after");
    });
    // Joined before reading, so both records are in and `line` has been written.
    worker.join();
    auto recs = cap->records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].message, "opened 3");
    // Outermost span first, joined by ">". The second record was written after the inner span
    // closed, so it names the outer one alone.
    EXPECT_EQ(recs[0].span_path, "scan_project>open_file");
    EXPECT_EQ(recs[1].span_path, "scan_project");
    EXPECT_EQ(recs[0].thread_name, "ml-pool-0");
    EXPECT_EQ(recs[0].target, "tavo_revera_engin::scan");
    EXPECT_EQ(recs[0].file, "base/tests/log_test.cpp");
    EXPECT_EQ(recs[0].line, line);
    // Only records written through write_plain carry a plain origin; the macros leave it empty.
    EXPECT_FALSE(recs[0].plain.has_value());
    ASSERT_EQ(recs[0].spans.size(), 2u);
    EXPECT_EQ(recs[0].spans[0]->fields, (Fields{{"project", "p1"}}));
    // Both spans belong to the tree of the outer one.
    EXPECT_EQ(recs[0].spans[1]->root_id, recs[0].spans[0]->id);
    // An outermost span is its own root.
    EXPECT_EQ(recs[0].spans[0]->root_id, recs[0].spans[0]->id);
    EXPECT_TRUE(cap->contains(Level::Info, "opened"));
    EXPECT_EQ(cap->count(Level::Warn), 0u);
}

// A unit compiled in a batch names its file by absolute path, one compiled through the
// compiler cache by a path relative to the build folder: records carry the same name.
TEST(LogTest, SourceFilesAreNamedFromTheRepositoryRootInEitherForm) {
    const std::string data_dir = TAVO_TEST_DATA_DIR;
    // Cuts the last eight characters, so "/src/testdata" gives "/src/" with its slash kept. This
    // needs the macro to end in "testdata" with nothing after it.
    const std::string root = data_dir.substr(0, data_dir.size() - std::string("testdata").size());
    const std::string absolute = root + "engine/scan/scanner.cpp";
    EXPECT_EQ(relative_source_file(absolute), "engine/scan/scanner.cpp");
    EXPECT_EQ(relative_source_file(__FILE__), "base/tests/log_test.cpp");
    EXPECT_EQ(relative_source_file("../../engine/scan/scanner.cpp"), "engine/scan/scanner.cpp");
    // A path outside the repository has no root to cut and comes back unchanged.
    EXPECT_EQ(relative_source_file("/usr/include/c++/12/bits/stl_vector.h"),
              "/usr/include/c++/12/bits/stl_vector.h");
}

TEST(LogTest, ASpanClosedOnAnotherThreadLeavesTheThreadItWasOpenedOn) {
    ScopedCapture cap(Level::Info);
    // A handler opens its span on one thread and finishes on another, as a coroutine
    // resumed on a worker does; the thread it started on goes on serving other requests.
    std::optional<Span> handler;
    handler.emplace(Level::Info, "tavo_revera_engin::handlers", "preview");
    EXPECT_EQ(current_span_path(), "preview");
    std::thread finisher([&] {
        {
            Span other(Level::Info, "tavo_revera_engin::handlers", "finisher_own");
            // The span ends on this thread but was entered on the other one. Closing must take it
            // out of the opening thread's spans and leave finisher_own, the innermost span here,
            // in place.
            handler.reset();
            EXPECT_EQ(current_span_path(), "finisher_own");
        }
        EXPECT_EQ(current_span_path(), "");
    });
    finisher.join();
    // Back on the opening thread, the span is gone although it was closed elsewhere; otherwise the
    // next request's record would carry "preview".
    EXPECT_EQ(current_span_path(), "");
    TAVO_INFO("tavo_revera_engin::handlers", "next request");
    auto recs = cap->records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].span_path, "");
    EXPECT_TRUE(recs[0].spans.empty());

    // Many requests handed over this way leave nothing behind on either thread, and a span
    // whose thread has ended closes quietly.
    std::vector<std::unique_ptr<Span>> open;
    std::thread opener([&] {
        for (int i = 0; i < 1000; ++i) {
            open.push_back(
                std::make_unique<Span>(Level::Info, "tavo_revera_engin::handlers", "thumbnail"));
        }
    });
    // The thread ends with its 1000 spans still open, and they are closed from here afterwards.
    // The join also has to come before the vector is touched, as nothing else guards it.
    opener.join();
    open.clear();
    EXPECT_EQ(current_span_path(), "");
}

// Records spans as they open and close.
class SpanLog : public Sink {
  public:
    void write(const Record& r) override { events.push_back("record " + r.message); }
    void span_opened(const SpanData& s) override { events.push_back("open " + s.name); }
    void span_closed(const SpanData& s) override { events.push_back("close " + s.name); }
    // One list for all three calls, so the order of records relative to spans can be compared as a
    // whole.
    std::vector<std::string> events;
};

// A rejected span sends no open or close event and adds nothing to the path, so the record written
// inside both spans shows "kept" alone.
TEST(LogTest, SpansThatTheFilterRejectsDoNotExist) {
    ScopedCapture cap(Level::Warn);
    auto spans = std::make_shared<SpanLog>();
    add_sink(spans);
    {
        Span info_span("instrumented");  // info by default: below the filter
        Span warn_span(Level::Warn, "tavo_revera_engin::scan", "kept");
        EXPECT_FALSE(info_span.active());
        TAVO_WARN("tavo_revera_engin::scan", "inside");
        TAVO_INFO("tavo_revera_engin::scan", "filtered");
    }
    // Removed only after the block, so that the close of "kept" is still heard. The test's own
    // pointer keeps the events readable.
    remove_sink(spans);
    EXPECT_EQ(spans->events,
              (std::vector<std::string>{"open kept", "record inside", "close kept"}));
    ASSERT_EQ(cap->records().size(), 1u);
    EXPECT_EQ(cap->records()[0].span_path, "kept");
}

TEST(LogTest, SecretFieldsAreRedactedBeforeAnySinkSeesThem) {
    struct NameCase {
        const char* name;
        bool secret;
    };
    // Case is ignored, and a secret word counts as the whole name or as its last part after a
    // separator: "http.authorization" is secret, while "retoken" and "tokens" are not.
    for (const auto& c :
         {NameCase{"token", true}, NameCase{"Authorization", true},
          NameCase{"artifacts_auth_token", true}, NameCase{"http.authorization", true},
          NameCase{"ARTIFACTS_AUTH_TOKEN", true}, NameCase{"tokens", false},
          NameCase{"tokenizer", false}, NameCase{"user_id", false}, NameCase{"retoken", false}}) {
        EXPECT_EQ(is_secret_field(c.name), c.secret) << c.name;
    }

    constexpr std::string_view kToken = "tok-4f1c9a77e2";
    ScopedCapture cap(Level::Trace);
    {
        Span span(Level::Info, "tavo_ai_cloud", "request",
                  {{"authorization", "Bearer tok-4f1c9a77e2"}});
        // Written while the span is open, so the one record shows redaction both in its own fields
        // and in those of its span.
        write(Level::Info, "tavo_ai_cloud", "signed in",
              {{"token", std::string(kToken)}, {"user_id", "u1"}});
    }
    const auto recs = cap->records();
    ASSERT_EQ(recs.size(), 1u);
    // The field's name stays and only its value is replaced; user_id passes untouched.
    EXPECT_EQ(recs[0].fields, (Fields{{"token", "[redacted]"}, {"user_id", "u1"}}));
    EXPECT_EQ(recs[0].spans[0]->fields, (Fields{{"authorization", "[redacted]"}}));
}

TEST(LogCountsTest, DrainBeforeInitializationFails) {
    // This style runs the test binary anew for the child instead of only forking, so a table made
    // by an earlier test in this process is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: nothing has created the table there.
    EXPECT_EXIT(
        {
            auto r = drain_log_counts();
            std::exit(!r.ok() && r.error().message() == "Log counts not initialized" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogCountsTest, CountsPerLevelAndPlainOriginUntilDrained) {
    // The table may hold counts from earlier tests; draining once starts this one from zero.
    init_log_counts();
    (void)drain_log_counts();
    auto counting = [] {
        class Counter : public Sink {
          public:
            // Records are counted because this sink hands them over, so what the filter rejects
            // never reaches the table.
            void write(const Record& r) override { count_record(r); }
        };
        return std::make_shared<Counter>();
    }();
    add_sink(counting);
    ASSERT_TRUE(set_filter("warn").ok());
    TAVO_WARN("tavo_revera_engin::scan", "one");
    TAVO_WARN("tavo_revera_engin::lib", "two");
    write_plain(Level::Warn, "tavo_ai_feature_flags", "bridged", "tavo_ai_feature_flags", "src/x",
                7);
    TAVO_INFO("tavo_revera_engin::scan", "below the filter");
    write_plain(Level::Debug, "tavo_ai_feature_flags", "also below", "m", "src/x", 7);
    TAVO_ERROR("tavo_revera_engin::scan", "three");
    remove_sink(counting);

    auto drained = drain_log_counts();
    ASSERT_TRUE(drained.ok());
    auto entries = *drained;
    // Sorting makes the indexes below independent of the drain order: "ERROR" comes before "WARN"
    // as text, and the empty file before "src/x".
    std::sort(entries.begin(), entries.end(), [](const LogCount& a, const LogCount& b) {
        return std::tie(a.level, a.file, a.line) < std::tie(b.level, b.file, b.line);
    });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::tie(entries[0].level, entries[0].file, entries[0].line, entries[0].count),
              std::make_tuple(std::string("ERROR"), std::string(""), 0u, 1ull));
    EXPECT_EQ(std::tie(entries[1].level, entries[1].file, entries[1].line, entries[1].count),
              std::make_tuple(std::string("WARN"), std::string(""), 0u, 2ull));
    EXPECT_EQ(std::tie(entries[2].level, entries[2].file, entries[2].line, entries[2].count),
              std::make_tuple(std::string("WARN"), std::string("src/x"), 7u, 1ull));
    // An initialized but empty table is a success with no entries, unlike the error before
    // initialization.
    auto again = drain_log_counts();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
}

TEST(LogTest, PlainRecordsKeepTheirOrigin) {
    ScopedCapture cap(Level::Trace);
    // Target and module path are given separately and differ here, so mixing them up would show.
    write_plain(Level::Warn, "tavo_ai_feature_flags", "unknown flag", "tavo_ai_feature_flags::set",
                "src/set.rs", 42);
    const auto recs = cap->records();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_TRUE(recs[0].plain.has_value());
    EXPECT_EQ(recs[0].plain->module_path, "tavo_ai_feature_flags::set");
    EXPECT_EQ(recs[0].plain->file, "src/set.rs");
    EXPECT_EQ(recs[0].plain->line, 42u);
}

TEST(LogTest, PipelineInstallsOnceAndTakesOverFromStderr) {
    // Done in a child because an installed pipeline would stay for the tests after it. The exit
    // code tells what failed: 1 the first install, 2 a second install that was accepted, 3 a
    // record missing from the first sink or found in the second.
    EXPECT_EXIT(
        {
            auto first = std::make_shared<CaptureSink>();
            auto second = std::make_shared<CaptureSink>();
            if (!install_pipeline(first).ok()) std::exit(1);
            auto again = install_pipeline(second);
            if (again.ok()) std::exit(2);
            TAVO_ERROR("tavo_revera_engin", "to the pipeline");
            if (!first->contains("to the pipeline") || second->contains("to the pipeline")) {
                std::exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");  // nothing on stderr once the pipeline is in
}

}  // namespace
}  // namespace tavo::base::log
