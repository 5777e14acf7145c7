// Where a style's edit model comes from and how it is loaded: the cache layout, the
// download before the load, the one re-fetch of a cached file that does not load, and the
// wait for a download of the same style that is already running.

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "edit/style/cloud_client.hpp"
#include "engine/operators/edit/model_sources.hpp"
#include "ml/edit/packed_model.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using cloud::testing::FakeReply;
using ::testing::StartsWith;

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EditModelSources : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        handles_.cloud = tavo::edit::style::build_cloud_http_client(
                             {cloud_.base_url() + "/", std::nullopt}, "tok")
                             .value();
        handles_.notifier = sse::SseNotifier::create(base::StopToken{});
        handles_.blocking = std::make_shared<base::BlockingPool>("model-sources-test", 2);
        handles_.downloads = std::make_shared<edit::JobHandles>();
        // Files that start with "GOOD" load; anything else is a broken model.
        handles_.load_file = [this](const fs::path& path, std::string_view label,
                                    bool) -> base::Result<EditModel> {
            ++loads_;
            if (text_of(path).rfind("GOOD", 0) == 0) return EditModel{};
            return base::Error("bad model").context(fmt::format("Failed to load {}", label));
        };
        events_.emplace(handles_.notifier->sender().subscribe());
    }
    void TearDown() override {
        work_.reset();
        for (auto& t : threads_) t.join();
    }
    base::Result<EditModel> load(edit::EditModelSource source, bool force = false) {
        return base::spawn_task(
                   ioc_.get_executor(),
                   load_edit_model_with_recovery(std::move(source), force, false, handles_), "load")
            .wait();
    }
    edit::RemoteUserEditModel user() const {
        return {style_, sharelink_, edit::user_model_cache_path(dir_.path(), style_, sharelink_)};
    }
    std::string model_target() const {
        return "/api/select/projects/" + style_.to_hyphenated() + "/relationships/sharelinks/" +
               sharelink_.to_hyphenated() + "/model";
    }
    void put(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static FakeReply served(const std::string& bytes) {
        FakeReply r;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.body = bytes;
        return r;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto e = events_->try_recv(); e.ok(); e = events_->try_recv())
            out.push_back(e.value().name);
        return out;
    }

    base::log::ScopedCapture capture_;
    base::testing::TempDir dir_{"model-sources"};
    cloud::testing::FakeCloud cloud_;
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    edit::EditModelHandles handles_;
    std::optional<base::broadcast::Receiver<sse::SseEvent>> events_;
    std::atomic<int> loads_{0};
    base::Uuid style_ = base::Uuid::new_v4();
    base::Uuid sharelink_ = base::Uuid::new_v4();
};

TEST_F(EditModelSources, CacheLayoutAndDescriptions) {
    const auto version = base::Uuid::new_v4();
    const auto root = dir_.path();
    EXPECT_EQ(edit::user_model_cache_path(root, style_, sharelink_),
              root / "models" / style_.to_hyphenated() / (sharelink_.to_hyphenated() + ".nml"));
    EXPECT_EQ(edit::artist_model_cache_path(root, style_, version),
              root / "models" / style_.to_hyphenated() / version.to_hyphenated() / "model.nml");
    EXPECT_FALSE(edit::is_user_model_cached(root, style_, sharelink_));
    put(user().cache_path, "GOOD");
    EXPECT_TRUE(edit::is_user_model_cached(root, style_, sharelink_));

    const std::vector<std::pair<edit::EditModelSource, std::string>> cases{
        {edit::LocalEditModel{"/m/a.nml"}, "local model"},
        {user(), "downloaded model"},
        {edit::RemoteArtistEditModel{style_, version, "/c/model.nml"}, "downloaded CDN model"},
    };
    for (const auto& [source, label] : cases) EXPECT_EQ(edit::kind_label(source), label);
    EXPECT_EQ(debug_text(cases[0].first), R"(Local { path: "/m/a.nml" })");
    EXPECT_EQ(debug_text(cases[2].first),
              fmt::format(
                  R"(RemoteArtist {{ style_id: {}, version_id: {}, cache_path: "/c/model.nml" }})",
                  style_.to_hyphenated(), version.to_hyphenated()));
}

