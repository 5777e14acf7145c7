/*
 * Scores a photo with one forward run of an ExecuTorch program over a letterboxed image, a face
 * feature matrix and a row mask. The calling thread first turns the photo into channel planes, in
 * one call or in two halves that split the resize from the canvas; both halves take their geometry
 * from the same placement rule. The score call then packs the three buffers into a request and
 * blocks while the worker thread wraps them as tensors, runs the program and checks what came out.
 * A failed run travels back through the request's reply as an error.
 */
#include "ml/convnext_fusion.hpp"

#include <algorithm>
#include <cmath>

#include "image/opencl.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml::convnext_fusion {
namespace {

// Only `load` carries a {} place, so it is a format string, while the other texts are finished
// messages.
program::WorkerWords words() {
    program::WorkerWords w;
    w.thread_name = "convnext-fusion";
    w.os_too_old = "convnext fusion requires macOS 14+; current OS is below that floor";
    w.empty = "convnext fusion: bytes empty after deobfuscation";
    w.spawn = "spawn convnext fusion worker thread";
    w.died = "convnext fusion worker thread died during init";
    w.tempfile = "create tempfile for convnext fusion .pte";
    w.write = "write convnext fusion .pte";
    w.load = "ExecuTorch failed to load convnext fusion .pte: {}";
    w.gone = "convnext fusion worker thread is gone";
    return w;
}

base::Result<float> serve(program::ProgramModule& module, const ConvnextFusionRequest& req) {
    using program::ProgramError;
    constexpr auto s = static_cast<std::int32_t>(kSide);
    const std::array<std::int32_t, 4> image_sizes = {1, 3, s, s};
    // Row-major strides, counted in elements and not in bytes: for a side of 512 they are 786432,
    // 262144, 512 and 1.
    const std::array<std::int32_t, 4> image_strides = {3 * s * s, s * s, s, 1};
    const std::array<std::int32_t, 3> feature_sizes = {1, kRows, kFeatures};
    const std::array<std::int32_t, 3> feature_strides = {kFeatureCount, kFeatures, 1};
    const std::array<std::int32_t, 2> mask_sizes = {1, kRows};
    const std::array<std::int32_t, 2> mask_strides = {kRows, 1};

    std::vector<program::FloatTensorArg> inputs;
    // Names the tensor that could not be built, and appends only a good one, so `inputs` keeps the
    // order of the calls below.
    auto add = [&](auto tensor, const char* what) -> base::Result<void> {
        if (auto* err = std::get_if<ProgramError>(&tensor)) {
            return base::Error::format("build convnext {} tensor: {}", what, program::name(*err));
        }
        inputs.push_back(std::move(std::get<program::FloatTensorArg>(tensor)));
        return {};
    };
    // The program receives its inputs by position, image, features, mask, so the order of these
    // three calls is part of its interface.
    TAVO_TRY_VOID(add(program::make_float_tensor(req.image, image_sizes, image_strides), "image"));
    TAVO_TRY_VOID(
        add(program::make_float_tensor(req.features, feature_sizes, feature_strides), "feature"));
    TAVO_TRY_VOID(add(program::make_float_tensor(req.mask, mask_sizes, mask_strides), "mask"));

    auto result = module.execute("forward", inputs);
    if (result.error != ProgramError::Ok) {
        return base::Error::format("ExecuTorch forward failed for convnext fusion: {}",
                                   program::name(result.error));
    }
    // Emptiness is tested before `front()`, which is undefined on an empty list.
    if (result.outputs.empty()) return base::Error("convnext fusion returned no outputs");
    const auto& first = result.outputs.front();
    if (first.tag != program::ValueTag::Tensor) {
        return base::Error::format("convnext fusion output is not a tensor (tag {})",
                                   program::name(first.tag));
    }
    if (first.scalar_type != program::ScalarType::Float) {
        return base::Error::format("convnext fusion output is not f32 (scalar type {})",
                                   program::name(first.scalar_type));
    }
    // The score is a single number. An output of, say, 20 values is refused here, where taking its
    // first value would pass off a wrong result as a score.
    if (first.element_count() != 1) {
        return base::Error::format("convnext fusion returned {} values, expected 1",
                                   first.element_count());
    }
    return first.floats.front();
}

}  // namespace

// Both sides are scaled by 512 over the longer one, so small photos grow just as large ones
// shrink. A 3000 x 2000 photo gets the scale 0.1707 and becomes 512 x 341, at x 0 and y 85, which
// leaves 86 rows below it. With two zero sides the division has no usable result, hence the
// callers' test for an empty image.
LetterboxPlacement letterbox_placement(std::uint32_t width, std::uint32_t height) {
    const double scale = static_cast<double>(kSide) / std::max(width, height);
    LetterboxPlacement p;
    // std::round takes halves away from zero.
    p.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(width * scale)));
    // The floor of 1 matters for very long photos: 10000 x 5 gives a height of 0.256, which rounds
    // to 0 and is raised to 1.
    p.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(height * scale)));
    // Keeps both sides within the canvas, because the unsigned subtractions below would wrap round
    // on a larger one.
    p.width = std::min(p.width, kSide);
    p.height = std::min(p.height, kSide);
    p.x = (kSide - p.width) / 2;
    p.y = (kSide - p.height) / 2;
    return p;
}

