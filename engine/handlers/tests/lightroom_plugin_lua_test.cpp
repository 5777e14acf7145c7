// The plug-in as a user meets it: installed through the route, then its installed compiled
// modules run under Lua 5.1 (with a test copy of the manifest) against the plug-in routes
// and the real broker, carrying out what the engine sends it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/handlers/lightroom_plugin.hpp"
#include "engine/http/tests/test_client.hpp"
#include "zivivuzev/plugin_files.hpp"
#include "zivivuzev/tests/lua_process.hpp"

namespace tavo::engine::handlers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::Response;
using json = nlohmann::json;
using namespace std::chrono_literals;
using zivivuzev::testing::LuaProcess;

template <typename T>
std::optional<T> run_now(asio::awaitable<T> body) {
    asio::io_context ioc;
    std::optional<T> out;
    auto wrapper = [](asio::awaitable<T> inner, std::optional<T>& slot) -> asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    asio::co_spawn(ioc, wrapper(std::move(body), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
    return out;
}

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Declared after a test's server, so that it goes first: the pool's jobs wake the routes
// on the server's threads, and a job still returning from that wake when the server is
// destroyed would reach into the server's freed context.
struct PoolSettled {
    ~PoolSettled() { EXPECT_TRUE(pool.wait_idle_for(20s)); }
    base::BlockingPool& pool;
};

class PluginEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("tavo-plugin-e2e-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("BUILD_TYPE");
    }
    void TearDown() override {
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        fs::remove_all(home_);
    }

    LightroomPluginRoutes routes(std::uint16_t port = 33045) {
        LightroomPluginRoutes r{broker_, port, [] { return 1u; }, blocking_, {}, {}};
        return r;
    }

    Response send(http::testing::TestServer& server, std::string_view method,
                  std::string_view target, std::string_view body = {}) {
        Client client(server.port());
        std::vector<std::pair<std::string, std::string>> headers;
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return client.request(method, target, headers, body);
    }

    fs::path plugin_folder() const {
        return home_ / "Library/Application Support/Adobe/Lightroom/Modules" /
               "TavoCoree Dev.lrplugin";
    }

    fs::path home_;
    std::optional<std::string> saved_home_;
    operators::LightroomPlugin broker_ = operators::LightroomPlugin::create();
    std::shared_ptr<base::BlockingPool> blocking_ = std::make_shared<base::BlockingPool>("test", 4);
};

TEST_F(PluginEndToEndTest, InstallAndUninstallRoutesWriteAndRemoveThePluginFolder) {
    http::testing::TestServer server(lightroom_plugin_routes(routes()), 2);
    const PoolSettled settled{*blocking_};
    auto installed = send(server, "POST", "/zivivuzev/install");
    EXPECT_EQ(installed.status, 200u) << installed.body;
    EXPECT_EQ(installed.body, "");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(plugin_folder())) ++entries;
    EXPECT_EQ(entries, 12u);
    EXPECT_NE(read(plugin_folder() / "Info.lua").find("http://127.0.0.1:33045/zivivuzev"),
              std::string::npos);

    EXPECT_EQ(send(server, "POST", "/zivivuzev/uninstall").status, 200u);
    EXPECT_FALSE(fs::exists(plugin_folder()));
    EXPECT_EQ(send(server, "POST", "/zivivuzev/uninstall").status, 200u);

    // The modules folder is a file: the installer's error comes back as a 500 document.
    fs::remove_all(plugin_folder().parent_path());
    std::ofstream(plugin_folder().parent_path()) << "in the way";
    auto failed = send(server, "POST", "/zivivuzev/install");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.header("content-type"), "application/vnd.api+json");
    EXPECT_NE(failed.body.find("TavoCoree Dev.lrplugin"), std::string::npos) << failed.body;
}

