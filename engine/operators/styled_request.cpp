/*
 * Answers with an error built from the style's and the asset's ids alone; the project and the kind
 * of request have no influence on it.
 */
#include "engine/operators/styled_request.hpp"

#include <fmt/format.h>

namespace tavo::engine::operators {

boost::asio::awaitable<base::Result<StyledReady>> no_styled_render_service(
    base::Uuid, meta::AssetWithFiles asset, data::PreEditStyle style, data::StyledRequestKind) {
    co_return base::Error(
        fmt::format("style {} cannot be produced for asset {}", style.style_id.to_hyphenated(),
                    asset.asset.id.to_hyphenated()),
        422);
}

}  // namespace tavo::engine::operators
