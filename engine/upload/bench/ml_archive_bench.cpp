// How fast a training archive leaves the engine: one 8 MB tar of previews, its upload URL
// asked of a fake cloud service and its bytes PUT to a fake object store, both on
// loopback, through the progress-reporting body the real upload uses.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"
#include "engine/upload/ml_archive.hpp"

namespace {

using namespace tavo;
using namespace tavo::engine::upload;
namespace fs = std::filesystem;

constexpr int kMembers = 8;
constexpr std::size_t kMemberBytes = 1'000'000;

void BM_MlArchiveUpload(benchmark::State& state) {
    auto folder = PrivateTempFolder::create({});
    if (!folder.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    auto builder = MlArchiveBuilder::start(folder->path());
    // Previews are compressed already: random bytes stand for them.
    std::mt19937 random(7);
    std::string bytes(kMemberBytes, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    for (int n = 0; n < kMembers; ++n) {
        data::Asset asset;
        asset.id = base::Uuid::new_v4();
        (void)builder->add(fmt::format("{}.jpg", asset.id.to_hyphenated()), bytes, asset);
    }
    auto archive = builder->finish();
    if (!archive.ok()) {
        state.SkipWithError("no archive");
        return;
    }
    const auto size = fs::file_size(archive->path);

    cloud::testing::FakeCloud api;
    cloud::testing::FakeCloud store;
    store.act_as_object_store();
    const auto project = base::Uuid::new_v4();
    api.answer("GET", "/api/ml-data-upload/" + project.to_hyphenated(),
               [&store](const cloud::testing::SeenRequest&) {
                   return cloud::testing::FakeReply::json(
                       200, fmt::format(R"({{"data":{{"type":"uploads","id":"u","attributes":)"
                                        R"({{"upload-url":"{}/ml/0.tar?X-Sig=1"}}}}}})",
                                        store.base_url()));
               });
    cloud::AuthStore auth;
    auth.set({"tok", "1", "u"});
    MlArchiveContext context;
    context.cloud = std::make_shared<const cloud::Session>(
        cloud::Session::create(boost::urls::url(api.base_url()), auth, std::nullopt).value());
    context.blocking = std::make_shared<base::BlockingPool>("bench", 2);

    for (auto _ : state) {
        auto sent = cloud::testing::run_sync(
            upload_ml_images_tar(context, project, archive->path, kPreviewVersion));
        if (!sent.ok()) {
            state.SkipWithError(sent.error().chain().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The fake store keeps every request's body: a bounded number of rounds keeps its memory
// bounded too.
BENCHMARK(BM_MlArchiveUpload)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
