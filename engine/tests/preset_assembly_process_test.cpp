// Preset assembly as the front-end meets it: the engine program and a websocket client on
// /edit/preset_assembly_ws. With nothing to search on this machine's drives the session
// says Start with the drives it found, then, after more than five quiet seconds, Complete
// and End, and closes the socket. A catalog in the home folder is found and indexed, and a
// photo it misses is found again where it was moved. A page of another origin cannot open
// the socket.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class PresetAssemblyProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavo-preset-assembly-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_);
        prepare_home(dir_);
        child_ = std::make_unique<testing::EngineChild>(dir_);
        // What the assembly walks is whatever the machine mounts: a loop or FUSE volume that
        // another test or program holds would be walked too, and the quiet end would wait on
        // it. The child sees only the root where it can be given mounts of its own.
        child_->isolate_mounts();
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }

    // Whether the log holds `text`, waiting for its writer as long as a loaded machine may
    // take.
    bool logged(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            if (child_->log().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    // What the home folder holds before the engine starts.
    virtual void prepare_home(const fs::path&) {}

    fs::path dir_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

// The home folder (the child's data folder) holds a catalog whose photo IMG_0004.DNG was
// moved from Wedding/Party to Moved, taken in the second the catalog records.
class PresetAssemblyCatalogProcessTest : public PresetAssemblyProcessTest {
  protected:
    void prepare_home(const fs::path& home) override {
        fs::create_directories(home / "Pictures");
        catalog_ = rurerizivo::testing::write_wedding_catalog(home / "Pictures");
        rurerizivo::testing::run_sql(
            catalog_,
            "UPDATE AgLibraryFile SET idx_filename = 'IMG_0004.DNG' WHERE id_local = 103;"
            "UPDATE Adobe_images SET fileFormat = 'DNG' WHERE id_local = 1004;");
        fs::remove(home / "Pictures" / "Wedding" / "Party" / "IMG_0004.CR3");
        original_ = home / "Pictures" / "Wedding" / "Party" / "IMG_0004.DNG";
        moved_ = home / "Moved" / "IMG_0004.DNG";
        fs::create_directories(moved_.parent_path());
        libraw::testing::DngLayout layout;
        layout.date_time_original = "2019:05:04 14:00:00";
        libraw::testing::write_file(moved_, libraw::testing::make_dng(layout).bytes);
    }

    fs::path catalog_, original_, moved_;
};

TEST_F(PresetAssemblyProcessTest, AQuietAssemblyStartsCompletesEndsAndCloses) {
    http::testing::WsClient ws(*port_, "/edit/preset_assembly_ws", {{"Origin", "tavo://app"}});
    ASSERT_EQ(ws.handshake().status, 101u);
    const auto started = std::chrono::steady_clock::now();
    const auto first = ws.read();
    ASSERT_TRUE(first) << child_->log();
    const auto start = Json::parse(*first);
    EXPECT_EQ(start["message"].dump(), R"({"type":"Start"})");
    const auto& state = start["checkpoint_state"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : state.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"mounted_drives", "drives_in_progress",
                                              "found_lrc_catalogs", "indexing_in_progress",
                                              "indexed_lrc_catalogs", "total_seconds_elapsed",
                                              "rediscovered_assets"}));
    // Whatever block devices this machine mounts, and nothing of proc, sysfs or tmpfs.
    for (const auto& [key, drive] : state["mounted_drives"].items()) {
        ASSERT_EQ(drive.size(), 12u) << key;
        const auto mount = drive["mount_path"];
        if (mount.is_string()) {
            const auto path = mount.get<std::string>();
            EXPECT_FALSE(path.starts_with("/proc") || path.starts_with("/sys") ||
                         path.starts_with("/dev/shm"))
                << path;
        }
    }
    EXPECT_EQ(state["drives_in_progress"], Json::array());
    EXPECT_EQ(state["indexed_lrc_catalogs"], Json::object());
    EXPECT_EQ(state["rediscovered_assets"], Json::object());

    // A frame from the front-end changes nothing.
    ws.send_text("null");
    ws.send_text("not json");

    // The root is the only drive the child sees (where it has mounts of its own; a container
    // mounts no other), and it is not walked: the assembly is done after more than five quiet
    // seconds.
    const auto complete = ws.read(15s);
    ASSERT_TRUE(complete) << child_->log();
    EXPECT_GT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(Json::parse(*complete)["message"].dump(), R"({"type":"Complete"})");
    EXPECT_GT(Json::parse(*complete)["checkpoint_state"]["total_seconds_elapsed"].get<double>(),
              5.0);
    const auto end = ws.read(5s);
    ASSERT_TRUE(end) << child_->log();
    EXPECT_EQ(Json::parse(*end)["message"].dump(), R"({"type":"End"})");
    // Then the engine closes the socket.
    EXPECT_EQ(ws.read(5s), std::nullopt);
    EXPECT_TRUE(logged("Assembly has reached its done condition"));
    EXPECT_TRUE(logged("websocket session finished, exiting"));
    EXPECT_EQ(child_->log().find("preset assembly hit a fatal error"), std::string::npos);
}

