#pragma once
// What every edit model shares: the sessions it runs on, the raw heads a run produces,
// the decoded develop settings, and the interface the four model kinds implement.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/edit/inference_output.hpp"

namespace tavo::ml {

// A dense row-major tensor of 32-bit floats.
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
    bool operator==(const Tensor&) const = default;
};

struct NamedTensor {
    std::string name;
    Tensor tensor;
    bool operator==(const NamedTensor&) const = default;
};

// The tensors in the model's input order, each moved into place: a braced list of them
// would copy every one, the image's among them (more than a megabyte).
template <typename... Named>
std::vector<NamedTensor> moved_tensors(Named&&... named) {
    std::vector<NamedTensor> out;
    out.reserve(sizeof...(named));
    (out.push_back(std::forward<Named>(named)), ...);
    return out;
}

enum class EditModelKind { ColourEditModelV1, ColourEditModelV2, ColourEditModelV3, BwEditModel };

// What prepare_input hands to a model's run: the tensors in the model's input order and
// the decoded photo they were made from.
struct EditModelInput {
    EditModelKind kind = EditModelKind::ColourEditModelV1;
    std::vector<NamedTensor> tensors;
    image::Rgb8Image source;

    [[nodiscard]] const Tensor* find(std::string_view name) const;
};

// Arguments shared by every version; each version uses only some of them.
struct ColourFeatures {
    std::int32_t year = 0;
    std::int64_t timestamp = 0;       // capture time without zone, seconds since 1970-01-01
    std::uint32_t white_balance = 0;  // 0 automatic, 1 manual
    float ev = 0;                     // exposure value at ISO 100
};

// One set of sessions of a loaded edit model, held by one run at a time. The colour
// models use only `main`; the black-and-white model needs all three.
struct EditSessionSet {
    Ort::Session main;
    std::optional<Ort::Session> white_balance;
    std::optional<Ort::Session> exposure;
    // Built on the CPU as a stand-by while the set that replaces it is built.
    bool provisional = false;
};

// Eight heads, slot i in the order blacks, whites, contrast, exposure, tint, shadows,
// colour temperature, highlights.
struct EditModelOutputs {
    std::array<std::vector<float>, 8> slots;
};

// A map with the fields in declaration order.
void to_json(nlohmann::ordered_json& j, const EditInferenceOutput& out);

class EditInferenceModel {
  public:
    virtual ~EditInferenceModel() = default;
    [[nodiscard]] virtual bool is_colour() const = 0;
    virtual base::Result<EditModelOutputs> run(EditSessionSet& sessions,
                                               EditModelInput input) const = 0;
    virtual base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                                       const ColourFeatures& features) const = 0;
    virtual base::Result<EditInferenceOutput> decode_output(EditModelOutputs outputs) const = 0;
};

// Runs `session` with `inputs` bound to its declared inputs by position and returns all
// of its declared outputs in order. Runtime errors come back as errors.
base::Result<std::vector<Ort::Value>> run_session_positional(Ort::Session& session,
                                                             std::span<const Tensor> inputs);

// Output `index` of a run as float32 values; an absent output, a non-tensor or another
// element type is an error.
base::Result<std::vector<float>> float_output(std::vector<Ort::Value>& outputs, std::size_t index);

}  // namespace tavo::ml
