// The engine killed (SIGKILL) after a shoot's scan; while it is down, the desktop gives a RAW
// its first sidecar (the window's first rating of it). The engine started again serves that
// rating and label from its first answer, before any rescan of the folder.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.hpp"
#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;

// Bits 0 to 3, 5, 6 and 8 of a project's status. The wait below needs all of them set and ignores
// the others: 0x1ff passes, 0x16e does not because bit 0 is clear.
constexpr std::uint32_t kScannedStages = 0x16f;

// A status other than 200 is recorded as a test failure but does not end the test; the caller gets
// an empty object, which served_ratings turns into an empty map.
json get_reply(std::uint16_t port, const std::string& path) {
    const auto reply = Client(port).request("GET", path, {}, "");
    EXPECT_EQ(reply.status, 200u) << path << ": " << reply.body;
    return reply.status == 200u ? json::parse(reply.body) : json::object();
}

// Each photo's rating and label as the listing serves them, by the photo's path stem.
std::map<std::string, std::pair<int, std::string>> served_ratings(std::uint16_t port,
                                                                  const std::string& project) {
    std::map<std::string, std::pair<int, std::string>> out;
    const json listing = get_reply(port, "/projects/" + project + "/assets");
    for (const auto& a : listing.value("data", json::array())) {
        const json& at = a["attributes"];
        // Takes the last path component as it is served, without cutting an extension. The test
        // looks up "DSC_0001", so the listing has to serve the path without one. Photos sharing a
        // folder and stem would fall together into one entry.
        const std::string stem = fs::path(at.value("path", std::string())).filename().string();
        // An absent rating reads as 0 and an absent color as an empty string, the same pair the
        // test expects of an unrated photo.
        out[stem] = {at.value("rating", 0), at.value("color", std::string())};
    }
    return out;
}

// Runs two engines one after the other on the same directory. The first scans the folder and is
// killed, the sidecar is written while none is running, and the second is asked for the same
// project id, which is kept outside the first engine's scope.
TEST(UncleanStartProcessTest, ARawsFirstSidecarWrittenWhileTheEngineWasKilledIsServedAtItsStart) {
    // Removed at the end whatever the test's outcome.
    const base::testing::TempDir scratch("tavo-unclean");
    const fs::path dir = scratch.path();
    const fs::path shoot = dir / "shoot";
    fs::create_directories(shoot);
    libraw::testing::DngLayout layout;
    layout.jpeg_thumbnail =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(160, 120), 160, 120, 3);
    libraw::testing::write_file(shoot / "DSC_0001.DNG", libraw::testing::make_dng(layout).bytes);
    const auto jpeg =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(320, 240), 320, 240, 3);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // engine is started.
    std::ofstream(shoot / "IMG_0002.JPG", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));

    std::string project;
    {
        testing::EngineChild engine(dir);
        ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
        const json body = {{"data",
                            {{"type", "project"},
                             {"id", base::Uuid::new_v4().to_simple()},
                             {"attributes",
                              {{"name", "Killed wedding"},
                               {"path", shoot.string()},
                               {"generate_previews", false}}}}}};
        const auto created = Client(*port).request(
            "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
        ASSERT_EQ(created.status, 201u) << created.body;
        project = json::parse(created.body)["data"].value("id", std::string());
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            const auto status =
                get_reply(*port, "/projects/" + project)["data"]["attributes"].value("status", 0u);
            // Both conditions are needed before the kill: the stages are done and the listing
            // holds the two photos, so the second engine starts from a finished scan.
            if ((status & kScannedStages) == kScannedStages &&
                served_ratings(*port, project).size() == 2)
                break;
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_EQ(served_ratings(*port, project)["DSC_0001"], std::pair(0, std::string()));
        // SIGKILL cannot be caught, so the engine gets no chance to run any shutdown code.
        ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
        // The process has to be gone before the sidecar appears, or the first engine could still
        // notice it, and before a second engine opens the same directory.
        ASSERT_TRUE(engine.exited(30s));
    }
    // The sidecar the desktop writes at the RAW's first rating, as it writes it.
    std::ofstream(shoot / "DSC_0001.xmp")
        << R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>)"
           R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="4" xmp:Label="Yellow"/>)"
           R"(</rdf:RDF></x:xmpmeta><?xpacket end="w"?>)";

    testing::EngineChild again(dir);
    ASSERT_TRUE(again.start(TAVO_ENGINE_BINARY));
    const auto port = again.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened again:\n" << again.log();
    // Asked once, with no retry: a waiting loop would also accept a rating that only a later
    // rescan brought in.
    const auto after = served_ratings(*port, project);
    // `at` throws for a photo that is not listed, where `[]` would quietly add an unrated entry.
    EXPECT_EQ(after.at("DSC_0001"), std::pair(4, std::string("Yellow"))) << again.log();
    // The JPEG has no sidecar and must stay unrated, which shows the new values went to the RAW
    // alone.
    EXPECT_EQ(after.at("IMG_0002"), std::pair(0, std::string()));
    EXPECT_TRUE(again.stop());
}

}  // namespace
}  // namespace tavo::engine
