// The edit operator's preparation of a style's training data and the upload that follows it.

#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/style/cloud_client.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/preparation.hpp"
#include "engine/operators/edit/training_upload.hpp"
#include "engine/operators/edit_operator.hpp"

namespace tavo::engine::operators {

boost::asio::awaitable<base::Result<void>> EditOperator::prepare_style_training_data(
    std::string authorization, base::Uuid account_id, base::Uuid style_id,
    std::vector<::tavo::edit::training::TrainingData> lrcats) {
    const auto& env = *edit_environment_;
    // With no edit services nothing leaves the machine; the caller learns which setting.
    if (env.edit_services_base_url.empty()) {
        co_return base::Error("No edit services are configured (set --edit-services-base-url)")
            .with_status(503);
    }
    if (!runtime_ || !blocking_)
        co_return base::Error("The edit operator has no runtime to work on");
    auto client = ::tavo::edit::style::build_cloud_http_client(
        {env.edit_services_base_url, env.http_proxy},
        ::tavo::edit::style::bearer_token(authorization));
    if (!client.ok()) co_return std::move(client).error();
    const auto cloud = std::move(*client);

    ::tavo::edit::training::StyleTrainingRequest request{
        account_id,          style_id, style_id, std::move(lrcats), env.edit_workspace_dir,
        env.derived_data_dir};
    TrainingUploadServices services{cloud,    blocking_, runtime_,          edit_environment_,
                                    style_id, notifier_, sharelink_timing_, {}};
    auto upload = prepare_upload_training_data(std::move(services));
    co_return co_await ::tavo::edit::training::prepare_style_training_data(
        cloud, blocking_, std::move(request), std::move(upload));
}

base::Result<std::shared_ptr<base::TaskHandle<void>>> EditOperator::submit_training_data(
    std::string authorization, base::Uuid account_id, base::Uuid style_id,
    std::vector<::tavo::edit::training::TrainingData> lrcats) {
    if (!runtime_) return base::Error("The edit operator has no runtime to work on");
    auto self = shared_from_this();
    TrainingUploadJob job = [self, authorization = std::move(authorization), account_id, style_id,
                             lrcats = std::move(lrcats)]() {
        return self->prepare_style_training_data(authorization, account_id, style_id, lrcats);
    };
    auto task =
        base::spawn_task(runtime_, run_training_upload_task(style_id, notifier_, std::move(job)),
                         "run_training_upload_task");
    return std::make_shared<base::TaskHandle<void>>(std::move(task));
}

}  // namespace tavo::engine::operators

namespace tavo::engine::operators {

boost::asio::awaitable<base::Result<std::vector<CatalogImageCount>>>
EditOperator::submit_training_data_dry_run(std::vector<TrainingDataSelection> lrcats,
                                           std::optional<base::Uuid> style_id) const {
    if (!blocking_ || !edit_environment_) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    TrainingCountRoots roots{edit_environment_->edit_workspace_dir,
                             edit_environment_->derived_data_dir};
    auto count = [lrcats = std::move(lrcats), roots = std::move(roots), style_id] {
        return count_training_data(lrcats, roots, style_id);
    };
    co_return co_await base::run_blocking(*blocking_, std::move(count), "count_training_data");
}

boost::asio::awaitable<base::Result<void>> EditOperator::prepare_style_training_data_and_clean_up(
    std::string authorization, base::Uuid account_id, base::Uuid style_id,
    std::vector<::tavo::edit::training::TrainingData> lrcats) {
    auto prepared = co_await prepare_style_training_data(std::move(authorization), account_id,
                                                         style_id, std::move(lrcats));
    if (!prepared.ok()) co_return prepared;
    // After the upload, never before: a failed one is resumed from these files.
    auto remove = [workspace = edit_environment_->edit_workspace_dir, style_id] {
        return ::tavo::edit::training::remove_style_training_data(workspace, style_id);
    };
    // Its failure is logged there and changes nothing about the upload.
    (void)co_await base::run_blocking(*blocking_, std::move(remove), "remove training data");
    co_return base::ok();
}

}  // namespace tavo::engine::operators
