/*
 * Runs the engine's start, reuse, replacement, refusal and stop against a stub program, and checks
 * the data folders, the port setting and the seeding of models. The stub leaves a record of its
 * command line and environment and one line per start, which the tests read as evidence. Settings,
 * the held child and the port owner lookup belong to the whole process, so settings come before
 * the first start and changes are undone before assertions can leave a test. Tests that quit the
 * application or depend on the first call run in a process of their own.
 */
#include "desktop/engine/engine_child.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tests/held_port.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/test_home.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Signal 0 delivers nothing and only asks whether the id exists. A zombie still exists, so this
// turns false only once the child has been reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A file not yet created counts as zero lines, and a line counts only when its newline has been
// written.
std::size_t line_count(const fs::path& file) {
    const std::string text = fs::exists(file) ? read_file(file) : std::string();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The line count once it has reached `lines`, else when a generous deadline passes: a child
// just started may not have written its line yet on a loaded machine.
std::size_t line_count_once(const fs::path& file, std::size_t lines) {
    // On a timeout the count seen last is returned, so the caller's expectation fails with the
    // real number instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t seen = line_count(file);
    while (seen < lines && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = line_count(file);
    }
    return seen;
}

// Gives each test its own port, scratch folder and stub engine. `scratch` must stay declared
// before `record` and `starts`, whose initial values are built from its path. The engine is
// stopped in `TearDown`, before the members go and take the folder and the variables with them.
class EngineChild : public ::testing::Test {
  protected:
    void SetUp() override {
        port = tavo::base::testing::held_loopback_port();
        // These limits are generous for a stub that binds; the test of a silent engine lowers them
        // to 4 and 10 milliseconds so that its wait runs out quickly.
        set_engine_settings({TAVO_STUB_ENGINE, port, 200, std::chrono::milliseconds(25)});
    }
    void TearDown() override { stop_engine(); }

    std::uint16_t port = 0;
    TempDir scratch;
    // Both variables are unset so that the folders fall back to the ones under the home folder,
    // whatever the machine running the tests has set.
    ScopedEnv data_home{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv state_home{"XDG_STATE_HOME", std::nullopt};
    ScopedEnv record{"TAVO_STUB_ENGINE_RECORD", (scratch / "record.json").string()};
    ScopedEnv starts{"TAVO_STUB_ENGINE_STARTS", (scratch / "starts").string()};
};

TEST(EngineDataPaths, HomeAndTheXdgFolders) {
    ScopedEnv home("HOME", "/home/ana");
    {
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        auto paths = engine_data_paths();
        ASSERT_TRUE(paths.ok());
        EXPECT_EQ(paths->data, "/home/ana/.local/share/Tavo Raw/revera-engine");
        EXPECT_EQ(paths->logs, "/home/ana/.local/state/Tavo Raw/logs/revera-engine");
        EXPECT_EQ(paths->database(), "/home/ana/.local/share/Tavo Raw/revera-engine/data.db");
        // The order is part of the contract: the V2 folder comes first, and seeding prefers its
        // file when both folders hold the same name.
        EXPECT_EQ(
            legacy_model_folders(),
            (std::vector<fs::path>{"/home/ana/.local/share/Tavo Studio V2/revera-engine/models",
                                   "/home/ana/.local/share/Tavo Studio/revera-engine/models"}));
    }
    {
        // The two variables are judged separately: the absolute data folder is taken while the
        // relative state folder falls back to the home folder.
        ScopedEnv data("XDG_DATA_HOME", "/data");
        ScopedEnv state("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
        auto paths = engine_data_paths();
        ASSERT_TRUE(paths.ok());
        EXPECT_EQ(paths->models(), "/data/Tavo Raw/revera-engine/models");
        EXPECT_EQ(paths->logs, "/home/ana/.local/state/Tavo Raw/logs/revera-engine");
    }
}

TEST_F(EngineChild, StartsOnceWithItsCommandLineEnvironmentAndFoldersAndStopsWithoutAZombie) {
    // Set in the parent to a value that differs from the one the engine must see, so the later
    // check tells a replacement from plain inheritance. The marker beside it shows that unrelated
    // variables do pass through.
    ScopedEnv build("BUILD_TYPE", "DEV_BUILD");  // replaced, not doubled
    ScopedEnv mine("TAVO_TEST_MARKER", "kept");
    stop_engine();  // nothing held: returns at once
    EXPECT_FALSE(engine_child_pid());

    auto url = ensure_engine_running();
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port));
    const auto pid = engine_child_pid();
    ASSERT_TRUE(pid);
    // The second call must find the running child: the same id and a single start line together
    // rule out a second process that took over.
    ASSERT_TRUE(ensure_engine_running().ok());
    EXPECT_EQ(engine_child_pid(), pid);  // reused, not started again
    EXPECT_EQ(line_count(scratch / "starts"), 1u);
    // Below the application's priority: the window's work comes first.
    errno = 0;
    // A priority of -1 is a valid answer as well as the error value, so `errno` is cleared before
    // the calls and checked after both.
    const int own = ::getpriority(PRIO_PROCESS, 0);
    const int child = ::getpriority(PRIO_PROCESS, static_cast<id_t>(*pid));
    ASSERT_EQ(errno, 0);
    // Niceness ends at 19, so a test run already at 19 expects its child at 19 too.
    EXPECT_EQ(child, std::min(own + kEngineNiceness, 19));

    const fs::path home = testing::test_home();
    const fs::path base = home / ".local/share/Tavo Raw/revera-engine";
    const fs::path logs = home / ".local/state/Tavo Raw/logs/revera-engine";
    const json seen = json::parse(read_file(scratch / "record.json"));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // The whole argument list is compared in order, so an added, dropped or moved option fails
    // here. The two empty strings are arguments in their own right and must reach the engine as
    // such.
    EXPECT_EQ(
        seen["argv"],
        json({TAVO_STUB_ENGINE, "--database", (base / "data.db").string(), "--address", address,
              "--cache-path", (base / "previewCache").string(), "--cover-cache-path",
              (base / "coverCache").string(), "--ai-thumbs-path", (base / "ai-upload").string(),
              "--log-path", logs.string(), "--edit-resources-base-url", "",
              "--edit-services-base-url", "", "--feature-flag", "faceEmbeddingV2"}));
    const json& env = seen["env"];
    EXPECT_EQ(env["TAVO_AI_MODELS_DIR"], (base / "models").string());
    EXPECT_EQ(env["ARTIFACTS_BASE_URL"], "http://127.0.0.1:1/");
    // `env` is constant, and reading an absent key of a constant JSON object with brackets is not
    // allowed, so absence is asked with `contains`.
    EXPECT_FALSE(env.contains("TAVO_AI_AWS_ENVIRO"));
    EXPECT_EQ(env["BUILD_TYPE"], "PROD_BUILD");
    EXPECT_EQ(env["TAVO_AI_LOG"], "info");
    EXPECT_EQ(env["TAVO_TEST_MARKER"], "kept");
    // The engine gets a pipe as its input and a discarded output rather than the streams of the
    // test process.
    EXPECT_EQ(seen["stdin_is_pipe"], true);
    EXPECT_EQ(seen["stdout_is_null"], true);
    for (const fs::path& folder :
         {base / "previewCache", base / "coverCache", base / "ai-upload", base / "models", logs})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_FALSE(fs::exists(base / "data.db"));  // the engine's to create

    stop_engine();
    EXPECT_FALSE(engine_child_pid());
    // Reaped: the id no longer names a process, not even a zombie.
    EXPECT_FALSE(process_exists(*pid));
    // The port must be closed as soon as the stop returns; there is no waiting loop here. The
    // second stop checks that an empty slot is accepted after a real run as well as before one.
    EXPECT_FALSE(engine_port_open(port));
    stop_engine();
}

// Under the usual open umask, what the window makes for its user (its own folder, its
// engine's data and log folders, state files, a shoot's hidden cache folder) is readable
// by that user alone, and such folders an older run left open are closed; the shoot itself
// keeps its mode.
TEST_F(EngineChild, WhatTheWindowKeepsIsItsUsersAlone) {
    const fs::path home = scratch / "home";
    const fs::path shoot = home / "Pictures" / "Shoot";
    // The mask is fixed because a stricter one on the test machine would hide folders created too
    // open. It belongs to the process, so it is put back before the first assertion, which could
    // otherwise leave the test with the mask still changed.
    const mode_t old_mask = ::umask(022);
    fs::create_directories(shoot);
    // These three exist beforehand with mode 0755, so the test covers closing an existing folder
    // as well as creating a private one.
    fs::create_directories(home / ".tavo_raw");  // an older run's, open to others
    fs::create_directories(home / ".local/share/Tavo Raw/revera-engine/models");
    fs::create_directories(shoot / ".tavo_cache");
    ScopedEnv home_env("HOME", home.string());
    // The outcomes are only collected here and judged after the mask is restored.
    const auto url = ensure_engine_running();
    const auto state = write_state_file(shoot / ".tavo_cache" / "cull_state.json", "{}", false);
    const auto global =
        write_state_file(app_home_dir() / "cull_states" / "cull_x.json", "{}", false);
    // This write needs a further folder inside the cache folder, so intermediate folders are
    // covered by the mode check too.
    const auto nested =
        write_state_file(shoot / ".tavo_cache" / "history" / "index.json", "{}", false);
    ::umask(old_mask);
    ASSERT_TRUE(url.ok()) << url.error().message();
    ASSERT_TRUE(state.ok()) << state.error().message();
    ASSERT_TRUE(global.ok()) << global.error().message();
    ASSERT_TRUE(nested.ok()) << nested.error().message();
    // Stopped before the walk, so the engine does not add or remove files while the tree is being
    // listed.
    stop_engine();

    // The test's own folders, made above as any program of the user would.
    const std::vector<fs::path> the_users = {home / "Pictures", shoot, home / ".local",
                                             home / ".local/share", home / ".local/state"};
    std::vector<std::string> open;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (std::find(the_users.begin(), the_users.end(), entry.path()) != the_users.end())
            continue;
        struct stat st{};
        // `lstat` examines an entry itself, so a symbolic link would be judged by its own mode and
        // not by its target's.
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        // The mask 077 selects the rights of group and others: 0755 leaves 055 and is reported,
        // while 0700 leaves 0 and passes.
        if ((st.st_mode & 077) != 0)
            open.push_back(fmt::format("{} {:o}", entry.path().string(), st.st_mode & 07777));
    }
    // Comparing the list with an empty one makes a failure print each open path with its mode.
    EXPECT_EQ(open, std::vector<std::string>{});
    struct stat st{};
    ASSERT_EQ(::stat(shoot.c_str(), &st), 0);
    // The shoot was created as 0777 less the mask 022, which is 0755, and writing the cache inside
    // it must not tighten that.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(EngineChild, TwoCallersAtOnceStartOneEngine) {
    std::vector<std::future<base::Result<std::string>>> calls;
    // The explicit launch policy puts each call on a thread of its own. Left to the default, the
    // calls could be deferred until `get` and run one after another, and the race would not be
    // tested.
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [] { return ensure_engine_running(); }));
    for (auto& call : calls) {
        auto url = call.get();
        ASSERT_TRUE(url.ok()) << url.error().message();
        EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port));
    }
    // All four callers received the same address, so only the number of start lines shows whether
    // more than one process was launched.
    EXPECT_EQ(line_count(scratch / "starts"), 1u);
}

