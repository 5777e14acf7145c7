// A style's training data prepared through the engine's application state, as the training
// submission runs it: a generated catalog indexed by the engine's own index build, a fake
// cloud service on loopback that records every request, and a DNG converter that copies.
// The first run fills the style's manifest, sets the project up in order and uploads only
// the assets the new sharelink requires; the second finds them all in the cloud already.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/request_path.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/training_http_cloud.hpp"
#include "edit/corrections/correction_data.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/manifest.hpp"
#include "edit/training/sharelink_upload.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/lib/app_state.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine::lib {
namespace {

namespace fs = std::filesystem;
using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;
using cloud::testing::SeenRequest;
using Json = nlohmann::json;
using cloud::testing::TrainingCloud;
using operators::edit::UploadOperation;
using ::testing::ElementsAre;

// Stands in for the DNG converter: the "DNG" is a copy of its source.
class CopyingConverter final : public edit::DngConverter {
  public:
    boost::asio::awaitable<base::Result<void>> convert(const edit::DngConversionRequest& request,
                                                       bool) override {
        std::error_code ec;
        fs::copy_file(request.input, request.output_path(), fs::copy_options::overwrite_existing,
                      ec);
        if (ec) co_return base::Error("copy failed: " + ec.message());
        co_return base::Result<void>();
    }
};

class StyleTraining : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-style-training-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::unsetenv("TAVO_AI_AWS_ENVIRO");
        catalog_ = rurerizivo::testing::write_wedding_catalog(dir_);
        rurerizivo::testing::build_catalog_index(catalog_, dir_ / "edit" / "derived-data");
    }
    void TearDown() override {
        stop_.request_stop();
        for (auto* pool : {&lanes_, &ml_, &request_}) {
            pool->release();
            pool->join();
        }
        fs::remove_all(dir_);
    }

    base::Result<AppState> build(const std::string& services) {
        StartupSettings s;
        s.database = dir_ / "db" / "data.db";
        s.cover_cache_path = dir_ / "covers";
        s.ai_thumbs_path = dir_ / "ai-upload";
        s.log_path = dir_ / "logs";
        auto env = std::make_shared<EditEnvironment>();
        env->edit_workspace_dir = dir_ / "edit";
        env->derived_data_dir = dir_ / "edit" / "derived-data";
        env->edit_services_base_url = services;
        env->converter = std::make_shared<CopyingConverter>();
        s.edit_environment = env;
        auto state = build_routes(
            s, RouteBuildInputs{capabilities_, notifier_, request_.executor(), ml_.executor(),
                                lanes_.executor(), stop_.token(), std::nullopt});
        // The service's looks at the sharelink come at once instead of after 15 s and 120 s.
        if (state.ok() && state->edit) {
            edit::training::SharelinkUploadTiming instant;
            instant.sleep = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
            state->edit->set_sharelink_upload_timing(std::move(instant));
        }
        return state;
    }
    // The events named `name` that arrive within `wait` of the call, until `until` of them.
    std::vector<Json> events(decltype(std::declval<sse::SseNotifier&>().sender().subscribe())& rx,
                             const std::string& name, std::size_t until,
                             std::chrono::seconds wait = std::chrono::seconds(60)) {
        std::vector<Json> out;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (out.size() < until && std::chrono::steady_clock::now() < deadline) {
            auto got = rx.try_recv();
            if (!got.ok()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            seen_.push_back(got->name);
            if (got->name == name) {
                out.push_back(Json::parse(http::serialize_jsonapi_document(got->document)));
            }
        }
        return out;
    }
    base::Result<void> prepare(AppState& state, std::vector<std::int64_t> folders) {
        edit::training::TrainingData data;
        data.lrcat_path = catalog_;
        data.folder_ids = std::move(folders);
        auto task = base::spawn_task(
            request_.executor(),
            state.edit->prepare_style_training_data("Bearer tok", account_, style_, {data}),
            "prepare training data");
        return task.wait();
    }
    base::Result<std::shared_ptr<base::TaskHandle<void>>> submit(
        AppState& state, std::vector<edit::training::TrainingData> lrcats) {
        // As the route hands them over: each catalog's path checked at the door.
        std::vector<operators::edit::TrainingDataSelection> selections;
        for (auto& data : lrcats) {
            selections.push_back({*base::parse_request_path("lrcat_path", data.lrcat_path.native()),
                                  std::move(data.folder_ids), std::move(data.collection_ids),
                                  std::move(data.filters)});
        }
        auto task = base::spawn_task(
            request_.executor(),
            state.edit->submit_training_data("Bearer tok", account_, style_, std::move(selections)),
            "submit training data");
        return task.wait();
    }
    std::vector<std::int64_t> manifest_images() const {
        auto db = rurerizivo::lrcat_query::LrcatConnection::open_own_read_only(
            edit::training::training_assets_manifest_path(dir_ / "edit", style_));
        if (!db.ok()) return {};
        return rurerizivo::lrcat_query::query(
                   *db, "SELECT image_id FROM lrcat_images ORDER BY image_id", {},
                   [](const auto& row) { return row.get_i64("image_id"); })
            .value_or({});
    }

    fs::path dir_;
    fs::path catalog_;
    base::Uuid account_ = base::Uuid::new_v4();
    base::Uuid style_ = base::Uuid::new_v4();
    base::StopSource stop_;
    std::shared_ptr<capabilities::Capabilities> capabilities_ =
        std::make_shared<capabilities::Capabilities>(capabilities::PlatformInfo{});
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(stop_.token());
    std::vector<std::string> seen_;  // names of the events read so far
    base::ThreadPool request_{"test-request", 2};
    base::ThreadPool ml_{"test-ml", 1};
    base::ThreadPool lanes_{"test-lanes", 1};
};

