#pragma once
// Writes style packages, for tests: the product only ever reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo::style_package::testing {

struct PackageFields {
    std::optional<std::vector<std::uint8_t>> onnx_model;
    std::optional<std::string> pre_applied_parameters;
    std::optional<std::string> version_string;
    std::optional<std::vector<std::uint8_t>> cover_images;
    std::optional<std::vector<std::uint8_t>> preview_images;
    std::optional<std::string> disabled_bins;
    std::optional<std::string> white_balance_shift_table;
    std::optional<std::vector<std::uint8_t>> white_balance_onnx_model;
    std::optional<std::vector<std::uint8_t>> exposure_onnx_model;
    std::optional<std::string> preset_type;
};

std::vector<std::uint8_t> build_style_package(const PackageFields& fields);

// A package whose unread field 2 holds a plain number where a reader of that field would
// expect an offset, as a newer writer might lay it out.
std::vector<std::uint8_t> build_package_with_unread_field(const std::vector<std::uint8_t>& model,
                                                          const std::string& xmp);

}  // namespace tavo::style_package::testing
