#include "edit/training/upload.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "edit/training/manifest.hpp"
#include "xmp/training_upload.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

struct Finished {
    Result<AssetUploadRequest> result;
};

boost::asio::awaitable<Result<AssetUploadRequest>> upload_one(
    cloud::SharelinkRequiredAsset required, std::shared_ptr<const LocalAssets> local,
    SingleAssetUpload upload, base::StopToken stop) {
    const auto found = local->find(required.asset_id);
    if (found == local->end()) co_return Error("Failed to get local asset info for require asset");
    AssetUploadRequest request{required.upload_url, found->second.path};
    for (int attempt = 1;; ++attempt) {
        if (stop.stop_requested()) co_return Error(kUploadCancelled);
        auto uploaded = co_await upload(request);
        if (uploaded.ok()) co_return request;
        if (attempt > kUploadRetries) {
            // The last error is not kept: the warnings before carry each attempt's.
            co_return Error::format("Failed to upload asset after {} attempts", kUploadRetries);
        }
        TAVO_WARN(kStyleTarget, "Failed to upload asset '{}' on attempt {}: {}",
                  found->second.path.native(), attempt, uploaded.error().chain());
    }
}

// The body of one PUT, read from the blocking upload's stream as the request sends it.
class CloudAssetUploadApi final : public xmp::AssetUploadApi {
  public:
    CloudAssetUploadApi(std::shared_ptr<const cloud::CloudApi> cloud,
                        boost::asio::any_io_executor executor, base::StopToken stop)
        : cloud_(std::move(cloud)), executor_(std::move(executor)), stop_(std::move(stop)) {}

    Result<void> upload_asset(std::string url, std::string content_type,
                              std::uint64_t content_length, xmp::UploadBodyStream& body) override {
        auto parsed = boost::urls::parse_uri(url);
        if (!parsed) return Error::format("Invalid upload location: {}", parsed.error().message());
        cloud::http::ChunkSource source =
            [&body, stop = stop_]() -> boost::asio::awaitable<Result<std::optional<std::string>>> {
            if (stop.stop_requested()) co_return Error(kUploadCancelled);
            auto chunk = body.next();
            if (!chunk.ok()) co_return std::move(chunk).error();
            if (!chunk->has_value()) co_return std::optional<std::string>();
            co_return std::optional<std::string>(std::string((*chunk)->begin(), (*chunk)->end()));
        };
        // The request runs on a strand of its own, so that a cancel can be emitted into it
        // from here while it waits on the service.
        const auto strand = boost::asio::make_strand(executor_);
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        auto sent = boost::asio::co_spawn(
            strand,
            cloud_->upload_asset(boost::urls::url(*parsed), std::move(content_type), content_length,
                                 std::move(source)),
            boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
        bool cancelled = false;
        while (sent.wait_for(kStopPoll) != std::future_status::ready) {
            if (!cancelled && stop_.stop_requested()) {
                cancelled = true;
                boost::asio::post(
                    strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
            }
        }
        try {
            auto result = sent.get();
            if (cancelled && !result.ok()) return Error(kUploadCancelled);
            return result;
        } catch (const std::exception& e) {
            if (cancelled) return Error(kUploadCancelled);
            return Error::format("Asset upload ended abnormally: {}", e.what());
        }
    }

  private:
    // How often a waiting upload looks at the stop signal.
    static constexpr std::chrono::milliseconds kStopPoll{50};
    std::shared_ptr<const cloud::CloudApi> cloud_;
    boost::asio::any_io_executor executor_;
    base::StopToken stop_;
};

}  // namespace

boost::asio::awaitable<std::vector<Result<AssetUploadRequest>>> upload_training_assets(
    std::vector<cloud::SharelinkRequiredAsset> required, std::shared_ptr<const LocalAssets> local,
    SingleAssetUpload upload, std::size_t in_flight, AssetUploadFinished on_finished,
    base::StopToken stop) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::mpsc::unbounded<Finished>();
    std::vector<Result<AssetUploadRequest>> results;
    results.reserve(required.size());
    if (in_flight == 0) in_flight = 1;
    std::size_t next = 0;
    std::size_t running = 0;
    auto start_next = [&] {
        auto body = [asset = std::move(required[next]), local, upload, tx,
                     stop]() mutable -> boost::asio::awaitable<void> {
            auto result = co_await upload_one(std::move(asset), std::move(local), std::move(upload),
                                              std::move(stop));
            tx.try_send(Finished{std::move(result)});
        };
        (void)base::spawn_task(ex, std::move(body), "training asset upload");
        ++next;
        ++running;
    };
    while (next < required.size() && running < in_flight) start_next();
    while (running != 0) {
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) {
            // An upload task ended without its result (its executor went away): each asset
            // still out counts as failed.
            while (running-- != 0) {
                results.emplace_back(Error("Training asset upload was lost"));
                if (on_finished) on_finished(results.back());
            }
            break;
        }
        --running;
        results.push_back(std::move(got).value().result);
        if (on_finished) on_finished(results.back());
        if (next < required.size() && !stop.stop_requested()) start_next();
    }
    // Stopped: the assets never started fail as cancelled.
    while (results.size() < required.size()) {
        results.emplace_back(Error(kUploadCancelled));
        if (on_finished) on_finished(results.back());
    }
    co_return results;
}

SingleAssetUpload cloud_asset_upload(std::shared_ptr<const cloud::CloudApi> cloud,
                                     std::shared_ptr<base::BlockingPool> blocking,
                                     boost::asio::any_io_executor executor, base::StopToken stop) {
    return [cloud = std::move(cloud), blocking = std::move(blocking),
            executor = std::move(executor), stop = std::move(stop)](
               const AssetUploadRequest& request) -> boost::asio::awaitable<Result<void>> {
        auto job = [cloud, executor, stop, url = std::string(request.upload_url.buffer()),
                    path = request.path]() -> Result<void> {
            CloudAssetUploadApi api(cloud, executor, stop);
            xmp::TrainingUploadAsset asset{url, path, std::nullopt, std::nullopt};
            return xmp::upload_training_asset(api, asset, nullptr);
        };
        co_return co_await base::run_blocking(*blocking, std::move(job), "training asset upload");
    };
}

}  // namespace tavo::edit::training
