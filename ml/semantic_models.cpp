/*
 * Prepares photos for the tagging and embedding models, runs them and turns their raw output into
 * results. Both models share one path: prepare_input produces channel planes, and run_locked then
 * takes the module's lock, executes it and hands the first output to a callback. What differs
 * between them, such as side, normalisation and error texts, sits in two constant tables. Image
 * work is done before the lock is taken, so callers waiting for the module do not wait for another
 * photo's decode. The load functions at the end build the model objects that the run functions
 * expect.
 */
#include "ml/semantic_models.hpp"

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "image/opencl.hpp"
#include "image/rotation.hpp"
#include "image/util.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml::semantic {
namespace {

// The settings and texts that set one model apart from the other in the shared code. The members
// tensor, lock, forward and not_float are format patterns passed through fmt::runtime, so their
// placeholders are not checked at compile time and must match the arguments in run_locked: two for
// not_float, one for the others. The remaining messages are used as they stand.
struct MemberWords {
    const char* target;
    const char* model;
    std::uint32_t side;
    bool normalise;
    const char* preprocess;
    const char* decode;
    const char* resize;
    const char* to_float;
    const char* shape;
    const char* tensor;
    const char* lock;
    const char* forward;
    const char* no_outputs;
    const char* not_float;
};

// Filled by position, so the entries must follow the member order of MemberWords; two swapped
// texts would still compile. The resize text spells out 512x512 and has to change together with
// kTaggingSide.
const MemberWords kTagging = {
    "tavo_ai_ml::inference::executorch::semantic_tagging",
    "scene_semantic_tagging",
    kTaggingSide,
    true,
    "Failed to preprocess image for semantic tagging",
    "JPEG decode failed for tagging input",
    "Resize to 512x512 failed for tagging input",
    "Failed to convert tagging input image to float array",
    "Unexpected shape building tagging input tensor",
    "build tagging input tensor: {}",
    "cannot lock tagging module: {}",
    "ExecuTorch forward failed for tagging: {}",
    "tagging model returned no outputs",
    "tagging model output is not a float tensor (tag {}, scalar type {})",
};

// The false here makes append_channel_plane leave out the normalisation that tagging gets.
const MemberWords kEmbedding = {
    "tavo_ai_ml::inference::executorch::semantic_embedding::vision",
    "semantic_embedding",
    kEmbeddingSide,
    false,
    "Failed to preprocess image for semantic embedding vision tower",
    "JPEG decode failed for semantic embedding input",
    "Resize to 448x448 failed for semantic embedding input",
    "Failed to convert semantic embedding input image to float array",
    "Unexpected shape building semantic embedding input tensor",
    "build semantic embedding input tensor: {}",
    "cannot lock semantic embedding module: {}",
    "ExecuTorch forward failed for semantic embedding: {}",
    "semantic embedding vision tower returned no outputs",
    "semantic embedding output is not a float tensor (tag {}, scalar type {})",
};

// Whatever is not Tagging gets the embedding table, so a further enumerator would need its own
// branch here.
const MemberWords& words(Member member) {
    return member == Member::Tagging ? kTagging : kEmbedding;
}

// Resizes an image that is already upright to the model's square and lays it out as three planes.
// Both the JPEG route and the pre-decoded route end here, so they share the same resize and
// layout.
base::Result<std::vector<float>> prepare_upright(const MemberWords& w,
                                                 const image::Rgb8Image& turned) {
    auto resized = image::opencl_resize_rgb8(turned, w.side, w.side, image::ResizeFilter::Triangle);
    if (!resized.ok()) return std::move(resized).error().context(w.resize);
    const std::size_t count = std::size_t{w.side} * w.side * 3;
    // append_channel_plane receives a bare pointer and a pixel count, so the buffer length has to
    // be settled before it reads. For side 512 the count is 512 * 512 * 3 = 786432, for 448 it is
    // 602112.
    if (resized->pixels.size() != count) return base::Error(w.to_float);
    // The planes straight from the bytes, each value by the same division (and
    // normalisation) as through interleaved floats first, so the same floats.
    std::vector<float> planes;
    planes.reserve(count);
    const std::size_t n = std::size_t{w.side} * w.side;
    // Appends the whole of channel 0, then 1, then 2. This is the layout that the strides in
    // run_locked describe.
    for (std::size_t c = 0; c < 3; ++c)
        append_channel_plane(planes, resized->pixels.data(), n, c, w.normalise);
    if (planes.size() != count) return base::Error(w.shape);
    return planes;
}

base::Result<std::vector<float>> prepare(const MemberWords& w, std::span<const std::uint8_t> jpeg,
                                         std::uint32_t orientation) {
    auto decoded = image::decode_jpeg_scaled(jpeg, w.side);
    if (!decoded.ok()) return std::move(decoded).error().context(w.decode);
    // Orientations 0 and 1 both mean no turn; larger values are handed on unchanged.
    const int upright = orientation <= 1 ? 1 : static_cast<int>(orientation);
    return prepare_upright(w, image::correct_rotation(std::move(*decoded), upright));
}

// Runs the module on the prepared input and returns its first output's elements, with
// `after` called on them while the lock is still held.
template <typename After>
base::Result<std::vector<float>> run_locked(program::InPlaceProgram& program, const MemberWords& w,
                                            const std::vector<float>& input, After&& after) {
    // The guard lives until the function returns, so the execution, the reading of the output and
    // the callback all happen under one lock.
    auto guard = program.lock();
    if (!guard.ok()) {
        return base::Error(fmt::format(fmt::runtime(w.lock), guard.error().message()));
    }
    const auto s = static_cast<std::int32_t>(w.side);
    const std::array<std::int32_t, 4> sizes = {1, 3, s, s};
    // Steps between neighbours in batch, channel, row and column, counted in floats. For side 512
    // they are 786432, 262144, 512 and 1, so consecutive floats are consecutive pixels of one
    // channel.
    const std::array<std::int32_t, 4> strides = {3 * s * s, s * s, s, 1};
    auto tensor = program::make_float_tensor(input, sizes, strides);
    if (auto* err = std::get_if<program::ProgramError>(&tensor)) {
        return base::Error(fmt::format(fmt::runtime(w.tensor), program::name(*err)));
    }
    auto result = (*guard)->module().execute(
        "forward", std::span(&std::get<program::FloatTensorArg>(tensor), 1));
    if (result.error != program::ProgramError::Ok) {
        return base::Error(fmt::format(fmt::runtime(w.forward), program::name(result.error)));
    }
    // Must come before front(), which is undefined on an empty list.
    if (result.outputs.empty()) return base::Error(w.no_outputs);
    auto& first = result.outputs.front();
    if (first.tag != program::ValueTag::Tensor || first.scalar_type != program::ScalarType::Float) {
        return base::Error(fmt::format(fmt::runtime(w.not_float), program::name(first.tag),
                                       program::name(first.scalar_type)));
    }
    std::vector<float> values = std::move(first.floats);
    // An error from the callback becomes the error of the whole run, and the values are dropped.
    TAVO_TRY_VOID(after(values));
    return values;
}

// The index of the largest value of `xs` by a running maximum: the first value starts
// as the candidate (minus infinity when it is NaN), and a later one replaces it only when
// strictly greater. Ties keep the lower index; NaN never wins.
std::size_t running_argmax(std::span<const float> xs) {
    std::size_t best = 0;
    float value = std::isnan(xs[0]) ? -std::numeric_limits<float>::infinity() : xs[0];
    for (std::size_t i = 1; i < xs.size(); ++i) {
        if (xs[i] > value) {
            best = i;
            value = xs[i];
        }
    }
    return best;
}

}  // namespace

