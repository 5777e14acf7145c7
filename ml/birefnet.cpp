#include "ml/birefnet.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include <immintrin.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "ml/lanczos3.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml::birefnet {
namespace {

using program::ProgramError;
using program::ProgramValue;
using program::ScalarType;
using program::ValueTag;

constexpr std::size_t kPlane = std::size_t{kSide} * kSide;

// Loads the program on first use (later calls give the first answer), then runs forward.
program::ExecuteResult run_forward(program::ProgramModule& module,
                                   std::span<const program::FloatTensorArg> inputs,
                                   std::span<std::vector<float>> reuse = {}) {
    const ProgramError loaded = module.load(program::Verification::Minimal);
    if (loaded != ProgramError::Ok) return {loaded, {}};
    return module.execute_reusing("forward", inputs, reuse);
}

bool is_float_tensor(const ProgramValue& v) {
    return v.tag == ValueTag::Tensor && v.scalar_type == ScalarType::Float;
}

base::Result<program::FloatTensorArg> tensor_over(std::span<const float> data,
                                                  std::span<const std::int64_t> sizes) {
    std::vector<std::int32_t> s(sizes.size()), strides(sizes.size());
    std::int64_t step = 1;
    for (std::size_t k = sizes.size(); k-- > 0;) {
        if (sizes[k] < 0 || sizes[k] > std::numeric_limits<std::int32_t>::max() ||
            step > std::numeric_limits<std::int32_t>::max()) {
            return base::Error::format("BiRefNet tensor build failed: {}",
                                       program::name(ProgramError::InvalidArgument));
        }
        s[k] = static_cast<std::int32_t>(sizes[k]);
        strides[k] = static_cast<std::int32_t>(step);
        step *= sizes[k];
    }
    auto made = program::make_float_tensor(data, s, strides);
    if (auto* err = std::get_if<ProgramError>(&made)) {
        return base::Error::format("BiRefNet tensor build failed: {}", program::name(*err));
    }
    return std::move(std::get<program::FloatTensorArg>(made));
}

}  // namespace

namespace {

// The bytes of `n` pixels as the three normalised planes from `at`: the ImageNet statistics,
// eight pixels at a time.
void normalise_into(const std::uint8_t* px, std::size_t n, std::vector<float>& planes,
                    std::size_t at) {
    imagenet_planes_into(px, n, planes.data() + at, kPlane);
}

// The photo as three normalised planes into `planes`, every element of them. A photo that is
// not 1024 x 1024 is resampled a row at a time through `row` and `between`, each row made
// into its part of the planes as it comes.
base::Result<void> prepare_input_into(const image::Rgb8Image& photo, std::vector<float>& planes,
                                      std::vector<std::uint8_t>& row, std::vector<float>& between) {
    if (photo.width == kSide && photo.height == kSide) {
        if (photo.pixels.size() < kPlane * 3) {
            return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                       photo.pixels.size(), kSide, kSide);
        }
        planes.resize(kPlane * 3);
        normalise_into(photo.pixels.data(), kPlane, planes, 0);
        return {};
    }
    planes.resize(kPlane * 3);
    return resize_lanczos3_rows(photo, kSide, kSide, between, row,
                                [&](std::uint32_t y, const std::uint8_t* bytes) {
                                    normalise_into(bytes, kSide, planes, std::size_t{y} * kSide);
                                });
}

}  // namespace

base::Result<std::vector<float>> prepare_input(const image::Rgb8Image& photo) {
    InputScratch scratch;
    TAVO_TRY_VOID(prepare_input(photo, scratch));
    return std::move(scratch.input);
}

base::Result<void> prepare_input(const image::Rgb8Image& photo, InputScratch& scratch) {
    return prepare_input_into(photo, scratch.input, scratch.resized_row, scratch.resample_rows);
}

base::Result<std::array<std::size_t, 4>> match_features(std::span<const ProgramValue> outputs) {
    std::array<std::size_t, 4> positions{};
    for (std::size_t f = 0; f < kFeatureShapes.size(); ++f) {
        const auto& want = kFeatureShapes[f];
        bool found = false;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto& sizes = outputs[i].sizes;
            if (outputs[i].tag == ValueTag::Tensor && sizes.size() == 4 &&
                std::equal(sizes.begin(), sizes.end(), want.begin())) {
                positions[f] = i;
                found = true;
                break;
            }
        }
        if (!found) {
            return base::Error::format(
                "BiRefNet backbone outputs don't match expected feature shapes {}",
                fmt::format("{}", kFeatureShapes));
        }
    }
    return positions;
}

