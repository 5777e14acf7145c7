// Open-eye evidence from OpenCV's eye cascades (Debian's opencv-data) around the lids the
// landmark model placed.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <opencv2/core/ocl.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "vision-cull/platform/eye_openness.hpp"
#include "vision-cull/platform/side_by_side.hpp"

namespace tavo::vision_cull {

namespace {

constexpr const char* kCascadeFiles[] = {"haarcascade_eye.xml",
                                         "haarcascade_eye_tree_eyeglasses.xml"};
// Each eye is looked at in a square of this many eye widths around its centre, brought to
// kCropPx pixels: the cascades' 20-pixel window then spans a third of the crop or more.
constexpr double kCropWidths[] = {1.5, 2.0};
constexpr int kCropPx = 64;

struct Cascades {
    cv::CascadeClassifier plain;
    cv::CascadeClassifier glasses;
};

std::string cascade_path(const std::string& dir, int i) { return dir + "/" + kCascadeFiles[i]; }

// A directory's two cascade files, parsed once per process: the parsing is most of the time a
// classifier takes to load (about 30 ms for the two), and every thread that checks eyes needs
// classifiers of its own. The parsed files are only read, one thread at a time.
struct ParsedCascades {
    std::mutex mutex;
    cv::FileStorage files[2];
    bool ok = false;
};

ParsedCascades& parsed_cascades(const std::string& dir) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<ParsedCascades>> parsed;
    std::lock_guard lock(mutex);
    auto& entry = parsed[dir];
    if (!entry) {
        entry = std::make_unique<ParsedCascades>();
        entry->ok = true;
        for (int i = 0; i < 2; ++i) {
            try {
                entry->ok =
                    entry->files[i].open(cascade_path(dir, i), cv::FileStorage::READ) && entry->ok;
            } catch (const cv::Exception&) {
                entry->ok = false;
            }
        }
    }
    return *entry;
}

// The classifiers of a directory's cascades as loading the files makes them; false when a
// file cannot be read or is not in the format that can be read from its parsed form.
bool read_cascades(const std::string& dir, cv::CascadeClassifier& plain,
                   cv::CascadeClassifier& glasses) {
    ParsedCascades& parsed = parsed_cascades(dir);
    std::lock_guard lock(parsed.mutex);
    if (!parsed.ok) return false;
    try {
        return plain.read(parsed.files[0].getFirstTopLevelNode()) && !plain.empty() &&
               glasses.read(parsed.files[1].getFirstTopLevelNode()) && !glasses.empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

// A classifier keeps scratch state while it searches, so it cannot be shared between threads
// (OpenCV's CascadeClassifier is not safe to use from two at once): one set per thread.
Cascades& thread_cascades(const std::string& dir) {
    thread_local std::map<std::string, Cascades> sets;
    auto it = sets.find(dir);
    if (it == sets.end()) {
        // The cascades would otherwise start an OpenCL runtime (and its threads) to search
        // 64-pixel crops. The setting is the calling thread's own.
        cv::ocl::setUseOpenCL(false);
        Cascades c;
        if (!read_cascades(dir, c.plain, c.glasses)) {
            c.plain.load(cascade_path(dir, 0));
            c.glasses.load(cascade_path(dir, 1));
        }
        it = sets.emplace(dir, std::move(c)).first;
    }
    return it->second;
}

int hits_near_centre(cv::CascadeClassifier& cascade, const cv::Mat& crop) {
    if (cascade.empty()) return 0;
    std::vector<cv::Rect> found;
    // Every raw hit counts (no grouping): how many windows fire is the strength of the
    // evidence.
    cascade.detectMultiScale(crop, found, 1.05, 0, 0, cv::Size(kCropPx / 3, kCropPx / 3),
                             cv::Size(kCropPx, kCropPx));
    int hits = 0;
    for (const cv::Rect& r : found) {
        const double cx = r.x + r.width / 2.0 - kCropPx / 2.0;
        const double cy = r.y + r.height / 2.0 - kCropPx / 2.0;
        if (std::abs(cx) < 0.25 * kCropPx && std::abs(cy) < 0.25 * kCropPx) ++hits;
    }
    return hits;
}

double eye_width(const std::vector<NormalizedPoint>& eye) {
    return std::hypot(eye[3].x - eye[0].x, eye[3].y - eye[0].y);
}

}  // namespace

base::Result<std::shared_ptr<const EyeOpennessCheck>> EyeOpennessCheck::load(
    const std::string& dir) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const EyeOpennessCheck>> loaded;
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(dir); it != loaded.end()) return it->second;
    cv::CascadeClassifier plain;
    cv::CascadeClassifier glasses;
    if (!read_cascades(dir, plain, glasses)) {
        for (int i = 0; i < 2; ++i) {
            cv::CascadeClassifier probe;
            bool ok = false;
            try {
                ok = probe.load(cascade_path(dir, i)) && !probe.empty();
            } catch (const cv::Exception&) {
                ok = false;
            }
            if (!ok) return base::Error("cannot load eye cascade " + cascade_path(dir, i));
        }
    }
    std::shared_ptr<const EyeOpennessCheck> check(new EyeOpennessCheck(dir));
    loaded.emplace(dir, check);
    return check;
}

