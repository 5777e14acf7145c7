#pragma once
// Unpacking a style package: the de-obfuscated bytes of a packed edit model, a
// FlatBuffers table holding the style's ONNX network, the develop settings applied
// before it, and optional images and auxiliary models. The buffer is verified before
// any field is read; the result is a view into the caller's bytes, valid as long as
// they live, and nothing is copied or allocated on success.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace tavo::style_package {

using ByteView = std::span<const std::uint8_t>;

// Verifier limits: nesting depth, table count, and the apparent size, which must stay
// below 2 GiB.
inline constexpr std::uint32_t kMaxDepth = 64;
inline constexpr std::uint32_t kMaxTables = 1'000'000;
inline constexpr std::size_t kMaxSize = (std::size_t{1} << 31) - 1;

inline constexpr const char* kMissingOnnxModel = "Failed to unpack ONNX model";
inline constexpr const char* kMissingPreAppliedXmp = "Failed to unpack pre-applied XMP";

struct StylePackage {
    ByteView onnx_model;                      // required
    std::string_view pre_applied_parameters;  // required
    std::optional<std::string_view> version_string;
    std::optional<ByteView> cover_images;
    std::optional<ByteView> preview_images;
    std::optional<std::string_view> disabled_bins;
    std::optional<std::string_view> white_balance_shift_table;
    std::optional<ByteView> white_balance_onnx_model;
    std::optional<ByteView> exposure_onnx_model;
    std::optional<std::string_view> preset_type;
};

// Fails with the verifier's verdict when the bytes are not a valid package (text
// fields must also be UTF-8), then with kMissingOnnxModel or kMissingPreAppliedXmp when
// a required field is absent.
base::Result<StylePackage> unpack_style_package(ByteView bytes);

}  // namespace tavo::style_package
