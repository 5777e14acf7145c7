// The assets operator's record of the photo the user is looking at.

#include <utility>

#include "base/log.hpp"
#include "engine/operators/assets.hpp"

namespace tavo::engine::operators {
namespace {
// Hands the client's current photo and its window to the shared priority, with a callback that
// passes them to the styled render service and reports how many requests changed. The priority
// answers whether it accepted this sequence number. An accepted call then posts a prerender of the
// same window to the blocking pool, provided the service and the pool are there.
constexpr const char* kTarget = "tavo_revera_engin::operators::assets";
}

boost::asio::awaitable<void> AssetsOperator::active_asset(
    base::Uuid project_id, base::Uuid asset_id, std::vector<base::Uuid> window, std::uint64_t seq,
    std::shared_ptr<base::BlockingPool> blocking) const {
    auto priority = active_asset_priority_;
    auto service = styled_render_;
    features::ActiveAssetPriority::Demote demote;
    if (service && service->set_window) {
        demote = [service](const base::Uuid& asset, const std::vector<base::Uuid>& all) {
            const std::size_t changed = service->set_window(asset, all);
            if (changed > 0) {
                TAVO_DEBUG(kTarget, "Demoted {} styled request(s) the client has moved away from",
                           changed);
            }
            return changed;
        };
    }
    // Passed without a move, because the posted job below still needs the window after this await.
    const bool accepted =
        co_await priority->set_active_asset(asset_id, window, seq, std::move(demote));
    if (!accepted || !service || !service->prerender_active_window || !blocking) co_return;
    // Started outside every lock of the priority, and never waited for.
    blocking->post([service, project_id, asset_id, window = std::move(window)] {
        service->prerender_active_window(project_id, asset_id, window);
    });
}

}  // namespace tavo::engine::operators