TEST_F(PresetAssemblyCatalogProcessTest, AHomeCatalogIsIndexedAndItsMovedPhotoFound) {
    http::testing::WsClient ws(*port_, "/edit/preset_assembly_ws");
    std::vector<Json> frames;
    for (;;) {
        auto frame = ws.read(30s);
        if (!frame) break;
        frames.push_back(Json::parse(*frame));
    }
    ASSERT_FALSE(frames.empty()) << child_->log();
    std::vector<std::string> types;
    for (const auto& f : frames) types.push_back(f["message"]["type"].get<std::string>());
    auto first = [&](const std::string& type) {
        return std::find(types.begin(), types.end(), type) - types.begin();
    };
    ASSERT_LT(first("LrcCatalogFound"), static_cast<long>(types.size())) << child_->log();
    EXPECT_EQ(frames[first("LrcCatalogFound")]["message"]["data"], catalog_.string());
    ASSERT_LT(first("LrcCatalogIndexingStarted"), static_cast<long>(types.size())) << child_->log();
    const auto& started = frames[first("LrcCatalogIndexingStarted")]["message"]["data"];
    EXPECT_EQ(started["batch_id"], "preset-assembly-batch-0");
    EXPECT_EQ(started["lrcat_file"], catalog_.string());
    ASSERT_LT(first("RediscoveredAsset"), static_cast<long>(types.size())) << child_->log();
    EXPECT_EQ(frames[first("RediscoveredAsset")]["message"]["data"].dump(),
              Json({{"original_path", original_.string()}, {"new_path", moved_.string()}}).dump());
    // The walk of the home folder and the catalog's indexing run side by side: the moved
    // photo is matched when the second of its two halves arrives, the photo the walk found or
    // the catalog's missing image, so its announcement may come before or after the
    // catalog's Complete. Either way it comes once.
    EXPECT_EQ(std::count(types.begin(), types.end(), "RediscoveredAsset"), 1) << child_->log();
    ASSERT_LT(first("LrcCatalogIndexingComplete"), static_cast<long>(types.size()))
        << child_->log();
    const auto& completed = frames[first("LrcCatalogIndexingComplete")]["message"]["data"];
    EXPECT_EQ(completed["succeeded"], true) << completed.dump();
    bool listed = false;
    for (const auto& m : completed["missing_images"]) {
        listed = listed || m["original_path"] == original_.string();
    }
    EXPECT_TRUE(listed) << completed.dump();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
              (std::vector<std::string>{"Complete", "End"}));
    const auto& state = frames.back()["checkpoint_state"];
    EXPECT_EQ(state["rediscovered_assets"][original_.string()], moved_.string());
    EXPECT_TRUE(state["indexed_lrc_catalogs"].contains(catalog_.string()));
    EXPECT_EQ(state["indexing_in_progress"], Json::array());
}

TEST_F(PresetAssemblyProcessTest, TheFrontEndLeavingEndsTheSessionQuietly) {
    {
        http::testing::WsClient ws(*port_, "/edit/preset_assembly_ws");
        ASSERT_TRUE(ws.read()) << child_->log();
        ws.close();
    }
    EXPECT_TRUE(logged("FE dropped the connection, preset assembly is closing down"));
    EXPECT_TRUE(logged("FE dropped the websocket, aborting: "));
    EXPECT_TRUE(logged("websocket session finished, exiting"));
    EXPECT_EQ(child_->log().find("websocket session error"), std::string::npos);
}

TEST_F(PresetAssemblyProcessTest, APageOfAnotherOriginCannotOpenTheSocket) {
    for (const auto* origin : {"https://example.com", "null"}) {
        http::testing::Client upgrade(*port_);
        upgrade.write(
            http::testing::raw_request("GET", "/edit/preset_assembly_ws",
                                       {{"Host", fmt::format("127.0.0.1:{}", *port_)},
                                        {"Origin", origin},
                                        {"Connection", "Upgrade"},
                                        {"Upgrade", "websocket"},
                                        {"Sec-WebSocket-Version", "13"},
                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                                       ""));
        const auto head = upgrade.read_until("\r\n\r\n", 10s);
        ASSERT_TRUE(head) << origin;
        EXPECT_TRUE(head->starts_with("HTTP/1.1 403")) << origin << ":\n" << *head;
    }
    EXPECT_EQ(child_->log().find("mount/unmount task starting"), std::string::npos);
    // Without the upgrade the route is refused as a plain request, not answered 501.
    http::testing::Client plain(*port_);
    EXPECT_EQ(plain.request("GET", "/edit/preset_assembly_ws").status, 400u);
}

}  // namespace
}  // namespace tavo::engine
