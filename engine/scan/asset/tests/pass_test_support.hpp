/*
 * Builds test inputs from a few parameters. Pixel buffers and asset records are made in memory,
 * and only the model loader reads the disk, under TAVO_PASS_MODELS_DIR. flat_jpeg encodes what
 * flat_rgb fills, so a raw image and a JPEG of the same grey start from equal pixels.
 */
#pragma once
// Fixtures of the subject-and-scene tests: sessions of the generated models, synthetic
// images and JPEGs, and a photo record.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/asset.hpp"
#include "engine/meta/photo_files.hpp"
#include "image/rgb8_image.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::asset::testing {

// A file that cannot be opened gives an empty byte vector, which goes to the session builder like
// any other. If no session comes back, ADD_FAILURE marks the test failed but lets it run on, so
// callers must check for null before using the slot.
inline std::unique_ptr<ml::OnnxModelSlot> load_slot(const std::string& stem) {
    const std::string path = std::string(TAVO_PASS_MODELS_DIR) + "/" + stem + ".onnx";
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto session = ml::new_session_from_bytes(stem, bytes);
    if (!session.ok()) {
        ADD_FAILURE() << "cannot load " << path << ": " << session.error().chain();
        return nullptr;
    }
    return std::make_unique<ml::OnnxModelSlot>(std::move(*session));
}

inline image::Rgb8Image flat_rgb(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                                 std::uint8_t g, std::uint8_t b) {
    // Widening width first does the product in size_t, not in 32 bits; a 2 by 1 image gets 6
    // bytes.
    image::Rgb8Image img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        img.pixels[i * 3] = r;
        img.pixels[i * 3 + 1] = g;
        img.pixels[i * 3 + 2] = b;
    }
    return img;
}

inline std::vector<std::uint8_t> flat_jpeg(std::uint32_t width, std::uint32_t height,
                                           std::uint8_t grey) {
    const auto img = flat_rgb(width, height, grey, grey, grey);
    return jaypeg::testing::libjpeg_encode(img.pixels, width, height, 3);
}

inline data::Asset photo(int n, std::optional<data::Rotation> rotation = std::nullopt) {
    data::Asset a;
    a.id = query::testing::uid(n);
    // No extension here: photo(7) has the path /shoot/IMG_7.
    a.path = "/shoot/IMG_" + std::to_string(n);
    a.rotation = rotation;
    return a;
}

}  // namespace tavo::engine::scan::asset::testing
