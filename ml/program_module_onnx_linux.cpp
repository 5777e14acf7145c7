#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>

#include <onnxruntime_cxx_api.h>

#include "base/log.hpp"
#include "ml/ort_env.hpp"
#include "ml/program_module.hpp"

namespace tavo::ml::program {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::inference::executorch";

ScalarType scalar_type_of(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
            return ScalarType::Byte;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
            return ScalarType::Char;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
            return ScalarType::Short;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return ScalarType::Int;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return ScalarType::Long;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
            return ScalarType::Half;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return ScalarType::Float;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return ScalarType::Double;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
            return ScalarType::Bool;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
            return ScalarType::BFloat16;
        default:
            return ScalarType::Undefined;
    }
}

ProgramValue to_value(Ort::Value& value) {
    ProgramValue out;
    const ONNXType type = value.GetTypeInfo().GetONNXType();
    if (type == ONNX_TYPE_SEQUENCE) {
        out.tag = ValueTag::ListTensor;
        return out;
    }
    if (type != ONNX_TYPE_TENSOR) return out;  // maps, optionals, sparse tensors
    out.tag = ValueTag::Tensor;
    const auto info = value.GetTensorTypeAndShapeInfo();
    out.sizes = info.GetShape();
    out.scalar_type = scalar_type_of(info.GetElementType());
    if (out.scalar_type == ScalarType::Float) {
        const float* data = value.GetTensorData<float>();
        out.floats.assign(data, data + info.GetElementCount());
    }
    return out;
}

