// The engine program with its library on a small disk of its own (a tmpfs the test mounts,
// so it runs only where mounting is allowed): filled while photos arrive, the project says
// the disk is full and the event stream says so too; a forced rescan on the full disk is
// refused rather than answered as started; once there is room the rescan starts, the
// project no longer says it, and the scan completes.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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
using http::testing::raw_request;

// A tmpfs of `size` mounted on `where` while the object lives.
class SmallDisk {
  public:
    SmallDisk(const fs::path& where, const std::string& size) : where_(where) {
        fs::create_directories(where);
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string& error() const { return error_; }

    // Writes a file until the disk has no room left.
    void fill() {
        const auto path = where_ / "filler";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::vector<char> block(64 * 1024, 'x');
        for (std::size_t size = block.size(); size > 0; size /= 2) {
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        ::close(fd);
    }
    void make_room() {
        std::error_code ec;
        fs::remove(where_ / "filler", ec);
    }

  private:
    fs::path where_;
    bool mounted_ = false;
    std::string error_;
};

void write_photos(const fs::path& folder, int first, int count) {
    fs::create_directories(folder);
    const auto jpeg =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
    for (int i = first; i < first + count; ++i) {
        std::ofstream(folder / fmt::format("IMG_{:04}.JPG", i), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }
}

std::size_t full_disk_count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FullDiskProcessTest : public ::testing::Test {
  protected:
    // The project's resource as the engine serves it now.
    nlohmann::json project(std::uint16_t port, const std::string& id) {
        const auto reply = Client(port).request("GET", "/projects/" + id);
        if (reply.status != 200) return nlohmann::json::object();
        return nlohmann::json::parse(reply.body)["data"];
    }
    // Waits up to `limit` for the project to say (or stop saying) that the disk is full.
    bool says_full(std::uint16_t port, const std::string& id, bool full,
                   std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto attributes = project(port, id).value("attributes", nlohmann::json::object());
            if (attributes.value("disk_full", false) == full) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    base::testing::TempDir dir_{"tavo-full-disk"};
};

TEST_F(FullDiskProcessTest, AFullLibraryDiskIsSaidAndARescanWaitsForRoom) {
    SmallDisk disk(dir_ / "db", "8m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    const fs::path shoot = dir_ / "shoot";
    write_photos(shoot, 1, 4);

    testing::EngineChild engine(dir_.path());
    // The runner says why a scan could not start at debug level, and the watcher when its
    // watch of the project has begun.
    engine.set_log_filter(
        "info,tavo_revera_engin::scan::project_runner=debug,"
        "tavo_revera_engin::scan::project_watcher=debug");
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();
    Client events(*port);
    events.write(raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    const nlohmann::json body = {{"data",
                                  {{"type", "project"},
                                   {"id", base::Uuid::new_v4().to_simple()},
                                   {"attributes",
                                    {{"name", "Full disk wedding"},
                                     {"path", shoot.string()},
                                     {"generate_previews", false}}}}}};
    const auto created = Client(*port).request(
        "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = nlohmann::json::parse(created.body)["data"].value("id", std::string());
    std::string simple = id;
    std::erase(simple, '-');
    const std::string completed = "Completed scan for project " + simple;
    auto completed_scans = [&] { return full_disk_count(engine.log(), completed); };
    for (int i = 0; i < 1200 && completed_scans() < 1; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(completed_scans(), 1u) << engine.log();
    EXPECT_FALSE(project(*port, id)["attributes"].contains("disk_full"));
    // The project is watched once its first scan is over; photos written before the watch
    // has begun would go unseen until the next scan.
    const auto parsed = base::Uuid::parse(id);
    ASSERT_TRUE(parsed.ok()) << id;
    const std::string watching = "watching project " + parsed->to_hyphenated();
    for (int i = 0; i < 1200 && full_disk_count(engine.log(), watching) < 1; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(full_disk_count(engine.log(), watching), 1u) << engine.log();

    // The disk fills while more photos arrive: their scan cannot write them, and the
    // project says why.
    disk.fill();
    write_photos(shoot, 5, 40);
    EXPECT_TRUE(says_full(*port, id, true)) << engine.log();
    EXPECT_TRUE(events.read_until(R"({"full":true})", 30s)) << engine.log();

    // A forced rescan cannot start on the full disk, and says so.
    const auto refused = Client(*port).request("PATCH", "/projects/" + id + "/rescan");
    EXPECT_EQ(refused.status, 507u) << refused.body;
    EXPECT_NE(refused.body.find("the disk that holds the library is full"), std::string::npos)
        << refused.body;
    EXPECT_TRUE(project(*port, id)["attributes"].value("disk_full", false));

    // With room again the rescan starts, the project stops saying it and the scan ends.
    disk.make_room();
    const auto scans_before = completed_scans();
    const auto started = Client(*port).request("PATCH", "/projects/" + id + "/rescan");
    EXPECT_EQ(started.status, 204u) << started.body;
    EXPECT_FALSE(project(*port, id)["attributes"].contains("disk_full"));
    const auto stream = events.read_until(R"({"full":false})", 30s);
    ASSERT_TRUE(stream) << engine.log();
    EXPECT_LT(stream->find(R"({"full":true})"), stream->find(R"({"full":false})"));
    for (int i = 0; i < 1200 && completed_scans() <= scans_before; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_GT(completed_scans(), scans_before) << engine.log();
    EXPECT_FALSE(project(*port, id)["attributes"].contains("disk_full"));
    const auto assets = Client(*port).request("GET", "/projects/" + id + "/assets");
    ASSERT_EQ(assets.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(assets.body)["data"].size(), 44u);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine
