// The edit operator's inference request: the request checked, the job started on the
// inference runtime with what it reports through, and the one inference slot swapped.

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/operators/edit/inference_jobs.hpp"
#include "engine/operators/edit_operator.hpp"
#include "ml/onnx_model_slot.hpp"
#include "os/cpu.hpp"

namespace tavo::engine::operators {

boost::asio::awaitable<base::Result<void>> EditOperator::infer_edit(
    edit::EditInferenceParameters parameters, edit::InferenceRequestContext context) {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget, "infer_edit");
    if (base::log::enabled(base::log::Level::Trace, edit::kEditTarget)) {
        TAVO_TRACE(edit::kEditTarget, "inference_inputs: {}",
                   inference_inputs_json(parameters)
                       .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    const auto styles = resolve_inference_styles(parameters.styles);
    if (styles.empty()) co_return base::Error("No styles provided for edit inference");
    {
        std::string ids;
        for (const auto& s : styles) ids += (ids.empty() ? "" : ", ") + s.style_id.to_hyphenated();
        const std::size_t n = parameters.files.size();
        TAVO_DEBUG(edit::kEditTarget, "inferring {} for styles [{}]",
                   n == 1 ? std::string("1 edit") : fmt::format("{} edits", n), ids);
    }

    base::StopSource cancel;
    edit::InferenceJob job;
    job.request = std::move(parameters);
    job.cancelled = cancel.token();
    const auto executor = inference_runtime_ ? inference_runtime_ : runtime_;
    job.executor = executor;

    if (context.flags.has_kind(feature_flags::FeatureFlagKind::UploadEditInference)) {
        if (!context.session || !context.session->configured() || !blocking_) {
            TAVO_WARN(edit::kEditTarget,
                      "Failed to create cloud session for edit inference upload: {}",
                      "No cloud service is configured (set TAVO_AI_AWS_ENVIRO)");
        } else {
            // Photos leave the machine for machine learning only with the account's consent,
            // never on the flag alone.
            auto user = co_await context.session->get_user();
            if (!user.ok()) {
                TAVO_WARN(edit::kEditTarget,
                          "Failed to create cloud session for edit inference upload: {}",
                          user.error().context("Failed to fetch user metadata").chain());
            } else if (!(user->preferences &&
                         user->preferences->opt_in_image_data_collection.value_or(false))) {
                TAVO_INFO(edit::kEditTarget,
                          "Edit inference upload skipped: user has not consented to ML upload");
            } else {
                job.upload_sink = edit::EditInferenceUploadSink::create(
                    runtime_ ? runtime_ : executor, blocking_, context.session);
            }
        }
    }

    job.models_root = edit_environment_->edit_workspace_dir;
    job.style_index = style_index();
    auto self = shared_from_this();
    job.open_cloud = [self, authorization = context.authorization] {
        return self->style_cloud(authorization);
    };
    // Without a pre-edit context no session is opened here, so this cannot fail.
    job.model_handles = std::move(model_handles(nullptr)).value();
    job.flags = std::move(context.flags);
    job.cpu_brand = os::cpu_brand();
    job.notifier = notifier_;
    job.analytics = analytics_;
    auto services = std::make_shared<edit_inference::InferenceServices>();
    services->conversion = edit_environment_->conversion(blocking_);
    services->derived_data_dir = edit_environment_->derived_data_dir;
    services->blocking = blocking_;
    if (post_processor_ && post_processor_->cluster_embedding()) {
        // Shares the post-processor's life.
        services->cluster_embedding = std::shared_ptr<ml::OnnxModelSlot>(
            post_processor_, post_processor_->cluster_embedding());
    }
    job.inference_services = std::move(services);

    // Detached: the job reports through its events.
    (void)base::spawn_task(executor, run_edit_inference_task(std::move(job)),
                           "run_edit_inference_task");

    // The new job runs already when the one before is told to stop.
    auto slot = current_inference_task_;
    auto guard = co_await slot->mu.lock();
    slot->handle = InferenceCancelHandle(std::move(cancel));
    co_return base::ok();
}

}  // namespace tavo::engine::operators
