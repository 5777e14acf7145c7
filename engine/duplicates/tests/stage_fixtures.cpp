/*
 * Builds the inputs of the gaze and pose stage tests: models read from disk into slots,
 * plain-coloured pictures, and photos that exist both as files and as database rows. A picture
 * starts as one colour from flat, gets rectangles through paint, and goes to StagePhotos::add,
 * which encodes it, writes the JPEG and then inserts the rows pointing at it. The number n keeps a
 * photo's file name and row ids apart from those of the others.
 */
#include "engine/duplicates/tests/stage_fixtures.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image/util.hpp"
#include "ml/ort_env.hpp"

namespace tavo::engine::duplicates::testing {

std::unique_ptr<ml::OnnxModelSlot> stage_model(const std::string& stem) {
    const std::string path = std::string(TAVO_STAGE_MODELS_DIR) + "/" + stem + ".onnx";
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto session = ml::new_session_from_bytes(stem, bytes);
    if (!session.ok()) {
        ADD_FAILURE() << "cannot load " << path << ": " << session.error().chain();
        return nullptr;
    }
    return std::make_unique<ml::OnnxModelSlot>(std::move(*session));
}

std::unique_ptr<ml::OnnxModelSlot> poisoned_stage_model(const std::string& stem) {
    auto slot = stage_model(stem);
    try {
        // The guard has to be alive at the throw, so that unwinding releases the lock while an
        // exception is in flight.
        auto guard = slot->lock();
        throw std::runtime_error("a holder fails inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(slot->poisoned());
    return slot;
}

image::Rgb8Image flat(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b) {
    image::Rgb8Image img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    paint(img, 0, 0, width, height, r, g, b);
    return img;
}

void paint(image::Rgb8Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
           std::uint32_t y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
            // Nothing is clipped, so the rectangle must lie inside the image. At width 400, pixel
            // (2, 1) starts at byte (1 * 400 + 2) * 3 = 1206.
            std::uint8_t* px = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
            px[0] = r;
            px[1] = g;
            px[2] = b;
        }
    }
}

StagePhotos::StagePhotos() { db.project(1); }

void StagePhotos::add(int n, const image::Rgb8Image& picture, int rotation) {
    const std::string path = dir.file(fmt::format("photo-{}.jpg", n));
    auto jpeg = image::encode_jpeg(picture, 95);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().chain();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // row names it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()),
               static_cast<std::streamsize>(jpeg->size()));
    if (rotation == 0) {
        db.asset(n, 1, path);
    } else {
        db.asset(n, 1, path, ", rotation", fmt::format(", {}", rotation));
    }
    db.exec(fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                        query::testing::lit(n + 100), query::testing::lit(n), path));
}

void StagePhotos::add_missing(int n) {
    const std::string path = dir.file(fmt::format("gone-{}.jpg", n));
    db.asset(n, 1, path);
    db.exec(fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                        query::testing::lit(n + 100), query::testing::lit(n), path));
}

DuplicateFace face_box(int id, float xmin, float xmax, float ymin, float ymax, float mssv) {
    base::Uuid::Bytes bytes{};
    bytes[0] = 0xfa;
    // Just the low byte of id is kept, so ids have to stay within 0 to 255 to give distinct faces.
    bytes[15] = static_cast<std::uint8_t>(id);
    DuplicateFace face;
    face.face_id = base::Uuid(bytes);
    face.xmin = xmin;
    face.xmax = xmax;
    face.ymin = ymin;
    face.ymax = ymax;
    face.main_subject_score = mssv;
    return face;
}

}  // namespace tavo::engine::duplicates::testing
