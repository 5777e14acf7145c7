// People identification as a photographer meets it: the engine program scans a folder of a
// shoot with `faceEmbeddingV2` on, over generated models under the engine's model names,
// and the people routes then list the people it formed with their faces. Two sure faces
// stand side by side on every photo; the colour of a face decides its embedding, so the
// shoot holds three people: one on the left of every photo, one on the right of the first
// four photos and another on the right of the last two. Once the photographer names one of
// them, a scan of the project again keeps that person with its faces and forms the others
// anew.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include "data/asset.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "exif/tests/exif_builder.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/model_files.hpp"
#include "xor-stream/tests/obfuscate.hpp"

extern char** environ;

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using exif::testing::insert_exif_into_jpeg;
using exif::testing::TiffBuilder;
using http::testing::Client;
using Ifd = TiffBuilder::Ifd;

// Generous bounds for a sanitizer build on a busy machine; each failure says what it
// waited for.
constexpr auto kScanTimeout = 600s;

constexpr std::uint32_t kWidth = 1200;
constexpr std::uint32_t kHeight = 800;
constexpr int kPhotos = 6;

struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kRed{220, 40, 40};
constexpr Rgb kBlue{40, 50, 220};
constexpr Rgb kGreen{40, 210, 60};

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A grey card with a soft gradient, and a block of one colour around each face box of the
// generated face model (left: x 0.15-0.30, right: x 0.65-0.80, both y 0.30-0.55), large
// enough that every crop of the face sees that colour alone.
Bytes photo(Rgb left, Rgb right) {
    Bytes pixels(std::size_t{kWidth} * kHeight * 3);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            Rgb c{static_cast<std::uint8_t>(110 + x * 30 / kWidth),
                  static_cast<std::uint8_t>(115 + y * 20 / kHeight), 120};
            if (y >= 180 && y < 500) {
                if (x >= 110 && x < 430) c = left;
                if (x >= 710 && x < 1030) c = right;
            }
            std::uint8_t* p = pixels.data() + (std::size_t{y} * kWidth + x) * 3;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return jaypeg::testing::libjpeg_encode(pixels, kWidth, kHeight, 3,
                                           {.quality = 92, .full_chroma = true});
}

// One second apart, from 14:00:00 on the wedding day.
Bytes exif_block(int n) {
    TiffBuilder exif;
    exif.ascii(Ifd::Ifd0, 271, "Tavo")
        .ascii(Ifd::Ifd0, 272, "People Camera")
        .short_(Ifd::Ifd0, 274, {1})
        .ascii(Ifd::Exif, 36867, fmt::format("2024:06:15 14:00:{:02}", n))
        .rational(Ifd::Exif, 33434, {{1, 250}})
        .short_(Ifd::Exif, 34855, {400});
    return exif.build();
}

// The engine program, hard-linked into a folder of its own so that the bundled models can
// lie beside it, with a data folder of its own and its output in files there.
class Engine : public testing::EngineChild {
  public:
    explicit Engine(const fs::path& dir) : EngineChild(dir), dir_(dir) {
        fs::create_directories(dir_ / "bin" / "models");
        fs::create_directories(dir_ / "models");
        fs::create_directories(dir_ / "share");
        const fs::path program = dir_ / "bin" / fs::path(TAVO_ENGINE_BINARY).filename();
        std::error_code ec;
        fs::create_hard_link(TAVO_ENGINE_BINARY, program, ec);
        if (ec) fs::copy_file(TAVO_ENGINE_BINARY, program);
        program_ = program.string();
    }
    ~Engine() { stop(); }

    // Places the generated model `stem` as the engine's model `name`: bundled models beside
    // the program, downloaded ones in the models folder, obfuscated as the engine keeps them.
    void add_model(const char* name, const fs::path& generated) {
        const ml::AiModel* model = ml::ai_model(name);
        ASSERT_NE(model, nullptr) << name;
        const fs::path folder = model->delivery == ml::ModelDelivery::Downloaded
                                    ? dir_ / "models"
                                    : dir_ / "bin" / "models";
        xor_stream::testing::write_obfuscated(folder / ml::model_file_name(*model),
                                              xor_stream::testing::read_file(generated));
    }