// Returns the resized photo alone, without its black border, which is added when the planes are
// built.
base::Result<image::Rgb8Image> letterbox_photo(const image::Rgb8Image& image) {
    if (image.width == 0 || image.height == 0) {
        return base::Error("convnext letterbox: empty input image");
    }
    const auto place = letterbox_placement(image.width, image.height);
    auto resized =
        image::opencl_resize_rgb8(image, place.width, place.height, image::ResizeFilter::Triangle);
    if (!resized.ok()) {
        return std::move(resized).error().context("Resize failed for convnext letterbox input");
    }
    return resized;
}

base::Result<std::vector<float>> build_letterbox_input(const image::Rgb8Image& image) {
    TAVO_TRY(const image::Rgb8Image placed, letterbox_photo(image));
    return build_letterbox_input_placed(placed);
}

base::Result<std::vector<float>> build_letterbox_input_placed(const image::Rgb8Image& placed) {
    if (placed.width == 0 || placed.height == 0) {
        return base::Error("convnext letterbox: empty input image");
    }
    const auto place = letterbox_placement(placed.width, placed.height);
    // A photo already at its place has a longer side of 512, so its scale is 1 and its placement
    // repeats its size: 512 x 341 passes. A 400 x 300 photo would be placed at 512 x 384 and is
    // refused.
    if (place.width != placed.width || place.height != placed.height) {
        return base::Error::format("convnext letterbox: a {}x{} photo is not at its place ({}x{})",
                                   placed.width, placed.height, place.width, place.height);
    }
    const image::Rgb8Image* resized = &placed;
    const std::size_t count = std::size_t{kSide} * kSide * 3;
    // The row pointers below step through the bytes by this size, so a shorter buffer would be
    // read past its end.
    if (resized->pixels.size() != std::size_t{place.width} * place.height * 3) {
        return base::Error("convnext letterbox input to float array failed");
    }
    // The planes of the black canvas with the photo in its place, straight from the bytes:
    // each value by the same division and normalisation as through interleaved floats
    // first, the canvas's (0 - mean) / deviation, so the same floats.
    std::vector<float> planes;
    planes.reserve(count);
    for (std::size_t c = 0; c < 3; ++c) {
        // Black is a zero byte, but not zero once normalised, so the border value is worked out
        // for each channel.
        const float black = (0.0f - kImagenetMean[c]) / kImagenetStd[c];
        // Each plane is written from top to bottom with no gaps: for a 512 x 341 photo, 85 black
        // rows, 341 photo rows and 86 black rows. The next plane begins where this one ends, so
        // the pieces must add up to exactly 512 x 512 values.
        planes.insert(planes.end(), std::size_t{place.y} * kSide, black);
        for (std::uint32_t y = 0; y < place.height; ++y) {
            const std::uint8_t* src = resized->pixels.data() + std::size_t{y} * place.width * 3;
            planes.insert(planes.end(), place.x, black);
            append_channel_plane(planes, src, place.width, c, true);
            // The right border takes whatever is left of the row: a photo 341 wide has 85 black
            // values before it and 86 after.
            planes.insert(planes.end(), kSide - place.x - place.width, black);
        }
        planes.insert(planes.end(), std::size_t{kSide - place.y - place.height} * kSide, black);
    }
    return planes;
}

base::Result<float> ConvnextFusionModel::score(std::vector<float> image,
                                               std::vector<float> features,
                                               std::span<const float, kRows> mask) const {
    // Features come as a vector of any length and are measured here; the mask's length of 20 is
    // already fixed by its type.
    if (features.size() != kFeatureCount) {
        return base::Error::format("convnext fusion features len {} != {}", features.size(),
                                   kFeatureCount);
    }
    std::array<float, kRows> mask_copy{};
    std::copy(mask.begin(), mask.end(), mask_copy.begin());
    // The lambda wraps the inputs round the reply sender it is handed. It moves both vectors out,
    // so it can build a full request only once.
    return worker_->call<float>([&](auto reply) {
        return ConvnextFusionRequest{std::move(image), std::move(features), mask_copy,
                                     std::move(reply)};
    });
}

base::Result<std::unique_ptr<ConvnextFusionModel>> load(
    const ModelDirs& dirs, const program::ProgramHostOptions& options) {
    // Success and failure both go out through the reply. The outcome of the sending itself is
    // dropped, as there is nobody else to tell.
    auto serve_one = [](program::ProgramModule& module, ConvnextFusionRequest& req) {
        (void)req.reply.send(serve(module, req));
    };
    TAVO_TRY(auto worker,
             program::start_program_worker<ConvnextFusionRequest>(
                 *ai_model("scene_ranking"), dirs, options, words(), std::move(serve_one)));
    return std::make_unique<ConvnextFusionModel>(std::move(worker));
}

}  // namespace tavo::ml::convnext_fusion