TEST_F(EditModelSources, AMissingModelIsDownloadedThenLoaded) {
    style_package::testing::PackageFields fields;
    fields.onnx_model = std::vector<std::uint8_t>{1, 2, 3};
    fields.pre_applied_parameters = "<x/>";
    const auto packed =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    cloud_.on("GET", model_target(), served(std::string(packed.begin(), packed.end())));
    // What the download stores is a packed model; the test loader takes any file there.
    handles_.load_file = [this](const fs::path& path, std::string_view,
                                bool) -> base::Result<EditModel> {
        ++loads_;
        if (fs::exists(path)) return EditModel{};
        return base::Error("no file");
    };
    auto r = load(user());
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(fs::file_size(user().cache_path), packed.size());
    EXPECT_EQ(loads_.load(), 1);
    const auto names = event_names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), "edit_model_download_progress");
    EXPECT_EQ(names.back(), "edit_model_download_completed");
    EXPECT_EQ(cloud_.last()->header("authorization"), "Bearer tok");

    // A body that is no packed model is not cached: the failure is announced, and the load
    // that follows finds no file, with nothing to recover.
    const auto other = base::Uuid::new_v4();
    const edit::RemoteUserEditModel fresh{style_, other,
                                          edit::user_model_cache_path(dir_.path(), style_, other)};
    cloud_.on("GET",
              "/api/select/projects/" + style_.to_hyphenated() + "/relationships/sharelinks/" +
                  other.to_hyphenated() + "/model",
              served("not a model"));
    auto refused = load(fresh);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().chain(), StartsWith("Failed to load edit model during inference"));
    EXPECT_FALSE(fs::exists(fresh.cache_path));
    EXPECT_EQ(event_names().back(), "edit_model_download_completed");
    EXPECT_FALSE(capture_->contains(base::log::Level::Warn, "failed to load; deleting"));
    EXPECT_TRUE(
        capture_->contains(base::log::Level::Warn, "Failed to download model for Edit style"));
}

TEST_F(EditModelSources, ACorruptCachedModelIsFetchedAgainOnce) {
    put(user().cache_path, "BROKEN");
    cloud_.on("GET", model_target(), FakeReply::empty(404));
    auto r = load(user());
    ASSERT_FALSE(r.ok());
    // The cached file was deleted, the forced re-fetch failed (announced), and the second
    // load found nothing: no third attempt.
    EXPECT_THAT(r.error().chain(),
                StartsWith("Failed to load edit model after corrupt-cache re-fetch"));
    EXPECT_TRUE(capture_->contains(
        base::log::Level::Warn,
        fmt::format("Cached edit model at {} failed to load; deleting and re-fetching once",
                    user().cache_path.string())));
    EXPECT_EQ(loads_.load(), 2);
    EXPECT_EQ(cloud_.request_count(), 1u);
    EXPECT_FALSE(fs::exists(user().cache_path));

    // A forced load is not recovered, and a local model is never deleted.
    loads_ = 0;
    put(user().cache_path, "BROKEN");
    auto forced = load(user(), /*force=*/true);
    ASSERT_FALSE(forced.ok());
    EXPECT_THAT(forced.error().chain(), StartsWith("Failed to load edit model during inference"));
    EXPECT_EQ(loads_.load(), 1);
    const auto local = dir_.path() / "local.nml";
    put(local, "BROKEN");
    auto kept = load(edit::LocalEditModel{local});
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().chain(),
              "Failed to load edit model during inference: Failed to load local model: bad model");
    EXPECT_EQ(text_of(local), "BROKEN");
}

TEST_F(EditModelSources, ACachedModelLoadsWithoutAskingAnyone) {
    put(user().cache_path, "GOOD");
    ASSERT_TRUE(load(user()).ok());
    EXPECT_EQ(cloud_.request_count(), 0u);
    EXPECT_TRUE(event_names().empty());
}

TEST_F(EditModelSources, AnArtistModelNeedsTheModelFetcher) {
    const auto version = base::Uuid::new_v4();
    const edit::RemoteArtistEditModel artist{
        style_, version, edit::artist_model_cache_path(dir_.path(), style_, version)};
    put(artist.cache_path, "GOOD");
    // Forced while the fetcher is gone: the cached file loads, and the load still fails.
    auto r = load(artist, /*force=*/true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              "Failed to download edit model during inference: Failed to send request for "
              "downloadable style model");
    // Only the first progress event went out: no completion for a fetcher that is gone.
    EXPECT_EQ(event_names(), std::vector<std::string>{"edit_model_download_progress"});

    // A fetcher that answers with an error: announced, and the load goes on.
    auto [tx, rx] = base::mpsc::bounded<tavo::edit::style::StyleResourceRequest>(10);
    handles_.model_fetcher = tx;
    std::thread fetcher([rx = std::move(rx)]() mutable {
        auto request = rx.recv();
        if (request.ok()) request.value().reply.send(base::Error("HTTP 500"));
    });
    auto answered = load(artist, /*force=*/true);
    fetcher.join();
    ASSERT_TRUE(answered.ok()) << answered.error().chain();
    const auto names = event_names();
    EXPECT_EQ(names, (std::vector<std::string>{"edit_model_download_progress",
                                               "edit_model_download_progress",
                                               "edit_model_download_completed"}));
    EXPECT_TRUE(
        capture_->contains(base::log::Level::Info,
                           fmt::format("Finished downloading model for downloadable style {}/{}",
                                       style_.to_hyphenated(), version.to_hyphenated())));
}

