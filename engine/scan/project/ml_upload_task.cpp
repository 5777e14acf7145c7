#include "engine/scan/project/ml_upload_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/util/project_uploads.hpp"

namespace tavo::engine::scan::project {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> ml_upload_task(data::Project project, std::vector<data::AssetGroup> assets,
                                     std::shared_ptr<const ScanContext> context,
                                     MlPreviewCollector collect) {
    {
        base::log::Span span(base::log::Level::Info, kProjectTarget, "ml_upload_task");
    }
    auto cloud = context->cloud;
    std::shared_ptr<util::ProjectUploads::Claim> claim;
    if (context->uploads) {
        claim = context->uploads->begin(project.id);
        if (!claim) {
            TAVO_INFO(kProjectTarget, "ml_upload_task not started: the project is deleted");
            co_return;
        }
    }
    auto collecting = collect(context, project, assets, std::move(cloud));
    if (!claim) {
        auto collected = co_await std::move(collecting);
        if (!collected.ok()) {
            TAVO_WARN(kProjectTarget, "ml_upload_task returned with error: `{}`",
                      collected.error().message());
        }
        co_return;
    }
    // A delete of the project cancels the collection wherever it stands and waits for it:
    // the claim is dropped only once the collection has ended.
    auto stopped = base::async_wait(claim->stop());
    auto raced = co_await (std::move(collecting) || std::move(stopped));
    if (raced.index() == 1) {
        TAVO_INFO(kProjectTarget, "ml_upload_task stopped: the project is deleted");
        co_return;
    }
    const auto& collected = std::get<0>(raced);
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
