// The engine program with its library and its photos on an ext4 disk image that lies on a btrfs
// volume, both on loop devices: while ratings are written, the image file is copied with a
// reflink, which takes at one instant exactly what had reached the disk: a power cut. Each
// copy is checked, mounted where the library was and served by a new engine: every rating
// answered before its copy began is there. It runs only as root where loop devices and
// mkfs.btrfs are at hand, and says why when it cannot.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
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
using Clock = std::chrono::steady_clock;
using http::testing::Client;

constexpr int kPhotos = 12;
constexpr int kCuts = 10;

// Runs a shell command quietly; its exit status (-1 when it could not run).
int sh(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Why this machine cannot run the test, or nothing.
std::optional<std::string> missing_prerequisite() {
    if (::geteuid() != 0) return "it needs root to attach loop devices and mount them";
    if (sh("losetup -f") != 0) return "no free loop device (losetup -f failed)";
    if (sh("command -v mkfs.btrfs") != 0) return "mkfs.btrfs is not installed (btrfs-progs)";
    if (sh("command -v mkfs.ext4") != 0 || sh("command -v e2fsck") != 0)
        return "mkfs.ext4 or e2fsck is not installed (e2fsprogs)";
    return std::nullopt;
}

// A file system in an image file, mounted through a loop device while the object lives.
class LoopMount {
  public:
    LoopMount(const fs::path& image, const fs::path& where, const std::string& options = {})
        : where_(where) {
        fs::create_directories(where);
        mounted_ = sh(fmt::format("mount -o loop{}{} {} {}", options.empty() ? "" : ",", options,
                                  quoted(image), quoted(where))) == 0;
    }
    ~LoopMount() {
        // The loop device goes with the last unmount (mount -o loop sets it to clear). A loop
        // device of an image inside this volume is let go a moment after its own unmount, and
        // until then this one is busy: it is tried again, and detached at the last, so that no
        // mount outlives the test's folder.
        if (!mounted_) return;
        for (int tries = 0; tries < 50; ++tries) {
            if (sh("umount " + quoted(where_)) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sh("umount -l " + quoted(where_));
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }

  private:
    fs::path where_;
    bool mounted_ = false;
};

void write_photos(const fs::path& folder) {
    fs::create_directories(folder);
    const auto jpeg =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
    for (int i = 1; i <= kPhotos; ++i) {
        std::ofstream(folder / fmt::format("IMG_{:04}.JPG", i), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }
}

// One rating sent: to which photo, what, and when it was sent and answered.
struct Sent {
    std::string asset;
    int rating = 0;
    Clock::time_point sent;
    std::optional<Clock::time_point> answered;
};

// The photos' ratings as the engine serves them (0 for none).
std::map<std::string, int> served_ratings(std::uint16_t port, const std::string& project) {
    std::map<std::string, int> out;
    const auto reply = Client(port).request("GET", "/projects/" + project + "/assets");
    if (reply.status != 200) return out;
    const auto document = nlohmann::json::parse(reply.body);
    for (const auto& asset : document["data"]) {
        const auto& attributes = asset["attributes"];
        out[asset["id"].get<std::string>()] =
            attributes.contains("rating") ? attributes["rating"].get<int>() : 0;
    }
    return out;
}

std::optional<std::string> created_project(std::uint16_t port, const fs::path& shoot) {
    const nlohmann::json body = {
        {"data",
         {{"type", "project"},
          {"id", base::Uuid::new_v4().to_simple()},
          {"attributes",
           {{"name", "Power cut"}, {"path", shoot.string()}, {"generate_previews", false}}}}}};
    const auto created = Client(port).request(
        "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
    if (created.status != 201u) return std::nullopt;
    return nlohmann::json::parse(created.body)["data"].value("id", std::string());
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PowerCutProcessTest, EveryRatingAnsweredBeforeTheCutIsInTheLibrary) {
    if (const auto missing = missing_prerequisite()) GTEST_SKIP() << "power cuts: " << *missing;
    base::testing::TempDir dir("tavo-power-cut");
    const fs::path volume_image = dir / "volume.img";
    ASSERT_EQ(sh("truncate -s 400M " + quoted(volume_image)), 0);
    ASSERT_EQ(sh("mkfs.btrfs -q -f " + quoted(volume_image)), 0);
    LoopMount volume(volume_image, dir / "volume");
    if (!volume.mounted()) GTEST_SKIP() << "power cuts: cannot mount a btrfs volume here";
    const fs::path disk_image = dir / "volume" / "library.img";
    ASSERT_EQ(sh("truncate -s 128M " + quoted(disk_image)), 0);
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + quoted(disk_image)), 0);
    const fs::path library = dir / "library";
    const fs::path shoot = library / "shoot";
    std::string project;
    std::vector<std::string> assets;
    std::vector<Sent> sent;
    std::mutex sent_mu;
    // Per cut: when the copy began and ended.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> cuts;
    {
        LoopMount disk(disk_image, library);
        ASSERT_TRUE(disk.mounted());
        write_photos(shoot);
        testing::EngineChild engine(library / "engine");
        ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << engine.log();
        const auto id = created_project(*port, shoot);
        ASSERT_TRUE(id) << engine.log();
        project = *id;
        std::string simple = project;
        std::erase(simple, '-');
        for (int i = 0;
             i < 1200 && count_of(engine.log(), "Completed scan for project " + simple) < 1; ++i)
            std::this_thread::sleep_for(100ms);
        for (const auto& [asset, rating] : served_ratings(*port, project)) assets.push_back(asset);
        ASSERT_EQ(assets.size(), static_cast<std::size_t>(kPhotos)) << engine.log();
        // The scan is on the disk before the first rating: what a cut may take back is then
        // only what came after.
        ASSERT_EQ(sh("sync"), 0);

        // One rating at a time, photo after photo, each a different value from the last.
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            Client client(*port);
            for (std::size_t n = 0; writing.load(); ++n) {
                const std::string& asset = assets[n % assets.size()];
                const int rating = static_cast<int>((n / assets.size()) % 5) + 1;
                const nlohmann::json body = {
                    {"data", nlohmann::json::array(
                                 {{{"type", "asset"},
                                   {"id", asset},
                                   {"attributes", {{"rating", std::to_string(rating)}}}}})}};
                std::size_t index = 0;
                {
                    std::lock_guard lock(sent_mu);
                    sent.push_back({asset, rating, Clock::now(), std::nullopt});
                    index = sent.size() - 1;
                }
                const auto reply =
                    client.request("PATCH", "/projects/" + project + "/metadata",
                                   {{"Content-Type", "application/vnd.api+json"}}, body.dump());
                if (reply.status == 200) {
                    std::lock_guard lock(sent_mu);
                    sent[index].answered = Clock::now();
                }
            }
        });
        std::mt19937 random(264);
        std::uniform_int_distribution<int> pause_ms(150, 700);
        for (int cut = 0; cut < kCuts; ++cut) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
            const auto began = Clock::now();
            const int copied =
                sh(fmt::format("cp --reflink=always {} {}", quoted(disk_image),
                               quoted(dir / "volume" / fmt::format("cut-{}.img", cut))));
            cuts.emplace_back(began, Clock::now());
            ASSERT_EQ(copied, 0) << "cut " << cut;
        }
        writing = false;
        writer.join();
        EXPECT_TRUE(engine.stop()) << engine.log();
    }
    ASSERT_EQ(cuts.size(), static_cast<std::size_t>(kCuts));

    std::size_t answered_before_cuts = 0;
    for (int cut = 0; cut < kCuts; ++cut) {
        SCOPED_TRACE(fmt::format("cut {}", cut));
        const auto [began, ended] = cuts[static_cast<std::size_t>(cut)];
        // What each photo must hold: the last rating answered before the copy began, or one
        // sent before the copy ended and not answered by its start (it may have landed).
        std::map<std::string, int> expected;
        std::map<std::string, std::set<int>> may_hold;
        for (const auto& s : sent) {
            if (s.answered && *s.answered < began) {
                expected[s.asset] = s.rating;
                may_hold[s.asset] = {s.rating};
                ++answered_before_cuts;
            } else if (s.sent < ended) {
                may_hold[s.asset].insert(s.rating);
            }
        }
        const fs::path image = dir / "volume" / fmt::format("cut-{}.img", cut);
        // 0: clean, 1: errors mended; above that the file system is lost.
        const int checked = sh("e2fsck -fy " + quoted(image));
        ASSERT_TRUE(checked == 0 || checked == 1) << "e2fsck said " << checked;
        LoopMount disk(image, library);
        ASSERT_TRUE(disk.mounted());
        testing::EngineChild engine(library / "engine");
        ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << engine.log();
        const auto served = served_ratings(*port, project);
        for (const auto& [asset, rating] : expected) {
            const auto found = served.find(asset);
            const int holds = found == served.end() ? -1 : found->second;
            EXPECT_TRUE(may_hold[asset].contains(holds))
                << "photo " << asset << " answered " << rating << " before the cut, holds "
                << holds;
        }
        EXPECT_TRUE(engine.stop()) << engine.log();
    }
    // The cuts fell while ratings were being answered.
    EXPECT_GT(answered_before_cuts, static_cast<std::size_t>(kCuts));
}

}  // namespace
}  // namespace tavo::engine
