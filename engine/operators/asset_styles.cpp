/*
 * Stores a batch of style changes through one connection and reports how many rows were written
 * and which photos had none. The batch is split into a list of ids, used to pick the connection,
 * and a list of pairs for the query, both in request order.
 */
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "engine/operators/assets.hpp"
#include "query/assets.hpp"

namespace tavo::engine::operators {

base::Result<SetStylesOutcome> AssetsOperator::set_styles(
    std::span<const StyleUpdate> updates) const {
    base::log::Span span(base::log::Level::Info, "tavo_revera_engin::operators::assets",
                         "set_styles");
    std::vector<base::Uuid> ids;
    ids.reserve(updates.size());
    std::vector<std::pair<base::Uuid, std::optional<data::PreEditStyle>>> styles;
    styles.reserve(updates.size());
    for (const auto& update : updates) {
        ids.push_back(update.asset_id);
        styles.emplace_back(update.asset_id, update.style);
    }
    TAVO_TRY(auto conn, conn_for_list(ids));
    // An empty batch has no first photo to check, and `front()` on an empty list is undefined,
    // hence the test.
    if (!ids.empty()) TAVO_TRY_VOID(ensure_asset_project_writable(*conn, ids.front()));
    auto written = query::assets::set_styles(*conn, styles);
    if (!written.ok()) return std::move(written).error().context("Failed to set asset styles");
    SetStylesOutcome outcome;
    outcome.skipped = std::move(written->missing);
    outcome.applied = static_cast<std::uint64_t>(written->changed);
    return outcome;
}

}  // namespace tavo::engine::operators
