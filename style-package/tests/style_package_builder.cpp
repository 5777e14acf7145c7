/*
 * Serializes style packages for tests, either from a set of optional fields or with a raw number
 * planted in one table slot. Both functions return a copy of the finished bytes, since the builder
 * frees its own buffer on return.
 */
#include "style-package/tests/style_package_builder.hpp"

#include "style_package_generated.h"

namespace tavo::style_package::testing {

std::vector<std::uint8_t> build_style_package(const PackageFields& f) {
    flatbuffers::FlatBufferBuilder b;
    // An unset field becomes a null offset, which the builder leaves out of the table, while a set
    // but empty one is written with length zero.
    auto bytes = [&](const std::optional<std::vector<std::uint8_t>>& v) {
        return v ? b.CreateVector(*v) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
    };
    auto text = [&](const std::optional<std::string>& s) {
        return s ? b.CreateString(*s) : flatbuffers::Offset<flatbuffers::String>();
    };
    auto root = fb::CreateStylePackage(
        b, bytes(f.onnx_model), text(f.pre_applied_parameters), text(f.version_string),
        bytes(f.cover_images), bytes(f.preview_images), text(f.disabled_bins),
        text(f.white_balance_shift_table), bytes(f.white_balance_onnx_model),
        bytes(f.exposure_onnx_model), text(f.preset_type));
    b.Finish(root);
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::vector<std::uint8_t> build_package_with_unread_field(const std::vector<std::uint8_t>& model,
                                                          const std::string& xmp) {
    flatbuffers::FlatBufferBuilder b;
    // Vectors and strings must be finished before StartTable, because FlatBuffers forbids building
    // them inside an open table.
    auto onnx = b.CreateVector(model);
    auto pre = b.CreateString(xmp);
    const auto start = b.StartTable();
    b.AddOffset(fb::StylePackage::VT_ONNX_MODEL, onnx);
    b.AddOffset(fb::StylePackage::VT_PRE_APPLIED_PARAMETERS, pre);
    // Vtable slots start at 4 and take 2 bytes each, so id 2 sits at 4 + 2 * 2 = 8. The value
    // differs from the default 0, otherwise the builder would omit it.
    b.AddElement<std::uint32_t>(8 /* field id 2 */, 0xfffffff0u, 0);
    b.Finish(flatbuffers::Offset<fb::StylePackage>(b.EndTable(start)));
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace tavo::style_package::testing
