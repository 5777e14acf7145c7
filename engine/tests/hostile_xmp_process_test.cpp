// The engine program with another program's XMP past the reader's bounds in a project's
// folder: a sidecar that names 100,000 properties and a JPEG whose extended packet holds
// 200,000. The scan reads those photos without that XMP and says why, within seconds; a
// SIGTERM during the scan and a start after a kill -9 (the sidecar newer than its row) are
// each answered within two seconds. Each of those photos' events says what was left out.

#include <signal.h>
#include <sys/wait.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "xmp/tests/jpeg_segments.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using http::testing::read_event;
using nlohmann::json;

constexpr std::uint32_t kComplete = 0x16f;
constexpr auto kExitTimeout = 60s;

std::string xmp_doc(std::string_view attributes) {
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
        "xmlns:other=\"http://ns.example.com/other/1.0/\" {}/></rdf:RDF></x:xmpmeta>",
        attributes);
}

// Another program's attributes, `count` of them.
std::string many_attributes(int count) {
    std::string out;
    out.reserve(static_cast<std::size_t>(count) * 18);
    for (int i = 0; i < count; ++i) fmt::format_to(std::back_inserter(out), " other:p{}=\"1\"", i);
    return out;
}

using xmp::testing::extended_segments;
using xmp::testing::md5_hex;
using xmp::testing::segment;

// A small JPEG whose standard packet holds `rating`, and names `extended` (when not empty)
// as its extended packet, carried in segments after it.
void write_jpeg(const fs::path& path, int rating, const std::string& extended = {}) {
    const auto encoded =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
    const std::string image(encoded.begin(), encoded.end());
    std::string attributes = fmt::format("xmp:Rating=\"{}\"", rating);
    const std::string guid = extended.empty() ? std::string() : md5_hex(extended);
    if (!guid.empty()) attributes += fmt::format(" xmpNote:HasExtendedXMP=\"{}\"", guid);
    std::string out = image.substr(0, 2);
    out += segment(0xE1, std::string(xmp::jpeg::kStandardSignature) + xmp_doc(attributes));
    out += extended_segments(extended, 65000, false);
    out += image.substr(2);
    std::ofstream(path, std::ios::binary) << out;
}

class HostileXmpProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-hostile-xmp-" + base::Uuid::new_v4().to_simple());
        const fs::path shoot = dir_ / "shoot";
        fs::create_directories(shoot);
        // The sidecar names 100,000 properties in 1.6 MB, within the byte bound.
        write_jpeg(shoot / "IMG_0001.JPG", 2);
        std::ofstream(shoot / "IMG_0001.xmp")
            << xmp_doc("xmp:Rating=\"5\"" + many_attributes(100000));
        // The extended packet holds 200,000 properties.
        write_jpeg(shoot / "IMG_0002.JPG", 3, xmp_doc(many_attributes(200000)));
        // A photo whose sidecar is what a camera's software leaves.
        write_jpeg(shoot / "IMG_0003.JPG", 1);
        std::ofstream(shoot / "IMG_0003.xmp") << xmp_doc("xmp:Rating=\"4\"");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates the project of the shoot; its id.
    static std::string create_project(std::uint16_t port, const fs::path& shoot) {
        const json body = {{"data",
                            {{"type", "project"},
                             {"id", base::Uuid::new_v4().to_simple()},
                             {"attributes",
                              {{"name", "Hostile wedding"},
                               {"path", shoot.string()},
                               {"generate_previews", false}}}}}};
        const auto created = Client(port).request(
            "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
        EXPECT_EQ(created.status, 201u) << created.body;
        if (created.status != 201u) return {};
        return json::parse(created.body)["data"].value("id", std::string());
    }

    static bool complete(std::uint16_t port, const std::string& project) {
        const auto reply = Client(port).request("GET", "/projects/" + project);
        if (reply.status != 200u) return false;
        const auto status = json::parse(reply.body)["data"]["attributes"].value("status", 0u);
        return (status & kComplete) == kComplete;
    }

    // The ratings of the project's photos.
    static std::multiset<int> ratings(std::uint16_t port, const std::string& project) {
        std::multiset<int> out;
        const auto reply = Client(port).request("GET", "/projects/" + project + "/assets");
        EXPECT_EQ(reply.status, 200u) << reply.body;
        if (reply.status != 200u) return out;
        const json listed = json::parse(reply.body);
        for (const auto& photo : listed["data"]) out.insert(photo["attributes"].value("rating", 0));
        return out;
    }

    fs::path dir_;
};