TEST_F(PluginEndToEndTest, InstallWorkThatNeverFinishesIsReportedAsSuch) {
    auto r = routes();
    r.install = [](std::uint16_t) -> base::Result<void> { throw std::runtime_error("boom"); };
    r.uninstall = []() -> base::Result<void> { return base::Error("cannot remove"); };
    http::testing::TestServer server(lightroom_plugin_routes(std::move(r)), 2);
    const PoolSettled settled{*blocking_};
    auto lost = send(server, "POST", "/zivivuzev/install");
    EXPECT_EQ(lost.status, 500u);
    EXPECT_NE(lost.body.find("spawn blocking failed"), std::string::npos) << lost.body;
    auto refused = send(server, "POST", "/zivivuzev/uninstall");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(refused.body.find("cannot remove"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find("spawn blocking failed"), std::string::npos) << refused.body;
}

TEST_F(PluginEndToEndTest, TheInstalledPluginCarriesOutCommandsUntilToldToStop) {
    base::log::ScopedCapture capture(base::log::Level::Trace);
    http::testing::TestServer server(lightroom_plugin_routes(routes()), 4);
    const PoolSettled settled{*blocking_};
    ASSERT_EQ(send(server, "POST", "/zivivuzev/install").status, 200u);

    // A test copy of the installed plug-in: the same files, the manifest switched to the
    // simulated editor and pointed at this server.
    const fs::path copy = home_ / "plugin-under-test";
    fs::create_directories(copy);
    for (const auto& e : fs::directory_iterator(plugin_folder()))
        fs::copy_file(e.path(), copy / e.path().filename());
    std::string manifest = read(copy / "Info.lua");
    const auto at = manifest.find("TEST_MODE = false");
    ASSERT_NE(at, std::string::npos);
    manifest.replace(at, 17, "TEST_MODE = true");
    manifest = std::regex_replace(manifest, std::regex("127\\.0\\.0\\.1:33045"),
                                  "127.0.0.1:" + std::to_string(server.port()));
    std::ofstream(copy / "Info.lua", std::ios::trunc) << manifest;

    LuaProcess plugin(
        {std::string(TAVO_PLUGIN_SOURCE_DIR) + "/tests/plugin/harness.lua", copy.string(), "0.05"});
    ASSERT_TRUE(plugin.started());

    // The idle poll reaches the engine with the plug-in's state.
    std::optional<json> state;
    for (int i = 0; i < 200 && !state; ++i) {
        auto got = send(server, "GET", "/zivivuzev/state");
        if (got.status == 200 && got.body != "null") state = json::parse(got.body);
        if (!state) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(state) << "the plug-in never polled";
    EXPECT_EQ((*state)["hash"], zivivuzev::plugin_hash());
    EXPECT_EQ((*state)["current_catalog"], "/cat/Wedding.lrcat");
    EXPECT_EQ((*state)["lr_version"], "13.3 [ simulated ]");
    EXPECT_TRUE((*state)["current_task"].is_null());
    EXPECT_FALSE(broker_.restart_requested());

    // A reship with one photo the catalog does not know.
    using zivivuzev::JsonValue;
    zivivuzev::request::Reship reship{
        {{"/shoot/a.cr2", "TavoCore  Soft", JsonValue{R"({"Exposure2012":0.5})"}},
         {"/gone/x.cr2", "TavoCore  Soft", JsonValue{"{}"}}}};
    auto shipped = run_now(broker_.send_plugin_request(reship, 60s));
    ASSERT_TRUE(shipped && shipped->ok()) << (shipped ? shipped->error().chain() : "");
    EXPECT_EQ((*shipped)->status, zivivuzev::ResultStatus::Completed);
    EXPECT_EQ(std::get<zivivuzev::response::Reship>((*shipped)->response).errors,
              (zivivuzev::ErrorMap{{"/gone/x.cr2:TavoCore  Soft", "Photo not found in catalog"}}));
    // All found: no errors (the plug-in writes them as an empty array).
    zivivuzev::request::Reship found{{{"/shoot/b.cr2", "TavoCore  Soft", JsonValue{"{}"}}}};
    auto clean = run_now(broker_.send_plugin_request(found, 60s));
    ASSERT_TRUE(clean && clean->ok()) << (clean ? clean->error().chain() : "");
    EXPECT_TRUE(std::get<zivivuzev::response::Reship>((*clean)->response).errors.empty());

    // "Cancel" while forty snapshots are being applied stops the run part way.
    zivivuzev::request::ApplyImageSnapshots apply;
    for (int i = 1; i <= 40; ++i)
        apply.items.push_back({"bulk-" + std::to_string(i), "Warm (via TavoCore )"});
    std::optional<base::Result<operators::PluginAnswer>> applied;
    std::thread applying([&] { applied = *run_now(broker_.send_plugin_request(apply, 60s)); });
    bool running = false;
    for (int i = 0; i < 400 && !running; ++i) {
        auto s = broker_.lightroom_state_snapshot();
        running = s && s->current_task == "ApplyImageSnapshots" && s->progress && *s->progress > 0;
        if (!running) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(running) << "the apply never reported progress";
    auto cancel = run_now(broker_.post_plugin_request(zivivuzev::request::Cancel{}));
    ASSERT_TRUE(cancel && cancel->ok());
    applying.join();
    ASSERT_TRUE(applied && applied->ok()) << (applied ? applied->error().chain() : "");
    EXPECT_EQ((*applied)->status, zivivuzev::ResultStatus::Cancelled);

    // "Die" ends the plug-in's polling, and with it the harness.
    auto die = run_now(broker_.post_plugin_request(zivivuzev::request::Die{}));
    ASSERT_TRUE(die && die->ok());
    auto run = plugin.finish(30s);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const auto summary_at = run.output.find("HARNESS ");
    ASSERT_NE(summary_at, std::string::npos) << run.output;
    auto summary = json::parse(
        run.output.substr(summary_at + 8, run.output.find('\n', summary_at) - summary_at - 8));
    EXPECT_EQ(summary["finished"], true);
    const auto changed = summary["changed"].size();
    // Two reshipped photos, then some but not all of the forty.
    EXPECT_GT(changed, 2u);
    EXPECT_LT(changed, 42u);
    EXPECT_EQ(summary["transactions"], json({"Reship Develop Settings", "Reship Develop Settings",
                                             "Apply Image Snapshots"}));

    // The plug-in's log records arrive in the engine's log, its UTC time first.
    const std::regex record(
        R"(^PLUGIN: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: Starting TavoCore  plugin$)");
    bool started = false, cancelled = false;
    for (const auto& r : capture->records()) {
        if (r.target != "zivivuzev") continue;
        started = started || std::regex_match(r.message, record);
        cancelled = cancelled || r.message.find("ApplyImageSnapshots was cancelled via request") !=
                                     std::string::npos;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(capture->contains(base::log::Level::Error, "Photo not found at path: /gone/x.cr2"));
}

}  // namespace
}  // namespace tavo::engine::handlers
