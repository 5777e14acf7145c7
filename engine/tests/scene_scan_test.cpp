// A photographer's shoot scanned by the engine program itself: JPEGs whose EXIF capture
// times leave a gap of twenty minutes between two sets, and generated models under the
// engine's own names beside the program (faces, face assessments, scene identity). The scan
// stores scene rows, announces them with "scene_ready" on the event stream, and the
// project's photo listing shows each photo's scene: one per set.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "crthree/tests/exif_builder.hpp"
#include "engine/http/tests/test_client.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/model_files.hpp"
#include "xor-stream/tests/obfuscate.hpp"

extern char** environ;

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using crthree::testing::insert_exif_into_jpeg;
using crthree::testing::TiffBuilder;
using http::testing::Client;
using http::testing::raw_request;

// Generous bounds for a sanitizer build on a busy machine.
constexpr auto kStartTimeout = 120s;
constexpr auto kScanTimeout = 300s;
constexpr std::uint32_t kSceneBit = 0x8;
constexpr std::uint32_t kScannedBits = 0x6f;
constexpr std::uint32_t kFailedBit = 0x80;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A card of one colour with a little noise, taken at `taken` ("YYYY:MM:DD HH:MM:SS").
Bytes photo(std::uint8_t r, std::uint8_t g, std::uint8_t b, const std::string& taken, int seed) {
    constexpr std::uint32_t kWidth = 640, kHeight = 480;
    const auto noise = jaypeg::testing::noise(std::size_t{kWidth} * kHeight * 3,
                                              static_cast<std::uint32_t>(seed) + 1);
    Bytes pixels(noise.size());
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = static_cast<std::uint8_t>(r / 2 + noise[i] / 8);
        pixels[i + 1] = static_cast<std::uint8_t>(g / 2 + noise[i + 1] / 8);
        pixels[i + 2] = static_cast<std::uint8_t>(b / 2 + noise[i + 2] / 8);
    }
    const auto jpeg = jaypeg::testing::libjpeg_encode(pixels, kWidth, kHeight, 3, {.quality = 85});
    TiffBuilder exif;
    exif.ascii(TiffBuilder::Ifd::Ifd0, 271, "Tavo")
        .ascii(TiffBuilder::Ifd::Ifd0, 272, "Scene Camera")
        .short_(TiffBuilder::Ifd::Ifd0, 274, {1})
        .ascii(TiffBuilder::Ifd::Exif, 36867, taken);
    return insert_exif_into_jpeg(jpeg, exif.build());
}

