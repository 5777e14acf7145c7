#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/tests/held_port.hpp"
#include "base/uuid.hpp"
#include "engine/crash_handler/startup.hpp"
#include "engine/crash_handler/tests/envelope.hpp"
#include "engine/crash_handler/tests/http_sink.hpp"

extern char** environ;

namespace tavo::engine::crash_handler {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
    int status = 0;  // as waitpid gives it
    std::string out;
    std::string err;
    std::optional<pid_t> reporter;
    std::optional<int> reporter_status;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for a process that was handed to us as a subreaper; nullopt after the timeout.
std::optional<int> wait_with_timeout(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return std::nullopt;  // not ours to wait for (already reaped)
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

class CrashReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reporter outlives the stand-in engine; as a subreaper this test inherits it
        // and can see how it ends.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        dir_ = fs::temp_directory_path() / ("crash-test-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dump_dir() const { return dir_ / "com.tavo_core.select" / "crash-dumps"; }

    std::string endpoint() const {
        return fmt::format("http://testkey@127.0.0.1:{}/42", sink_.port());
    }

    Outcome run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        // Earlier entries win: the test's own settings come first.
        std::vector<std::string> env = std::move(extra_env);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("BUILD_TYPE=") || v.starts_with("TMPDIR=") ||
                v.starts_with("XDG_DATA_HOME=") || v.starts_with("SSL_VERIFY=") ||
                v.find("_proxy=") != std::string_view::npos ||
                v.find("_PROXY=") != std::string_view::npos || v.starts_with("TAVO_CRASH") ||
                v.starts_with("ASAN_OPTIONS=")) {
                continue;
            }
            env.emplace_back(v);
        }
        env.push_back("TMPDIR=" + dir_.string());
        env.push_back("XDG_DATA_HOME=" + dir_.string());
        env.push_back("TAVO_CRASH_REPORT_ENDPOINT=" + endpoint());
        // The deliberate crash is ours to report, not the sanitizer's; and the sanitizer
        // gives no thread a signal stack, as a build without it does not.
        env.push_back("ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0:use_sigaltstack=0");

        args.insert(args.begin(), TAVO_CRASH_TRIGGER);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const auto out_path = dir_ / "stdout";
        const auto err_path = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        Outcome outcome;
        EXPECT_EQ(
            ::posix_spawn(&pid, TAVO_CRASH_TRIGGER, &actions, nullptr, argv.data(), envp.data()),
            0);
        posix_spawn_file_actions_destroy(&actions);
        const auto status = wait_with_timeout(pid, 60s);
        EXPECT_TRUE(status.has_value()) << "the stand-in engine did not end";
        outcome.status = status.value_or(-1);
        outcome.out = read_file(out_path);
        outcome.err = read_file(err_path);
        int reporter = -1;
        if (std::sscanf(outcome.out.c_str(), "reporter %d", &reporter) == 1 && reporter > 0) {
            outcome.reporter = reporter;
            outcome.reporter_status = wait_with_timeout(reporter, 60s);
        }
        return outcome;
    }

    static void expect_reporter_exited_zero(const Outcome& o) {
        ASSERT_TRUE(o.reporter.has_value()) << o.out << o.err;
        ASSERT_TRUE(o.reporter_status.has_value()) << "the crash reporter did not end";
        EXPECT_TRUE(WIFEXITED(*o.reporter_status));
        EXPECT_EQ(WEXITSTATUS(*o.reporter_status), 0);
    }

    std::vector<testing::Envelope> envelopes() {
        std::vector<testing::Envelope> out;
        for (const auto& r : sink_.requests()) {
            EXPECT_EQ(r.request_line, "POST /api/42/envelope/ HTTP/1.1");
            EXPECT_NE(r.headers.find("sentry_key=testkey"), std::string::npos);
            out.push_back(testing::parse_envelope(r.body));
        }
        return out;
    }

    fs::path dir_;
    testing::HttpSink sink_;
};

// A thread other than the one that set crash reporting up runs out of stack: it has a
// signal stack of its own, so the handler still runs and the crash is dumped and sent.
TEST_F(CrashReporterTest, AStackOverflowOnAPoolThreadIsDumped) {
    const auto o = run({"pool-overflow"});
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.out << o.err;
    EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
    expect_reporter_exited_zero(o);

    ASSERT_TRUE(sink_.wait_for(1, 10s));
    const auto all = envelopes();
    ASSERT_EQ(all.size(), 1u);
    const auto exception = all[0].event()["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    ASSERT_EQ(all[0].items.size(), 2u);
    const auto dump = nlohmann::json::parse(all[0].items[1].payload);
    EXPECT_EQ(dump["signal_name"], "SIGSEGV");
}

TEST_F(CrashReporterTest, ACrashIsDumpedAndSentWithTheEnginesContext) {
    const auto o = run({"segv"});
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.out << o.err;
    EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
    expect_reporter_exited_zero(o);

    ASSERT_TRUE(sink_.wait_for(1, 10s));
    const auto all = envelopes();
    ASSERT_EQ(all.size(), 1u);
    const auto event = all[0].event();
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "tavo-revera-engin@7.228.0");
    EXPECT_EQ(event["environment"], "PRODUCTION-STANDALONE");
    const auto exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    bool in_trigger = false;
    for (const auto& frame : exception["stacktrace"]["frames"]) {
        in_trigger |= frame.value("package", "").find("crash_trigger") != std::string::npos;
    }
    EXPECT_TRUE(in_trigger) << exception.dump(2);
    // The newest frame is the faulting function, not the handler that caught the signal.
    const auto top = exception["stacktrace"]["frames"].back();
    EXPECT_NE(top.value("package", "").find("crash_trigger"), std::string::npos) << top.dump();
    EXPECT_EQ(top.value("function", "").find("crash_signal_handler"), std::string::npos);

    // The scope the engine had when it crashed.
    EXPECT_EQ(event["user"]["id"], "user-42");
    EXPECT_EQ(event["extra"]["is-user-set"], "yes");
    EXPECT_EQ(event["extra"]["feature-flags"], nlohmann::json({"autoPreEdit"}));
    bool crumb = false;
    for (const auto& b : event["breadcrumbs"]["values"])
        crumb |= b["message"] == "about to end as segv";
    EXPECT_TRUE(crumb);

    // The dump travels as an attachment and leaves the waiting folder once sent.
    ASSERT_TRUE(sink_.wait_for(1, 1s));
    ASSERT_EQ(all[0].items.size(), 2u);
    const auto& attachment = all[0].items[1];
    EXPECT_EQ(attachment.header["type"], "attachment");
    const auto dump = nlohmann::json::parse(attachment.payload);
    EXPECT_EQ(dump["signal_name"], "SIGSEGV");
    EXPECT_EQ(dump["event_id"], event["event_id"]);
    EXPECT_TRUE(fs::is_empty(dump_dir()));
}