TEST_F(EngineChild, AnEngineThatNeverBindsIsWaitedForAgainAndADeadOneIsReplaced) {
    // The wait is kept short because the silent stub makes both calls below run to the limit.
    set_engine_settings({TAVO_STUB_ENGINE, port, 4, std::chrono::milliseconds(10)});
    std::optional<pid_t> silent;
    {
        // The mode lasts for this block only. A child receives its environment when it starts, so
        // the replacement started afterwards runs as an ordinary stub.
        ScopedEnv mode("TAVO_STUB_ENGINE_MODE", "silent");
        for (int i = 0; i < 2; ++i) {
            auto url = ensure_engine_running();
            ASSERT_FALSE(url.ok());
            EXPECT_EQ(url.error().message(),
                      "tavo-revera-engine did not bind port " + std::to_string(port) + " in time");
            // Still running: the same child is waited for again, not started anew.
            if (i == 0) silent = engine_child_pid();
            // The id is remembered from the first round. Both rounds then compare with it, so the
            // first timeout must leave the child held and the second must not exchange it.
            ASSERT_TRUE(silent);
            EXPECT_EQ(engine_child_pid(), silent);
        }
        // Its start line is awaited (it is written once the child runs) and never doubled.
        EXPECT_EQ(line_count_once(scratch / "starts", 1), 1u);
    }
    ::kill(*silent, SIGKILL);
    // Collected here, so the slot's own question fails: the child counts as ended.
    int status = 0;
    // Blocks until the killed child has ended and been reaped, and tries again when a signal
    // interrupts the wait.
    while (::waitpid(*silent, &status, 0) < 0 && errno == EINTR) {
    }
    // The normal limits return before the replacement starts, since it has to bind within them.
    set_engine_settings({TAVO_STUB_ENGINE, port, 200, std::chrono::milliseconds(25)});
    auto url = ensure_engine_running();
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(line_count(scratch / "starts"), 2u);  // the new child writes it before it binds
    EXPECT_NE(engine_child_pid(), silent);
}