// Puts the model's general preprocessing message around the more specific decode, resize or layout
// error from below.
base::Result<std::vector<float>> prepare_input(Member member, std::span<const std::uint8_t> jpeg,
                                               std::uint32_t orientation) {
    const auto& w = words(member);
    return prepare(w, jpeg, orientation).context(w.preprocess);
}

base::Result<std::vector<float>> prepare_input(Member member, const image::Rgb8Image& upright) {
    const auto& w = words(member);
    return prepare_upright(w, upright).context(w.preprocess);
}

base::Result<SemanticTagResult> decode_tagging_logits(std::span<const float> logits) {
    // This exact length is what makes the split below valid: 5 values for kCategories and the
    // remaining 29 for kSubEvents.
    if (logits.size() != kTaggingLogits) {
        return base::Error::format("tagging model returned {} logits, expected {}", logits.size(),
                                   kTaggingLogits);
    }
    const auto categories = logits.first(5);
    SemanticTagResult out;
    out.category = kCategories[running_argmax(categories)];
    // The softmax subtracts the largest logit first, so the largest exponent is 0 and large logits
    // cannot overflow exp. Logits 2, 0, 0, 0, 0 become 1 and four times 0.135, with sum 1.541,
    // giving about 0.649 and four times 0.088.
    double m = -std::numeric_limits<double>::infinity();
    for (float x : categories) {
        if (!std::isnan(x) && x > m) m = x;
    }
    std::array<double, 5> e{};
    double sum = 0.0;
    for (std::size_t i = 0; i < 5; ++i) {
        e[i] = std::exp(static_cast<double>(categories[i]) - m);
        sum += e[i];
    }
    for (std::size_t i = 0; i < 5; ++i) out.category_probs[i] = sum == 0.0 ? 0.0 : e[i] / sum;
    // Sub-event i belongs to logit 5 + i. Only the winner's name is kept; no probabilities are
    // worked out for this part.
    out.sub_event = kSubEvents[running_argmax(logits.subspan(5))];
    return out;
}

// Returns a copy taken under the mutex that run_embedding holds while writing. It does not take
// the program lock, so it need not wait for a running inference.
std::optional<std::size_t> SemanticEmbeddingModel::observed_dimension() const {
    std::lock_guard lock(dimension_mu);
    return dimension;
}

