// Edit inference through the engine's application state, as the inference request runs it:
// generated DNGs through the stand-in DNG converter, a generated packed style in the model
// cache, the generated levelling and cluster-embedding networks in the model folders, and
// a loopback fake of the cloud service that hands out upload addresses and stores what is
// PUT there. The run ends with exactly one completion event, writes every sidecar, and each
// written photo arrives as image.zip with its DNG, XMP and JSON.

#include <zip.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>
#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/request_path.hpp"

#include "cloud/tests/fake_cloud.hpp"
#include "edit/dng_convert.hpp"
#include "engine/lib/app_state.hpp"
#include "engine/operators/edit/inference_jobs.hpp"
#include "engine/operators/edit/model_sources.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xmp/tests/test_support.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::lib {
namespace {

namespace fs = std::filesystem;

// A photo of the request as the route hands it over, checked at the door.
base::RequestPath checked(const fs::path& path) {
    return *base::parse_request_path("files", path.native());
}
using namespace std::chrono_literals;
using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;
using Json = nlohmann::json;

std::vector<std::uint8_t> test_model(const std::string& name) {
    return xor_stream::testing::read_file(fs::path(TAVO_TEST_MODELS_DIR) / (name + ".onnx"));
}

// The entry names and contents of a stored archive.
std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    std::vector<std::pair<std::string, std::string>> out;
    if (archive == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (st.size > 0) zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out.emplace_back(st.name, std::move(data));
    }
    zip_close(archive);
    zip_error_fini(&error);
    return out;
}

// The model folders are the process's once installed, so every test of the binary shares
// one set, alive as long as the process and removed at its exit.
const ml::testing::ModelRoots& model_roots() {
    static const ml::testing::ModelRoots roots;
    static const bool added = [] {
        roots.add_bytes("rotation", test_model("rotation"));
        roots.add_bytes("edit_cluster_embedding", test_model("edit_cluster"));
        return true;
    }();
    (void)added;
    return roots;
}

