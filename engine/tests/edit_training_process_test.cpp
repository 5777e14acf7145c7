// A style's training submission against the engine program, as the front-end makes it: a
// catalog of ten edited photos (generated DNGs) whose index the catalog reader's own build
// made, the stand-in DNG converter, and the cloud at a local fake whose sharelink requires
// three assets at the preparation's look and one at each later look. What the fake cloud
// receives is what leaves the machine: each body is opened with LibRaw and read by exiftool.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/tests/training_http_cloud.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"
#include "xmp/tests/xmp_oracle.hpp"

namespace tavo::engine::edit_training_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using cloud::testing::FakeReply;
using cloud::testing::TrainingCloud;
using http::testing::Client;
using http::testing::raw_request;
using http::testing::read_event;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Json = nlohmann::json;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class EditTrainingProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() / ("tavo-edit-training-" + base::Uuid::new_v4().to_simple());
        catalog_ = rurerizivo::testing::write_edited_catalog(
            dir_ / "photos", {{10, "s = { Exposure2012 = 0.5 }", false}});
        // The catalog's photos are generated DNGs that LibRaw develops.
        for (int n = 1; n <= 10; ++n) {
            libraw::testing::DngLayout layout;
            layout.raw_width = 128;
            layout.raw_height = 96;
            libraw::testing::write_file(
                dir_ / "photos" / "Shoot" / "Ceremony" / fmt::format("IMG_{:05}.CR3", n),
                libraw::testing::make_dng(layout).bytes);
        }
        rurerizivo::testing::build_catalog_index(catalog_, dir_ / "edit" / "derived-data");
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }

    void start(TrainingCloud& cloud) {
        child_ = std::make_unique<testing::EngineChild>(dir_);
        child_->set_log_filter("info");
        // The service's looks at the sharelink follow at once instead of after 15 s and 120 s.
        child_->add_env("TAVO_AI_TEST_EDIT_WAIT_MS=0");
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY,
                                  {"--edit-services-base-url", cloud.fake.base_url() + "/",
                                   "--dng-converter", TAVO_DNG_CONVERT_BINARY}));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }

    http::testing::Response send(const std::string& method, const std::string& target,
                                 Headers headers = {}, const std::string& body = {}) {
        Client client(*port_);
        return client.request(method, target, std::move(headers), body);
    }
    Headers both() const {
        return {{"Authorization", "Bearer tk-5f0e"},
                {"TavoCore-Account-Id", account_.to_hyphenated()},
                {"Content-Type", "application/json"}};
    }
    std::string submission() const {
        return Json{{"style_id", style_.to_hyphenated()},
                    {"lrcats", {{{"lrcat_path", catalog_.string()}, {"folder_ids", {10}}}}}}
            .dump();
    }
    std::unique_ptr<Client> events() {
        auto events = std::make_unique<Client>(*port_);
        events->write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port_)}}, ""));
        EXPECT_TRUE(events->read_until("\r\n\r\n", 10s));
        return events;
    }
    bool logged(const std::string& text, std::chrono::seconds wait = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (child_->log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    fs::path training_folder() const {
        return dir_ / "edit" / "training-data" / style_.to_simple();
    }

    fs::path dir_;
    fs::path catalog_;
    base::Uuid account_ = base::Uuid::new_v4();
    base::Uuid style_ = base::Uuid::new_v4();
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

TEST_F(EditTrainingProcessTest, TenEditedPhotosReachTheCloudAsDngsWithTheirDevelopSettings) {
    TrainingCloud cloud(account_, style_);
    const std::vector<std::size_t> script = {3, 1, 1, 1, 1, 1};
    cloud.required_at = [script](std::size_t look) {
        return look < script.size() ? script[look] : std::size_t{0};
    };
    ASSERT_NO_FATAL_FAILURE(start(cloud));

    // The dry run counts in request order and leaves out the catalog that is not there.
    const auto dry =
        send("POST", "/edit/lrcat/submit/dry_run", {{"Content-Type", "application/json"}},
             Json{{"lrcats",
                   {{{"lrcat_path", catalog_.string()}, {"folder_ids", {10}}},
                    {{"lrcat_path", (dir_ / "Second.lrcat").string()}}}},
                  {"style_id", style_.to_hyphenated()}}
                 .dump());
    ASSERT_EQ(dry.status, 200u) << dry.body;
    EXPECT_EQ(Json::parse(dry.body),
              Json::parse(R"({"lrcats":[{"lrcat_path":)" + Json(catalog_.string()).dump() +
                          R"(,"image_count":10}]})"));

    auto stream = events();
    const auto submitted = send("POST", "/edit/lrcat/submit", both(), submission());
    ASSERT_EQ(submitted.status, 202u) << submitted.body;
    const auto again = send("POST", "/edit/lrcat/submit", both(), submission());
    EXPECT_EQ(again.status, 409u) << again.body;
    EXPECT_NE(
        again.body.find("Upload for style " + style_.to_hyphenated() + " already in progress"),
        std::string::npos)
        << again.body;

    // The completion's whole frame: the stream holds frames ended by a blank line already.
    const auto seen =
        read_event(*stream, "edit_upload_completed", [](std::string_view) { return true; }, 240s);
    ASSERT_TRUE(seen) << child_->log();
    const std::string completed = seen->substr(seen->rfind("event:edit_upload_completed"));
    EXPECT_NE(completed.find(R"("upload_succeeded":true)"), std::string::npos)
        << completed << child_->log();
    // The three required files were prepared, each reported, and the one the upload's look
    // asked for was uploaded.
    EXPECT_EQ(count_of(*seen, "event:edit_training_preprocessing_progress"), 3u) << *seen;
    EXPECT_EQ(count_of(*seen, "event:edit_training_upload_progress"), 1u) << *seen;
    EXPECT_EQ(count_of(*seen, "event:edit_image_processed"), 1u) << *seen;
    const std::string processed = seen->substr(seen->find("event:edit_image_processed"));
    EXPECT_NE(processed.find(R"("training_type":"full")"), std::string::npos) << processed;
    // The develop settings the uploaded DNG carries, as the upload read them.
    EXPECT_NE(processed.find(R"("develop_settings":{)"), std::string::npos) << processed;

    const auto registered = cloud.registered(cloud.location_ids[0]);
    EXPECT_EQ(registered.size(), 10u);
    std::vector<cloud::testing::SeenRequest> puts;
    for (const auto& request : cloud.fake.requests()) {
        if (request.method == "PUT") puts.push_back(request);
    }
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].target, "/bucket/" + registered[0].to_hyphenated());
    EXPECT_EQ(puts[0].header("content-type"), "image/x-adobe-dng");
    const fs::path body = dir_ / "uploaded.dng";
    std::ofstream(body, std::ios::binary) << puts[0].body;
    libraw_data_t* raw = libraw_init(0);
    ASSERT_EQ(libraw_open_file(raw, body.c_str()), LIBRAW_SUCCESS);
    EXPECT_STREQ(raw->idata.make, "Tavo");
    libraw_close(raw);
    const auto tags = xmp::testing::exiftool_read(body);
    EXPECT_EQ(tags["IFD0:Make"], "Tavo") << tags.dump(1);
    EXPECT_EQ(tags["XMP-crs:Exposure2012"], 0.5) << tags.dump(1);

    EXPECT_TRUE(logged("Finished uploading assets for Edit style " + style_.to_hyphenated()));
    EXPECT_FALSE(fs::exists(training_folder()));

    // The account's select product holds one style that takes no corrections: the corrections
    // upload starts and has nothing to send.
    const base::Uuid select = cloud.select_id;
    cloud.fake.on(
        "GET", "/api/select/" + select.to_hyphenated() + "/relationships/projects",
        FakeReply::json(200, R"({"data":[)" +
                                 cloud::testing::resource(
                                     "projects", style_,
                                     R"({"version-id":"11111111-2222-4333-8444-555555555555",)"
                                     R"("created-at":"2025-03-01T10:00:00Z","name":"Warm",)"
                                     R"("locked":false,"allow-corrections":false})") +
                                 "]}"));
    cloud.fake.on("GET",
                  "/api/select/projects/" + style_.to_hyphenated() + "/relationships/sharelinks",
                  FakeReply::json(200, R"({"data":[]})"));
    const auto corrections = send("POST", "/edit/correction/submit", both());
    EXPECT_EQ(corrections.status, 202u) << corrections.body;
    EXPECT_TRUE(logged("Skipping edit correction upload - no styles to correct")) << child_->log();
    EXPECT_TRUE(child_->stop()) << child_->log();
}

