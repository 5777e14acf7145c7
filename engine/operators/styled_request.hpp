#pragma once
// The gate in front of a styled preview or thumbnail, and the other ways the operators
// reach the styled-render service. The service lives with the automatic pre-edit, which
// the operators do not link: start-up binds these functions to it.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::operators {

// How a styled image became available.
enum class StyledReady {
    Existing,   // the render is among the photo's files as they were read
    AfterWait,  // it is on record but not among them: the caller reads the photo again
};

// The gate as the assets operator calls it: project id, photo with files, style, and
// whether a preview or only a thumbnail is wanted. It answers at once: the render can be
// served, or 202 "styled render for asset {} is still being generated" (queued), or 422
// "style {} cannot be produced for asset {}".
using StyledGate = std::function<boost::asio::awaitable<base::Result<StyledReady>>(
    base::Uuid, meta::AssetWithFiles, data::PreEditStyle, data::StyledRequestKind)>;

// The styled-render service as the assets operator uses it.
struct StyledRenderHooks {
    StyledGate gate;
    // The client's view changed to `focus` among `window`: answers how many queued
    // requests went or changed.
    std::function<std::size_t(const base::Uuid& focus, const std::vector<base::Uuid>& window)>
        set_window;
    // The speculative pre-render of the window (blocking: database reads).
    std::function<void(const base::Uuid& project_id, const base::Uuid& focus,
                       const std::vector<base::Uuid>& window)>
        prerender_active_window;
    // The photo was just viewed: its requests count as live for a moment.
    std::function<void(const base::Uuid& asset_id)> note_recent_asset;
};

// The gate without a styled-render service: no style can be produced (422).
boost::asio::awaitable<base::Result<StyledReady>> no_styled_render_service(
    base::Uuid project_id, meta::AssetWithFiles asset, data::PreEditStyle style,
    data::StyledRequestKind kind);

}  // namespace tavo::engine::operators
