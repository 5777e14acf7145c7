/*
 * Turns a serialized FlatBuffers buffer into a struct of views that point into the caller's bytes.
 * Size check and verifier run first, because the field accessors follow offsets stored in the
 * input without checking them. Optional fields are then filled in, text is checked for UTF-8, and
 * the two required fields are tested last.
 */
#include "style-package/style_package.hpp"

#include "base/utf8.hpp"
#include "style_package_generated.h"

namespace tavo::style_package {
namespace {

ByteView view(const flatbuffers::Vector<std::uint8_t>* v) { return {v->data(), v->size()}; }
std::string_view view(const flatbuffers::String* s) { return {s->c_str(), s->size()}; }

// The overload of view() picks the result type: a byte vector gives ByteView, a string gives
// string_view. Both overloads must be declared above this template to be found. A field that is
// present but empty yields an engaged optional holding an empty view, not nullopt.
template <typename T>
auto optional_view(const T* field) -> std::optional<decltype(view(field))> {
    if (field == nullptr) return std::nullopt;
    return view(field);
}

}  // namespace

base::Result<StylePackage> unpack_style_package(ByteView bytes) {
    // The limit itself is refused: 2147483646 bytes is the largest size accepted. This comes
    // before the verifier is built, as that expects a size below its maximum.
    if (bytes.size() >= kMaxSize) {
        return base::Error::format(
            "invalid style package: {} bytes is beyond the 2 GiB a FlatBuffers buffer can "
            "address",
            bytes.size());
    }
    flatbuffers::Verifier verifier(bytes.data(), bytes.size(), kMaxDepth, kMaxTables);
    // The null identifier means no four-character file identifier is demanded of the buffer.
    if (!verifier.VerifyBuffer<fb::StylePackage>(nullptr)) {
        return base::Error::format(
            "invalid style package: the FlatBuffers verifier rejected the {}-byte buffer "
            "(an offset, length or table lies outside it, is misaligned or nests too deep)",
            bytes.size());
    }
    const auto* table = flatbuffers::GetRoot<fb::StylePackage>(bytes.data());

    StylePackage out;
    out.version_string = optional_view(table->version_string());
    out.cover_images = optional_view(table->cover_images());
    out.preview_images = optional_view(table->preview_images());
    out.disabled_bins = optional_view(table->disabled_bins());
    out.white_balance_shift_table = optional_view(table->white_balance_shift_table());
    out.white_balance_onnx_model = optional_view(table->white_balance_onnx_model());
    out.exposure_onnx_model = optional_view(table->exposure_onnx_model());
    out.preset_type = optional_view(table->preset_type());
    const auto* pre_applied = table->pre_applied_parameters();

    // Text fields are handed out as text: they must be UTF-8.
    const std::pair<const char*, const flatbuffers::String*> texts[] = {
        {"pre_applied_parameters", pre_applied},
        {"version_string", table->version_string()},
        {"disabled_bins", table->disabled_bins()},
        {"white_balance_shift_table", table->white_balance_shift_table()},
        {"preset_type", table->preset_type()},
    };
    // The verifier checks a string's bounds and terminator but not its encoding. Absent fields are
    // skipped here, so bad text in any field is reported ahead of a missing required one.
    for (const auto& [name, text] : texts) {
        if (text != nullptr && !base::is_valid_utf8(view(text))) {
            return base::Error::format("invalid style package: field {} is not valid UTF-8", name);
        }
    }

    // Only absence is an error: a zero-length model passes with an empty view. If both required
    // fields are absent, the model is the one reported.
    if (table->onnx_model() == nullptr) return base::Error(kMissingOnnxModel);
    out.onnx_model = view(table->onnx_model());
    if (pre_applied == nullptr) return base::Error(kMissingPreAppliedXmp);
    out.pre_applied_parameters = view(pre_applied);
    return out;
}

}  // namespace tavo::style_package