TEST_F(EngineChild, AProgramThatCannotBeStartedIsReported) {
    const fs::path bad = scratch / "tavo-revera-engine";
    write_file(bad, std::string_view("not a program"));
    ::chmod(bad.c_str(), 0644);
    // The file is found but has no execute bit, so the system refuses it with error 13 whatever
    // its content; the mode decides before the content is read.
    set_engine_settings({bad, port, 2, std::chrono::milliseconds(1)});
    auto url = ensure_engine_running();
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(),
              "Failed to spawn tavo-revera-engine: Permission denied (os error 13)");
    EXPECT_FALSE(engine_child_pid());

    // A missing program takes another path from a refused one: the message speaks of the
    // installation's resources and carries no system error.
    set_engine_settings(
        {scratch / "missing" / "tavo-revera-engine", port, 2, std::chrono::milliseconds(1)});
    url = ensure_engine_running();
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(), "Tavo Revera Engine binary not found in Tavo Raw resources");
}

TEST_F(EngineChild, AListeningEngineIsUsedAsItIs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;  // the port is held for this process until then
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is enough to look like a running engine: the kernel completes incoming connections
    // up to the backlog without any `accept` here.
    ASSERT_EQ(::listen(fd, 4), 0);
    // The kernel's table names this user as the socket's owner.
    EXPECT_EQ(engine_port_owner(port), ::geteuid());
    auto url = ensure_engine_running();
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port));
    // The address is returned although no child is held, so this engine is not one that a later
    // stop would end.
    EXPECT_FALSE(engine_child_pid());

    // Another account's listener on the port is neither used nor answered by a second engine.
    set_engine_port_owner_lookup(
        [](std::uint16_t) { return std::optional<uid_t>(::geteuid() + 1); });
    // The socket still belongs to this user; only the replaced lookup claims another account. The
    // result is kept and checked after the cleanup.
    url = ensure_engine_running();
    // With English chosen in the window, the same notice in English.
    base::Result<std::string> english = base::Error("");
    {
        // The language choice ends with the block, so the call has to be made inside it, while the
        // message is compared outside.
        const ScopedUiLanguage chosen(UiLanguage::English);
        english = ensure_engine_running();
    }
    // The lookup is reset before the first assertion that can end the test, so a failure does not
    // leave the invented owner in place for the tests that follow.
    set_engine_port_owner_lookup({});
    ::close(fd);
    ASSERT_FALSE(url.ok());
    // The window shows this text: it names the port, the account and how to choose another.
    const passwd* other = ::getpwuid(::geteuid() + 1);
    // The next user id may or may not have an account on the machine. With one, its name is
    // expected; without one, the text "uid" and the number.
    const std::string holder =
        other != nullptr ? std::string(other->pw_name) : fmt::format("uid {}", ::geteuid() + 1);
    // The suggested port is the one after the blocked port: with 40000 held, the notice offers
    // TAVO_ENGINE_PORT=40001.
    EXPECT_EQ(url.error().message(),
              fmt::format("Cổng {0} đang bị chương trình của người dùng khác ({1}) giữ, nên "
                          "Tavo Raw không khởi động engine bên cạnh nó. Hãy chọn cổng khác bằng "
                          "biến môi trường TAVO_ENGINE_PORT (từ 1024 đến 65535, ví dụ "
                          "TAVO_ENGINE_PORT={2}) rồi mở lại Tavo Raw.",
                          port, holder, port + 1));
    ASSERT_FALSE(english.ok());
    EXPECT_EQ(english.error().message(),
              fmt::format("Port {0} is held by a program of another user ({1}), so Tavo Raw does "
                          "not start its engine beside it. Choose another port with the "
                          "environment variable TAVO_ENGINE_PORT (1024 to 65535, for example "
                          "TAVO_ENGINE_PORT={2}) and open Tavo Raw again.",
                          port, holder, port + 1));
    EXPECT_FALSE(engine_child_pid());
    // Neither the use of the existing listener nor the two refusals may have launched the stub,
    // even briefly.
    EXPECT_EQ(line_count(scratch / "starts"), 0u);
}