class EditInference : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("edit-inference-{}", ::getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);

        // The packed style, cached as the trained model the request names.
        style_package::testing::PackageFields fields;
        fields.onnx_model = test_model("colour_v1");
        fields.pre_applied_parameters = xmp::testing::xmp_doc(
            "crs:ProcessVersion=\"11.0\" tavo_core:StyleYear=\"2023\"",
            "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li>"
            "</rdf:Seq></crs:ToneCurvePV2012>");
        fields.version_string = "1.2.0";
        for (const auto& [style, sharelink] :
             {std::pair{style_, sharelink_}, std::pair{other_style_, other_sharelink_}}) {
            const auto packed =
                operators::edit::user_model_cache_path(workspace(), style, sharelink);
            fs::create_directories(packed.parent_path());
            xor_stream::testing::write_obfuscated(
                packed, style_package::testing::build_style_package(fields));
        }

        // A shoot of generated DNGs, each with a sidecar that names its image id.
        fs::create_directories(shoot());
        for (int n = 1; n <= 2; ++n) {
            libraw::testing::DngLayout layout;
            layout.raw_width = 320;
            layout.raw_height = 240;
            jaypeg::PixelImage preview{
                std::vector<std::uint8_t>(300 * 200 * 3, static_cast<std::uint8_t>(60 * n)),
                std::nullopt, 300, 200, 3};
            layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
            layout.jpeg_width = 300;
            layout.jpeg_height = 200;
            layout.date_time_original = fmt::format("2023:08:15 12:00:0{}", n);
            libraw::testing::write_file(photo(n), libraw::testing::make_dng(layout).bytes);
            image_ids_.push_back(base::Uuid::new_v4());
            std::ofstream(fs::path(photo(n)).replace_extension("xmp")) << xmp::testing::xmp_doc(
                fmt::format("tavo_core:ImageId=\"{}\"", image_ids_.back().to_hyphenated()));
        }

        fake_.act_as_object_store();
        consent(true);
        for (std::size_t i = 0; i < image_ids_.size(); ++i) {
            fake_.on("GET", "/api/inference-upload/" + image_ids_[i].to_hyphenated(),
                     FakeReply::json(200, fmt::format(R"({{"data":{{"type":"uploads","id":"u",)"
                                                      R"("attributes":{{"upload-url":)"
                                                      R"("{}/store/{}.zip?X-Sig=s"}}}}}})",
                                                      fake_.base_url(), i + 1)));
        }
        auth_.set({"tok", "1", "user"});
        auto session = cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(fake_.base_url()).value()), auth_,
            std::nullopt);
        ASSERT_TRUE(session.ok()) << session.error().chain();
        session_ = std::make_shared<const cloud::Session>(std::move(*session));
    }
    void TearDown() override {
        stop_.request_stop();
        for (auto* pool : {&lanes_, &ml_, &request_}) {
            pool->release();
            pool->join();
        }
        fs::remove_all(dir_);
    }

    void consent(bool given) {
        fake_.on("GET", "/api/user",
                 FakeReply::json(200, fmt::format(R"({{"data":{{"type":"users","id":"u-1",)"
                                                  R"("attributes":{{"preferences":)"
                                                  R"({{"opt-in-image-data-collection":{}}}}}}}}})",
                                                  given)));
    }

    // Starts the inference of both photos with the upload flag on; the completion events
    // and the increments it sent.
    std::pair<std::vector<Json>, std::size_t> infer(AppState& state) {
        auto events = notifier_->sender().subscribe();
        operators::edit::EditInferenceParameters request;
        request.styles =
            operators::edit::EditInferenceStyle{style_, sharelink_, std::nullopt, std::nullopt};
        request.files = {checked(photo(1)), checked(photo(2))};
        request.online = false;
        operators::edit::InferenceRequestContext context;
        context.authorization = "Bearer tok";
        context.flags.insert(
            feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::UploadEditInference));
        context.session = session_;
        auto started = base::spawn_task(
            request_.executor(), state.edit->infer_edit(std::move(request), std::move(context)),
            "infer_edit");
        auto start = started.wait_for(20s);
        EXPECT_TRUE(start && start->ok()) << (start ? start->error().chain() : "no answer");

        std::vector<Json> completions;
        std::size_t increments = 0;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = events.try_recv();
            if (!got.ok()) {
                if (!completions.empty()) break;
                std::this_thread::sleep_for(20ms);
                continue;
            }
            if (got->name == "edit_inference_increment") ++increments;
            if (got->name == "edit_inference_completed") {
                completions.push_back(
                    Json::parse(http::serialize_jsonapi_document(got->document))["data"]);
            }
        }
        // Nothing further once it completed.
        std::this_thread::sleep_for(200ms);
        for (;;) {
            auto got = events.try_recv();
            if (!got.ok()) break;
            EXPECT_NE(got->name, "edit_inference_completed");
        }
        return {completions, increments};
    }

    fs::path workspace() const { return dir_ / "edit"; }
    fs::path shoot() const { return dir_ / "shoot"; }
    fs::path photo(int n) const { return shoot() / fmt::format("IMG_000{}.dng", n); }

    base::Result<AppState> build() {
        StartupSettings s;
        s.database = dir_ / "db" / "data.db";
        s.cover_cache_path = dir_ / "covers";
        s.ai_thumbs_path = dir_ / "ai-upload";
        s.log_path = dir_ / "logs";
        s.model_delivery.roots.user_data_dir = model_roots().dirs().user_data_dir;
        s.model_delivery.roots.binary_dir = model_roots().dirs().binary_dir;
        auto env = std::make_shared<EditEnvironment>();
        env->edit_workspace_dir = workspace();
        env->derived_data_dir = workspace() / "derived-data";
        env->converter = std::make_shared<edit::ProgramDngConverter>(TAVO_DNG_CONVERT_BINARY, 2min);
        s.edit_environment = env;
        return build_routes(
            s, RouteBuildInputs{capabilities_, notifier_, request_.executor(), ml_.executor(),
                                lanes_.executor(), stop_.token(), std::nullopt});
    }

    fs::path dir_;
    base::Uuid style_ = base::Uuid::new_v4();
    base::Uuid sharelink_ = base::Uuid::new_v4();
    base::Uuid other_style_ = base::Uuid::new_v4();
    base::Uuid other_sharelink_ = base::Uuid::new_v4();
    std::vector<base::Uuid> image_ids_;
    FakeCloud fake_;
    cloud::AuthStore auth_;
    std::shared_ptr<const cloud::Session> session_;
    base::StopSource stop_;
    std::shared_ptr<capabilities::Capabilities> capabilities_ =
        std::make_shared<capabilities::Capabilities>(capabilities::PlatformInfo{});
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(stop_.token());
    base::ThreadPool request_{"test-request", 2};
    base::ThreadPool ml_{"test-ml", 2};
    base::ThreadPool lanes_{"test-lanes", 1};
};

