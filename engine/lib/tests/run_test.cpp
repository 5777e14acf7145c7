/*
 * Runs the engine through run() from start to stop, and checks two smaller start-up helpers
 * directly. The serving tests start run() on a second thread, learn the port from the on_listening
 * hook, observe the engine from outside over HTTP or through the file system, then request a stop
 * and check the returned result. settings_in() keeps the database, caches and edit workspace below
 * one scratch folder. The platform mismatch is tried in a child process, whose exit status and
 * error output carry the result back.
 */
#include "engine/lib/run.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ml/tests/artifact_server.hpp"
#include "ml/tests/delivery_fixtures.hpp"
#include "ml/tests/model_fixtures.hpp"

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

// One plain HTTP/1.1 exchange on loopback; returns the status line.
std::string http_get(std::uint16_t port, const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // A refused connection is an expected outcome here: the shutdown check compares against
        // this text to show that the port is closed.
        return "connect failed";
    }
    // Asking the server to close after its reply is what ends the read loop below, since read()
    // returns 0 at the end of the stream. The Host header comes from the caller and need not match
    // the address connected to.
    const std::string req =
        "GET /no/such/route HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

TEST(StyledLaneWidthTest, FromEnvironmentOrHardware) {
    const std::uint64_t gib = 1ULL << 30;
    struct Case {
        const char* env;
        long cpus;
        std::uint64_t memory;
        unsigned want;
    } cases[] = {
        {"0", 1, 0, 1},
        {"3", 1, 0, 3},
        {"+2", 1, 0, 2},
        {"9", 1, 0, 4},
        {"x", 8, 12 * gib, 2},
        {"", 8, 12 * gib, 2},
        {nullptr, 8, 12 * gib, 2},
        {nullptr, 7, 64 * gib, 1},
        {nullptr, 16, 11 * gib, 1},
        {"-1", -1, 0, 1},
    };
    // A number in the variable wins over the hardware and is capped, so 9 gives 4. Other text, an
    // empty value and an unset variable fall back to the hardware, where CPUs and memory both
    // count: 8 CPUs with 12 GiB give 2, but 7 CPUs with 64 GiB, or 16 CPUs with 11 GiB, give 1.
    for (const auto& c : cases) {
        EXPECT_EQ(compute_styled_lane_width(c.env, c.cpus, c.memory), c.want)
            << (c.env ? c.env : "unset") << " " << c.cpus;
    }
}

// Settings for an engine on a free loopback port with everything under `dir`.
StartupSettings settings_in(const fs::path& dir, const ml::testing::ModelRoots& models) {
    StartupSettings settings;
    settings.database = dir / "db" / "data.db";
    // Port 0 lets the system pick a free port, so the real one is known only from the on_listening
    // hook.
    settings.address = SocketAddress{"127.0.0.1", 0, false};
    settings.cover_cache_path = dir / "covers";
    settings.ai_thumbs_path = dir / "ai-upload";
    auto edit = std::make_shared<EditEnvironment>();
    edit->edit_workspace_dir = dir / "edit";
    settings.edit_environment = edit;
    settings.model_delivery.roots.user_data_dir = models.dirs().user_data_dir;
    settings.model_delivery.roots.binary_dir = models.dirs().binary_dir;
    // A fixed name, not the host's: the delivery test writes a manifest with this same platform,
    // the mismatch test one with another.
    settings.model_delivery.platform = "linux-x86_64";
    return settings;
}

TEST(RunTest, ServesOnLoopbackAndShutsDownOnTheSignal) {
    const fs::path dir = fs::temp_directory_path() / ("tavo-run-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The inference engine builds from real models while the engine serves and stops.
    ml::testing::ModelRoots models;
    models.add_engine_models(/*face_embedding=*/false);
    StartupSettings settings = settings_in(dir, models);
    settings.cache_path = dir / "previews";

    base::StopSource stop;
    std::promise<std::uint16_t> listening;
    RunHooks hooks;
    hooks.on_listening = [&](std::uint16_t port) { listening.set_value(port); };
    // The thread moves `settings` away at a moment of its own, so the test must not read it after
    // this line. The objects captured by reference are declared before `done`, whose destructor
    // waits for the thread, so they outlive the run.
    auto done = std::async(std::launch::async,
                           [&] { return run(std::move(settings), stop.token(), hooks); });
    auto port_future = listening.get_future();
    ASSERT_EQ(port_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::uint16_t port = port_future.get();

    EXPECT_EQ(http_get(port, "127.0.0.1:" + std::to_string(port)), "HTTP/1.1 404 Not Found");
    // Target and path are the same as above and only the Host differs, so the 403 comes from the
    // foreign name and not from the missing route.
    EXPECT_EQ(http_get(port, "evil.example:80"), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(fs::exists(dir / "db" / "data.db"));
    EXPECT_TRUE(fs::exists(dir / "db" / "data.bakv2.db"));
    EXPECT_TRUE(fs::is_directory(dir / "covers"));
    EXPECT_TRUE(fs::is_directory(dir / "previews"));

    stop.request_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
    EXPECT_EQ(http_get(port, "127.0.0.1"), "connect failed");
    fs::remove_all(dir);
}

// Strings go into the JSON unescaped, so ids and paths must hold no quotes or backslashes. An
// empty list gives "components":[], and each entry after the first is preceded by a comma.
void write_manifest(const fs::path& path, const std::string& platform,
                    const std::vector<ml::model_delivery::Component>& components) {
    std::string doc = R"({"version":"3","platform":")" + platform + R"(","components":[)";
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto& c = components[i];
        doc += (i ? "," : "") + std::string(R"({"id":")") + c.id + R"(","path":")" + c.path +
               R"(","sha256":")" + c.sha256 + R"(","size":)" + std::to_string(c.size) + "}";
    }
    ml::model_delivery::testing::write_file(path, doc + "]}");
}

