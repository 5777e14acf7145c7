// The logging set-up is process-wide and happens once, so each case runs it in a child
// process (a forked death-test child) with its standard output and error sent to files.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/util/tracing/tests/test_util.hpp"
#include "engine/util/tracing/tracing.hpp"

namespace tavo::engine::util::tracing {
namespace {

using base::log::Level;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The line feed that ends the text adds no empty entry, so the size of the result is the number of
// log lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The messages of the lines, in order.
std::vector<std::string> messages(const std::string& text) {
    // The quoted form takes a backslash together with the character after it, so an escaped quote
    // does not end the match. The bare form runs to the next space. The leading space keeps a key
    // that merely ends in "message" from matching.
    static const std::regex kMessage(R"( message=("(?:[^"\\]|\\.)*"|\S*))");
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) {
        std::smatch m;
        // Lines without a message pair are passed over, so the result can be shorter than lines_of
        // for the same text.
        if (std::regex_search(line, m, kMessage)) {
            std::string v = m[1];
            // Only the outer quotes go. Escapes stay as written, so expected texts must spell a
            // line feed as a backslash and an n.
            if (v.starts_with('"')) v = v.substr(1, v.size() - 2);
            out.push_back(v);
        }
    }
    return out;
}

// Keeps copies of what the pipeline reports, so that a body can inspect them after the records and
// spans are gone. A body fills it in the child's memory, out of the parent's reach, which is why
// the checks on it are exit codes and not gtest assertions.
class FakeCrashStep final : public CrashReportStep {
  public:
    void add_breadcrumb(const base::log::Record& record) override { breadcrumbs.push_back(record); }
    void span_opened(const base::log::SpanData& span) override { spans.push_back(span); }
    void capture_error(const base::Error& error) override { errors.push_back(error); }
    std::vector<base::log::Record> breadcrumbs;
    std::vector<base::log::SpanData> spans;
    std::vector<base::Error> errors;
};

// Splits each case in two: the body acts in the child and reports through its return value, then
// the parent examines the files the child left in dir_.
class InitLoggingTest : public ::testing::Test {
  protected:
    // The fast style forks and goes straight on with the statement, so the child sees the same
    // dir_ and captured variables as the parent. The threadsafe style would start the test program
    // anew and run the test from its beginning.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    // Runs `body` in a child process with TAVO_AI_LOG set to `filter` (unset: nullopt);
    // the child's exit status is the body's result and must be 0.
    void run(const std::optional<std::string>& filter, const std::function<int()>& body) {
        const auto out = dir_ / "stdout";
        const auto err = dir_ / "stderr";
        // The statement runs in the child alone. Standard streams are flushed before they are
        // redirected, so text buffered by the parent does not end up in the files. Leaving through
        // _exit skips destructors and exit handlers: whatever the parent is to read must be
        // written before the body returns.
        EXPECT_EXIT(
            {
                std::fflush(stdout);
                std::fflush(stderr);
                ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
                ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
                if (filter) {
                    ::setenv(kFilterVariable, filter->c_str(), 1);
                } else {
                    ::unsetenv(kFilterVariable);
                }
                ::_exit(body());
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Reads the file anew at each call and shows the latest run, because run truncates both files.
    std::string out() const { return read_file(dir_ / "stdout"); }
    std::string err() const { return read_file(dir_ / "stderr"); }

    // gtest builds a new fixture for each test, so tests do not see each other's files.
    TempDir dir_;
};

TEST_F(InitLoggingTest, LinesGoToTheLogFileInACreatedFolder) {
    // Two levels that do not exist yet, so the set-up has to create the parent folder too.
    const auto folder = dir_ / "logs/nested";
    run("info", [&] {
        if (!init_logging(folder, std::nullopt).ok()) return 1;
        TAVO_INFO("tavo_revera_engin::lib", "Listening on http://{}", "127.0.0.1:33045");
        TAVO_DEBUG("tavo_revera_engin::lib", "debug hidden");
        // The filter "info" lets the line from lib through but not this one: http targets are held
        // to warnings, as the next call shows.
        TAVO_INFO("tavo_revera_engin::http::server", "http info hidden");
        TAVO_WARN("tavo_revera_engin::http", "http warn shown");
        return 0;
    });
    const auto log = read_file(folder / kLogFileName);
    const auto lines = lines_of(log);
    // The set-up line, the info line from lib and the http warning; the two hidden calls leave no
    // trace.
    ASSERT_EQ(lines.size(), 3u) << log;
    // Nothing was installed when the first set-up line was made.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z level=info )"
                   R"(target=tavo_revera_engin::util::tracing message="Initialized logging )"
                   R"(& tracing for TavoAI_ version 7\.228\.0 [0-9a-f]{7}")")))
        << lines[0];
    // The first message is compared with itself because its revision differs between builds; the
    // pattern above has already checked it. This comparison pins the other two and their order.
    EXPECT_EQ(messages(log),
              (std::vector<std::string>{messages(lines[0])[0],
                                        "Listening on http://127.0.0.1:33045", "http warn shown"}));
    // No escape byte means that the file gets lines without colour.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
}

TEST_F(InitLoggingTest, TheFilterComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> written;
        bool complaint;
    };
    // Logged at info level, so it is expected just in the rows whose filter admits info.
    const std::string setup = "Initialized logging & tracing for TavoAI_ version 7.228.0 " +
                              std::string(build_revision());
    // Listed in the order of the calls in the body, since the comparison below is sensitive to
    // order. The same result is expected for an unset variable and for "warn".
    const std::vector<std::string> warn_only = {"a-warn", "http-warn", "a-error"};
    // One bad directive discards the whole filter: "info,foo=loud" falls back to warnings,
    // although its first part alone would admit a-info. The last row shows that even an explicit
    // http=trace does not bring http-info back.
    const Case cases[] = {
        {std::nullopt, warn_only, false},
        {"warn", warn_only, false},
        {"", {"http-warn"}, false},
        {"info,foo=loud", warn_only, true},
        {"\xff\xfe", warn_only, true},
        {"info", {setup, "a-info", "a-warn", "http-warn", "a-error"}, false},
        {"info,tavo_revera_engin::scan=debug",
         {setup, "a-info", "a-warn", "scan-debug", "http-warn", "a-error"},
         false},
        {"trace,tavo_revera_engin::http=trace",
         {setup, "a-info", "a-warn", "scan-debug", "lib-debug", "http-warn", "a-error"},
         false},
    };
    for (const auto& c : cases) {
        const auto label = c.filter.value_or("(unset)");
        run(c.filter, [] {
            if (!init_logging(std::nullopt, std::nullopt).ok()) return 1;
            TAVO_INFO("tavo_revera_engin::lib", "a-info");
            TAVO_WARN("tavo_revera_engin::lib", "a-warn");
            // The directive for tavo_revera_engin::scan also covers this deeper target, while
            // lib-debug stays hidden in that row because lib keeps the general info level.
            TAVO_DEBUG("tavo_revera_engin::scan::scanner", "scan-debug");
            TAVO_DEBUG("tavo_revera_engin::lib", "lib-debug");
            TAVO_INFO("tavo_revera_engin::http::trace", "http-info");
            TAVO_WARN("tavo_revera_engin::http::server", "http-warn");
            TAVO_ERROR("tavo_revera_engin::lib", "a-error");
            return 0;
        });
        EXPECT_EQ(messages(out()), c.written) << label;
        EXPECT_EQ(out().find('\x1b'), std::string::npos) << "no colour off a terminal";
        if (c.complaint) {
            // Just one line may appear, so a rejected filter is reported once and the log lines
            // themselves stay on standard output.
            const auto lines = lines_of(err());
            ASSERT_EQ(lines.size(), 1u) << label << ": " << err();
            EXPECT_TRUE(lines[0].starts_with("Ignoring TAVO_AI_LOG: ")) << lines[0];
        } else {
            EXPECT_EQ(err(), "") << label;
        }
    }
}

TEST_F(InitLoggingTest, AFolderThatIsARegularFileSendsLinesToStdoutSilently) {
    const auto not_a_folder = dir_ / "not-a-folder";
    write_file(not_a_folder, "keep me");
    run("warn", [&] {
        if (!init_logging(not_a_folder, std::nullopt).ok()) return 1;
        TAVO_WARN("tavo_revera_engin::lib", "to stdout");
        return 0;
    });
    EXPECT_EQ(messages(out()), (std::vector<std::string>{"to stdout"}));
    // This fallback is silent, unlike the one in the next test, where the folder is usable but the
    // log file is not.
    EXPECT_EQ(err(), "");
    EXPECT_EQ(read_file(not_a_folder), "keep me");
}

TEST_F(InitLoggingTest, ALogFileThatCannotBeOpenedFallsBackToStdoutWithAMessage) {
    const auto folder = dir_ / "logs";
    // Creates a directory under the log file's own name, so the folder is fine but opening the
    // file for writing fails.
    std::filesystem::create_directories(folder / kLogFileName);
    run("warn", [&] {
        if (!init_logging(folder, std::nullopt).ok()) return 1;
        TAVO_WARN("tavo_revera_engin::lib", "to stdout");
        return 0;
    });
    // The message names the folder, not the file inside it, and carries the system's text for the
    // failed open.
    EXPECT_EQ(err(), "Couldn't initialize a rolling file appender at path " + folder.string() +
                         ": Is a directory, falling back to stdout\n");
    EXPECT_EQ(messages(out()), (std::vector<std::string>{"to stdout"}));
}

TEST_F(InitLoggingTest, ASecondSetUpIsReportedAndTheFirstPipelineStays) {
    const auto folder = dir_ / "logs";
    run("info", [&] {
        auto crash = std::make_shared<FakeCrashStep>();
        // Registered before the set-up so that the step is in place when the second call fails.
        set_crash_report_step(crash);
        if (!init_logging(folder, std::nullopt).ok()) return 1;
        // The second call still returns success; its failure shows up as an error handed to the
        // crash step and as a line in the log.
        if (!init_logging(dir_ / "other", std::nullopt).ok()) return 2;
        if (crash->errors.size() != 1) return 3;
        if (crash->errors[0].long_form() !=
            "Failed to init tracing\n\nCaused by:\n    a process-wide logging pipeline has already "
            "been installed") {
            return 4;
        }
        return 0;
    });
    const auto log = read_file(folder / kLogFileName);
    const auto written = messages(log);
    // The first call accounts for the first line, as in the first test. The other three come from
    // the second call and land in the first folder, which shows that the first pipeline is still
    // at work.
    ASSERT_EQ(written.size(), 4u) << log;
    EXPECT_TRUE(written[0].starts_with("Initialized logging & tracing"));
    EXPECT_EQ(written[1], "Initialized log count tracking");
    // A raw string, because messages leaves the escapes in place: \' and \n are two characters
    // each here, whereas the long_form comparison above holds real line feeds.
    EXPECT_EQ(
        written[2],
        R"(Couldn\'t initialize logging/tracing, probably already initialized: Failed to init )"
        R"(tracing\n\nCaused by:\n    a process-wide logging pipeline has already been installed)");
    EXPECT_TRUE(written[3].starts_with("Initialized logging & tracing"));
    EXPECT_NE(log.find(" level=error target=tavo_revera_engin::util::tracing message=\"Couldn\\'t"),
              std::string::npos);
    EXPECT_EQ(read_file(dir_ / "other" / kLogFileName), "");
}

// Plants the same secret in a span field and in a record field, then looks for it in the log file
// and in the breadcrumbs, since both receive these fields.
TEST_F(InitLoggingTest, SecretsReachNeitherTheLogNorTheBreadcrumbs) {
    constexpr std::string_view kToken = "tok-8c3e51f0d2";
    const auto folder = dir_ / "logs";
    run("info", [&] {
        auto crash = std::make_shared<FakeCrashStep>();
        set_crash_report_step(crash);
        if (!init_logging(folder, std::nullopt).ok()) return 1;
        // The set-up may leave breadcrumbs of its own, so the check below counts from here.
        const auto before = crash->breadcrumbs.size();
        {
            base::log::Span span(Level::Info, "tavo_ai_cloud", "sign_in",
                                 {{"authorization", "Bearer " + std::string(kToken)}});
            // Below the filter's level, so the crash step must hear of one span, not two. It is
            // open while the next record is written, yet the expected span and span_path name
            // sign_in alone.
            base::log::Span hidden(Level::Debug, "tavo_ai_cloud", "refresh");
            base::log::write(Level::Info, "tavo_ai_cloud", "signed in",
                             {{"token", std::string(kToken)}, {"user_id", "u-1"}});
            TAVO_DEBUG("tavo_ai_cloud", "below the filter");
        }
        if (crash->breadcrumbs.size() != before + 1 || crash->spans.size() != 1) return 2;
        // Looks at the record's own fields and at those of the spans attached to it. Separate
        // codes, 3 and 4, tell which of the two leaked.
        for (const auto& r : crash->breadcrumbs) {
            for (const auto& [k, v] : r.fields) {
                if (v.find(kToken) != std::string::npos) return 3;
            }
            for (const auto& s : r.spans) {
                for (const auto& [k, v] : s->fields) {
                    if (v.find(kToken) != std::string::npos) return 4;
                }
            }
        }
        return 0;
    });
    const auto log = read_file(folder / kLogFileName);
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    // The keys survive and only the secret values are replaced, while user_id passes unchanged.
    // The order is also fixed: record fields first, then the span's authorization.
    EXPECT_NE(log.find("span=sign_in span_path=sign_in message=\"signed in\" token=[redacted] "
                       "user_id=u-1 authorization=[redacted]\n"),
              std::string::npos)
        << log;
}

TEST_F(InitLoggingTest, RecordsAreCountedOnlyWhenTheyPassTheFilter) {
    run("warn", [&] {
        if (!init_logging(std::nullopt, std::nullopt).ok()) return 1;
        TAVO_WARN("tavo_revera_engin::lib", "one");
        TAVO_WARN("tavo_revera_engin::scan", "two");
        // Passes a file and a line number, which gives this record an entry of its own.
        base::log::write_plain(Level::Warn, "tavo_ai_feature_flags", "bridged",
                               "tavo_ai_feature_flags", "src/x", 7);
        TAVO_INFO("tavo_revera_engin::lib", "not counted");
        auto counts = base::log::drain_log_counts();
        if (!counts || counts->size() != 2) return 2;
        // Accepts the two entries in either order, as the test assumes none.
        for (const auto& c : *counts) {
            const bool native = c.level == "WARN" && c.file.empty() && c.line == 0 && c.count == 2;
            const bool plain =
                c.level == "WARN" && c.file == "src/x" && c.line == 7 && c.count == 1;
            if (!native && !plain) return 3;
        }
        // Draining takes the counts away: the second call must still return a value, but with
        // nothing in it.
        auto again = base::log::drain_log_counts();
        return again && again->empty() ? 0 : 4;
    });
}

TEST_F(InitLoggingTest, TraceOutputIsSetUpAndFinishedByTheFlush) {
    const auto traces = dir_ / "traces";
    run(std::nullopt, [&] {
        if (!init_logging(std::nullopt, traces).ok()) return 1;
        // With the variable unset, warnings are the threshold, so this info span must add no event
        // to the trace.
        base::log::Span info_span(Level::Info, "tavo_revera_engin::lib", "build_routes");
        TAVO_WARN("tavo_revera_engin::lib", "traced");
        flush_trace_output();
        // A repeated flush must leave the file intact; a second closing of the JSON would make the
        // parse below fail.
        flush_trace_output();
        return 0;
    });
    std::vector<std::filesystem::path> files;
    // The test does not fix the name of the trace file, so it lists the folder and expects exactly
    // one entry.
    for (const auto& e : std::filesystem::directory_iterator(traces)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    // The child leaves through _exit, so the file can be complete JSON only if the flush finished
    // it.
    const auto events = nlohmann::json::parse(read_file(files[0]));
    // One metadata event, "M", and one instant event, "i", for the warning, whose category is the
    // record's target.
    ASSERT_EQ(events.size(), 2u) << events.dump();
    EXPECT_EQ(events[0]["ph"], "M");
    EXPECT_EQ(events[1]["ph"], "i");
    EXPECT_EQ(events[1]["cat"], "tavo_revera_engin::lib");
}

TEST_F(InitLoggingTest, TraceOutputThatCannotBeCreatedFailsTheSetUp) {
    // A regular file where a parent folder is needed makes it impossible to create the traces
    // folder.
    write_file(dir_ / "plain-file", "x");
    run(std::nullopt, [&] {
        // Here the set-up itself returns an error, in contrast to an unusable log folder, which
        // falls back to standard output and still succeeds.
        auto r = init_logging(std::nullopt, dir_ / "plain-file/traces");
        return !r.ok() && r.error().message() ==
                              "Failed to create directory for chrome tracing reports."
                   ? 0
                   : 1;
    });
}

}  // namespace
}  // namespace tavo::engine::util::tracing
