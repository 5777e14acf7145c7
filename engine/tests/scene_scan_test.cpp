// A photographer's shoot scanned by the engine program itself: JPEGs whose EXIF capture
// times leave a gap of twenty minutes between two sets, and generated models under the
// engine's own names beside the program (faces, face assessments, scene identity). The scan
// stores scene rows, announces them with "scene_ready" on the event stream, and the
// project's photo listing shows each photo's scene: one per set. On the event stream each
// stage counts up to the whole shoot before the project shows the stage done. With
// learn-to-rank and highlights on, and a generated scene-ranking model delivered into the
// models folder, the project answers its highlights.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "exif/tests/exif_builder.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/model_files.hpp"
#include "ml/tests/delivery_fixtures.hpp"
#include "xor-stream/tests/obfuscate.hpp"

extern char** environ;

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using exif::testing::insert_exif_into_jpeg;
using exif::testing::TiffBuilder;
using http::testing::Client;
using http::testing::raw_request;

// Generous bounds for a sanitizer build on a busy machine.
constexpr auto kScanTimeout = 300s;
constexpr std::uint32_t kSceneBit = 0x8;
constexpr std::uint32_t kScannedBits = 0x6f;
constexpr std::uint32_t kFailedBit = 0x80;
// The platform of the manifests this build reads.
constexpr const char* kPlatform = "linux-x86_64";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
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
class EngineProgram : public testing::EngineChild {
  public:
    explicit EngineProgram(const fs::path& dir) : EngineChild(dir), dir_(dir) {
        fs::create_directories(dir_ / "bin" / "models");
        fs::create_directories(dir_ / "share");
        const fs::path program = dir_ / "bin" / "tavo-revera-engine";
        std::error_code ec;
        fs::create_hard_link(TAVO_ENGINE_BINARY, program, ec);
        if (ec) fs::copy_file(TAVO_ENGINE_BINARY, program);
        program_ = program.string();
    }
    // The generated model `stem` as the engine's model `name`, stored obfuscated.
    void add_model(const char* name, const char* stem) {
        const ml::AiModel* model = ml::ai_model(name);
        ASSERT_NE(model, nullptr) << name;
        xor_stream::testing::write_obfuscated(
            dir_ / "bin" / "models" / ml::model_file_name(*model),
            xor_stream::testing::read_file(fs::path(TAVO_PASS_MODELS_DIR) /
                                           (std::string(stem) + ".onnx")));
    }

    // The generated program `source` as the downloaded model `name` in the models folder,
    // listed with its size and digest in the manifest beside the program.
    void deliver_model(const char* name, const fs::path& source) {
        const ml::AiModel* model = ml::ai_model(name);
        ASSERT_NE(model, nullptr) << name;
        const fs::path stored = dir_ / "models" / ml::model_file_name(*model);
        fs::create_directories(stored.parent_path());
        xor_stream::testing::write_obfuscated(stored, xor_stream::testing::read_file(source));
        const auto bytes = read_file(stored);
        manifest_.push_back({{"id", name},
                             {"path", std::string("models/") + name},
                             {"sha256", ml::model_delivery::testing::sha256_hex(bytes)},
                             {"size", bytes.size()}});
        const nlohmann::json doc = {
            {"version", "3"}, {"platform", kPlatform}, {"components", manifest_}};
        std::ofstream(dir_ / "bin" / "manifest.json") << doc.dump();
    }

    bool start(const std::vector<std::string>& extra = {}) {
        return EngineChild::start(program_, extra);
    }

  private:
    fs::path dir_;
    std::string program_;
    nlohmann::json manifest_ = nlohmann::json::array();
};

std::string simple(std::string id) {
    std::erase(id, '-');
    return id;
}