// The sizes of a float tensor whose every dimension the graph fixes; none for any other
// output (a symbolic or unknown dimension, another element type, a sequence or map).
std::optional<std::vector<std::int64_t>> fixed_float_shape(const Ort::TypeInfo& info) {
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::nullopt;
    const auto tensor = info.GetTensorTypeAndShapeInfo();
    if (tensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::nullopt;
    auto shape = tensor.GetShape();
    std::size_t count = 1;
    for (const std::int64_t side : shape) {
        if (side <= 0) return std::nullopt;
        // A shape too large to address is left to the runtime to refuse.
        if (count > std::numeric_limits<std::size_t>::max() / 4 / static_cast<std::size_t>(side)) {
            return std::nullopt;
        }
        count *= static_cast<std::size_t>(side);
    }
    return shape;
}

// Outputs of this many bytes or more are given memory in the kernel's large pages.
constexpr std::size_t kLargeOutputBytes = std::size_t{8} << 20;
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

// Makes `floats` hold `count` values for a run to write over. Memory it already holds is
// kept, values and all. New memory for a large output is first asked to come in 2 MB pages:
// a run writes and the next pass reads all of some 100 MB of feature maps for each photo, and
// in 4 kB pages every few kilobytes of that stream miss the processor's address cache. It is
// only advice; where the kernel gives no such pages the memory is as it was.
void size_for_output(std::vector<float>& floats, std::size_t count) {
    if (floats.capacity() >= count || count < kLargeOutputBytes / sizeof(float)) {
        floats.resize(count);
        return;
    }
    std::vector<float> fresh;
    fresh.reserve(count);
    const auto begin = reinterpret_cast<std::uintptr_t>(fresh.data());
    const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t last = (begin + count * sizeof(float)) & ~(kLargePage - 1);
    // Before any of it is touched, so that its pages are large from the first.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    fresh.resize(count);
    floats = std::move(fresh);
}

class OnnxProgramModule final : public ProgramModule {
  public:
    explicit OnnxProgramModule(std::filesystem::path path) : path_(std::move(path)) {}

    ProgramError load(Verification /*verification*/) override {
        if (loaded_) return *loaded_;
        loaded_ = do_load();
        return *loaded_;
    }

    // After load nothing here changes: a run reads the session and the names only.
    [[nodiscard]] bool concurrent_execution() const override { return true; }

    ExecuteResult execute(std::string_view method,
                          std::span<const FloatTensorArg> inputs) override {
        return execute_reusing(method, inputs, {});
    }

    ExecuteResult execute_reusing(std::string_view method, std::span<const FloatTensorArg> inputs,
                                  std::span<std::vector<float>> reuse) override {
        if (!session_) return {ProgramError::InvalidState, {}};
        if (method != "forward") return {ProgramError::InvalidArgument, {}};
        if (inputs.size() != input_names_.size()) {
            TAVO_DEBUG(kTarget, "forward takes {} input(s), {} were given", input_names_.size(),
                       inputs.size());
            return {ProgramError::InvalidArgument, {}};
        }
        try {
            const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            std::vector<Ort::Value> tensors;
            tensors.reserve(inputs.size());
            for (const auto& in : inputs) {
                // The runtime only reads its inputs; it takes them as mutable pointers.
                tensors.push_back(Ort::Value::CreateTensor<float>(
                    memory, const_cast<float*>(in.data().data()), in.data().size(),
                    in.sizes().data(), in.sizes().size()));
            }
            // Float outputs of a fixed shape are written by the runtime straight into the
            // result's own buffers, which spares a copy of every element (the feature maps
            // of a segmentation run are some 100 MB); the others are copied out after.
            ExecuteResult result;
            result.outputs.resize(output_names_.size());
            std::vector<Ort::Value> outputs;
            outputs.reserve(output_names_.size());
            for (std::size_t i = 0; i < output_names_.size(); ++i) {
                const auto& shape = fixed_float_shapes_[i];
                if (!shape) {
                    outputs.emplace_back(nullptr);
                    continue;
                }
                ProgramValue& out = result.outputs[i];
                out.tag = ValueTag::Tensor;
                out.scalar_type = ScalarType::Float;
                out.sizes = *shape;
                // A handed-back buffer of the same size is taken as it is, uncleared: the run
                // overwrites every element.
                if (i < reuse.size()) out.floats = std::move(reuse[i]);
                size_for_output(out.floats, out.element_count());
                outputs.push_back(Ort::Value::CreateTensor<float>(
                    memory, out.floats.data(), out.floats.size(), shape->data(), shape->size()));
            }
            session_->Run(Ort::RunOptions{nullptr}, input_ptrs_.data(), tensors.data(),
                          tensors.size(), output_ptrs_.data(), outputs.data(), outputs.size());
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                if (!fixed_float_shapes_[i]) result.outputs[i] = to_value(outputs[i]);
            }
            return result;
        } catch (const Ort::Exception& e) {
            TAVO_DEBUG(kTarget, "forward failed: {}", e.what());
            return {ProgramError::Internal, {}};
        }
    }

  private:
    ProgramError do_load() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return ProgramError::AccessFailed;
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        if (in.bad()) return ProgramError::AccessFailed;
        if (bytes.empty()) return ProgramError::InvalidProgram;
        auto session = new_session_from_bytes(path_.filename().string(), bytes);
        if (!session.ok()) {
            TAVO_DEBUG(kTarget, "program {} refused: {}", path_.string(), session.error().chain());
            return ProgramError::InvalidProgram;
        }
        try {
            Ort::AllocatorWithDefaultOptions allocator;
            for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
                input_names_.emplace_back(session->GetInputNameAllocated(i, allocator).get());
            }
            for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
                output_names_.emplace_back(session->GetOutputNameAllocated(i, allocator).get());
                fixed_float_shapes_.push_back(fixed_float_shape(session->GetOutputTypeInfo(i)));
            }
        } catch (const Ort::Exception& e) {
            TAVO_DEBUG(kTarget, "program {} refused: {}", path_.string(), e.what());
            return ProgramError::InvalidProgram;
        }
        for (const auto& n : input_names_) input_ptrs_.push_back(n.c_str());
        for (const auto& n : output_names_) output_ptrs_.push_back(n.c_str());
        session_.emplace(std::move(*session));
        return ProgramError::Ok;
    }

    std::filesystem::path path_;
    std::optional<ProgramError> loaded_;
    std::optional<Ort::Session> session_;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
    // Per output, its shape when the graph declares a float tensor of fixed sizes.
    std::vector<std::optional<std::vector<std::int64_t>>> fixed_float_shapes_;
    std::vector<const char*> input_ptrs_;
    std::vector<const char*> output_ptrs_;
};

}  // namespace