TEST_F(StyleTraining, OnlyTheRequiredAssetsAreUploadedAfterTheProjectIsSetUp) {
    TrainingCloud cloud(account_, style_);
    auto state = build(cloud.fake.base_url() + "/");
    ASSERT_TRUE(state.ok()) << state.error().chain();

    auto first = prepare(*state, {10, 11});
    ASSERT_TRUE(first.ok()) << first.error().chain();
    // The manifest holds the chosen folders' images.
    EXPECT_THAT(manifest_images(), ElementsAre(1000, 1001, 1004));
    const std::vector<std::string> setup_calls = {
        "GET /api/save/{save}/relationships/sources", "POST /api/save/{save}/relationships/devices",
        "POST /api/save/{save}/relationships/sources",
        "PATCH /api/save/{save}/relationships/sources/{source}/relationships/devices",
        "POST /api/save/{save}/relationships/asset_locations",
        "PATCH /api/select/projects/{style}/relationships/asset_locations",
        "PATCH /api/save/asset_locations/{loc1}/relationships/assets",
        "POST /api/select/projects/{style}/relationships/sharelinks",
        // The preparation's look, the upload's, and the first look after the upload.
        "GET /api/select/projects/{style}/relationships/sharelinks/{sl1}/status",
        "GET /api/select/projects/{style}/relationships/sharelinks/{sl1}/status",
        "GET /api/select/projects/{style}/relationships/sharelinks/{sl1}/status"};
    const std::string products =
        "GET /api/accounts/" + account_.to_hyphenated() + "/relationships/products";
    std::vector<std::string> expected = {
        "GET /api/select/projects/{style}/relationships/asset_locations", products, products,
        "GET /api/select/projects/{style}", "PATCH /api/select/projects/{style}"};
    expected.insert(expected.end(), setup_calls.begin(), setup_calls.end());
    auto calls = cloud.api_calls();
    // The save product is asked for twice, or once when the session keeps it.
    if (std::count(calls.begin(), calls.end(), products) == 1) {
        expected.erase(expected.begin() + 2);
    }
    EXPECT_EQ(calls, expected);
    // The project is marked for full training.
    const auto seen = cloud.fake.requests();
    const auto patched = std::find_if(seen.begin(), seen.end(), [&](const SeenRequest& r) {
        return r.method == "PATCH" && r.target == "/api/select/projects/" + style_.to_hyphenated();
    });
    ASSERT_NE(patched, seen.end());
    EXPECT_EQ(Json::parse(patched->body)["data"]["attributes"]["select-info"]["training_type"],
              "full");
    // All three files were registered, and only the two required were uploaded, each the
    // converted copy of its source.
    const auto registered = cloud.registered(cloud.location_ids[0]);
    ASSERT_EQ(registered.size(), 3u);
    const auto puts = cloud.uploads();
    const std::set<std::string> uploaded(puts.begin(), puts.end());
    EXPECT_EQ(uploaded, (std::set<std::string>{"/bucket/" + registered[0].to_hyphenated(),
                                               "/bucket/" + registered[1].to_hyphenated()}));
    auto listed = edit::training::read_manifest_training_files(
        edit::training::training_assets_manifest_path(dir_ / "edit", style_));
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    ASSERT_EQ(listed->size(), 3u);
    for (const auto& file : *listed) {
        const auto stored = cloud.fake.object("/bucket/" + file.asset_id().to_hyphenated());
        if (file.asset_id() == registered[2]) {
            EXPECT_FALSE(stored);
            continue;
        }
        std::ifstream in(file.source.file_path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, bytes) << file.source.file_path;
    }
    // Nothing converted is left behind.
    EXPECT_FALSE(fs::exists(edit::training::style_training_data_dir(dir_ / "edit", style_)));

    // The same submission again: every file is in the project's asset location already, the
    // engine's save source is found again, and the new sharelink requires nothing.
    const std::size_t before = cloud.api_calls().size();
    auto second = prepare(*state, {10, 11});
    ASSERT_TRUE(second.ok()) << second.error().chain();
    calls = cloud.api_calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    for (const auto& call : calls) {
        EXPECT_EQ(call.find("/relationships/devices"), std::string::npos) << call;
        EXPECT_NE(call, "POST /api/save/{save}/relationships/sources");
        EXPECT_NE(call.rfind("PATCH /api/save/asset_locations/", 0), 0u) << call;
    }
    EXPECT_EQ(calls.back(),
              "GET /api/select/projects/{style}/relationships/sharelinks/{sl2}/status");
    EXPECT_EQ(uploaded.size(), cloud.uploads().size());
    EXPECT_THAT(manifest_images(), ElementsAre(1000, 1001, 1004));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GET /api/save/{save}/relationships/assets"),
              calls.end());
}

