// The landmark model read by parts: where its parts lie, that the model (or the error) is
// the one dlib's own reader gives, and that landmarks are placed as dlib places them.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "test_support.hpp"
#include "vision-cull/platform/dlib_kernels.hpp"
#include "vision-cull/platform/face_detector.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/landmark_model_layout.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;

// dlib's integer form: a control byte (the count of bytes, 0x80 when negative), then the
// magnitude's bytes, little end first.
void put_int(std::string& out, long long v) {
    unsigned long long m = v < 0 ? static_cast<unsigned long long>(-v) : v;
    std::string bytes;
    do {
        bytes.push_back(static_cast<char>(m & 0xFF));
        m >>= 8;
    } while (m != 0);
    out.push_back(static_cast<char>((v < 0 ? 0x80 : 0) | bytes.size()));
    out += bytes;
}

// A real number as a mantissa and an exponent.
void put_real(std::string& out, long long mantissa, long long exponent) {
    put_int(out, mantissa);
    put_int(out, exponent);
}

// A column of n reals as dlib writes a matrix (its sizes negated).
void put_column(std::string& out, int n, long long first) {
    put_int(out, -n);
    put_int(out, -1);
    for (int i = 0; i < n; ++i) put_real(out, first + i, -3);
}

// A model of two points with `cascades` cascades of two trees each, one split a tree and two
// leaves. With `text_threshold` the first split's threshold is in dlib's older text form of
// real numbers. The offsets of its parts are put in `layout`.
std::string small_model(int cascades, bool text_threshold, LandmarkModelLayout* layout) {
    std::string out;
    put_int(out, 1);  // version
    put_column(out, 4, 10);
    put_int(out, cascades);
    layout->cascades_begin = out.size();
    layout->cascades.clear();
    for (int c = 0; c < cascades; ++c) {
        LandmarkModelLayout::Range range;
        range.begin = out.size();
        put_int(out, 2);  // trees
        for (int t = 0; t < 2; ++t) {
            put_int(out, 1);  // splits
            put_int(out, 0);
            put_int(out, 1);
            if (text_threshold && c == 0 && t == 0) {
                out += "0.25 ";
            } else {
                put_real(out, 1 + t, -2);
            }
            put_int(out, 2);  // leaves
            put_column(out, 4, 100 * c + t);
            put_column(out, 4, 100 * c + t + 50);
        }
        range.end = out.size();
        layout->cascades.push_back(range);
    }
    layout->rest_begin = out.size();
    // The anchors and offsets of one pixel a cascade.
    put_int(out, cascades);
    for (int c = 0; c < cascades; ++c) {
        put_int(out, 1);
        put_int(out, c % 2);
    }
    put_int(out, cascades);
    for (int c = 0; c < cascades; ++c) {
        put_int(out, 1);
        put_real(out, 3, -4);
        put_real(out, -5, -4);
    }
    layout->file_size = out.size();
    return out;
}

