// Preset assembly as the front-end meets it: the engine program and a websocket client on
// /edit/preset_assembly_ws. With nothing to search on this machine's drives the session
// says Start with the drives it found, then, after more than five quiet seconds, Complete
// and End, and closes the socket. A page of another origin cannot open the socket.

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
        child_ = std::make_unique<testing::EngineChild>(dir_);
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }

    bool logged(const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            if (child_->log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    fs::path dir_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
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

    // The only drive that may be mounted in a container is the root, which is not walked:
    // the assembly is done after more than five quiet seconds.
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