// The engine delivers a model the manifest names while it serves, with the token, and
// stops the delivery loop with everything else on the signal.
TEST(RunTest, DeliversMissingModelsWhileServing) {
    const fs::path dir = fs::temp_directory_path() / ("tavo-run3-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ml::testing::ModelRoots models;
    ml::testing::ArtifactServer artifacts;
    const std::string gaze = "gaze model bytes";
    artifacts.serve("/models/gaze", {ml::testing::Reply::ok(gaze)});
    StartupSettings settings = settings_in(dir, models);
    settings.model_delivery.manifest_path = dir / "manifest.json";
    settings.model_delivery.artifacts_base_url = artifacts.base_url();
    settings.model_delivery.access_token = "secret-token";
    write_manifest(settings.model_delivery.manifest_path, "linux-x86_64",
                   {ml::model_delivery::testing::component_for("gaze", gaze, "models/gaze")});
    const fs::path delivered = models.dirs().user_data_dir / "gaze_b.nml";

    base::StopSource stop;
    std::promise<std::uint16_t> listening;
    RunHooks hooks;
    hooks.on_listening = [&](std::uint16_t port) { listening.set_value(port); };
    auto done = std::async(std::launch::async,
                           [&] { return run(std::move(settings), stop.token(), hooks); });
    auto port_future = listening.get_future();
    ASSERT_EQ(port_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The first pass starts at once; this only bounds a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the contents rather than the file's existence, so that a partly written file does not
    // count as delivered. The check after the loop tells success from a timeout.
    while (ml::model_delivery::testing::read_file(delivered) != gaze &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ml::model_delivery::testing::read_file(delivered), gaze);
    const auto seen = artifacts.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/models/gaze");
    EXPECT_NE(seen[0].headers.find("Bearer secret-token"), std::string::npos);

    stop.request_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
    fs::remove_all(dir);
}

// A manifest for another platform stops the engine before it serves. The engine then ends
// at once with whatever is still running, as the entry does, so the run goes in a child.
TEST(RunTest, ManifestForAnotherPlatformIsFatal) {
    // The threadsafe style starts the binary anew for the child, which runs this test from the top
    // down to EXPECT_EXIT and so has a process id, folder and model roots of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fs::temp_directory_path() / ("tavo-run4-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ml::testing::ModelRoots models;
    auto fatal_run = [&] {
        StartupSettings settings = settings_in(dir, models);
        settings.model_delivery.manifest_path = dir / "manifest.json";
        settings.model_delivery.artifacts_base_url = "http://127.0.0.1:9";
        write_manifest(settings.model_delivery.manifest_path, "darwin-arm64", {});
        bool listened = false;
        RunHooks hooks;
        hooks.on_listening = [&](std::uint16_t) { listened = true; };
        base::StopSource stop;
        auto outcome = run(std::move(settings), stop.token(), hooks);
        if (!outcome.ok())
            std::fprintf(stderr, "run failed: %s\n", outcome.error().chain().c_str());
        // The run's folder and the model roots are named by the process that made them,
        // this child, so the parent's removals never find them.
        fs::remove_all(dir);
        fs::remove_all(models.root());
        // _Exit() runs no destructors and waits for no threads, hence the removals by hand above.
        // Status 1 is a failure before listening, 2 a failure after it and 0 a run without error,
        // so expecting 1 also checks that the hook never fired.
        std::_Exit(outcome.ok() ? 0 : listened ? 2 : 1);
    };
    EXPECT_EXIT(fatal_run(), ::testing::ExitedWithCode(1),
                "run failed: Loading manifest at .*manifest.json: Manifest platform mismatch: "
                "manifest says 'darwin-arm64' but binary is 'linux-x86_64'");
    fs::remove_all(dir);
}

TEST(RunTest, CacheFolderBelowAFileIsFatal) {
    const fs::path dir = fs::temp_directory_path() / ("tavo-run2-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        std::FILE* f = std::fopen((dir / "file").c_str(), "w");
        std::fclose(f);
    }
    StartupSettings settings;
    settings.database = dir / "data.db";
    // A regular file cannot have children, so creating this folder has to fail whatever rights the
    // user has.
    settings.cover_cache_path = dir / "file" / "covers";
    settings.ai_thumbs_path = dir / "ai";
    auto r = create_cache_dirs(settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "creating cover cache parent dir(s)");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavo::engine::lib