// The engine program, hard-linked into a folder of its own so that the generated models
// can lie beside it where the engine looks for its bundled models.
class EngineProgram {
  public:
    explicit EngineProgram(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_ / "bin" / "models");
        fs::create_directories(dir_ / "share");
        const fs::path program = dir_ / "bin" / "tavo-revera-engine";
        std::error_code ec;
        fs::create_hard_link(TAVO_ENGINE_BINARY, program, ec);
        if (ec) fs::copy_file(TAVO_ENGINE_BINARY, program);
        program_ = program.string();
    }
    EngineProgram(const EngineProgram&) = delete;
    EngineProgram& operator=(const EngineProgram&) = delete;

    // The generated model `stem` as the engine's model `name`, stored obfuscated.
    void add_model(const char* name, const char* stem) {
        const ml::AiModel* model = ml::ai_model(name);
        ASSERT_NE(model, nullptr) << name;
        xor_stream::testing::write_obfuscated(
            dir_ / "bin" / "models" / ml::model_file_name(*model),
            xor_stream::testing::read_file(fs::path(TAVO_PASS_MODELS_DIR) /
                                           (std::string(stem) + ".onnx")));
    }

    void start() {
        std::vector<std::string> args = {
            program_,
            "--address",
            "127.0.0.1:0",
            "--database",
            (dir_ / "db" / "data.db").string(),
            "--cover-cache-path",
            (dir_ / "covers").string(),
            "--ai-thumbs-path",
            (dir_ / "thumbs").string(),
            "--edit-workspace-dir",
            (dir_ / "edit").string(),
            "--models-dir",
            (dir_ / "models").string(),
        };
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") ||
                v.starts_with("TAVO_") || v.starts_with("ASAN_OPTIONS=") ||
                v.starts_with("FEATURE_FLAG=") || v.starts_with("ARTIFACTS_")) {
                continue;
            }
            env.emplace_back(v);
        }
        env.push_back("HOME=" + dir_.string());
        env.push_back("XDG_DATA_HOME=" + (dir_ / "share").string());
        env.push_back("TAVO_AI_LOG=info");
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~EngineProgram() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    [[nodiscard]] std::string log() const {
        return read_file(dir_ / "stdout") + read_file(dir_ / "stderr");
    }

    bool running() {
        if (ended_ || pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
        return !ended_;
    }

    std::optional<std::uint16_t> wait_listening() {
        static const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+))");
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (std::chrono::steady_clock::now() < deadline && running()) {
            std::smatch m;
            const auto out = read_file(dir_ / "stdout");
            if (std::regex_search(out, m, listening)) {
                return static_cast<std::uint16_t>(std::stoi(m[1].str()));
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    bool stop() {
        if (pid_ <= 0 || ended_) return true;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ended_ = true;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    fs::path dir_;
    std::string program_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

std::string simple(std::string id) {
    std::erase(id, '-');
    return id;
}

class SceneScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-scenes-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(SceneScanTest, AShootWithATimeGapIsStoredAnnouncedAndListedAsTwoScenes) {
    // The getting-ready set in warm light, then the ceremony twenty minutes later in blue.
    const std::vector<std::tuple<std::string, std::string, bool>> shoot = {
        {"IMG_0001.JPG", "2026:06:20 14:00:00", true},
        {"IMG_0002.JPG", "2026:06:20 14:00:03", true},
        {"IMG_0003.JPG", "2026:06:20 14:00:07", true},
        {"IMG_0004.JPG", "2026:06:20 14:20:00", false},
        {"IMG_0005.JPG", "2026:06:20 14:20:02", false},
        {"IMG_0006.JPG", "2026:06:20 14:20:05", false},
    };
    int seed = 0;
    for (const auto& [name, taken, warm] : shoot) {
        write_file(dir_ / "shoot" / name,
                   warm ? photo(230, 150, 60, taken, seed++) : photo(40, 80, 220, taken, seed++));
    }

    EngineProgram engine(dir_ / "engine");
    for (const auto& [name, stem] : std::vector<std::pair<const char*, const char*>>{
             {"faces_landscape_tiny", "face_landscape"},
             {"faces_portrait_tiny", "face_portrait"},
             {"scene_id_msms", "scene_mean"},
             {"eyes", "face_eyes"},
             {"focus", "face_focus"},
             {"mouth", "face_mouth"},
             {"head_direction", "face_head"},
         }) {
        engine.add_model(name, stem);
    }
    engine.start();
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();

    // The event stream, open before the project exists.
    Client events(*port);
    events.write(raw_request(
        "GET", "/events",
        {{"Host", fmt::format("127.0.0.1:{}", *port)}, {"Accept", "text/event-stream"}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s)) << "the event stream did not open";

    const nlohmann::json body = {{"data",
                                  {{"type", "project"},
                                   {"id", base::Uuid::new_v4().to_simple()},
                                   {"attributes",
                                    {{"name", "Garden wedding"},
                                     {"path", (dir_ / "shoot").string()},
                                     {"generate_previews", false}}}}}};
    const auto created = Client(*port).request(
        "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id =
        simple(nlohmann::json::parse(created.body)["data"].value("id", std::string()));

    // The scan runs to its end.
    std::int64_t status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kScanTimeout;
    for (;;) {
        const auto read = Client(*port).request("GET", "/projects/" + id);
        ASSERT_EQ(read.status, 200u) << read.body;
        status =
            nlohmann::json::parse(read.body)["data"]["attributes"].value("status", std::int64_t{0});
        if ((status & kFailedBit) != 0 || (status & kScannedBits) == kScannedBits) break;
        ASSERT_TRUE(engine.running()) << "the engine ended during the scan:\n" << engine.log();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the scan did not end; status " << status << "\n"
            << engine.log();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status & kFailedBit, 0) << engine.log();
    EXPECT_NE(status & kSceneBit, 0);

    // Each scene was announced on the event stream.
    const auto announced = events.read_until("event:scene_ready", 10s);
    ASSERT_TRUE(announced) << "no scene_ready event\n" << engine.log();

    // The listing: every photo with its scene, one scene per set.
    const auto listing = Client(*port).request("GET", "/projects/" + id + "/assets");
    ASSERT_EQ(listing.status, 200u) << listing.body;
    const auto document = nlohmann::json::parse(listing.body);
    std::map<std::string, std::string> name_of;  // asset id -> photo name
    for (const auto& asset : document["data"]) {
        name_of[simple(asset.value("id", std::string()))] =
            fs::path(asset["attributes"].value("path", std::string())).filename().string();
    }
    ASSERT_EQ(name_of.size(), shoot.size()) << listing.body;
    std::map<std::string, std::int64_t> scene_of;  // photo name -> scene
    for (const auto& resource : document.value("included", nlohmann::json::array())) {
        if (resource.value("type", std::string()) != "scene") continue;
        const auto asset = simple(resource["relationships"]["asset"]["data"].value("id", ""));
        ASSERT_TRUE(name_of.contains(asset)) << asset;
        scene_of[name_of[asset]] = resource["attributes"].value("scene_id", std::int64_t{-1});
    }
    ASSERT_EQ(scene_of.size(), shoot.size()) << listing.body << "\n" << engine.log();
    std::set<std::int64_t> warm, blue;
    for (const auto& [name, taken, is_warm] : shoot) {
        // A photo's path is its files' common stem.
        const std::string stem = fs::path(name).stem().string();
        ASSERT_TRUE(scene_of.contains(stem)) << stem << "\n" << listing.body;
        (is_warm ? warm : blue).insert(scene_of.at(stem));
    }
    EXPECT_EQ(warm.size(), 1u);
    EXPECT_EQ(blue.size(), 1u);
    EXPECT_NE(*warm.begin(), *blue.begin());

    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine
