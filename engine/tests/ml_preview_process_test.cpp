// Training previews as a consenting photographer's engine sends them: the engine program
// with the uploadMlPreviews flag, signed in and pointed at a fake cloud service and object
// store on loopback, scans a local folder of photos (one taken sideways) and PUTs one tar
// of upright "{uuid}.jpg" previews, marking the photos uploaded; a rescan sends only the
// empty archive; and a user who has not consented has nothing sent at all.

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "db/sqlite.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "exif/tests/exif_builder.hpp"
#include "image/util.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine::ml_preview_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::tavo::engine::http::testing::Client;
using Json = nlohmann::json;

constexpr int kPhotos = 5;
constexpr int kWidth = 96;
constexpr int kHeight = 64;
const std::vector<std::pair<std::string, std::string>> kJsonApi{
    {"Content-Type", "application/vnd.api+json"}};

template <typename F>
bool within(std::chrono::seconds limit, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The width and height a JPEG declares, {0, 0} when it is not one.
std::pair<int, int> jpeg_size(const std::string& bytes) {
    const auto size = image::jpeg_size(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!size.ok()) return {0, 0};
    return {static_cast<int>(size->width), static_cast<int>(size->height)};
}

// Every member of a tar as libarchive reads it: name to the size of its picture.
std::map<std::string, std::pair<int, int>> members_of(const std::string& tar) {
    std::map<std::string, std::pair<int, int>> out;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, tar.data(), tar.size()) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
        if (!data.empty()) archive_read_data(a, data.data(), data.size());
        out[archive_entry_pathname(entry)] = jpeg_size(data);
    }
    archive_read_free(a);
    return out;
}

class MlPreviewProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-ml-preview-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
        for (int n = 1; n <= kPhotos; ++n) {
            auto jpeg = jaypeg::testing::libjpeg_encode(
                jaypeg::testing::gradient_rgb(kWidth, kHeight), kWidth, kHeight, 3);
            // The third was taken with the camera turned: its EXIF says to turn it 90°.
            exif::testing::TiffBuilder exif;
            exif.short_(exif::testing::TiffBuilder::Ifd::Ifd0, 274,
                        {static_cast<std::uint16_t>(n == 3 ? 6 : 1)});
            jpeg = exif::testing::insert_exif_into_jpeg(jpeg, exif.build());
            std::ofstream(dir_ / "shoot" / fmt::format("IMG_{:04}.JPG", n), std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()),
                       static_cast<std::streamsize>(jpeg.size()));
        }
        store_.act_as_object_store();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The engine names the project itself: the user's record, which the upload asks for
    // first, waits until the test knows that name and has offered the upload addresses.
    void consent(bool yes) {
        const std::string body =
            fmt::format(R"({{"data":{{"type":"users","id":"u","attributes":)"
                        R"({{"preferences":{{"opt-in-image-data-collection":{}}}}}}}}})",
                        yes ? "true" : "false");
        api_.answer("GET", "/api/user", [this, body](const cloud::testing::SeenRequest&) {
            (void)within(10s, [&] { return offered_.load(); });
            return cloud::testing::FakeReply::json(200, body);
        });
    }
    // Each archive gets an address of its own.
    void offer_urls(const std::string& project) {
        api_.answer("GET", "/api/ml-data-upload/" + project,
                    [this](const cloud::testing::SeenRequest&) {
                        return cloud::testing::FakeReply::json(
                            200, fmt::format(R"({{"data":{{"type":"uploads","id":"u","attributes":)"
                                             R"({{"upload-url":"{}/ml/{}.tar?X-Sig=1"}}}}}})",
                                             store_.base_url(), urls_++));
                    });
        offered_ = true;
    }
    // Starts the engine with the flag, signs in and creates the project on the shoot.
    std::optional<std::uint16_t> start(testing::EngineChild& engine) {
        if (!engine.start(TAVO_ENGINE_BINARY, {"--cloud-base-url", api_.base_url(),
                                               "--feature-flag", "uploadMlPreviews"}))
            return std::nullopt;
        const auto port = engine.wait_listening();
        if (!port) return std::nullopt;
        const Json sign_in = {{"meta", {{"token", "tok"}, {"version", "1"}, {"userId", "u-1"}}}};
        if (Client(*port).request("POST", "/auth/meta", kJsonApi, sign_in.dump()).status != 200)
            return std::nullopt;
        const Json body = {{"data",
                            {{"type", "project"},
                             {"id", base::Uuid::new_v4().to_simple()},
                             {"attributes",
                              {{"name", "Wedding"},
                               {"path", (dir_ / "shoot").string()},
                               {"generate_previews", false}}}}}};
        const auto created = Client(*port).request("POST", "/projects", kJsonApi, body.dump());
        if (created.status != 201) return std::nullopt;
        project_ = Json::parse(created.body)["data"].value("id", std::string());
        offer_urls(base::Uuid::parse(project_).value().to_hyphenated());
        return port;
    }
    // What the service was asked, for failure messages.
    std::string sent() const {
        std::string out;
        for (const auto& r : api_.requests()) out += "\n" + r.method + " " + r.target;
        return out;
    }
    std::string query(const std::string& sql) const {
        auto conn = ::tavo::db::Connection::open((dir_ / "data" / "db" / "data.db").string(),
                                                 SQLITE_OPEN_READONLY);
        if (!conn.ok()) return "unreadable";
        auto text = conn->query_text(sql);
        return text.ok() ? *text : "unreadable";
    }

    fs::path dir_;
    std::string project_;
    std::atomic<bool> offered_{false};
    cloud::testing::FakeCloud api_;
    cloud::testing::FakeCloud store_;
    std::atomic<int> urls_{0};
};