TEST_F(EditInference, OneCompletionEverySidecarWrittenAndEveryPhotoUploaded) {
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().chain();
    const auto [completions, increments] = infer(*state);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0]["id"], style_.to_hyphenated());
    EXPECT_EQ(completions[0]["attributes"]["inference_succeeded"], true);
    EXPECT_EQ(increments, 2u);

    for (int n = 1; n <= 2; ++n) {
        std::ifstream in(fs::path(photo(n)).replace_extension("xmp"));
        const std::string sidecar{std::istreambuf_iterator<char>(in), {}};
        EXPECT_NE(sidecar.find(style_.to_hyphenated()), std::string::npos) << n;
        EXPECT_NE(sidecar.find("Temperature"), std::string::npos) << n;
    }

    // The consumer uploads after the run; each photo's archive arrives.
    for (int n = 1; n <= 2; ++n) {
        std::optional<std::string> stored;
        for (int i = 0; i < 1000 && !stored; ++i) {
            stored = fake_.object(fmt::format("/store/{}.zip", n));
            if (!stored) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(stored) << "no image.zip for photo " << n;
        const auto entries = zip_entries(*stored);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].first, "image.dng");
        EXPECT_FALSE(entries[0].second.empty());
        EXPECT_EQ(entries[1].first, "image.xmp");
        EXPECT_NE(entries[1].second.find(style_.to_hyphenated()), std::string::npos);
        EXPECT_EQ(entries[2].first, "image.json");
        const auto description = Json::parse(entries[2].second);
        EXPECT_EQ(description["image_id"], image_ids_[n - 1].to_hyphenated());
        EXPECT_EQ(description["style_id"], style_.to_hyphenated());
        EXPECT_EQ(description["parameters"]["style_id"], style_.to_hyphenated());
    }
}

// Photos leave the machine only with the account's consent, whatever the flag says.
TEST_F(EditInference, WithoutConsentNothingIsUploaded) {
    consent(false);
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().chain();
    const auto [completions, increments] = infer(*state);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0]["attributes"]["inference_succeeded"], true);
    std::this_thread::sleep_for(300ms);
    for (const auto& r : fake_.requests()) {
        EXPECT_NE(r.method, "PUT") << r.target;
        EXPECT_EQ(r.target.find("inference-upload"), std::string::npos);
    }
}

// The completion events until `count` arrived (or two minutes passed), by style id.
std::map<std::string, Json> completions_of(base::broadcast::Receiver<sse::SseEvent>& events,
                                           std::size_t count) {
    std::map<std::string, Json> out;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        auto got = events.try_recv();
        if (!got.ok()) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        if (got->name != "edit_inference_completed") continue;
        auto data = Json::parse(http::serialize_jsonapi_document(got->document))["data"];
        out[data["id"].get<std::string>()] = data["attributes"];
    }
    return out;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A second inference cancels the first, which writes nothing; cancelling the one that runs
// answers true once, and it writes nothing either.
TEST_F(EditInference, ANewInferenceOrACancelStopsTheRunningOne) {
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto events = notifier_->sender().subscribe();
    const auto start = [&](base::Uuid style, base::Uuid sharelink) {
        operators::edit::EditInferenceParameters request;
        request.styles = operators::edit::EditInferenceStyle{style, sharelink, std::nullopt, true};
        request.files = {checked(photo(1)), checked(photo(2))};
        auto started = base::spawn_task(request_.executor(),
                                        state->edit->infer_edit(std::move(request), {}), "infer");
        auto r = started.wait_for(20s);
        ASSERT_TRUE(r && r->ok());
    };
    start(style_, sharelink_);
    start(other_style_, other_sharelink_);
    auto both = completions_of(events, 2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[style_.to_hyphenated()]["inference_succeeded"], false);
    EXPECT_EQ(both[other_style_.to_hyphenated()]["inference_succeeded"], true);
    for (int n = 1; n <= 2; ++n) {
        const auto sidecar = read_text(fs::path(photo(n)).replace_extension("xmp"));
        EXPECT_NE(sidecar.find(other_style_.to_hyphenated()), std::string::npos) << n;
        EXPECT_EQ(sidecar.find(style_.to_hyphenated()), std::string::npos) << n;
    }

    const auto before = read_text(fs::path(photo(1)).replace_extension("xmp"));
    start(style_, sharelink_);
    const auto cancel = [&] {
        auto task =
            base::spawn_task(request_.executor(), state->edit->cancel_edit_inference(), "cancel");
        return task.wait_for(20s).value_or(base::Result<bool>(false)).value_or(false);
    };
    EXPECT_TRUE(cancel());
    EXPECT_FALSE(cancel());
    auto cancelled = completions_of(events, 1);
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[style_.to_hyphenated()]["inference_succeeded"], false);
    EXPECT_EQ(read_text(fs::path(photo(1)).replace_extension("xmp")), before);
}

TEST_F(EditInference, ARequestWithoutStylesStartsNothing) {
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().chain();
    operators::edit::EditInferenceParameters request;
    request.styles = std::vector<operators::edit::EditInferenceStyle>{};
    request.files = {checked(photo(1))};
    auto started = base::spawn_task(request_.executor(),
                                    state->edit->infer_edit(std::move(request), {}), "infer_edit");
    auto start = started.wait_for(20s);
    ASSERT_TRUE(start);
    ASSERT_FALSE(start->ok());
    EXPECT_EQ(start->error().message(), "No styles provided for edit inference");
}

}  // namespace
}  // namespace tavo::engine::lib