int EyeOpennessCheck::open_eye_hits(const cv::Mat& grey8,
                                    const std::vector<std::vector<NormalizedPoint>>& eyes,
                                    int enough) const {
    // The squares each eye is looked at in.
    std::vector<std::vector<cv::Rect>> squares(eyes.size());
    for (std::size_t e = 0; e < eyes.size(); ++e) {
        const auto& eye = eyes[e];
        if (eye.size() < 6) continue;
        const double w = eye_width(eye);
        if (!(w >= kMinEyeWidthPx)) continue;
        double cx = 0;
        double cy = 0;
        for (std::size_t i = 0; i < 6; ++i) {
            cx += eye[i].x / 6.0;
            cy += eye[i].y / 6.0;
        }
        for (double widths : kCropWidths) {
            const double side = widths * w;
            cv::Rect r(static_cast<int>(std::lround(cx - side / 2)),
                       static_cast<int>(std::lround(cy - side / 2)),
                       static_cast<int>(std::lround(side)), static_cast<int>(std::lround(side)));
            r &= cv::Rect(0, 0, grey8.cols, grey8.rows);
            if (r.width < 4 || r.height < 4) continue;
            squares[e].push_back(r);
        }
    }
    // The eyes are looked at side by side. Each eye's hits are the sum over its squares and
    // both cascades; once one eye has enough, the other stops too.
    std::vector<int> per_eye(eyes.size(), 0);
    std::atomic<bool> settled{false};
    run_side_by_side(eyes.size(), [&](std::size_t e) {
        if (squares[e].empty()) return;
        Cascades& cascades = thread_cascades(dir_);
        std::vector<cv::Mat> crops;
        for (const cv::Rect& r : squares[e]) {
            cv::Mat crop;
            cv::resize(grey8(r), crop, cv::Size(kCropPx, kCropPx), 0, 0, cv::INTER_LINEAR);
            cv::equalizeHist(crop, crop);
            crops.push_back(std::move(crop));
        }
        int hits = 0;
        for (cv::CascadeClassifier* cascade : {&cascades.plain, &cascades.glasses}) {
            for (const cv::Mat& crop : crops) {
                if (settled.load()) {
                    per_eye[e] = hits;
                    return;
                }
                hits += hits_near_centre(*cascade, crop);
                if (hits >= enough) settled.store(true);
            }
        }
        per_eye[e] = hits;
    });
    int best = 0;
    for (int hits : per_eye) best = std::max(best, hits);
    return best;
}

double lid_ratio(const std::vector<NormalizedPoint>& eye) {
    if (eye.size() < 6) return 0;
    auto dist = [&](int a, int b) { return std::hypot(eye[a].x - eye[b].x, eye[a].y - eye[b].y); };
    return (dist(1, 5) + dist(2, 4)) / (2.0 * std::max(dist(0, 3), 1e-9));
}

void adjust_lids(std::vector<std::vector<NormalizedPoint>>& eyes, int hits) {
    if (hits >= kShutBelowHits && hits < kOpenFromHits) return;
    for (auto& eye : eyes) {
        if (eye.size() < 6) continue;
        const double w = eye_width(eye);
        if (!(w >= EyeOpennessCheck::kMinEyeWidthPx)) continue;
        const double ux = (eye[3].x - eye[0].x) / w;
        const double uy = (eye[3].y - eye[0].y) / w;
        if (hits < kShutBelowHits) {
            // Shut: each upper and lower lid pair meets on the line between the corners.
            for (auto [top, bottom] : {std::pair{1, 5}, std::pair{2, 4}}) {
                const double mx = (eye[top].x + eye[bottom].x) / 2 - eye[0].x;
                const double my = (eye[top].y + eye[bottom].y) / 2 - eye[0].y;
                const double t = mx * ux + my * uy;
                eye[top] = eye[bottom] = {eye[0].x + t * ux, eye[0].y + t * uy};
            }
            continue;
        }
        const double ratio = lid_ratio(eye);
        if (ratio >= kOpenLidFloor) continue;
        // Open but placed too narrow: each upper and lower lid pair is moved apart about
        // its midpoint, across the corner line when the two points coincide.
        for (auto [top, bottom] : {std::pair{1, 5}, std::pair{2, 4}}) {
            const NormalizedPoint mid{(eye[top].x + eye[bottom].x) / 2,
                                      (eye[top].y + eye[bottom].y) / 2};
            double vx = eye[top].x - mid.x;
            double vy = eye[top].y - mid.y;
            const double half = std::hypot(vx, vy);
            const double want = kOpenLidFloor * w / 2;
            if (half < 1e-6) {
                // The normal to the corner line pointing to smaller y: up in the image.
                vx = uy;
                vy = -ux;
                if (vy > 0) {
                    vx = -vx;
                    vy = -vy;
                }
            } else {
                vx /= half;
                vy /= half;
            }
            const double reach = std::max(half, want);
            eye[top] = {mid.x + vx * reach, mid.y + vy * reach};
            eye[bottom] = {mid.x - vx * reach, mid.y - vy * reach};
        }
    }
}

}  // namespace tavo::vision_cull