TEST(LandmarkModelLayout, FindsThePartsOrGivesUp) {
    TempDir dir;
    LandmarkModelLayout expected;
    const std::string model = small_model(3, false, &expected);
    LandmarkModelLayout unused;
    const std::string text = small_model(3, true, &unused);
    // Counts beyond what the file holds, each where a count is read.
    std::string many_cascades;
    put_int(many_cascades, 1);
    put_column(many_cascades, 2, 0);
    put_int(many_cascades, 1LL << 40);
    std::string huge_matrix;
    put_int(huge_matrix, 1);
    put_int(huge_matrix, -(1LL << 62));
    put_int(huge_matrix, -(1LL << 62));
    std::string negative_count = model.substr(0, expected.cascades_begin - 2);
    put_int(negative_count, -3);
    struct Case {
        std::string what;
        std::string bytes;
        bool found;
    };
    const std::vector<Case> cases = {
        {"the whole model", model, true},
        {"with bytes after it", model + "tail", true},
        {"cut in its last cascade",
         model.substr(0, static_cast<std::size_t>(expected.cascades.back().end - 3)), false},
        {"cut in its first number", model.substr(0, 1), false},
        {"empty", "", false},
        {"a threshold in text", text, false},
        {"more cascades than bytes", many_cascades, false},
        {"a matrix larger than the file", huge_matrix, false},
        {"a negative count", negative_count, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "model.dat";
        testing::write_bytes(path, c.bytes);
        const auto layout = landmark_model_layout(path);
        ASSERT_EQ(layout.has_value(), c.found);
        if (!c.found) continue;
        EXPECT_EQ(layout->cascades_begin, expected.cascades_begin);
        ASSERT_EQ(layout->cascades.size(), expected.cascades.size());
        for (std::size_t k = 0; k < expected.cascades.size(); ++k) {
            EXPECT_EQ(layout->cascades[k].begin, expected.cascades[k].begin) << k;
            EXPECT_EQ(layout->cascades[k].end, expected.cascades[k].end) << k;
        }
        EXPECT_EQ(layout->rest_begin, expected.rest_begin);
        EXPECT_EQ(layout->file_size, c.bytes.size());
    }
    EXPECT_FALSE(landmark_model_layout(dir.path() / "missing.dat"));
    EXPECT_FALSE(landmark_model_layout(dir.path()));
}

TEST(LandmarkModel, ReadsAsDlibReadsIt) {
    TempDir dir;
    LandmarkModelLayout layout;
    const std::string model = small_model(3, false, &layout);
    LandmarkModelLayout unused;
    const std::string text = small_model(3, true, &unused);
    std::string version_two = model;
    version_two[1] = 2;
    // A cascade that claims one tree more than it holds: its part ends past the next
    // cascade's start.
    std::string wrong_trees = model;
    wrong_trees[static_cast<std::size_t>(layout.cascades[1].begin) + 1] = 3;
    const std::string real_path = landmark_model_path_from_environment();
    const std::string real = testing::read_bytes(real_path);
    ASSERT_GT(real.size(), 1u << 20) << real_path;
    struct Case {
        std::string what;
        std::string bytes;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"a small model", model, true},
        {"a small model with a threshold in text", text, true},
        {"a small model with bytes after it", model + "tail", true},
        {"a small model cut in its cascades", model.substr(0, model.size() / 2), false},
        {"a small model of version 2", version_two, false},
        {"a small model with a tree too many", wrong_trees, false},
        {"empty", "", false},
        {"the first megabyte of the real model", real.substr(0, 1 << 20), false},
        {"a small model cut after its cascades", model.substr(0, model.size() - 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "model.dat";
        testing::write_bytes(path, c.bytes);
        EXPECT_EQ(dlib_kernels::model_load_difference(path.string()), "");
        bool loaded = false;
        try {
            loaded =
                dlib_kernels::landmark_count(*dlib_kernels::load_landmark_model(path.string())) ==
                (c.bytes.size() > 1000 ? 68u : 2u);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(loaded, c.loads);
    }
    EXPECT_EQ(dlib_kernels::model_load_difference(real_path), "");
    EXPECT_EQ(dlib_kernels::model_load_difference((dir.path() / "missing.dat").string()), "");
}

TEST(LandmarkModel, PlacesLandmarksAsDlibDoes) {
    const std::string path = landmark_model_path_from_environment();
    const auto model = dlib_kernels::load_landmark_model(path);
    // The faces found on two example photos, as they are and enlarged, and boxes that reach
    // past the picture's edges.
    struct Case {
        std::string what;
        cv::Mat pixels;
        std::vector<dlib_kernels::PixelBox> boxes;
    };
    std::vector<Case> cases;
    for (const char* name : {"2008_002506.jpg", "bald_guys.jpg"}) {
        auto photo = decode_thumbnail(testing::example_face(name), 2560, false, true);
        ASSERT_TRUE(photo) << name;
        cv::Mat large;
        cv::resize(photo->pixels, large, cv::Size(), 3.0, 3.0, cv::INTER_CUBIC);
        for (const cv::Mat& pixels : {photo->pixels, large}) {
            Case c{std::string(name) + " " + std::to_string(pixels.cols) + " wide", pixels,
                   dlib_kernels::detect_frontal_faces(pixels, pixels.cols < 1280)};
            c.boxes.push_back({-40, -30, 60, 70});
            c.boxes.push_back(
                {pixels.cols - 50, pixels.rows - 60, pixels.cols + 70, pixels.rows + 50});
            cases.push_back(std::move(c));
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.boxes.size(), 3u);
        const auto reference = dlib_kernels::landmarks_as_dlib_places_them(path, c.pixels, c.boxes);
        ASSERT_EQ(reference.size(), c.boxes.size());
        for (std::size_t b = 0; b < c.boxes.size(); ++b) {
            const auto points = dlib_kernels::predict_landmarks(*model, c.pixels, c.boxes[b]);
            ASSERT_EQ(points.size(), 68u);
            ASSERT_EQ(points.size(), reference[b].size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                EXPECT_EQ(points[i].x, reference[b][i].x) << "box " << b << " point " << i;
                EXPECT_EQ(points[i].y, reference[b][i].y) << "box " << b << " point " << i;
            }
        }
    }
}

}  // namespace
}  // namespace tavo::vision_cull
