/*
 * Takes one photo through sidecar, rendering, metadata, prediction and optional levelling in a
 * single coroutine, handing file reads and decoding to the blocking pool. Results gather in one
 * output record, which is returned only at the end; an error on the way leaves early with that
 * error instead. The order carries data: the sidecar reading supplies the image id that names the
 * cached DNG, the metadata feeds the colour features, and the picture decoded for the model is
 * used again afterwards. Timings are added as each part ends, so a failed photo leaves partial
 * ones.
 */
#include "engine/edit_inference/pipeline.hpp"

#include <ctime>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/edit_inference/inputs.hpp"
#include "engine/edit_inference/sidecar_output.hpp"
#include "engine/edit_inference/support.hpp"
#include "image/asset_jpeg.hpp"
#include "image/util.hpp"
#include "ml/edit/packed_model.hpp"
#include "ml/edit/predictions.hpp"
#include "ml/edit_consistency/cluster_features.hpp"
#include "rodazoz/raw_file_cache.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::edit_inference {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t millis_since(Clock::time_point start) { return elapsed_millis(start); }

// Drops the fraction: 1,999,999 ns gives 1. Zero and negative durations give 0, so the cast to
// unsigned cannot wrap.
std::uint64_t millis(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// The present local date and time as if it were UTC, in Unix seconds.
std::int64_t local_now_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_gmtoff counts seconds east of UTC with daylight saving included, so a clock at UTC+2 adds
    // 7200.
    return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}

// A stage's span. Opened around an awaited stage it stays open while the pipeline waits,
// so the stage's own records nest in it wherever the stage runs.
base::log::Span stage_span(const char* name) {
    return base::log::Span(base::log::Level::Info, kInferenceTarget, name);
}

// floor rounds towards the past, which matters before 1970: one second before the epoch belongs to
// 1969-12-31 and gives 1969, where truncation would give 1970.
std::int32_t year_of(base::Timestamp t) {
    const auto days = std::chrono::floor<std::chrono::days>(t);
    return static_cast<int>(std::chrono::year_month_day(days).year());
}

}  // namespace