TEST(EnginePortSetting, TakesOnlyAnUnprivilegedPortNumber) {
    // A null pointer, as `getenv` gives for an unset variable, and an empty text both mean the
    // default port.
    EXPECT_EQ(engine_port_setting(nullptr).value(), kEnginePort);
    EXPECT_EQ(engine_port_setting("").value(), kEnginePort);
    // Both ends of the range are accepted, and a leading zero does not switch to octal: "08080" is
    // 8080.
    for (const auto& [text, port] : {std::pair<const char*, std::uint16_t>{"33046", 33046},
                                     {"1024", 1024},
                                     {"65535", 65535},
                                     {"08080", 8080}})
        EXPECT_EQ(engine_port_setting(text).value(), port) << text;
    // The large values guard against wrapping: 100000 cut to 16 bits would be 34464, which looks
    // like a permitted port. The last one exceeds 64 bits as well. The others check that signs,
    // spaces, prefixes and trailing characters are refused instead of being skipped.
    for (const char* bad : {"1023", "80", "0", "65536", "100000", "-1", "+3000", " 33045", "33045 ",
                            "0x8115", "33045a", "3.3", "999999999999999999999"}) {
        const auto port = engine_port_setting(bad);
        ASSERT_FALSE(port.ok()) << bad;
        // The rejected text is quoted exactly as it was given, including its spaces.
        EXPECT_EQ(port.error().message(), std::string("TAVO_ENGINE_PORT must be a port number "
                                                      "from 1024 to 65535, not \"") +
                                              bad + "\"");
    }
}

