/*
 * Runs one ONNX session for callers that take turns through a mutex, and turns runtime failures
 * into error results. A caller gets a Guard from lock(), runs the session through it while the
 * mutex is held, and reads an output through float_view, which borrows the output's memory. A
 * guard destroyed by an exception's unwinding marks the slot poisoned, and lock() then refuses it.
 * Timed waits for the mutex add up in a per-thread total, shared by all slots the thread uses.
 */
#include "ml/onnx_model_slot.hpp"

#include <fmt/format.h>

namespace tavo::ml {
namespace {

// One total per thread, so it needs no synchronisation; a reset or read on another thread touches
// a different counter.
thread_local std::chrono::nanoseconds t_lock_wait{0};

const char* element_type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return "float32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
            return "uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
            return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return "float64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
            return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
            return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
            return "string";
        default:
            return "another element type";
    }
}

}  // namespace

void reset_lock_wait_total() { t_lock_wait = std::chrono::nanoseconds{0}; }
std::chrono::nanoseconds lock_wait_total() { return t_lock_wait; }
// Adds to the calling thread's total, so a wait measured on another thread counts here only when
// it is passed in.
void add_lock_wait_total(std::chrono::nanoseconds wait) { t_lock_wait += wait; }

// The steady clock never goes backwards, so the difference of two readings in lock() cannot be
// negative.
OnnxModelSlot::OnnxModelSlot(Ort::Session session)
    : OnnxModelSlot(std::move(session), [] { return std::chrono::steady_clock::now(); }) {}

OnnxModelSlot::OnnxModelSlot(Ort::Session session, Clock clock)
    : clock_(std::move(clock)), session_(std::move(session)) {}

// Remembers how many exceptions are already in flight, so that a guard made during unwinding does
// not take an older exception for its own.
OnnxModelSlot::Guard::Guard(OnnxModelSlot& slot, std::unique_lock<std::mutex> lock)
    : slot_(&slot), lock_(std::move(lock)), exceptions_at_start_(std::uncaught_exceptions()) {}

// Clears the source's slot pointer, so destroying the moved-from guard can neither poison the slot
// nor release the mutex.
OnnxModelSlot::Guard::Guard(Guard&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_start_(other.exceptions_at_start_) {}

// Poisons only when an exception began after the guard was made: a start count of 0 and 1 now
// poisons, while a guard made inside a destructor during unwinding has 1 and 1 and does not. The
// body runs before lock_ is destroyed, so the flag is set while the mutex is still held.
OnnxModelSlot::Guard::~Guard() {
    if (slot_ != nullptr && lock_.owns_lock() &&
        std::uncaught_exceptions() > exceptions_at_start_) {
        slot_->poisoned_.store(true);
    }
}

base::Result<OnnxModelSlot::Guard> OnnxModelSlot::lock(LockMode mode) {
    std::unique_lock<std::mutex> held;
    if (mode == LockMode::Timed) {
        const auto before = clock_();
        held = std::unique_lock(mu_);
        t_lock_wait += std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - before);
    } else {
        held = std::unique_lock(mu_);
    }
    // Checked only once the mutex is held, so a thread that was waiting while the previous holder
    // failed sees the flag too.
    if (poisoned_.load()) return base::Error(kPoisonedLock);  // releases the lock
    return Guard(*this, std::move(held));
}

// Runtime exceptions are caught here and returned as errors, so a failed run leaves the slot
// usable. Other exceptions, such as a failed allocation, pass through and poison it if they unwind
// the guard.
base::Result<Ort::Value> OnnxModelSlot::Guard::run_first_output(
    std::span<const TensorInput> inputs) {
    auto& slot = *slot_;
    try {
        // An empty output name means the names are not cached yet. Both members are set only after
        // every lookup has succeeded, so a failure midway leaves the cache unfilled and the next
        // call tries again.
        if (slot.first_output_name_.empty()) {
            Ort::AllocatorWithDefaultOptions allocator;
            std::vector<std::string> names;
            for (std::size_t i = 0; i < slot.session_.GetInputCount(); ++i) {
                names.emplace_back(slot.session_.GetInputNameAllocated(i, allocator).get());
            }
            if (slot.session_.GetOutputCount() == 0) {
                return base::Error("the model declares no output");
            }
            slot.first_output_name_ = slot.session_.GetOutputNameAllocated(0, allocator).get();
            slot.input_names_ = std::move(names);
        }
        // Also keeps the index into input_names_ below within range.
        if (inputs.size() != slot.input_names_.size()) {
            return base::Error::format("the model declares {} input(s), {} were given",
                                       slot.input_names_.size(), inputs.size());
        }
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<Ort::Value> tensors;
        std::vector<const char*> input_names;
        tensors.reserve(inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // The runtime only reads input tensors; it takes them as mutable pointers.
            tensors.push_back(Ort::Value::CreateTensor<float>(
                memory, const_cast<float*>(inputs[i].data.data()), inputs[i].data.size(),
                inputs[i].shape.data(), inputs[i].shape.size()));
            // Points into the slot's cached strings, which stay unchanged while this guard holds
            // the mutex.
            input_names.push_back(slot.input_names_[i].c_str());
        }
        const char* output_name = slot.first_output_name_.c_str();
        auto outputs = slot.session_.Run(Ort::RunOptions{nullptr}, input_names.data(),
                                         tensors.data(), tensors.size(), &output_name, 1);
        if (outputs.empty()) return base::Error("the run returned no output");
        return std::move(outputs.front());
    } catch (const Ort::Exception& e) {
        return base::Error(e.what());
    }
}

