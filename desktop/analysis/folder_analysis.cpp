/*
 * Builds a folder's photo list by one of two routes: the helper's own analysis, parsed and
 * completed, or a loop that probes each file and measures its thumbnail. A helper run that fails
 * for a reason other than cancellation falls back to the loop. Both routes set ids and burst
 * groups before choosing heroes and applying stored ratings, which work on that data. A
 * measurement goes from RGB bytes to the green plane, to one sharpness for the whole picture, and
 * for a soft one to its cause. The folder load puts the access grant before all this and updates
 * the shared tables only after success.
 */
#include "desktop/analysis/folder_analysis.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/folders/photo_list_completion.hpp"
#include "desktop/folders/stored_ratings.hpp"
#include "desktop/photos/bursts.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "os/write_temporaries.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// 192 bytes are 64 RGB pixels, a cheap first test. The side limit is the stricter one, as 16 x 16
// pixels already take 768 bytes.
constexpr std::size_t kMinimumThumbnailBytes = 192;
constexpr std::size_t kMinimumThumbnailSide = 16;
// Only a soft picture of at least this size is classified.
constexpr std::size_t kClassifyMinRows = 27;
// With 27 rows cut in three and 36 columns cut in four, each region measured has at least 9 x 9
// pixels.
constexpr std::size_t kClassifyMinColumns = 36;
constexpr float kClassifyBelow = 72.0f;
// One sharp region in a soft picture: the focus landed elsewhere.
constexpr float kSharpRegion = 75.0f;
constexpr float kRegionAboveWhole = 12.0f;
constexpr float kRegionAboveMiddle = 18.0f;
// Edges smeared in one direction: the camera moved.
constexpr double kEdgeFloor = 8.0;
constexpr double kEdgeTotalAbove = 32.0;
constexpr double kDirectionRatio = 0.24;

constexpr int kAnalyzeIdleSeconds = 120;
constexpr int kThumbnailIdleSeconds = 30;

constexpr std::string_view kCancelled = "Đã hủy phân tích thư mục cũ";

float round_to(float value, float scale) { return std::round(value * scale) / scale; }

// A tenth of the sharpness, held within 1 ... 10 and rounded to one decimal: 72.4 gives 7.2 and 4
// gives 1. The negated comparison also turns NaN into "no score".
std::optional<float> focus_score_of(float sharpness) {
    if (!(sharpness > 0) || !std::isfinite(sharpness)) return std::nullopt;
    return round_to(std::clamp(sharpness / 10.0f, 1.0f, 10.0f), 10.0f);
}

// The thumbnail's size from its byte count and the photo's own size.
std::optional<std::pair<std::size_t, std::size_t>> thumbnail_size(std::size_t px,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height) {
    // The bytes carry no dimensions, so the cases run from the most certain to the least: the full
    // square, then the photo's own size cut to 256 a side, then a guess from the pixel count.
    constexpr std::size_t side = kFocusThumbnailSide;
    if (px == side * side) return std::pair(side, side);
    if (width != 0 && height != 0) {
        const std::size_t w = std::min<std::size_t>(width, side);
        const std::size_t h = std::min<std::size_t>(height, side);
        // Catches photos smaller than the thumbnail: 200 x 100 gives 20000 pixels, which is
        // neither a multiple of 256 nor a square and would be refused below.
        if (w * h == px) return std::pair(w, h);
    }
    // No side can be 256 here, so only a perfect square is accepted, such as 10000 pixels as 100 x
    // 100.
    if (px % side != 0) {
        const auto s = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(px))));
        if (s * s != px) return std::nullopt;
        return std::pair(s, s);
    }
    // One side is taken as 256 and the photo's orientation tells which: 43776 pixels are 256 x 171
    // for a landscape photo and 171 x 256 for a portrait one. An unknown size counts as landscape.
    const std::size_t t = px / side;
    if (height > width) return std::pair(t, side);
    return std::pair(side, t);
}