// The cancel of an upload whose PUT the service never answers: the cancel returns once the
// upload has stopped, the style's training folder is gone and no completion is reported.
TEST_F(EditTrainingProcessTest, ACancelStopsAnUploadWhosePutStalls) {
    TrainingCloud cloud(account_, style_);
    cloud.required_at = [](std::size_t) { return std::size_t{2}; };
    cloud.upload_path = "/stall?asset=";
    FakeReply stalled = FakeReply::empty(200);
    stalled.stall_after = 0;
    stalled.body = "held";
    cloud.fake.on("PUT", "/stall", stalled);
    // The first PUT is also held unanswered, so the upload waits on it until the cancel however
    // late that comes on a busy machine: the stalled reply's status alone ends a PUT, and with
    // the test's waits of 0 ms the upload then gives up by itself within milliseconds.
    cloud.fake.hold("PUT", 0, "/stall");
    ASSERT_NO_FATAL_FAILURE(start(cloud));

    auto stream = events();
    ASSERT_EQ(send("POST", "/edit/lrcat/submit", both(), submission()).status, 202u);
    bool sending = false;
    for (int i = 0; i < 3000 && !sending; ++i) {
        for (const auto& request : cloud.fake.requests()) sending |= request.method == "PUT";
        if (!sending) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sending) << child_->log();

    const auto started = std::chrono::steady_clock::now();
    const auto cancelled =
        send("POST", "/edit/cancel_upload?style_id=" + style_.to_hyphenated(), both());
    EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(
        logged("Training data upload for Edit style " + style_.to_hyphenated() + " was cancelled"))
        << child_->log();
    EXPECT_FALSE(fs::exists(training_folder()));
    EXPECT_FALSE(stream->read_until("event:edit_upload_completed", 1s));
    // The style is free for a new submission, which is cancelled in turn.
    EXPECT_EQ(send("POST", "/edit/lrcat/submit", both(), submission()).status, 202u);
    EXPECT_EQ(send("POST", "/edit/cancel_upload?style_id=" + style_.to_hyphenated(), both()).status,
              200u);
    EXPECT_TRUE(child_->stop()) << child_->log();
}

}  // namespace
}  // namespace tavo::engine::edit_training_process_test