TEST_F(EditModelSources, ALoadWaitsForTheStylesRunningDownload) {
    // Another download of the style is running; it puts the file in place when it ends.
    const auto path = user().cache_path;
    auto other = [this, path]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(200));
        co_await timer.async_wait(boost::asio::use_awaitable);
        put(path, "GOOD");
    };
    {
        std::lock_guard lock(handles_.downloads->mu);
        handles_.downloads->value[style_] = std::make_shared<base::TaskHandle<void>>(
            base::spawn_task(ioc_.get_executor(), std::move(other), "other download"));
    }
    auto r = load(user());
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(
        capture_->contains(base::log::Level::Info,
                           "Waiting for model to be downloaded for " + style_.to_hyphenated()));
    EXPECT_EQ(cloud_.request_count(), 0u);
    // The style's place is free again afterwards.
    std::lock_guard lock(handles_.downloads->mu);
    EXPECT_EQ(handles_.downloads->value.count(style_), 0u);
}

// The loader runs in a task of its own: what it returns comes back unchanged, and a loader
// that throws fails only this load, with one warning, while the caller's task goes on.
TEST_F(EditModelSources, ALoaderThatThrowsFailsOnlyItsLoad) {
    base::log::ScopedCapture capture;
    auto caller =
        [this](edit::EditModelLoad load) -> boost::asio::awaitable<base::Result<std::string>> {
        auto loaded =
            co_await edit::load_edit_model_in_own_task(ioc_.get_executor(), std::move(load));
        // Still running here: the caller reports what it got.
        co_return loaded.ok() ? std::string("loaded") : loaded.error().chain();
    };
    const edit::EditModelLoad throws = []() -> boost::asio::awaitable<base::Result<EditModel>> {
        throw std::runtime_error("index out of bounds");
        co_return EditModel{};
    };
    const edit::EditModelLoad fails = []() -> boost::asio::awaitable<base::Result<EditModel>> {
        co_return base::Error("Failed to load downloaded model");
    };
    const edit::EditModelLoad works = []() -> boost::asio::awaitable<base::Result<EditModel>> {
        co_return EditModel{};
    };
    auto run = [&](const edit::EditModelLoad& load) {
        auto r = base::spawn_task(ioc_.get_executor(), caller(load), "caller").wait();
        return r.ok() ? *r : "the caller failed: " + r.error().chain();
    };
    EXPECT_THAT(run(throws), StartsWith("Caught panic while downloading edit edit model: "));
    EXPECT_THAT(run(throws), ::testing::HasSubstr("index out of bounds"));
    EXPECT_EQ(capture->count(base::log::Level::Warn), 2u);
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "Caught panic while downloading edit model"));
    EXPECT_EQ(run(fails), "Failed to load downloaded model");
    EXPECT_EQ(run(works), "loaded");
    EXPECT_EQ(capture->count(base::log::Level::Warn), 2u);
}

// The sharelinks document of the fake cloud: each id with its status and creation second.
std::string sharelinks_doc(const std::vector<std::tuple<base::Uuid, std::string, int>>& links) {
    std::string data;
    for (const auto& [id, status, second] : links) {
        data += fmt::format(
            R"({}{{"type":"share_links","id":"{}","attributes":{{"status":"{}",)"
            R"("updated-at":"2025-03-01T10:00:00Z","created-at":"2025-03-01T09:00:0{}Z",)"
            R"("project-version-id":"{}"}}}})",
            data.empty() ? "" : ",", id.to_hyphenated(), status, second,
            base::Uuid::new_v4().to_hyphenated());
    }
    return R"({"data":[)" + data + "]}";
}

