#include "engine/operators/styled_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"

namespace tavo::engine::operators {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::styled_render";

bool renderable_source(const data::File& file) {
    if (file.style_id) return false;
    return file.file_type == data::FileType::RAW || file.file_type == data::FileType::JPEG ||
           file.file_type == data::FileType::HEIF;
}

}  // namespace

boost::asio::awaitable<base::Result<StyledReady>> queue_styled_request(
    std::shared_ptr<StyledRenderQueue> service, base::Uuid project_id, meta::AssetWithFiles asset,
    data::PreEditStyle style) {
    const auto started = std::chrono::steady_clock::now();
    const auto asset_id = asset.asset.id.to_hyphenated();
    const auto style_id = style.style_id.to_hyphenated();
    const auto log_outcome = [&](const char* outcome,
                                 std::chrono::steady_clock::time_point checked) {
        const auto ms = [](auto d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        TAVO_DEBUG(kTarget,
                   "styled request: asset={} style={} producible_check_ms={} queue_ms={} "
                   "outcome={}",
                   asset_id, style_id, ms(checked - started),
                   ms(std::chrono::steady_clock::now() - checked), outcome);
    };

    const bool on_file = std::any_of(asset.files.begin(), asset.files.end(), [&](const auto& f) {
        return f.style_id && *f.style_id == style.style_id;
    });
    if (on_file) {
        log_outcome("ready", std::chrono::steady_clock::now());
        co_return StyledReady::Existing;
    }
    const bool producible = service != nullptr &&
                            std::any_of(asset.files.begin(), asset.files.end(), renderable_source);
    const auto checked = std::chrono::steady_clock::now();
    const auto not_producible = [&] {
        return base::Error(
            fmt::format("style {} cannot be produced for asset {}", style_id, asset_id), 422);
    };
    if (!producible) co_return not_producible();
    TAVO_INFO(kTarget, "Queueing styled {} request: asset={} style={}", "render", asset_id,
              style_id);
    auto requests = service->requests();
    const auto sent = requests.try_send(
        StyledRenderRequest{project_id, asset.asset.id, style.style_id, style.model_id, false});
    // A service that no longer takes requests will never render this one.
    if (sent == base::SendStatus::Closed) co_return not_producible();
    log_outcome("queued", checked);
    co_return base::Error(
        fmt::format("styled render for asset {} is still being generated", asset_id), 202);
}

}  // namespace tavo::engine::operators