// Without a guard the work cannot be cancelled.
bool guard_stale(const std::optional<CancelGuard>& guard) { return guard && guard->stale(); }

// Call it last: heroes are chosen within burst groups and ratings are matched to the photos of the
// list, so groups and ids must be final.
void finish_list(std::vector<PhotoItemMetadata>& photos, std::string_view folder) {
    pick_burst_heroes(photos);
    apply_stored_ratings(photos, gather_stored_ratings(folder, photos));
}

base::Result<std::vector<PhotoItemMetadata>> built_in_route(std::string_view folder,
                                                            const std::optional<fs::path>& tool,
                                                            const std::optional<CancelGuard>& guard,
                                                            const AnalysisProgress& progress) {
    const std::vector<fs::path> files = list_photo_files(fs::path(std::string(folder)));
    const std::uint64_t total = files.size();
    std::vector<PhotoItemMetadata> photos;
    std::uint64_t done = 0;
    for (const fs::path& file : files) {
        ++done;
        // Asked before each file, so a cancelled load ends after at most one more probe and
        // measurement, and the partial list is discarded.
        if (guard_stale(guard)) return base::Error(std::string(kCancelled));
        // A file that cannot be probed is left out of the list but still counts as done, so
        // progress reaches the total.
        if (auto probed = probe_photo_file(file); probed.ok()) {
            PhotoItemMetadata photo = std::move(probed).value();
            analyze_photo_focus(photo, tool);
            photos.push_back(std::move(photo));
        }
        if (progress) progress(done, total);
    }
    assign_photo_ids(photos, folder);
    assign_burst_groups(photos);
    finish_list(photos, folder);
    return photos;
}

// The tool's records completed: sharpness and score from the green channel where the
// tool gave only that, and the photos it left out probed from their headers.
std::vector<PhotoItemMetadata> complete_tool_list(std::vector<PhotoItemMetadata> photos,
                                                  std::string_view folder) {
    for (auto& photo : photos) {
        const float g = photo.green_sharpness;
        // The negated test treats zero, negative and NaN as missing. A sharpness or score the tool
        // did give is never replaced.
        if (!(photo.focus_sharpness > 0) && g > 0) photo.focus_sharpness = g;
        if (!photo.focus_score && g > 0 && std::isfinite(g)) photo.focus_score = focus_score_of(g);
    }
    assign_photo_ids(photos, folder);
    const auto resolved = resolved_folder_text(folder);
    std::set<std::string> ids;
    for (const auto& photo : photos) ids.insert(photo.id);
    bool appended = false;
    for (const fs::path& file : list_photo_files(fs::path(std::string(folder)))) {
        // Ids are compared instead of paths, so a file the tool already reported is not added
        // twice.
        auto id = relative_photo_id(folder, resolved, path_text(file));
        if (!id || (!ids.empty() && ids.contains(*id))) continue;
        auto probed = probe_photo_file(file);
        if (!probed.ok()) continue;
        PhotoItemMetadata photo = std::move(probed).value();
        // Set here because the ids of the list were assigned before this photo joined it. It is
        // only probed, not measured, so it gets no focus score on this route.
        photo.id = std::move(*id);
        photos.push_back(std::move(photo));
        appended = true;
    }
    // A new photo may belong to a burst the tool already grouped, so the whole list is grouped
    // again. With nothing added, the tool's own groups stay.
    if (appended) assign_burst_groups(photos);
    finish_list(photos, folder);
    return photos;
}

std::int64_t analysis_now_ms() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

