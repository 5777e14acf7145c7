// The desktop application with its real engine, in a real window: the start-up threads
// start the engine found beside the executable, the page reaches it through the request
// proxy and previews a granted photo through `tavo:`, and however the application ends (its
// quit command, SIGTERM, the display going away) no engine process is left behind.
//
// Each run of the application is a process of its own: this binary runs one when
// TAVO_WINDOW_SCENARIO is set, and the tests below start it, watch it and look for leftovers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tests/held_port.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/session/app_exit.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/window/gtk_shell.hpp"
#include "desktop/window/tests_window_harness.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::wait_for_exit;
using namespace std::chrono_literals;

// Splits the NUL-separated text of `/proc/<pid>/cmdline` and `environ`. "a\0b\0" gives {"a", "b"}:
// the last NUL adds no empty entry, while an empty argument between two NULs is kept, so positions
// in argv stay right.
std::vector<std::string> read_nul_list(const fs::path& p) {
    const std::string text = read_text(p);
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        // Text that doesn't end in a NUL still gives its last piece: `substr` above cuts the
        // oversized count at the end of the text.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// ---------------------------------------------------------------- the application side

constexpr const char* kPageProbe = R"JS(
  const out = {};
  // The engine address the shell gave the page, and what the page's policy lets it reach:
  // the engine's port of this run, never the default one.
  out.base = window.__TAVO_ENGINE_BASE__;
  const reach = async (url) => {
    try { await fetch(url, { mode: "no-cors" }); return "allowed"; } catch (e) { return "refused"; }
  };
  // An engine slow to listen (a loaded machine, a sanitizer build) is waited for again on the
  // next call, as the keep-alive does every few seconds, without a second child.
  for (let i = 0; i < 10; ++i) {
    try { out.url = await window.tavo.invoke("ensure_tavo_engine_running", {}); break; }
    catch (e) { out.url = "error: " + e; if (!String(e).includes("did not bind port")) break; }
  }
  try {
    const reply = await window.tavo.invoke("tavo_engine_request", { method: "GET", path: "/projects", body: null });
    out.projects = reply.status;
    out.projectsIsList = Array.isArray(reply.body && reply.body.data);
  } catch (e) { out.projects = "error: " + e; }
  out.engineFetch = await reach(out.base + "/projects");
  out.defaultPortFetch = await reach("http://127.0.0.1:33045/projects");
  // The project folders are granted by a start-up thread: ask until it has run.
  for (let i = 0; i < 200; ++i) {
    const r = await fetch("tavo://localhost/preview?path=" + encodeURIComponent(photo));
    const bytes = new Uint8Array(await r.arrayBuffer());
    out.preview = { status: r.status, type: r.headers.get("content-type"), size: bytes.length, soi: bytes[0] === 0xFF && bytes[1] === 0xD8 };
    if (r.status === 200) break;
    await new Promise((done) => setTimeout(done, 100));
  }
  return JSON.stringify(out);
)JS";

// What one run carries through its asynchronous WebKit callbacks. Each callback gets a heap copy
// of its own as a raw pointer and takes ownership of it on entry. `app` keeps the shell alive
// meanwhile; `view` is borrowed.
struct ScenarioContext {
    std::shared_ptr<AppHandle> app;
    void* view = nullptr;
    std::string scenario;
    fs::path report;
};

