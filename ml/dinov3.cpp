/*
 * Classifies a face crop by running one of two ExecuTorch programs that share all their code and
 * differ in model file, thread name and number of classes. The calling thread stretches and
 * normalises the crop into channel planes, then queues them and blocks. The worker thread wraps
 * the planes as a tensor, runs the program and checks that the output has the length fixed for
 * that kind at load time. Errors from either thread reach the caller as a result.
 */
#include "ml/dinov3.hpp"

#include <array>

#include "image/opencl.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml::dinov3 {
namespace {

// The messages are the same for both kinds, so the thread name is the only text here that tells
// the two workers apart.
program::WorkerWords words_for(Dinov3Kind kind) {
    program::WorkerWords w;
    w.thread_name = kind == Dinov3Kind::Eye ? "dinov3-eye" : "dinov3-mouth";
    w.os_too_old = "DINOv3 model requires macOS 14+; current OS is below that floor";
    w.empty = "dinov3 model: bytes empty after deobfuscation";
    w.spawn = "spawn dinov3 worker thread";
    w.died = "dinov3 worker thread died during init";
    w.tempfile = "create tempfile for deobfuscated dinov3 .pte";
    w.write = "write deobfuscated dinov3 .pte";
    w.load = "ExecuTorch failed to load dinov3 .pte: {}";
    w.gone = "dinov3 worker thread is gone";
    return w;
}

// One request on the worker thread.
base::Result<std::vector<float>> serve(program::ProgramModule& module, const Dinov3Request& req,
                                       std::uint32_t side, std::size_t expected) {
    const std::int32_t s = static_cast<std::int32_t>(side);
    const std::array<std::int32_t, 4> sizes = {1, 3, s, s};
    // Strides count elements: for a side of 256 they are 196608, 65536, 256 and 1.
    const std::array<std::int32_t, 4> strides = {3 * s * s, s * s, s, 1};
    auto tensor = program::make_float_tensor(req.input, sizes, strides);
    if (auto* err = std::get_if<program::ProgramError>(&tensor)) {
        return base::Error::format("build dinov3 image tensor: {}", program::name(*err));
    }
    // The span covers the one tensor inside the variant without copying it, so `tensor` has to
    // outlive this call.
    auto result =
        module.execute("forward", std::span(&std::get<program::FloatTensorArg>(tensor), 1));
    if (result.error != program::ProgramError::Ok) {
        return base::Error::format("ExecuTorch forward failed for dinov3: {}",
                                   program::name(result.error));
    }
    if (result.outputs.empty()) return base::Error("dinov3 model returned no outputs");
    auto& first = result.outputs.front();
    if (first.tag != program::ValueTag::Tensor) {
        return base::Error::format("dinov3 model output is not a tensor (tag {})",
                                   program::name(first.tag));
    }
    if (first.scalar_type != program::ScalarType::Float) {
        return base::Error::format("dinov3 model output is not f32 (scalar type {})",
                                   program::name(first.scalar_type));
    }
    // The length test also tells the kinds apart: a program that answers 17 values is refused by a
    // worker expecting the 9 eye classes.
    if (first.floats.size() != expected) {
        return base::Error::format("dinov3 model returned {} values, expected {}",
                                   first.floats.size(), expected);
    }
    return std::move(first.floats);
}

}  // namespace

base::Result<std::vector<float>> prepare_input(const image::Rgb8Image& crop, std::uint32_t side) {
    constexpr const char* kContext = "preprocess dinov3 crop";
    // The crop's proportions are not kept: a 300 x 200 crop is shrunk across and enlarged down to
    // reach 256 x 256.
    auto resized = image::opencl_resize_rgb8(crop, side, side, image::ResizeFilter::Triangle);
    if (!resized.ok()) {
        return std::move(resized)
            .error()
            .context("Resize failed for dinov3 input")
            .context(kContext);
    }
    const std::size_t count = std::size_t{side} * side * 3;
    // The loop below reads `count` bytes, 196608 for a side of 256, so the buffer must hold
    // exactly that many.
    if (resized->pixels.size() != count) {
        return base::Error("dinov3 input to float array failed").context(kContext);
    }
    std::vector<float> hwc(count);
    // Bytes become 0..1 first, since the normalisation that follows works on that scale. It runs
    // while the values are still interleaved, and the reordering into planes comes last.
    for (std::size_t i = 0; i < count; ++i) hwc[i] = resized->pixels[i] / 255.0f;
    normalize_imagenet(std::span<float>(hwc));
    return to_channels_first(StridedView<const float, 3>::contiguous(hwc.data(), {side, side, 3}));
}

base::Result<std::vector<float>> Dinov3Model::assess(const image::Rgb8Image& crop) const {
    // A crop that cannot be prepared returns here, before anything is queued for the worker.
    TAVO_TRY(auto input, prepare_input(crop, side_));
    return worker_->call<std::vector<float>>(
        [&](auto reply) { return Dinov3Request{std::move(input), std::move(reply)}; });
}

base::Result<std::unique_ptr<Dinov3Model>> load(Dinov3Kind kind, const ModelDirs& dirs,
                                                const program::ProgramHostOptions& options) {
    // Any kind but Eye is treated as the mouth model, here, for the class count and in the thread
    // name, so a new kind needs a case in all three.
    const AiModel* model = ai_model(kind == Dinov3Kind::Eye ? "dinov3_eye" : "dinov3_mouth");
    const std::size_t expected = kind == Dinov3Kind::Eye ? kEyeClasses : kMouthClasses;
    // `expected` is captured by value because the worker goes on using the lambda after this
    // function has returned.
    auto serve_one = [expected](program::ProgramModule& module, Dinov3Request& req) {
        auto reply = serve(module, req, kInputSide, expected);
        (void)req.reply.send(std::move(reply));  // a caller that stopped waiting costs nothing
    };
    TAVO_TRY(auto worker, program::start_program_worker<Dinov3Request>(
                              *model, dirs, options, words_for(kind), std::move(serve_one)));
    // The model prepares crops at this side and the lambda above builds tensors with the same
    // constant; the two must stay equal.
    return std::make_unique<Dinov3Model>(std::move(worker), kInputSide);
}

}  // namespace tavo::ml::dinov3