// ---------------------------------------------------------------- model seeding

struct ChildEntry {
    std::string name;
    std::string kind;  // "file:<bytes>", "empty", "dangling", "link:<target name>", "dir"
};

// Creates one entry according to its kind. The kinds exclude each other, so one branch acts for a
// listed kind, and an unknown kind creates nothing but the folder.
void make(const fs::path& folder, const ChildEntry& e) {
    fs::create_directories(folder);
    const fs::path p = folder / e.name;
    // Five is the length of "file:", and of "link:" below; what follows is the content or the name
    // of the target.
    if (e.kind.starts_with("file:")) write_file(p, std::string_view(e.kind).substr(5));
    if (e.kind == "empty") write_file(p, std::string_view());
    // The name "nowhere" is not created by these tests, so the link exists while its target does
    // not.
    if (e.kind == "dangling") fs::create_symlink(folder / "nowhere", p);
    if (e.kind.starts_with("link:")) fs::create_symlink(folder / e.kind.substr(5), p);
    if (e.kind == "dir") fs::create_directories(p / "inner");
}

std::string content(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) ? read_file(p) : std::string("<none>");
}

TEST(ModelSeeding, NeverReplacesAFileAndTakesOnlyModelsFromLegacyFolders) {
    TempDir root;
    ScopedEnv data("XDG_DATA_HOME", root.path().string());
    const fs::path bundle = root / "bundle-models";
    const fs::path models = root / "Tavo Raw/revera-engine/models";
    const fs::path legacy_v2 = root / "Tavo Studio V2/revera-engine/models";
    const fs::path legacy = root / "Tavo Studio/revera-engine/models";
    // Each bundle entry meets a different state in the models folder: a full file, an empty one, a
    // broken link, a working link or nothing. `hollow.nml` and `sub` are there to be left out.
    for (const ChildEntry& e : std::vector<ChildEntry>{{"kept.nml", "file:bundle"},
                                                       {"empty.nml", "file:bundle"},
                                                       {"dangling.nml", "file:bundle"},
                                                       {"linked.nml", "file:bundle"},
                                                       {"new.onnx", "file:bundle"},
                                                       {"hollow.nml", "empty"},
                                                       {"sub", "dir"}})
        make(bundle, e);
    // The target file is listed before the link to it, and it holds text of its own so that a
    // write through the link would show.
    for (const ChildEntry& e : std::vector<ChildEntry>{{"kept.nml", "file:already"},
                                                       {"empty.nml", "empty"},
                                                       {"dangling.nml", "dangling"},
                                                       {"target.bin", "file:linked-to"},
                                                       {"linked.nml", "link:target.bin"}})
        make(models, e);
    // `face.NML` is in both legacy folders with different content, to show which one wins, and its
    // upper-case ending must still count as a model.
    for (const ChildEntry& e : std::vector<ChildEntry>{{"face.NML", "file:v2"},
                                                       {".fingerprints.json", "file:{\"v2\":1}"},
                                                       {"notes.txt", "file:v2"}})
        make(legacy_v2, e);
    for (const ChildEntry& e :
         std::vector<ChildEntry>{{"face.NML", "file:old"}, {"eyes.nml", "file:old"}})
        make(legacy, e);

    seed_models_dir(bundle, models);

    // The empty file and the broken link are treated as absent and filled from the bundle, while
    // the full file and the working link stay. From the legacy folders the models and the
    // fingerprint file arrive, but not `notes.txt`.
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"kept.nml", "already"},    {"empty.nml", "bundle"},
        {"dangling.nml", "bundle"}, {"linked.nml", "linked-to"},
        {"new.onnx", "bundle"},     {"hollow.nml", "<none>"},
        {"face.NML", "v2"},         {".fingerprints.json", "{\"v2\":1}"},
        {"notes.txt", "<none>"},    {"eyes.nml", "old"},
    };
    for (const auto& c : cases) EXPECT_EQ(content(models / c.name), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(models / "sub"));
    // The content check alone would also pass if the bundle's file had been written to the broken
    // link's target, so the link itself must be gone.
    EXPECT_FALSE(fs::is_symlink(models / "dangling.nml"));
    // Placed by a hard link: the same file, not a copy.
    EXPECT_TRUE(fs::equivalent(models / "new.onnx", bundle / "new.onnx"));
    // Two names now lead to the same data, one in the bundle and one in the models folder; a copy
    // would leave the count at 1.
    EXPECT_EQ(fs::hard_link_count(bundle / "new.onnx"), 2u);
    // The legacy folders are only read.
    EXPECT_TRUE(fs::exists(legacy_v2 / "notes.txt"));

    // Seeding again changes nothing.
    seed_models_dir(bundle, models);
    // The second run finds each name taken, including files it placed itself, and must give the
    // same table.
    for (const auto& c : cases) EXPECT_EQ(content(models / c.name), c.expected) << c.name;
}