// Records what can only be seen from inside the application or while the engine is alive: the
// child's pid, its command line, executable and environment from `/proc`, and the arguments the
// application would build now. The test compares them after reading the file back.
void write_report(const ScenarioContext& ctx, json page) {
    json report{{"page", std::move(page)}};
    const auto pid = engine_child_pid();
    // -1 stands for "no child"; the fields read from `/proc` are then left out, and the test's
    // checks on them fail.
    report["engine_pid"] = pid ? *pid : -1;
    if (pid) {
        report["argv"] = read_nul_list(fmt::format("/proc/{}/cmdline", *pid));
        report["exe"] = fs::read_symlink(fmt::format("/proc/{}/exe", *pid)).string();
        json env = json::object();
        for (const std::string& entry : read_nul_list(fmt::format("/proc/{}/environ", *pid))) {
            const auto eq = entry.find('=');
            // Split at the first '=', so a value holding one stays whole: "A=b=c" becomes key "A"
            // with value "b=c".
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        report["env"] = env;
        report["listens"] = testing::listens_on(*pid, engine_settings().port);
    }
    auto paths = engine_data_paths();
    if (paths.ok()) {
        json expected = engine_arguments(*paths, engine_settings().port);
        report["expected_args"] = expected;
    }
    // Written under another name and then renamed within the same folder, so the report's own name
    // never shows half a file. The stream is a temporary, closed at the end of its statement and
    // therefore before the rename.
    const fs::path temp = ctx.report.string() + ".tmp";
    std::ofstream(temp) << report.dump();
    fs::rename(temp, ctx.report);
}

// Runs on the window's main loop when the probe's promise settles. It writes the report, then asks
// for a snapshot, whose callback announces that the run is ready.
void after_probe(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScenarioContext> ctx(static_cast<ScenarioContext*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    json page;
    if (value != nullptr) {
        char* text = jsc_value_to_string(value);
        page = json::parse(text, nullptr, false);
        g_free(text);
        g_object_unref(value);
    } else {
        // A probe that threw leaves a page object with only "error", so the test's checks on the
        // other keys fail and print this message.
        page = json{{"error", error != nullptr ? error->message : "unknown"}};
        if (error != nullptr) g_error_free(error);
    }
    // A picture of the window as the user sees it, for looking at.
    auto* shot_ctx = new ScenarioContext(*ctx);
    // The report is complete before the snapshot is asked for, and so before ".ready" exists. The
    // snapshot callback runs after this function has freed its own context, which is why it was
    // given a copy.
    write_report(*ctx, std::move(page));
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(ctx->view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* s, GAsyncResult* r, gpointer d) {
            std::unique_ptr<ScenarioContext> c(static_cast<ScenarioContext*>(d));
            // A failed snapshot only means no picture: ".ready" is still written below, so the
            // test goes on.
            if (cairo_surface_t* shot =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(s), r, nullptr)) {
                cairo_surface_write_to_png(shot, (c->report.string() + ".png").c_str());
                cairo_surface_destroy(shot);
            }
            // The test waits for this file, so it has to come after both the report and the
            // picture.
            std::ofstream(c->report.string() + ".ready") << "ready";
            // Only the "quit" run ends itself, through the same command a page would send. The
            // other runs stay open until the test sends SIGTERM or kills the display.
            if (c->scenario == "quit")
                evaluate_in_page(c->view, "window.tavo.invoke(\"tavo_quit_app\", {})");
        },
        shot_ctx);
}

// Runs the whole application in this process and gives back its exit status. The report and photo
// paths come from the environment that `EngineWindow::start` sets up.
int run_scenario(const std::string& scenario) {
    ShellOptions options;
    options.start_threads = true;
    const fs::path report = std::getenv("TAVO_WINDOW_REPORT");
    const std::string photo = std::getenv("TAVO_WINDOW_PHOTO");
    // Called by the shell once, at the first finished page load, from inside the main loop. The
    // strings are captured by value.
    options.on_loaded = [scenario, report, photo](const std::shared_ptr<AppHandle>& app, void* view,
                                                  void*) {
        // The photo's path goes in as a JSON string, so quotes and backslashes in it are escaped
        // for the script. The text is the body of an async function, which is what lets the probe
        // use `await` and `return`.
        const std::string body = "const photo = " + json(photo).dump() + ";\n" + kPageProbe;
        // Handed over to `after_probe`, which frees it.
        auto* ctx = new ScenarioContext{app, view, scenario, report};
        webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), body.c_str(), -1,
                                                       nullptr, nullptr, nullptr, nullptr,
                                                       after_probe, ctx);
    };
    const int status = run_desktop_app(options);
    // Reached only when `run_desktop_app` returns, after its loop and exit handling. The
    // display-loss handler ends the process with `_Exit` and never gets here, so ".ended" tells an
    // orderly end from that one.
    std::ofstream(report.string() + ".ended") << status;
    return status;
}

// ---------------------------------------------------------------- the watching side

// Processes of the engine binary that carry this run's marker, however they were started.
std::vector<pid_t> engines_of_run(const std::string& marker, const fs::path& engine) {
    std::vector<pid_t> found;
    std::error_code ec;
    // `/proc/<pid>/exe` reads as a path with its links resolved, so the engine's path must be
    // resolved too before the two are compared.
    const fs::path real_engine = fs::canonical(engine, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit names in `/proc` are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end during the scan, or belong to another user. Its link can't be read
        // then, and it is skipped without ending the scan.
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
        if (link_ec || exe != real_engine) continue;
        // The engine inherits the marker from the application's environment. Looking for it
        // instead of for a parent also finds an engine whose application has already gone, and
        // passes over engines of other runs.
        for (const std::string& e : read_nul_list(entry.path() / "environ"))
            if (e == "TAVO_WINDOW_MARKER=" + marker) found.push_back(std::stoi(name));
    }
    return found;
}

