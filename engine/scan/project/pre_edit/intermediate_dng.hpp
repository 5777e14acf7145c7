#pragma once
// Obtaining a photo's intermediate DNG: "<project folder>/<asset>.v2.dng", one eighth of
// the RAW's long side (as its embedded preview measures it), with the Camera Raw develop
// settings cleared from its XMP. At most one task produces a photo's DNG at a time; the
// others wait and get the same path. A file left by an earlier run is reused, and one
// deleted behind the engine's back is made again.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/scan/project/pre_edit/once_cells.hpp"

namespace tavo::engine::scan::project::pre_edit {

// `phase` names the caller in the log lines: "prefetch", "tentative" or "final".
boost::asio::awaitable<base::Result<std::filesystem::path>> ensure_intermediate_dng(
    IntermediateDngCells& cells, base::Uuid project_id, base::Uuid asset_id, std::string phase,
    DngLane lane, std::filesystem::path raw_path);

}  // namespace tavo::engine::scan::project::pre_edit