TEST(ModelSeeding, AcrossFileSystemsTheFileArrivesThroughATemporaryCopy) {
    // `/dev/shm` is held in memory and so is normally a file system of its own. A hard link cannot
    // cross file systems, which forces the copy.
    TempDir shm_root{"tavo-test", "/dev/shm"};
    TempDir target_root;
    ASSERT_NE(fs::status(shm_root.path()).type(), fs::file_type::not_found);
    struct stat a{}, b{};
    ASSERT_EQ(::stat(shm_root.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(target_root.path().c_str(), &b), 0);
    // Stops the test when both folders lie on one device, because a hard link would then succeed
    // and the copy would not be exercised.
    ASSERT_NE(a.st_dev, b.st_dev) << "the test needs two file systems";
    // The legacy folders are looked for below a folder that does not exist, so whatever arrives
    // comes from the bundle.
    ScopedEnv data("XDG_DATA_HOME", (target_root / "nothing-legacy").string());

    write_file(shm_root / "x.nml", std::string_view("weights"));
    write_file(shm_root / "plain", std::string_view("other"));
    const fs::path models = target_root / "models";
    // A link left at the temporary name must not redirect the copy.
    fs::create_directories(models);
    const fs::path victim = target_root / "victim";
    write_file(victim, std::string_view("untouched"));
    // The link sits at the temporary name for this process id. A copy that opened the name and
    // followed the link would overwrite `victim`.
    fs::create_symlink(victim, models / ("x.nml.tmp-" + std::to_string(::getpid())));

    seed_models_dir(shm_root.path(), models);
    EXPECT_EQ(content(models / "x.nml"), "weights");
    // The bundle's files are not chosen by their ending: a name without one arrives too, unlike in
    // the legacy folders.
    EXPECT_EQ(content(models / "plain"), "other");
    EXPECT_FALSE(fs::equivalent(models / "x.nml", shm_root / "x.nml"));
    EXPECT_EQ(content(victim), "untouched");
    // The exact listing shows that the temporary name, and the link planted there, are gone.
    EXPECT_EQ(testing::list_names(models), (std::vector<std::string>{"plain", "x.nml"}));
}

// Quitting is for good, and the first call seeds once per process, so these run in a
// process of their own.
TEST(EngineChildDeathTest, WithoutAnEngineTheFirstCallStillSeedsFromLegacyFolders) {
    // In this style the test program is run again for the child instead of being only forked, so
    // the first call to the engine has not happened there yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The folders go before the child exits: _Exit runs no destructor.
            const bool passed = [] {
                // The inner function returns before the process exits, so the folder and the
                // variable are cleaned up by their destructors.
                TempDir root;
                ScopedEnv data("XDG_DATA_HOME", root.path().string());
                write_file(root / "Tavo Studio/revera-engine/models/face.nml",
                           std::string_view("legacy"));
                // The program's folder does not exist, so there is neither a program nor a bundle
                // of models beside it, and the legacy folder is the only source.
                set_engine_settings({root / "no-bundle" / "tavo-revera-engine",
                                     tavo::base::testing::held_loopback_port(), 2,
                                     std::chrono::milliseconds(1)});
                auto url = ensure_engine_running();
                const bool refused =
                    !url.ok() && url.error().message() ==
                                     "Tavo Revera Engine binary not found in Tavo Raw resources";
                // The refusal and the seeding are both required: a call that fails for want of a
                // program must already have brought over the older models.
                const bool seeded =
                    content(root / "Tavo Raw/revera-engine/models/face.nml") == "legacy";
                return refused && seeded;
            }();
            testing::remove_test_home();
            std::_Exit(passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EngineChildDeathTest, KeepAliveRestartsAKilledEngineAndEndsOnQuit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The folders go before the child exits: _Exit runs no destructor.
            const bool passed = [] {
                TempDir scratch;
                ScopedEnv starts("TAVO_STUB_ENGINE_STARTS", (scratch / "starts").string());
                const std::uint16_t port = tavo::base::testing::held_loopback_port();
                set_engine_settings({TAVO_STUB_ENGINE, port, 200, std::chrono::milliseconds(25)});
                // The loop blocks until the application quits, so it needs its own thread. The
                // main thread starts no engine itself, and the first child also comes from this
                // loop.
                std::thread loop([] {
                    engine_keepalive_loop(std::chrono::milliseconds(100),
                                          std::chrono::milliseconds(10));
                });
                while (!engine_child_pid() || !engine_port_open(port)) std::this_thread::yield();
                // The wait above asks for the port as well as the id, because a child is held
                // before it listens. The counter read next then describes a completed start.
                const pid_t first = *engine_child_pid();
                const EngineStarts before = engine_starts();
                ::kill(first, SIGKILL);
                // An empty slot already differs from `first`, so the port test is what holds this
                // loop until the replacement listens.
                while (engine_child_pid() == first || !engine_port_open(port))
                    std::this_thread::yield();
                const pid_t second = *engine_child_pid();
                // The restart is counted, for the window to tell of it.
                const EngineStarts after = engine_starts();
                // The count must rise by exactly one, while the time may be equal because both
                // starts can fall within one millisecond.
                const bool counted = after.count == before.count + 1 &&
                                     after.last_ms >= before.last_ms && before.last_ms > 0;
                // Quitting has to come before the join, since it is what ends the loop; in the
                // other order the test would wait for ever.
                set_app_quitting();
                const auto quit_at = std::chrono::steady_clock::now();
                loop.join();
                // Measured from the quit to the end of the loop's thread.
                const bool prompt =
                    std::chrono::steady_clock::now() - quit_at < std::chrono::milliseconds(250);
                stop_engine();
                // Taken after the stop and before the refused call, so that any line added later
                // must come from that call.
                const std::size_t started = line_count(scratch / "starts");
                auto refused = ensure_engine_running();
                const bool quit_refused =
                    !refused.ok() && refused.error().message() == "Tavo Raw is shutting down";
                // The replacement has a new id, and after the stop it has been reaped as well as
                // ended.
                const bool restarted = second != first && !process_exists(second);
                const bool none_after =
                    line_count(scratch / "starts") == started && !engine_child_pid();
                return quit_refused && restarted && prompt && none_after && counted;
            }();
            testing::remove_test_home();
            std::_Exit(passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The engine dies with the application's process, however that ends, even though a
// short-lived thread asked for it.
TEST(EngineChildDeathTest, TheEngineDiesWithTheApplication) {
    TempDir scratch;
    const std::uint16_t port = tavo::base::testing::held_loopback_port();
    const fs::path pid_file = scratch / "pid";
    // The forked process plays the application, and the test process stays outside to see what is
    // left once it has ended.
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        set_engine_settings({TAVO_STUB_ENGINE, port, 200, std::chrono::milliseconds(25)});
        // The thread is joined at once, so it has ended before the engine is checked. This is the
        // hard case, because on Linux a parent-death signal follows the thread that started a
        // child, not the whole process.
        std::thread([] { (void)ensure_engine_running(); }).join();
        const auto pid = engine_child_pid();
        // Without a child, -1 is written and the test process fails on it later. `_exit` below
        // runs no destructors, so the scratch folder stays for the test process to read, and no
        // stop is requested for the engine.
        write_file(pid_file, std::to_string(pid ? *pid : -1));
        // The thread that asked is gone; the engine still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::_exit(engine_port_open(port) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 means that the engine still listened 200 milliseconds after its starting thread
    // had gone; without this, a closed port at the end would prove nothing.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const pid_t engine = std::stoi(read_file(pid_file));
    ASSERT_GT(engine, 0);
    // The engine's end and its port's closing take a loaded machine more than a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The engine was a child of the forked process, so the test cannot wait for it with `waitpid`
    // and watches its port instead.
    while (engine_port_open(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(engine_port_open(port));
}

}  // namespace
}  // namespace tavo::desktop
