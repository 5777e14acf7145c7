#pragma once
// One loaded ONNX Runtime session behind its own lock: a session serves one run at a
// time. The lock has a poisoned state: when a thread holding it is unwound by an
// exception, the slot is marked poisoned for good and every later run fails with
// kPoisonedLock, until the owner replaces the slot. Runtime errors of a run (tensor
// creation, the run itself, reading the output) are errors of that run only.
//
// A run binds the given tensors to the model's declared inputs by position (no input or
// output name appears in code), runs it, and reads the first declared output as float32:
//
//   std::vector<float> input = ...;                    // prepared before locking
//   TensorInput in{input, {1, 3, 200, 200}};
//   auto out = slot.run(std::span(&in, 1));            // FloatTensor {values, shape}
//
// Timed runs also add the time spent waiting for the lock to a running total of the
// calling thread (reset_lock_wait_total / lock_wait_total), which batch tasks report.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "base/concurrency/task.hpp"
#include "base/error.hpp"
#include "ml/ort_env.hpp"

namespace tavo::ml {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The calling thread's total of time spent waiting for timed slot locks.
void reset_lock_wait_total();
std::chrono::nanoseconds lock_wait_total();
// Adds a wait of the calling thread for another kind of timed resource (a pooled set).
void add_lock_wait_total(std::chrono::nanoseconds wait);

enum class LockMode { Plain, Timed };

// One float32 input: contiguous row-major values and their shape.
struct TensorInput {
    std::span<const float> data;
    std::vector<std::int64_t> shape;
};

// The first output, read in place while the lock is held.
struct FloatOutputView {
    std::span<const float> values;  // row-major
    std::vector<std::int64_t> shape;
};

// The first output, copied out.
struct FloatTensor {
    std::vector<float> values;
    std::vector<std::int64_t> shape;
};

class OnnxModelSlot {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit OnnxModelSlot(Ort::Session session);
    // With the clock that timed locks are measured with (tests).
    OnnxModelSlot(Ort::Session session, Clock clock);
    OnnxModelSlot(const OnnxModelSlot&) = delete;
    OnnxModelSlot& operator=(const OnnxModelSlot&) = delete;

    // The held lock. Destroyed while an exception unwinds the holder, it poisons the slot.
    class Guard {
      public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

        Ort::Session& session() { return slot_->session_; }
        // Runs the session with `inputs` bound to its declared inputs in order and
        // returns its first declared output as the runtime gives it.
        base::Result<Ort::Value> run_first_output(std::span<const TensorInput> inputs);
        // The same for the first `count` declared outputs, in their declared order; a
        // model declaring fewer is an error.
        base::Result<std::vector<Ort::Value>> run_outputs(std::span<const TensorInput> inputs,
                                                          std::size_t count);

      private:
        friend class OnnxModelSlot;
        Guard(OnnxModelSlot& slot, std::unique_lock<std::mutex> lock);
        OnnxModelSlot* slot_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_start_;
    };

    // Takes the lock; kPoisonedLock (with the lock released) when the slot is poisoned.
    base::Result<Guard> lock(LockMode mode = LockMode::Plain);
    [[nodiscard]] bool poisoned() const { return poisoned_.load(); }

    // One run whose first output is handed to `read` while the lock is still held; what
    // `read` returns (a value or a Result) is the run's result.
    template <typename F>
    auto run_with(std::span<const TensorInput> inputs, F&& read, LockMode mode = LockMode::Plain)
        -> base::task_result_t<std::invoke_result_t<F&, const FloatOutputView&>>;

    // One run, its first output copied out.
    base::Result<FloatTensor> run(std::span<const TensorInput> inputs,
                                  LockMode mode = LockMode::Plain);

    // The float32 view of a run's output; an error for any other element type.
    static base::Result<FloatOutputView> float_view(Ort::Value& value);

  private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    Clock clock_;
    Ort::Session session_;
    // Declared names, read on the first run (under the lock).
    std::vector<std::string> input_names_;
    std::string first_output_name_;
};

template <typename F>
auto OnnxModelSlot::run_with(std::span<const TensorInput> inputs, F&& read, LockMode mode)
    -> base::task_result_t<std::invoke_result_t<F&, const FloatOutputView&>> {
    using R = std::invoke_result_t<F&, const FloatOutputView&>;
    auto guard = lock(mode);
    if (!guard.ok()) return std::move(guard).error();
    auto value = guard->run_first_output(inputs);
    if (!value.ok()) return std::move(value).error();
    auto view = float_view(*value);
    if (!view.ok()) return std::move(view).error();
    // `guard` is still held here: an exception out of `read` poisons the slot.
    if constexpr (std::is_void_v<R>) {
        read(*view);
        return {};
    } else {
        return read(*view);
    }
}

}  // namespace tavo::ml