namespace {

// The mask bytes of the first floats, 32 at a time, as the scalar loop makes them (NaN
// compares false, so it is background); the number of floats done.
[[gnu::target("avx2")]] std::size_t threshold_avx2(const float* v, std::size_t count,
                                                   std::uint8_t* mask) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256i one = _mm256_set1_epi8(1);
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i set[4];
        for (std::size_t k = 0; k < 4; ++k) {
            set[k] = _mm256_castps_si256(
                _mm256_cmp_ps(_mm256_loadu_ps(v + i + 8 * k), half, _CMP_GE_OQ));
        }
        // The packs interleave 128-bit halves; the permute puts the bytes back in order.
        const __m256i words = _mm256_packs_epi32(set[0], set[1]);
        const __m256i words2 = _mm256_packs_epi32(set[2], set[3]);
        const __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_packs_epi16(words, words2), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + i), _mm256_and_si256(bytes, one));
    }
    return i;
}

// The largest of the first `count` floats (a multiple of 32) that are not NaN, -inf when
// all are: the peak the scalar loop finds, since max_ps answers its second operand, the
// peak so far, when the value is NaN. Zeros of either sign may come out as the other, which
// only a finite peak can be, and a finite peak is never shown.
[[gnu::target("avx2")]] float peak_avx2(const float* v, std::size_t count) {
    __m256 peak = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < count; i += 8) peak = _mm256_max_ps(_mm256_loadu_ps(v + i), peak);
    alignas(32) std::array<float, 8> lanes{};
    _mm256_store_ps(lanes.data(), peak);
    return *std::max_element(lanes.begin(), lanes.end());
}

}  // namespace

base::Result<BirefnetMask> threshold_output(const ProgramValue& output) {
    if (output.sizes.size() != 4) {
        return base::Error::format("BiRefNet output shape unexpected: {}", output.sizes);
    }
    const std::int64_t h = output.sizes[2], w = output.sizes[3];
    if (h != kSide || w != kSide) {
        return base::Error::format("BiRefNet output {}×{} doesn't match expected {}×{}", h, w,
                                   kSide, kSide);
    }
    // A decoder with more than one channel gives one plane per channel, one after the
    // other: the mask keeps every element, as the output holds them.
    BirefnetMask result;
    result.mask.resize(output.floats.size());
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const std::size_t done =
        avx2 ? threshold_avx2(output.floats.data(), output.floats.size(), result.mask.data()) : 0;
    float peak = done == 0 ? -std::numeric_limits<float>::infinity() : output.floats[0];
    if (done != 0) peak = peak_avx2(output.floats.data(), done);
    for (std::size_t i = done; i < output.floats.size(); ++i) {
        const float v = output.floats[i];
        result.mask[i] = v >= 0.5f ? 1 : 0;
        if (v > peak) peak = v;  // NaN never compares greater
    }
    if (!std::isfinite(peak)) {
        return base::Error::format(
            "BiRefNet produced a {} (non-finite output, peak {:.4}); CoreML likely miscomputed "
            "the model on this machine",
            "degenerate mask", peak);
    }
    return result;
}

