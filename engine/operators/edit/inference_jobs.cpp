#include "engine/operators/edit/inference_jobs.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/edit_inference/inputs.hpp"
#include "feature-flags/settings.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";
constexpr const char* kAnalyticsTarget = "tavo_revera_engin::analytics";
constexpr std::size_t kStylesPreparedAtOnce = 2;

// One style's model, loaded through the load task of its own.
boost::asio::awaitable<Result<PreparedStyle>> prepare_style(const InferenceJob& job,
                                                            EditInferenceStyle style,
                                                            bool use_coreml) {
    const std::string id = style.style_id.to_hyphenated();
    TAVO_INFO(kTarget, "Determining and downloading model if needed, style_id: {}", id);
    auto source = co_await resolve_inference_model_source(
        style, job.request.online, job.style_index, job.models_root, job.open_cloud);
    if (!source.ok()) {
        co_return std::move(source).error().context(
            fmt::format("Failed to resolve edit model for style {}", id));
    }
    TAVO_INFO(kTarget, "model_spec: {}", debug_text(*source));

    EditModelHandles handles = job.model_handles;
    // A local model needs no cloud; a session that cannot be had fails only what needs one.
    if (!std::holds_alternative<LocalEditModel>(*source)) {
        auto cloud = job.open_cloud ? job.open_cloud()
                                    : Result<std::shared_ptr<const cloud::CloudApi>>(
                                          Error("No cloud session can be made"));
        if (!cloud.ok()) co_return std::move(cloud).error();
        handles.cloud = std::move(*cloud);
    }
    const bool force = job.request.force_model_download.value_or(false);
    auto load = [source = std::move(*source), force, use_coreml,
                 handles = std::move(handles)]() mutable {
        return load_edit_model_with_recovery(std::move(source), force, use_coreml,
                                             std::move(handles));
    };
    auto task = base::spawn_task(job.executor, std::move(load), "load_edit_model_with_recovery");
    auto loaded = co_await base::async_join(task);
    if (!loaded.ok()) {
        if (loaded.error().message().starts_with("Task 'load_edit_model_with_recovery'")) {
            TAVO_WARN(kTarget, "Caught panic while downloading edit model");
            co_return Error::format("Caught panic while downloading edit edit model: {}",
                                    loaded.error().message());
        }
        co_return std::move(loaded).error();
    }
    TAVO_INFO(kTarget, "Downloading model {} complete.", id);
    co_return PreparedStyle{style.style_id, std::move(style.snapshot_info),
                            style.camera_raw.value_or(false),
                            std::make_shared<const EditModel>(std::move(*loaded))};
}

// The styles prepared at most two at a time, the next starting as one finishes; the first
// failure ends the preparation (the others still running are left to finish unheard).
boost::asio::awaitable<Result<std::vector<PreparedStyle>>> prepare_styles(
    const std::shared_ptr<const InferenceJob>& job, std::vector<EditInferenceStyle> styles,
    bool use_coreml) {
    struct Finished {
        std::size_t index;
        Result<PreparedStyle> result;
    };
    auto [tx, rx] = base::mpsc::unbounded<Finished>();
    std::vector<std::optional<PreparedStyle>> prepared(styles.size());
    std::size_t next = 0;
    std::size_t running = 0;
    auto start_next = [&] {
        const std::size_t index = next++;
        auto body = [job, style = styles[index], use_coreml, index,
                     tx]() mutable -> boost::asio::awaitable<void> {
            auto result = co_await prepare_style(*job, std::move(style), use_coreml);
            tx.try_send(Finished{index, std::move(result)});
        };
        (void)base::spawn_task(job->executor, std::move(body), "prepare_edit_style");
        ++running;
    };
    while (next < styles.size() && running < kStylesPreparedAtOnce) start_next();
    while (running > 0) {
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) co_return Error("A style preparation ended without a result");
        --running;
        Finished finished = std::move(got).value();
        if (!finished.result.ok()) co_return std::move(finished.result).error();
        prepared[finished.index] = std::move(finished.result).value();
        if (next < styles.size()) start_next();
    }
    std::vector<PreparedStyle> out;
    out.reserve(prepared.size());
    for (auto& p : prepared) out.push_back(std::move(*p));
    co_return out;
}

