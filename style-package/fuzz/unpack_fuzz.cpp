// Fuzz target: any bytes as a style package. Unpacking must end with a package or an
// error, and every view it returns must lie inside the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "style-package/style_package.hpp"

namespace {

void check_inside(const std::uint8_t* data, std::size_t size, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (n == 0) return;
    if (b < data || b + n > data + size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::style_package;
    auto got = unpack_style_package(ByteView(data, size));
    if (!got.ok()) return 0;
    check_inside(data, size, got->onnx_model.data(), got->onnx_model.size());
    check_inside(data, size, got->pre_applied_parameters.data(),
                 got->pre_applied_parameters.size());
    for (const auto& v : {got->cover_images, got->preview_images, got->white_balance_onnx_model,
                          got->exposure_onnx_model}) {
        if (v) check_inside(data, size, v->data(), v->size());
    }
    for (const auto& t : {got->version_string, got->disabled_bins, got->white_balance_shift_table,
                          got->preset_type}) {
        if (t) check_inside(data, size, t->data(), t->size());
    }
    return 0;
}
