/*
 * Builds packages in memory with the test builder, reads them back with unpack_style_package, and
 * compares the result with what went in. Good packages are checked field by field. Broken ones are
 * made by dropping required fields or by patching bytes of a valid buffer, and are checked by how
 * the error message starts. The patches depend on the byte layout the builder writes, so a change
 * of layout has to be followed here.
 */
#include <gtest/gtest.h>

#include "style-package/style_package.hpp"
#include "style-package/tests/style_package_builder.hpp"

namespace tavo::style_package {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::build_style_package;
using testing::PackageFields;

// Copies a view into a vector, so that the comparison is by content and not by address.
Bytes as_bytes(ByteView v) { return {v.begin(), v.end()}; }

TEST(StylePackageTest, EveryReadFieldComesBackAsAViewIntoTheBuffer) {
    PackageFields full;
    full.onnx_model = Bytes{1, 2, 3};
    full.pre_applied_parameters = "<x:xmpmeta/>";
    full.version_string = "3.1";
    full.cover_images = Bytes{4, 5};
    full.preview_images = Bytes{6};
    full.disabled_bins = "[1,2]";
    full.white_balance_shift_table = "{\"a\":1}";
    full.white_balance_onnx_model = Bytes{7, 8};
    full.exposure_onnx_model = Bytes{9};
    full.preset_type = "color";
    // The buffer is a named variable because the views checked below point into it and must not
    // outlive it.
    const Bytes buffer = build_style_package(full);

    auto got = unpack_style_package(buffer);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(as_bytes(got->onnx_model), *full.onnx_model);
    // The model's address must lie within the buffer, which a reader that copied the bytes would
    // fail.
    EXPECT_GE(got->onnx_model.data(), buffer.data());
    EXPECT_LT(got->onnx_model.data(), buffer.data() + buffer.size());
    EXPECT_EQ(got->pre_applied_parameters, *full.pre_applied_parameters);
    EXPECT_EQ(got->version_string, "3.1");
    EXPECT_EQ(as_bytes(*got->cover_images), *full.cover_images);
    EXPECT_EQ(as_bytes(*got->preview_images), *full.preview_images);
    EXPECT_EQ(got->disabled_bins, "[1,2]");
    EXPECT_EQ(got->white_balance_shift_table, "{\"a\":1}");
    EXPECT_EQ(as_bytes(*got->white_balance_onnx_model), *full.white_balance_onnx_model);
    EXPECT_EQ(as_bytes(*got->exposure_onnx_model), *full.exposure_onnx_model);
    EXPECT_EQ(got->preset_type, "color");

    // Only the two required fields: every optional one is absent, an empty field is not.
    PackageFields least;
    // A field set to an empty value is written as present with length zero, which differs from a
    // field left unset.
    least.onnx_model = Bytes{};
    least.pre_applied_parameters = "";
    least.cover_images = Bytes{};
    got = unpack_style_package(build_style_package(least));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_TRUE(got->onnx_model.empty());
    EXPECT_EQ(got->pre_applied_parameters, "");
    ASSERT_TRUE(got->cover_images.has_value());
    EXPECT_TRUE(got->cover_images->empty());
    EXPECT_FALSE(got->preview_images || got->version_string || got->disabled_bins ||
                 got->white_balance_shift_table || got->white_balance_onnx_model ||
                 got->exposure_onnx_model || got->preset_type);
}

TEST(StylePackageTest, FieldsThisSystemDoesNotReadAreNotChecked) {
    const Bytes buffer = testing::build_package_with_unread_field({1, 2}, "xmp");
    auto got = unpack_style_package(buffer);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(as_bytes(got->onnx_model), (Bytes{1, 2}));
    EXPECT_EQ(got->pre_applied_parameters, "xmp");
}

TEST(StylePackageTest, BadPackagesAreRejected) {
    PackageFields good;
    // A model of 100 bytes gives a length word of 100, 0, 0, 0. The filler 0x11 keeps the model's
    // own bytes from matching that pattern in the search below.
    good.onnx_model = Bytes(100, 0x11);
    good.pre_applied_parameters = "xmp";
    const Bytes valid = build_style_package(good);

    PackageFields no_model = good;
    no_model.onnx_model.reset();
    PackageFields no_xmp = good;
    no_xmp.pre_applied_parameters.reset();
    PackageFields neither;
    PackageFields bad_text = good;
    // The bytes 0xff and 0xfe cannot occur anywhere in UTF-8 text.
    bad_text.preset_type = std::string("col\xff\xfeor");
    Bytes long_vector = valid;
    // The model's length word, found by its value, claims more bytes than there are.
    for (std::size_t i = 0; i + 4 <= long_vector.size(); ++i) {
        if (long_vector[i] == 100 && long_vector[i + 1] == 0 && long_vector[i + 2] == 0 &&
            long_vector[i + 3] == 0) {
            // The length is stored low byte first, so 0x10 in the second byte turns 100 into 100 +
            // 16 * 256 = 4196.
            long_vector[i + 1] = 0x10;
            break;
        }
    }
    Bytes root_outside = valid;
    // The root offset sits at the start, low byte first. These two bytes make it at least 0xfff0 =
    // 65520, far past the end of this small buffer.
    root_outside[0] = 0xf0;
    root_outside[1] = 0xff;

    const std::string invalid = "invalid style package";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"empty", {}, invalid},
        {"three bytes", {1, 2, 3}, invalid},
        {"not a package", Bytes(64, 0xff), invalid},
        {"cut short", Bytes(valid.begin(), valid.begin() + valid.size() / 2), invalid},
        {"vector longer than the buffer", long_vector, invalid},
        {"root offset outside", root_outside, invalid},
        {"text that is not UTF-8", build_style_package(bad_text),
         "invalid style package: field preset_type is not valid UTF-8"},
        {"no model", build_style_package(no_model), kMissingOnnxModel},
        {"no pre-applied settings", build_style_package(no_xmp), kMissingPreAppliedXmp},
        {"neither", build_style_package(neither), kMissingOnnxModel},
    };
    // The messages are compared by their start, so detail after the prefix may change freely. The
    // "neither" case also fixes the order of the checks: a missing model is reported before
    // missing settings.
    for (const auto& c : cases) {
        auto got = unpack_style_package(c.bytes);
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_TRUE(got.error().message().starts_with(c.message_start))
            << c.name << ": " << got.error().message();
    }
}

}  // namespace
}  // namespace tavo::style_package
