#include "engine/scan/asset/saliency.hpp"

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
        cv::Mat bgr;
        cv::cvtColor(rgbx, bgr, cv::COLOR_RGBA2BGR);
        auto detector = cv::saliency::StaticSaliencySpectralResidual::create();
        cv::Mat map;
        if (!detector->computeSaliency(bgr, map) || map.empty()) {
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
        cv::Mat binary;
        cv::threshold(bytes, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        cv::Mat labels, stats, centroids;
        const int count =
            cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
        const double min_area = kMinInstanceShare * bytes.cols * bytes.rows;
        std::vector<int> kept;
        for (int label = 1; label < count; ++label) {
            if (stats.at<int>(label, cv::CC_STAT_AREA) >= min_area) kept.push_back(label);
        }
        if (kept.empty()) return std::optional<ml::foreground::InstanceMask>();
        std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) {
            return stats.at<int>(a, cv::CC_STAT_AREA) > stats.at<int>(b, cv::CC_STAT_AREA);
        });
        if (kept.size() > kMaxInstances) kept.resize(kMaxInstances);
        std::vector<std::uint8_t> relabel(static_cast<std::size_t>(count), 0);
        for (std::size_t i = 0; i < kept.size(); ++i)
            relabel[static_cast<std::size_t>(kept[i])] = static_cast<std::uint8_t>(i + 1);
        ml::foreground::InstanceMask mask;
        mask.width = static_cast<std::uint32_t>(labels.cols);
        mask.height = static_cast<std::uint32_t>(labels.rows);
        mask.labels.resize(std::size_t{mask.width} * mask.height);
        for (int y = 0; y < labels.rows; ++y) {
            const int* row = labels.ptr<int>(y);
            for (int x = 0; x < labels.cols; ++x) {
                mask.labels[std::size_t(y) * mask.width + x] =
                    relabel[static_cast<std::size_t>(row[x])];
            }
        }
        return std::optional<ml::foreground::InstanceMask>(std::move(mask));
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV foreground segmentation failed: {}", e.what());
    }
}

VisionLayers platform_vision_layers() {
    return VisionLayers{spectral_residual_saliency, salient_instances};
}

}  // namespace tavo::engine::scan::asset