TEST_F(CrashReporterTest, ADumpThatCannotBeSentStaysInItsFolder) {
    const std::uint16_t dead_port = tavo::base::testing::held_loopback_port();
    const auto o = run(
        {"segv"}, {fmt::format("TAVO_CRASH_REPORT_ENDPOINT=http://k@127.0.0.1:{}/42", dead_port)});
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.out << o.err;
    EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
    expect_reporter_exited_zero(o);
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(dump_dir())) {
        dumps.push_back(entry.path());
    }
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(dumps[0].string().ends_with(".crash.json"));
    EXPECT_EQ(nlohmann::json::parse(read_file(dumps[0]))["signal_name"], "SIGSEGV");
    // The dump holds the engine's memory map and the user: only its owner may read it.
    EXPECT_EQ(fs::status(dump_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CrashReporterTest, TheDumpFolderIsMadePrivateAndNeverALink) {
    const auto dir = dir_ / "app" / "crash-dumps";
    const auto old_mask = ::umask(022);
    ASSERT_TRUE(prepare_dump_dir(dir).ok());  // created with its parents
    ::umask(old_mask);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // The parent is the application-support folder, which the crash handler is often the
    // first to create: it is as private as when the settings create it.
    EXPECT_EQ(fs::status(dir_ / "app").permissions() & fs::perms::all, fs::perms::owner_all);

    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(prepare_dump_dir(dir).ok());  // an open folder left by an older build
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    const auto link = dir_ / "app" / "linked-dumps";
    fs::create_directory_symlink(dir, link);
    EXPECT_FALSE(prepare_dump_dir(link).ok());
    std::ofstream(dir_ / "app" / "a-file") << "x";
    EXPECT_FALSE(prepare_dump_dir(dir_ / "app" / "a-file").ok());
}

TEST_F(CrashReporterTest, AnUncaughtExceptionIsAFatalEventAndADump) {
    const auto o = run({"throw"}, {"BUILD_TYPE=INTERNAL"});
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.out << o.err;
    EXPECT_EQ(WTERMSIG(o.status), SIGABRT);
    expect_reporter_exited_zero(o);
    ASSERT_TRUE(sink_.wait_for(2, 10s));
    std::vector<std::string> kinds;
    for (const auto& e : envelopes()) {
        const auto event = e.event();
        EXPECT_EQ(event["environment"], "PRODUCTION-INTERNAL");
        kinds.push_back(event["exception"]["values"][0]["type"].get<std::string>() + ": " +
                        event["exception"]["values"][0]["value"].get<std::string>().substr(0, 25));
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"SIGABRT: Aborted at address 0x0",
                                               "panic: uncaught exception: boom"}));
}

TEST_F(CrashReporterTest, ANormalExitSendsNoDumpAndTheReporterEnds) {
    const auto o = run({"report"});
    ASSERT_TRUE(WIFEXITED(o.status)) << o.out << o.err;
    EXPECT_EQ(WEXITSTATUS(o.status), 0);
    // The engine waits for its reporter when it shuts down: by now it is gone.
    ASSERT_TRUE(o.reporter.has_value());
    EXPECT_FALSE(o.reporter_status.has_value());
    EXPECT_NE(::kill(*o.reporter, 0), 0);
    ASSERT_TRUE(sink_.wait_for(1, 10s));
    std::this_thread::sleep_for(200ms);
    const auto all = envelopes();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].event()["exception"]["values"][1]["value"], "Failed to cleanup database");
}

TEST_F(CrashReporterTest, AReporterThatCannotStartExitsWithStatusOne) {
    for (const char* argument : {"--crash-reporter-server=notanumber", "--crash-reporter-server=0",
                                 "--crash-reporter-server"}) {
        SCOPED_TRACE(argument);
        const auto o = run({argument});
        ASSERT_TRUE(WIFEXITED(o.status));
        EXPECT_EQ(WEXITSTATUS(o.status), 1);
        EXPECT_TRUE(o.err.starts_with("crash reporter server failed to start: ")) << o.err;
    }
}

TEST_F(CrashReporterTest, ABadEndpointStopsStartUp) {
    const auto o = run({"exit"}, {"TAVO_CRASH_REPORT_ENDPOINT=not a url"});
    ASSERT_TRUE(WIFEXITED(o.status));
    EXPECT_EQ(WEXITSTATUS(o.status), 1);
    EXPECT_TRUE(o.err.starts_with("Sentry client not initialized")) << o.err;
}

}  // namespace
}  // namespace tavo::engine::crash_handler