// The scan ends within seconds; the photos whose XMP passes the bounds keep what their own
// metadata says, and the log and each photo's event say which XMP was left out and why. A
// kill -9 after it, with the sidecar newer than its row, leaves a start that answers within
// two seconds.
TEST_F(HostileXmpProcessTest, TheScanEndsWithinSecondsAndAStartAfterAKillAnswersAtOnce) {
    fs::path data = dir_ / "engine";
    testing::EngineChild engine(data);
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    Client events(*port);
    events.write(raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
    const auto head = events.read_until("\r\n\r\n", 10s);
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 200")) << head.value_or("no answer");
    const auto started = std::chrono::steady_clock::now();
    const std::string project = create_project(*port, dir_ / "shoot");
    ASSERT_FALSE(project.empty());
    while (!complete(*port, project) && std::chrono::steady_clock::now() - started < 20s)
        std::this_thread::sleep_for(100ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(complete(*port, project)) << "the scan did not end within 20 s:\n" << engine.log();
    std::cout << "scan of the shoot ended in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(ratings(*port, project), (std::multiset<int>{2, 3, 4}));
    const std::string log = engine.log();
    EXPECT_NE(log.find("XMP sidecar names more than 4000 properties"), std::string::npos) << log;
    EXPECT_NE(log.find("the extended XMP packet of " + (dir_ / "shoot" / "IMG_0002.JPG").string() +
                       " is not read"),
              std::string::npos)
        << log;

    // The first status event of each photo is its metadata's: the reasons it names, by the
    // photo's name (its path's stem; none when its event has no `meta`).
    std::map<std::string, std::vector<std::string>> reasons;
    const auto all_three = read_event(
        events, "asset_status_changed",
        [&](std::string_view text) {
            const json event = json::parse(text, nullptr, false);
            if (event.is_discarded()) return false;
            const std::string name =
                fs::path(event["data"]["attributes"].value("path", std::string())).filename();
            if (name.empty() || reasons.contains(name)) return reasons.size() == 3;
            auto& titles = reasons[name];
            if (event.contains("meta"))
                for (const auto& error : event["meta"].value("errors", json::array()))
                    titles.push_back(error.value("title", std::string()));
            return reasons.size() == 3;
        },
        10s);
    ASSERT_TRUE(all_three) << "the photos' events did not all come";
    ASSERT_EQ(reasons["IMG_0001"].size(), 1u) << *all_three;
    EXPECT_NE(reasons["IMG_0001"][0].find(
                  "the XMP sidecar " + (dir_ / "shoot" / "IMG_0001.xmp").string() + " is not read"),
              std::string::npos)
        << reasons["IMG_0001"][0];
    EXPECT_NE(reasons["IMG_0001"][0].find("more than 4000 properties"), std::string::npos)
        << reasons["IMG_0001"][0];
    ASSERT_EQ(reasons["IMG_0002"].size(), 1u);
    EXPECT_NE(
        reasons["IMG_0002"][0].find("the extended XMP packet of " +
                                    (dir_ / "shoot" / "IMG_0002.JPG").string() + " is not read"),
        std::string::npos)
        << reasons["IMG_0002"][0];
    EXPECT_TRUE(reasons["IMG_0003"].empty()) << reasons["IMG_0003"][0];

    // Another program rewrites the sidecar while the engine runs; the engine is killed.
    const auto later = fs::last_write_time(dir_ / "shoot" / "IMG_0001.xmp") + 10s;
    fs::last_write_time(dir_ / "shoot" / "IMG_0001.xmp", later);
    fs::last_write_time(dir_ / "shoot" / "IMG_0002.JPG", later);
    ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
    ASSERT_TRUE(engine.exited(kExitTimeout));

    testing::EngineChild again(data);
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(again.start(TAVO_ENGINE_BINARY));
    const auto port_again = again.wait_listening(60s);
    ASSERT_TRUE(port_again) << "the engine never listened:\n" << again.log();
    const auto listed = Client(*port_again).request("GET", "/projects");
    const auto answered = std::chrono::steady_clock::now() - restarted;
    EXPECT_EQ(listed.status, 200u) << listed.body;
    std::cout << "start after a kill answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms\n";
    EXPECT_LT(answered, 2s) << again.log();
    EXPECT_NE(again.log().find("did not stop cleanly"), std::string::npos) << again.log();
    EXPECT_EQ(ratings(*port_again, project), (std::multiset<int>{2, 3, 4}));
}

// A SIGTERM while the scan reads those photos ends the engine within two seconds.
TEST_F(HostileXmpProcessTest, ASigtermDuringTheScanEndsTheEngineWithinTwoSeconds) {
    testing::EngineChild engine(dir_ / "engine");
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    ASSERT_FALSE(create_project(*port, dir_ / "shoot").empty());
    std::this_thread::sleep_for(300ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
    ASSERT_TRUE(engine.exited(kExitTimeout)) << engine.log();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(*engine.status())) << engine.log();
    EXPECT_EQ(WEXITSTATUS(*engine.status()), 0) << engine.log();
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM\n";
    EXPECT_LT(took, 2s) << engine.log();
}

// The engine's resident memory, as the kernel counts it.
std::size_t resident_kib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
}

// Sidecars within the byte and property bounds that each declare namespaces no program
// knows, new in every file: 3,000 in each even photo's, 250 in each odd one's. The
// toolkit keeps every namespace it meets for the whole process, so three times the photos
// must not take the engine's memory with them: the reader takes a fixed number of new
// namespaces in all and reads a file past that without its sidecar, saying why. The same
// shoot with sidecars that declare nothing new is the peer.
TEST_F(HostileXmpProcessTest, SidecarsOfNewNamespacesLeaveTheEnginesMemoryFlat) {
    auto write_shoot = [&](const fs::path& folder, int from, int to, bool declaring) {
        fs::create_directories(folder);
        for (int i = from; i < to; ++i) {
            const auto stem = folder / fmt::format("IMG_{:04d}", i);
            write_jpeg(stem.string() + ".JPG", 1);
            std::string declared;
            const int count = !declaring ? 0 : i % 2 == 0 ? 3000 : 250;
            for (int k = 0; k < count; ++k)
                fmt::format_to(std::back_inserter(declared),
                               " xmlns:n{0}=\"http://ns.example.com/photo{1}/n{0}/\"", k, i);
            std::ofstream(stem.string() + ".xmp") << xmp_doc("xmp:Rating=\"5\"" + declared);
        }
    };
    std::map<bool, std::size_t> growth;
    for (const bool declaring : {false, true}) {
        SCOPED_TRACE(declaring ? "new namespaces" : "no new namespace");
        const fs::path root = dir_ / (declaring ? "declaring" : "plain");
        write_shoot(root / "first", 0, 200, declaring);
        write_shoot(root / "rest", 200, 600, declaring);
        testing::EngineChild engine(root / "engine");
        // The sanitizer's quarantine of freed memory would hide what the reader keeps.
        engine.add_env("ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=4");
        ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
        auto scan = [&](const fs::path& folder) {
            const auto started = std::chrono::steady_clock::now();
            const std::string project = create_project(*port, folder);
            EXPECT_FALSE(project.empty());
            while (!complete(*port, project) && std::chrono::steady_clock::now() - started < 600s)
                std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(complete(*port, project)) << engine.log();
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
        };
        const auto first = scan(root / "first");
        const std::size_t after_first = resident_kib(engine.pid());
        const auto rest = scan(root / "rest");
        const std::size_t after_rest = resident_kib(engine.pid());
        std::cout << (declaring ? "new namespaces" : "no new namespace") << ": 200 photos in "
                  << first.count() << " ms, resident " << after_first << " KiB; 400 more in "
                  << rest.count() << " ms, resident " << after_rest << " KiB\n";
        growth[declaring] = after_rest > after_first ? after_rest - after_first : 0;
        if (declaring) {
            const std::string log = engine.log();
            EXPECT_NE(log.find("declares more than 256 namespaces the reader does not know"),
                      std::string::npos);
            EXPECT_NE(log.find("declares namespaces the reader has no more room for"),
                      std::string::npos);
        }
        EXPECT_TRUE(engine.stop()) << engine.log();
    }
    // The sanitizer's allocator moves the plain shoot's growth by up to two hundred megabytes from
    // run to run on a loaded machine; a registry that kept the namespaces keeps hundreds of
    // megabytes more for these 400 photos' 650,000 namespaces.
    EXPECT_LT(growth[true], growth[false] + 256 * 1024);
}

}  // namespace
}  // namespace tavo::engine