std::string_view name(ProgramError error) {
    switch (error) {
        case ProgramError::Ok:
            return "Ok";
        case ProgramError::Internal:
            return "Internal";
        case ProgramError::InvalidState:
            return "InvalidState";
        case ProgramError::NotSupported:
            return "NotSupported";
        case ProgramError::InvalidArgument:
            return "InvalidArgument";
        case ProgramError::InvalidType:
            return "InvalidType";
        case ProgramError::NotFound:
            return "NotFound";
        case ProgramError::MemoryAllocationFailed:
            return "MemoryAllocationFailed";
        case ProgramError::AccessFailed:
            return "AccessFailed";
        case ProgramError::InvalidProgram:
            return "InvalidProgram";
    }
    return "Internal";
}

std::string_view name(ValueTag tag) {
    switch (tag) {
        case ValueTag::None:
            return "None";
        case ValueTag::Tensor:
            return "Tensor";
        case ValueTag::String:
            return "String";
        case ValueTag::Double:
            return "Double";
        case ValueTag::Int:
            return "Int";
        case ValueTag::Bool:
            return "Bool";
        case ValueTag::ListBool:
            return "ListBool";
        case ValueTag::ListDouble:
            return "ListDouble";
        case ValueTag::ListInt:
            return "ListInt";
        case ValueTag::ListTensor:
            return "ListTensor";
        case ValueTag::ListScalar:
            return "ListScalar";
        case ValueTag::ListOptionalTensor:
            return "ListOptionalTensor";
    }
    return "None";
}

std::string_view name(ScalarType type) {
    switch (type) {
        case ScalarType::Byte:
            return "Byte";
        case ScalarType::Char:
            return "Char";
        case ScalarType::Short:
            return "Short";
        case ScalarType::Int:
            return "Int";
        case ScalarType::Long:
            return "Long";
        case ScalarType::Half:
            return "Half";
        case ScalarType::Float:
            return "Float";
        case ScalarType::Double:
            return "Double";
        case ScalarType::Bool:
            return "Bool";
        case ScalarType::BFloat16:
            return "BFloat16";
        case ScalarType::Undefined:
            return "Undefined";
    }
    return "Undefined";
}

std::size_t ProgramValue::element_count() const {
    std::size_t n = 1;
    for (auto s : sizes) n *= static_cast<std::size_t>(s < 0 ? 0 : s);
    return n;
}

std::variant<FloatTensorArg, ProgramError> make_float_tensor(
    std::span<const float> data, std::span<const std::int32_t> sizes,
    std::span<const std::int32_t> strides) {
    if (sizes.size() != strides.size()) return ProgramError::InvalidArgument;
    std::size_t count = 1;
    std::size_t last = 0;  // largest offset addressed
    bool row_major = true;
    std::int64_t expected_stride = 1;
    for (std::size_t k = sizes.size(); k-- > 0;) {
        if (sizes[k] < 0 || strides[k] < 0) return ProgramError::InvalidArgument;
        count *= static_cast<std::size_t>(sizes[k]);
        if (sizes[k] > 0) last += static_cast<std::size_t>(sizes[k] - 1) * strides[k];
        if (sizes[k] > 1 && strides[k] != expected_stride) row_major = false;
        expected_stride *= sizes[k];
    }
    if (count > 0 && last >= data.size()) return ProgramError::InvalidArgument;
    FloatTensorArg arg;
    arg.sizes_.assign(sizes.begin(), sizes.end());
    if (row_major) {
        arg.data_ = data.first(count);
        return arg;
    }
    arg.gathered_.resize(count);
    std::vector<std::int32_t> index(sizes.size(), 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t offset = 0;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            offset += static_cast<std::size_t>(index[k]) * strides[k];
        }
        arg.gathered_[i] = data[offset];
        for (std::size_t k = sizes.size(); k-- > 0;) {
            if (++index[k] < sizes[k]) break;
            index[k] = 0;
        }
    }
    arg.data_ = arg.gathered_;
    return arg;
}

std::unique_ptr<ProgramModule> open_onnx_program_module(const std::filesystem::path& path) {
    return std::make_unique<OnnxProgramModule>(path);
}

void init_program_runtime_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto env = ort_env();
        if (!env.ok()) {
            // Every load then fails on its own and says why.
            TAVO_ERROR(kTarget, "program runtime set-up failed: {}", env.error().chain());
        }
    });
}

}  // namespace tavo::ml::program