// The training submission as the front-end starts it: one progress event per prepared file
// (two files, so every one is a percent step), the uploads, and one "edit_upload_completed".
TEST_F(StyleTraining, ASubmissionReportsItsPreparationAndEndsInOneCompletion) {
    TrainingCloud cloud(account_, style_);
    auto state = build(cloud.fake.base_url() + "/");
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto rx = notifier_->sender().subscribe();
    edit::training::TrainingData data;
    data.lrcat_path = catalog_;
    data.folder_ids = {10, 11};
    auto task = submit(*state, {data});
    ASSERT_TRUE(task.ok()) << task.error().chain();
    const auto completed = events(rx, "edit_upload_completed", 1);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["data"]["type"], "style");
    EXPECT_EQ(completed[0]["data"]["id"], style_.to_hyphenated());
    EXPECT_EQ(completed[0]["data"]["attributes"]["upload_succeeded"], true);
    EXPECT_TRUE((*task)->wait().ok());
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "edit_training_preprocessing_progress"), 2);
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "edit_training_upload_progress"), 2);
    EXPECT_EQ(seen_.back(), "edit_upload_completed");
    EXPECT_EQ(cloud.uploads().size(), 2u);
    // The upload succeeded, so nothing of it stays on this machine.
    EXPECT_FALSE(fs::exists(dir_ / "edit" / "training-data" / style_.to_simple()));
}

// A style whose upload has not finished refuses a second submission before anything is
// saved or sent; once it finished, the next submission starts a new task.
TEST_F(StyleTraining, ASecondSubmissionWhileTheFirstRunsIsRefused) {
    TrainingCloud cloud(account_, style_);
    auto state = build(cloud.fake.base_url() + "/");
    ASSERT_TRUE(state.ok()) << state.error().chain();
    UploadOperation running;
    const auto finished = running.finished;
    {
        std::lock_guard lock(state->edit->upload_operations()->mu);
        state->edit->upload_operations()->value[style_] = running;
    }
    edit::training::TrainingData data;
    data.lrcat_path = catalog_;
    data.folder_ids = {10, 11};
    const auto before = cloud.fake.requests().size();
    auto refused = submit(*state, {data});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status(), 409);
    EXPECT_EQ(refused.error().message(),
              "Upload for style " + style_.to_hyphenated() + " already in progress");
    EXPECT_EQ(cloud.fake.requests().size(), before);

    finished->store(true);
    auto rx = notifier_->sender().subscribe();
    auto started = submit(*state, {data});
    ASSERT_TRUE(started.ok()) << started.error().chain();
    EXPECT_EQ(events(rx, "edit_upload_completed", 1).size(), 1u);
    EXPECT_TRUE((*started)->wait().ok());
    std::lock_guard lock(state->edit->upload_operations()->mu);
    const auto& entry = state->edit->upload_operations()->value.at(style_);
    EXPECT_EQ(entry.task, *started);
    EXPECT_TRUE(entry.finished->load());
}