// Checks every 50 ms for existence only, not for finished contents: a file waited for here must be
// renamed into place or serve as a bare signal.
bool wait_for_file(const fs::path& file, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(file)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A display of its own, which the test can take away.
struct PrivateDisplay {
    // -1 when there is no server. `take_away` relies on this, since `kill(-1, ...)` would signal
    // every process the user may signal.
    pid_t pid = -1;
    std::string name;

    // Starts Xvfb and waits until it has reported its display number through the pipe. `name`
    // stays empty when the pipe, the fork or the server fails, which the test checks before using
    // it.
    PrivateDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // The write end stays open across `execl`, and Xvfb is told its number, to write the
            // display it picked there.
            const std::string fd = std::to_string(fds[1]);
            // The display goes with the test, however the test ends, and holds none of the
            // test's output: a display left holding it would keep the test runner waiting.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0",
                    "1920x1200x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buf[32] = {};
        ssize_t n = 0;
        std::string number;
        // The parent has closed its own write end, so a server that dies early ends this loop with
        // a read of 0 instead of blocking it. Otherwise the newline marks the number as complete.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
            number.append(buf, static_cast<std::size_t>(n));
            if (number.find('\n') != std::string::npos) break;
        }
        ::close(fds[0]);
        // "99\n" becomes ":99".
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        if (!number.empty()) name = ":" + number;
    }
    // Kills the server and reaps it. May be called again, as the destructor does after a test has
    // already taken the display away.
    void take_away() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~PrivateDisplay() { take_away(); }
};

// Gives each test its own home, photos, port and marker. A test calls `start` first, which sets
// `report`, then `check_running_application`, then ends the application its own way, and last
// calls `expect_no_engine_left`.
class EngineWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // The run's engine gets a port of its own through the user's setting, so another
        // program on the default port changes nothing here.
        port = tavo::base::testing::held_loopback_port();
        ASSERT_NE(port, 0);
        // The probe expects the run's port to be allowed and the default one refused, which can't
        // both hold if they are the same.
        ASSERT_NE(port, kEnginePort);
        engine_binary = fs::read_symlink("/proc/self/exe").parent_path() / kEngineProgramName;
        ASSERT_TRUE(fs::is_regular_file(engine_binary)) << engine_binary;
        home = root / "home";
        photos = root / "photos";
        fs::create_directories(home / ".tavo_raw");
        // A RAW photo whose embedded preview is a 5-KiB JPEG.
        testing::write_file(photos / "A.NEF", testing::raw_with_scan_preview(5120));
        // The project has to be on disk before the application starts: its root folder is what
        // gets the photo's folder granted for `tavo:` previews.
        StudioProject project;
        project.id = "wedding";
        project.name = "Wedding";
        project.root_folder = photos.string();
        project.created_at = project.updated_at = "2026-06-10 14:30:05";
        ASSERT_TRUE(write_projects_file(home / ".tavo_raw/projects.json", {project}).ok());
    }

    pid_t start(const std::string& scenario, const std::string& display) {
        // The run's other files are named after this one: "report-quit.json" goes with
        // "report-quit.json.ready", ".png", ".stderr" and ".ended".
        report = root / ("report-" + scenario + ".json");
        return testing::start_session(
            {.home = home,
             .engine_port = port,
             .env = {"TAVO_WINDOW_SCENARIO=" + scenario, "TAVO_WINDOW_REPORT=" + report.string(),
                     "TAVO_WINDOW_PHOTO=" + (photos / "A.NEF").string(),
                     "TAVO_WINDOW_MARKER=" + root.path().string()},
             .errors = report.string() + ".stderr",
             .output_too = false,
             .display = display,
             .quits_with_test = true});
    }

    // What the application reported once the page had worked with the engine.
    json check_running_application() {
        // Generous because the probe itself retries: its preview loop alone can pause 200 times
        // for 100 ms, 20 s in all, after up to ten attempts to start the engine.
        EXPECT_TRUE(wait_for_file(report.string() + ".ready", 180s)) << "the page never finished";
        if (!fs::exists(report)) return json();
        // A missing picture is no failure, so the copy's error is ignored.
        std::error_code ec;
        fs::copy_file(
            report.string() + ".png",
            fs::path(TAVO_TEST_BINARY_DIR) / ("engine-window-" + report.stem().string() + ".png"),
            fs::copy_options::overwrite_existing, ec);
        // Not const: a key the application never wrote reads as null and fails its check
        // instead of aborting the whole run.
        json r = json::parse(read_text(report));
        json& page = r["page"];
        const std::string address = fmt::format("http://127.0.0.1:{}", port);
        EXPECT_EQ(page["url"], address) << page.dump();
        EXPECT_EQ(page["base"], address) << page.dump();
        EXPECT_EQ(page["engineFetch"], "allowed") << page.dump();
        EXPECT_EQ(page["defaultPortFetch"], "refused") << page.dump();
        EXPECT_EQ(page["projects"], 200) << page.dump();
        EXPECT_EQ(page["projectsIsList"], true) << page.dump();
        EXPECT_EQ(page["preview"]["status"], 200) << page.dump();
        EXPECT_EQ(page["preview"]["type"], "image/jpeg") << page.dump();
        EXPECT_EQ(page["preview"]["soi"], true) << page.dump();
        EXPECT_GT(r.value("engine_pid", 0), 0) << r.dump();
        EXPECT_EQ(r["listens"], true) << r.dump();
        EXPECT_EQ(fs::path(r.value("exe", std::string())), fs::canonical(engine_binary));
        // argv[0] is the engine's path as the application found it beside its executable; the
        // arguments it computed follow in order.
        json expected = json::array({engine_binary.string()});
        for (const auto& a : r["expected_args"]) expected.push_back(a);
        EXPECT_EQ(r["argv"], expected);
        // The program's name and 18 arguments. The positions checked below count the name as 0.
        EXPECT_EQ(r["argv"].size(), 19u);
        EXPECT_EQ(r["argv"][4], fmt::format("127.0.0.1:{}", port));
        const fs::path base = home / ".local/share/Tavo Raw/revera-engine";
        EXPECT_EQ(r["argv"][2], (base / "data.db").string());
        EXPECT_EQ(r["env"]["TAVO_AI_MODELS_DIR"], (base / "models").string());
        EXPECT_EQ(r["env"]["BUILD_TYPE"], "PROD_BUILD");
        EXPECT_TRUE(fs::exists(base / "data.db"));  // the real engine made its database
        return r;
    }

    // Allows about 5 s (100 rounds of 50 ms) for the engine to go, then checks three ways: by
    // marker, by the reported pid and by the port.
    void expect_no_engine_left(pid_t engine_pid) {
        std::vector<pid_t> left;
        for (int i = 0; i < 100; ++i) {
            left = engines_of_run(root.path().string(), engine_binary);
            if (left.empty()) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(left.empty()) << left.size() << " engine processes left";
        // After a failure the leftovers are killed, so they don't outlive the test.
        for (const pid_t p : left) ::kill(p, SIGKILL);
        // Signal 0 only asks whether the pid exists. The guard matters because 0 and -1 would
        // address a process group or every process instead of one.
        if (engine_pid > 0) {
            EXPECT_NE(::kill(engine_pid, 0), 0);
        }
        EXPECT_FALSE(engine_port_open(port));
    }

    // Its path doubles as the marker that `engines_of_run` looks for.
    testing::WindowRoot root;
    fs::path home, photos, report, engine_binary;
    std::uint16_t port = 0;
};

