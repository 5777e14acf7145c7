#pragma once
// Programs of the on-demand models: a module is opened on the path of a program file,
// loaded once (the whole file is read into memory), and its method "forward" is then
// executed on float tensors given with their sizes and strides. Outputs come back tagged
// with their kind, and tensors with their element type, so that callers can refuse what
// they cannot read. Failures are reported as the runtime's error codes, by name.
//
// On Linux the program is an ONNX graph run by ONNX Runtime (open_onnx_program_module).
// A module is used by one thread at a time, its owner serialising the calls, unless it says
// that its runs may overlap (concurrent_execution).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo::ml::program {

// The runtime's error codes; name() gives their published names ("InvalidProgram").
enum class ProgramError : std::uint32_t {
    Ok = 0x00,
    Internal = 0x01,
    InvalidState = 0x02,
    NotSupported = 0x10,
    InvalidArgument = 0x12,
    InvalidType = 0x13,
    NotFound = 0x20,
    MemoryAllocationFailed = 0x21,
    AccessFailed = 0x22,
    InvalidProgram = 0x23,
};
std::string_view name(ProgramError error);

// The kinds of value a method can return.
enum class ValueTag : std::uint32_t {
    None,
    Tensor,
    String,
    Double,
    Int,
    Bool,
    ListBool,
    ListDouble,
    ListInt,
    ListTensor,
    ListScalar,
    ListOptionalTensor,
};
std::string_view name(ValueTag tag);

// Element types of tensors.
enum class ScalarType : std::int8_t {
    Byte = 0,
    Char = 1,
    Short = 2,
    Int = 3,
    Long = 4,
    Half = 5,
    Float = 6,
    Double = 7,
    Bool = 11,
    BFloat16 = 15,
    Undefined = -1,
};
std::string_view name(ScalarType type);

// A float32 input tensor over the caller's data. Build it with make_float_tensor.
class FloatTensorArg {
  public:
    // Move-only: the view may point into the tensor's own gathered copy.
    FloatTensorArg(FloatTensorArg&&) noexcept = default;
    FloatTensorArg& operator=(FloatTensorArg&&) noexcept = default;
    FloatTensorArg(const FloatTensorArg&) = delete;
    FloatTensorArg& operator=(const FloatTensorArg&) = delete;

    [[nodiscard]] std::span<const float> data() const { return data_; }
    [[nodiscard]] const std::vector<std::int64_t>& sizes() const { return sizes_; }

  private:
    friend std::variant<FloatTensorArg, ProgramError> make_float_tensor(
        std::span<const float>, std::span<const std::int32_t>, std::span<const std::int32_t>);
    FloatTensorArg() = default;
    std::span<const float> data_;  // row-major, contiguous
    std::vector<float> gathered_;  // owns the data when the strides were not row-major
    std::vector<std::int64_t> sizes_;
};

// A tensor of `sizes` whose element at index (i0, i1, ...) is data[sum(ik * strides[k])].
// InvalidArgument when the ranks differ, a size or stride is negative, or the data is
// too short for the largest offset.
std::variant<FloatTensorArg, ProgramError> make_float_tensor(std::span<const float> data,
                                                             std::span<const std::int32_t> sizes,
                                                             std::span<const std::int32_t> strides);

// One output value. Tensors carry their sizes and element type; float tensors also their
// elements in row-major order.
struct ProgramValue {
    ValueTag tag = ValueTag::None;
    ScalarType scalar_type = ScalarType::Undefined;
    std::vector<std::int64_t> sizes;
    std::vector<float> floats;

    [[nodiscard]] std::size_t element_count() const;
};

struct ExecuteResult {
    ProgramError error = ProgramError::Ok;
    std::vector<ProgramValue> outputs;
};

enum class Verification { Minimal };

class ProgramModule {
  public:
    virtual ~ProgramModule() = default;
    // Reads the program file and checks it as far as `verification` asks. Later calls
    // return the first call's answer.
    virtual ProgramError load(Verification verification) = 0;
    // Runs `method` with the inputs in order. InvalidState before a successful load.
    virtual ExecuteResult execute(std::string_view method,
                                  std::span<const FloatTensorArg> inputs) = 0;
    // As execute, and output i, when it is a float tensor the module can write in place,
    // is written into the memory of reuse[i] (the buffer is moved into the result, so what
    // it held is lost): a caller running many photos hands the last result's buffers back
    // and no fresh memory is touched. Modules that cannot write in place ignore `reuse`.
    virtual ExecuteResult execute_reusing(std::string_view method,
                                          std::span<const FloatTensorArg> inputs,
                                          std::span<std::vector<float>> reuse) {
        (void)reuse;
        return execute(method, inputs);
    }
    // Whether, once loaded, execute may run on several threads at once. Load is never
    // called beside anything else.
    [[nodiscard]] virtual bool concurrent_execution() const { return false; }
};

// Opens a module on a program file; nothing is read before load().
using ProgramModuleFactory =
    std::function<std::unique_ptr<ProgramModule>(const std::filesystem::path&)>;

// The Linux module: the file holds an ONNX graph, run on ONNX Runtime with one
// intra-operation thread and every graph optimisation. Once loaded, runs may overlap: each
// runs on its caller's thread over the one session, which the runtime allows. A file that is not a
// graph the runtime accepts fails to load with InvalidProgram; an unreadable one with AccessFailed.
std::unique_ptr<ProgramModule> open_onnx_program_module(const std::filesystem::path& path);

// The runtime's one-time set-up, done by the first caller from any thread; later and
// concurrent callers wait for it and then return.
void init_program_runtime_once();

}  // namespace tavo::ml::program