// `regions` is taken by value because it is sorted here. With 12 regions index 6 is the upper of
// the two middle values. A whole of 60, a middle of 55 and a best region of 80 pass all three
// limits (80, 20 and 25), giving "missed_focus", which wins over camera shake.
std::string focus_issue_from(float sharpness, std::vector<float> regions, double horizontal,
                             double vertical) {
    std::sort(regions.begin(), regions.end());
    if (regions.size() > 6) {
        const float max = regions.back();
        const float mid = regions[6];
        if (max >= kSharpRegion && max - sharpness >= kRegionAboveWhole &&
            max - mid >= kRegionAboveMiddle)
            return "missed_focus";
    }
    const double total = horizontal + vertical;
    // The floor on the total keeps weak edges from deciding and rules out a division by zero. Sums
    // of 65 and 35 differ by 0.3 of the total and mean shake; 60 and 40 give 0.2 and stay "soft".
    if (total > kEdgeTotalAbove && std::abs(horizontal - vertical) / total >= kDirectionRatio)
        return "camera_shake";
    return "soft";
}

// `plane` must hold width x height bytes without row padding. Each region is copied out because
// the sharpness measure takes a packed plane. Rows and columns left over by the division are not
// measured: of 170 rows, 3 x 56 are used and 2 dropped.
std::string classify_focus_issue(const std::uint8_t* plane, std::size_t width, std::size_t height,
                                 float sharpness) {
    const std::size_t rw = width / 4;
    const std::size_t rh = height / 3;
    std::vector<float> regions;
    regions.reserve(12);
    std::vector<std::uint8_t> region(rw * rh);
    for (std::size_t ry = 0; ry < 3; ++ry) {
        for (std::size_t rx = 0; rx < 4; ++rx) {
            for (std::size_t row = 0; row < rh; ++row) {
                const std::uint8_t* src = plane + (ry * rh + row) * width + rx * rw;
                std::copy(src, src + rw, region.begin() + static_cast<std::ptrdiff_t>(row * rw));
            }
            regions.push_back(measure_sharpness(region.data(), region.size(), rw, rh));
        }
    }
    const std::size_t step = width > kFocusThumbnailSide ? 2 : 1;
    // Rounded up: a partial step at the end still takes a sample.
    const std::size_t sample_rows = height > 4 ? (height - 4 + step - 1) / step : 0;
    // Samples start at 2 and end at width - 3 at the latest, so the left and upper neighbours read
    // below exist. A side of 4 or less gives no samples, where the unsigned subtraction would wrap
    // around.
    const std::size_t sample_cols = width > 4 ? (width - 4 + step - 1) / step : 0;
    double horizontal = 0;
    double vertical = 0;
    for (std::size_t r = 0; r < sample_rows; ++r) {
        const std::size_t y = 2 + r * step;
        for (std::size_t c = 0; c < sample_cols; ++c) {
            const std::size_t x = 2 + c * step;
            const double p = plane[y * width + x];
            const double h = std::abs(p - plane[y * width + x - 1]);
            const double v = std::abs(p - plane[(y - 1) * width + x]);
            // Differences that sum to less than 8 are ignored, so that faint variation across flat
            // areas does not add up to a direction.
            if (h + v >= kEdgeFloor) {
                horizontal += h;
                vertical += v;
            }
        }
    }
    return focus_issue_from(sharpness, std::move(regions), horizontal, vertical);
}

// Every check that can refuse the bytes comes before the first write to `photo`, so a refused
// thumbnail changes nothing.
void score_focus_from_thumbnail(PhotoItemMetadata& photo, std::string_view rgb) {
    const std::size_t n = rgb.size();
    if (n < kMinimumThumbnailBytes || n % 3 != 0) return;
    const std::size_t px = n / 3;
    const auto size = thumbnail_size(px, photo.width, photo.height);
    if (!size) return;
    const auto [w, h] = *size;
    if (w < kMinimumThumbnailSide || h < kMinimumThumbnailSide) return;
    std::vector<std::uint8_t> green(px);
    for (std::size_t i = 0; i < px; ++i) green[i] = static_cast<std::uint8_t>(rgb[3 * i + 1]);
    const float s = measure_sharpness(green.data(), px, w, h);
    photo.focus_sharpness = s;
    photo.green_sharpness = s;
    photo.focus_score = focus_score_of(s);
    // Cleared first, so that a photo now measured as sharp, or too small to classify, does not
    // keep an earlier issue.
    photo.focus_issue.reset();
    if (px >= w * h && h >= kClassifyMinRows && w >= kClassifyMinColumns && s > 0 &&
        s < kClassifyBelow) {
        std::string issue = classify_focus_issue(green.data(), w, h, s);
        if (!issue.empty()) photo.focus_issue = std::move(issue);
    }
    photo.overall_cull_score = round_to(s / 100.0f, 100.0f);
}

