#pragma once
// The project scan's side of the ML preview upload: a background task that a local scan
// starts and never waits for. It hands the project to the ML preview collection and only
// logs its failure; it runs to its end even when the scan ends or is dropped first, unless
// the project is deleted: it claims the project in the context's uploads, so a delete
// cancels it and waits for its end.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/context.hpp"

namespace tavo::cloud {
class Session;
}

namespace tavo::engine::scan::project {

// The ML preview collection: the context, the project, its photos and the cloud-service
// handle. The references stay valid until the returned coroutine ends.
using MlPreviewCollector = std::function<boost::asio::awaitable<base::Result<void>>(
    std::shared_ptr<const ScanContext> context, const data::Project& project,
    const std::vector<data::AssetGroup>& assets,
    std::shared_ptr<const ::tavo::cloud::Session> cloud)>;

// Runs the collection over its own copies of the project and the photos; an error is
// logged as one warning "ml_upload_task returned with error: `{}`".
boost::asio::awaitable<void> ml_upload_task(data::Project project,
                                            std::vector<data::AssetGroup> assets,
                                            std::shared_ptr<const ScanContext> context,
                                            MlPreviewCollector collect);

// Starts `ml_upload_task` on `executor` and lets it go.
void spawn_ml_upload_task(const boost::asio::any_io_executor& executor, data::Project project,
                          std::vector<data::AssetGroup> assets,
                          std::shared_ptr<const ScanContext> context, MlPreviewCollector collect);

}  // namespace tavo::engine::scan::project
