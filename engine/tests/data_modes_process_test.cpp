// The engine program started afresh under the usual open umask (022), its library, logs and
// caches in folders named on its command line: everything it writes for the user (the
// library and the files beside it, logs, caches, previews, temporaries) is readable by that
// user alone, folders of an older run left open are tightened, and the user's own photos
// keep their modes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.hpp"
#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;

mode_t private_mode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every file and folder under `root` that group or others may use, with its mode.
std::vector<std::string> open_to_others(const fs::path& root, const std::vector<fs::path>& skip) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) continue;
        if (it->is_symlink()) continue;
        if (const mode_t mode = private_mode_of(it->path()); (mode & 077) != 0)
            out.push_back(fmt::format("{} {:o}", it->path().string(), mode));
    }
    return out;
}

std::map<std::string, std::string> tree_state_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) == 0)
            out[entry.path().string()] =
                fmt::format("{} {}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    return out;
}

TEST(DataModesProcessTest, AFreshStartUnderAnOpenUmaskKeepsWhatTheEngineWritesToItsUser) {
    const mode_t old_mask = ::umask(022);
    base::testing::TempDir dir;
    const fs::path shoot = dir.path() / "Shoot";
    fs::create_directories(shoot / "Day 1");
    const fs::path photo = shoot / "Day 1" / "IMG_0001.JPG";
    {
        const auto jpeg =
            jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
        std::ofstream(photo, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }
    const fs::path data = dir.path() / "engine";
    testing::EngineChild engine(data);
    // A cover cache an older run left open to others.
    fs::create_directories(data / "covers");
    fs::permissions(data / "covers", fs::perms(0755));
    const fs::path logs = data / "named" / "logs";
    const fs::path previews = data / "named" / "previews";
    const bool started = engine.start(
        TAVO_ENGINE_BINARY, {"--log-path", logs.string(), "--cache-path", previews.string()});
    ::umask(old_mask);
    ASSERT_TRUE(started);
    // Its log goes to the folder named: the port is read there.
    std::optional<std::uint16_t> port;
    static const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+))");
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         !port && engine.running() && std::chrono::steady_clock::now() < until;) {
        std::ifstream in(logs / "tavo-revera-engin.log");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (std::smatch m; std::regex_search(text, m, listening))
            port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(port) << engine.log();

    // A project of the shoot is scanned, its previews made.
    const json project = {
        {"data",
         {{"type", "project"},
          {"id", base::Uuid::new_v4().to_simple()},
          {"attributes",
           {{"name", "Shoot"}, {"path", shoot.string()}, {"generate_previews", true}}}}}};
    const auto created = Client(*port).request(
        "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, project.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const auto settled = std::chrono::steady_clock::now() + 60s;
    for (auto last = tree_state_of(dir.path()); std::chrono::steady_clock::now() < settled;) {
        std::this_thread::sleep_for(2s);
        auto now = tree_state_of(dir.path());
        if (now == last) break;
        last = std::move(now);
    }
    ASSERT_TRUE(engine.stop()) << engine.log();

    // The test's own: the engine's output files and the folders made for the child above.
    const std::vector<fs::path> the_tests = {
        data,         data / "stdout", data / "stderr", data / "share",
        data / "tmp", shoot,           shoot / "Day 1", photo};
    EXPECT_EQ(open_to_others(dir.path(), the_tests), std::vector<std::string>{});
    for (const auto& folder : {data / "covers", logs, previews, data / "db"})
        EXPECT_EQ(private_mode_of(folder), 0700u) << folder;
    EXPECT_EQ(private_mode_of(data / "db" / "data.db"), 0600u);
    EXPECT_TRUE(fs::exists(logs)) << engine.log();
    EXPECT_EQ(private_mode_of(photo), 0644u);
}

}  // namespace
}  // namespace tavo::engine
