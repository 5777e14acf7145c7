// The edit operator's preparation of a style's training data and the upload that follows it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/style/cloud_client.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/preparation.hpp"
#include "engine/operators/edit/training_upload.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::operators {

boost::asio::awaitable<base::Result<void>> EditOperator::prepare_style_training_data(
    std::string authorization, base::Uuid account_id, base::Uuid style_id,
    std::vector<::tavo::edit::training::TrainingData> lrcats, base::StopToken stop) {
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
    edit::TrainingUploadServices services{
        cloud,     blocking_,         runtime_, edit_environment_, style_id,
        notifier_, sharelink_timing_, {},       std::move(stop)};
    auto upload = prepare_upload_training_data(std::move(services));
    co_return co_await ::tavo::edit::training::prepare_style_training_data(
        cloud, blocking_, std::move(request), std::move(upload));
}

namespace {

// The task's last step marks it finished, so the style's next submission may start.
boost::asio::awaitable<void> run_registered_upload(boost::asio::awaitable<void> upload,
                                                   std::shared_ptr<std::atomic<bool>> finished) {
    co_await std::move(upload);
    finished->store(true);
}

// A catalog of the request as the preparation reads it: the checked path, opened from here on.
::tavo::edit::training::TrainingData training_data_of(edit::TrainingDataSelection entry) {
    ::tavo::edit::training::TrainingData out;
    out.lrcat_path = entry.lrcat_path.str();
    out.folder_ids = std::move(entry.folder_ids).value_or(std::vector<std::int64_t>{});
    out.collection_ids = std::move(entry.collection_ids).value_or(std::vector<std::int64_t>{});
    out.filters = std::move(entry.filters);
    return out;
}

}  // namespace

boost::asio::awaitable<base::Result<std::shared_ptr<base::TaskHandle<void>>>>
EditOperator::submit_training_data(std::string authorization, base::Uuid account_id,
                                   base::Uuid style_id,
                                   std::vector<edit::TrainingDataSelection> selections,
                                   std::optional<StyleCover> style_cover) {
    const base::log::Span span(
        base::log::Level::Info, edit::kEditTarget, "submit_training_data",
        {{"account_id", account_id.to_hyphenated()}, {"style_id", style_id.to_hyphenated()}});
    using Started = base::Result<std::shared_ptr<base::TaskHandle<void>>>;
    if (!runtime_ || !edit_environment_) {
        co_return Started(base::Error("The edit operator has no runtime to work on"));
    }
    // The refusal and the reservation are one step, so two submissions for one style never
    // both start; the placeholder holds the style while its cover is saved.
    edit::UploadOperation reserved;
    {
        std::lock_guard lock(upload_operations_->mu);
        auto it = upload_operations_->value.find(style_id);
        if (it != upload_operations_->value.end() && !it->second.finished->load()) {
            co_return Started(base::Error::format("Upload for style {} already in progress",
                                                  style_id.to_hyphenated())
                                  .with_status(409));
        }
        upload_operations_->value.insert_or_assign(style_id, reserved);
    }
    const auto release = [&] {
        std::lock_guard lock(upload_operations_->mu);
        auto it = upload_operations_->value.find(style_id);
        if (it != upload_operations_->value.end() && it->second.finished == reserved.finished) {
            upload_operations_->value.erase(it);
        }
    };
    if (style_cover) {
        auto saved = co_await save_style_cover(style_id, std::move(*style_cover));
        if (!saved.ok()) {
            const auto error = std::move(saved).error().context("Failed to save style cover");
            TAVO_WARN(edit::kEditTarget, "Failed to save style cover for {}: {}",
                      style_id.to_hyphenated(), error.chain());
            (void)sentry_util::capture_error_event(error);
        }
    }
    TAVO_INFO(edit::kEditTarget, "Submitting training data for style: {}",
              style_id.to_hyphenated());
    const auto& env = *edit_environment_;
    // With no edit services nothing leaves the machine; the caller learns which setting.
    if (env.edit_services_base_url.empty()) {
        release();
        co_return Started(
            base::Error("No edit services are configured (set --edit-services-base-url)")
                .with_status(503));
    }
    auto client = ::tavo::edit::style::build_cloud_http_client(
        {env.edit_services_base_url, env.http_proxy},
        ::tavo::edit::style::bearer_token(authorization));
    if (!client.ok()) {
        release();
        co_return Started(std::move(client).error());
    }
    std::vector<::tavo::edit::training::TrainingData> lrcats;
    lrcats.reserve(selections.size());
    for (auto& entry : selections) lrcats.push_back(training_data_of(std::move(entry)));
    auto self = shared_from_this();
    const base::StopToken stop = reserved.stop.token();
    edit::TrainingUploadJob job = [self, authorization = std::move(authorization), account_id,
                                   style_id, lrcats = std::move(lrcats), stop]() {
        return self->prepare_style_training_data_and_clean_up(authorization, account_id, style_id,
                                                              lrcats, stop);
    };
    auto task = std::make_shared<base::TaskHandle<void>>(base::spawn_task(
        runtime_,
        run_registered_upload(
            edit::run_training_upload_task(style_id, notifier_, std::move(job), stop),
            reserved.finished),
        "run_training_upload_task"));
    {
        std::lock_guard lock(upload_operations_->mu);
        auto it = upload_operations_->value.find(style_id);
        if (it != upload_operations_->value.end() && it->second.finished == reserved.finished) {
            it->second.task = task;
        }
    }
    co_return Started(std::move(task));
}

}  // namespace tavo::engine::operators

namespace tavo::engine::operators {

boost::asio::awaitable<base::Result<std::vector<edit::CatalogImageCount>>>
EditOperator::submit_training_data_dry_run(std::vector<edit::TrainingDataSelection> lrcats,
                                           std::optional<base::Uuid> style_id) const {
    if (!blocking_ || !edit_environment_) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    edit::TrainingCountRoots roots{edit_environment_->edit_workspace_dir,
                                   edit_environment_->derived_data_dir};
    auto count = [lrcats = std::move(lrcats), roots = std::move(roots), style_id] {
        return count_training_data(lrcats, roots, style_id);
    };
    co_return co_await base::run_blocking(*blocking_, std::move(count), "count_training_data");
}

boost::asio::awaitable<base::Result<void>> EditOperator::prepare_style_training_data_and_clean_up(
    std::string authorization, base::Uuid account_id, base::Uuid style_id,
    std::vector<::tavo::edit::training::TrainingData> lrcats, base::StopToken stop) {
    auto prepared = co_await prepare_style_training_data(std::move(authorization), account_id,
                                                         style_id, std::move(lrcats), stop);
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