// Three collected corrections of a style that needs three: they are registered under a new
// asset location and sharelink, the sharelink's required files are uploaded, the front-end
// hears "edit_correction_upload_completed", and the files are gone.
TEST_F(StyleTraining, CollectedCorrectionsAreUploadedReportedAndDeleted) {
    TrainingCloud cloud(account_, style_);
    auto state = build(cloud.fake.base_url() + "/");
    ASSERT_TRUE(state.ok()) << state.error().chain();
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(edit::corrections::correction_training_data_path(dir_ / "edit", style_,
                                                                         base::Uuid::new_v4()));
        fs::create_directories(files.back().parent_path());
        std::ofstream(files.back()) << "corrected dng " << i;
    }
    feature_flags::FeatureMap map;
    map[feature_flags::Feature(feature_flags::KnownFeature::AiPresetCorrections)] = 3;
    feature_flags::Features features;
    features.replace(std::move(map));
    auto rx = notifier_->sender().subscribe();
    auto started = state->edit->start_correction_upload("Bearer tok", account_, features);
    ASSERT_TRUE(started.ok()) << started.error().chain();

    const auto completed = events(rx, "edit_correction_upload_completed", 1);
    ASSERT_EQ(completed.size(), 1u);
    const auto& attributes = completed[0]["data"]["attributes"];
    EXPECT_EQ(completed[0]["data"]["id"], style_.to_hyphenated());
    EXPECT_EQ(attributes["image_count"], 3);
    EXPECT_EQ(attributes["sharelink_id"], cloud.sharelink_ids[0].to_hyphenated());
    EXPECT_EQ(attributes["asset_location_id"], cloud.location_ids[0].to_hyphenated());
    // The project is marked for correction training, and the sharelink's two required files
    // arrived.
    const auto seen = cloud.fake.requests();
    const auto patched = std::find_if(seen.begin(), seen.end(), [&](const SeenRequest& r) {
        return r.method == "PATCH" && r.target == "/api/select/projects/" + style_.to_hyphenated();
    });
    ASSERT_NE(patched, seen.end());
    EXPECT_EQ(Json::parse(patched->body)["data"]["attributes"]["select-info"]["training_type"],
              "correction");
    EXPECT_EQ(cloud.registered(cloud.location_ids[0]).size(), 3u);
    EXPECT_EQ(cloud.uploads().size(), 2u);
    // The files go right after the event; give the task a moment to finish.
    for (int i = 0; i < 200 && std::any_of(
                                   files.begin(), files.end(),
                                   [](const fs::path& f) { return fs::exists(f); });
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& file : files) EXPECT_FALSE(fs::exists(file)) << file;
}

// Without edit services nothing is prepared: the caller learns which setting is missing and
// no manifest is made.
// The submission's whole training-data work: the style's local training data goes once
// the upload succeeded, and stays when it failed.
TEST_F(StyleTraining, LocalTrainingDataGoesOnlyAfterASuccessfulUpload) {
    const auto leftovers = [&] {
        for (const auto& folder : {edit::training::style_training_data_dir(dir_ / "edit", style_),
                                   edit::training::style_thumbnails_dir(dir_ / "edit", style_)}) {
            fs::create_directories(folder);
            std::ofstream(folder / "IMG_0001.dng") << "dng";
        }
    };
    const auto run = [&](AppState& state) {
        edit::training::TrainingData data;
        data.lrcat_path = catalog_;
        data.folder_ids = {10};
        return base::spawn_task(request_.executor(),
                                state.edit->prepare_style_training_data_and_clean_up(
                                    "Bearer tok", account_, style_, {data}),
                                "training data task")
            .wait();
    };
    {
        auto state = build("");
        ASSERT_TRUE(state.ok()) << state.error().chain();
        leftovers();
        EXPECT_FALSE(run(*state).ok());
        EXPECT_TRUE(fs::exists(edit::training::style_training_data_dir(dir_ / "edit", style_) /
                               "IMG_0001.dng"));
    }
    TrainingCloud cloud(account_, style_);
    auto state = build(cloud.fake.base_url() + "/");
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto done = run(*state);
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_FALSE(fs::exists(edit::training::style_training_data_dir(dir_ / "edit", style_)));
    EXPECT_FALSE(fs::exists(edit::training::style_thumbnails_dir(dir_ / "edit", style_)));
}

TEST_F(StyleTraining, WithoutEditServicesNothingIsPrepared) {
    auto state = build("");
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto refused = prepare(*state, {10});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status(), 503);
    EXPECT_EQ(refused.error().message(),
              "No edit services are configured (set --edit-services-base-url)");
    EXPECT_FALSE(fs::exists(dir_ / "edit" / "style-assets"));
}

}  // namespace
}  // namespace tavo::engine::lib
