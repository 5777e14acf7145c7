/*
 * Carries tensors into ONNX Runtime and results back out for the edit models.
 * run_session_positional checks the inputs, binds them by position and runs the session, and
 * float_output then copies one result at a time into a plain vector. Both turn the runtime's
 * exceptions into base::Error. Small helpers look up an input tensor by name and write the decoded
 * settings as JSON.
 */
#include "ml/edit/edit_model.hpp"

namespace tavo::ml {

// Gives the first match, or null if there is none. The pointer refers into tensors and is valid as
// long as that vector is unchanged.
const Tensor* EditModelInput::find(std::string_view name) const {
    for (const auto& t : tensors) {
        if (t.name == name) return &t.tensor;
    }
    return nullptr;
}

void to_json(nlohmann::ordered_json& j, const EditInferenceOutput& out) {
    j = nlohmann::ordered_json{{"color_temp", out.color_temp}, {"tint", out.tint},
                               {"exposure", out.exposure},     {"contrast", out.contrast},
                               {"highlights", out.highlights}, {"shadows", out.shadows},
                               {"whites", out.whites},         {"blacks", out.blacks}};
}

base::Result<std::vector<Ort::Value>> run_session_positional(Ort::Session& session,
                                                             std::span<const Tensor> inputs) {
    try {
        Ort::AllocatorWithDefaultOptions allocator;
        const std::size_t declared = session.GetInputCount();
        // Checked before binding, because the names below are indexed by the position of the
        // tensor.
        if (inputs.size() != declared) {
            return base::Error::format("the model declares {} input(s), {} were given", declared,
                                       inputs.size());
        }
        std::vector<std::string> input_names, output_names;
        for (std::size_t i = 0; i < declared; ++i) {
            // The allocated name is freed at the end of the statement, so it is copied into a
            // string.
            input_names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
        }
        for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
            output_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
        }
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // These values borrow the data of the inputs instead of copying it, so the inputs must
        // stay alive and unchanged until Run returns.
        std::vector<Ort::Value> values;
        std::vector<const char*> in_ptrs, out_ptrs;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const Tensor& t = inputs[i];
            // A shape of {1, 3, 320, 320} needs 307200 values; an empty shape needs one.
            std::size_t count = 1;
            for (auto d : t.shape) count *= static_cast<std::size_t>(d);
            if (count != t.data.size()) {
                return base::Error::format("tensor {} has {} values for a shape of {}", i,
                                           t.data.size(), count);
            }
            // The runtime only reads inputs; it takes them as mutable pointers.
            values.push_back(
                Ort::Value::CreateTensor<float>(memory, const_cast<float*>(t.data.data()),
                                                t.data.size(), t.shape.data(), t.shape.size()));
            in_ptrs.push_back(input_names[i].c_str());
        }
        // Pointers are taken after the list is complete, since growing the vector could move the
        // strings and leave them dangling.
        for (const auto& n : output_names) out_ptrs.push_back(n.c_str());
        return session.Run(Ort::RunOptions{nullptr}, in_ptrs.data(), values.data(), values.size(),
                           out_ptrs.data(), out_ptrs.size());
    } catch (const Ort::Exception& e) {
        return base::Error(e.what());
    }
}

base::Result<std::vector<float>> float_output(std::vector<Ort::Value>& outputs, std::size_t index) {
    if (index >= outputs.size()) {
        return base::Error::format("the model gave {} output(s); output {} is missing",
                                   outputs.size(), index);
    }
    try {
        Ort::Value& value = outputs[index];
        if (!value.IsTensor()) return base::Error::format("output {} is not a tensor", index);
        const auto info = value.GetTensorTypeAndShapeInfo();
        // The type is checked before the buffer is read as float.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return base::Error::format("output {} is not a float tensor", index);
        }
        const float* data = value.GetTensorData<float>();
        // Copied, so the result no longer depends on the runtime's value.
        return std::vector<float>(data, data + info.GetElementCount());
    } catch (const Ort::Exception& e) {
        return base::Error(e.what());
    }
}

}  // namespace tavo::ml