// No signal is sent here: the page invokes the quit command itself once the run is ready.
TEST_F(EngineWindow, TheQuitCommandLeavesNoEngine) {
    const pid_t app = start("quit", std::getenv("DISPLAY"));
    const json r = check_running_application();
    EXPECT_EQ(wait_for_exit(app, 60s), 0);
    expect_no_engine_left(r.value("engine_pid", -1));
}

TEST_F(EngineWindow, SigtermEndsTheApplicationAsAQuitDoes) {
    const pid_t app = start("sigterm", std::getenv("DISPLAY"));
    const json r = check_running_application();
    ::kill(app, SIGTERM);
    EXPECT_EQ(wait_for_exit(app, 60s), 0);
    EXPECT_TRUE(fs::exists(report.string() + ".ended"));  // the loop ended, exit handling ran
    expect_no_engine_left(r.value("engine_pid", -1));
}

// Uses a display of its own, since killing the one in DISPLAY would take it from everything else
// running there.
TEST_F(EngineWindow, ALostDisplayLeavesNoEngine) {
    PrivateDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    const pid_t app = start("display", display.name);
    const json r = check_running_application();
    display.take_away();
    const auto status = wait_for_exit(app, 60s);
    // Stops here on a timeout, because the status is dereferenced next.
    ASSERT_TRUE(status);
    // The display-loss handler ends the process with status 1, unlike the 0 of an orderly quit.
    EXPECT_NE(*status, 0);
    // The application's own handler ran, and stopped the engine before the process ended.
    EXPECT_NE(read_text(report.string() + ".stderr").find("the connection to the display was lost"),
              std::string::npos);
    expect_no_engine_left(r.value("engine_pid", -1));
}

}  // namespace
}  // namespace tavo::desktop

int main(int argc, char** argv) {
    // The variable is set only for the processes that `start` launches; without it this binary is
    // an ordinary test runner.
    if (const char* scenario = std::getenv("TAVO_WINDOW_SCENARIO"))
        tavo::desktop::end_program(tavo::desktop::run_scenario(scenario));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
