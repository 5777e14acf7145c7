#include "engine/scan/asset/saliency.hpp"

#include "engine/scan/asset/opencv_threads.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

namespace tavo::engine::scan::asset {
namespace {

// The smallest region kept as a foreground instance, as a share of the image.
constexpr double kMinInstanceShare = 0.002;
constexpr int kMaxInstances = 255;
// Below this spread (as a share of the peak) the map is flat: a blank or evenly lit frame,
// whose faint ripples Otsu's threshold would otherwise turn into made-up subjects.
constexpr double kMinSpread = 0.05;

base::Result<cv::Mat> make_saliency_map(const ml::foreground::VisionInput& input) {
    if (input.width == 0 || input.height == 0 ||
        input.rgbx.size() < std::size_t{input.width} * input.height * 4) {
        return base::Error::format("the vision input of {}x{} holds {} bytes", input.width,
                                   input.height, input.rgbx.size());
    }
    try {
        // OpenCV reads the buffer in place; the matrix never writes through it.
        const cv::Mat rgbx(static_cast<int>(input.height), static_cast<int>(input.width), CV_8UC4,
                           const_cast<std::uint8_t*>(input.rgbx.data()));
        // The detector turns a colour image to gray before anything else; the gray image
        // made straight from the four-byte pixels is the same (the same fixed-point weights)
        // at a quarter of the colour copy it would otherwise be made from.
        cv::Mat gray;
        cv::cvtColor(rgbx, gray, cv::COLOR_RGBA2GRAY);
        auto detector = cv::saliency::StaticSaliencySpectralResidual::create();
        cv::Mat map;
        if (!detector->computeSaliency(gray, map) || map.empty()) {
            return base::Error("the spectral-residual saliency gave no map");
        }
        // The detector's map is float already: converting it would only copy it, one more
        // photo-sized buffer in every photo's vision step.
        if (map.type() == CV_32F && map.isContinuous()) return map;
        cv::Mat out;
        map.convertTo(out, CV_32F);
        return out;
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV saliency failed: {}", e.what());
    }
}

// The instance mask's bytes: each component label of `n` pixels through `table`, which
// holds 0 for a dropped component and its rank for a kept one.
void relabel_baseline(const std::int32_t* labels, const std::int32_t* table, std::uint8_t* out,
                      std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(table[labels[i]]);
}

// 32 labels a step, most of them background: a step of none is written at once, any other
// gathers its table entries (all 0 to 255) and packs them to bytes.
[[gnu::target("avx2")]] void relabel_avx2(const std::int32_t* labels, const std::int32_t* table,
                                          std::uint8_t* out, std::size_t n) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const auto* p = reinterpret_cast<const __m256i*>(labels + i);
        __m256i a = _mm256_loadu_si256(p);
        __m256i b = _mm256_loadu_si256(p + 1);
        __m256i c = _mm256_loadu_si256(p + 2);
        __m256i d = _mm256_loadu_si256(p + 3);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (!_mm256_testz_si256(any, any)) {
            a = _mm256_i32gather_epi32(table, a, 4);
            b = _mm256_i32gather_epi32(table, b, 4);
            c = _mm256_i32gather_epi32(table, c, 4);
            d = _mm256_i32gather_epi32(table, d, 4);
        }
        // The packs interleave the four vectors' 128-bit halves; the permute restores order.
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_permutevar8x32_epi32(bytes, order));
    }
    relabel_baseline(labels + i, table, out + i, n - i);
}

void relabel(const std::int32_t* labels, const std::int32_t* table, std::uint8_t* out,
             std::size_t n) {
    static const bool wide = __builtin_cpu_supports("avx2");
    (wide ? relabel_avx2 : relabel_baseline)(labels, table, out, n);
}

// Adds each of `n` labels' pixels to its component's area; the background's (label 0) is
// never read, and is not counted.
void count_areas_baseline(const std::int32_t* labels, std::size_t n, std::int32_t* area) {
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] != 0) ++area[labels[i]];
    }
}

// Eight labels a step: a step of background only is passed at once.
[[gnu::target("avx2")]] void count_areas_avx2(const std::int32_t* labels, std::size_t n,
                                              std::int32_t* area) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(labels + i));
        if (!_mm256_testz_si256(v, v)) count_areas_baseline(labels + i, 8, area);
    }
    count_areas_baseline(labels + i, n - i, area);
}

void count_areas(const std::int32_t* labels, std::size_t n, std::int32_t* area) {
    static const bool wide = __builtin_cpu_supports("avx2");
    (wide ? count_areas_avx2 : count_areas_baseline)(labels, n, area);
}

}  // namespace

struct SaliencyMapScope::State {
    const ml::foreground::VisionInput* input = nullptr;
    std::optional<cv::Mat> map;
    State* outer = nullptr;
};

namespace {

// The innermost open scope of this thread.
thread_local SaliencyMapScope::State* t_scope = nullptr;

// Both readers only read the map, so the one the scope keeps can be handed to each.
base::Result<cv::Mat> saliency_map(const ml::foreground::VisionInput& input) {
    SaliencyMapScope::State* scope = t_scope;
    if (scope == nullptr || scope->input != &input) return make_saliency_map(input);
    if (!scope->map) {
        TAVO_TRY(cv::Mat made, make_saliency_map(input));
        scope->map = std::move(made);
    }
    return *scope->map;
}

}  // namespace

SaliencyMapScope::SaliencyMapScope(const ml::foreground::VisionInput& input)
    : state_(std::make_unique<State>()) {
    state_->input = &input;
    state_->outer = t_scope;
    t_scope = state_.get();
}

SaliencyMapScope::~SaliencyMapScope() { t_scope = state_->outer; }