// Asks for the first `count` outputs in the model's declared order; a model with three outputs may
// be read for two. Names are looked up on each call, apart from the cache of run_first_output.
base::Result<std::vector<Ort::Value>> OnnxModelSlot::Guard::run_outputs(
    std::span<const TensorInput> inputs, std::size_t count) {
    auto& slot = *slot_;
    try {
        const std::size_t declared = slot.session_.GetOutputCount();
        if (declared < count) {
            return base::Error::format("the model declares {} output(s), {} are read", declared,
                                       count);
        }
        const std::size_t input_count = slot.session_.GetInputCount();
        if (inputs.size() != input_count) {
            return base::Error::format("the model declares {} input(s), {} were given", input_count,
                                       inputs.size());
        }
        Ort::AllocatorWithDefaultOptions allocator;
        // Owns the name strings until the run is over. Growing the vector moves the owning
        // pointers but not the characters, so the raw pointers collected below stay valid.
        std::vector<Ort::AllocatedStringPtr> held;
        std::vector<const char*> input_names;
        std::vector<const char*> output_names;
        for (std::size_t i = 0; i < input_count; ++i) {
            held.push_back(slot.session_.GetInputNameAllocated(i, allocator));
            input_names.push_back(held.back().get());
        }
        for (std::size_t i = 0; i < count; ++i) {
            held.push_back(slot.session_.GetOutputNameAllocated(i, allocator));
            output_names.push_back(held.back().get());
        }
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<Ort::Value> tensors;
        tensors.reserve(inputs.size());
        for (const TensorInput& input : inputs) {
            // The runtime only reads input tensors; it takes them as mutable pointers.
            tensors.push_back(Ort::Value::CreateTensor<float>(
                memory, const_cast<float*>(input.data.data()), input.data.size(),
                input.shape.data(), input.shape.size()));
        }
        auto outputs =
            slot.session_.Run(Ort::RunOptions{nullptr}, input_names.data(), tensors.data(),
                              tensors.size(), output_names.data(), output_names.size());
        if (outputs.size() != count) {
            return base::Error::format("the run returned {} output(s), {} were asked for",
                                       outputs.size(), count);
        }
        return outputs;
    } catch (const Ort::Exception& e) {
        return base::Error(e.what());
    }
}

// The values point into `value`'s own buffer and are valid only as long as it lives; the shape is
// a copy. A shape of {1, 3, 4} gives 12 values.
base::Result<FloatOutputView> OnnxModelSlot::float_view(Ort::Value& value) {
    try {
        if (!value.IsTensor()) return base::Error("the model's first output is not a tensor");
        const auto info = value.GetTensorTypeAndShapeInfo();
        const auto type = info.GetElementType();
        // The typed data access below does not convert, so another element type would have its
        // bytes misread as floats.
        if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return base::Error::format("the model's first output is {}, not float32",
                                       element_type_name(type));
        }
        FloatOutputView view;
        view.shape = info.GetShape();
        view.values = std::span<const float>(value.GetTensorData<float>(), info.GetElementCount());
        return view;
    } catch (const Ort::Exception& e) {
        return base::Error(e.what());
    }
}

base::Result<FloatTensor> OnnxModelSlot::run(std::span<const TensorInput> inputs, LockMode mode) {
    return run_with(
        inputs,
        [](const FloatOutputView& out) {
            // Copies the values and the shape, so the result no longer depends on the runtime's
            // output buffer.
            return FloatTensor{{out.values.begin(), out.values.end()}, out.shape};
        },
        mode);
}

}  // namespace tavo::ml