// Which file a style's model is taken from, online for editing or for a download, and
// offline; for a catalogue style and for a user style with trained and training versions.
TEST_F(EditModelSources, AModelIsResolvedByStyleKindAndPurpose) {
    const auto root = dir_.path();
    const auto a = base::Uuid::new_v4();
    const auto newest = base::Uuid::new_v4();
    const auto d = base::Uuid::new_v4();
    const auto training = base::Uuid::new_v4();
    const std::string links =
        "/api/select/projects/" + style_.to_hyphenated() + "/relationships/sharelinks";
    cloud_.on("GET", links,
              FakeReply::json(200, sharelinks_doc({{a, "active", 1},
                                                   {newest, "active", 3},
                                                   {training, "training", 5},
                                                   {d, "active", 2}})));
    tavo::edit::style::StyleInfo listed;
    listed.id = base::Uuid::new_v4();
    listed.version_id = base::Uuid::new_v4();
    const std::vector<tavo::edit::style::StyleInfo> artists{listed};
    auto resolve = [&](base::Uuid style, edit::ModelResolution mode) {
        return base::spawn_task(ioc_.get_executor(),
                                resolve_model_location(style, mode, artists, root, handles_.cloud),
                                "resolve")
            .wait();
    };
    auto sharelink_of = [&](edit::ModelResolution mode) -> std::string {
        auto got = resolve(style_, mode);
        if (!got.ok()) return got.error().chain();
        const auto* user = std::get_if<edit::RemoteUserEditModel>(&*got);
        if (user == nullptr) return "not a user model";
        EXPECT_EQ(user->cache_path, edit::user_model_cache_path(root, style_, user->sharelink_id));
        return user->sharelink_id.to_hyphenated();
    };

    // Nothing on disk: the newest active sharelink for both purposes.
    EXPECT_EQ(sharelink_of(edit::ModelResolution::for_editing()), newest.to_hyphenated());
    EXPECT_EQ(sharelink_of(edit::ModelResolution::for_download()), newest.to_hyphenated());
    // Editing prefers the newest one already on disk; a download still takes the newest.
    put(edit::user_model_cache_path(root, style_, a), "GOOD");
    put(edit::user_model_cache_path(root, style_, d), "GOOD");
    EXPECT_EQ(sharelink_of(edit::ModelResolution::for_editing()), d.to_hyphenated());
    EXPECT_EQ(sharelink_of(edit::ModelResolution::for_download()), newest.to_hyphenated());

    // Offline: the file named, or nothing.
    auto offline = resolve(style_, edit::ModelResolution::offline(a));
    ASSERT_TRUE(offline.ok()) << offline.error().chain();
    const auto* local = std::get_if<edit::LocalEditModel>(&*offline);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->path, edit::user_model_cache_path(root, style_, a));
    auto missing = resolve(style_, edit::ModelResolution::offline(newest));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(),
              "Failed to resolve user model offline: The model file was not cached");

    // A catalogue style: its current version online, even with an older one on disk.
    const auto older = base::Uuid::new_v4();
    put(edit::artist_model_cache_path(root, listed.id, older), "GOOD");
    for (const auto mode :
         {edit::ModelResolution::for_editing(), edit::ModelResolution::for_download()}) {
        auto got = resolve(listed.id, mode);
        ASSERT_TRUE(got.ok()) << got.error().chain();
        const auto* artist = std::get_if<edit::RemoteArtistEditModel>(&*got);
        ASSERT_NE(artist, nullptr);
        EXPECT_EQ(artist->version_id, listed.version_id);
    }
    ASSERT_TRUE(resolve(listed.id, edit::ModelResolution::offline(older)).ok());
    auto uncached = resolve(listed.id, edit::ModelResolution::offline(listed.version_id));
    ASSERT_FALSE(uncached.ok());
    EXPECT_EQ(uncached.error().chain(),
              "Failed to resolve artist model offline: The model file was not cached");
    const auto asked = cloud_.requests().size();

    // A style whose versions are all still training, and a listing that fails.
    cloud_.on("GET", links, FakeReply::json(200, sharelinks_doc({{training, "training", 5}})));
    EXPECT_EQ(sharelink_of(edit::ModelResolution::for_editing()),
              "Failed to resolve model sharelink id: Unable to find a sharelink to edit with");
    EXPECT_EQ(
        sharelink_of(edit::ModelResolution::for_download()),
        "Failed to resolve model sharelink id: Unable to find a sharelink for model download");
    cloud_.on("GET", links, FakeReply::empty(500));
    EXPECT_THAT(sharelink_of(edit::ModelResolution::for_download()),
                StartsWith("Failed to resolve model sharelink id: Failed to list sharelinks: "));
    EXPECT_EQ(cloud_.requests().size(), asked + 3);  // offline and catalogue styles ask nothing
}

}  // namespace
}  // namespace tavo::engine::operators
