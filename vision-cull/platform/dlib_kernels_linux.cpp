#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include "vision-cull/platform/dlib_kernels.hpp"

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

}  // namespace

std::vector<PixelBox> detect_frontal_faces(const cv::Mat& rgb8, bool upsample) {
    // The detector keeps scratch state: one per thread, copied from one decompressed once.
    static const dlib::frontal_face_detector prototype = dlib::get_frontal_face_detector();
    thread_local dlib::frontal_face_detector detector = prototype;
    RgbImage img;
    to_dlib(rgb8, img);
    std::vector<PixelBox> boxes;
    if (upsample) {
        dlib::pyramid_up(img);
        dlib::pyramid_down<2> pyramid;
        for (const dlib::rectangle& r : detector(img))
            boxes.push_back(box_of(pyramid.rect_down(r)));
    } else {
        for (const dlib::rectangle& r : detector(img)) boxes.push_back(box_of(r));
    }
    return boxes;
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
