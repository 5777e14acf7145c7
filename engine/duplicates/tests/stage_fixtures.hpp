#pragma once
// What the gaze and pose stage tests share: the generated models loaded into slots, photos
// whose JPEG files lie in a temporary folder with their rows in a migrated database, and
// faces placed on those photos.

#include <cstdint>
#include <memory>
#include <string>

#include "base/tests/temp_dir.hpp"
#include "base/uuid.hpp"
#include "engine/duplicates/faces.hpp"
#include "image/rgb8_image.hpp"
#include "ml/onnx_model_slot.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::duplicates::testing {

// A slot holding the generated model `stem` (see make_stage_models.py).
std::unique_ptr<ml::OnnxModelSlot> stage_model(const std::string& stem);

// A slot whose lock was poisoned by a holder that threw.
std::unique_ptr<ml::OnnxModelSlot> poisoned_stage_model(const std::string& stem);

// width x height of one colour.
image::Rgb8Image flat(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b);
// Paints the rectangle [x0, x1) x [y0, y1) of `image`.
void paint(image::Rgb8Image& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
           std::uint32_t y1, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Photos with id uid(n) in project 1 of a migrated database, each with one JPEG file row.
class StagePhotos {
  public:
    StagePhotos();

    db::Connection& conn() { return *db.conn(); }
    // A photo whose JPEG file holds `picture`, stored with the EXIF orientation `rotation`
    // (none when 0).
    void add(int n, const image::Rgb8Image& picture, int rotation = 0);
    // A photo whose file row names a file that does not exist.
    void add_missing(int n);
    std::int64_t count(const std::string& sql) { return db.integer(sql); }

    query::testing::TestDb db;
    tavo::base::testing::TempDir dir;
};

// A face of normalised box [xmin, xmax] x [ymin, ymax] with main-subject score `mssv`.
DuplicateFace face_box(int id, float xmin, float xmax, float ymin, float ymax, float mssv);

}  // namespace tavo::engine::duplicates::testing