// The parameters are references held across suspensions, so the caller must keep all four alive
// until the coroutine ends. perform_edit_inference does so by keeping them in its own frame while
// it awaits.
boost::asio::awaitable<base::Result<ImageInferenceOutput>> infer_image_edit(
    const InferenceServices& services, const ImageInferenceItem& item, const fs::path& photo,
    InferenceTimings& timings) {
    using base::log::Level;
    TAVO_TRACE(kInferenceTarget, "performing edit inference on '{}'", photo.string());
    const auto start = Clock::now();
    base::BlockingPool& blocking = *services.blocking;
    // Both model checks come before any file is read or rendered, so a run without its models
    // fails each photo cheaply. The reference taken below stays valid because the item's style
    // shares ownership of the model.
    if (!item.style.model) co_return base::Error("Edit model is not loaded");
    const ml::EditModel& model = *item.style.model;
    if (!services.cluster_embedding)
        co_return base::Error("Edit cluster embedding model is not available");

    // The style's template, as the model was trained with it.
    const std::string& common_text = item.style.common_xmp          ? *item.style.common_xmp
                                     : model.pre_applied_parameters ? *model.pre_applied_parameters
                                                                    : std::string();
    TAVO_CO_TRY(auto common, xmp::try_from_str(common_text));
    auto common_serialised = common.to_string();
    if (!common_serialised.ok())
        co_return std::move(common_serialised)
            .error()
            .context("Failed to convert common XMP to string");

    // The lambda carries its own copy of the path because it runs on the pool.
    auto read_sidecar = [photo] { return read_sidecar_for_inference(photo); };
    TAVO_CO_TRY(
        SidecarReading reading,
        co_await base::run_blocking(blocking, std::move(read_sidecar), "read_xmp_from_path"));
    if (reading.unreadable) co_return std::move(*reading.unreadable);

    // Colour models see the inference image rendered with the style's template.
    std::optional<std::string> embed;
    if (model.inference_model && model.inference_model->is_colour()) embed = *common_serialised;

    std::optional<edit::InferenceImages> images;
    {
        // The substitute file serves the rendering only. Sidecar, RAW metadata, modification time
        // and levelling preview still come from the photo itself.
        const fs::path source = item.image_source.value_or(photo);
        auto span = stage_span("generate_inference_images");
        const std::uint32_t size = item.image_size.value_or(kDefaultInferenceImageSize);
        // The default size of 1500 is above 1000, so a decode reaching 1000 is enough. A size of
        // 800 sets no lower bound, as the bound would exceed the size asked for.
        const auto least = size > kModelInputCover ? std::optional(kModelInputCover) : std::nullopt;
        auto rendered = co_await edit::generate_inference_images(
            services.conversion, size, least, source, std::move(embed), item.lane);
        if (!rendered.ok()) co_return std::move(rendered).error();
        // Stored in the outer optional so that the rendered files outlive this block, while the
        // stage's span closes with it.
        images.emplace(std::move(rendered).value());
    }
    // From here on the workspace goes with `images`, on every way out.

    ImageInferenceOutput out;
    out.summary = std::move(reading.summary);
    out.image_id = reading.image_id;
    {
        const fs::path destination =
            inference_input_dng_path(services.derived_data_dir, item.style.style_id, out.image_id);
        // The span is opened inside the lambda, so it covers the move itself and not the time
        // spent queueing for the pool.
        auto move = [dng = images->dng, destination] {
            auto span = stage_span("move_dng");
            return move_dng(dng, destination);
        };
        TAVO_CO_TRY(out.dng_path,
                    co_await base::run_blocking(blocking, std::move(move), "move_dng"));
    }
    out.file_modified = file_modified_millis(photo);

    // Held in an optional so that the span can end right after the await while the opened file's
    // metadata stays in scope for the code below.
    std::optional<base::log::Span> raw_span(std::in_place, Level::Info, kInferenceTarget,
                                            "open_raw_file");
    auto opened = co_await rodazoz::open_file(blocking, photo);
    raw_span.reset();
    if (!opened.ok())
        co_return std::move(opened).error().context("Failed to open file with libraw");
    const auto& meta = opened->metadata;
    out.exposure_value = exposure_value(meta.aperture, meta.shutter_speed);
    out.ev100 = ev100(meta.aperture, meta.shutter_speed, meta.iso);
    // A photo without a capture time falls back to the epoch, so 1970 is the year handed to
    // inference_year. The output's own capture_time stays empty in that case and does not report
    // 1970.
    const base::Timestamp capture = meta.capture_time.value_or(base::Timestamp{});
    if (meta.capture_time) out.capture_time = base::to_unix_millis(*meta.capture_time);
    // Stays empty when the model carries no version; inference_year receives it either way.
    std::optional<std::uint64_t> major;
    if (model.version) major = model.version->major;
    ml::ColourFeatures features{
        .year = inference_year(major, read_style_year(common), year_of(capture)),
        .timestamp = local_now_seconds(),
        .white_balance = white_balance_mode(meta.white_balance),
        .ev = out.ev100};

    // Reading the JPEG and preparing the tensors both happen on the pool. The lambda copies the
    // features and the path, so it refers to nothing in this frame.
    auto prepare = [inference = model.inference_model, jpeg_path = images->image,
                    features]() -> base::Result<ml::EditModelInput> {
        TAVO_TRY(auto jpeg, image::read_whole_file(jpeg_path));
        return inference->prepare_input(std::move(jpeg), features);
    };
    TAVO_CO_TRY(ml::EditModelInput input, co_await base::run_blocking(blocking, std::move(prepare),
                                                                      "prepare_edit_model_input"));
    // The model reads only the tensors: the decoded picture goes on to the histogram and
    // the embedding as it is, not as a copy of some megabytes.
    image::Rgb8Image decoded = std::move(input.source);
    timings.preprocessing += millis_since(start);
    const auto inference_start = Clock::now();

    std::optional<base::log::Span> predict_span(std::in_place, Level::Info, kInferenceTarget,
                                                "predict_edit_params");
    TAVO_CO_TRY(auto predicted,
                co_await ml::predict_edit_parameters(blocking, model, std::move(input)));
    predict_span.reset();
    out.edit = predicted.value;
    // Wall time around the whole await. The wait that the prediction reports is added to its own
    // total below and is not subtracted here.
    timings.model_inference += millis_since(inference_start);
    timings.model_wait += millis(predicted.wait);
    const auto post_start = Clock::now();

    // Must come before the embedding, which takes the decoded picture by move.
    out.colour_histogram = ml::hsv_histogram(decoded);
    {
        auto span = stage_span("calculate_clusters");
        TAVO_CO_TRY(out.cluster_embedding,
                    co_await ml::calculate_cluster_embedding(blocking, std::move(decoded),
                                                             services.cluster_embedding));
    }

    TAVO_DEBUG(kInferenceTarget, "auto-level: determining rotation for image '{}'",
               out.dng_path.value_or(fs::path()).string());
    if (item.auto_rotation) {
        // An existing crop is left to stand: no levelling is predicted, auto_level stays empty,
        // and width and height stay 0.
        if (out.summary && out.summary->crop) {
            TAVO_DEBUG(kInferenceTarget, "auto-level: skipping image - has an existing crop: {}",
                       crop_text(out.summary->crop));
        } else {
            TAVO_DEBUG(kInferenceTarget,
                       "auto-level: edit has no existing crop, running auto-level");
            std::optional<base::log::Span> load_span(std::in_place, Level::Info, kInferenceTarget,
                                                     "load_auto_level_jpeg");
            // Levelling looks at a JPEG loaded from the photo file, not at the inference image, so
            // the angle refers to that picture.
            TAVO_CO_TRY(auto preview, co_await image::load_jpeg_data(
                                          blocking, image::JpegFileSet::single_file(photo)));
            load_span.reset();
            auto decode = [bytes = std::move(preview)] {
                auto span = stage_span("decode_auto_level_jpeg");
                return image::decode_jpeg_scaled(bytes, std::nullopt);
            };
            TAVO_CO_TRY(
                image::Rgb8Image level_image,
                co_await base::run_blocking(blocking, std::move(decode), "decode_auto_level_jpeg"));
            // The size is noted now because the prediction takes the image by move.
            const std::uint32_t width = level_image.width;
            const std::uint32_t height = level_image.height;
            auto level_span = stage_span("predict_auto_level");
            TAVO_CO_TRY(auto level, co_await ml::predict_auto_level_async(blocking, model,
                                                                          std::move(level_image)));
            // Adds to the wait already recorded for the edit prediction. The levelling time as a
            // whole counts as postprocessing.
            timings.model_wait += millis(level.wait);
            out.auto_level = AutoLevelPrediction{.degree = level.value.angle,
                                                 .confidence = level.value.top_confidence,
                                                 .apply = level.value.apply,
                                                 .bin_degree = level.value.bin_angle};
            out.width = width;
            out.height = height;
        }
    }
    // Covers histogram, embedding and levelling. An error in one of them returns earlier and
    // leaves this total unchanged.
    timings.postprocessing += millis_since(post_start);
    co_return out;
}

}  // namespace tavo::engine::edit_inference
