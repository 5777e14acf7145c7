#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <memory>

#include "vision-cull/platform/dlib_kernels.hpp"
#include "vision-cull/platform/side_by_side.hpp"

namespace tavo::vision_cull::dlib_kernels {

class LandmarkModel {
  public:
    dlib::shape_predictor predictor;
};

namespace {

using RgbImage = dlib::array2d<dlib::rgb_pixel>;

void to_dlib(const cv::Mat& px, RgbImage& out) {
    out.set_size(px.rows, px.cols);
    for (int r = 0; r < px.rows; ++r) {
        const std::uint8_t* s = px.ptr(r);
        for (int c = 0; c < px.cols; ++c, s += 3) out[r][c] = dlib::rgb_pixel(s[0], s[1], s[2]);
    }
}

PixelBox box_of(const dlib::rectangle& r) { return {r.left(), r.top(), r.right(), r.bottom()}; }

using Detector = dlib::frontal_face_detector;
using Scanner = Detector::image_scanner_type;
using Pyramid = dlib::pyramid_down<6>;
using Features = dlib::array<dlib::array<dlib::array2d<float>>>;

const Detector& prototype_detector() {
    static const Detector detector = dlib::get_frontal_face_detector();
    return detector;
}

// The detector's filters as its own detection prepares them, and their thresholds.
struct Filters {
    std::vector<Scanner::fhog_filterbank> banks;
    std::vector<double> thresholds;
};

const Filters& detector_filters() {
    static const Filters filters = [] {
        const Detector& detector = prototype_detector();
        const Scanner& scanner = detector.get_scanner();
        Filters f;
        for (unsigned long i = 0; i < detector.num_detectors(); ++i) {
            const auto& w = detector.get_w(i);
            f.banks.push_back(scanner.build_fhog_filterbank(w));
            f.thresholds.push_back(w(scanner.get_num_dimensions()));
        }
        return f;
    }();
    return filters;
}

// dlib's object detector, step for step (its feature pyramid, each filter's scan of it and
// the suppression of overlapping boxes), with the levels' features and the filters' scans
// run side by side: the same numbers in the same order, so the same boxes.
std::vector<dlib::rectangle> search(const RgbImage& img) {
    const Detector& detector = prototype_detector();
    const Scanner& scanner = detector.get_scanner();
    const unsigned long width = scanner.get_fhog_window_width();
    const unsigned long height = scanner.get_fhog_window_height();
    const int cell = static_cast<int>(scanner.get_cell_size());
    const auto padding = static_cast<long>(scanner.get_padding());
    const auto& fe = scanner.get_feature_extractor();

    // The number of levels as the scanner counts them.
    Pyramid pyr;
    unsigned long levels = 0;
    dlib::rectangle rect = dlib::get_rect(img);
    do {
        rect = pyr.rect_down(rect);
        ++levels;
    } while (rect.width() >= scanner.get_min_pyramid_layer_width() &&
             rect.height() >= scanner.get_min_pyramid_layer_height() &&
             levels < scanner.get_max_pyramid_levels());

    // Each level is the one before it shrunk; the levels' features, then the filters' scans
    // of all levels, are worked on side by side.
    std::vector<RgbImage> shrunk(levels > 1 ? levels - 1 : 0);
    for (unsigned long l = 1; l < levels; ++l) pyr(l == 1 ? img : shrunk[l - 2], shrunk[l - 1]);
    Features feats;
    feats.set_max_size(levels);
    feats.set_size(levels);
    run_side_by_side(levels, [&](std::size_t l) {
        fe(l == 0 ? img : shrunk[l - 1], feats[l], cell, static_cast<int>(height),
           static_cast<int>(width));
    });

    const Filters& filters = detector_filters();
    const std::size_t n = filters.banks.size();
    std::vector<std::vector<std::pair<double, dlib::rectangle>>> found(n);
    run_side_by_side(n, [&](std::size_t i) {
        dlib::impl::detect_from_fhog_pyramid<Pyramid>(
            feats, fe, filters.banks[i], filters.thresholds[i],
            height - 2 * static_cast<unsigned long>(padding),
            width - 2 * static_cast<unsigned long>(padding), cell, static_cast<int>(height),
            static_cast<int>(width), found[i]);
    });

    std::vector<dlib::rect_detection> all;
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& [score, box] : found[i]) {
            dlib::rect_detection d;
            d.detection_confidence = score - filters.thresholds[i];
            d.weight_index = i;
            d.rect = box;
            all.push_back(d);
        }
    }
    if (n > 1) std::sort(all.rbegin(), all.rend());
    const dlib::test_box_overlap& overlaps = detector.get_overlap_tester();
    std::vector<dlib::rectangle> kept;
    for (const auto& d : all) {
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const dlib::rectangle& k) {
            return overlaps(k, d.rect);
        });
        if (!covered) kept.push_back(d.rect);
    }
    return kept;
}

template <typename Search>
std::vector<PixelBox> search_boxes(const cv::Mat& rgb8, bool upsample, Search&& run) {
    RgbImage img;
    to_dlib(rgb8, img);
    std::vector<PixelBox> boxes;
    if (upsample) {
        dlib::pyramid_up(img);
        dlib::pyramid_down<2> pyramid;
        for (const dlib::rectangle& r : run(img)) boxes.push_back(box_of(pyramid.rect_down(r)));
    } else {
        for (const dlib::rectangle& r : run(img)) boxes.push_back(box_of(r));
    }
    return boxes;
}

}  // namespace

std::vector<PixelBox> detect_frontal_faces(const cv::Mat& rgb8, bool upsample) {
    return search_boxes(rgb8, upsample, [](const RgbImage& img) { return search(img); });
}

std::vector<PixelBox> detect_frontal_faces_one_thread(const cv::Mat& rgb8, bool upsample) {
    // The detector keeps scratch state: one per thread, copied from one decompressed once.
    thread_local Detector detector = prototype_detector();
    return search_boxes(rgb8, upsample, [](const RgbImage& img) { return detector(img); });
}

std::shared_ptr<const LandmarkModel> load_landmark_model(const std::string& path) {
    auto model = std::make_shared<LandmarkModel>();
    dlib::deserialize(path) >> model->predictor;
    return model;
}

unsigned landmark_count(const LandmarkModel& model) {
    return static_cast<unsigned>(model.predictor.num_parts());
}

std::vector<std::vector<PixelPoint>> predict_landmarks(const LandmarkModel& model,
                                                       const cv::Mat& rgb8,
                                                       const std::vector<PixelBox>& boxes) {
    RgbImage img;
    to_dlib(rgb8, img);
    std::vector<std::vector<PixelPoint>> out;
    for (const PixelBox& b : boxes) {
        const dlib::full_object_detection shape =
            model.predictor(img, dlib::rectangle(b.left, b.top, b.right, b.bottom));
        std::vector<PixelPoint> points;
        points.reserve(shape.num_parts());
        for (unsigned i = 0; i < shape.num_parts(); ++i) {
            points.push_back(
                {static_cast<double>(shape.part(i).x()), static_cast<double>(shape.part(i).y())});
        }
        out.push_back(std::move(points));
    }
    return out;
}

}  // namespace tavo::vision_cull::dlib_kernels