void report_analytics(const InferenceJob& job,
                      const edit_inference::InferenceAnalytics& analytics) {
    constexpr std::string_view kEvent = "edit_inference_completed";
    if (!job.analytics) {
        TAVO_TRACE(kAnalyticsTarget, "analytics event '{}' dropped - no listener", kEvent);
        return;
    }
    nlohmann::json value;
    try {
        // Keeps the member order of the record.
        value = nlohmann::json::parse(edit_inference::to_json(analytics).dump());
    } catch (const std::exception& e) {
        TAVO_WARN(kTarget, "Failed to send inference analytics via WebSocket: {}",
                  Error(e.what()).context("could not serialize analytics data").chain());
        return;
    }
    auto sent = job.analytics->send_event(kEvent, std::move(value));
    if (!sent.ok()) {
        TAVO_WARN(kTarget, "Failed to send inference analytics via WebSocket: {}",
                  sent.error().chain());
    }
}

std::string styles_text(const std::vector<base::Uuid>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ", ";
        out += ids[i].to_hyphenated();
    }
    return out + "]";
}

}  // namespace

namespace {

nlohmann::ordered_json style_json(const EditInferenceStyle& s, nlohmann::ordered_json into) {
    into["style_id"] = s.style_id.to_hyphenated();
    if (s.sharelink_id) into["sharelink_id"] = s.sharelink_id->to_hyphenated();
    if (s.snapshot_info) into["snapshot_info"] = {{"name", s.snapshot_info->name}};
    if (s.camera_raw) into["camera_raw"] = *s.camera_raw;
    return into;
}

}  // namespace

nlohmann::ordered_json inference_inputs_json(const EditInferenceParameters& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (const auto* one = std::get_if<EditInferenceStyle>(&p.styles)) {
        j = style_json(*one, std::move(j));
    } else {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& s : std::get<std::vector<EditInferenceStyle>>(p.styles))
            list.push_back(style_json(s, nlohmann::ordered_json::object()));
        j["styles"] = std::move(list);
    }
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : p.files) files.push_back(f.str());
    j["files"] = std::move(files);
    j["force_model_download"] = p.force_model_download
                                    ? nlohmann::ordered_json(*p.force_model_download)
                                    : nlohmann::ordered_json();
    j["online"] = p.online;
    j["should_perform_auto_rotation"] = p.should_perform_auto_rotation;
    return j;
}

std::vector<EditInferenceStyle> resolve_inference_styles(const StyleSpec& spec) {
    std::vector<EditInferenceStyle> styles;
    if (const auto* one = std::get_if<EditInferenceStyle>(&spec)) {
        styles.push_back(*one);
    } else {
        styles = std::get<std::vector<EditInferenceStyle>>(spec);
    }
    for (auto& s : styles) {
        if (s.camera_raw) continue;
        s.camera_raw = styles.size() == 1 ? !s.snapshot_info.has_value() : false;
    }
    std::map<std::string, std::size_t> seen;
    for (auto& s : styles) {
        if (!s.snapshot_info) continue;
        const std::size_t repeats = seen[s.snapshot_info->name]++;
        if (repeats > 0)
            s.snapshot_info->name = fmt::format("{} ({})", s.snapshot_info->name, repeats);
    }
    return styles;
}

boost::asio::awaitable<Result<EditModelSource>> resolve_inference_model_source(
    const EditInferenceStyle& style, bool online,
    const tavo::edit::style::DownloadableStyleIndex& index, const fs::path& models_root,
    const std::function<Result<std::shared_ptr<const cloud::CloudApi>>()>& open_cloud) {
    // A sharelink named with an online request is not used: the cloud's choice is.
    const auto mode = !online && style.sharelink_id ? ModelResolution::offline(*style.sharelink_id)
                                                    : ModelResolution::for_editing();
    co_return co_await resolve_model_location(style.style_id, mode, index.styles, models_root,
                                              open_cloud);
}

std::string debug_text(const EditInferenceResult& r) {
    std::string out = "EditInferenceResult {\n";
    out += fmt::format("    style_id: {},\n", r.style_id.to_hyphenated());
    out += fmt::format("    style_ids: {},\n", styles_text(r.style_ids));
    if (r.stats) {
        out += "    stats: EditInferenceResultStats {\n";
        out += fmt::format("        total_images_rotated: {},\n", r.stats->total_images_rotated);
        out += fmt::format("        analytics: {},\n",
                           edit_inference::to_json(r.stats->analytics).dump());
        out += fmt::format("        final_parameters: {} file(s),\n",
                           r.stats->final_parameters.size());
        out += "    },\n";
    } else {
        out += "    stats: None,\n";
    }
    out += fmt::format("    error: {},\n", r.error ? r.error->chain() : std::string("None"));
    out += "}";
    return out;
}