    bool start(const std::vector<std::string>& extra_args) {
        return EngineChild::start(program_, extra_args);
    }

  private:
    fs::path dir_;
    std::string program_;
};

class PeopleScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-people-scan-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
    }
    void TearDown() override {
        engine_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    json get(std::uint16_t port, const std::string& target) {
        Client client(port);
        const auto reply = client.request("GET", target, {{"Accept", "application/vnd.api+json"}});
        EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
        return reply.status == 200 ? json::parse(reply.body) : json();
    }

    fs::path dir_;
    std::optional<Engine> engine_;
};

TEST_F(PeopleScanTest, AScanWithFaceEmbeddingsFormsThePeopleOfTheShoot) {
    for (int n = 0; n < kPhotos; ++n) {
        const Bytes jpeg = photo(kRed, n < 4 ? kBlue : kGreen);
        write_bytes(dir_ / "shoot" / fmt::format("IMG_{:04}.JPG", 100 + n),
                    insert_exif_into_jpeg(jpeg, exif_block(n)));
    }

    engine_.emplace(dir_ / "engine");
    const fs::path people_models = TAVO_PEOPLE_MODELS_DIR;
    const fs::path pass_models = TAVO_PASS_MODELS_DIR;
    engine_->add_model("faces_landscape_tiny", people_models / "people_faces_landscape.onnx");
    engine_->add_model("faces_portrait_tiny", people_models / "people_faces_portrait.onnx");
    engine_->add_model("face_embedding_v2", people_models / "people_embedding.onnx");
    engine_->add_model("scene_id_msms", pass_models / "scene_mean.onnx");
    engine_->add_model("eyes", pass_models / "face_eyes.onnx");
    engine_->add_model("focus", pass_models / "face_focus.onnx");
    engine_->add_model("mouth", pass_models / "face_mouth.onnx");
    engine_->add_model("head_direction", pass_models / "face_head.onnx");
    engine_->start({"--feature-flag", "faceEmbeddingV2"});
    const auto port = engine_->wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine_->log();

    const json body = {{"data",
                        {{"type", "project"},
                         {"id", base::Uuid::new_v4().to_simple()},
                         {"attributes",
                          {{"name", "Wedding"},
                           {"path", (dir_ / "shoot").string()},
                           {"generate_previews", true}}}}}};
    std::string project;
    {
        Client client(*port);
        const auto created = client.request(
            "POST", "/projects",
            {{"Content-Type", "application/vnd.api+json"}, {"Accept", "application/vnd.api+json"}},
            body.dump());
        ASSERT_EQ(created.status, 201u) << created.body;
        project = json::parse(created.body)["data"].value("id", "");
        std::erase(project, '-');
    }

    // The scan ends with the people stage: COMPLETE, with PEOPLE among its bits.
    const auto complete = data::ProjectStatus::COMPLETE.bits();
    const auto failed = data::ProjectStatus::FAILED.bits();
    std::int64_t status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kScanTimeout;
    for (;;) {
        const json read = get(*port, "/projects/" + project);
        ASSERT_TRUE(read.is_object()) << engine_->log();
        status = read["data"]["attributes"].value("status", std::int64_t{0});
        if ((status & failed) != 0 || (status & complete) == complete) break;
        ASSERT_TRUE(engine_->running()) << "the engine ended during the scan:\n" << engine_->log();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the scan did not complete (status " << status << "):\n"
            << engine_->log();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(status & failed, 0) << engine_->log();

    // Three people, none named, each shown by one of its own faces.
    const json people = get(*port, "/projects/" + project + "/people");
    ASSERT_TRUE(people["data"].is_array()) << people.dump();
    ASSERT_EQ(people["data"].size(), 3u) << people.dump() << "\n" << engine_->log();
    std::map<std::int64_t, std::set<std::string>> photos_by_count;
    std::set<std::string> right_side_photos;
    for (const json& person : people["data"]) {
        EXPECT_EQ(person["type"], "person");
        const json& attributes = person["attributes"];
        EXPECT_TRUE(attributes["name"].is_null());
        const auto count = attributes["face_count"].get<std::int64_t>();
        const std::string id = person["id"];
        const json faces = get(*port, "/projects/" + project + "/people/" + id + "/faces");
        ASSERT_TRUE(faces["data"].is_array()) << faces.dump();
        EXPECT_EQ(static_cast<std::int64_t>(faces["data"].size()), count);
        std::set<std::string> photos, sides, face_ids;
        for (const json& face : faces["data"]) {
            EXPECT_EQ(face["type"], "face");
            EXPECT_FALSE(face["attributes"]["background"].get<bool>());
            face_ids.insert(face["id"].get<std::string>());
            photos.insert(face["relationships"]["asset"]["data"]["id"].get<std::string>());
            sides.insert(face["attributes"]["xmin"].get<double>() < 0.5 ? "left" : "right");
        }
        // One face of a person on each of its photos, all on one side.
        EXPECT_EQ(static_cast<std::int64_t>(photos.size()), count);
        EXPECT_EQ(sides.size(), 1u);
        EXPECT_TRUE(face_ids.contains(attributes["display_face_id"].get<std::string>()));
        if (*sides.begin() == "right") {
            for (const auto& p : photos) EXPECT_TRUE(right_side_photos.insert(p).second) << p;
        }
        photos_by_count[count] = photos;
    }
    ASSERT_EQ(photos_by_count.size(), 3u);
    EXPECT_EQ(photos_by_count.begin()->first, 2);
    EXPECT_EQ(std::next(photos_by_count.begin())->first, 4);
    EXPECT_EQ(photos_by_count.rbegin()->first, kPhotos);
    EXPECT_EQ(right_side_photos.size(), static_cast<std::size_t>(kPhotos));

    const auto log = engine_->log();
    EXPECT_EQ(occurrences(log, "message=\"people identification complete\""), 1u) << log;
    EXPECT_NE(log.find("people identification completed at end of scan"), std::string::npos);

    // The photographer names the person of every photo, and the project is scanned again:
    // the named person keeps its faces, and the other two are formed anew.
    std::string named;
    for (const json& person : people["data"]) {
        if (person["attributes"]["face_count"] == kPhotos) named = person["id"];
    }
    {
        Client client(*port);
        const json rename = {
            {"data", {{"type", "person"}, {"id", named}, {"attributes", {{"name", "Ana"}}}}}};
        const auto renamed =
            client.request("PATCH", "/projects/" + project + "/people/" + named,
                           {{"Content-Type", "application/vnd.api+json"}}, rename.dump());
        ASSERT_EQ(renamed.status, 204u) << renamed.body;
    }
    {
        Client client(*port);
        const auto rescan = client.request("PATCH", "/projects/" + project + "/rescan?mode=update");
        ASSERT_LT(rescan.status, 300u) << rescan.body;
    }
    const auto rescan_deadline = std::chrono::steady_clock::now() + kScanTimeout;
    for (;;) {
        if (occurrences(engine_->log(), "message=\"people identification complete\"") == 2) break;
        ASSERT_TRUE(engine_->running()) << "the engine ended during the rescan:\n"
                                        << engine_->log();
        ASSERT_LT(std::chrono::steady_clock::now(), rescan_deadline)
            << "the rescan identified no people:\n"
            << engine_->log();
        std::this_thread::sleep_for(100ms);
    }
    const json again = get(*port, "/projects/" + project + "/people");
    ASSERT_EQ(again["data"].size(), 3u) << again.dump();
    std::multiset<std::int64_t> counts;
    for (const json& person : again["data"]) {
        counts.insert(person["attributes"]["face_count"].get<std::int64_t>());
        if (person["id"] == named) {
            EXPECT_EQ(person["attributes"]["name"], "Ana");
            EXPECT_EQ(person["attributes"]["face_count"], kPhotos);
        } else {
            EXPECT_TRUE(person["attributes"]["name"].is_null());
        }
    }
    EXPECT_EQ(counts, (std::multiset<std::int64_t>{2, 4, kPhotos}));
}

}  // namespace
}  // namespace tavo::engine