// The side is sent as text and must be the constant that the size reconstruction assumes, or
// non-square thumbnails would be read with the wrong row length.
void analyze_photo_focus(PhotoItemMetadata& photo, const std::optional<fs::path>& tool) {
    const auto rgb = run_vision_helper_output(
        tool, {"rgb", photo.file_path, std::to_string(kFocusThumbnailSide)}, kThumbnailIdleSeconds);
    if (!rgb) return;
    score_focus_from_thumbnail(photo, *rgb);
}

base::Result<std::vector<PhotoItemMetadata>> analyze_folder(std::string_view folder,
                                                            const std::optional<fs::path>& tool,
                                                            std::optional<CancelGuard> guard,
                                                            const AnalysisProgress& progress,
                                                            bool fresh) {
    struct stat st{};
    if (::stat(std::string(folder).c_str(), &st) != 0)
        return base::Error(
            ui_format("The folder does not exist: {}", "Thư mục không tồn tại: {}", folder));
    if (is_whole_drive(folder))
        return base::Error(
            std::string(ui_text("Choose the folder of one shoot rather than a whole drive",
                                "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa")));
    if (guard_stale(guard)) return base::Error(std::string(kCancelled));
    // With no tool there are no thumbnails either: the photos are listed from their probe, without
    // a focus measure.
    if (!tool) return built_in_route(folder, tool, guard, progress);

    std::vector<std::string> args{"analyze", std::string(folder)};
    // Only the tool is told about `fresh`; the built-in route measures each photo anew anyway.
    if (fresh) args.emplace_back("--fresh");
    const HelperLineCallback on_line =
        progress ? progress_line_adapter(progress) : HelperLineCallback{};
    const HelperRunOutcome run =
        run_vision_helper(*tool, args, kAnalyzeIdleSeconds, on_line, guard);
    // Must come before the failure test, since a cancelled run would otherwise be taken for a
    // failed one and enter the built-in route.
    if (run.kind == HelperRunOutcome::Kind::Cancelled) return base::Error(std::string(kCancelled));
    // The same tool is passed on: a failed folder analysis does not stop it from being asked for
    // single thumbnails.
    if (!run.succeeded() || run.output.empty())
        return built_in_route(folder, tool, guard, progress);
    auto parsed = parse_photo_list(run.output);
    if (!parsed.ok()) return built_in_route(folder, tool, guard, progress);
    return complete_tool_list(std::move(parsed).value(), folder);
}

base::Result<std::vector<PhotoItemMetadata>> load_folder_photos(
    AppSharedState& state, std::string_view folder_path, std::optional<CancelGuard> guard,
    bool fresh, const std::optional<fs::path>& tool, const AnalysisProgress& progress) {
    // The grant comes first and returns the key under which the list is cached, while the analysis
    // gets the folder as it was sent. A refused folder ends here.
    TAVO_TRY(const std::string key, grant_listed_folder(state, folder_path));
    // A sidecar write cut short by a kill left its hidden temporary file beside the photo.
    os::remove_stale_write_temporaries(key);
    // Taken before the analysis, which can run for minutes, and handed to the caching step
    // together with the finished list.
    const std::int64_t start = analysis_now_ms();
    auto analysed = analyze_folder(folder_path, tool, guard, progress, fresh);
    if (!analysed.ok()) return std::move(analysed).error();
    // Must run before the next line, which moves the list away.
    record_preview_locations(state.embedded_preview_index, *analysed, true);
    return cache_loaded_photo_list(state, key, std::move(analysed).value(), start, false);
}

}  // namespace tavo::desktop
