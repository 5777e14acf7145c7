#include "engine/scan/project/ml_upload_task.hpp"

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/project/project_status.hpp"

namespace tavo::engine::scan::project {

namespace asio = boost::asio;

asio::awaitable<void> ml_upload_task(data::Project project, std::vector<data::AssetGroup> assets,
                                     std::shared_ptr<const ScanContext> context,
                                     MlPreviewCollector collect) {
    { base::log::Span span(base::log::Level::Info, kProjectTarget, "ml_upload_task"); }
    auto cloud = context->cloud;
    auto collected = co_await collect(context, project, assets, std::move(cloud));
    if (!collected.ok()) {
        TAVO_WARN(kProjectTarget, "ml_upload_task returned with error: `{}`",
                  collected.error().message());
    }
}

void spawn_ml_upload_task(const asio::any_io_executor& executor, data::Project project,
                          std::vector<data::AssetGroup> assets,
                          std::shared_ptr<const ScanContext> context, MlPreviewCollector collect) {
    auto task = ml_upload_task(std::move(project), std::move(assets), std::move(context),
                               std::move(collect));
    // Nobody waits for the upload: the handle is dropped at once. An exception that ends
    // it is logged at the task boundary.
    auto handle = base::spawn_task(executor, std::move(task), "ml_upload_task");
    (void)handle;
}

}  // namespace tavo::engine::scan::project