base::Result<SaliencyHeatmap> read_saliency_heatmap(const SaliencyBuffer& buffer) {
    if (buffer.bytes.empty()) return base::Error("Saliency pixel buffer base address is null");
    if (buffer.pixel_format != kOneComponent32Float) {
        return base::Error::format(
            "Unexpected saliency pixel format: 0x{:08x}, expected 32-bit float (0x{:08x})",
            buffer.pixel_format, kOneComponent32Float);
    }
    const std::size_t row_bytes = std::size_t{buffer.width} * sizeof(float);
    if (buffer.height > 0 &&
        (buffer.bytes_per_row < row_bytes ||
         buffer.bytes.size() < buffer.bytes_per_row * (buffer.height - 1) + row_bytes)) {
        return base::Error::format("Saliency pixel buffer of {} bytes is too short for {}x{}",
                                   buffer.bytes.size(), buffer.width, buffer.height);
    }
    SaliencyHeatmap heatmap;
    heatmap.width = buffer.width;
    heatmap.height = buffer.height;
    heatmap.values.resize(std::size_t{buffer.width} * buffer.height);
    for (std::uint32_t y = 0; y < buffer.height; ++y) {
        std::memcpy(heatmap.values.data() + std::size_t{y} * buffer.width,
                    buffer.bytes.data() + y * buffer.bytes_per_row, row_bytes);
    }
    return heatmap;
}

base::Result<std::optional<SaliencyBuffer>> spectral_residual_saliency(
    const ml::foreground::VisionInput& input) {
    TAVO_TRY(cv::Mat map, saliency_map(input));
    cv::Mat grid;
    try {
        cv::resize(map, grid, cv::Size(kHeatmapSide, kHeatmapSide), 0, 0, cv::INTER_AREA);
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV saliency failed: {}", e.what());
    }
    double peak = 0.0;
    cv::minMaxLoc(grid, nullptr, &peak);
    if (!(peak > 0.0)) return std::optional<SaliencyBuffer>();
    SaliencyBuffer buffer;
    buffer.width = kHeatmapSide;
    buffer.height = kHeatmapSide;
    buffer.bytes_per_row = kHeatmapSide * sizeof(float);
    buffer.bytes.resize(buffer.bytes_per_row * kHeatmapSide);
    for (int y = 0; y < grid.rows; ++y) {
        const float* row = grid.ptr<float>(y);
        for (int x = 0; x < grid.cols; ++x) {
            const float v = std::clamp(static_cast<float>(row[x] / peak), 0.0f, 1.0f);
            std::memcpy(buffer.bytes.data() + y * buffer.bytes_per_row + x * sizeof(float), &v,
                        sizeof v);
        }
    }
    return std::optional<SaliencyBuffer>(std::move(buffer));
}

base::Result<std::optional<ml::foreground::InstanceMask>> salient_instances(
    const ml::foreground::VisionInput& input) {
    TAVO_TRY(cv::Mat map, saliency_map(input));
    try {
        double low = 0.0, peak = 0.0;
        cv::minMaxLoc(map, &low, &peak);
        if (!(peak > 0.0) || peak - low < kMinSpread * peak) {
            return std::optional<ml::foreground::InstanceMask>();
        }
        cv::Mat bytes;
        map.convertTo(bytes, CV_8U, 255.0 / peak);
        const int side = std::max(3, (std::min(bytes.cols, bytes.rows) / 32) | 1);
        cv::GaussianBlur(bytes, bytes, cv::Size(side, side), 0);
        // Thresholded in place: the blurred bytes are not read again.
        cv::threshold(bytes, bytes, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        // Only the components' areas are read: the labels alone, counted here, spare the
        // bounding boxes and centroids the labelling with statistics keeps for every pixel.
        cv::Mat labels;
        const int count = cv::connectedComponents(bytes, labels, 8, CV_32S);
        std::vector<std::int32_t> area(static_cast<std::size_t>(count), 0);
        for (int y = 0; y < labels.rows; ++y) {
            count_areas(labels.ptr<std::int32_t>(y), static_cast<std::size_t>(labels.cols),
                        area.data());
        }
        const double min_area = kMinInstanceShare * bytes.cols * bytes.rows;
        std::vector<int> kept;
        for (int label = 1; label < count; ++label) {
            if (area[static_cast<std::size_t>(label)] >= min_area) kept.push_back(label);
        }
        if (kept.empty()) return std::optional<ml::foreground::InstanceMask>();
        std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) {
            return area[static_cast<std::size_t>(a)] > area[static_cast<std::size_t>(b)];
        });
        if (kept.size() > kMaxInstances) kept.resize(kMaxInstances);
        std::vector<std::int32_t> rank(static_cast<std::size_t>(count), 0);
        for (std::size_t i = 0; i < kept.size(); ++i)
            rank[static_cast<std::size_t>(kept[i])] = static_cast<std::int32_t>(i + 1);
        ml::foreground::InstanceMask mask;
        mask.width = static_cast<std::uint32_t>(labels.cols);
        mask.height = static_cast<std::uint32_t>(labels.rows);
        mask.labels.resize(std::size_t{mask.width} * mask.height);
        for (int y = 0; y < labels.rows; ++y) {
            relabel(labels.ptr<std::int32_t>(y), rank.data(),
                    mask.labels.data() + std::size_t(y) * mask.width, mask.width);
        }
        return std::optional<ml::foreground::InstanceMask>(std::move(mask));
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV foreground segmentation failed: {}", e.what());
    }
}

void run_opencv_on_calling_threads() { cv::setNumThreads(0); }

VisionLayers platform_vision_layers() {
    VisionLayers layers{spectral_residual_saliency, salient_instances};
    layers.heatmap_width = kHeatmapSide;
    layers.heatmap_height = kHeatmapSide;
    return layers;
}

}  // namespace tavo::engine::scan::asset