boost::asio::awaitable<Result<EditInferenceResult>> run_edit_inference(InferenceJob job_in) {
    auto job = std::make_shared<InferenceJob>(std::move(job_in));
    std::vector<EditInferenceStyle> styles = resolve_inference_styles(job->request.styles);
    std::vector<base::Uuid> style_ids;
    for (const auto& s : styles) style_ids.push_back(s.style_id);

    // Core ML where the processor's brand is one the flag names (Linux runs the CPU
    // provider either way; the decision is what the logs and analytics show).
    const bool coreml = feature_flags::core_ml_brand_match(job->flags, job->cpu_brand).has_value();

    auto prepared = co_await prepare_styles(job, std::move(styles), coreml);
    if (!prepared.ok()) co_return std::move(prepared).error();

    TAVO_INFO(kTarget, "Running inference task on {} files", job->request.files.size());
    edit_inference::RunInputs inputs;
    inputs.cancelled = job->cancelled;
    inputs.services = job->inference_services;
    inputs.notifier = job->notifier;
    inputs.should_perform_auto_rotation = job->request.should_perform_auto_rotation;
    inputs.cpu_brand = job->cpu_brand;
    inputs.coreml_enabled = coreml;
    for (const auto& f : job->request.files) inputs.photos.emplace(fs::path(f.str()), std::nullopt);
    for (const auto& p : *prepared) {
        inputs.styles.push_back(edit_inference::ResolvedStyle{
            .model = p.model,
            .common_xmp = p.model ? p.model->pre_applied_parameters : nullptr,
            .snapshot_name = p.snapshot_info ? std::optional(p.snapshot_info->name) : std::nullopt,
            .style_id = p.style_id,
            .camera_raw = p.camera_raw});
    }
    if (job->upload_sink && job->inference_services) {
        // Every photo written is also sent for machine learning, with the inference DNG the
        // run cached for it; a gone consumer never holds the run up.
        auto sink = job->upload_sink;
        const fs::path derived = job->inference_services->derived_data_dir;
        inputs.on_written = [sink, derived](const sse::InferenceOutcome& outcome,
                                            const edit_inference::PhotoWrite& photo) {
            InferenceUploadItem item{
                photo.image_id, outcome.style_id, photo.file,
                edit_inference::inference_input_dng_path(derived, outcome.style_id, photo.image_id),
                outcome};
            (void)sink->queue(std::move(item));
        };
    }
    auto ran = co_await job->run(std::move(inputs));
    TAVO_INFO(kTarget, "Inference task complete");

    EditInferenceResult result;
    result.style_id = style_ids.empty() ? base::Uuid() : style_ids.front();
    result.style_ids = std::move(style_ids);
    if (ran.ok()) {
        report_analytics(*job, ran->analytics);
        result.stats = std::move(*ran);
    } else {
        result.error = std::move(ran).error();
    }
    co_return result;
}

boost::asio::awaitable<void> run_edit_inference_task(InferenceJob job) {
    const std::vector<EditInferenceStyle> styles = resolve_inference_styles(job.request.styles);
    const base::Uuid style_id = styles.empty() ? base::Uuid() : styles.front().style_id;
    std::vector<base::Uuid> style_ids;
    for (const auto& s : styles) style_ids.push_back(s.style_id);
    const auto notifier = job.notifier;
    const auto executor = job.executor;

    // The job's own result travels inside this record, so that a failure of the task itself
    // (an exception, a lost task) is told apart from the job's error.
    struct Outcome {
        Result<EditInferenceResult> result;
    };
    auto inner = [job = std::move(job)]() mutable -> boost::asio::awaitable<Outcome> {
        // Awaited before the braces: some optimising compilers destroy an aggregate built around a
        // co_await twice.
        auto result = co_await run_edit_inference(std::move(job));
        co_return Outcome{std::move(result)};
    };
    auto handle = base::spawn_task(executor, std::move(inner), "run_edit_inference");
    auto joined = co_await base::async_join(handle);

    EditInferenceResult result;
    if (joined.ok() && joined->result.ok()) {
        result = std::move(joined->result).value();
        TAVO_INFO(kTarget, "Edit inference result: {}", debug_text(result));
    } else {
        result.style_id = style_id;
        result.style_ids = style_ids;
        if (joined.ok()) {
            TAVO_WARN(kTarget, "Running inference erred: {}", joined->result.error().chain());
            result.error = std::move(joined->result).error();
        } else {
            TAVO_WARN(kTarget, "Caught panic while running edit inference");
            result.error = Error::format("Caught panic while running edit inference: {}",
                                         joined.error().message());
        }
    }
    if (notifier) {
        sse::EditInferenceCompletion completion{result.style_id, std::nullopt, result.error};
        completion.total_images_rotated = result.stats ? result.stats->total_images_rotated : 0;
        sse::notify_edit_inference_completed(*notifier, completion);
    }
}

}  // namespace tavo::engine::operators::edit
