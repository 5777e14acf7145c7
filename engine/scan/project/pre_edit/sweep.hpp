#pragma once
// The auto pre-edit sweep: removes the automatic pre-edit's data that has gone stale,
// the folders of projects that no longer exist or are archived, the style sessions of a
// live project other than its primary style, and the styled file records of other
// styles. It runs once at start-up and again, debounced, after project changes; what it
// fails to remove is tried again by the next sweep.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"

namespace tavo::engine::scan::project::pre_edit {

struct SweepContext {
    ::tavo::db::ConnectionPool db;
    std::filesystem::path edit_workspace_dir;
    std::shared_ptr<StyledRenderService> styled_render;
    // Database and file-system work runs here, one step at a time.
    std::shared_ptr<base::BlockingPool> blocking;
};

// Removes a project's automatic pre-edit folder with all it holds (a deleted project's
// data). A folder that is not there is no error; a failure is "Failed to remove auto
// pre-edit data for project {}" with its cause.
base::Result<void> remove_auto_pre_edit_data(const std::filesystem::path& edit_workspace_dir,
                                             const base::Uuid& project_id);

// One sweep. `excluded_project`'s folder and records are left untouched. Every failure
// is handled inside: logged, and reported to the crash-report service.
boost::asio::awaitable<void> auto_pre_edit_sweep(SweepContext context,
                                                 std::optional<base::Uuid> excluded_project);

}  // namespace tavo::engine::scan::project::pre_edit
