#pragma once
// The gate in front of a styled preview or thumbnail: whether the photo's render in the
// asked style can be served now, and queueing it with the styled-render service when not.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"
#include "engine/meta/metadata_read.hpp"
#include "engine/operators/styled_render.hpp"

namespace tavo::engine::operators {

// How a styled image became available.
enum class StyledReady {
    Existing,   // the render is among the photo's files as they were read
    AfterWait,  // it was made while waiting: the caller reads the photo again
};

// Asks for the photo's render in `style`. A render on file answers at once. A photo with no
// file of its own to render from fails with 422 "style {} cannot be produced for asset {}".
// Otherwise the render is queued with `service` and the request fails with 202 "styled
// render for asset {} is still being generated"; without a service nothing can render it,
// which is the 422.
boost::asio::awaitable<base::Result<StyledReady>> queue_styled_request(
    std::shared_ptr<StyledRenderQueue> service, base::Uuid project_id, meta::AssetWithFiles asset,
    data::PreEditStyle style);

// The gate as the assets operator calls it: project id, photo with files, style.
using StyledGate = std::function<boost::asio::awaitable<base::Result<StyledReady>>(
    base::Uuid, meta::AssetWithFiles, data::PreEditStyle)>;

}  // namespace tavo::engine::operators