namespace {

// Decodes inside the callback and carries the tags out through the captured result; the raw logits
// that run_locked returns are discarded. A wrong logit count fails the run through the same path
// as a model error.
base::Result<SemanticTagResult> run_tagging(SemanticTaggingModel& model,
                                            const std::vector<float>& input) {
    SemanticTagResult result;
    TAVO_TRY_VOID(run_locked(*model.program, kTagging, input,
                             [&](const std::vector<float>& logits) -> base::Result<void> {
                                 TAVO_TRY(result, decode_tagging_logits(logits));
                                 return {};
                             }));
    return result;
}

base::Result<std::vector<float>> run_embedding(SemanticEmbeddingModel& model,
                                               const std::vector<float>& input) {
    return run_locked(
        *model.program, kEmbedding, input,
        [&](const std::vector<float>& values) -> base::Result<void> {
            // Rejected before the dimension is stored, so a failed run leaves the last observed
            // length in place.
            if (values.empty()) {
                return base::Error("semantic embedding vision tower returned an empty embedding");
            }
            // Taken while the program lock is already held. Code that needs both locks must keep
            // this order, or two threads could block each other.
            std::lock_guard lock(model.dimension_mu);
            model.dimension = values.size();
            return {};
        });
}

}  // namespace

// The span opens before preparation, so it covers decoding as well as inference, and it also
// closes on an early error return.
base::Result<SemanticTagResult> tag_jpeg(SemanticTaggingModel& model,
                                         std::span<const std::uint8_t> jpeg,
                                         std::uint32_t orientation) {
    base::log::Span span(base::log::Level::Info, kTagging.target, "tag_jpeg",
                         {{"backend", "executorch"}, {"model", kTagging.model}});
    TAVO_TRY(auto input, prepare_input(Member::Tagging, jpeg, orientation));
    return run_tagging(model, input);
}

base::Result<SemanticTagResult> tag_upright(SemanticTaggingModel& model,
                                            const image::Rgb8Image& upright) {
    // Uses the same span name as the JPEG route, so the two entry points look alike in the log.
    base::log::Span span(base::log::Level::Info, kTagging.target, "tag_jpeg",
                         {{"backend", "executorch"}, {"model", kTagging.model}});
    TAVO_TRY(auto input, prepare_input(Member::Tagging, upright));
    return run_tagging(model, input);
}

base::Result<std::vector<float>> embed(SemanticEmbeddingModel& model,
                                       std::span<const std::uint8_t> jpeg,
                                       std::uint32_t orientation) {
    base::log::Span span(base::log::Level::Info, kEmbedding.target, "embed",
                         {{"backend", "executorch"}, {"model", kEmbedding.model}});
    TAVO_TRY(auto input, prepare_input(Member::Embedding, jpeg, orientation));
    return run_embedding(model, input);
}

// Skips decoding and turning, so the image must already be upright; its size need not be 448,
// because prepare_upright resizes it.
base::Result<std::vector<float>> embed_upright(SemanticEmbeddingModel& model,
                                               const image::Rgb8Image& upright) {
    base::log::Span span(base::log::Level::Info, kEmbedding.target, "embed",
                         {{"backend", "executorch"}, {"model", kEmbedding.model}});
    TAVO_TRY(auto input, prepare_input(Member::Embedding, upright));
    return run_embedding(model, input);
}

// The messages are given by position, and the last one is a pattern with a place for the loader's
// error. The model object is created after the program has loaded, so a failure returns the error
// without a half-built model.
base::Result<std::unique_ptr<SemanticTaggingModel>> load_tagging(
    const ModelDirs& dirs, const program::ProgramHostOptions& options) {
    const program::InPlaceWords w{
        "semantic-tagging model requires macOS 14+; current OS is below that floor",
        "semantic tagging: model bytes empty after deobfuscation",
        "create tempfile for deobfuscated tagging .pte",
        "write deobfuscated tagging .pte to tempfile",
        "ExecuTorch failed to load tagging .pte: {}",
    };
    TAVO_TRY(auto program,
             program::load_in_place_program(*ai_model("scene_semantic_tagging"), dirs, options, w));
    auto model = std::make_unique<SemanticTaggingModel>();
    model->program = std::move(program);
    return model;
}

base::Result<std::unique_ptr<SemanticEmbeddingModel>> load_embedding(
    const ModelDirs& dirs, const program::ProgramHostOptions& options) {
    const program::InPlaceWords w{
        "",
        "semantic embedding: model bytes empty after deobfuscation",
        "create tempfile for deobfuscated semantic embedding .pte",
        "write deobfuscated semantic embedding .pte to tempfile",
        "ExecuTorch failed to load semantic embedding .pte: {}",
    };
    // The lookup result is dereferenced at once, so this name has to be one that ai_model knows.
    TAVO_TRY(auto program,
             program::load_in_place_program(*ai_model("semantic_embedding"), dirs, options, w));
    auto model = std::make_unique<SemanticEmbeddingModel>();
    model->program = std::move(program);
    return model;
}

}  // namespace tavo::ml::semantic