namespace {

// The backbone pass, then the decoder pass over the photo and the backbone's maps; each
// pass runs `forward` on its program with the inputs given.
template <typename Backbone, typename Decoder>
base::Result<BirefnetMask> run_passes(Backbone&& backbone, Decoder&& decoder,
                                      program::FloatTensorArg input_tensor, RunScratch* scratch) {
    auto features = backbone(std::span(&input_tensor, 1));
    if (features.error != ProgramError::Ok) {
        return base::Error::format("BiRefNet backbone forward pass failed: {}",
                                   program::name(features.error));
    }
    TAVO_TRY(auto positions, match_features(features.outputs));
    for (std::size_t p : positions) {
        if (!is_float_tensor(features.outputs[p])) {
            return base::Error::format("BiRefNet backbone output {} is not a float tensor", p);
        }
    }

    // The decoder takes the photo again, then the four maps in feature order; each map is
    // moved out of the backbone's outputs, so a position can serve only once.
    std::vector<program::FloatTensorArg> inputs;
    inputs.reserve(1 + positions.size());
    inputs.push_back(std::move(input_tensor));
    std::vector<std::vector<float>> moved(positions.size());
    std::vector<bool> taken(features.outputs.size(), false);
    for (std::size_t f = 0; f < positions.size(); ++f) {
        const std::size_t p = positions[f];
        if (taken[p]) {
            return base::Error::format(
                "BiRefNet feature slot {} taken twice — duplicate "
                "FEATURE_SHAPES?",
                p);
        }
        taken[p] = true;
        moved[f] = std::move(features.outputs[p].floats);
        TAVO_TRY(auto arg, tensor_over(moved[f], features.outputs[p].sizes));
        inputs.push_back(std::move(arg));
    }
    features.outputs.clear();  // what the decoder does not take goes before it runs

    auto decoded = decoder(std::span<const program::FloatTensorArg>(inputs));
    if (scratch != nullptr) {
        // The maps' memory serves the next photo's backbone pass, each at its output's place.
        inputs.clear();
        scratch->backbone_outputs.resize(taken.size());
        for (std::size_t f = 0; f < positions.size(); ++f) {
            scratch->backbone_outputs[positions[f]] = std::move(moved[f]);
        }
    }
    if (decoded.error != ProgramError::Ok) {
        return base::Error::format("BiRefNet decoder forward pass failed: {}",
                                   program::name(decoded.error));
    }
    if (decoded.outputs.size() != 1) {
        return base::Error("BiRefNet decoder returned unexpected number of outputs");
    }
    if (!is_float_tensor(decoded.outputs.front())) {
        return base::Error("BiRefNet decoder output is not a float tensor");
    }
    auto mask = threshold_output(decoded.outputs.front());
    if (scratch != nullptr) {
        // The output's memory serves the next photo's decoder pass.
        scratch->decoder_outputs.resize(1);
        scratch->decoder_outputs.front() = std::move(decoded.outputs.front().floats);
    }
    return mask;
}

// Loads the program under its lock, then runs it without: its runs overlap those of the
// other photos.
program::ExecuteResult run_beside_others(program::InPlaceProgram& program,
                                         std::span<const program::FloatTensorArg> inputs,
                                         std::span<std::vector<float>> reuse = {}) {
    program::ProgramModule* module = nullptr;
    {
        auto guard = program.lock();
        // A lock poisoned since the caller checked it fails the pass.
        if (!guard.ok()) return {ProgramError::InvalidState, {}};
        module = &(*guard)->module();
        const ProgramError loaded = module->load(program::Verification::Minimal);
        if (loaded != ProgramError::Ok) return {loaded, {}};
    }
    return module->execute_reusing("forward", inputs, reuse);
}

// Whether both programs let their runs overlap, so that photos are segmented side by side.
base::Result<bool> both_concurrent(const BirefnetModels& models) {
    auto backbone = models.backbone().lock();
    if (!backbone.ok()) return base::Error("BiRefNet backbone mutex poisoned");
    auto decoder = models.decoder().lock();
    if (!decoder.ok()) return base::Error("BiRefNet decoder mutex poisoned");
    return (*backbone)->module().concurrent_execution() &&
           (*decoder)->module().concurrent_execution();
}

}  // namespace

namespace {

base::Result<BirefnetMask> segment_with(const BirefnetModels& models, std::span<const float> input,
                                        RunScratch* scratch) {
    base::log::Span span(base::log::Level::Info, "tavo_ai_ml::inference::executorch::birefnet",
                         "segment", {{"backend", "executorch-coreml"}});
    if (input.size() != kPlane * 3) {
        return base::Error::format("BiRefNet input of {} floats is not {}x{}x3", input.size(),
                                   kSide, kSide);
    }
    static constexpr std::array<std::int64_t, 4> kInputSizes = {1, 3, kSide, kSide};
    TAVO_TRY(auto input_tensor, tensor_over(input, kInputSizes));

    std::span<std::vector<float>> reuse;
    std::span<std::vector<float>> reuse_decoded;
    if (scratch != nullptr) {
        reuse = scratch->backbone_outputs;
        reuse_decoded = scratch->decoder_outputs;
    }
    TAVO_TRY(const bool concurrent, both_concurrent(models));
    if (concurrent) {
        return run_passes(
            [&](auto in) { return run_beside_others(models.backbone(), in, reuse); },
            [&](auto in) { return run_beside_others(models.decoder(), in, reuse_decoded); },
            std::move(input_tensor), scratch);
    }
    auto backbone = models.backbone().lock();
    if (!backbone.ok()) return base::Error("BiRefNet backbone mutex poisoned");
    auto decoder = models.decoder().lock();
    if (!decoder.ok()) return base::Error("BiRefNet decoder mutex poisoned");
    return run_passes([&](auto in) { return run_forward((*backbone)->module(), in, reuse); },
                      [&](auto in) { return run_forward((*decoder)->module(), in, reuse_decoded); },
                      std::move(input_tensor), scratch);
    // The decoder's guard goes before the backbone's: the reverse of taking them.
}

}  // namespace

base::Result<BirefnetMask> segment(const BirefnetModels& models, const image::Rgb8Image& photo) {
    // Without a caller's scratch the input's memory is this call's own.
    InputScratch prepared;
    TAVO_TRY_VOID(prepare_input(photo, prepared));
    return segment_with(models, prepared.input, nullptr);
}

base::Result<BirefnetMask> segment_prepared(const BirefnetModels& models,
                                            std::span<const float> input, RunScratch& run) {
    return segment_with(models, input, &run);
}

}  // namespace tavo::ml::birefnet