TEST_F(MlPreviewProcessTest,
       AConsentingUsersScanSendsUprightPreviewsAndARescanOnlyTheEmptyArchive) {
    consent(true);
    testing::EngineChild engine(dir_ / "data");
    const auto port = start(engine);
    ASSERT_TRUE(port) << engine.log();

    ASSERT_TRUE(within(120s,
                       [&] {
                           return query("SELECT COUNT(*) FROM assets WHERE status & 8") ==
                                  std::to_string(kPhotos);
                       }))
        << engine.log() << sent();
    const auto tar = store_.object("/ml/0.tar");
    ASSERT_TRUE(tar.has_value()) << engine.log();
    const auto members = members_of(*tar);
    ASSERT_EQ(members.size(), static_cast<std::size_t>(kPhotos)) << engine.log();
    const auto ids = query("SELECT group_concat(lower(hex(id))) FROM assets");
    for (int n = 1; n <= kPhotos; ++n) {
        const auto simple =
            query(fmt::format("SELECT lower(hex(id)) FROM assets WHERE path LIKE '%IMG_{:04}'", n));
        const auto name = base::Uuid::parse(simple).value().to_hyphenated() + ".jpg";
        ASSERT_TRUE(members.contains(name)) << name << " not among " << ids;
        const auto upright = n == 3 ? std::pair{kHeight, kWidth} : std::pair{kWidth, kHeight};
        EXPECT_EQ(members.at(name), upright) << name;
    }
    for (const auto& put : store_.requests()) {
        EXPECT_EQ(put.header("content-type"), "application/tar");
        EXPECT_FALSE(put.has_header("authorization"));
    }
    EXPECT_EQ(engine.log().find("X-Sig"), std::string::npos);

    // The photos are already uploaded: the rescan sends just the empty archive. It is asked
    // for once the first scan has ended (a scan still running answers 409).
    ASSERT_TRUE(within(120s, [&] {
        return engine.log().find("Completed full scan for project") != std::string::npos;
    })) << engine.log();
    const auto rescan =
        Client(*port).request("PATCH", "/projects/" + project_ + "/rescan?mode=update");
    ASSERT_LT(rescan.status, 300u) << rescan.body;
    ASSERT_TRUE(within(120s, [&] { return store_.object("/ml/1.tar").has_value(); }))
        << engine.log();
    EXPECT_EQ(*store_.object("/ml/1.tar"), std::string(1024, '\0'));
    EXPECT_EQ(store_.object("/ml/0.tar"), tar);
    EXPECT_TRUE(engine.stop()) << engine.log();
    EXPECT_EQ(urls_.load(), 2);
}

// A photographer deletes the project while its ML previews upload: the first archive's
// upload is held while it asks for its address, the delete answers, and once the address
// is given after all not one more request of the project reaches the service or its store.
TEST_F(MlPreviewProcessTest, ADeletedProjectsPreviewsSendNothingMoreOnceTheDeleteHasAnswered) {
    consent(true);
    api_.hold("GET", 0, "/api/ml-data-upload/");
    testing::EngineChild engine(dir_ / "data");
    const auto port = start(engine);
    ASSERT_TRUE(port) << engine.log();
    ASSERT_TRUE(api_.await_held()) << engine.log() << sent();

    const auto deleted = Client(*port).request("DELETE", "/projects/" + project_);
    ASSERT_EQ(deleted.status, 204u) << deleted.body;
    const std::size_t api_seen = api_.request_count();
    const std::size_t store_seen = store_.request_count();
    // The address is given now: an upload still running would PUT its archive there.
    api_.release_held();
    const auto settle = std::chrono::steady_clock::now() + 3s;
    while (api_.request_count() == api_seen && store_.request_count() == store_seen &&
           std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(engine.stop()) << engine.log();

    EXPECT_EQ(store_.request_count(), store_seen) << engine.log();
    const auto after = api_.requests();
    for (std::size_t n = api_seen; n < after.size(); ++n)
        ADD_FAILURE() << "after the delete: " << after[n].method << " " << after[n].target;
    EXPECT_EQ(query("SELECT COUNT(*) FROM projects"), "0");
}

TEST_F(MlPreviewProcessTest, WithoutTheUsersConsentNothingIsSent) {
    consent(false);
    testing::EngineChild engine(dir_ / "data");
    const auto port = start(engine);
    ASSERT_TRUE(port) << engine.log();
    ASSERT_TRUE(within(120s, [&] {
        return engine.log().find("user has not consented to ML upload") != std::string::npos;
    })) << engine.log();
    EXPECT_TRUE(engine.stop()) << engine.log();
    EXPECT_EQ(urls_.load(), 0);
    EXPECT_TRUE(store_.requests().empty());
    EXPECT_EQ(query("SELECT COUNT(*) FROM assets WHERE status & 8"), "0");
    EXPECT_EQ(query("SELECT COUNT(*) FROM assets"), std::to_string(kPhotos));
}

}  // namespace
}  // namespace tavo::engine::ml_preview_process_test