// The attributes of the "project_status_changed" events in `raw`, the event stream's whole
// chunked reply as it arrived, in their order.
std::vector<nlohmann::json> status_events(const std::string& raw) {
    std::string body;
    auto at = raw.find("\r\n\r\n");
    if (at == std::string::npos) return {};
    for (at += 4; at < raw.size();) {
        const auto line_end = raw.find("\r\n", at);
        if (line_end == std::string::npos) break;
        const auto size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
        if (size == 0 || line_end + 2 + size > raw.size()) break;
        body.append(raw, line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    std::vector<nlohmann::json> out;
    constexpr std::string_view kHead = "event:project_status_changed\ndata:";
    for (std::size_t pos = 0;;) {
        const auto end = body.find("\n\n", pos);
        if (end == std::string::npos) break;
        const auto frame = std::string_view(body).substr(pos, end - pos);
        pos = end + 2;
        if (!frame.starts_with(kHead)) continue;
        const auto data = frame.substr(kHead.size(), frame.find('\n', kHead.size()) - kHead.size());
        out.push_back(nlohmann::json::parse(data)["data"]["attributes"]);
    }
    return out;
}

class SceneScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-scenes-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The getting-ready set in warm light, then the ceremony twenty minutes later in blue:
    // each photo's name, capture time and whether it is of the first set.
    using Shoot = std::vector<std::tuple<std::string, std::string, bool>>;
    // `lookalikes`: the frames of a set are the same picture, as a burst of one pose is.
    Shoot write_shoot(bool lookalikes = false) {
        const Shoot shoot = {
            {"IMG_0001.JPG", "2026:06:20 14:00:00", true},
            {"IMG_0002.JPG", "2026:06:20 14:00:03", true},
            {"IMG_0003.JPG", "2026:06:20 14:00:07", true},
            {"IMG_0004.JPG", "2026:06:20 14:20:00", false},
            {"IMG_0005.JPG", "2026:06:20 14:20:02", false},
            {"IMG_0006.JPG", "2026:06:20 14:20:05", false},
        };
        int seed = 0;
        for (const auto& [name, taken, warm] : shoot) {
            const int picture = lookalikes ? (warm ? 0 : 1) : seed++;
            write_file(dir_ / "shoot" / name, warm ? photo(230, 150, 60, taken, picture)
                                                   : photo(40, 80, 220, taken, picture));
        }
        return shoot;
    }

    // The models a photo needs to be assessed for faces and scenes.
    static void add_scan_models(EngineProgram& engine) {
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
    }

    // Creates the project over the shoot and waits for its scan to end; its id (32 hex
    // digits) and final status.
    std::pair<std::string, std::int64_t> scan(std::uint16_t port, EngineProgram& engine) {
        const nlohmann::json body = {{"data",
                                      {{"type", "project"},
                                       {"id", base::Uuid::new_v4().to_simple()},
                                       {"attributes",
                                        {{"name", "Garden wedding"},
                                         {"path", (dir_ / "shoot").string()},
                                         {"generate_previews", false}}}}}};
        const auto created = Client(port).request(
            "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
        EXPECT_EQ(created.status, 201u) << created.body;
        if (created.status != 201u) return {};
        const std::string id =
            simple(nlohmann::json::parse(created.body)["data"].value("id", std::string()));
        std::int64_t status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kScanTimeout;
        for (;;) {
            const auto read = Client(port).request("GET", "/projects/" + id);
            EXPECT_EQ(read.status, 200u) << read.body;
            if (read.status != 200u) return {id, 0};
            status = nlohmann::json::parse(read.body)["data"]["attributes"].value("status",
                                                                                  std::int64_t{0});
            if ((status & kFailedBit) != 0 || (status & kScannedBits) == kScannedBits) break;
            if (!engine.running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the scan did not end; status " << status << "\n" << engine.log();
                return {id, status};
            }
            std::this_thread::sleep_for(100ms);
        }
        return {id, status};
    }

    fs::path dir_;
};

TEST_F(SceneScanTest, AShootWithATimeGapIsStoredAnnouncedAndListedAsTwoScenes) {
    const Shoot shoot = write_shoot();
    EngineProgram engine(dir_ / "engine");
    add_scan_models(engine);
    engine.start();
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();

    // The event stream, open before the project exists.
    Client events(*port);
    events.write(raw_request(
        "GET", "/events",
        {{"Host", fmt::format("127.0.0.1:{}", *port)}, {"Accept", "text/event-stream"}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s)) << "the event stream did not open";

    const auto [id, status] = scan(*port, engine);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(status & kFailedBit, 0) << engine.log();
    EXPECT_NE(status & kSceneBit, 0);

    // Each scene was announced on the event stream.
    const auto announced = events.read_until("event:scene_ready", 60s);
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

    // Each stage's counts rose to the whole shoot, and the last one came before any event
    // showed the stage done.
    const auto sent = status_events(events.read_to_close(10s).first);
    for (const auto& [attribute, bit] :
         std::vector<std::pair<std::string, std::int64_t>>{{"metadata_read_processed", 0x2},
                                                           {"assessments_processed", 0x4},
                                                           {"scenes_processed", kSceneBit}}) {
        SCOPED_TRACE(attribute);
        std::vector<std::uint64_t> counts;
        std::optional<std::size_t> last_count;
        std::optional<std::size_t> first_done;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (sent[i].contains(attribute)) {
                counts.push_back(sent[i][attribute].get<std::uint64_t>());
                last_count = i;
            }
            if (!first_done && (sent[i].value("status", std::int64_t{0}) & bit) != 0)
                first_done = i;
        }
        ASSERT_FALSE(counts.empty()) << engine.log();
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        EXPECT_EQ(counts.back(), shoot.size());
        ASSERT_TRUE(last_count && first_done);
        EXPECT_LT(*last_count, *first_done);
    }
}

// With learn-to-rank and highlights on and a generated scene-ranking model delivered, the
// scanned shoot's scenes are ranked and the project answers its highlight groups.
TEST_F(SceneScanTest, AScannedShootAnswersItsHighlights) {
    write_shoot();
    EngineProgram engine(dir_ / "engine");
    add_scan_models(engine);
    engine.deliver_model("scene_ranking",
                         fs::path(TAVO_PROGRAM_MODELS_DIR) / "prog_convnext_sums.onnx");
    engine.start({"--feature-flag", "learn2Rank", "--feature-flag", R"({"shootHighlights":[]})"});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const auto [id, status] = scan(*port, engine);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(status & kFailedBit, 0) << engine.log();

    const auto reply = Client(*port).request("GET", "/projects/" + id + "/highlights");
    ASSERT_EQ(reply.status, 200u) << reply.body << "\n" << engine.log();
    const auto doc = nlohmann::json::parse(reply.body);
    const auto& attributes = doc.at("data").at("attributes");
    EXPECT_EQ(attributes.at("enabled"), true) << reply.body;
    EXPECT_EQ(attributes.at("total_scene_count"), 2) << reply.body;
    EXPECT_EQ(attributes.at("scored_scene_count"), 2) << reply.body << "\n" << engine.log();
    ASSERT_TRUE(doc.contains("included")) << reply.body;
    ASSERT_FALSE(doc.at("included").empty());
    for (const auto& group : doc.at("included")) {
        EXPECT_EQ(group.at("type"), "highlight_group");
        EXPECT_FALSE(group.at("attributes").at("member_asset_ids").empty()) << group.dump();
    }
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// With duplicate detection on and its stage models delivered, the scan's scenes reach the
// duplicate passes: each set's frames are stored as one duplicate group with its primary,
// "duplicate_groups_ready" is sent, and the project's listing carries the groups.
TEST_F(SceneScanTest, AScanOfBurstsStoresTheirDuplicateGroups) {
    write_shoot(/*lookalikes=*/true);
    EngineProgram engine(dir_ / "engine");
    add_scan_models(engine);
    const fs::path stages(TAVO_STAGE_MODELS_DIR);
    const fs::path programs(TAVO_PROGRAM_MODELS_DIR);
    engine.deliver_model("gaze", stages / "gaze.onnx");
    engine.deliver_model("body_detection", stages / "body.onnx");
    engine.deliver_model("pose_estimation", stages / "pose.onnx");
    engine.deliver_model("foreground_segmentation_backbone", programs / "birefnet_backbone.onnx");
    engine.deliver_model("foreground_segmentation_decoder", programs / "birefnet_decoder.onnx");
    engine.start({"--feature-flag", "duplicateDetection"});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    Client events(*port);
    events.write(raw_request(
        "GET", "/events",
        {{"Host", fmt::format("127.0.0.1:{}", *port)}, {"Accept", "text/event-stream"}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s)) << "the event stream did not open";

    const auto [id, status] = scan(*port, engine);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(status & kFailedBit, 0) << engine.log();
    EXPECT_TRUE(events.read_until("event:duplicate_groups_ready", 30s)) << engine.log();

    const auto listing = Client(*port).request("GET", "/projects/" + id + "/assets");
    ASSERT_EQ(listing.status, 200u) << listing.body;
    const auto document = nlohmann::json::parse(listing.body);
    std::map<std::string, std::string> name_of;  // asset id -> photo name
    for (const auto& asset : document["data"]) {
        name_of[simple(asset.value("id", std::string()))] =
            fs::path(asset["attributes"].value("path", std::string())).filename().string();
    }
    std::vector<std::set<std::string>> groups;
    for (const auto& resource : document.value("included", nlohmann::json::array())) {
        if (resource.value("type", std::string()) != "duplicate_group") continue;
        std::set<std::string> members;
        for (const auto& member : resource["attributes"]["member_asset_ids"]) {
            members.insert(name_of[simple(member.get<std::string>())]);
        }
        EXPECT_TRUE(name_of.contains(
            simple(resource["attributes"].value("primary_asset_id", std::string()))))
            << resource.dump();
        groups.push_back(std::move(members));
    }
    ASSERT_FALSE(groups.empty()) << listing.body << "\n" << engine.log();
    // A group never mixes the two sets.
    for (const auto& members : groups) {
        EXPECT_GE(members.size(), 2u);
        const bool first = members.begin()->starts_with("IMG_000") &&
                           std::string("123").find(members.begin()->back()) != std::string::npos;
        for (const auto& name : members) {
            EXPECT_EQ(std::string("123").find(name.back()) != std::string::npos, first) << name;
        }
    }
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// The duplicate groups of a project's photo listing: each group's id with its members'
// photo names and its primary's name.
struct ListedGroup {
    std::set<std::string> members;
    std::string primary;
    std::string primary_id;
    std::vector<std::string> member_ids;
};
std::map<std::string, ListedGroup> listed_groups(std::uint16_t port, const std::string& project) {
    const auto listing = Client(port).request("GET", "/projects/" + project + "/assets");
    EXPECT_EQ(listing.status, 200u) << listing.body;
    if (listing.status != 200u) return {};
    const auto document = nlohmann::json::parse(listing.body);
    std::map<std::string, std::string> name_of;  // asset id -> photo name
    for (const auto& asset : document["data"]) {
        name_of[simple(asset.value("id", std::string()))] =
            fs::path(asset["attributes"].value("path", std::string())).filename().string();
    }
    std::map<std::string, ListedGroup> groups;
    for (const auto& resource : document.value("included", nlohmann::json::array())) {
        if (resource.value("type", std::string()) != "duplicate_group") continue;
        ListedGroup group;
        for (const auto& member : resource["attributes"]["member_asset_ids"]) {
            const auto id = simple(member.get<std::string>());
            group.members.insert(name_of[id]);
            group.member_ids.push_back(id);
        }
        group.primary_id = simple(resource["attributes"].value("primary_asset_id", std::string()));
        group.primary = name_of[group.primary_id];
        groups[simple(resource.value("id", std::string()))] = std::move(group);
    }
    return groups;
}

std::set<std::set<std::string>> memberships(const std::map<std::string, ListedGroup>& groups) {
    std::set<std::set<std::string>> out;
    for (const auto& [id, group] : groups) out.insert(group.members);
    return out;
}

// The groups a whole scan of the look-alike shoot forms with the generated models, as the
// listing names their photos (a photo's path is its stem): the warm burst's three frames
// (the blue frames do not get through the generated stage models as one burst).
const std::set<std::set<std::string>> kBursts = {{"IMG_0001", "IMG_0002", "IMG_0003"}};

std::int64_t project_status(std::uint16_t port, const std::string& project) {
    const auto read = Client(port).request("GET", "/projects/" + project);
    if (read.status != 200u) return -1;
    return nlohmann::json::parse(read.body)["data"]["attributes"].value("status", std::int64_t{0});
}

// Waits until the project's status satisfies `done`; false when the engine ended or the
// time ran out first.
template <typename Done>
bool wait_for_status(std::uint16_t port, EngineProgram& engine, const std::string& project,
                     Done done, std::chrono::milliseconds poll = 100ms) {
    const auto deadline = std::chrono::steady_clock::now() + kScanTimeout;
    for (;;) {
        const auto status = project_status(port, project);
        if (status >= 0 && done(status)) return true;
        if (!engine.running() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

class DuplicateScanTest : public SceneScanTest {
  protected:
    // The scan models and the duplicate stage's, with `backbone` as the segmentation model.
    static void add_duplicate_models(EngineProgram& engine, const fs::path& backbone) {
        add_scan_models(engine);
        const fs::path stages(TAVO_STAGE_MODELS_DIR);
        const fs::path programs(TAVO_PROGRAM_MODELS_DIR);
        engine.deliver_model("gaze", stages / "gaze.onnx");
        engine.deliver_model("body_detection", stages / "body.onnx");
        engine.deliver_model("pose_estimation", stages / "pose.onnx");
        engine.deliver_model("foreground_segmentation_backbone", backbone);
        engine.deliver_model("foreground_segmentation_decoder", programs / "birefnet_decoder.onnx");
    }
    // Creates the project over the shoot without waiting for its scan; its id.
    std::string create_project(std::uint16_t port) {
        const nlohmann::json body = {{"data",
                                      {{"type", "project"},
                                       {"id", base::Uuid::new_v4().to_simple()},
                                       {"attributes",
                                        {{"name", "Garden wedding"},
                                         {"path", (dir_ / "shoot").string()},
                                         {"generate_previews", false}}}}}};
        const auto created = Client(port).request(
            "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
        EXPECT_EQ(created.status, 201u) << created.body;
        if (created.status != 201u) return {};
        return simple(nlohmann::json::parse(created.body)["data"].value("id", std::string()));
    }
};

constexpr std::int64_t kDuplicatesBit = 0x40;

// SIGTERM while the duplicate passes still run (a segmentation model that takes seconds per
// photo keeps them running): the stage is not stored as done, and the scan resumed after
// the restart forms every burst as one group. The engine exits cleanly although a model run
// was under way when the stop came.
// Meanwhile the highlights, switched on with their ranking model, answer 409 naming only the
// stage still at work, and once it is done they answer from the finished stages.
TEST_F(DuplicateScanTest, AStopInsideTheDuplicateStageLeavesItToTheNextStartWhichGroupsEveryBurst) {
    write_shoot(/*lookalikes=*/true);
    EngineProgram engine(dir_ / "engine");
    add_duplicate_models(engine, TAVO_SLOW_BACKBONE);
    engine.deliver_model("scene_ranking",
                         fs::path(TAVO_PROGRAM_MODELS_DIR) / "prog_convnext_sums.onnx");
    const std::vector<std::string> flags = {"--feature-flag", "duplicateDetection",
                                            "--feature-flag", "learn2Rank",
                                            "--feature-flag", R"({"shootHighlights":[]})"};
    engine.start(flags);
    auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const std::string id = create_project(*port);
    ASSERT_FALSE(id.empty());

    // Scenes stored, duplicates not yet: the passes are at work.
    ASSERT_TRUE(wait_for_status(
        *port, engine, id,
        [](std::int64_t status) {
            return (status & kSceneBit) != 0 || (status & (kFailedBit | kDuplicatesBit)) != 0;
        },
        20ms))
        << engine.log();
    const auto at_stop = project_status(*port, id);
    ASSERT_EQ(at_stop & (kFailedBit | kDuplicatesBit), 0)
        << "the duplicate stage ended before the stop; status " << at_stop << "\n"
        << engine.log();
    const auto waiting = Client(*port).request("GET", "/projects/" + id + "/highlights");
    EXPECT_EQ(waiting.status, 409u) << waiting.body;
    EXPECT_NE(waiting.body.find(
                  "highlights are not available: duplicate detection has not completed yet"),
              std::string::npos)
        << waiting.body;
    EXPECT_TRUE(engine.stop()) << "wait status " << engine.status().value_or(-1) << "\n"
                               << engine.log();

    engine.start(flags);
    port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened again:\n" << engine.log();
    const auto after_restart = project_status(*port, id);
    EXPECT_EQ(after_restart & kDuplicatesBit, 0)
        << "the stopped stage was stored as done; status " << after_restart;
    ASSERT_TRUE(wait_for_status(*port, engine, id, [](std::int64_t status) {
        return (status & kFailedBit) != 0 || (status & kScannedBits) == kScannedBits;
    })) << engine.log();
    EXPECT_EQ(project_status(*port, id) & kFailedBit, 0) << engine.log();
    EXPECT_EQ(memberships(listed_groups(*port, id)), kBursts) << engine.log();
    const auto answered = Client(*port).request("GET", "/projects/" + id + "/highlights");
    ASSERT_EQ(answered.status, 200u) << answered.body;
    const auto attributes = nlohmann::json::parse(answered.body)["data"]["attributes"];
    EXPECT_EQ(attributes.value("enabled", false), true) << answered.body;
    EXPECT_EQ(attributes.value("total_scene_count", 0), 2) << answered.body;
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// The segmentation model's runs so far, one debug line each in the engine's log.
std::size_t segmentation_runs(const EngineProgram& engine) {
    const std::string log = engine.log();
    std::size_t n = 0;
    for (auto at = log.find("dup-seg inference: segmenter="); at != std::string::npos;
         at = log.find("dup-seg inference: segmenter=", at + 1)) {
        ++n;
    }
    return n;
}

// A forced rescan of a shoot whose photos did not change gives back every group under its
// id, with the primary the photographer chose, and segments no photo again: the masks of
// the first scan serve it.
TEST_F(DuplicateScanTest, AForcedRescanKeepsEachGroupsIdAndTheChosenPrimary) {
    write_shoot(/*lookalikes=*/true);
    EngineProgram engine(dir_ / "engine");
    add_duplicate_models(engine, fs::path(TAVO_PROGRAM_MODELS_DIR) / "birefnet_backbone.onnx");
    engine.set_log_filter("info,tavo_revera_engin::scan::duplicates::segmentation=debug");
    engine.start({"--feature-flag", "duplicateDetection"});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const auto [id, status] = scan(*port, engine);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(status & kFailedBit, 0) << engine.log();
    auto before = listed_groups(*port, id);
    ASSERT_EQ(memberships(before), kBursts) << engine.log();

    // The photographer picks another primary in each group: the last member that is not.
    for (auto& [group_id, group] : before) {
        std::string chosen;
        for (const auto& member : group.member_ids) {
            if (member != group.primary_id) chosen = member;
        }
        ASSERT_FALSE(chosen.empty());
        const nlohmann::json body = {{"data",
                                      {{"type", "duplicate_group"},
                                       {"id", group_id},
                                       {"attributes", {{"asset_id", chosen}}}}}};
        const auto changed =
            Client(*port).request("PUT", "/projects/" + id + "/duplicates/" + group_id + "/primary",
                                  {{"Content-Type", "application/vnd.api+json"}}, body.dump());
        ASSERT_EQ(changed.status, 200u) << changed.body;
        group.primary_id = chosen;
    }

    // The rescan's end: one more full scan completed in the engine's log than before it was
    // asked for (on a loaded machine the first scan's last stages may still be running, and
    // the rescan then takes its place).
    const auto scans_completed = [&engine] {
        const std::string log = engine.log();
        std::size_t n = 0;
        for (auto at = log.find("Completed full scan for project"); at != std::string::npos;
             at = log.find("Completed full scan for project", at + 1)) {
            ++n;
        }
        return n;
    };
    // The first scan's own line first: its status reads scanned a moment before the line is
    // written, and counted after the rescan was asked for, that line would end the wait.
    const auto first_deadline = std::chrono::steady_clock::now() + kScanTimeout;
    while (scans_completed() == 0 && engine.running() &&
           std::chrono::steady_clock::now() < first_deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(scans_completed(), 0u) << engine.log();
    const auto completed_before = scans_completed();
    const auto segmented_before = segmentation_runs(engine);
    ASSERT_GT(segmented_before, 0u) << engine.log();
    const auto rescan = Client(*port).request("PATCH", "/projects/" + id + "/rescan?mode=force");
    ASSERT_EQ(rescan.status, 204u) << rescan.body;
    const auto deadline = std::chrono::steady_clock::now() + kScanTimeout;
    while (scans_completed() <= completed_before && engine.running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(scans_completed(), completed_before) << engine.log();
    ASSERT_EQ(project_status(*port, id) & kFailedBit, 0) << engine.log();

    const auto after = listed_groups(*port, id);
    ASSERT_EQ(memberships(after), kBursts) << engine.log();
    for (const auto& [group_id, group] : before) {
        SCOPED_TRACE(*group.members.begin());
        ASSERT_TRUE(after.contains(group_id)) << "the group's id changed";
        EXPECT_EQ(after.at(group_id).members, group.members);
        EXPECT_EQ(after.at(group_id).primary_id, group.primary_id) << "the chosen primary went";
    }
    EXPECT_EQ(segmentation_runs(engine), segmented_before) << engine.log();
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// SIGTERM at each stage of a forced rescan, told by the log line the stage starts with: the
// engine exits cleanly wherever the stop finds the rescan (its loops, the scenes pass, the
// photo assessments and the duplicate stage all end with it), and the next start carries
// the interrupted scan to its end.
TEST_F(DuplicateScanTest, AStopAtEachStageOfAForcedRescanExitsCleanlyAndTheNextStartFinishes) {
    write_shoot(/*lookalikes=*/true);
    EngineProgram engine(dir_ / "engine");
    add_duplicate_models(engine, fs::path(TAVO_PROGRAM_MODELS_DIR) / "birefnet_backbone.onnx");
    const std::vector<std::string> flags = {"--feature-flag", "duplicateDetection"};
    engine.start(flags);
    auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const auto [id, status] = scan(*port, engine);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(status & kFailedBit, 0) << engine.log();

    const auto occurrences = [&engine](std::string_view line) {
        const std::string log = engine.log();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    const auto scan_ended = [](std::int64_t s) {
        return (s & kFailedBit) != 0 || (s & kScannedBits) == kScannedBits;
    };
    for (const std::string_view stage : {
             "Initializing scan for project",  // the rescan has begun
             "feature_flags:",                 // the scenes pass
             "Starting ML scans for project",  // the photo assessments
             "Existing assets initialised in scene accumulator",
             "scenes task is finished",  // the duplicate stage
         }) {
        SCOPED_TRACE(stage);
        const auto before = occurrences(stage);
        const auto rescan =
            Client(*port).request("PATCH", "/projects/" + id + "/rescan?mode=force");
        ASSERT_EQ(rescan.status, 204u) << rescan.body;
        const auto deadline = std::chrono::steady_clock::now() + kScanTimeout;
        while (occurrences(stage) <= before && engine.running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GT(occurrences(stage), before) << engine.log();
        ASSERT_TRUE(engine.stop()) << "wait status " << engine.status().value_or(-1) << "\n"
                                   << engine.log();
        EXPECT_EQ(engine.log().find("runtime error"), std::string::npos) << engine.log();
        // The next start's log replaces this one, which tells how the stop was stored.
        const std::string stopped = engine.log();

        engine.start(flags);
        port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened again:\n" << engine.log();
        ASSERT_TRUE(wait_for_status(*port, engine, id, scan_ended)) << engine.log();
        ASSERT_EQ(project_status(*port, id) & kFailedBit, 0) << "the stopped run:\n"
                                                             << stopped << "\nthe next one:\n"
                                                             << engine.log();
    }
    EXPECT_EQ(memberships(listed_groups(*port, id)), kBursts) << engine.log();
    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine
